// The part of a file a request's Range header asks for, so that a player seeks by fetching only
// the bytes it needs.
#pragma once

#include <cstdint>
#include <string_view>

struct ByteRange {
    enum class Kind {
        kWhole,          // 200: the whole file
        kPart,           // 206: bytes first to last
        kUnsatisfiable,  // 416: nothing of the file answers it
    };
    Kind kind = Kind::kWhole;
    uint64_t first = 0;  // for kPart, both inclusive
    uint64_t last = 0;
};

// The range `header` (the Range header's value, empty when there is none) asks of a file of
// `size` bytes: one of "bytes=A-B", "bytes=A-" or "bytes=-N" (the last N bytes) is kPart, B beyond
// the end cut to it; a range that begins past the end, a suffix of 0 bytes, B before A or a
// malformed range of bytes is kUnsatisfiable; no header, another unit or several ranges (which
// the whole answers) is kWhole.
ByteRange byterange(std::string_view header, uint64_t size);
