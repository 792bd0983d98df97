// The one picture the hub serves its viewers: a copy of the upstream's picture kept in step with
// each message it publishes, and that picture's JPEG, made at most once for each picture.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>

#include "common/framereceiver.h"

// A JPEG stream and what keeps its bytes alive while a viewer is sent it.
struct JpegStream {
    std::shared_ptr<const void> owner;
    const uint8_t* data = nullptr;
    size_t size = 0;

    bool empty() const { return size == 0; }
};

// Thread-safe: the upstream's thread changes it, any thread asks for its JPEG.
class LivePicture {
  public:
    // JPEGs made here are encoded at `quality`, each encode counted in *encodes.
    LivePicture(int quality, std::atomic<uint64_t>* encodes);

    // Makes `picture`, just decoded from the keyframe `stream`, the picture; the stream is its
    // JPEG. Throws std::bad_alloc or cv::Exception when no memory can be had for the copy; the
    // picture is then none, until the next keyframe.
    void adoptkeyframe(const cv::Mat& picture, JpegStream stream);
    // Brings the picture up to `picture`, which the delta message with `records` left behind: the
    // records are written into the copy, or the copy is made anew when the size changed. Only a
    // changed picture loses its JPEG. Throws as adoptkeyframe() does.
    void applydelta(const cv::Mat& picture, const Payload& records);

    // The JPEG of the picture now, encoded here when no one has asked since it changed (a caller
    // meanwhile waits for that encode). Empty before the first keyframe and when the encoder
    // failed.
    JpegStream jpeg();

  private:
    // Makes picture_ a copy of `picture`, in the image data block layout, without a JPEG. On an
    // allocation failure picture_ is none, and the exception goes on.
    void copyof(const cv::Mat& picture);

    const int quality_;
    std::atomic<uint64_t>* const encodes_;
    std::mutex mutex_;  // guards the two below
    cv::Mat picture_;   // empty before the first keyframe
    JpegStream jpeg_;   // of picture_; empty while it is still to be encoded
};
