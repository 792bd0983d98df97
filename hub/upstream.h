// The hub's one connection to the server: read on a thread of its own by the client's reader,
// retried with a back-off whenever the server is not there, goes away, sends a bad message or
// takes longer than kMessageTimeLimitMs over one. Nothing of a connection is shown before its
// first keyframe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/framereceiver.h"
#include "common/platform.h"
#include "hub/events.h"
#include "hub/frame.h"
#include "hub/livepicture.h"
#include "hub/stats.h"

// The longest one message may take to arrive whole, from its first byte: a server that trickles
// (a byte every few seconds keeps each receive within its own time-out) is given up after it.
constexpr int kMessageTimeLimitMs = 30000;

// The wait before the next try after `failures` failed tries in a row (1 or more): 1 s, doubled
// each time, at most 10 s.
int backoffmilliseconds(int failures);

// How the connection stands, for the statistics.
struct UpstreamStatus {
    UpstreamState state = UpstreamState::kConnecting;
    uint64_t reconnects = 0;  // connections made after the first
    std::string lasterror;    // what ended the last try, empty before any failed
    // Connected, and the connection's messages are passed over until its first keyframe.
    bool waitingforkeyframe = false;
};

class Upstream {
  public:
    // Reads from the server at host:port (IPv4), handing every frame from each connection's first
    // keyframe on to `sink` on the reading thread, once picture() has been brought up to it.
    // Pictures that an MJPEG viewer is waiting for (counters().viewers[ViewerKind::kMjpeg]) are
    // encoded there at `quality` before they are handed over.
    Upstream(std::string host, uint16_t port, int quality, std::function<void(FramePtr)> sink);
    ~Upstream();
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

    // Hands the rebuilt picture to `sink` on the reading thread after every message, before the
    // frame goes to the viewers (the RTSP output copies it there). Set before start().
    void onpicture(std::function<void(const cv::Mat&)> sink) { picturesink_ = std::move(sink); }
    // Has `motion` measure every message once the picture is brought up to it, on the reading
    // thread; it outlives the thread. Set before start().
    void watchmotion(CameraMotion* motion) { motion_ = motion; }
    // Hands every frame, with when it was received (milliseconds since the Unix epoch), to `sink`
    // on the reading thread once motion has measured it: a recorder keeps its run-up so. Set
    // before start().
    void onmessage(std::function<void(const FramePtr&, int64_t)> sink) {
        messagesink_ = std::move(sink);
    }
    // Starts the reading thread.
    void start();
    // Ends it: wakes its wait, shuts its connection down and waits for it to end.
    void stop();

    UpstreamStatus status() const;
    // The picture the viewers are served; none before the first keyframe.
    LivePicture& picture() { return picture_; }
    // What its camera counts: the messages read here, the viewers on the viewers' loop.
    CameraCounters& counters() { return counters_; }
    std::string address() const { return host_ + ":" + std::to_string(port_); }

  private:
    void run();
    // Reads messages from `sock` until one fails or stop() is called. Why it ended, for the
    // statistics.
    std::string stream(Socket sock);
    // Receives exactly `count` bytes of the message being read into `destination`, within
    // kMessageTimeLimitMs of the message's first byte (`messagestart`, set at that byte). 0; 1
    // after one line saying why, none after stop().
    int receivemessagebytes(Socket sock, uint8_t* destination, int count,
                            std::chrono::steady_clock::time_point* messagestart);
    // Brings the picture up to the message just read and hands its frame on.
    void publish(bool resized);
    bool stopping() const;
    void setstate(UpstreamState state, const std::string& error);

    const std::string host_;
    const uint16_t port_;
    CameraCounters counters_;
    const std::function<void(FramePtr)> sink_;
    std::function<void(const cv::Mat&)> picturesink_;            // may be empty
    CameraMotion* motion_ = nullptr;                             // may be null
    std::function<void(const FramePtr&, int64_t)> messagesink_;  // may be empty

    LivePicture picture_;

    // The reading thread's own: the reader with the picture it rebuilds; the frames published.
    std::unique_ptr<FrameReceiver> receiver_;
    uint64_t sequence_ = 0;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    bool stopping_ = false;
    Socket socket_ = kInvalidSocket;  // the connection being read, for stop() to shut down
    UpstreamStatus status_;
    std::thread thread_;
};
