// A ViewerStream over plain TCP: each operation is the beast::tcp_stream's own.
#include "hub/viewerstream.h"

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>

namespace {

// Passes reads, writes and teardown straight to one TCP stream, their handlers bound to its
// executor. Handshake and shutdown have no work here but still complete with success, so a caller
// can run the same steps as over TLS. The constructor at the end puts this layer behind a
// ViewerStream.
class PlainLayer : public StreamLayer {
  public:
    explicit PlainLayer(tcp::socket&& socket) : stream_(std::move(socket)) {}

    bool istls() const override { return false; }
    beast::tcp_stream& tcp() override { return stream_; }

    void readsome(const MutableBufferList& buffers, TransferHandler handler) override {
        stream_.async_read_some(buffers, onconnection(std::move(handler)));
    }

    void writesome(const ConstBufferList& buffers, TransferHandler handler) override {
        stream_.async_write_some(buffers, onconnection(std::move(handler)));
    }

    // Nothing to agree on or to close over plain TCP: done, posted as a completion is.
    void handshake(asio::ssl::stream_base::handshake_type, DoneHandler handler) override {
        // append supplies the error_code the handler expects, as post passes no arguments; posting
        // keeps the handler from running inside this call.
        asio::post(stream_.get_executor(), asio::append(std::move(handler), error_code()));
    }

    void shutdown(DoneHandler handler) override {
        asio::post(stream_.get_executor(), asio::append(std::move(handler), error_code()));
    }

    void teardown(beast::role_type role, DoneHandler handler) override {
        using beast::websocket::async_teardown;
        async_teardown(role, stream_, onconnection(std::move(handler)));
    }

    error_code verifyhost(const std::string&) override { return {}; }

  private:
    beast::tcp_stream stream_;
};

}  // namespace

// The socket need not be connected yet: Attempt passes a fresh one and connects it through the
// lowest layer.
ViewerStream::ViewerStream(tcp::socket&& socket)
    : layer_(std::make_unique<PlainLayer>(std::move(socket))) {}
