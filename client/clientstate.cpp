// The client's module-level state and the making of its picture and receive buffer.
#include "client/clientstate.h"

#include <cstdio>
#include <new>

#include "common/picture.h"
#include "common/result.h"
#include "common/wire.h"

ClientState client;

int makepicture(int width, int height, cv::Mat* picture) {
    if (!ispicturesize(width, height)) {
        printf("cvCreateImage() failed.\n");
        return kFailure;
    }
    try {
        *picture = createpicture(width, height);
    } catch (const cv::Exception&) {
        printf("cvCreateImage() failed.\n");
        return kFailure;
    }
    return kSuccess;
}

int makerecvbuf(const cv::Mat& picture, const char* failed, std::vector<uint8_t>* buffer) {
    try {
        std::vector<uint8_t>(blocksize(picture) + kPixelRecordSize, 0).swap(*buffer);
    } catch (const std::bad_alloc&) {
        printf("%s", failed);
        return kFailure;
    }
    return kSuccess;
}
