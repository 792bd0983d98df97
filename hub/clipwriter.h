// One recording's file: pictures in, H.264 out in fragmented MP4 through GStreamer's x264, so
// that a file still being written, or one cut short by a crash, plays up to its last fragment.
// Linux only, like the RTSP output.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

// Pictures stamped with the time they were received, scaled to the file's first size, 4:2:0,
// at the RTSP output's constant quality; a keyframe at least every 2 s of pictures for seeking,
// and a fragment about every second, each written to the file as it comes.
constexpr const char* kClipEncoding =
    "appsrc name=pictures format=time ! videoconvert ! videoscale "
    "! capsfilter name=size ! x264enc tune=zerolatency speed-preset=veryfast key-int-max=50 "
    "pass=qual quantizer=20 bitrate=8192 ! h264parse ! mp4mux name=muxer fragment-duration=1000 "
    "! filesink name=file sync=false buffer-mode=unbuffered";

// The most pictures' bytes waiting for the encoder: a few pictures of 1080p.
constexpr uint64_t kClipQueueBytes = 8 << 20;

class ClipWriter {
  public:
    // True when GStreamer has every element of kClipEncoding; false after one line naming the
    // first one missing and its Debian package.
    static bool available();

    // Starts writing `path` for pictures of width x height (the first picture's size; later
    // ones are scaled to it). Null with *error set to the call that failed and why.
    static std::unique_ptr<ClipWriter> open(const std::string& path, int width, int height,
                                            std::string* error);
    ~ClipWriter();
    ClipWriter(const ClipWriter&) = delete;
    ClipWriter& operator=(const ClipWriter&) = delete;

    // Encodes `picture` (8-bit BGR, rows of widthstep() bytes) received at `ms` since the Unix
    // epoch; the first picture's time is the file's start, and a time before the last one is
    // taken as just after it. Waits while the encoder is behind by kClipQueueBytes, so that no
    // picture of a clip is lost (the caller's queue takes the wait). False once writing has
    // failed (error() says why).
    bool write(const cv::Mat& picture, int64_t ms);
    // Ends the file with its last fragment and waits for it to be written. False when writing
    // failed (error() says why).
    bool finish();

    const std::string& path() const { return path_; }
    // The bytes of the whole fragments in the file so far, and the time of their last picture
    // (0 before any).
    int64_t bytes() const { return bytes_.load(); }
    int64_t lastms() const { return writtenms_.load(); }
    // Why writing failed: the failed step and its error; empty while it has not.
    const std::string& error() const { return error_; }

  private:
    ClipWriter(std::string path, GstElement* pipeline);
    // Takes an error off the pipeline's bus into error_, waiting up to `timeout` for one (or for
    // the end of the stream when `untileos`). False once there is an error.
    bool checkbus(GstClockTime timeout, bool untileos);
    // Counts a buffer that reaches the file, on GStreamer's streaming thread.
    void onfilebuffer(GstBuffer* buffer);

    const std::string path_;
    GstElement* pipeline_;
    GstElement* pictures_;  // its appsrc (a reference)
    GstCaps* caps_ = nullptr;
    int64_t firstms_ = -1;
    GstClockTime lastpts_ = 0;
    std::string error_;
    bool finished_ = false;

    // Set on GStreamer's streaming thread, read on the writer's: the whole fragments' bytes and
    // their last picture.
    std::atomic<int64_t> bytes_{0};
    std::atomic<int64_t> writtenms_{0};
    // The streaming thread's own: the bytes handed to the file, the pictures in whole fragments
    // and in the fragment being written.
    int64_t sentbytes_ = 0;
    size_t wholepictures_ = 0;
    size_t fragmentpictures_ = 0;
    std::mutex timesmutex_;       // guards times_
    std::vector<int64_t> times_;  // every picture's time, in the order handed over
};
