// The pictures fed to the RTSP output's encoding chains: the chain itself, the last picture kept
// for a chain that starts, and the keyframes each chain is asked for by the clock.
#pragma once

#include <gst/gst.h>

#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

// Pictures in, stamped as they arrive (a queue of two that drops the older when the encoder
// falls behind), 4:2:0 as every client decodes, H.264 out at constant quality (20 keeps the
// test scene above 32 dB in about 2 KB a frame), capped at 8 Mbit/s. x264 writes SPS and PPS
// before every keyframe itself, so that a client that joins starts at the next one; nothing
// after it may insert them again, since its keyframes come in several slices and a header
// between two slices splits the picture for every decoder. Keyframes come when the feed asks,
// by the clock. Its appsrc is "pictures", its x264enc "encoder": the feed finds them by name.
constexpr const char* kEncoding =
    "appsrc name=pictures is-live=true do-timestamp=true format=time max-buffers=2 "
    "leaky-type=downstream ! videoconvert ! video/x-raw,format=I420 ! x264enc name=encoder "
    "tune=zerolatency speed-preset=veryfast key-int-max=250 pass=qual quantizer=20 bitrate=8192";

// The chains being fed and the last picture. Shared by the upstream thread, the RTSP threads
// and the publisher (by a shared pointer, so that a late signal of a media being torn down still
// finds it); every routine takes its lock.
class RtspFeed {
  public:
    RtspFeed() = default;
    RtspFeed(const RtspFeed&) = delete;
    RtspFeed& operator=(const RtspFeed&) = delete;
    ~RtspFeed();

    // Starts feeding the chain made from kEncoding in `bin`, first with the last picture if
    // there is one. `owner` (the media or the pipeline it belongs to) names it for removechain.
    void addchain(gpointer owner, GstBin* bin);
    // Stops feeding the chain of `owner`, if there is one.
    void removechain(gpointer owner);
    // Makes the next picture of every chain a keyframe.
    void requestkeyframes();
    // Copies `picture` (8-bit BGR, rows of widthstep() bytes) into the kept buffer and hands it
    // to every chain, asking each for a keyframe about every second. Cheap while no chain runs
    // (the one copy). Pictures of another type, and empty ones, are ignored.
    void push(const cv::Mat& picture);

  private:
    // One encoding chain being fed pictures: the RTSP media's or the publisher's.
    struct Chain {
        gpointer owner;        // the media or the publishing pipeline it belongs to
        GstElement* pictures;  // its appsrc (a reference)
        GstElement* encoder;   // its x264enc (a reference), asked for keyframes
        gint64 lastkeyframe;   // when it last made or was asked for a keyframe (monotonic, µs)
    };

    std::mutex mutex_;              // guards the three below
    std::vector<Chain> chains_;     // the chains being fed
    GstBuffer* picture_ = nullptr;  // the last picture, for a chain that starts (a reference)
    GstCaps* caps_ = nullptr;       // its format
};
