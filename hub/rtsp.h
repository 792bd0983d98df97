// The hub's RTSP output: the rebuilt picture as H.264 for RTSP clients, and pushed on to a media
// server that records. Linux only: it runs on GStreamer's RTSP server (rtsp_none.cpp elsewhere).
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

class Authenticator;

struct RtspSettings {
    std::vector<std::string> cameras{"camera"};  // their names, in order; each is /NAME
    std::string address;                         // the hub's listen address
    uint16_t port = 0;                           // 0: no RTSP server (publishing alone is possible)
    Authenticator* auth = nullptr;  // guards RTSP when required(), and each camera's mount
    std::string tlscert, tlskey;    // RTSPS when both are set
    std::string publishurl;         // rtsp://... to push the first camera to (RECORD), or ""
};

class RtspOutput {
  public:
    // True when this build has the RTSP output; false after one line saying it has none, before
    // the hub starts serving, so that asking for it there ends the hub.
    static bool available();
    // Starts the RTSP server, rtsps:// with a certificate, with a mount for each camera:
    // rtsp://ADDRESS:PORT/NAME, and /live for the first (unless a camera is named "live"), and
    // the publisher, and prints one line naming what it serves. nullptr after one line (a missing
    // plugin names its Debian package); the rest of the hub keeps serving.
    static std::unique_ptr<RtspOutput> start(const RtspSettings& settings);
    // Closes every RTSP client, stops publishing and the RTSP threads.
    ~RtspOutput();

    // Hands over the current picture of `camera` (its index in RtspSettings::cameras; 8-bit
    // BGR, rows of widthstep() bytes); copies what it keeps. Called from that camera's upstream
    // thread after every message; cheap while nothing encodes it (one copy into a kept buffer).
    // Pictures of another type, and cameras out of range, are ignored.
    void pushpicture(size_t camera, const cv::Mat& picture);
    // RTSP clients connected now: all of them, and those that have set up a stream of `camera`.
    int clients() const;
    int clients(size_t camera) const;

    struct State;

  private:
    explicit RtspOutput(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};
