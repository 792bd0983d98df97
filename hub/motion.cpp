// Motion from the change stream: a delta's records counted in the cells of a coarse grid, a
// keyframe's cells compared by their mean colours, and the runs that start and end events.
#include "hub/motion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <utility>

#include "common/framereceiver.h"
#include "common/picture.h"
#include "common/wire.h"

namespace {

// `fraction` of `side` pixels, rounded, within 0 and `side`.
int topixels(double fraction, int side) {
    return std::clamp(static_cast<int>(std::lround(fraction * side)), 0, side);
}

// True when at least one watched pixel in kMovingCellDivisor of a cell changed.
bool fills(int changed, int watched) {
    return watched > 0 && changed * kMovingCellDivisor >= watched;
}

}  // namespace

MotionDetector::MotionDetector(MotionSettings settings) : settings_(std::move(settings)) {}

bool MotionDetector::ignored(int x, int y) const {
    for (const std::array<int, 4>& zone : zones_) {
        if (x >= zone[0] && y >= zone[1] && x < zone[2] && y < zone[3]) {
            return true;
        }
    }
    return false;
}

std::array<int64_t, 3> MotionDetector::sumsof(const Cell& cell, const cv::Mat& picture) const {
    // A cell's sums fit in 32 bits (256 pixels of 255), which keeps the loop tight.
    uint32_t blue = 0, green = 0, red = 0;
    for (int y = cell.top; y < cell.bottom; ++y) {
        const uint8_t* pixel = picture.ptr<uint8_t>(y) + kPixelBytes * cell.left;
        for (int x = cell.left; x < cell.right; ++x, pixel += kPixelBytes) {
            if (cell.partlyignored && ignored(x, y)) {
                continue;
            }
            blue += pixel[0];
            green += pixel[1];
            red += pixel[2];
        }
    }
    return {blue, green, red};
}

void MotionDetector::resetgrid(const cv::Mat& picture) {
    width_ = picture.cols;
    height_ = picture.rows;
    columns_ = (width_ + kMotionCellSide - 1) / kMotionCellSide;
    const int rows = (height_ + kMotionCellSide - 1) / kMotionCellSide;
    zones_.clear();
    for (const MotionZone& zone : settings_.ignore) {
        zones_.push_back({topixels(zone.x, width_), topixels(zone.y, height_),
                          topixels(zone.x + zone.width, width_),
                          topixels(zone.y + zone.height, height_)});
    }
    cells_.assign(static_cast<size_t>(columns_) * rows, Cell{});
    watched_ = 0;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns_; ++column) {
            Cell& cell = cells_[static_cast<size_t>(row) * columns_ + column];
            cell.left = column * kMotionCellSide;
            cell.top = row * kMotionCellSide;
            cell.right = std::min(cell.left + kMotionCellSide, width_);
            cell.bottom = std::min(cell.top + kMotionCellSide, height_);
            int inside = 0;  // of the cell's pixels, those in a zone
            for (const std::array<int, 4>& zone : zones_) {
                const bool overlaps = zone[0] < cell.right && zone[2] > cell.left &&
                                      zone[1] < cell.bottom && zone[3] > cell.top;
                cell.partlyignored = cell.partlyignored || overlaps;
            }
            for (int y = cell.top; cell.partlyignored && y < cell.bottom; ++y) {
                for (int x = cell.left; x < cell.right; ++x) {
                    inside += ignored(x, y) ? 1 : 0;
                }
            }
            cell.watched = (cell.right - cell.left) * (cell.bottom - cell.top) - inside;
            watched_ += cell.watched;
        }
    }
    takeallsums(picture);
    for (size_t i = 0; i < cells_.size(); ++i) {
        cells_[i].sums = allsums_[i];
    }
}

void MotionDetector::takeallsums(const cv::Mat& picture) {
    const size_t rowbytes = static_cast<size_t>(width_) * kPixelBytes;
    bandsums_.resize(rowbytes);
    allsums_.resize(cells_.size());
    for (int top = 0, band = 0; top < height_; top += kMotionCellSide, ++band) {
        std::fill(bandsums_.begin(), bandsums_.end(), uint16_t{0});
        // 16 rows of bytes up to 255 each fit in 16 bits.
        for (int y = top; y < std::min(top + kMotionCellSide, height_); ++y) {
            const uint8_t* row = picture.ptr<uint8_t>(y);
            uint16_t* into = bandsums_.data();
            for (size_t i = 0; i < rowbytes; ++i) {
                into[i] = static_cast<uint16_t>(into[i] + row[i]);
            }
        }
        for (int column = 0; column < columns_; ++column) {
            const size_t index = static_cast<size_t>(band) * columns_ + column;
            const Cell& cell = cells_[index];
            if (cell.partlyignored) {
                allsums_[index] = sumsof(cell, picture);
                continue;
            }
            std::array<int64_t, 3> sums{};
            for (int x = cell.left; x < cell.right; ++x) {
                for (int channel = 0; channel < 3; ++channel) {
                    sums[channel] += bandsums_[static_cast<size_t>(x) * kPixelBytes + channel];
                }
            }
            allsums_[index] = sums;
        }
    }
}

void MotionDetector::countrecords(const Payload& records) {
    // In 32 bits, which divide several times faster: a picture's block is at most 50 MB.
    const uint32_t step = static_cast<uint32_t>(widthstep(width_));
    const int64_t last = imagesize(width_, height_) - kPixelBytes;
    for (size_t at = 0; at + kPixelRecordSize <= records.size; at += kPixelRecordSize) {
        const int32_t offset = loadint32le(records.data + at);
        if (offset < 0 || offset > last) {
            continue;
        }
        const uint32_t row = static_cast<uint32_t>(offset) / step;
        const int y = static_cast<int>(row);
        // A group that starts in a row's padding is counted on the row's last pixel.
        const int x =
            std::min(static_cast<int>((static_cast<uint32_t>(offset) - row * step) / kPixelBytes),
                     width_ - 1);
        if (!zones_.empty() && ignored(x, y)) {
            continue;
        }
        cells_[static_cast<size_t>(y / kMotionCellSide) * columns_ + x / kMotionCellSide].changed +=
            1;
    }
}

MotionMeasure MotionDetector::measured(const std::vector<bool>& moving) const {
    MotionMeasure measure;
    int64_t inmotion = 0;
    int left = width_, top = height_, right = 0, bottom = 0;
    for (size_t i = 0; i < cells_.size(); ++i) {
        if (!moving[i]) {
            continue;
        }
        const Cell& cell = cells_[i];
        inmotion += cell.watched;
        left = std::min(left, cell.left);
        top = std::min(top, cell.top);
        right = std::max(right, cell.right);
        bottom = std::max(bottom, cell.bottom);
    }
    if (inmotion == 0) {
        return measure;
    }
    measure.share = static_cast<double>(inmotion) / static_cast<double>(watched_);
    measure.box = {static_cast<double>(left) / width_, static_cast<double>(top) / height_,
                   static_cast<double>(right - left) / width_,
                   static_cast<double>(bottom - top) / height_};
    return measure;
}

MotionMeasure MotionDetector::measure(bool keyframe, const Payload& records,
                                      const cv::Mat& picture) {
    if (picture.empty() || !haspicturelayout(picture)) {
        return {};
    }
    if (picture.cols != width_ || picture.rows != height_) {
        resetgrid(picture);
        return {};
    }
    std::vector<bool>& moving = moving_;
    moving.assign(cells_.size(), false);
    if (keyframe) {
        takeallsums(picture);
        for (size_t i = 0; i < cells_.size(); ++i) {
            Cell& cell = cells_[i];
            const std::array<int64_t, 3>& sums = allsums_[i];
            int64_t moved = 0;
            for (int channel = 0; channel < 3; ++channel) {
                moved += std::llabs(sums[channel] - cell.sums[channel]);
            }
            moving[i] = cell.watched > 0 && moved > int64_t{kKeyframeCellLevels} * cell.watched;
            cell.sums = sums;
            cell.sincesums = 0;
        }
        return measured(moving);
    }
    countrecords(records);
    for (size_t i = 0; i < cells_.size(); ++i) {
        Cell& cell = cells_[i];
        moving[i] = fills(cell.changed, cell.watched);
        // The sums follow the picture where enough has changed to move its mean, so that the
        // next keyframe is compared with the picture as it is, not as the last keyframe left it:
        // at once in a cell in motion, after a few frames in one under camera noise. (Waiting
        // for half a cell's pixels instead left the edge of a thing that stopped stale.)
        cell.sincesums += cell.changed;
        cell.changed = 0;
        if (fills(cell.sincesums, cell.watched)) {
            cell.sums = sumsof(cell, picture);
            cell.sincesums = 0;
        }
    }
    return measured(moving);
}

void MotionDetector::notepeak(const MotionMeasure& measure) {
    if (measure.share > peakshare_) {
        peakshare_ = measure.share;
        peakbox_ = measure.box;
        peaked_ = true;
    }
}

MotionDetector::Change MotionDetector::advance(const MotionMeasure& measure, int64_t ms) {
    peaked_ = false;
    const bool moving = measure.share > settings_.threshold;
    if (active_) {
        if (moving) {
            lastmotionms_ = ms;
            notepeak(measure);
        } else if (ms - lastmotionms_ >= std::llround(settings_.endseconds * 1000)) {
            active_ = false;
            return Change::kEnded;
        }
        return Change::kNone;
    }
    if (!moving) {
        run_ = 0;
        return Change::kNone;
    }
    if (run_ == 0) {  // a new run: its own peak
        runstartms_ = ms;
        peakshare_ = 0;
        peakbox_ = {};
    }
    run_ += 1;
    notepeak(measure);
    if (run_ < settings_.frames) {
        return Change::kNone;
    }
    run_ = 0;
    active_ = true;
    startms_ = runstartms_;
    lastmotionms_ = ms;
    return Change::kStarted;
}
