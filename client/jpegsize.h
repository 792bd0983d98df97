// Reading a JPEG stream's picture size before anything is decoded or allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>

// Walks the marker segments of the `length` bytes at `stream` from its SOI marker to the first
// frame header (an SOF marker) and reads the picture size stored there. True with *width and
// *height set when the stream begins with SOI and a complete frame header comes before the scan
// data, the end of the image or the end of the bytes; false otherwise (not a JPEG stream, or a
// malformed segment), *width and *height then untouched.
bool jpegpicturesize(const uint8_t* stream, size_t length, int* width, int* height);
