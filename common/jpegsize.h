// Reading a JPEG stream's picture size and number of scans before anything is decoded or
// allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>

// What a stream's markers say of the work of decoding it.
struct JpegLayout {
    int width = 0;   // samples per line, from the first frame header
    int height = 0;  // number of lines, from the first frame header
    int scans = 0;   // start-of-scan markers after the frame header: a progressive decoder goes
                     // over the whole picture once for each
};

// Walks the marker segments of the `length` bytes at `stream` from its SOI marker to the first
// frame header (an SOF marker), which gives the picture size, and then on to the end of the
// image, counting the scans. Past the frame header it finds markers as a decoder does, skipping
// scan data and stray bytes, so that no scan a decoder would run goes uncounted; it stops at the
// end of the image, the end of the bytes or a segment that runs past them.
//
// True with *layout filled when the stream begins with SOI and a complete frame header comes
// before any scan data, the end of the image or the end of the bytes; false otherwise (not a
// JPEG stream, or a malformed segment before the frame header), *layout then untouched.
bool jpeglayout(const uint8_t* stream, size_t length, JpegLayout* layout);
