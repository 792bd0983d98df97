// Motion from the change stream: how much of the picture each message changed and where, outside
// the ignored zones, and when a run of such changes begins and ends an event.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "hub/motionevent.h"

namespace cv {
class Mat;
}
struct Payload;

// A part of the picture where change never counts (a tree, a road), in fractions of its width
// and height from its top left corner.
using MotionZone = PictureBox;

// When motion begins and ends an event; each camera has its own.
struct MotionSettings {
    double threshold = 0.005;  // the share of the watched picture in motion that counts, 0 to 1
    int frames = 3;            // consecutive messages above it that start an event
    double endseconds = 5;     // seconds without such a message that end it
    std::vector<MotionZone> ignore;
};

// The side of the square cells the picture is divided into, in pixels (those at the right and
// bottom edges may be smaller). A cell is in motion when at least one of its watched pixels in
// kMovingCellDivisor changed: scattered camera noise (about 1 pixel in 100) never fills a cell,
// while anything that moves does.
constexpr int kMotionCellSide = 16;
constexpr int kMovingCellDivisor = 8;
// A keyframe puts a cell in motion when the cell's mean colour moved by more than this, its three
// channels' differences summed: a changed pixel in 8 by about 40 levels a channel, as a delta's
// records would have shown, and far above what a JPEG's coding moves a cell's mean by.
constexpr int kKeyframeCellLevels = 16;

// How much of the picture one message set in motion, outside the ignored zones.
struct MotionMeasure {
    double share = 0;  // the watched pixels of the cells in motion over all the watched pixels
    PictureBox box;    // the cells in motion, from the first to the last in each direction
};

// One camera's detector, fed each message after the picture has been brought up to it. Pure: no
// threads, no input or output, no clock (the caller gives each message's time).
class MotionDetector {
  public:
    explicit MotionDetector(MotionSettings settings);

    // Measures one message. `picture` is the picture rebuilt after it (the image data block
    // layout); a delta's `records` say which pixels changed; a keyframe is compared, cell by
    // cell, with the cells' mean colours this detector holds of the picture before it. A message
    // that changes the picture's size, the first one included, measures nothing (share 0).
    MotionMeasure measure(bool keyframe, const Payload& records, const cv::Mat& picture);

    enum class Change { kNone, kStarted, kEnded };
    // Feeds one measure at time `ms` (milliseconds, never going back): what began or ended with
    // it, if anything. An event starts with the `frames`-th consecutive measure above the
    // threshold (its start the time of the first of them) and ends with the first measure at
    // least `endseconds` after the last one above it. A measure of share 0 serves as a tick
    // when no message comes.
    Change advance(const MotionMeasure& measure, int64_t ms);

    bool active() const { return active_; }
    // The largest share of the run or event so far and where; true from advance() when it just
    // grew (a new peak picture is then worth taking).
    double peakshare() const { return peakshare_; }
    PictureBox peakbox() const { return peakbox_; }
    bool peaked() const { return peaked_; }
    int64_t startms() const { return startms_; }
    int64_t lastmotionms() const { return lastmotionms_; }

  private:
    // One cell of the grid: how many of its pixels are watched, their colour sums in the picture
    // as this detector last saw it, and the changed pixels counted since.
    struct Cell {
        int left = 0, top = 0, right = 0, bottom = 0;  // its pixels, right and bottom excluded
        int watched = 0;
        bool partlyignored = false;  // some of its pixels in a zone: each pixel is tested
        std::array<int64_t, 3> sums{};
        int changed = 0;    // by the message being measured
        int sincesums = 0;  // since `sums` were taken
    };

    // Makes the grid for a width x height picture and takes every cell's sums from `picture`.
    void resetgrid(const cv::Mat& picture);
    bool ignored(int x, int y) const;
    // The colour sums of the watched pixels of `cell` in `picture`, pixel by pixel.
    std::array<int64_t, 3> sumsof(const Cell& cell, const cv::Mat& picture) const;
    // Every cell's sums into allsums_, a band of cells' rows at a time: their bytes added into
    // one row of sums (a loop the compiler vectorises), each cell's part of it then split by
    // channel; a cell partly in a zone pixel by pixel.
    void takeallsums(const cv::Mat& picture);
    // Counts each record's pixel in its cell; records outside the picture are passed over.
    void countrecords(const Payload& records);
    // The share and box of the cells `moving` marks.
    MotionMeasure measured(const std::vector<bool>& moving) const;
    void notepeak(const MotionMeasure& measure);

    const MotionSettings settings_;
    int width_ = 0;
    int height_ = 0;
    int columns_ = 0;
    std::vector<std::array<int, 4>>
        zones_;                // the ignored zones in pixels: left, top, right, bottom
    std::vector<Cell> cells_;  // row by row
    // Kept from one message to the next: the cells in motion, every cell's sums, a band's sums.
    std::vector<bool> moving_;
    std::vector<std::array<int64_t, 3>> allsums_;
    std::vector<uint16_t> bandsums_;
    int64_t watched_ = 0;  // watched pixels of the whole picture

    int run_ = 0;  // consecutive measures above the threshold before an event
    int64_t runstartms_ = 0;
    bool active_ = false;
    double peakshare_ = 0;
    PictureBox peakbox_;
    bool peaked_ = false;
    int64_t startms_ = 0;
    int64_t lastmotionms_ = 0;
};
