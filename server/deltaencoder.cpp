// Building frame messages: change detection, delta messages and keyframes in the send buffer.
#include "server/deltaencoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>

#include "common/picture.h"
#include "common/result.h"
#include "common/wire.h"

uint32_t scanchanges(const uint8_t* current, const uint8_t* previous, uint8_t* canvas,
                     int64_t blockbytes, int threshold, uint32_t budget, uint8_t* records) {
    // 64-bit, so that a huge threshold means "nothing changes" instead of overflowing.
    const int64_t limit = 3 * static_cast<int64_t>(threshold);
    uint32_t length = kFrameHeaderSize;
    uint8_t* next = records;
    for (int64_t offset = blockbytes - kPixelBytes; offset >= 0; offset -= kPixelBytes) {
        const uint8_t* now = current + offset;
        const uint8_t* before = previous + offset;
        const int difference =
            abs(now[0] - before[0]) + abs(now[1] - before[1]) + abs(now[2] - before[2]);
        if (difference > limit) {
            packpixelrecord(next, static_cast<int32_t>(offset), now);
            next += kPixelRecordSize;
            length += kPixelRecordSize;
            uint8_t* painted = canvas + offset;
            painted[0] = 0;
            painted[1] = 255;
            painted[2] = 0;
        }
        if (length > budget) {
            break;
        }
    }
    return length;
}

bool encodejpeg(const cv::Mat& frame, const std::vector<int>& jpegparams,
                std::vector<uchar>& jpegbuffer) {
    bool encoded = false;
    try {
        encoded = cv::imencode(".JPEG", frame, jpegbuffer, jpegparams) && !jpegbuffer.empty();
    } catch (const cv::Exception&) {
        encoded = false;  // an image the encoder refuses is a failed encoding like any other
    }
    if (!encoded) {
        printf("cvMat() failed.\n");
    }
    return encoded;
}

int packkeyframe(const std::vector<uchar>& jpeg, std::vector<uint8_t>& sendbuf) {
    const size_t size = kFrameHeaderSize + jpeg.size();
    if (sendbuf.size() < size) {
        sendbuf.resize(size);  // rare: a stream longer than imageSize - 5 bytes
    }
    packframeheader(sendbuf.data(), {kKeyframeMarker, 1, static_cast<int32_t>(jpeg.size())});
    std::copy(jpeg.begin(), jpeg.end(), sendbuf.begin() + kFrameHeaderSize);
    return static_cast<int>(size);
}

int encodedelta(const cv::Mat& frame, const cv::Mat& previmage, cv::Mat& detectionimage,
                const DeltaSettings& settings, const std::vector<int>& jpegparams,
                std::vector<uchar>& jpegbuffer, std::vector<uint8_t>& sendbuf, int* size) {
    CV_Assert(haspicturelayout(frame) && haspicturelayout(previmage) &&
              haspicturelayout(detectionimage) && previmage.size() == frame.size() &&
              detectionimage.size() == frame.size());
    const int64_t blockbytes = blocksize(frame);
    const size_t deltaroom = static_cast<size_t>(blockbytes) + kPixelRecordSize;
    if (sendbuf.size() < deltaroom) {
        sendbuf.resize(deltaroom);
    }

    const bool fraction = settings.method == 1;
    int64_t budget = 0;
    if (fraction) {
        budget = blockbytes / std::max(settings.divisor, 1);
    } else {
        if (!encodejpeg(frame, jpegparams, jpegbuffer)) {
            return kFailure;
        }
        // Capped at the block, so that a delta never outgrows imageSize + 7 bytes, the most a
        // receiver takes; a frame past the cap goes out as a keyframe.
        budget = std::min(static_cast<int64_t>(jpegbuffer.size()), blockbytes);
    }

    const uint32_t length =
        scanchanges(frame.data, previmage.data, detectionimage.data, blockbytes, settings.threshold,
                    static_cast<uint32_t>(budget), sendbuf.data() + kFrameHeaderSize);
    if (length > budget) {
        if (fraction && !encodejpeg(frame, jpegparams, jpegbuffer)) {
            return kFailure;
        }
        *size = packkeyframe(jpegbuffer, sendbuf);
        return kSuccess;
    }
    packframeheader(sendbuf.data(), {static_cast<int32_t>(length), frame.cols, frame.rows});
    *size = static_cast<int>(length);
    return kSuccess;
}
