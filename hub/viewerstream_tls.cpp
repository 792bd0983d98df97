// A ViewerStream over TLS: Beast's ssl_stream on the beast::tcp_stream, each of its operations
// instantiated here once, for the type-erased handlers alone.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "hub/viewerstream.h"

namespace {

// Encrypts and decrypts a connection's traffic through OpenSSL, while tcp() gives the stream below
// it for connecting and deadlines. A client connects through tcp(), calls verifyhost(), then
// handshake(), and only then reads or writes. verifyhost() must precede the handshake because it
// sets what that sends and checks.
class TlsLayer : public StreamLayer {
  public:
    TlsLayer(tcp::socket&& socket, asio::ssl::context& context)
        : stream_(beast::tcp_stream(std::move(socket)), context) {}

    bool istls() const override { return true; }
    // A deadline set here also bounds the TLS operations, since their bytes travel over this
    // stream.
    beast::tcp_stream& tcp() override { return stream_.next_layer(); }

    void readsome(const MutableBufferList& buffers, TransferHandler handler) override {
        stream_.async_read_some(buffers, onconnection(std::move(handler)));
    }

    void writesome(const ConstBufferList& buffers, TransferHandler handler) override {
        stream_.async_write_some(buffers, onconnection(std::move(handler)));
    }

    void handshake(asio::ssl::stream_base::handshake_type role, DoneHandler handler) override {
        stream_.async_handshake(role, onconnection(std::move(handler)));
    }

    void shutdown(DoneHandler handler) override {
        stream_.async_shutdown(onconnection(std::move(handler)));
    }

    // As Beast tears down its ssl_stream: close_notify, then the TCP connection's end.
    void teardown(beast::role_type role, DoneHandler handler) override {
        using beast::websocket::async_teardown;
        async_teardown(role, stream_, onconnection(std::move(handler)));
    }

    error_code verifyhost(const std::string& host) override {
        error_code notaddress;
        asio::ip::make_address(host, notaddress);
        if (notaddress && !SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str())) {
            // Returns before peer verification is switched on, so the caller must not go on to the
            // handshake; Attempt::do_handshake() stops here.
            return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
        }
        stream_.set_verify_mode(asio::ssl::verify_peer);
        // verify_peer makes a bad certificate chain fail the handshake; this callback adds the
        // match against the host.
        stream_.set_verify_callback(asio::ssl::host_name_verification(host));
        return {};
    }

  private:
    beast::ssl_stream<beast::tcp_stream> stream_;
};

}  // namespace

// Declared only when ORRELIN_HAVE_TLS is defined, so this file compiles only in such a build.
ViewerStream::ViewerStream(tcp::socket&& socket, asio::ssl::context& context)
    : layer_(std::make_unique<TlsLayer>(std::move(socket), context)) {}
