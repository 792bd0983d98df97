// Reading one server's frame messages and bringing a picture up to date with them.
#include "common/framereceiver.h"

#include <cstdio>
#include <new>

#include "common/jpegcodec.h"
#include "common/jpegsize.h"
#include "common/netutil.h"
#include "common/picture.h"
#include "common/recordapplier.h"
#include "common/result.h"
#include "common/wire.h"

namespace {

// The largest keyframe accepted: as many bytes as the largest picture holds uncompressed.
constexpr int64_t kMaxKeyframeBytes = imagesize(kMaxPictureSide, kMaxPictureSide);

// The most scans a keyframe may have. A progressive decoder goes over the whole picture once for
// each scan (about 12 ms at 4096 x 4096), so a small stream that repeats one scan thousands of
// times would hold the client for minutes. The server's keyframes have one scan; an encoder's
// progressive streams have at most about 20.
constexpr int kMaxKeyframeScans = 32;

// Obtains a zeroed width x height picture and a receive buffer for it. 0, or 1 after the message
// of what could not be had.
int makepictureandbuffer(int width, int height, cv::Mat* picture, std::vector<uint8_t>* buffer) {
    if (makepicture(width, height, picture) != kSuccess) {
        return kFailure;
    }
    // "realloc() failed." is a fixed text, whatever allocates: users and scripts know it.
    return makerecvbuf(*picture, "realloc() failed.\n", buffer);
}

// Makes `picture` and `buffer` the receiver's picture and receive buffer.
void adoptpicture(FrameReceiver& receiver, const cv::Mat& picture, std::vector<uint8_t>& buffer) {
    receiver.image = picture;
    receiver.recvbuf.swap(buffer);
}

int receivekeyframe(const ReadExactly& read, FrameReceiver& receiver, const FrameHeader& header) {
    const int64_t length = static_cast<int64_t>(header.dim1) * header.dim2;
    if (header.dim1 <= 0 || header.dim2 <= 0 || length > kMaxKeyframeBytes) {
        printf("Bad frame message: a keyframe of %d x %d bytes is empty or too long.\n",
               header.dim1, header.dim2);
        return kFailure;
    }
    std::vector<uint8_t>& stream = receiver.keyframebuf;
    try {
        stream.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        // Fixed text, whatever allocates: users and scripts know a failed allocation by it.
        printf("cvCreateMat() failed.\n");
        return kFailure;
    }
    if (read(stream.data(), static_cast<int>(length)) != kSuccess) {
        return kFailure;
    }
    JpegLayout layout;
    if (!jpeglayout(stream.data(), stream.size(), &layout)) {
        // Fixed text, said before any decoding is tried: a keyframe that will not decode is known
        // by it.
        printf("cvDecodeImage() failed.\n");
        return kFailure;
    }
    if (!ispicturesize(layout.width, layout.height)) {
        printf(
            "Bad frame message: a keyframe picture of %d x %d pixels is outside 1 to %d a side.\n",
            layout.width, layout.height, kMaxPictureSide);
        return kFailure;
    }
    if (layout.scans > kMaxKeyframeScans) {
        printf("Bad frame message: a keyframe of %d scans exceeds the %d a keyframe may have.\n",
               layout.scans, kMaxKeyframeScans);
        return kFailure;
    }

    // A stream of the picture's size is decoded straight into it. For another size a new
    // picture is decoded into and adopted only once the stream has decoded, so that the picture
    // and the buffer stay as they were when it does not.
    if (layout.width == receiver.image.cols && layout.height == receiver.image.rows) {
        if (!decodejpegstream(stream.data(), stream.size(), receiver.image)) {
            printf("cvDecodeImage() failed.\n");
            return kFailure;
        }
        return kSuccess;  // recvbuf stays as it is
    }
    cv::Mat picture;
    std::vector<uint8_t> buffer;
    if (makepictureandbuffer(layout.width, layout.height, &picture, &buffer) != kSuccess) {
        return kFailure;
    }
    if (!decodejpegstream(stream.data(), stream.size(), picture)) {
        printf("cvDecodeImage() failed.\n");
        return kFailure;
    }
    adoptpicture(receiver, picture, buffer);
    return kSuccess;
}

int receivedelta(const ReadExactly& read, FrameReceiver& receiver, const FrameHeader& header) {
    if (!ispicturesize(header.dim1, header.dim2)) {
        printf("Bad frame message: a delta picture of %d x %d pixels is outside 1 to %d a side.\n",
               header.dim1, header.dim2, kMaxPictureSide);
        return kFailure;
    }
    const int64_t payload = static_cast<int64_t>(header.size) - kFrameHeaderSize;
    const int64_t capacity = imagesize(header.dim1, header.dim2) + kPixelRecordSize;
    if (payload > capacity) {
        printf(
            "Bad frame message: a delta payload of %lld bytes exceeds the %lld of a %d x %d "
            "picture.\n",
            static_cast<long long>(payload), static_cast<long long>(capacity), header.dim1,
            header.dim2);
        return kFailure;
    }
    if (payload > 0 && payload % kPixelRecordSize != 0) {
        printf(
            "Bad frame message: a delta payload of %lld bytes is not a whole number of "
            "records.\n",
            static_cast<long long>(payload));
        return kFailure;
    }

    if (header.dim1 != receiver.image.cols || header.dim2 != receiver.image.rows) {
        cv::Mat picture;
        std::vector<uint8_t> buffer;
        if (makepictureandbuffer(header.dim1, header.dim2, &picture, &buffer) != kSuccess) {
            return kFailure;
        }
        adoptpicture(receiver, picture, buffer);
    }
    if (payload <= 0) {
        return kSuccess;  // sizes 12 and below other than -1 carry no records
    }
    if (read(receiver.recvbuf.data(), static_cast<int>(payload)) != kSuccess) {
        return kFailure;
    }
    return applypixelrecords(receiver.recvbuf.data(), static_cast<int>(payload / kPixelRecordSize),
                             receiver.image.data, blocksize(receiver.image));
}

}  // namespace

Payload lastpayload(const FrameReceiver& receiver) {
    const FrameHeader& header = receiver.header;
    if (header.size == kKeyframeMarker) {
        return Payload{receiver.keyframebuf.data(),
                       static_cast<size_t>(header.dim1) * static_cast<size_t>(header.dim2)};
    }
    const size_t records = header.size > kFrameHeaderSize ? header.size - kFrameHeaderSize : 0;
    return Payload{receiver.recvbuf.data(), records};
}

int receiveframe(Socket socket, FrameReceiver& receiver) {
    return receiveframe(
        [socket](uint8_t* destination, int count) { return recvall(socket, destination, count); },
        receiver);
}

int receiveframe(const ReadExactly& read, FrameReceiver& receiver) {
    uint8_t bytes[kFrameHeaderSize];
    if (read(bytes, kFrameHeaderSize) != kSuccess) {
        return kFailure;
    }
    const FrameHeader header = unpackframeheader(bytes);
    const int result = header.size == kKeyframeMarker ? receivekeyframe(read, receiver, header)
                                                      : receivedelta(read, receiver, header);
    if (result == kSuccess) {
        receiver.header = header;
    }
    return result;
}

int makepicture(int width, int height, cv::Mat* picture) {
    if (!ispicturesize(width, height)) {
        // Fixed text, whatever makes the picture: users and scripts know the failure by it.
        printf("cvCreateImage() failed.\n");
        return kFailure;
    }
    try {
        *picture = createpicture(width, height);
    } catch (const cv::Exception&) {
        printf("cvCreateImage() failed.\n");  // the same fixed text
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
