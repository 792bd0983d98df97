// Everything OrrelinSrv keeps for its whole run, in one place.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "common/config.h"
#include "server/capture.h"

constexpr const char* kPreviewWindow = "Detection";  // the server's preview window

// The font of the preview's text lines, as cv::putText takes it.
struct OverlayFont {
    int face = 0;        // cv::HersheyFonts face
    double scale = 0.0;  // size relative to the face's base size
    int thickness = 0;   // stroke thickness in pixels
    int linetype = 0;    // cv::LineTypes
};

// What the server's routines share: settings, source, pictures, buffers, flags.
struct ServerState {
    ServerConfig config{};          // the settings, read once at start-up
    FrameSource capture;            // the open camera or frame source, from start-up to the end
    cv::Mat frame;                  // the latest frame: padded rows, the first frame's size always
    cv::Mat previmage;              // during a session: the frame before, the next one's reference
    cv::Mat detectionimage;         // during a session: the preview (frame, green changes, text);
                                    // empty while the preview is not shown
    cv::Mat shownimage;             // during a session: a copy of the preview last handed to the
                                    // window, so that an unchanged one is not shown again
    bool previewshown = false;      // a display shows "Detection"; without one the preview is
                                    // neither drawn nor shown
    std::vector<uint8_t> sendbuf;   // every message is built here from byte 0: imageSize + 7 of
                                    // the first frame, grown only for a message that needs more
    int forcekeyframe = 0;          // non-zero: the next frame is a keyframe (set as each session
                                    // begins)
    OverlayFont overlayfont;        // font of the preview's text lines
    std::vector<int> jpegparams;    // encoder parameters: JPEG quality, as configured
    std::vector<uchar> jpegbuffer;  // the latest JPEG stream; reused so encoding seldom allocates
};

// The one instance, shared by start-up, the listener and the sessions.
extern ServerState server;
