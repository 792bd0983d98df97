// The one picture the hub serves its viewers, and its JPEG.
#include "hub/livepicture.h"

#include <vector>

#include "common/jpegcodec.h"
#include "common/picture.h"
#include "common/recordapplier.h"
#include "common/wire.h"

LivePicture::LivePicture(int quality, std::atomic<uint64_t>* encodes)
    : quality_(quality), encodes_(encodes) {}

void LivePicture::copyof(const cv::Mat& picture) {
    jpeg_ = {};
    try {
        if (picture_.size() != picture.size()) {
            picture_.release();  // before the new one is had, so that the two are never held
            picture_ = createpicture(picture.cols, picture.rows);
        }
        picture.copyTo(picture_);  // into picture_'s own rows, which keep their layout
    } catch (...) {
        picture_.release();  // none rather than half of one
        throw;
    }
}

void LivePicture::adoptkeyframe(const cv::Mat& picture, JpegStream stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    copyof(picture);
    jpeg_ = std::move(stream);
}

void LivePicture::applydelta(const cv::Mat& picture, const Payload& records) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (picture_.empty()) {
        return;  // no keyframe yet: nothing to bring up to date
    }
    if (picture_.size() != picture.size()) {
        copyof(picture);
        return;
    }
    if (records.size == 0) {
        return;  // unchanged: the JPEG stays
    }
    jpeg_ = {};
    // The receiver has checked every record against this size already.
    applypixelrecords(records.data, static_cast<int>(records.size / kPixelRecordSize),
                      picture_.data, blocksize(picture_));
}

JpegStream LivePicture::jpeg() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (jpeg_.empty() && !picture_.empty()) {
        auto stream = std::make_shared<std::vector<uint8_t>>();
        const int64_t length = encodejpegstream(picture_, quality_, *stream, 0);
        ++*encodes_;
        if (length > 0) {
            stream->resize(static_cast<size_t>(length));
            stream->shrink_to_fit();  // kept for as long as the picture does not change
            jpeg_ = JpegStream{stream, stream->data(), stream->size()};
        }
    }
    return jpeg_;
}
