// A viewer of one camera's /stream.mjpg: the response head, then one part for every picture, the
// newest picture replacing the one a slow viewer has not been sent yet.
#pragma once

#include <array>
#include <boost/asio/write.hpp>
#include <string>

#include "hub/hubstate.h"
#include "hub/livepicture.h"
#include "hub/mjpeg.h"

class MjpegViewer : public Viewer, public std::enable_shared_from_this<MjpegViewer> {
  public:
    MjpegViewer(HubState& hub, CameraFeed& camera, ViewerStream&& stream)
        : hub_(hub), camera_(camera), stream_(std::move(stream)) {}

    // Counts the viewer in, then sends the head and, once it is taken, the current picture.
    void start() {
        camera_.viewers.insert(shared_from_this());
        ++camera_.counters.viewers[ViewerKind::kMjpeg];
        // The read, started first, keeps no time: the stream lasts however long no picture
        // comes. Each write must be taken within its own.
        beast::get_lowest_layer(stream_).expires_never();
        discardincoming(shared_from_this(), stream_, discard_);
        head_ = mjpegresponsehead();
        do_write(asio::buffer(head_));
        if (camera_.current) {
            pending_ = camera_.current;
        }
    }

    void deliver(const FramePtr& frame) override {
        if (closed_) {
            return;
        }
        if (writing_) {
            camera_.counters.skipped[ViewerKind::kMjpeg] += pending_ ? 1 : 0;
            pending_ = frame;
            return;
        }
        do_writepicture(frame);
    }

    void close() override {
        if (closed_) {
            return;
        }
        closed_ = true;
        --camera_.counters.viewers[ViewerKind::kMjpeg];
        closeconnection(stream_);
        camera_.viewers.erase(shared_from_this());
    }

  private:
    // Writes the newest picture as one part, `frame` being it or having led to it.
    void do_writepicture(const FramePtr& frame) {
        jpeg_ = camera_.picture.jpeg();
        if (jpeg_.empty()) {
            return;  // the encoder failed; the next picture may do
        }
        sending_ = frame;
        partheader_ = mjpegpartheader(jpeg_.size);
        do_write(std::array<asio::const_buffer, 3>{
            asio::buffer(partheader_), asio::buffer(jpeg_.data, jpeg_.size),
            asio::buffer(kMjpegPartEnd.data(), kMjpegPartEnd.size())});
    }

    template <class Buffers>
    void do_write(const Buffers& buffers) {
        writing_ = true;
        beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
        asio::async_write(stream_, buffers,
                          beast::bind_front_handler(&MjpegViewer::on_write, shared_from_this()));
    }

    void on_write(error_code error, size_t) {
        writing_ = false;
        sending_.reset();
        jpeg_ = {};
        beast::get_lowest_layer(stream_).expires_never();
        if (error) {
            if (error == beast::error::timeout) {
                hub_.fail(FailKind::kWrite);
            }
            close();
            return;
        }
        if (pending_ && !closed_) {
            FramePtr next = std::move(pending_);
            pending_.reset();
            do_writepicture(next);
        }
    }

    HubState& hub_;
    CameraFeed& camera_;
    ViewerStream stream_;
    std::string head_;
    std::string partheader_;  // of the part being written
    JpegStream jpeg_;         // of the part being written
    FramePtr sending_;        // the frame being written
    FramePtr pending_;        // the newest picture not yet written
    bool writing_ = false;
    bool closed_ = false;
    DiscardBuffer discard_{};  // what the viewer sends, passed over
};
