// One frame message from upstream as every viewer shares it.
#include "hub/frame.h"

#include "common/wire.h"

int64_t heldbytes(const Frame& frame) {
    return static_cast<int64_t>(frame.message.capacity()) + kFrameOverheadBytes;
}

std::vector<uint8_t> keyframeheader(size_t length) {
    std::vector<uint8_t> header(kFrameHeaderSize);
    packframeheader(header.data(), FrameHeader{kKeyframeMarker, 1, static_cast<int32_t>(length)});
    return header;
}
