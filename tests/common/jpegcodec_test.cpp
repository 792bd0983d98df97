// The JPEG codec against the imaging library's: the same stream bytes at every quality, and the
// same decoded pixels, over a table of pictures and streams.
#include "common/jpegcodec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

// After <cstdio>: the library's header needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "common/picture.h"

namespace {

// A picture to encode, by name.
struct NamedPicture {
    std::string name;
    cv::Mat picture;
};

// Smooth shading across a width x height picture, with `noise` levels of noise either way.
cv::Mat shading(int width, int height, int noise, int seed) {
    cv::Mat picture = createpicture(width, height);
    cv::RNG random(seed);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The first two channels are ramps, the third wraps at 256. The ramps stay below 255:
            // at x = 641 of 642 columns, 255 * 641 / 642 gives 254. A width or height of 1 gives
            // 0.
            const int base[3] = {255 * x / width, 255 * y / height, (x * y) % 256};
            for (int c = 0; c < 3; ++c) {
                // The upper bound of uniform() is exclusive, hence the + 1: a noise of 3 draws
                // from -3 to 3.
                const int value = base[c] + random.uniform(-noise, noise + 1);
                // Clamps instead of wrapping: 254 + 3 becomes 255, where a plain cast would give
                // 1.
                picture.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uint8_t>(value);
            }
        }
    }
    return picture;
}

// Every byte random.
cv::Mat randombytes(int width, int height, int seed) {
    cv::Mat picture = createpicture(width, height);
    // The upper bound is exclusive here too, so bytes run from 0 to 255. The fixed seed gives the
    // same picture on every run.
    cv::RNG(seed).fill(picture, cv::RNG::UNIFORM, 0, 256);
    return picture;
}

// A picture of one colour.
cv::Mat flat(int width, int height, cv::Scalar colour) {
    cv::Mat picture = createpicture(width, height);
    picture.setTo(colour);
    return picture;
}

// The pictures of the tables: noise, flat, shading, and sizes that fill no whole 16 x 16 unit,
// mostly in the padded-row layout, one with rows back to back and two views into larger ones.
std::vector<NamedPicture> pictures() {
    cv::Mat contiguous;
    // Copying into an empty matrix allocates it afresh, with no padding between the rows.
    shading(642, 481, 3, 1).copyTo(contiguous);
    // The two views at the end share the pixels of the temporary picture they are cut from and
    // keep them alive by reference count. Their rows keep the larger picture's stride: the 57
    // columns of ColumnsOfNoise start 9 bytes into rows made for 100 pixels.
    return {
        {"Noise642x481", randombytes(642, 481, 2)},
        {"NoisyShading640x480", shading(640, 480, 2, 3)},
        {"ContiguousShading642x481", contiguous},
        {"FlatGrey64x48", flat(64, 48, cv::Scalar(128, 128, 128))},
        {"FlatColour33x17", flat(33, 17, cv::Scalar(10, 200, 90))},
        {"OnePixel1x1", randombytes(1, 1, 4)},
        {"OneColumn1x37", randombytes(1, 37, 5)},
        {"OneRow37x1", randombytes(37, 1, 6)},
        {"Shading17x15", shading(17, 15, 20, 7)},
        {"RowsOfShading", shading(100, 64, 2, 13).rowRange(16, 48)},
        {"ColumnsOfNoise", randombytes(100, 50, 14).colRange(3, 60)},
    };
}

// The reference stream. Empty `params` leave the imaging library's defaults. A failed encode is
// recorded but does not stop the caller.
std::vector<uint8_t> imencodestream(const cv::Mat& picture, const std::vector<int>& params) {
    std::vector<uint8_t> stream;
    EXPECT_TRUE(cv::imencode(".jpg", picture, stream, params));
    return stream;
}

// Encodes at offset 0 into an empty buffer and cuts it to the returned length, as the buffer may
// end up longer than the stream. A negative length is recorded as a failure and gives an empty
// stream rather than a huge resize.
std::vector<uint8_t> ourstream(const cv::Mat& picture, int quality) {
    std::vector<uint8_t> buffer;
    const int64_t length = encodejpegstream(picture, quality, buffer, 0);
    EXPECT_GT(length, 0);
    buffer.resize(static_cast<size_t>(std::max<int64_t>(length, 0)));
    return buffer;
}

TEST(JpegEncoder, GivesTheImagingLibrarysBytesAtEveryQuality) {
    // Every quality on the small pictures and one large one, a spread on the rest; qualities
    // outside 0 .. 100 are clamped alike.
    const std::vector<int> spread = {-5, 0, 1, 10, 50, 75, 90, 95, 100, 101, 150};
    for (const NamedPicture& named : pictures()) {
        // total() counts pixels: 64 x 48 = 3072 gets every quality, 640 x 480 = 307200 only the
        // spread.
        const bool every = named.picture.total() < 5000 || named.name == "Noise642x481";
        std::vector<int> qualities = spread;
        // Adds 2 to 99; 0, 1 and 100 are in the spread already. The few spread values in between
        // simply run twice.
        for (int quality = 2; every && quality < 100; ++quality) {
            qualities.push_back(quality);
        }
        for (int quality : qualities) {
            ASSERT_EQ(ourstream(named.picture, quality),
                      imencodestream(named.picture, {cv::IMWRITE_JPEG_QUALITY, quality}))
                << named.name << " at quality " << quality;
        }
    }
}

TEST(JpegEncoder, WritesBehindTheOffsetAndGrowsTheBufferOnly) {
    const cv::Mat picture = randombytes(200, 120, 8);
    const std::vector<uint8_t> expected = imencodestream(picture, {cv::IMWRITE_JPEG_QUALITY, 95});
    // A buffer too short for the stream, one longer, and an empty one.
    for (size_t size : {size_t{20}, expected.size() * 3, size_t{0}}) {
        // The fill value makes a write in front of the offset visible.
        std::vector<uint8_t> buffer(size, 0xAB);
        // 12 for the first two buffers and 0 for the empty one, so that the offset never lies past
        // the end.
        const size_t offset = std::min<size_t>(size, 12);
        const int64_t length = encodejpegstream(picture, 95, buffer, offset);
        ASSERT_EQ(length, static_cast<int64_t>(expected.size())) << "buffer of " << size;
        // Covers both directions: the short buffer must have grown to hold offset and stream, the
        // long one must not have shrunk to fit.
        EXPECT_GE(buffer.size(), std::max(size, offset + expected.size()));
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + offset),
                  std::vector<uint8_t>(offset, 0xAB));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin() + offset));
    }
}

// Encodes `picture` (3 or 4 channels) with the keyframe settings changed by `adjust`, for the
// kinds of stream the imaging library's encoder does not make.
std::vector<uint8_t> librarystream(const cv::Mat& picture, void (*adjust)(jpeg_compress_struct*)) {
    jpeg_compress_struct compressor;
    jpeg_error_mgr errors;
    // The error manager has to be in place before the compressor is created, since creation can
    // already report errors.
    compressor.err = jpeg_std_error(&errors);
    jpeg_create_compress(&compressor);
    unsigned char* memory = nullptr;
    unsigned long size = 0;
    // With a null pointer and size 0 the library allocates the memory itself and enlarges it as
    // needed. The final pointer and size are set by jpeg_finish_compress, and the memory is the
    // caller's to free.
    jpeg_mem_dest(&compressor, &memory, &size);
    preparejpegcompressor(&compressor, picture.cols, picture.rows, 90);
    // Must come after the settings it overrides and before jpeg_start_compress, which fixes them
    // for the whole stream.
    adjust(&compressor);
    jpeg_start_compress(&compressor, TRUE);
    for (int y = 0; y < picture.rows; ++y) {
        // The library's row type is not const, though compressing only reads the row. Taking each
        // row by ptr() steps over any padding.
        JSAMPROW row = const_cast<uint8_t*>(picture.ptr(y));
        jpeg_write_scanlines(&compressor, &row, 1);
    }
    jpeg_finish_compress(&compressor);
    jpeg_destroy_compress(&compressor);
    std::vector<uint8_t> stream(memory, memory + size);
    free(memory);
    return stream;
}

// `stream` with its Huffman table segments left out, as motion-JPEG frames come.
std::vector<uint8_t> withouttables(const std::vector<uint8_t>& stream) {
    // The first two bytes are the start-of-image marker, which has no length field.
    std::vector<uint8_t> kept(stream.begin(), stream.begin() + 2);
    size_t at = 2;
    // Stops at the start-of-scan marker, because the entropy-coded data behind it is not divided
    // into segments with lengths. Expects each marker right behind the segment before it, with no
    // fill bytes.
    while (at + 4 <= stream.size() && stream[at + 1] != 0xDA) {
        // The big-endian length counts its own two bytes but not the marker's two: a length field
        // of 0x01A2 = 418 makes a segment of 420 bytes.
        const size_t segment = 2 + (stream[at + 2] << 8 | stream[at + 3]);
        if (stream[at + 1] != 0xC4) {
            kept.insert(kept.end(), stream.begin() + at, stream.begin() + at + segment);
        }
        at += segment;
    }
    // The scan header, its data and the end of the stream go over unchanged.
    kept.insert(kept.end(), stream.begin() + at, stream.end());
    return kept;
}

// A stream to decode, by name.
struct NamedStream {
    std::string name;
    std::vector<uint8_t> stream;
};

std::vector<NamedStream> streams() {
    const cv::Mat picture = shading(643, 250, 4, 9);
    cv::Mat grey;
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
    cv::Mat withalpha;
    cv::cvtColor(picture, withalpha, cv::COLOR_BGR2BGRA);
    std::vector<uint8_t> keyframe = ourstream(picture, 95);
    std::vector<uint8_t> truncated(keyframe.begin(), keyframe.begin() + keyframe.size() / 2);
    std::vector<uint8_t> corrupt = keyframe;
    // Overwrites 40 bytes from a third of the way in, each 37 more than the last modulo 256. The
    // damage is the same on every run, so both decoders face identical bytes.
    for (size_t at = keyframe.size() / 3; at < keyframe.size() / 3 + 40; ++at) {
        corrupt[at] = static_cast<uint8_t>(at * 37);
    }
    return {
        {"Keyframe", keyframe},
        {"KeyframeOfLowQuality", ourstream(picture, 5)},
        {"KeyframeOfNoise", ourstream(randombytes(97, 61, 10), 100)},
        {"KeyframeOfOnePixel", ourstream(randombytes(1, 1, 11), 95)},
        {"Grey", imencodestream(grey, {})},
        {"Progressive", imencodestream(picture, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"OptimisedTables", imencodestream(picture, {cv::IMWRITE_JPEG_OPTIMIZE, 1})},
        {"RestartMarkers", imencodestream(picture, {cv::IMWRITE_JPEG_RST_INTERVAL, 3})},
        {"SeparateChromaQuality", imencodestream(picture, {cv::IMWRITE_JPEG_LUMA_QUALITY, 90,
                                                           cv::IMWRITE_JPEG_CHROMA_QUALITY, 20})},
        {"NoSubsampling", librarystream(picture,
                                        [](jpeg_compress_struct* c) {
                                            // Sampling factors count relative to the largest of
                                            // any component. Bringing the first one down to 1 x 1
                                            // leaves the chroma at full resolution; the next entry
                                            // lowers only the vertical factor.
                                            c->comp_info[0].h_samp_factor = 1;
                                            c->comp_info[0].v_samp_factor = 1;
                                        })},
        {"HorizontalSubsampling",
         librarystream(picture,
                       [](jpeg_compress_struct* c) { c->comp_info[0].v_samp_factor = 1; })},
        {"Cmyk", librarystream(withalpha,
                               [](jpeg_compress_struct* c) {
                                   // The four BGRA bytes of a pixel are taken as they are for the
                                   // four CMYK components. The component count must match the
                                   // bytes per pixel, or the rows would be read at the wrong
                                   // stride.
                                   c->in_color_space = JCS_CMYK;
                                   c->input_components = 4;
                                   jpeg_set_colorspace(c, JCS_CMYK);
                               })},
        {"Rgb",
         librarystream(picture, [](jpeg_compress_struct* c) { jpeg_set_colorspace(c, JCS_RGB); })},
        {"NoHuffmanTables", withouttables(keyframe)},
        {"Truncated", truncated},
        {"CorruptScanData", corrupt},
    };
}

TEST(JpegDecoder, GivesTheImagingLibrarysPixelsIntoPaddedRows) {
    for (const NamedStream& named : streams()) {
        // A one-row matrix over the stream's own bytes, without a copy; imdecode only reads them,
        // so the const_cast changes nothing.
        const cv::Mat stream(1, static_cast<int>(named.stream.size()), CV_8UC1,
                             const_cast<uint8_t*>(named.stream.data()));
        // The colour flag gives three channels even for the grey stream. Ignoring the orientation
        // keeps the size as stored, with no rotation from metadata.
        const cv::Mat expected =
            cv::imdecode(stream, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
        ASSERT_FALSE(expected.empty()) << named.name;
        cv::Mat picture = createpicture(expected.cols, expected.rows);
        // Pixels the decoder left unwritten would keep this colour and show up in the comparison.
        picture.setTo(cv::Scalar(1, 2, 3));
        ASSERT_TRUE(decodejpegstream(named.stream.data(), named.stream.size(), picture))
            << named.name;
        // The largest difference over all channels is 0 only when every pixel agrees, also for the
        // truncated and corrupt streams. Padding bytes are not compared.
        EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0) << named.name;
        EXPECT_TRUE(haspicturelayout(picture)) << named.name;
    }
}

TEST(JpegDecoder, RefusesBytesThatDoNotDecodeAndStreamsOfAnotherSize) {
    const std::vector<uint8_t> keyframe = ourstream(randombytes(40, 30, 12), 95);
    cv::Mat picture = createpicture(40, 30);
    // Begins like a JPEG stream but holds no frame header and no scan.
    const std::vector<uint8_t> nojpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0x12, 0x34};
    EXPECT_FALSE(decodejpegstream(nojpeg.data(), nojpeg.size(), picture));
    EXPECT_FALSE(decodejpegstream(keyframe.data(), 200, picture));  // headers only
    // One column more than the stream's 40: the destination must have exactly the stream's size,
    // not merely room for it.
    cv::Mat wider = createpicture(41, 30);
    EXPECT_FALSE(decodejpegstream(keyframe.data(), keyframe.size(), wider));
    cv::Mat empty;
    EXPECT_FALSE(decodejpegstream(keyframe.data(), keyframe.size(), empty));
    // The same bytes decode into the matching picture, so the refusals above come from the cut or
    // the size, and a refused call leaves the picture usable.
    EXPECT_TRUE(decodejpegstream(keyframe.data(), keyframe.size(), picture));
}

}  // namespace
