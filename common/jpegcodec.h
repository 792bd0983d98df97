// JPEG streams of blue-green-red pictures, straight through the JPEG library: the server's
// keyframes and the client's decoding, with no colour swap and no copy on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <vector>

struct jpeg_compress_struct;

// Sets up `compressor` (created, with its error manager) for a width x height picture of
// blue-green-red rows at `quality` (clamped to 0 .. 100), exactly as every keyframe is encoded:
// the library's defaults (baseline, standard Huffman tables, JFIF header, 2 x 2 chroma
// subsampling, no restart markers) with the quality's tables limited to baseline values. Its
// streams are byte for byte those of cv::imencode(".jpg", picture, {IMWRITE_JPEG_QUALITY,
// quality}). The caller sets the destination and starts the compression.
void preparejpegcompressor(jpeg_compress_struct* compressor, int width, int height, int quality);

// What an encoding asks after each band of MCU rows (the picture's rows handed to the library one
// MCU row at a time) but the last: given the compressor partway through and the bytes of the
// stream written so far, true when the caller knows enough and the encoding is to stop there.
using JpegBandCheck = std::function<bool(const jpeg_compress_struct& compressor, int64_t written)>;

// What encodejpegstream() returns when `enough` stopped the encoding.
constexpr int64_t kJpegStreamStopped = -2;

// Encodes `picture`, 8-bit 3-channel with rows any step apart (a row range of a picture too), as
// preparejpegcompressor() sets up, into `buffer` from byte `offset` on. The buffer
// grows when the stream needs more room (its bytes before `offset` stay) and is never shrunk, so
// it may end up longer than the stream. After each band but the last `enough`, when given, is
// asked whether to go on; the bytes it is told of are the stream's first bytes, never changed
// afterwards. Returns the stream's length; kJpegStreamStopped when `enough` stopped it (the
// buffer then holds no usable stream); or -1 when the library failed (no memory, or a size it
// cannot encode). Nothing is printed.
int64_t encodejpegstream(const cv::Mat& picture, int quality, std::vector<uint8_t>& buffer,
                         size_t offset, const JpegBandCheck& enough = nullptr);

// Decodes the `length`-byte JPEG stream at `stream` into `picture`, an 8-bit 3-channel picture of
// the stream's size whose rows may lie any step apart, with exactly the pixels of
// cv::imdecode(IMREAD_COLOR | IMREAD_IGNORE_ORIENTATION). A plain colour stream (three
// components in YCbCr with Huffman tables of its own) is decoded straight into the picture's
// rows; any other stream, and one the library warns about (corrupt or truncated data), goes
// through cv::imdecode. True on success. False, printing nothing, when the stream does not
// decode or its size is not the picture's; the picture may then be partly overwritten.
bool decodejpegstream(const uint8_t* stream, size_t length, cv::Mat& picture);
