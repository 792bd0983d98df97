// The hub's one connection to the server: read on a thread of its own by the client's reader,
// retried with a back-off whenever the server is not there, goes away or sends a bad message.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/framereceiver.h"
#include "common/platform.h"
#include "hub/frame.h"
#include "hub/stats.h"

// The wait before the next try after `failures` failed tries in a row (1 or more): 1 s, doubled
// each time, at most 10 s.
int backoffmilliseconds(int failures);

// How the connection stands, for the statistics.
struct UpstreamStatus {
    UpstreamState state = UpstreamState::kConnecting;
    uint64_t reconnects = 0;  // connections made after the first
    std::string lasterror;    // what ended the last try, empty before any failed
};

class Upstream {
  public:
    // Reads from the server at host:port (IPv4), handing every frame to `sink` on the reading
    // thread. Pictures that an MJPEG viewer is waiting for (counters.mjpegviewers) are encoded
    // there at `quality` before they are handed over.
    Upstream(std::string host, uint16_t port, int quality, HubCounters& counters,
             std::function<void(FramePtr)> sink);
    ~Upstream();
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

    // Hands the rebuilt picture to `sink` on the reading thread after every message, before the
    // frame goes to the viewers (the RTSP output copies it there). Set before start().
    void onpicture(std::function<void(const cv::Mat&)> sink) { picturesink_ = std::move(sink); }
    // Starts the reading thread.
    void start();
    // Ends it: wakes its wait, shuts its connection down and waits for it to end.
    void stop();

    UpstreamStatus status() const;
    std::string address() const { return host_ + ":" + std::to_string(port_); }

  private:
    void run();
    // Reads messages from `sock` until one fails or stop() is called.
    void stream(Socket sock);
    void setstate(UpstreamState state, const std::string& error);

    const std::string host_;
    const uint16_t port_;
    const int quality_;
    HubCounters& counters_;
    const std::function<void(FramePtr)> sink_;
    std::function<void(const cv::Mat&)> picturesink_;  // may be empty

    // The reading thread's own: the reader with the picture it rebuilds, kept across
    // connections so that viewers go on from the picture they hold; the last picture's JPEG;
    // the messages read so far.
    std::unique_ptr<FrameReceiver> receiver_;
    std::shared_ptr<PictureJpeg> lastjpeg_;
    uint64_t sequence_ = 0;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    bool stopping_ = false;
    Socket socket_ = kInvalidSocket;  // the connection being read, for stop() to shut down
    UpstreamStatus status_;
    std::thread thread_;
};
