// Building frame messages: change detection, delta messages and keyframes in the send buffer.
#include "server/deltaencoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgcodecs.hpp>

#include "common/jpegcodec.h"
#include "common/picture.h"
#include "common/result.h"
#include "server/jpegbands.h"

// The vector kernels need SSE2: always there on x86-64, and on 32-bit x86 when the build asks
// for it (as the Windows build does).
#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

constexpr uint8_t kGreen[kPixelBytes] = {0, 255, 0};  // blue, green, red

// What the JPEG encoder writes around the entropy-coded data of every picture: the start and
// end of image, the JFIF segment, two quantisation tables, the frame header, four Huffman tables
// and the scan header.
constexpr int64_t kJpegFixedBytes = 625;
// The fewest bytes of one 16 x 16 pixel unit: four luminance blocks of 2 + 4 bits and two
// chrominance blocks of 2 + 2 bits (a zero DC difference and an end of block each).
constexpr int64_t kJpegUnitBytes = 4;
constexpr int64_t kJpegUnitSide = 16;

// The largest difference of an unchanged group: 64-bit, so that a huge threshold means
// "nothing changes" instead of overflowing.
int64_t changelimit(int threshold) {
    return 3 * static_cast<int64_t>(threshold);
}

// The sum of the three absolute byte differences of the group at `offset`.
int groupdifference(const ScanTarget& target, int64_t offset) {
    const uint8_t* now = target.current + offset;
    const uint8_t* before = target.previous + offset;
    return abs(now[0] - before[0]) + abs(now[1] - before[1]) + abs(now[2] - before[2]);
}

// Writes the record of the changed group at `offset`, paints it (when there is a canvas) and
// counts it in the length.
void recordgroup(const ScanTarget& target, int64_t offset, ScanProgress& progress) {
    packpixelrecord(target.records + (progress.length - kFrameHeaderSize),
                    static_cast<int32_t>(offset), target.current + offset);
    if (target.canvas != nullptr) {
        std::memcpy(target.canvas + offset, kGreen, kPixelBytes);
    }
    progress.length += kPixelRecordSize;
}

#if defined(__SSE2__)

/*
 * The vector kernels take the block from its end in chunks of three registers (48 or 96 bytes,
 * a whole number of groups, so each chunk starts on a group boundary). For each chunk:
 *
 *   1. every byte equal to the reference's: the chunk is skipped whole. The test is exact, so
 *      its branch goes the same way chunk after chunk on still pictures and on noisy ones alike
 *      (a test against the threshold would flip at random where camera noise hovers near it);
 *   2. otherwise the saturating sum of each byte's difference with those of the two bytes below
 *      it gives, at the last byte of every group, min(255, group difference): above
 *      min(3 x threshold, 254) marks the groups that may have changed (exactly those when the
 *      limit is below 255);
 *   3. a chunk with no mark is done; otherwise the marked groups are tested exactly (when the
 *      marks are not exact already), recorded and budget-tested one by one, from the highest
 *      offset down, as the plain scan visits them.
 *
 * Unmarked groups cannot change the length, so skipping their budget tests is safe once the
 * length is within the budget on entry. Step 2 reads the two bytes below a chunk, so the chunks
 * stop 2 bytes above offset 0 and the plain scan finishes the rest.
 */

constexpr int kRegistersPerChunk = 3;

// Bit i set where byte `first` + i of a chunk is the last byte of a group (2, 5, 8, ...).
constexpr uint32_t groupends(int first, int width) {
    uint32_t mask = 0;
    for (int i = 0; i < width; ++i) {
        if ((first + i) % kPixelBytes == kPixelBytes - 1) {
            mask |= 1u << i;
        }
    }
    return mask;
}

// The saturated group sum of step 2 above which a group may have changed, for a threshold of 0
// or more.
char sumcut(int threshold) {
    return static_cast<char>(std::min<int64_t>(changelimit(threshold), 254));
}

// Step 3 for the chunk at `base`: candidates[r] marks the last bytes of the groups of register
// r (`width` bytes) that may have changed. True when the budget stopped the scan there.
bool visitcandidates(const ScanTarget& target, uint32_t budget, int64_t base, int width,
                     const uint32_t (&candidates)[kRegistersPerChunk], ScanProgress& progress) {
    const int64_t limit = changelimit(target.threshold);
    // Below 255 the saturated sums are the differences themselves: every mark is a change.
    const bool exact = limit < 255;
    for (int r = kRegistersPerChunk - 1; r >= 0; --r) {
        for (uint32_t marks = candidates[r]; marks != 0;) {
            const int last = 31 - __builtin_clz(marks);
            marks &= ~(1u << last);
            const int64_t offset = base + r * width + last - (kPixelBytes - 1);
            if (exact || groupdifference(target, offset) > limit) {
                recordgroup(target, offset, progress);
                if (progress.length > budget) {
                    progress.top = offset;
                    return true;
                }
            }
        }
    }
    return false;
}

// True when the vector kernels apply; otherwise the plain scan does the work: a negative
// threshold changes every group, and a length already past the budget stops at the first.
bool vectorscanapplies(const ScanTarget& target, uint32_t budget, const ScanProgress& progress) {
    return target.threshold >= 0 && progress.length <= budget;
}

// |a - b| for 16 bytes at a time.
__m128i absdiff16(const uint8_t* a, const uint8_t* b) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
}

// Bit i set where byte i of `bytes` is above `cut`.
uint32_t above16(__m128i bytes, __m128i cut) {
    const __m128i excess = _mm_subs_epu8(bytes, cut);
    return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(excess, _mm_setzero_si128()))) &
           0xFFFFu;
}

void scanchangessse2(const ScanTarget& target, uint32_t budget, ScanProgress& progress) {
    constexpr int kWidth = 16;
    constexpr int kChunk = kRegistersPerChunk * kWidth;
    constexpr uint32_t kEnds[] = {groupends(0, kWidth), groupends(kWidth, kWidth),
                                  groupends(2 * kWidth, kWidth)};
    if (vectorscanapplies(target, budget, progress)) {
        const __m128i cut = _mm_set1_epi8(sumcut(target.threshold));
        for (; progress.top - kChunk >= kPixelBytes - 1; progress.top -= kChunk) {
            const uint8_t* now = target.current + progress.top - kChunk;
            const uint8_t* before = target.previous + progress.top - kChunk;
            __m128i differences[kRegistersPerChunk];
            for (int r = 0; r < kRegistersPerChunk; ++r) {
                differences[r] = absdiff16(now + r * kWidth, before + r * kWidth);
            }
            const __m128i any =
                _mm_or_si128(_mm_or_si128(differences[0], differences[1]), differences[2]);
            if (above16(any, _mm_setzero_si128()) == 0) {
                continue;
            }
            uint32_t candidates[kRegistersPerChunk];
            for (int r = 0; r < kRegistersPerChunk; ++r) {
                const uint8_t* at = now + r * kWidth;
                const uint8_t* was = before + r * kWidth;
                const __m128i sums =
                    _mm_adds_epu8(_mm_adds_epu8(differences[r], absdiff16(at - 1, was - 1)),
                                  absdiff16(at - 2, was - 2));
                candidates[r] = above16(sums, cut) & kEnds[r];
            }
            if ((candidates[0] | candidates[1] | candidates[2]) != 0 &&
                visitcandidates(target, budget, progress.top - kChunk, kWidth, candidates,
                                progress)) {
                return;
            }
        }
    }
    scanchangesplain(target, budget, progress);
}

// The same three steps as scanchangessse2, 32 bytes at a time; it is a loop of its own because
// code for these registers may run only where the processor has them.
__attribute__((target("avx2"))) __m256i absdiff32(const uint8_t* a, const uint8_t* b) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    return _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
}

__attribute__((target("avx2"))) uint32_t above32(__m256i bytes, __m256i cut) {
    const __m256i excess = _mm256_subs_epu8(bytes, cut);
    return ~static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(excess, _mm256_setzero_si256())));
}

__attribute__((target("avx2"))) void scanchangesavx2(const ScanTarget& target, uint32_t budget,
                                                     ScanProgress& progress) {
    constexpr int kWidth = 32;
    constexpr int kChunk = kRegistersPerChunk * kWidth;
    constexpr uint32_t kEnds[] = {groupends(0, kWidth), groupends(kWidth, kWidth),
                                  groupends(2 * kWidth, kWidth)};
    if (vectorscanapplies(target, budget, progress)) {
        const __m256i cut = _mm256_set1_epi8(sumcut(target.threshold));
        for (; progress.top - kChunk >= kWidth; progress.top -= kChunk) {
            const uint8_t* now = target.current + progress.top - kChunk;
            const uint8_t* before = target.previous + progress.top - kChunk;
            __m256i differences[kRegistersPerChunk];
            for (int r = 0; r < kRegistersPerChunk; ++r) {
                differences[r] = absdiff32(now + r * kWidth, before + r * kWidth);
            }
            const __m256i any =
                _mm256_or_si256(_mm256_or_si256(differences[0], differences[1]), differences[2]);
            if (_mm256_testz_si256(any, any)) {
                continue;
            }
            // The differences one and two bytes lower: from the registers themselves, and for
            // the lowest one from the 32 bytes below the chunk.
            const __m256i below = absdiff32(now - kWidth, before - kWidth);
            uint32_t candidates[kRegistersPerChunk];
            for (int r = 0; r < kRegistersPerChunk; ++r) {
                const __m256i lower = r == 0 ? below : differences[r - 1];
                const __m256i straddle = _mm256_permute2x128_si256(differences[r], lower, 0x03);
                const __m256i sums = _mm256_adds_epu8(
                    _mm256_adds_epu8(differences[r],
                                     _mm256_alignr_epi8(differences[r], straddle, 15)),
                    _mm256_alignr_epi8(differences[r], straddle, 14));
                candidates[r] = above32(sums, cut) & kEnds[r];
            }
            if ((candidates[0] | candidates[1] | candidates[2]) != 0 &&
                visitcandidates(target, budget, progress.top - kChunk, kWidth, candidates,
                                progress)) {
                return;
            }
        }
    }
    scanchangesplain(target, budget, progress);
}

#endif

}  // namespace

std::vector<NamedScanKernel> scankernels() {
    std::vector<NamedScanKernel> kernels = {{"plain", scanchangesplain}};
#if defined(__SSE2__)
    kernels.push_back({"sse2", scanchangessse2});
    if (__builtin_cpu_supports("avx2")) {
        kernels.push_back({"avx2", scanchangesavx2});
    }
#endif
    return kernels;
}

void scanchangesplain(const ScanTarget& target, uint32_t budget, ScanProgress& progress) {
    const int64_t limit = changelimit(target.threshold);
    while (progress.top >= kPixelBytes) {
        progress.top -= kPixelBytes;
        if (groupdifference(target, progress.top) > limit) {
            recordgroup(target, progress.top, progress);
        }
        if (progress.length > budget) {
            return;
        }
    }
}

void scanchanges(const ScanTarget& target, uint32_t budget, ScanProgress& progress) {
    static const ScanKernel fastest = scankernels().back().kernel;
    fastest(target, budget, progress);
}

int64_t jpeglowerbound(int64_t width, int64_t height) {
    const int64_t across = (width + kJpegUnitSide - 1) / kJpegUnitSide;
    const int64_t down = (height + kJpegUnitSide - 1) / kJpegUnitSide;
    return kJpegFixedBytes + kJpegUnitBytes * across * down;
}

bool encodejpeg(const cv::Mat& frame, const std::vector<int>& jpegparams,
                std::vector<uchar>& jpegbuffer) {
    const int64_t length = encodejpegstream(frame, jpegquality(jpegparams), jpegbuffer, 0);
    if (length < 0) {
        // Fixed text, whichever library encodes: users and scripts know a failed encoding by it.
        printf("cvMat() failed.\n");
        return false;
    }
    jpegbuffer.resize(static_cast<size_t>(length));  // keeps the memory for the next stream
    return true;
}

int packkeyframe(const std::vector<uchar>& jpeg, std::vector<uint8_t>& sendbuf) {
    const size_t size = kFrameHeaderSize + jpeg.size();
    if (sendbuf.size() < size) {
        sendbuf.resize(size);  // rare: a stream longer than imageSize - 5 bytes
    }
    packframeheader(sendbuf.data(), {kKeyframeMarker, 1, static_cast<int32_t>(jpeg.size())});
    std::copy(jpeg.begin(), jpeg.end(), sendbuf.begin() + kFrameHeaderSize);
    return static_cast<int>(size);
}

int encodekeyframe(const cv::Mat& frame, const std::vector<int>& jpegparams,
                   std::vector<uint8_t>& sendbuf) {
    const int64_t length =
        encodejpegstream(frame, jpegquality(jpegparams), sendbuf, kFrameHeaderSize);
    if (length < 0) {
        // Fixed text, whichever library encodes: users and scripts know a failed encoding by it.
        printf("cvMat() failed.\n");
        return -1;
    }
    packframeheader(sendbuf.data(), {kKeyframeMarker, 1, static_cast<int32_t>(length)});
    return static_cast<int>(kFrameHeaderSize + length);
}

int encodedelta(const cv::Mat& frame, const cv::Mat& previmage, cv::Mat& detectionimage,
                const DeltaSettings& settings, const std::vector<int>& jpegparams,
                std::vector<uchar>& jpegbuffer, std::vector<uint8_t>& sendbuf, int* size) {
    CV_Assert(haspicturelayout(frame) && haspicturelayout(previmage) &&
              previmage.size() == frame.size() &&
              (detectionimage.empty() ||
               (haspicturelayout(detectionimage) && detectionimage.size() == frame.size())));
    const int64_t blockbytes = blocksize(frame);
    // Records start behind the header even in a block smaller than it (a 1 x 1 frame), and the
    // record that takes the length past the budget must fit as well.
    const size_t deltaroom =
        static_cast<size_t>(std::max<int64_t>(blockbytes, kFrameHeaderSize)) + kPixelRecordSize;
    if (sendbuf.size() < deltaroom) {
        sendbuf.resize(deltaroom);
    }
    const ScanTarget target{frame.data, previmage.data,
                            detectionimage.empty() ? nullptr : detectionimage.data,
                            sendbuf.data() + kFrameHeaderSize, settings.threshold};
    ScanProgress progress{blockbytes, kFrameHeaderSize};

    // Budgets are capped at the block, so that a delta never outgrows imageSize + 7 bytes, the
    // most a receiver takes; a frame past the cap goes out as a keyframe.
    const bool fraction = settings.method == 1;
    int64_t budget = fraction ? blockbytes / std::max(settings.divisor, 1)
                              : std::min(jpeglowerbound(frame.cols, frame.rows), blockbytes);
    scanchanges(target, static_cast<uint32_t>(budget), progress);
    if (!fraction && progress.length > budget) {
        // Past the shortest stream possible: the stream is encoded a band at a time, and each
        // band's bound on its length lets the scan go on. A scan that ends within a bound is
        // within the stream's length, and the rest of the stream is not needed. Since the scan
        // goes on only while it stands within a bound, and every bound is below the stream's
        // length, it stops, records and paints just as a scan against that length would.
        const JpegBandsEnd end =
            encodejpegbands(frame, jpegquality(jpegparams), jpegbuffer, [&](int64_t bound) {
                budget = std::max(budget, std::min(bound, blockbytes));
                if (progress.length <= budget) {
                    scanchanges(target, static_cast<uint32_t>(budget), progress);
                }
                return progress.length <= budget;
            });
        if (end == JpegBandsEnd::failed) {
            return kFailure;
        }
        if (end == JpegBandsEnd::finished) {
            budget = std::min(static_cast<int64_t>(jpegbuffer.size()), blockbytes);
            if (progress.length <= budget) {
                scanchanges(target, static_cast<uint32_t>(budget), progress);
            }
            if (progress.length > budget) {
                *size = packkeyframe(jpegbuffer, sendbuf);
                return kSuccess;
            }
        }
    } else if (progress.length > budget) {
        // Over the fraction budget: the stream is encoded straight behind the header.
        const int keyframe = encodekeyframe(frame, jpegparams, sendbuf);
        if (keyframe < 0) {
            return kFailure;
        }
        *size = keyframe;
        return kSuccess;
    }
    packframeheader(sendbuf.data(),
                    {static_cast<int32_t>(progress.length), frame.cols, frame.rows});
    *size = static_cast<int>(progress.length);
    return kSuccess;
}
