// One frame message from upstream as every viewer shares it: its bytes as they came, the picture
// it left behind and that picture's JPEG, made at most once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

// The JPEG of one picture: a keyframe's own stream, or encoded from the picture the first time a
// viewer asks, whichever thread asks, and then shared. Thread-safe.
class PictureJpeg {
  public:
    // A keyframe's stream, passed on as it came.
    explicit PictureJpeg(std::vector<uint8_t> stream);
    // A picture to encode at `quality` on demand, each encode counted in *encodes.
    PictureJpeg(cv::Mat picture, int quality, std::atomic<uint64_t>* encodes);

    // The JPEG stream, encoded now when no one has asked before (a concurrent caller waits for
    // that encode instead of making its own). Empty only when the encoder failed.
    const std::vector<uint8_t>& bytes();

  private:
    std::once_flag once_;
    cv::Mat picture_;  // released once encoded
    int quality_ = 0;
    std::atomic<uint64_t>* encodes_ = nullptr;
    std::vector<uint8_t> stream_;
};

// One message and what it made of the picture. Immutable once published, but for the JPEG
// made on demand.
struct Frame {
    uint64_t sequence = 0;         // counts the messages since the hub started, from 1
    bool keyframe = false;         // a keyframe, else a delta message
    std::vector<uint8_t> message;  // header and payload, exactly as they came
    int width = 0;                 // the picture after this message
    int height = 0;
    // The picture's JPEG, shared by every frame of the same picture: a delta message that
    // changes nothing keeps the one before.
    std::shared_ptr<PictureJpeg> jpeg;
};

using FramePtr = std::shared_ptr<const Frame>;

// The 12 header bytes of a keyframe message carrying a JPEG stream of `length` bytes.
std::vector<uint8_t> keyframeheader(size_t length);
