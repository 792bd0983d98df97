// The hub's RTSP output: the rebuilt picture as H.264 for RTSP clients, and pushed on to a media
// server that records. Linux only: it runs on GStreamer's RTSP server (rtsp_none.cpp elsewhere).
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

class Authenticator;

struct RtspSettings {
    std::string address;            // the hub's listen address
    uint16_t port = 0;              // 0: no RTSP server (publishing alone is possible)
    Authenticator* auth = nullptr;  // guards RTSP when required()
    std::string tlscert, tlskey;    // RTSPS when both are set
    std::string publishurl;         // rtsp://... to push to (RECORD), empty: none
};

class RtspOutput {
  public:
    // True when this build has the RTSP output; false after one line saying it has none, before
    // the hub starts serving, so that asking for it there ends the hub.
    static bool available();
    // Starts the RTSP server at rtsp://ADDRESS:PORT/live (rtsps:// with a certificate) and the
    // publisher, and prints one line naming what it serves. nullptr after one line (a missing
    // plugin names its Debian package); the rest of the hub keeps serving.
    static std::unique_ptr<RtspOutput> start(const RtspSettings& settings);
    // Closes every RTSP client, stops publishing and the RTSP threads.
    ~RtspOutput();

    // Hands over the current picture (8-bit BGR, rows of widthstep() bytes); copies what it
    // keeps. Called from the upstream thread after every message; cheap while nothing encodes
    // (one copy into a kept buffer). Pictures of another type are ignored.
    void pushpicture(const cv::Mat& picture);
    // RTSP clients connected now.
    int clients() const;

    struct State;

  private:
    explicit RtspOutput(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};
