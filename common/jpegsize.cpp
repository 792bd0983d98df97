// Reading a JPEG stream's picture size and number of scans before anything is decoded or
// allocated for it.
#include "common/jpegsize.h"

#include <cstring>

namespace {

constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kEndOfImage = 0xD9;
constexpr uint8_t kStartOfScan = 0xDA;
constexpr uint8_t kStuffedZero = 0x00;  // FF 00 in scan data stands for a data byte FF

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
    return marker != kStartOfScan && marker != kEndOfImage && marker != kStartOfImage &&
           marker != kStuffedZero;
}

int loadbigendian16(const uint8_t* at) {
    return at[0] << 8 | at[1];
}

}  // namespace

bool jpeglayout(const uint8_t* stream, size_t length, JpegLayout* layout) {
    if (length < 2 || stream[0] != kMarkerPrefix || stream[1] != kStartOfImage) {
        return false;
    }
    JpegLayout found;
    bool framed = false;  // the frame header has been read
    size_t at = 2;
    for (;;) {
        if (framed) {
            // Scan data and stray bytes lie between markers here; a decoder passes over both.
            const void* prefix =
                at < length ? memchr(stream + at, kMarkerPrefix, length - at) : nullptr;
            if (prefix == nullptr) {
                break;
            }
            at = static_cast<size_t>(static_cast<const uint8_t*>(prefix) - stream);
        } else if (at == length || stream[at] != kMarkerPrefix) {
            break;
        }
        while (at < length && stream[at] == kMarkerPrefix) {
            ++at;  // fill bytes may pad any marker
        }
        if (at == length) {
            break;
        }
        const uint8_t marker = stream[at++];
        if (isstandalone(marker) || (framed && marker == kStuffedZero)) {
            continue;
        }
        if (marker == kEndOfImage || (!framed && !beginssegment(marker)) || length - at < 2) {
            break;
        }
        const size_t segment = loadbigendian16(stream + at);  // counts its own two length bytes
        if (segment < 2 || segment > length - at) {
            break;
        }
        if (!framed && isframeheader(marker)) {
            // Length, sample precision, then the number of lines and of samples per line.
            if (segment < 7) {
                break;
            }
            found.height = loadbigendian16(stream + at + 3);
            found.width = loadbigendian16(stream + at + 5);
            framed = true;
        } else if (marker == kStartOfScan) {
            ++found.scans;
        }
        at += segment;
    }
    if (framed) {
        *layout = found;
    }
    return framed;
}
