// Building frame messages in the send buffer: delta messages from the change scan, and keyframes.
#include "server/deltaencoder.h"

#include <algorithm>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>

#include "common/jpegcodec.h"
#include "common/picture.h"
#include "common/result.h"
#include "server/changescan.h"
#include "server/jpegbands.h"

namespace {

// What the JPEG encoder writes around the entropy-coded data of every picture: the start and
// end of image, the JFIF segment, two quantisation tables, the frame header, four Huffman tables
// and the scan header.
constexpr int64_t kJpegFixedBytes = 625;
// The fewest bytes of one 16 x 16 pixel unit: four luminance blocks of 2 + 4 bits and two
// chrominance blocks of 2 + 2 bits (a zero DC difference and an end of block each).
constexpr int64_t kJpegUnitBytes = 4;
constexpr int64_t kJpegUnitSide = 16;

}  // namespace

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
