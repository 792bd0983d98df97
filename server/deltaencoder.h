// Building frame messages in the send buffer: delta messages from the change scan, and keyframes.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "common/wire.h"

// How changes are found and how large a delta message may grow.
struct DeltaSettings {
    int threshold;  // a group has changed when its summed difference exceeds 3 x this
    int method;     // 1: fraction budget (imageSize / divisor); anything else: JPEG-size budget
    int divisor;    // divisor of the fraction budget; values below 1 count as 1
};

// The fewest bytes the JPEG encoder puts into the stream of any width x height picture, at any
// quality: its fixed header segments, plus the fewest bits of a 16 x 16 pixel unit (four
// luminance and two chrominance 8 x 8 blocks, each a zero DC difference and an end of block).
int64_t jpeglowerbound(int64_t width, int64_t height);

// Encodes `frame` as JPEG at the quality of `jpegparams` into `jpegbuffer`, whose memory is reused
// from call to call and which then holds the stream and nothing else. True on success; false
// after "cvMat() failed.\n", leaving `jpegbuffer` unusable.
bool encodejpeg(const cv::Mat& frame, const std::vector<int>& jpegparams,
                std::vector<uchar>& jpegbuffer);

// Builds a keyframe of the JPEG stream `jpeg` in `sendbuf`: the header {-1, 1, length}, then the
// stream from byte 12. A stream too long for the buffer grows the buffer to fit. Returns the
// message size, 12 + the stream's length.
int packkeyframe(const std::vector<uchar>& jpeg, std::vector<uint8_t>& sendbuf);

// Builds a keyframe of `frame` in `sendbuf` with no copy: the stream encoded at the quality of
// `jpegparams` straight to byte 12 on, the buffer growing when the stream needs more room, then
// the header {-1, 1, length}. Returns the message size, 12 + the stream's length, or -1 after
// "cvMat() failed.\n", `sendbuf` then holding no usable message.
int encodekeyframe(const cv::Mat& frame, const std::vector<int>& jpegparams,
                   std::vector<uint8_t>& sendbuf);

// Builds the message for a frame that is not a periodic keyframe. `frame`, `previmage` and
// `detectionimage` are pictures of one size in the padded-row layout; `detectionimage` holds a
// copy of `frame` and gets the green paint of the scan, or is empty when no preview is painted. The
// budget is the JPEG stream's length (JPEG-size method) or imageSize / divisor (fraction method),
// never more than imageSize, so a delta message is at most imageSize + 7 bytes; `sendbuf` is grown
// to that when it is smaller. Over budget the frame goes out as a keyframe instead. The JPEG-size
// method encodes the frame only when the message outgrows the shortest stream a picture of its size
// can have, and then only as many bands of rows as it takes for their bound on the stream's length
// to reach the message; the whole stream only for a keyframe or a delta nearly as long. Either way
// the result is the same as with the whole stream in hand. 0: `sendbuf` holds the message and
// *size its length. 1: JPEG encoding failed ("cvMat() failed.\n"); *size is not set, `sendbuf`
// holds no usable message and `detectionimage` may be partly painted.
int encodedelta(const cv::Mat& frame, const cv::Mat& previmage, cv::Mat& detectionimage,
                const DeltaSettings& settings, const std::vector<int>& jpegparams,
                std::vector<uchar>& jpegbuffer, std::vector<uint8_t>& sendbuf, int* size);
