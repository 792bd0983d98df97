// A viewer of /events/live or /cam/NAME/events/live: Server-Sent Events, one "motion" event for
// each start and end of an event of the cameras it watches, a comment line now and then to keep
// idle proxies from closing it.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <string>
#include <vector>

#include "hub/hubstate.h"

// How often an idle event stream is sent a comment line.
constexpr auto kEventKeepAlive = std::chrono::seconds(15);
// Messages a slow listener may have waiting; older ones give way, counted as skipped.
constexpr size_t kEventQueueLength = 64;

// The head of an event stream's response.
inline std::string eventstreamhead() {
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: text/event-stream\r\n"
           "Cache-Control: no-cache, no-store\r\n"
           "Connection: close\r\n"
           "\r\n";
}

class EventViewer : public EventListener, public std::enable_shared_from_this<EventViewer> {
  public:
    // Watches `cameras` (indexes into hub.cameras), counted as a viewer of `counted`.
    EventViewer(HubState& hub, std::vector<size_t> cameras, CameraFeed& counted,
                ViewerStream&& stream)
        : hub_(hub),
          cameras_(std::move(cameras)),
          counted_(counted),
          stream_(std::move(stream)),
          keepalive_(hub.loop) {}

    // Counts the viewer in, sends the head, then the starts of events under way.
    void start() {
        hub_.eventlisteners.insert(shared_from_this());
        ++counted_.counters.viewers[ViewerKind::kEvents];
        beast::get_lowest_layer(stream_).expires_never();
        discardincoming(shared_from_this(), stream_, discard_);
        queue_.push_back(std::make_shared<const std::string>(eventstreamhead()));
        for (size_t camera : cameras_) {
            if (hub_.cameras[camera].eventunderway) {
                queue_.push_back(hub_.cameras[camera].eventunderway);
            }
        }
        do_write();
        do_keepalive();
    }

    void tell(size_t camera, const std::shared_ptr<const std::string>& message) override {
        if (closed_ || std::find(cameras_.begin(), cameras_.end(), camera) == cameras_.end()) {
            return;
        }
        if (queue_.size() >= kEventQueueLength) {
            // The one being written stays; the oldest waiting gives way.
            queue_.erase(queue_.begin() + (writing_ ? 1 : 0));
            counted_.counters.skipped[ViewerKind::kEvents] += 1;
        }
        queue_.push_back(message);
        do_write();
    }

    void close() override {
        if (closed_) {
            return;
        }
        closed_ = true;
        --counted_.counters.viewers[ViewerKind::kEvents];
        keepalive_.cancel();
        closeconnection(stream_);
        hub_.eventlisteners.erase(shared_from_this());
    }

  private:
    // Writes the oldest queued message, unless one is being written.
    void do_write() {
        if (writing_ || closed_ || queue_.empty()) {
            return;
        }
        writing_ = true;
        beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
        asio::async_write(stream_, asio::buffer(*queue_.front()),
                          beast::bind_front_handler(&EventViewer::on_write, shared_from_this()));
    }

    void on_write(error_code error, size_t) {
        writing_ = false;
        beast::get_lowest_layer(stream_).expires_never();
        if (error) {
            if (error == beast::error::timeout) {
                hub_.fail(FailKind::kWrite);
            }
            close();
            return;
        }
        queue_.pop_front();
        do_write();
    }

    void do_keepalive() {
        keepalive_.expires_after(kEventKeepAlive);
        keepalive_.async_wait(
            beast::bind_front_handler(&EventViewer::on_keepalive, shared_from_this()));
    }

    void on_keepalive(error_code error) {
        if (error || closed_) {
            return;
        }
        if (queue_.empty()) {
            static const auto comment = std::make_shared<const std::string>(": still here\n\n");
            queue_.push_back(comment);
            do_write();
        }
        do_keepalive();
    }

    HubState& hub_;
    const std::vector<size_t> cameras_;
    CameraFeed& counted_;
    ViewerStream stream_;
    asio::steady_timer keepalive_;
    std::deque<std::shared_ptr<const std::string>> queue_;  // the front is being written
    bool writing_ = false;
    bool closed_ = false;
    DiscardBuffer discard_{};  // what the viewer sends, passed over
};

// Hands `stream` to a viewer of the events of `route`'s camera, or of every camera a request with
// `authorization` may see, counted as a viewer of the first of them.
inline void starteventviewer(HubState& hub, const Route& route, std::string_view authorization,
                             ViewerStream&& stream) {
    std::vector<size_t> cameras{route.camera};
    if (route.everycamera) {
        cameras = hub.visiblecameras(authorization);
    }
    CameraFeed& counted = hub.cameras[cameras.empty() ? 0 : cameras.front()];
    std::make_shared<EventViewer>(hub, std::move(cameras), counted, std::move(stream))->start();
}
