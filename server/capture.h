// The frame source: a camera by index, or a video file, image sequence, URL or pipeline named in
// ORRELIN_SOURCE; frames copied into the padded-row picture the server works on.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>

#include "common/config.h"

// An open frame source and what it takes to open it again.
struct FrameSource {
    cv::VideoCapture video;  // the capture itself
    std::string location;    // ORRELIN_SOURCE's text; empty: the camera `camid`
    int camid = 0;           // camera index used when `location` is empty
    int width = 0;           // frame size requested at an opening, while `asksize` holds
    int height = 0;
    bool asksize = true;      // cleared for good once the source has refused the requested size
    bool deepimages = false;  // names image files of more than 8 bits a sample, which are read
                              // as they are and scaled to 8 bits here
    cv::Mat captured;       // the last frame as the source delivered it; reused from frame to frame
    bool straight = false;  // the last frame had the picture's size and type: the next is read
                            // straight into the picture when its rows lie back to back
};

// Opens the camera `config.camid`, or the source named by ORRELIN_SOURCE when that is set and not
// empty, and requests the configured frame size (which the source may ignore). 0: open. 1: "Error
// opening the webcam.\n" has been printed and `source` holds nothing open.
int opensource(FrameSource& source, const ServerConfig& config);

// Copies `captured` into `frame`, the picture every frame is kept in. An empty `frame` is made
// in the padded-row layout for the captured size (scaled down to kMaxPictureSide a side when
// larger); a later frame of another size is scaled into `frame`'s size, and one that is not
// 8-bit with 3 channels is converted, so `frame` keeps its size and layout. False, leaving
// `frame` as it was, when `captured` is empty or has a channel count other than 1, 3 or 4.
bool storeframe(const cv::Mat& captured, cv::Mat& frame);

// Captures the next frame from `source` into `frame` (as storeframe() does), with no copy when
// the frame before had `frame`'s size and type and `frame`'s rows lie back to back (a width that
// is a multiple of 4): the source then writes into `frame` itself. A named source that
// has ended is opened again and read from its first frame, with the size request only if the
// source took it before, so a source that loops for days holds one open pipeline at a time. The
// first frame widens a standard input that is a pipe to hold a frame (widenstdinpipe()). 0:
// `frame` holds the new frame. 1: "Error getting an image from the webcam.\n" has been printed and
// `frame` is as it was.
int captureframe(FrameSource& source, cv::Mat& frame);
