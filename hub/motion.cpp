// Motion from the change stream: each message's changed share, and events from runs of them.
#include "hub/motion.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "common/wire.h"

namespace {

// The grid has 40 * 30 = 1200 cells, so one changed cell is a share of about 0.0008. At the
// default threshold of 0.005, six cells (exactly 0.005) are not yet motion and seven are.
constexpr int kHeldWidth = 40;  // keyframes are compared at this width
constexpr int kHeldHeight = 30;
constexpr double kCellDifference = 24;  // a cell that differs by more has changed

}  // namespace

MotionDetector::MotionDetector(MotionSettings settings) : settings_(std::move(settings)) {}

MotionMeasure MotionDetector::measure(bool keyframe, const Payload& records,
                                      const cv::Mat& picture) {
    MotionMeasure result;
    if (picture.empty()) {
        return result;
    }
    if (keyframe) {
        cv::Mat small;
        cv::resize(picture, small, cv::Size(kHeldWidth, kHeldHeight), 0, 0, cv::INTER_AREA);
        // The first keyframe finds nothing held, so it only becomes the reference and its share
        // stays 0.
        if (held_.size() == small.size()) {
            cv::Mat difference;
            cv::absdiff(small, held_, difference);
            int changed = 0;
            for (int y = 0; y < difference.rows; ++y) {
                for (int x = 0; x < difference.cols; ++x) {
                    const cv::Vec3b cell = difference.at<cv::Vec3b>(y, x);
                    // The channel that differs most decides, so a change of colour at equal
                    // brightness counts too; a difference of exactly 24 does not.
                    changed += std::max({cell[0], cell[1], cell[2]}) > kCellDifference ? 1 : 0;
                }
            }
            result.share = static_cast<double>(changed) / (kHeldWidth * kHeldHeight);
            // A keyframe's box is the whole picture, however few cells changed.
            result.box = PictureBox{0, 0, 1, 1};
        }
        held_ = small;
        return result;
    }
    const size_t count = records.size / kPixelRecordSize;
    // Offsets count bytes through rows packed without padding: in a picture 640 wide, (2 * 640 +
    // 5) * kPixelBytes is row 2, column 5.
    const int64_t step = static_cast<int64_t>(picture.cols) * kPixelBytes;
    // These start inside out, so the first record sets all four edges; right still at -1 means
    // there were no records, and the box keeps its default.
    int left = picture.cols, top = picture.rows, right = -1, bottom = -1;
    for (size_t i = 0; i < count; ++i) {
        const PixelRecord record = unpackpixelrecord(records.data + i * kPixelRecordSize);
        const int row = static_cast<int>(record.offset / step);
        const int column = static_cast<int>(record.offset % step / kPixelBytes);
        left = std::min(left, column);
        right = std::max(right, column);
        top = std::min(top, row);
        bottom = std::max(bottom, row);
    }
    result.share = static_cast<double>(count) / (static_cast<double>(picture.total()));
    if (right >= 0) {
        // Both edges are inclusive, hence the + 1: columns 10 to 19 are 10 wide.
        result.box = PictureBox{static_cast<double>(left) / picture.cols,
                                static_cast<double>(top) / picture.rows,
                                static_cast<double>(right - left + 1) / picture.cols,
                                static_cast<double>(bottom - top + 1) / picture.rows};
    }
    return result;
}

MotionDetector::Change MotionDetector::advance(const MotionMeasure& measure, int64_t ms) {
    const bool moving = measure.share > settings_.threshold;
    // One message at or below the threshold sets the run back to 0, so only consecutive ones add
    // up to a start.
    above_ = moving ? above_ + 1 : 0;
    if (moving && active_) {
        lastmotionms_ = ms;
    }
    if (moving && active_ && measure.share > peakshare_) {
        peakshare_ = measure.share;
        peakbox_ = measure.box;
    }
    if (!active_ && above_ >= settings_.frames) {
        active_ = true;
        // The event starts at the message that completes the run, by default the third, not at the
        // first one above the threshold.
        startms_ = ms;
        lastmotionms_ = ms;
        peakshare_ = measure.share;
        peakbox_ = measure.box;
        return Change::kStarted;
    }
    // Time is only looked at when a measure comes in, so quiet messages must keep being fed for an
    // event to end. The peak and the times stay readable after kEnded, until the next start
    // overwrites them.
    if (active_ && ms - lastmotionms_ >= static_cast<int64_t>(settings_.endseconds * 1000)) {
        active_ = false;
        return Change::kEnded;
    }
    return Change::kNone;
}
