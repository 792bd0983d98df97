// A frame's JPEG stream encoded a band of rows at a time, with a lower bound on the finished
// stream's length after every band, so that a caller can stop once it knows enough.
#pragma once

#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <vector>

// How an encoding in bands ended.
enum class JpegBandsEnd {
    finished,  // every band encoded: the buffer holds the whole stream, byte for byte what
               // encodejpeg() gives for the same frame and quality
    stopped,   // the caller had enough: the buffer holds no usable stream
    failed,    // the encoder refused the frame, after "cvMat() failed.\n"
};

// The JPEG quality that `jpegparams`, an encoder parameter list (identifier, value, ...), asks
// for, limited to 0 to 100 as the encoder limits it; 95 when the list names none.
int jpegquality(const std::vector<int>& jpegparams);

// Encodes `frame`, an 8-bit 3-channel picture in blue-green-red order, as a baseline JPEG of
// `quality` into `jpeg` (its memory reused from call to call), one band of MCU rows at a time.
// After each band but the last, `enough` is given a lower bound on the length of the finished
// stream that grows with every band (see the proof in jpegbands.cpp); when it returns true the
// encoding stops there. After the last band the stream is complete, and `enough` is not asked.
JpegBandsEnd encodejpegbands(const cv::Mat& frame, int quality, std::vector<uchar>& jpeg,
                             const std::function<bool(int64_t bound)>& enough);
