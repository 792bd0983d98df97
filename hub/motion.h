// Motion from the change stream: how much of the picture each message changed and where, and
// when a run of such changes begins and ends an event.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "common/framereceiver.h"
#include "hub/motionevent.h"

struct MotionZone {
    double x = 0, y = 0, width = 0, height = 0;  // fractions of the picture
};

struct MotionSettings {
    double threshold = 0.005;  // the changed share that counts as motion
    int frames = 3;            // consecutive frames above it that start an event
    double endseconds = 5;     // seconds without motion that end it
    std::vector<MotionZone> ignore;
};

// The changed share of a message and where, outside the ignored zones.
struct MotionMeasure {
    double share = 0;
    PictureBox box;
};

// Pure: no threads, no I/O, no clock; fed one message at a time.
class MotionDetector {
  public:
    explicit MotionDetector(MotionSettings settings);

    // Measures one message: for a delta, from its records over `picture`'s size; for a keyframe,
    // by comparing `picture` (the decoded keyframe, BGR) with the picture held, downscaled.
    MotionMeasure measure(bool keyframe, const Payload& records, const cv::Mat& picture);

    enum class Change { kNone, kStarted, kEnded };
    // Feeds one measure at time `ms`: what began or ended with it, if anything.
    Change advance(const MotionMeasure& measure, int64_t ms);

    bool active() const { return active_; }
    double peakshare() const { return peakshare_; }
    PictureBox peakbox() const { return peakbox_; }
    int64_t startms() const { return startms_; }
    int64_t lastmotionms() const { return lastmotionms_; }

  private:
    const MotionSettings settings_;
    cv::Mat held_;  // the last keyframe, downscaled
    int above_ = 0;
    bool active_ = false;
    double peakshare_ = 0;
    PictureBox peakbox_;
    int64_t startms_ = 0;
    int64_t lastmotionms_ = 0;
};
