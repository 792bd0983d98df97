// The RTSP server's mounts: the paths each camera is served at, and the media factory of each
// camera, which gives every client of that camera one shared media whichever path it named.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <string>
#include <utility>
#include <vector>

// The path of the first camera that clients of a single-camera hub already use.
constexpr const char* kFirstCameraPath = "/live";
// What cameraof() gives for a factory that serves no camera.
constexpr size_t kNoCamera = static_cast<size_t>(-1);

// The paths of the cameras named `cameras` (in order), each with its camera's index: "/NAME"
// for every camera, and kFirstCameraPath for the first, unless a camera has that name, which
// then keeps it.
std::vector<std::pair<std::string, size_t>> mountpaths(const std::vector<std::string>& cameras);

// A new media factory for camera `camera` (an index into the cameras) of the server that `loop`
// runs: the media it makes is the same for every path it is mounted at, so that one encoder
// serves them all when shared, and a client that comes as the last one leaves finds one.
GstRTSPMediaFactory* newcamerafactory(size_t camera, GMainContext* loop);
// The camera of a factory made by newcamerafactory(); kNoCamera for nullptr or another factory.
size_t cameraof(GstRTSPMediaFactory* factory);
