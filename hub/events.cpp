// Motion events of the hub's cameras: detectors fed after every message, events told in order.
#include "hub/events.h"

// Feeds each message of a camera to its detector and turns the detector's changes into events for
// the sinks. On a start, onmessage() takes a number from the dispatcher, then a picture, then
// tells; while the event lasts it renews the picture as the peak rises; at the end it tells again
// under the same number. Cameras may share one dispatcher, whose mutex keeps their calls to the
// sinks apart.
EventDispatcher::EventDispatcher(std::vector<std::unique_ptr<MotionEventSink>> sinks,
                                 uint64_t lastid)
    : sinks_(std::move(sinks)), lastid_(lastid) {}

uint64_t EventDispatcher::nextid() {
    return ++lastid_;
}

void EventDispatcher::tell(const MotionEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::unique_ptr<MotionEventSink>& sink : sinks_) {
        sink->onevent(event);
    }
}

CameraMotion::CameraMotion(std::string camera, MotionSettings settings, LivePicture* picture,
                           CameraCounters* counters, EventDispatcher* dispatcher, bool recorded)
    : camera_(std::move(camera)),
      detector_(std::move(settings)),
      picture_(*picture),
      counters_(*counters),
      dispatcher_(*dispatcher),
      recorded_(recorded) {}

void CameraMotion::onmessage(bool keyframe, const Payload& records, const cv::Mat& picture,
                             int64_t ms) {
    const MotionMeasure measure = detector_.measure(keyframe, records, picture);
    switch (detector_.advance(measure, ms)) {
        case MotionDetector::Change::kStarted:
            // The number and the picture are set before event() reads them; without the reset, an
            // event whose live picture is empty would carry the previous event's.
            id_ = dispatcher_.nextid();
            peakjpeg_.reset();
            pictureshare_ = 0;
            takepeakpicture(ms);
            counters_.eventsstarted += 1;
            counters_.motion = 1;
            dispatcher_.tell(event(MotionEvent::Phase::kStart));
            break;
        case MotionDetector::Change::kEnded:
            counters_.motion = 0;
            dispatcher_.tell(event(MotionEvent::Phase::kEnd));
            break;
        case MotionDetector::Change::kNone:
            // Say a picture was taken at share 0.10: a rise to 0.15 after 100 ms is passed over,
            // and a message 250 ms or more after that picture takes a new one.
            if (detector_.active() && detector_.peakshare() > pictureshare_ &&
                ms - picturems_ >= kPeakPictureIntervalMs) {
                takepeakpicture(ms);
            }
            break;
    }
}

void CameraMotion::takepeakpicture(int64_t ms) {
    const JpegStream jpeg = picture_.jpeg();
    pictureshare_ = detector_.peakshare();
    picturems_ = ms;
    if (!jpeg.empty()) {
        // A new vector each time, so events already told keep the picture they were given.
        peakjpeg_ = std::make_shared<const std::vector<uint8_t>>(jpeg.data, jpeg.data + jpeg.size);
    }
}

MotionEvent CameraMotion::event(MotionEvent::Phase phase) const {
    MotionEvent event;
    event.phase = phase;
    event.id = id_;
    event.camera = camera_;
    event.startms = detector_.startms();
    event.endms = phase == MotionEvent::Phase::kEnd ? detector_.lastmotionms() : 0;
    event.peakshare = detector_.peakshare();
    event.peakbox = detector_.peakbox();
    event.peakjpeg = peakjpeg_;
    event.clip = recorded_;
    return event;
}

int64_t epochmilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
