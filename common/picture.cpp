// Pictures in the image data block layout that frame messages address.
#include "common/picture.h"

#include "common/wire.h"

bool ispicturesize(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide;
}

cv::Mat createpicture(int width, int height) {
    // A byte matrix as wide as the padded row, narrowed to the pixels and seen as 3 channels:
    // the view keeps the padded row step and shares (and owns a reference to) the memory.
    cv::Mat block(height, static_cast<int>(widthstep(width)), CV_8UC1, cv::Scalar(0));
    return block.colRange(0, width * kPixelBytes).reshape(kPixelBytes);
}

bool haspicturelayout(const cv::Mat& picture) {
    return picture.type() == CV_8UC3 && picture.dims == 2 &&
           static_cast<int64_t>(picture.step[0]) == widthstep(picture.cols);
}

int64_t blocksize(const cv::Mat& picture) {
    return static_cast<int64_t>(picture.step[0]) * picture.rows;
}
