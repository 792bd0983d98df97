// The frame message format: the only bytes that travel between OrrelinSrv and OrrelinCli.
#pragma once

#include <cstdint>

/*
 * One TCP connection carries frame messages from the server to the client, back to back, one per
 * captured frame. There is no greeting, no acknowledgement and no end-of-stream marker; the client
 * never writes. Every message starts with a 12-byte FrameHeader whose first field tells the two
 * kinds apart:
 *
 *   keyframe       size == -1; followed by dim1 * dim2 bytes of one complete JPEG stream
 *                  (the server always sends dim1 = 1 row, dim2 = the stream's length).
 *   delta message  size == 12 + 7 * k; followed by k PixelRecords for a picture of
 *                  dim1 (width) x dim2 (height) pixels.
 *
 * Every integer is a 32-bit two's-complement signed integer in little-endian byte order, on every
 * platform; storeint32le() and loadint32le() below are the one place that packs them. No structure
 * is ever copied onto the wire.
 *
 * FrameHeader (12 bytes):
 *
 *   OFFSET  SIZE  MEANING
 *   0       4     size: -1 for a keyframe, else the whole message length, header included
 *   4       4     dim1: keyframe: rows of the JPEG buffer (1); delta: picture width in pixels
 *   8       4     dim2: keyframe: columns of the JPEG buffer; delta: picture height in pixels
 *
 * PixelRecord (7 bytes, unaligned inside the message):
 *
 *   OFFSET  SIZE  MEANING
 *   0       4     offset: byte offset of the group in the picture's image data block
 *   4       3     bytes: the new values of the block bytes at offset, offset + 1, offset + 2
 *
 * Records stand in strictly descending order of offset (the server scans from the end of the
 * block), no offset occurs twice, and every offset is between 0 and imageSize - 3.
 *
 * Worked example: a 4 x 2 picture (widthStep 12, block of 24 bytes) in which the pixel at
 * column 1, row 0 turned white and the one at column 2, row 1 turned pure red:
 *
 *   OFFSET  BYTES          MEANING
 *   0       1A 00 00 00    size 26 = 12 + 2 * 7
 *   4       04 00 00 00    width 4
 *   8       02 00 00 00    height 2
 *   12      12 00 00 00    record 0: offset 18 = 1 * 12 + 3 * 2
 *   16      00 00 FF       blue 0, green 0, red 255
 *   19      03 00 00 00    record 1: offset 3 = 0 * 12 + 3 * 1
 *   23      FF FF FF       white
 *
 * A keyframe of a 700-byte JPEG stream begins FF FF FF FF 01 00 00 00 BC 02 00 00 and is 712
 * bytes long.
 *
 * Image data block: pictures are 8-bit, 3-channel, blue-green-red, stored row by row from the top;
 * each row takes widthStep bytes, width * 3 rounded up to a multiple of 4, so a width of 5 has
 * 16-byte rows whose last byte belongs to no pixel. Offsets on the wire name bytes of this block,
 * so both programs keep every picture they compare, paint, send or rebuild in this layout.
 */

constexpr int kFrameHeaderSize = 12;     // bytes of a FrameHeader on the wire
constexpr int kPixelRecordSize = 7;      // bytes of a PixelRecord on the wire
constexpr int kPixelBytes = 3;           // bytes of one pixel (blue, green, red)
constexpr int32_t kKeyframeMarker = -1;  // FrameHeader.size of a keyframe

// The header that starts every frame message.
struct FrameHeader {
    int32_t size;  // -1: keyframe; otherwise the message length, these 12 bytes included
    int32_t dim1;  // keyframe: rows of the JPEG buffer; delta: picture width in pixels
    int32_t dim2;  // keyframe: columns of the JPEG buffer; delta: picture height in pixels
};

// One changed 3-byte group of a delta message.
struct PixelRecord {
    int32_t offset;    // byte offset into the image data block
    uint8_t bytes[3];  // new values of the bytes at offset, offset + 1, offset + 2
};

// Stores value at `at` as four little-endian bytes.
inline void storeint32le(uint8_t* at, int32_t value) {
    const uint32_t bits = static_cast<uint32_t>(value);
    at[0] = static_cast<uint8_t>(bits);
    at[1] = static_cast<uint8_t>(bits >> 8);
    at[2] = static_cast<uint8_t>(bits >> 16);
    at[3] = static_cast<uint8_t>(bits >> 24);
}

// Reads four little-endian bytes at `at` as a signed 32-bit integer.
inline int32_t loadint32le(const uint8_t* at) {
    const uint32_t bits = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                          static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
    return static_cast<int32_t>(bits);
}

// Writes the 12 header bytes at `at`.
inline void packframeheader(uint8_t* at, const FrameHeader& header) {
    storeint32le(at, header.size);
    storeint32le(at + 4, header.dim1);
    storeint32le(at + 8, header.dim2);
}

// Reads the 12 header bytes at `at`.
inline FrameHeader unpackframeheader(const uint8_t* at) {
    return FrameHeader{loadint32le(at), loadint32le(at + 4), loadint32le(at + 8)};
}

// Writes one 7-byte record at `at`: the offset, then the three bytes found at `bytes`.
inline void packpixelrecord(uint8_t* at, int32_t offset, const uint8_t* bytes) {
    storeint32le(at, offset);
    at[4] = bytes[0];
    at[5] = bytes[1];
    at[6] = bytes[2];
}

// Reads the 7-byte record at `at`.
inline PixelRecord unpackpixelrecord(const uint8_t* at) {
    return PixelRecord{loadint32le(at), {at[4], at[5], at[6]}};
}

// Bytes of one row of a picture `width` pixels wide: width * 3 rounded up to a multiple of 4.
constexpr int64_t widthstep(int64_t width) {
    return (width * kPixelBytes + 3) / 4 * 4;
}

// Bytes of the whole image data block of a width x height picture.
constexpr int64_t imagesize(int64_t width, int64_t height) {
    return widthstep(width) * height;
}

// Offset of the blue byte of the pixel in column x of row y.
constexpr int64_t pixeloffset(int64_t x, int64_t y, int64_t width) {
    return y * widthstep(width) + kPixelBytes * x;
}
