// One frame message from upstream as every viewer shares it: its bytes as they came, the picture
// it left behind and that picture's JPEG, made at most once.
#include "hub/frame.h"

#include "common/jpegcodec.h"
#include "common/wire.h"

PictureJpeg::PictureJpeg(std::vector<uint8_t> stream) : stream_(std::move(stream)) {
    std::call_once(once_, [] {});
}

PictureJpeg::PictureJpeg(cv::Mat picture, int quality, std::atomic<uint64_t>* encodes)
    : picture_(std::move(picture)), quality_(quality), encodes_(encodes) {}

const std::vector<uint8_t>& PictureJpeg::bytes() {
    std::call_once(once_, [this] {
        const int64_t length = encodejpegstream(picture_, quality_, stream_, 0);
        stream_.resize(length > 0 ? static_cast<size_t>(length) : 0);
        stream_.shrink_to_fit();  // kept for as long as the picture is current
        ++*encodes_;
        picture_.release();
    });
    return stream_;
}

std::vector<uint8_t> keyframeheader(size_t length) {
    std::vector<uint8_t> header(kFrameHeaderSize);
    packframeheader(header.data(), FrameHeader{kKeyframeMarker, 1, static_cast<int32_t>(length)});
    return header;
}
