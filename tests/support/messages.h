// Frame messages for the client's tests, written byte by byte as the server writes them, and
// the pictures they carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <vector>

#include "common/wire.h"

using Bytes = std::vector<uint8_t>;

// One changed pixel, named by its column and row.
struct ChangedPixel {
    int x;
    int y;
    cv::Vec3b colour;  // blue, green, red
};

inline Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

inline Bytes headerbytes(int32_t size, int32_t dim1, int32_t dim2) {
    Bytes bytes(kFrameHeaderSize);
    packframeheader(bytes.data(), FrameHeader{size, dim1, dim2});
    return bytes;
}

// A 7-byte record for the block offset `offset`.
inline Bytes recordbytes(int32_t offset, cv::Vec3b colour) {
    Bytes bytes(kPixelRecordSize);
    packpixelrecord(bytes.data(), offset, &colour[0]);
    return bytes;
}

// A keyframe as the server sends it: one row of the stream's length.
inline Bytes keyframemessage(const Bytes& jpeg) {
    return joined({headerbytes(kKeyframeMarker, 1, static_cast<int32_t>(jpeg.size())), jpeg});
}

// A delta message for a width x height picture, its records in the order given.
inline Bytes deltamessage(int width, int height, const std::vector<ChangedPixel>& pixels) {
    Bytes message = headerbytes(
        kFrameHeaderSize + kPixelRecordSize * static_cast<int>(pixels.size()), width, height);
    for (const ChangedPixel& pixel : pixels) {
        const Bytes record =
            recordbytes(static_cast<int32_t>(pixeloffset(pixel.x, pixel.y, width)), pixel.colour);
        message.insert(message.end(), record.begin(), record.end());
    }
    return message;
}

// A width x height picture whose every pixel differs from its neighbours, varied by `seed`.
inline cv::Mat patternpicture(int width, int height, int seed) {
    cv::Mat picture(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uint8_t>(seed + 40 * x),
                                                    static_cast<uint8_t>(seed * 3 + 60 * y),
                                                    static_cast<uint8_t>(200 - 25 * (x + y)));
        }
    }
    return picture;
}

inline Bytes encoded(const cv::Mat& picture, const char* extension,
                     const std::vector<int>& parameters = {}) {
    Bytes bytes;
    if (!cv::imencode(extension, picture, bytes, parameters) || bytes.empty()) {
        throw std::runtime_error("imencode failed");
    }
    return bytes;
}

inline Bytes jpegof(const cv::Mat& picture) {
    return encoded(picture, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 90});
}

// Where the frame header segment of an encoded stream begins (its FF Cx marker).
inline size_t frameheaderat(const Bytes& jpeg) {
    for (size_t at = 2; at + 1 < jpeg.size(); ++at) {
        if (jpeg[at] == 0xFF && (jpeg[at + 1] == 0xC0 || jpeg[at + 1] == 0xC2)) {
            return at;
        }
    }
    throw std::runtime_error("no frame header");
}

// `jpeg` with the width and height of its frame header replaced.
inline Bytes withframesize(Bytes jpeg, int width, int height) {
    const size_t at = frameheaderat(jpeg) + 5;  // marker 2, length 2, precision 1
    jpeg[at] = static_cast<uint8_t>(height >> 8);
    jpeg[at + 1] = static_cast<uint8_t>(height);
    jpeg[at + 2] = static_cast<uint8_t>(width >> 8);
    jpeg[at + 3] = static_cast<uint8_t>(width);
    return jpeg;
}

// Where each scan of an encoded stream begins (its FF DA marker): the encoder stuffs every FF in
// scan data, so the pair means a marker wherever it stands.
inline std::vector<size_t> scansat(const Bytes& jpeg) {
    std::vector<size_t> scans;
    for (size_t at = 2; at + 1 < jpeg.size(); ++at) {
        if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xDA) {
            scans.push_back(at);
        }
    }
    return scans;
}

// A progressive stream of `picture` whose last scan is repeated until the stream has `scans`
// scans (or as many as the encoder wrote, when that is more). It still decodes, to the picture.
inline Bytes progressivewithscans(const cv::Mat& picture, size_t scans) {
    const Bytes jpeg = encoded(picture, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    const std::vector<size_t> at = scansat(jpeg);
    const Bytes lastscan(jpeg.begin() + static_cast<std::ptrdiff_t>(at.back()), jpeg.end() - 2);
    Bytes repeated(jpeg.begin(), jpeg.end() - 2);  // all but the end-of-image marker
    for (size_t count = at.size(); count < scans; ++count) {
        repeated.insert(repeated.end(), lastscan.begin(), lastscan.end());
    }
    return joined({repeated, {0xFF, 0xD9}});
}

// `jpeg` with `bytes` put in just before its scan number `scan` (from 0), where the scan's
// FF DA marker stands, or just before its frame header when `scan` is -1.
inline Bytes withbytesbefore(const Bytes& jpeg, int scan, const Bytes& bytes) {
    const size_t at = scan < 0 ? frameheaderat(jpeg) : scansat(jpeg).at(static_cast<size_t>(scan));
    Bytes changed(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
    changed.insert(changed.end(), bytes.begin(), bytes.end());
    changed.insert(changed.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
    return changed;
}

// A marker the decoder may step over with a segment length of 0: a comment, FF FE 00 00.
inline const Bytes kEmptyComment = {0xFF, 0xFE, 0x00, 0x00};

// `jpeg` with the sample precision of its frame header set to `bits`.
inline Bytes withprecision(Bytes jpeg, uint8_t bits) {
    jpeg[frameheaderat(jpeg) + 4] = bits;  // after the marker and the length
    return jpeg;
}
