// The RTSP output's publisher: the encoding chain pushed on to a media server that records
// (RECORD), started again after a failure with a back-off.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>

#include "hub/rtspfeed.h"

class RtspPublisher {
  public:
    // Publishes to `url` (rtsp://..., credentials in it are left out of every message), its chain
    // fed by `feed`, its bus watched and its retries timed on `loop` (the context whose thread
    // runs them). Nothing starts before start().
    RtspPublisher(std::string url, std::shared_ptr<RtspFeed> feed, GMainContext* loop);
    RtspPublisher(const RtspPublisher&) = delete;
    RtspPublisher& operator=(const RtspPublisher&) = delete;

    // Before the loop runs, or in its thread: starts the publishing pipeline. An error or the
    // end of its stream ends it and starts it again after the back-off (1 s, doubling up to
    // 10 s), each time with one line; reaching the server says so and resets the back-off. A
    // pipeline that cannot be made prints one line and is not tried again.
    void start();
    // In the loop's thread: ends the publishing pipeline, if one runs.
    void stop();

  private:
    static gboolean onretry(gpointer data);
    static gboolean onmessage(GstBus* bus, GstMessage* message, gpointer data);

    const std::string url_;
    const std::string target_;  // url_ without its credentials, for messages
    const std::shared_ptr<RtspFeed> feed_;
    GMainContext* const loop_;
    GstElement* pipeline_ = nullptr;  // while it runs
    GSource* watch_ = nullptr;        // its bus in the loop
    unsigned retryseconds_;           // the next back-off
};
