// A frame's JPEG stream encoded a band of rows at a time, with a lower bound on the finished
// stream's length after every band, so that a caller can stop once it knows enough.
#include "server/jpegbands.h"

#include <algorithm>
#include <cstdio>

// After <cstdio>: the library's header uses FILE without including it.
#include <jpeglib.h>

#include "common/jpegcodec.h"

namespace {

constexpr int kDefaultQuality = 95;      // what the encoder uses when no quality is asked for
constexpr int kQualityIdentifier = 1;    // the encoder parameter list's JPEG quality (OpenCV's)
constexpr int64_t kEndOfImageBytes = 2;  // the marker that closes every stream
constexpr int kCoefficientsPerBlock = 64;
constexpr int kLongestHuffmanCode = 16;

// Length in bits of the shortest code of Huffman table `table`.
int shortestcode(const JHUFF_TBL& table) {
    int length = 1;
    while (length < kLongestHuffmanCode && table.bits[length] == 0) {
        ++length;
    }
    return length;
}

// Length in bits of the code of `symbol` in Huffman table `table`: codes are handed out in the
// order of the symbol list, bits[n] of them n bits long. The longest length when it has none.
int codelength(const JHUFF_TBL& table, int symbol) {
    int listed = 0;
    for (int length = 1; length <= kLongestHuffmanCode; ++length) {
        for (int i = 0; i < table.bits[length]; ++i, ++listed) {
            if (table.huffval[listed] == symbol) {
                return length;
            }
        }
    }
    return kLongestHuffmanCode;
}

// The fewest bits any MCU of the scan under way takes (see the proof below).
int64_t fewestbitsofmcu(const jpeg_compress_struct& compressor) {
    constexpr int kEndOfBlock = 0x00;
    // One code covers at most 16 coefficients (15 zeros and a value, or 16 zeros), so a block
    // that needs no end of block has at least 63 / 16, rounded up, codes after its DC.
    constexpr int kFewestCodesToTheEnd = (kCoefficientsPerBlock - 1 + 15) / 16;
    int64_t bits = 0;
    for (int block = 0; block < compressor.blocks_in_MCU; ++block) {
        const jpeg_component_info* component =
            compressor.cur_comp_info[compressor.MCU_membership[block]];
        const JHUFF_TBL& dc = *compressor.dc_huff_tbl_ptrs[component->dc_tbl_no];
        const JHUFF_TBL& ac = *compressor.ac_huff_tbl_ptrs[component->ac_tbl_no];
        bits += shortestcode(dc) +
                std::min(codelength(ac, kEndOfBlock), kFewestCodesToTheEnd * shortestcode(ac));
    }
    return bits;
}

}  // namespace

int jpegquality(const std::vector<int>& jpegparams) {
    int quality = kDefaultQuality;
    for (size_t i = 0; i + 1 < jpegparams.size(); i += 2) {
        if (jpegparams[i] == kQualityIdentifier) {
            quality = std::clamp(jpegparams[i + 1], 0, 100);
        }
    }
    return quality;
}

/*
 * Why the bound never exceeds the finished stream's length.
 *
 * This is one encoding of the whole frame with the parameters of every keyframe (the quality's
 * tables, the standard Huffman tables, 4:2:0 chroma subsampling, no optimised tables, one
 * baseline scan, as preparejpegcompressor() sets them up), its rows handed over one band of
 * MCU rows at a time as encodejpegstream() always does. The destination receives the stream's
 * bytes in order and never changes one once written, so after any band the W bytes written are
 * exactly the first W bytes of the finished stream:
 *
 *   - the header segments (start of image, JFIF, quantisation and Huffman tables, frame and
 *     scan headers) are among them once the first band is in, counted exactly as written;
 *   - the entropy-coded bytes among them are the real ones, each 0xFF already followed by its
 *     stuffed 0x00: as written, byte alignment included, since this is the stream itself.
 *
 * What the finished stream has after those W bytes: the bits still held in the encoder's bit
 * buffer, the bits of every MCU not yet encoded, 1-bits padding the last byte, a stuffed 0x00
 * after every 0xFF among them, and the 2-byte end of image. The DC prediction runs on through
 * the whole stream as in any encoding (nothing here restarts it), and no MCU takes fewer bits
 * than fewestbitsofmcu(), whatever its DC prediction and pixels: each block codes its DC
 * difference with at least the shortest code of its DC table (the category's extra bits only
 * add), then either an end of block or codes reaching the 63rd coefficient, at least four of
 * them since one code covers at most 16 coefficients. The MCUs of the bands not yet handed over
 * come after the W bytes, so they take at least (MCUs left x fewest bits) / 8 bytes, rounded
 * down; the held bits, padding and stuffing only add to that. Hence
 *
 *   length >= W + floor(MCUs left x fewestbitsofmcu() / 8) + 2.
 *
 * With the standard tables and 4:2:0 an MCU takes at least 4 x (2 + 4) + 2 x (2 + 2) = 32 bits.
 * The bound is given as the largest of those found so far, so it never shrinks although W can
 * lag behind the bits encoded by the few bytes of the bit buffer.
 */
JpegBandsEnd encodejpegbands(const cv::Mat& frame, int quality, std::vector<uchar>& jpeg,
                             const std::function<bool(int64_t bound)>& enough) {
    int64_t bound = 0;
    const int64_t length = encodejpegstream(
        frame, quality, jpeg, 0, [&](const jpeg_compress_struct& compressor, int64_t written) {
            const int64_t bandrows = compressor.max_v_samp_factor * DCTSIZE;
            const int64_t bandsleft =
                compressor.total_iMCU_rows - compressor.next_scanline / bandrows;
            const int64_t mcusleft = bandsleft * compressor.MCUs_per_row;
            bound = std::max(
                bound, written + mcusleft * fewestbitsofmcu(compressor) / 8 + kEndOfImageBytes);
            return enough(bound);
        });
    if (length == kJpegStreamStopped) {
        return JpegBandsEnd::stopped;
    }
    if (length < 0) {
        // Fixed text, whichever library encodes: users and scripts know a failed encoding by it.
        printf("cvMat() failed.\n");
        return JpegBandsEnd::failed;
    }
    jpeg.resize(static_cast<size_t>(length));  // keeps the memory for the next stream
    return JpegBandsEnd::finished;
}
