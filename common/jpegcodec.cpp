// JPEG streams of blue-green-red pictures, straight through the JPEG library.
#include "common/jpegcodec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <new>
#include <opencv2/imgcodecs.hpp>

// After <cstdio>: the library's header needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

/*
 * The library reports a failure by calling the error manager's error_exit, which must not
 * return. An exception thrown there would unwind through the library's C frames, so it jumps
 * back instead (longjmp) to the setjmp() of the routine that called the library. Those routines
 * hold nothing with a destructor while the library runs, which is what makes the jump safe:
 * every C++ object they need is made before, or belongs to their caller.
 */

namespace {

// Rows asked of the decoding library in one call.
constexpr int kRowsPerCall = 16;

// The first room a stream gets when its buffer has less.
constexpr size_t kFirstStreamRoom = 64 * 1024;

// The error manager and the way back to the routine that called the library.
struct JpegErrorTrap {
    jpeg_error_mgr manager;  // first, so that the library's pointer to it leads here
    jmp_buf escape;          // set by the routine that called the library
    bool warned;             // the library has warned of corrupt data
};

[[noreturn]] void escapefromlibrary(j_common_ptr codec) {
    longjmp(reinterpret_cast<JpegErrorTrap*>(codec->err)->escape, 1);
}

// Notes warnings (level -1) instead of printing them: whoever decodes again prints its own.
void notewarning(j_common_ptr codec, int level) {
    if (level < 0) {
        reinterpret_cast<JpegErrorTrap*>(codec->err)->warned = true;
    }
}

// Points `codec` at `trap`, which then turns failures into jumps to trap.escape.
void settrap(JpegErrorTrap& trap, j_common_ptr codec) {
    codec->err = jpeg_std_error(&trap.manager);
    trap.manager.error_exit = escapefromlibrary;
    trap.warned = false;
}

// A destination that writes the stream into a byte vector from `offset` on, growing it.
struct VectorDestination {
    jpeg_destination_mgr manager;  // first, so that the library's pointer to it leads here
    std::vector<uint8_t>* buffer;  // where the stream goes
    size_t offset;                 // where in `buffer` it starts
};

VectorDestination& destinationof(j_compress_ptr compressor) {
    return *reinterpret_cast<VectorDestination*>(compressor->dest);
}

// Makes `buffer` at least `size` bytes long. False when there is no memory for it.
bool growto(std::vector<uint8_t>& buffer, size_t size) {
    try {
        buffer.resize(std::max(buffer.size(), size));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

void startstream(j_compress_ptr compressor) {
    VectorDestination& destination = destinationof(compressor);
    std::vector<uint8_t>& buffer = *destination.buffer;
    if (!growto(buffer, destination.offset + kFirstStreamRoom)) {
        ERREXIT(compressor, JERR_OUT_OF_MEMORY);
    }
    destination.manager.next_output_byte = buffer.data() + destination.offset;
    destination.manager.free_in_buffer = buffer.size() - destination.offset;
}

// Called when the room is used up: the buffer doubles, the stream so far staying in place.
boolean extendstream(j_compress_ptr compressor) {
    std::vector<uint8_t>& buffer = *destinationof(compressor).buffer;
    const size_t used = buffer.size();
    if (!growto(buffer, 2 * used)) {
        ERREXIT(compressor, JERR_OUT_OF_MEMORY);
    }
    destinationof(compressor).manager.next_output_byte = buffer.data() + used;
    destinationof(compressor).manager.free_in_buffer = buffer.size() - used;
    return TRUE;
}

void endstream(j_compress_ptr) {}

// True for a non-empty 8-bit 3-channel picture of rows, the only kind encoded or decoded here.
bool isbgrpicture(const cv::Mat& picture) {
    return picture.type() == CV_8UC3 && picture.dims == 2 && !picture.empty();
}

// What a straight decode came to.
enum class StraightDecode {
    kDecoded,   // the picture holds the stream's pixels
    kNotPlain,  // left to cv::imdecode: not a plain stream, or the library warned or failed
};

// True for the streams decoded straight: three components in YCbCr, sequential Huffman coding
// with tables of their own (a stream without any gets the imaging library's own tables).
bool isplain(const jpeg_decompress_struct& decompressor) {
    const bool tables = decompressor.dc_huff_tbl_ptrs[0] != nullptr ||
                        decompressor.dc_huff_tbl_ptrs[1] != nullptr ||
                        decompressor.ac_huff_tbl_ptrs[0] != nullptr ||
                        decompressor.ac_huff_tbl_ptrs[1] != nullptr;
    return decompressor.num_components == 3 && decompressor.jpeg_color_space == JCS_YCbCr &&
           !decompressor.progressive_mode && !decompressor.arith_code && tables;
}

// Decodes a plain stream straight into the width x height picture whose rows start at `rows`,
// `step` bytes apart, with the imaging library's decoder settings (the library's defaults:
// accurate integer transform, fancy upsampling). Anything else, and any warning or failure, is
// left to cv::imdecode, the picture then maybe partly written.
StraightDecode decodestraight(const uint8_t* stream, size_t length, uint8_t* rows, size_t step,
                              int width, int height) {
    jpeg_decompress_struct decompressor;
    JpegErrorTrap trap;
    settrap(trap, reinterpret_cast<j_common_ptr>(&decompressor));
    trap.manager.emit_message = notewarning;
    if (setjmp(trap.escape) != 0) {
        jpeg_destroy_decompress(&decompressor);
        return StraightDecode::kNotPlain;
    }
    jpeg_create_decompress(&decompressor);
    jpeg_mem_src(&decompressor, stream, static_cast<unsigned long>(length));
    if (jpeg_read_header(&decompressor, TRUE) != JPEG_HEADER_OK || trap.warned ||
        !isplain(decompressor) || decompressor.image_width != static_cast<JDIMENSION>(width) ||
        decompressor.image_height != static_cast<JDIMENSION>(height)) {
        jpeg_destroy_decompress(&decompressor);
        return StraightDecode::kNotPlain;
    }
    decompressor.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&decompressor);
    while (decompressor.output_scanline < decompressor.output_height && !trap.warned) {
        JSAMPROW batch[kRowsPerCall];
        const JDIMENSION first = decompressor.output_scanline;
        const int count = static_cast<int>(
            std::min<JDIMENSION>(kRowsPerCall, decompressor.output_height - first));
        for (int i = 0; i < count; ++i) {
            batch[i] = rows + (first + i) * step;
        }
        jpeg_read_scanlines(&decompressor, batch, static_cast<JDIMENSION>(count));
    }
    const bool clean = !trap.warned;
    if (clean) {
        jpeg_finish_decompress(&decompressor);
    }
    jpeg_destroy_decompress(&decompressor);
    return clean ? StraightDecode::kDecoded : StraightDecode::kNotPlain;
}

// Decodes through cv::imdecode into `picture`, as the stream's size must be. True on success.
bool decodewithimdecode(const uint8_t* stream, size_t length, cv::Mat& picture) {
    cv::Mat decoded;
    try {
        // The decoder reads its stream as one row of bytes and leaves it as it is.
        const cv::Mat bytes(1, static_cast<int>(length), CV_8UC1, const_cast<uint8_t*>(stream));
        decoded = cv::imdecode(bytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    } catch (const cv::Exception&) {
        return false;  // bytes the decoder refuses
    }
    if (decoded.empty() || decoded.size() != picture.size()) {
        return false;
    }
    decoded.copyTo(picture);  // of the same size and type: into the picture's own rows
    return true;
}

// The encoding itself, on the picture's rows; encodejpegstream() checks the picture first.
int64_t encoderows(const uint8_t* pixels, size_t step, int width, int height, int quality,
                   std::vector<uint8_t>& buffer, size_t offset, const JpegBandCheck& enough) {
    jpeg_compress_struct compressor;
    JpegErrorTrap trap;
    VectorDestination destination{{}, &buffer, offset};
    destination.manager.init_destination = startstream;
    destination.manager.empty_output_buffer = extendstream;
    destination.manager.term_destination = endstream;
    settrap(trap, reinterpret_cast<j_common_ptr>(&compressor));
    if (setjmp(trap.escape) != 0) {
        jpeg_destroy_compress(&compressor);
        return -1;
    }
    jpeg_create_compress(&compressor);
    compressor.dest = &destination.manager;
    preparejpegcompressor(&compressor, width, height, quality);
    jpeg_start_compress(&compressor, TRUE);
    // One MCU row a call: the library encodes a row as soon as it has all of its lines.
    const int bandrows = compressor.max_v_samp_factor * DCTSIZE;
    while (compressor.next_scanline < compressor.image_height) {
        JSAMPROW batch[MAX_SAMP_FACTOR * DCTSIZE];
        const JDIMENSION first = compressor.next_scanline;
        const int count =
            static_cast<int>(std::min<JDIMENSION>(bandrows, compressor.image_height - first));
        for (int i = 0; i < count; ++i) {
            // The library reads the rows only; its interface just does not say so.
            batch[i] = const_cast<uint8_t*>(pixels + (first + i) * step);
        }
        jpeg_write_scanlines(&compressor, batch, static_cast<JDIMENSION>(count));
        if (enough && compressor.next_scanline < compressor.image_height &&
            enough(compressor, destination.manager.next_output_byte - (buffer.data() + offset))) {
            jpeg_destroy_compress(&compressor);
            return kJpegStreamStopped;
        }
    }
    jpeg_finish_compress(&compressor);
    const int64_t length = destination.manager.next_output_byte - (buffer.data() + offset);
    jpeg_destroy_compress(&compressor);
    return length;
}

}  // namespace

void preparejpegcompressor(jpeg_compress_struct* compressor, int width, int height, int quality) {
    compressor->image_width = static_cast<JDIMENSION>(width);
    compressor->image_height = static_cast<JDIMENSION>(height);
    compressor->input_components = 3;
    compressor->in_color_space = JCS_EXT_BGR;  // before the defaults, which follow it
    jpeg_set_defaults(compressor);
    compressor->restart_interval = 0;
    jpeg_set_quality(compressor, std::min(std::max(quality, 0), 100), TRUE);
}

int64_t encodejpegstream(const cv::Mat& picture, int quality, std::vector<uint8_t>& buffer,
                         size_t offset, const JpegBandCheck& enough) {
    if (!isbgrpicture(picture)) {
        return -1;
    }
    return encoderows(picture.data, picture.step[0], picture.cols, picture.rows, quality, buffer,
                      offset, enough);
}

bool decodejpegstream(const uint8_t* stream, size_t length, cv::Mat& picture) {
    if (!isbgrpicture(picture)) {
        return false;
    }
    return decodestraight(stream, length, picture.data, picture.step[0], picture.cols,
                          picture.rows) == StraightDecode::kDecoded ||
           decodewithimdecode(stream, length, picture);
}
