// Whole image data blocks for the encoder tests: copies and comparisons, padding included.
#pragma once

#include <cstring>
#include <opencv2/core.hpp>

#include "common/picture.h"

// A picture of `picture`'s size in the padded-row layout holding every byte of its block.
inline cv::Mat copyof(const cv::Mat& picture) {
    cv::Mat copy = createpicture(picture.cols, picture.rows);
    std::memcpy(copy.data, picture.data, static_cast<size_t>(blocksize(picture)));
    return copy;
}

// True when the two blocks have the same size and every byte alike, padding included.
inline bool sameblock(const cv::Mat& a, const cv::Mat& b) {
    return blocksize(a) == blocksize(b) &&
           std::memcmp(a.data, b.data, static_cast<size_t>(blocksize(a))) == 0;
}
