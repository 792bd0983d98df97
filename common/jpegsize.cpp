// Reading a JPEG stream's picture size and number of scans before anything is decoded or
// allocated for it.
#include "common/jpegsize.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kStuffedZero = 0x00;   // FF 00 in scan data stands for a data byte FF
constexpr uint8_t kTemporary = 0x01;     // TEM, without a length
constexpr uint8_t kFirstRestart = 0xD0;  // RST0 to RST7, without a length
constexpr uint8_t kLastRestart = 0xD7;
constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kEndOfImage = 0xD9;
constexpr uint8_t kStartOfScan = 0xDA;
constexpr uint8_t kFirstFrameMarker = 0xC0;  // below it only TEM and reserved markers

// What the decoder does on meeting a marker outside scan data.
enum class Action {
    kStandAlone,  // passes over it: the marker has no length
    kSegment,     // reads its length and steps over its segment
    kFrame,       // reads a frame header (SOF0, SOF1, SOF2, SOF9, SOF10) as a segment
    kScan,        // reads a scan header as a segment, then decodes the scan's data after it
    kStop,        // stops decoding: the end of the image, or a marker it refuses
};

Action actionof(uint8_t marker) {
    switch (marker) {
        case 0xC0:
        case 0xC1:
        case 0xC2:
        case 0xC9:
        case 0xCA:
            return Action::kFrame;
        case 0xC4:  // DHT
        case 0xCC:  // DAC
        case 0xDB:  // DQT
        case 0xDC:  // DNL
        case 0xDD:  // DRI
        case 0xFE:  // COM
            return Action::kSegment;
        case kStartOfScan:
            return Action::kScan;
        case kTemporary:
            return Action::kStandAlone;
        case kEndOfImage:
            return Action::kStop;
        default:
            break;
    }
    if (marker >= kFirstRestart && marker <= kLastRestart) {
        return Action::kStandAlone;
    }
    if (marker >= 0xE0 && marker <= 0xEF) {
        return Action::kSegment;  // APP0 to APP15
    }
    // SOI again, the frame kinds it does not decode (lossless, differential, JPG), DHP,
    // EXP, JPG0 to JPG13 and the reserved markers 02 to BF.
    return Action::kStop;
}

// The marker found from `at` on as the decoder finds it: bytes other than FF are passed over,
// fill bytes FF before a marker are swallowed, FF 00 is a data byte. Its position after the
// marker code in *at and the code itself, or 0 at the end of the bytes.
uint8_t nextmarker(const uint8_t* stream, size_t length, size_t* at) {
    for (;;) {
        const void* prefix =
            *at < length ? memchr(stream + *at, kMarkerPrefix, length - *at) : nullptr;
        if (prefix == nullptr) {
            return 0;
        }
        *at = static_cast<size_t>(static_cast<const uint8_t*>(prefix) - stream);
        while (*at < length && stream[*at] == kMarkerPrefix) {
            ++*at;
        }
        if (*at == length) {
            return 0;
        }
        const uint8_t marker = stream[(*at)++];
        if (marker != kStuffedZero) {
            return marker;
        }
    }
}

int loadbigendian16(const uint8_t* at) {
    return at[0] << 8 | at[1];
}

}  // namespace

bool jpeglayout(const uint8_t* stream, size_t length, JpegLayout* layout) {
    if (length < 2 || stream[0] != kMarkerPrefix || stream[1] != kStartOfImage) {
        return false;  // the decoder takes no fill or other bytes before SOI
    }
    JpegLayout found;
    bool framed = false;  // the frame header has been read
    bool inscan = false;  // in a scan's data, up to the next marker the scan cannot hold
    size_t at = 2;
    for (;;) {
        const uint8_t marker = nextmarker(stream, length, &at);
        if (marker == 0) {
            break;
        }
        // In scan data the decoder steps over restart markers, and at a restart it passes over
        // TEM and reserved markers as it seeks the restart marker. Elsewhere it refuses the
        // reserved ones; counting on past them only counts more than it decodes.
        if (inscan && marker < kFirstFrameMarker) {
            continue;
        }
        inscan = false;
        const Action action = actionof(marker);
        if (action == Action::kStandAlone) {
            continue;
        }
        if (action == Action::kStop || (action == Action::kFrame && framed) ||
            (action == Action::kScan && !framed) || length - at < 2) {
            break;  // a second frame header or a scan before the first stops the decoder too
        }
        const size_t segment = loadbigendian16(stream + at);  // counts its own two length bytes
        if (action == Action::kFrame) {
            // Length, sample precision, then the number of lines and of samples per line.
            if (segment < 7 || segment > length - at) {
                break;
            }
            found.height = loadbigendian16(stream + at + 3);
            found.width = loadbigendian16(stream + at + 5);
            framed = true;
        } else if (action == Action::kScan) {
            // A scan header cut off by the end of the bytes starts no scan.
            found.scans += segment <= length - at ? 1 : 0;
            inscan = true;
        }
        // A length below 2 covers less than the length itself: the decoder goes on right after
        // the length (or refuses the segment, and then decodes less than counted here).
        at += std::max<size_t>(segment, 2);
    }
    if (framed) {
        *layout = found;
    }
    return framed;
}
