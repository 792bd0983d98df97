// One viewer's connection from its first byte until it is closed or handed to a viewer: the TLS
// handshake, then requests one after another, each answered before the next is read.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <string>

#include "hub/answers.h"
#include "hub/eventviewer.h"
#include "hub/hubstate.h"
#include "hub/livepicture.h"
#include "hub/mjpegviewer.h"
#include "hub/playback.h"
#include "hub/request.h"
#include "hub/sessions.h"

namespace http = beast::http;

namespace {

// The connection on `socket`: TLS with the settings' context when they have one, else plain.
ViewerStream viewerstream(const ServerSettings& settings, tcp::socket&& socket) {
#ifdef ORRELIN_HAVE_TLS
    if (settings.tls) {
        return ViewerStream(std::move(socket), *settings.tls);
    }
#endif
    return ViewerStream(std::move(socket));
}

class HttpSession : public Waiting, public std::enable_shared_from_this<HttpSession> {
    // `step` of this session, bound to it so that it lives until the step has run.
    template <class Step, class... Arguments>
    auto bind(Step step, Arguments&&... arguments) {
        return beast::bind_front_handler(step, shared_from_this(),
                                         std::forward<Arguments>(arguments)...);
    }

  public:
    HttpSession(HubState& hub, tcp::socket&& socket)
        : hub_(hub),
          peer_(peername(socket)),
          stream_(viewerstream(hub.settings, std::move(socket))),
          timer_(hub.loop) {}

    void start() {
        waitingkey_ = hub_.addwaiting(peer_, shared_from_this());
        beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
        if (stream_.istls()) {
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    bind(&HttpSession::on_handshake));
        } else {
            do_read();
        }
    }

    void evict() override {
        waitingkey_ = 0;
        timer_.cancel();  // a refusal held back ends now
        closeconnection(stream_);
    }

  private:
    void on_handshake(error_code error) {
        if (error) {
            hub_.fail(FailKind::kHandshake);
            do_close();
            return;
        }
        do_read();
    }

    void do_read() {
        if (waitingkey_ == 0) {
            waitingkey_ = hub_.addwaiting(peer_, shared_from_this());
        }
        parser_.emplace();
        limitparser(*parser_);
        beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
        http::async_read(stream_, buffer_, *parser_, bind(&HttpSession::on_read));
    }

    void notwaiting() {
        if (waitingkey_ != 0) {
            hub_.waiting.remove(waitingkey_);
            waitingkey_ = 0;
        }
    }

    // Routes the request just read, its credentials judged first. One that cannot be read is
    // refused and the connection ends; so it does when the peer has gone or stays silent.
    void on_read(error_code error, size_t) {
        const bool toolong = error == http::error::header_limit;
        if (!toolong && (error == http::error::end_of_stream || error == beast::error::timeout ||
                         error == asio::error::operation_aborted || hub_.stopping)) {
            do_close();
            return;
        }
        if (error) {
            hub_.fail(FailKind::kRequest);
            notwaiting();
            do_write(toolong ? plainanswer(431, "The request's headers are too long.\n")
                             : plainanswer(400, "The request could not be read.\n"),
                     false);
            return;
        }
        const RequestFacts facts = requestfacts(parser_->get());
        Authenticator& auth = *hub_.settings.auth;
        if (auth.needshash(facts.authorization, peer_)) {
            do_hash(std::string(facts.authorization));
            return;
        }
        route(routerequest(facts, hub_.limits(facts.authorization), auth, peer_));
    }

    // Queues the hash that judges this request's credentials, to be made on the hashing thread;
    // the request is routed on the loop once it is made, with the limits as they are then.
    // Refused at once when the queue has no room for it.
    void do_hash(std::string authorization) {
        notwaiting();  // the queue bounds the connections waiting in it
        auto self = shared_from_this();
        hashticket_ = hub_.queuehash(
            peer_, [self, authorization = std::move(authorization)] { self->hash(authorization); },
            [self] { asio::post(self->hub_.loop, self->bind(&HttpSession::on_hashrefused)); });
        if (hashticket_ == 0) {
            on_hashrefused();
            return;
        }
        do_watchwhilehashing(hashticket_);
    }

    // On the hashing thread: judges `authorization`, then routes the request on the loop.
    void hash(const std::string& authorization) {
        const bool allowed = hub_.settings.auth->finishhash(authorization, peer_);
        asio::post(hub_.loop, bind(&HttpSession::on_hashed, allowed));
    }

    // Notices the peer leaving while its hash waits, and drops the hash. A request sent on before
    // the answer ends the watch.
    void do_watchwhilehashing(uint64_t ticket) {
        beast::get_lowest_layer(stream_).socket().async_wait(
            tcp::socket::wait_read, bind(&HttpSession::on_readablewhilehashing, ticket));
    }

    // The hash is made or refused: the watch on the peer ends (its handler sees no ticket), so
    // that it holds nothing of this session once the stream goes on to a viewer.
    void endhashwait() {
        hashticket_ = 0;
        error_code ignored;
        beast::get_lowest_layer(stream_).socket().cancel(ignored);
    }

    void on_readablewhilehashing(uint64_t ticket, error_code error) {
        if (hashticket_ != ticket) {
            return;  // hashed meanwhile
        }
        error_code failed;
        const size_t unread = beast::get_lowest_layer(stream_).socket().available(failed);
        if (!error && !failed && unread > 0) {
            return;
        }
        if (hub_.hashes.cancel(ticket)) {
            ++hub_.counters.droppedhashes;
        }
        hashticket_ = 0;
        do_close();
    }

    void on_hashed(bool allowed) {
        endhashwait();
        if (closing_ || !beast::get_lowest_layer(stream_).socket().is_open() || hub_.stopping) {
            do_close();  // gone or stopped meanwhile
            return;
        }
        waitingkey_ = hub_.addwaiting(peer_, shared_from_this());
        const RequestFacts facts = requestfacts(parser_->get());
        route(routerequest(facts, hub_.limits(facts.authorization), allowed));
    }

    // Too many hashes wait: this one is not made.
    void on_hashrefused() {
        endhashwait();
        ++hub_.counters.refusedlogins;
        if (closing_ || !beast::get_lowest_layer(stream_).socket().is_open() || hub_.stopping) {
            do_close();
            return;
        }
        answer(Route{RouteKind::kHashesBusy});
    }

    // Answers the request just read by its route; a refusal for want of credentials waits out
    // the peer's penalty first, still counted as waiting meanwhile and the first to make room.
    void route(const Route& route) {
        if (route.kind == RouteKind::kUnauthorized) {
            hub_.waiting.hold(waitingkey_);
            timer_.expires_after(hub_.settings.auth->penalty(peer_));
            timer_.async_wait(bind(&HttpSession::on_penaltyserved));
            return;
        }
        notwaiting();
        answer(withorigin(hub_, route, parser_->get(), stream_.istls()));
    }

    void on_penaltyserved(error_code error) {
        if (error || waitingkey_ == 0) {
            do_close();
            return;
        }
        notwaiting();
        answer(Route{RouteKind::kUnauthorized});
    }

    // Hands the connection to a viewer when `route` streams, else answers the request just read
    // as answerfor() says.
    void answer(const Route& route) {
        if (route.kind == RouteKind::kStream && !askedforhead()) {
            std::make_shared<MjpegViewer>(hub_, hub_.cameras[route.camera], std::move(stream_))
                ->start();
        } else if (route.kind == RouteKind::kStream) {
            do_writestreamhead();
        } else if (route.kind == RouteKind::kEvents && !askedforhead()) {
            starteventviewer(hub_, route, requestfacts(parser_->get()).authorization,
                             std::move(stream_));
        } else if (route.kind == RouteKind::kWebSocket) {
            startwebsocketviewer(hub_, hub_.cameras[route.camera], std::move(stream_),
                                 parser_->release());
        } else if (isplayback(route.kind)) {
            std::visit([this](auto&& answer) { do_write(std::move(answer), keepalive()); },
                       answerplayback(hub_, route, parser_->get()));
        } else {
            do_write(answerfor(hub_, route, parser_->get()), keepalive());
        }
    }

    bool keepalive() const { return parser_->get().keep_alive(); }

    // True when the request just read is a HEAD: its answer is GET's without the body.
    bool askedforhead() const {
        return parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
    }

    // The head of /stream.mjpg alone; the connection then ends, as the stream's would.
    void do_writestreamhead() {
        streamhead_ = mjpegresponsehead();
        beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
        asio::async_write(stream_, asio::buffer(streamhead_), bind(&HttpSession::on_write, false));
    }

    // Writes `answer` (its head alone for HEAD, Content-Length still the body's); then reads the
    // next request when `keepalive`, else closes.
    void do_write(Answer&& answer, bool keepalive) {
        answer.keep_alive(keepalive);
        answer.prepare_payload();
        if (askedforhead()) {
            const size_t length = answer.body().size();
            answer.body().clear();
            answer.content_length(length);
        }
        answer_ = std::move(answer);
        beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
        http::async_write(stream_, answer_, bind(&HttpSession::on_write, keepalive));
    }

    // Writes `answer`, its body read from its file a piece at a time, as do_write() above.
    void do_write(FileAnswer&& answer, bool keepalive) {
        answer.keep_alive(keepalive);
        sendfile(stream_, std::move(answer), askedforhead(),
                 bind(&HttpSession::on_write, keepalive));
    }

    void on_write(bool keepalive, error_code error, size_t) {
        if (error == beast::error::timeout) {
            hub_.fail(FailKind::kWrite);
        }
        if (error || !keepalive || hub_.stopping) {
            do_close();
        } else {
            do_read();
        }
    }

    // The end of the connection, after its last answer.
    void do_close() {
        if (closing_) {
            return;  // a TLS shutdown is under way
        }
        closing_ = true;
        notwaiting();
        if (stream_.istls() && beast::get_lowest_layer(stream_).socket().is_open()) {
            beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
            stream_.async_shutdown(bind(&HttpSession::on_shutdown));
            return;
        }
        error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
        beast::get_lowest_layer(stream_).close();
    }

    void on_shutdown(error_code) { closeconnection(stream_); }

    HubState& hub_;
    const std::string peer_;
    ViewerStream stream_;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    Answer answer_;             // being written
    std::string streamhead_;    // being written, for a HEAD of /stream.mjpg
    asio::steady_timer timer_;  // holds back a refusal
    uint64_t waitingkey_ = 0;   // in hub_.waiting while not 0
    uint64_t hashticket_ = 0;   // in hub_.hashes or being hashed while not 0
    bool closing_ = false;      // do_close() has begun: nothing more is read or written
};

}  // namespace

void starthttpsession(HubState& hub, tcp::socket&& socket) {
    std::make_shared<HttpSession>(hub, std::move(socket))->start();
}
