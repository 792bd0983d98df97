// Motion events of the hub's cameras: each camera's detector fed after every message of its
// upstream, the events numbered across the hub and told to every sink in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub/livepicture.h"
#include "hub/motion.h"
#include "hub/motionevent.h"
#include "hub/stats.h"

// The shortest time between two peak pictures of one event: a rising peak is encoded at most a
// few times a second.
constexpr int64_t kPeakPictureIntervalMs = 250;

// Tells the sinks of every event, one event at a time, each sink in the order it was given.
class EventDispatcher {
  public:
    // The events are numbered from `lastid` + 1 on: after those a store kept from earlier runs.
    explicit EventDispatcher(std::vector<std::unique_ptr<MotionEventSink>> sinks,
                             uint64_t lastid = 0);

    // The id of a new event: lastid + 1, + 2... Any thread.
    uint64_t nextid();
    // Tells every sink of `event`, from any thread; the calls of two threads never interleave.
    void tell(const MotionEvent& event);

  private:
    std::mutex mutex_;  // held while the sinks are told
    std::vector<std::unique_ptr<MotionEventSink>> sinks_;
    std::atomic<uint64_t> lastid_{0};
};

// One camera's motion: fed on its upstream's thread after every message, once the live picture
// has been brought up to it.
class CameraMotion {
  public:
    // Counts the events started and whether motion is on in *counters; the peak picture is
    // taken from *picture. All three outlive this. `recorded`: the camera records its events,
    // which then tell of their clip.
    CameraMotion(std::string camera, MotionSettings settings, LivePicture* picture,
                 CameraCounters* counters, EventDispatcher* dispatcher, bool recorded = false);

    // Measures the message just applied (a keyframe, or a delta with `records`) that left
    // `picture`, received at `ms` since the Unix epoch, and tells of an event that starts or ends
    // with it.
    void onmessage(bool keyframe, const Payload& records, const cv::Mat& picture, int64_t ms);

  private:
    // The event as the detector holds it now.
    MotionEvent event(MotionEvent::Phase phase) const;
    // Takes the live picture's JPEG as the event's peak picture.
    void takepeakpicture(int64_t ms);

    const std::string camera_;
    MotionDetector detector_;
    LivePicture& picture_;
    CameraCounters& counters_;
    EventDispatcher& dispatcher_;
    const bool recorded_;
    uint64_t id_ = 0;          // of the event under way
    double pictureshare_ = 0;  // the share its peak picture was taken at
    int64_t picturems_ = 0;    // when
    std::shared_ptr<const std::vector<uint8_t>> peakjpeg_;
};

// Milliseconds since the Unix epoch now.
int64_t epochmilliseconds();
