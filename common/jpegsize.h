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
// image, counting the scans. It finds and steps over markers as the JPEG library's decoder does:
// bytes between segments and in scan data are passed over up to the next marker, fill bytes
// before a marker swallowed, a segment whose length is below 2 ends right after its length, and
// the walk stops where the decoder stops (the end of the image or of the bytes, a segment that
// runs past them, a marker the decoder refuses). Where the decoder's path depends on more than
// the markers (restart markers and reserved markers inside scan data, segments it refuses after
// reading them), the walk takes the path that decodes more, so that no scan the decoder runs
// goes uncounted.
//
// True with *layout filled when the stream begins with SOI and a frame header with the picture
// size comes before any scan, the end of the image or the end of the bytes; false otherwise
// (not a JPEG stream, or one the decoder stops in before its frame header), *layout then
// untouched.
bool jpeglayout(const uint8_t* stream, size_t length, JpegLayout* layout);
