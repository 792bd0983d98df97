// A viewer of one camera's frame messages, each one as it came, after what rebuilds the current
// picture; a viewer that falls behind is sent a fresh keyframe instead. Over WebSocket (/ws,
// `Channel` a websocket::stream, one binary message per frame message) or on the relay port
// (`Channel` a plain TCP stream carrying the server's own protocol, back to back).
#pragma once

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <string_view>
#include <vector>

#include "hub/hubstate.h"
#include "hub/livepicture.h"
#include "hub/request.h"

namespace websocket = beast::websocket;

constexpr auto kWebSocketIdle = std::chrono::seconds(20);  // a silent peer is pinged, then closed
constexpr size_t kWebSocketReadLimit = 4096;               // what a viewer may send us at once
constexpr uint16_t kHighestCloseCode = 4999;  // codes above are not allowed on the wire
// The one text message of /ws: sent to a viewer that joins before the server's first keyframe.
constexpr std::string_view kNoPictureNotice =
    "No picture yet: waiting for the server's first keyframe.";

template <class Channel>
class MessageViewer : public Viewer, public std::enable_shared_from_this<MessageViewer<Channel>> {
  public:
    template <class Stream>
    MessageViewer(HubState& hub, CameraFeed& camera, Stream&& stream)
        : hub_(hub), camera_(camera), channel_(std::move(stream)), queue_({}) {}

    // Answers the WebSocket upgrade `request`, then streams.
    void start(Request request) {
        static_assert(kWebSocket);
        beast::get_lowest_layer(channel_).expires_never();  // the WebSocket keeps its own time
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = kRequestTimeout;
        timeout.idle_timeout = kWebSocketIdle;
        timeout.keep_alive_pings = true;
        channel_.set_option(timeout);
        channel_.read_message_max(kWebSocketReadLimit);
        channel_.binary(true);
        channel_.auto_fragment(false);
        // Beast echoes a close's code and lets through those above 4999, which no peer may send:
        // such a close is a protocol error, answered with 1002 instead. Sent here, before the
        // echo, the answer goes first and Beast then sends no echo (its close crossing ours).
        channel_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close &&
                channel_.reason().code > kHighestCloseCode) {
                channel_.async_close(websocket::close_code::protocol_error,
                                     beast::bind_front_handler(&MessageViewer::on_refusedclose,
                                                               this->shared_from_this()));
            }
        });
        channel_.async_accept(request, beast::bind_front_handler(&MessageViewer::on_accept,
                                                                 this->shared_from_this()));
    }

    // Streams at once: the relay's peer sends nothing first.
    void start() {
        static_assert(!kWebSocket);
        on_accept({});
    }

    void deliver(const FramePtr& frame) override {
        if (closed_) {
            return;
        }
        const uint64_t before = queue_.skipped();
        queue_.push(frame, camera_.backlog.keyframebytes());
        camera_.counters.skipped[kKind] += queue_.skipped() - before;
        if (!writing_) {
            do_sendnext();
        }
    }

    void close() override {
        if (closed_) {
            return;
        }
        closed_ = true;
        --camera_.counters.viewers[kKind];
        closeconnection(beast::get_lowest_layer(channel_));
        camera_.viewers.erase(this->shared_from_this());
    }

  private:
    static constexpr bool kWebSocket = !std::is_same_v<Channel, PlainStream>;
    static constexpr ViewerKind kKind = kWebSocket ? ViewerKind::kWebSocket : ViewerKind::kRelay;

    void on_accept(error_code error) {
        if (error || hub_.stopping) {
            if (error) {
                hub_.fail(FailKind::kHandshake);
            }
            closeconnection(beast::get_lowest_layer(channel_));
            return;
        }
        ++camera_.counters.viewers[kKind];
        camera_.viewers.insert(this->shared_from_this());
        queue_ = ViewerQueue(camera_.backlog.plan(camera_.current));
        do_read();
        if constexpr (kWebSocket) {
            if (!camera_.current) {
                do_tellnopicture();
                return;
            }
        }
        do_sendnext();
    }

    void on_refusedclose(error_code) { close(); }

    // Tells a WebSocket viewer that joins before the first keyframe, in one text message, that
    // the picture is not there yet; the frames follow once it is.
    void do_tellnopicture() {
        writing_ = true;
        channel_.text(true);
        channel_.async_write(
            asio::buffer(kNoPictureNotice.data(), kNoPictureNotice.size()),
            beast::bind_front_handler(&MessageViewer::on_tellnopicture, this->shared_from_this()));
    }

    void on_tellnopicture(error_code error, size_t) {
        writing_ = false;
        channel_.binary(true);
        if (error) {
            close();
            return;
        }
        do_sendnext();
    }

    // Writes the next message of the queue, a keyframe of the newest picture where the queue
    // asks for one.
    void do_sendnext() {
        if (closed_ || queue_.empty()) {
            return;
        }
        sending_ = queue_.pop();
        const Frame& frame = *sending_.frame;
        std::array<asio::const_buffer, 2> buffers{asio::buffer(frame.message),
                                                  asio::const_buffer{}};
        if (sending_.askeyframe && !frame.keyframe) {
            // The newest picture's: the deltas queued after it rewrite what they change, so the
            // viewer's picture is the upstream's again after them.
            jpeg_ = camera_.picture.jpeg();
            if (jpeg_.empty()) {
                do_sendnext();  // the encoder failed: go on without that picture
                return;
            }
            header_ = keyframeheader(jpeg_.size);
            buffers = {asio::buffer(header_), asio::buffer(jpeg_.data, jpeg_.size)};
        }
        writing_ = true;
        auto handler =
            beast::bind_front_handler(&MessageViewer::on_write, this->shared_from_this());
        if constexpr (kWebSocket) {
            channel_.async_write(buffers, std::move(handler));
        } else {
            // The pending read keeps no time; the write must be taken within its own.
            channel_.expires_after(kWriteTimeout);
            asio::async_write(channel_, buffers, std::move(handler));
        }
    }

    void on_write(error_code error, size_t) {
        writing_ = false;
        if (error) {
            if (error == beast::error::timeout) {
                hub_.fail(FailKind::kWrite);
            }
            close();
            return;
        }
        sending_ = {};
        jpeg_ = {};
        if constexpr (!kWebSocket) {
            beast::get_lowest_layer(channel_).expires_never();
        }
        do_sendnext();
    }

    // What a viewer sends is read and passed over; its close (or a failed ping) ends it.
    void do_read() {
        auto handler = beast::bind_front_handler(&MessageViewer::on_read, this->shared_from_this());
        if constexpr (kWebSocket) {
            channel_.async_read(received_, std::move(handler));
        } else {
            channel_.async_read_some(received_.prepare(kWebSocketReadLimit), std::move(handler));
        }
    }

    void on_read(error_code error, size_t) {
        if (error) {
            close();
            return;
        }
        received_.clear();
        if (!closed_) {
            do_read();
        }
    }

    HubState& hub_;
    CameraFeed& camera_;
    Channel channel_;
    ViewerQueue queue_;
    Outgoing sending_;             // the message being written, kept alive meanwhile
    std::vector<uint8_t> header_;  // of a keyframe made here
    JpegStream jpeg_;              // its JPEG
    bool writing_ = false;
    bool closed_ = false;
    beast::flat_buffer received_;
};
