// One frame message from upstream as every viewer shares it: its bytes as they came and the size
// of the picture it left behind.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// One message, immutable once published. The picture it left behind is the hub's LivePicture
// until the next message changes it.
struct Frame {
    uint64_t sequence = 0;         // counts the messages published since the hub started, from 1
    bool keyframe = false;         // a keyframe, else a delta message
    std::vector<uint8_t> message;  // header and payload, exactly as they came
    int width = 0;                 // the picture after this message
    int height = 0;
};

using FramePtr = std::shared_ptr<const Frame>;

// What one published frame holds in memory beyond its message's bytes: the frame itself and its
// shared pointer's control block, with the allocator's headers of the three allocations.
constexpr int64_t kFrameOverheadBytes = static_cast<int64_t>(sizeof(Frame)) + 64;

// The bytes `frame` holds in memory, its message's included.
int64_t heldbytes(const Frame& frame);

// The 12 header bytes of a keyframe message carrying a JPEG stream of `length` bytes.
std::vector<uint8_t> keyframeheader(size_t length);
