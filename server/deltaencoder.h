// Building frame messages: change detection, delta messages and keyframes in the send buffer.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

// How changes are found and how large a delta message may grow.
struct DeltaSettings {
    int threshold;  // a group has changed when its summed difference exceeds 3 x this
    int method;     // 1: fraction budget (imageSize / divisor); anything else: JPEG-size budget
    int divisor;    // divisor of the fraction budget; values below 1 count as 1
};

// The change scan over three image data blocks of `blockbytes` bytes each. Visits the 3-byte
// groups at offsets blockbytes - 3, blockbytes - 6, ... down to the last one at or above 0; a
// group has changed when the sum of its three absolute byte differences between `current` and
// `previous` exceeds 3 x threshold. Each changed group gets a PixelRecord at `records` (one after
// another) and is painted green (0, 255, 0) on `canvas`. The message length, starting at the
// 12-byte header, grows by 7 per record; after every group it is tested against `budget` and the
// scan stops as soon as it is greater, leaving the groups nearer offset 0 untouched. Returns the
// message length reached. `records` must have room for min(budget - 5, 7 x groups) bytes, which
// the send buffer gives when budget <= blockbytes.
uint32_t scanchanges(const uint8_t* current, const uint8_t* previous, uint8_t* canvas,
                     int64_t blockbytes, int threshold, uint32_t budget, uint8_t* records);

// Encodes `frame` as JPEG with `jpegparams` into `jpegbuffer`, whose memory is reused from call
// to call. True on success; false after "cvMat() failed.\n", leaving `jpegbuffer` unusable.
bool encodejpeg(const cv::Mat& frame, const std::vector<int>& jpegparams,
                std::vector<uchar>& jpegbuffer);

// Builds a keyframe of the JPEG stream `jpeg` in `sendbuf`: the header {-1, 1, length}, then the
// stream from byte 12. A stream too long for the buffer grows the buffer to fit. Returns the
// message size, 12 + the stream's length.
int packkeyframe(const std::vector<uchar>& jpeg, std::vector<uint8_t>& sendbuf);

// Builds the message for a frame that is not a periodic keyframe. `frame`, `previmage` and
// `detectionimage` are pictures of one size in the padded-row layout; `detectionimage` holds a
// copy of `frame` and gets the green paint of the scan. The budget is the JPEG stream's length
// (JPEG-size method) or imageSize / divisor (fraction method), never more than imageSize, so a
// delta message is at most imageSize + 7 bytes; `sendbuf` is grown to that when it is smaller.
// Over budget the frame goes out as a keyframe instead. 0: `sendbuf` holds the message and
// *size its length. 1: JPEG encoding failed ("cvMat() failed.\n"); *size is not set and
// `sendbuf` holds no usable message.
int encodedelta(const cv::Mat& frame, const cv::Mat& previmage, cv::Mat& detectionimage,
                const DeltaSettings& settings, const std::vector<int>& jpegparams,
                std::vector<uchar>& jpegbuffer, std::vector<uint8_t>& sendbuf, int* size);
