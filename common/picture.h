// Pictures in the image data block layout that frame messages address.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

// Largest width or height either program makes a picture of: the server scales larger frames
// down to it and the client refuses larger pictures, which a corrupt stream could otherwise use
// to make it allocate hundreds of megabytes.
constexpr int kMaxPictureSide = 4096;

// True when width x height is a size a picture may be made for: both positive and neither above
// kMaxPictureSide.
bool ispicturesize(int64_t width, int64_t height);

// Makes a width x height 8-bit 3-channel picture whose rows are widthstep(width) bytes apart,
// its pixels zeroed. The result owns its memory; its data pointer is the start of the image data
// block and the block is blocksize() bytes long. The size must satisfy ispicturesize().
cv::Mat createpicture(int width, int height);

// True when `picture` is 8-bit 3-channel and laid out as createpicture() lays it out.
bool haspicturelayout(const cv::Mat& picture);

// Bytes of the image data block of a picture in that layout: widthStep x height.
int64_t blocksize(const cv::Mat& picture);
