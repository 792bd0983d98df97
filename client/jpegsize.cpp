// Reading a JPEG stream's picture size before anything is decoded or allocated for it.
#include "client/jpegsize.h"

namespace {

constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kStartOfImage = 0xD8;

// The frame header markers SOF0 to SOF15; DHT (C4), JPG (C8) and DAC (CC) share their range.
bool isframeheader(uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// TEM and RST0 to RST7 stand alone, without a length.
bool isstandalone(uint8_t marker) {
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

// False for the markers that may not come before a frame header: scan data (SOS), the end of
// the image (EOI), a second SOI, and 00, which only stuffs a data byte.
bool beginssegment(uint8_t marker) {
    return marker != 0xDA && marker != 0xD9 && marker != kStartOfImage && marker != 0x00;
}

int loadbigendian16(const uint8_t* at) {
    return at[0] << 8 | at[1];
}

}  // namespace

bool jpegpicturesize(const uint8_t* stream, size_t length, int* width, int* height) {
    if (length < 2 || stream[0] != kMarkerPrefix || stream[1] != kStartOfImage) {
        return false;
    }
    size_t at = 2;
    while (at < length && stream[at] == kMarkerPrefix) {
        while (at < length && stream[at] == kMarkerPrefix) {
            ++at;  // fill bytes may pad any marker
        }
        if (at == length) {
            return false;
        }
        const uint8_t marker = stream[at++];
        if (isstandalone(marker)) {
            continue;
        }
        if (!beginssegment(marker) || length - at < 2) {
            return false;
        }
        const size_t segment = loadbigendian16(stream + at);  // counts its own two length bytes
        if (segment < 2 || segment > length - at) {
            return false;
        }
        if (isframeheader(marker)) {
            // Length, sample precision, then the number of lines and of samples per line.
            if (segment < 7) {
                return false;
            }
            *height = loadbigendian16(stream + at + 3);
            *width = loadbigendian16(stream + at + 5);
            return true;
        }
        at += segment;
    }
    return false;
}
