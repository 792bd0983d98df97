// A motion event as everything that tells of it sees it (MQTT, webhooks, the event command, the
// page's live feed): what started or ended, on which camera, when, and how much of the picture
// changed where.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A rectangle of the picture in fractions of its width and height, from its top left corner.
struct PictureBox {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// One start or end of an event. An event's start and its end carry the same id.
struct MotionEvent {
    enum class Phase { kStart, kEnd };

    Phase phase = Phase::kStart;
    uint64_t id = 0;       // unique in the hub, increasing, never 0
    std::string camera;    // the camera's name
    int64_t startms = 0;   // when the motion started, in milliseconds since the Unix epoch
    int64_t endms = 0;     // when it ended (the last frame with motion); 0 at the start
    double peakshare = 0;  // the largest changed share of the picture so far, 0 to 1
    PictureBox peakbox;    // where the change was at that peak
    // The JPEG of the picture at the peak so far; may be empty.
    std::shared_ptr<const std::vector<uint8_t>> peakjpeg;
    bool clip = false;  // its camera records it: a clip is (being) written at its "clip" URL
};

// Something that is told of every event: each call returns at once (a sink that takes time
// does it on a thread of its own) and is made from one thread at a time.
class MotionEventSink {
  public:
    virtual ~MotionEventSink() = default;
    virtual void onevent(const MotionEvent& event) = 0;
};

// The event as JSON, one object on one line:
//   {"id": 7, "camera": "door", "state": "start", "start": "2026-12-31T04:20:00.123Z",
//    "end": null, "share": 0.0312, "box": {"x": 0.1, "y": 0.2, "width": 0.3, "height": 0.25},
//    "picture": "/cam/door/events/7.jpg", "clip": "/cam/door/events/7.mp4"}
// "state" is "start" or "end"; "end" is null at the start; "clip" is there only for an event that
// has one. Times in UTC with milliseconds.
std::string eventjson(const MotionEvent& event);

// The path of the clip of event `id` of `camera`: "/cam/door/events/7.mp4".
std::string eventclipurl(const std::string& camera, uint64_t id);

// `ms` (milliseconds since the Unix epoch) as "2026-12-31T04:20:00.123Z".
std::string utctext(int64_t ms);
