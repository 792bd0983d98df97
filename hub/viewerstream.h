// A connection of the hub's, plain TCP or TLS over TCP as decided when it is made, behind one
// type: what reads and writes on it is compiled once for both, and each of TLS's operations once,
// its handlers type-erased.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace boost::asio::ssl {
class context;
}

// The names every file of the hub's connections uses.
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Up to kMaxBuffers of a buffer sequence, itself a buffer sequence: what one *_some call passes
// on, the rest of a longer sequence going with the next call, as a *_some call may transfer less
// than asked. As many as asio::async_write passes on a call; kept small so that an operation
// holding them stays within the size Asio recycles its operations' memory at, not allocated anew.
template <class Buffer>
class BufferList {
  public:
    static constexpr size_t kMaxBuffers = 16;
    using value_type = Buffer;
    using const_iterator = const Buffer*;

    template <class Buffers>
    explicit BufferList(const Buffers& buffers) {
        const auto end = asio::buffer_sequence_end(buffers);
        for (auto it = asio::buffer_sequence_begin(buffers); it != end && count_ < kMaxBuffers;
             ++it) {
            buffers_[count_++] = Buffer(*it);
        }
    }

    const Buffer* begin() const { return buffers_.data(); }
    const Buffer* end() const { return buffers_.data() + count_; }

  private:
    std::array<Buffer, kMaxBuffers> buffers_{};
    size_t count_ = 0;
};

using MutableBufferList = BufferList<asio::mutable_buffer>;
using ConstBufferList = BufferList<asio::const_buffer>;
using TransferHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using DoneHandler = asio::any_completion_handler<void(error_code)>;

// What a ViewerStream is made of: plain TCP (viewerstream.cpp), or TLS over it
// (viewerstream_tls.cpp). Each handler is called as Asio calls a completed operation's.
class StreamLayer {
  public:
    virtual ~StreamLayer() = default;
    virtual bool istls() const = 0;
    virtual beast::tcp_stream& tcp() = 0;
    virtual void readsome(const MutableBufferList& buffers, TransferHandler handler) = 0;
    virtual void writesome(const ConstBufferList& buffers, TransferHandler handler) = 0;
    virtual void handshake(asio::ssl::stream_base::handshake_type role, DoneHandler handler) = 0;
    virtual void shutdown(DoneHandler handler) = 0;
    virtual void teardown(beast::role_type role, DoneHandler handler) = 0;
    // For a client's handshake: sends `host` as SNI when it is a name, and checks the peer's
    // certificate against the context's store and `host`. The failed call's error, if any.
    virtual error_code verifyhost(const std::string& host) = 0;

  protected:
    // `handler` bound to the connection's executor, where every handler of a connection runs:
    // Boost 1.81's any_completion_executor cannot be asked for blocking.never, which Beast's
    // posted completions need.
    template <class Handler>
    auto onconnection(Handler handler) {
        return asio::bind_executor(tcp().get_executor(), std::move(handler));
    }
};

// Beast's AsyncStream over a StreamLayer, so that http::async_read/async_write, asio::async_write
// and websocket::stream<ViewerStream> run on it; its lowest layer is the beast::tcp_stream, for
// time-outs and closing.
class ViewerStream {
  public:
    using executor_type = beast::tcp_stream::executor_type;
    using next_layer_type = beast::tcp_stream;

    // Plain TCP on `socket`.
    explicit ViewerStream(tcp::socket&& socket);
#ifdef ORRELIN_HAVE_TLS
    // TLS with `context` (which must outlive the stream) over TCP on `socket`, handshake first.
    ViewerStream(tcp::socket&& socket, asio::ssl::context& context);
#endif

    // True when the stream is TLS over TCP.
    bool istls() const {
        return layer_->istls();
    }

    executor_type get_executor() {
        return layer_->tcp().get_executor();
    }
    beast::tcp_stream& next_layer() {
        return layer_->tcp();
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBufferList& list) {
                layer_->readsome(list, TransferHandler(std::move(handler)));
            },
            token, MutableBufferList(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBufferList& list) {
                layer_->writesome(list, TransferHandler(std::move(handler)));
            },
            token, ConstBufferList(buffers));
    }

    // TLS's handshake as `role`; plain TCP has none, done at once.
    void async_handshake(asio::ssl::stream_base::handshake_type role, DoneHandler handler) {
        layer_->handshake(role, std::move(handler));
    }

    // TLS's close_notify sent and the peer's awaited; plain TCP has none, done at once.
    void async_shutdown(DoneHandler handler) {
        layer_->shutdown(std::move(handler));
    }

    // As StreamLayer::verifyhost(); nothing to do over plain TCP.
    error_code verifyhost(const std::string& host) {
        return layer_->verifyhost(host);
    }

    // The end of a WebSocket's connection as `role`, as Beast ends the stream underneath.
    void async_teardown(beast::role_type role, DoneHandler handler) {
        layer_->teardown(role, std::move(handler));
    }

  private:
    std::unique_ptr<StreamLayer> layer_;
};

// Found by Beast's WebSocket when it closes the connection.
template <class Handler>
void async_teardown(beast::role_type role, ViewerStream& stream, Handler&& handler) {
    stream.async_teardown(role, DoneHandler(std::forward<Handler>(handler)));
}
