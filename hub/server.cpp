// The viewers' side of the hub: one event loop that accepts every connection, answers its
// requests and streams MJPEG and WebSocket to it, over plain TCP or TLS.
//
// One object per connection owns its stream and keeps itself alive through the handlers it has
// pending: HttpSession reads requests and answers them, then hands its stream over to an
// MjpegViewer or WsViewer for good. Each writes one thing at a time and keeps what is to follow
// in a small queue of its own, the newest picture replacing what a slow viewer has not taken.
#include "hub/server.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "common/result.h"
#include "hub/backlog.h"
#include "hub/hashqueue.h"
#include "hub/livepicture.h"
#include "hub/mjpeg.h"
#include "hub/origin.h"
#include "hub/request.h"
#include "hub/routing.h"
#include "hub/waiting.h"

#ifdef ORRELIN_HAVE_TLS
#include <boost/beast/ssl.hpp>
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(5);      // to send a whole request (and TLS)
constexpr auto kWriteTimeout = std::chrono::seconds(10);       // for one write to be taken
constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // after a failed accept
constexpr auto kWebSocketIdle = std::chrono::seconds(20);  // a silent peer is pinged, then closed
constexpr size_t kWebSocketReadLimit = 4096;               // what a viewer may send us at once
constexpr uint16_t kHighestCloseCode = 4999;  // codes above are not allowed on the wire
// The one text message of /ws: sent to a viewer that joins before the server's first keyframe.
constexpr std::string_view kNoPictureNotice =
    "No picture yet: waiting for the server's first keyframe.";

using PlainStream = beast::tcp_stream;
#ifdef ORRELIN_HAVE_TLS
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
#endif

template <class Stream>
constexpr bool istls() {
#ifdef ORRELIN_HAVE_TLS
    return std::is_same_v<Stream, TlsStream>;
#else
    return false;
#endif
}

// A streaming viewer as the loop sees it.
class Viewer {
  public:
    virtual ~Viewer() = default;
    virtual void deliver(const FramePtr& frame) = 0;
    virtual void close() = 0;
};

// A connection that has not finished its request yet.
class Waiting {
  public:
    virtual ~Waiting() = default;
    virtual void evict() = 0;
};

}  // namespace

// Everything the loop shares between connections. Lives on the loop thread only, but for the
// hashing thread, which reads the settings and takes from the queue of hashes alone.
struct HubState {
    HubState(asio::io_context& loop, ServerSettings settings, HubCounters& counters)
        : loop(loop),
          settings(std::move(settings)),
          counters(counters),
          acceptor(loop),
          relayacceptor(loop) {}

    // The viewers --max-viewers counts: the relay's have a limit of their own.
    int streamingviewers() const { return counters.mjpegviewers + counters.wsviewers; }

    // Registers a connection from `peer` that waits for its request, closing another when there
    // are as many as allowed (WaitingConnections says which). The key to forget it by.
    uint64_t addwaiting(const std::string& peer, const std::shared_ptr<Waiting>& connection) {
        std::vector<std::weak_ptr<Waiting>> evicted;
        const uint64_t key = waiting.add(failingnetwork(peer), connection, &evicted);
        for (const std::weak_ptr<Waiting>& entry : evicted) {
            ++counters.evictedwaiting;
            if (const std::shared_ptr<Waiting> connection = entry.lock()) {
                connection->evict();
            }
        }
        return key;
    }

    StatsSnapshot snapshot() const {
        StatsSnapshot stats;
        if (settings.describeupstream) {
            settings.describeupstream(&stats);
        }
        readcounters(counters, &stats);
        if (current) {
            stats.width = current->width;
            stats.height = current->height;
        }
        return stats;
    }

    asio::io_context& loop;
    const ServerSettings settings;
    HubCounters& counters;
    tcp::acceptor acceptor;
    tcp::acceptor relayacceptor;  // open only with a relay endpoint
    bool stopping = false;
    FramePtr current;     // the last frame from upstream, null before the first
    JoinBacklog backlog;  // what rebuilds the current picture for a joining WebSocket viewer
    std::set<std::shared_ptr<Viewer>> viewers;  // every streaming viewer
    // Connections waiting for their request.
    WaitingConnections<std::weak_ptr<Waiting>> waiting{kMaxWaitingConnections};
    HashQueue hashes;  // the passwords waiting for the hashing thread
    // Hashes passwords off the loop, one at a time: each takes tens of milliseconds, which the
    // viewers would otherwise wait through. Joined by stop(); last, so that it goes first.
    asio::thread_pool hashing{1};
};

namespace {

// Closes the connection under `stream` at once; its pending operations end with an error.
template <class Stream>
void closeconnection(Stream& stream) {
    error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream).close();
}

// Streams /stream.mjpg: the response head, then one part for every picture, the newest picture
// replacing the one a slow viewer has not been sent yet.
template <class Stream>
class MjpegViewer : public Viewer, public std::enable_shared_from_this<MjpegViewer<Stream>> {
  public:
    MjpegViewer(HubState& hub, Stream&& stream) : hub_(hub), stream_(std::move(stream)) {}

    void start() {
        hub_.viewers.insert(this->shared_from_this());
        ++hub_.counters.mjpegviewers;
        // The read, started first, keeps no time: the stream lasts however long no picture
        // comes. Each write must be taken within its own.
        beast::get_lowest_layer(stream_).expires_never();
        readuntilclosed();
        head_ = mjpegresponsehead();
        writing_ = true;
        beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
        asio::async_write(
            stream_, asio::buffer(head_),
            [self = this->shared_from_this()](error_code error, size_t) { self->written(error); });
        if (hub_.current) {
            pending_ = hub_.current;
        }
    }

    void deliver(const FramePtr& frame) override {
        if (closed_) {
            return;
        }
        if (writing_) {
            hub_.counters.skippedmjpeg += pending_ ? 1 : 0;
            pending_ = frame;
            return;
        }
        write(frame);
    }

    void close() override {
        if (closed_) {
            return;
        }
        closed_ = true;
        --hub_.counters.mjpegviewers;
        closeconnection(stream_);
        hub_.viewers.erase(this->shared_from_this());
    }

  private:
    void write(const FramePtr& frame) {
        jpeg_ = hub_.settings.picture->jpeg();  // the newest picture's, which `frame` is or led to
        if (jpeg_.empty()) {
            return;  // the encoder failed; the next picture may do
        }
        sending_ = frame;
        partheader_ = mjpegpartheader(jpeg_.size);
        const std::array<asio::const_buffer, 3> buffers{
            asio::buffer(partheader_), asio::buffer(jpeg_.data, jpeg_.size),
            asio::buffer(kMjpegPartEnd.data(), kMjpegPartEnd.size())};
        writing_ = true;
        beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
        asio::async_write(
            stream_, buffers,
            [self = this->shared_from_this()](error_code error, size_t) { self->written(error); });
    }

    void written(error_code error) {
        writing_ = false;
        sending_.reset();
        jpeg_ = {};
        beast::get_lowest_layer(stream_).expires_never();
        if (error) {
            close();
            return;
        }
        if (pending_ && !closed_) {
            FramePtr next = std::move(pending_);
            pending_.reset();
            write(next);
        }
    }

    // A viewer sends nothing more: whatever comes is passed over, and the end of its
    // connection ends the stream, even while no picture comes.
    void readuntilclosed() {
        stream_.async_read_some(asio::buffer(discard_),
                                [self = this->shared_from_this()](error_code error, size_t) {
                                    if (error) {
                                        self->close();
                                    } else if (!self->closed_) {
                                        self->readuntilclosed();
                                    }
                                });
    }

    HubState& hub_;
    Stream stream_;
    std::string head_;
    std::string partheader_;  // of the part being written
    JpegStream jpeg_;         // of the part being written
    FramePtr sending_;        // the frame being written
    FramePtr pending_;        // the newest picture not yet written
    bool writing_ = false;
    bool closed_ = false;
    std::array<char, 512> discard_{};
};

// Streams frame messages, each one as it came, after what rebuilds the current picture; a viewer
// that falls behind is sent a fresh keyframe instead. Over WebSocket (/ws, `Channel` a
// websocket::stream, one binary message per frame message) or on the relay port (`Channel` a
// plain TCP stream carrying the server's own protocol, back to back).
template <class Channel>
class MessageViewer : public Viewer, public std::enable_shared_from_this<MessageViewer<Channel>> {
  public:
    template <class Stream>
    MessageViewer(HubState& hub, Stream&& stream)
        : hub_(hub), channel_(std::move(stream)), queue_({}) {}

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
                channel_.async_close(
                    websocket::close_code::protocol_error,
                    [self = this->shared_from_this()](error_code) { self->close(); });
            }
        });
        channel_.async_accept(request, [self = this->shared_from_this()](error_code error) {
            self->accepted(error);
        });
    }

    // Streams at once: the relay's peer sends nothing first.
    void start() {
        static_assert(!kWebSocket);
        accepted({});
    }

    void deliver(const FramePtr& frame) override {
        if (closed_) {
            return;
        }
        const uint64_t before = queue_.skipped();
        queue_.push(frame, hub_.backlog.keyframebytes());
        skippedcounter() += queue_.skipped() - before;
        if (!writing_) {
            sendnext();
        }
    }

    void close() override {
        if (closed_) {
            return;
        }
        closed_ = true;
        --viewercounter();
        closeconnection(beast::get_lowest_layer(channel_));
        hub_.viewers.erase(this->shared_from_this());
    }

  private:
    static constexpr bool kWebSocket = !std::is_same_v<Channel, PlainStream>;

    std::atomic<int>& viewercounter() {
        return kWebSocket ? hub_.counters.wsviewers : hub_.counters.relayviewers;
    }
    std::atomic<uint64_t>& skippedcounter() {
        return kWebSocket ? hub_.counters.skippedws : hub_.counters.skippedrelay;
    }

    void accepted(error_code error) {
        if (error || hub_.stopping) {
            closeconnection(beast::get_lowest_layer(channel_));
            return;
        }
        ++viewercounter();
        hub_.viewers.insert(this->shared_from_this());
        queue_ = ViewerQueue(hub_.backlog.plan(hub_.current));
        readuntilclosed();
        if constexpr (kWebSocket) {
            if (!hub_.current) {
                tellnopicture();
                return;
            }
        }
        sendnext();
    }

    // Tells a WebSocket viewer that joins before the first keyframe, in one text message, that
    // the picture is not there yet; the frames follow once it is.
    void tellnopicture() {
        writing_ = true;
        channel_.text(true);
        channel_.async_write(asio::buffer(kNoPictureNotice.data(), kNoPictureNotice.size()),
                             [self = this->shared_from_this()](error_code error, size_t) {
                                 self->writing_ = false;
                                 self->channel_.binary(true);
                                 if (error) {
                                     self->close();
                                     return;
                                 }
                                 self->sendnext();
                             });
    }

    void sendnext() {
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
            jpeg_ = hub_.settings.picture->jpeg();
            if (jpeg_.empty()) {
                sendnext();  // the encoder failed: go on without that picture
                return;
            }
            header_ = keyframeheader(jpeg_.size);
            buffers = {asio::buffer(header_), asio::buffer(jpeg_.data, jpeg_.size)};
        }
        writing_ = true;
        auto written = [self = this->shared_from_this()](error_code error, size_t) {
            self->writing_ = false;
            if (error) {
                self->close();
                return;
            }
            self->sending_ = {};
            self->jpeg_ = {};
            if constexpr (!kWebSocket) {
                beast::get_lowest_layer(self->channel_).expires_never();
            }
            self->sendnext();
        };
        if constexpr (kWebSocket) {
            channel_.async_write(buffers, std::move(written));
        } else {
            // The pending read keeps no time; the write must be taken within its own.
            channel_.expires_after(kWriteTimeout);
            asio::async_write(channel_, buffers, std::move(written));
        }
    }

    // What a viewer sends is read and passed over; its close (or a failed ping) ends it.
    void readuntilclosed() {
        auto read = [self = this->shared_from_this()](error_code error, size_t) {
            if (error) {
                self->close();
                return;
            }
            self->received_.clear();
            if (!self->closed_) {
                self->readuntilclosed();
            }
        };
        if constexpr (kWebSocket) {
            channel_.async_read(received_, std::move(read));
        } else {
            channel_.async_read_some(received_.prepare(kWebSocketReadLimit), std::move(read));
        }
    }

    HubState& hub_;
    Channel channel_;
    ViewerQueue queue_;
    Outgoing sending_;             // the message being written, kept alive meanwhile
    std::vector<uint8_t> header_;  // of a keyframe made here
    JpegStream jpeg_;              // its JPEG
    bool writing_ = false;
    bool closed_ = false;
    beast::flat_buffer received_;
};

template <class Stream>
using WsViewer = MessageViewer<websocket::stream<Stream>>;
using RelayViewer = MessageViewer<PlainStream>;

// One connection from its first byte until it is closed or handed to a viewer: the TLS
// handshake, then requests one after another, each answered before the next is read.
template <class Stream>
class HttpSession : public Waiting, public std::enable_shared_from_this<HttpSession<Stream>> {
  public:
    template <class... Arguments>
    HttpSession(HubState& hub, tcp::socket&& socket, Arguments&&... arguments)
        : hub_(hub),
          peer_(peername(socket)),
          stream_(std::move(socket), std::forward<Arguments>(arguments)...),
          timer_(hub.loop) {}

    void start() {
        waitingkey_ = hub_.addwaiting(peer_, this->shared_from_this());
        beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
        if constexpr (istls<Stream>()) {
            stream_.async_handshake(Stream::server,
                                    [self = this->shared_from_this()](error_code error) {
                                        if (error) {
                                            self->end();
                                        } else {
                                            self->readrequest();
                                        }
                                    });
        } else {
            readrequest();
        }
    }

    void evict() override {
        waitingkey_ = 0;
        timer_.cancel();  // a refusal held back ends now
        closeconnection(stream_);
    }

  private:
    static std::string peername(const tcp::socket& socket) {
        error_code error;
        const tcp::endpoint peer = socket.remote_endpoint(error);
        return error ? std::string("unknown") : peer.address().to_string();
    }

    void readrequest() {
        if (waitingkey_ == 0) {
            waitingkey_ = hub_.addwaiting(peer_, this->shared_from_this());
        }
        parser_.emplace();
        limitparser(*parser_);
        beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](error_code error, size_t) {
                             self->requestread(error);
                         });
    }

    void notwaiting() {
        if (waitingkey_ != 0) {
            hub_.waiting.remove(waitingkey_);
            waitingkey_ = 0;
        }
    }

    void requestread(error_code error) {
        if (error == http::error::header_limit) {
            notwaiting();
            respond(plainresponse(431, "The request's headers are too long.\n"), false);
            return;
        }
        if (error == http::error::end_of_stream || error == beast::error::timeout ||
            error == asio::error::operation_aborted || hub_.stopping) {
            end();
            return;
        }
        if (error) {
            notwaiting();
            respond(plainresponse(400, "The request could not be read.\n"), false);
            return;
        }
        const RequestFacts facts = requestfacts(parser_->get());
        Authenticator& auth = *hub_.settings.auth;
        if (auth.needshash(facts.authorization, peer_)) {
            queuehash(std::string(facts.authorization));
            return;
        }
        route(routerequest(facts, limits(), auth, peer_));
    }

    // Queues the hash that judges this request's credentials, to be made on the hashing thread;
    // the request is routed on the loop once it is made, with the limits as they are then.
    // Refused at once when the queue has no room for it.
    void queuehash(std::string authorization) {
        notwaiting();  // the queue bounds the connections waiting in it
        const unsigned failures = hub_.settings.auth->beginhash(peer_);
        auto self = this->shared_from_this();
        hashticket_ = hub_.hashes.push(
            failingnetwork(peer_), failures,
            [self, authorization = std::move(authorization)] {
                const bool allowed =
                    self->hub_.settings.auth->finishhash(authorization, self->peer_);
                asio::post(self->hub_.loop, [self, allowed] { self->hashed(allowed); });
            },
            [self] { asio::post(self->hub_.loop, [self] { self->hashrefused(); }); });
        if (hashticket_ == 0) {
            hashrefused();
            return;
        }
        asio::post(hub_.hashing, [&hub = hub_] {
            if (const HashQueue::Job hash = hub.hashes.pop()) {
                hash();
            }
        });
        watchwhilehashing(hashticket_);
    }

    // Notices the peer leaving while its hash waits, and drops the hash. A request sent on before
    // the answer ends the watch.
    void watchwhilehashing(uint64_t ticket) {
        beast::get_lowest_layer(stream_).socket().async_wait(
            tcp::socket::wait_read, [self = this->shared_from_this(), ticket](error_code error) {
                if (self->hashticket_ != ticket) {
                    return;  // hashed meanwhile
                }
                error_code failed;
                const size_t unread =
                    beast::get_lowest_layer(self->stream_).socket().available(failed);
                if (!error && !failed && unread > 0) {
                    return;
                }
                if (self->hub_.hashes.cancel(ticket)) {
                    ++self->hub_.counters.droppedhashes;
                }
                self->hashticket_ = 0;
                self->end();
            });
    }

    void hashed(bool allowed) {
        hashticket_ = 0;
        if (!beast::get_lowest_layer(stream_).socket().is_open() || hub_.stopping) {
            end();  // gone or stopped meanwhile
            return;
        }
        waitingkey_ = hub_.addwaiting(peer_, this->shared_from_this());
        route(routerequest(requestfacts(parser_->get()), limits(), allowed));
    }

    // Too many hashes wait: this one is not made.
    void hashrefused() {
        hashticket_ = 0;
        ++hub_.counters.refusedlogins;
        if (!beast::get_lowest_layer(stream_).socket().is_open() || hub_.stopping) {
            end();
            return;
        }
        answer(Route{RouteKind::kHashesBusy}, parser_->get());
    }

    // The hub's limits as they are now.
    HubLimits limits() const {
        HubLimits limits;
        limits.viewers = hub_.streamingviewers();
        limits.maxviewers = hub_.settings.maxviewers;
        limits.havepicture = hub_.current != nullptr;
        return limits;
    }

    // Answers the request just read by its route; a refusal for want of credentials waits out
    // the peer's penalty first.
    void route(const Route& route) {
        const Request& request = parser_->get();
        if (route.kind == RouteKind::kUnauthorized) {
            // Held back by the peer's recent failures; still counted as waiting meanwhile, and
            // the first to make room.
            hub_.waiting.hold(waitingkey_);
            timer_.expires_after(hub_.settings.auth->penalty(peer_));
            timer_.async_wait([self = this->shared_from_this()](error_code error) {
                if (error || self->waitingkey_ == 0) {
                    self->end();
                    return;
                }
                self->notwaiting();
                auto response = plainresponse(401, refusalfor(RouteKind::kUnauthorized).body);
                response.set(http::field::www_authenticate, Authenticator::kChallenge);
                self->respond(std::move(response), self->parser_->get().keep_alive());
            });
            return;
        }
        notwaiting();
        answer(route.kind == RouteKind::kWebSocket && !fromallowedorigin(request)
                   ? Route{RouteKind::kForeignOrigin}
                   : route,
               request);
    }

    // True when a WebSocket upgrade comes from a page the hub may serve it to; counts a refusal.
    bool fromallowedorigin(const Request& request) {
        const auto origin = request[http::field::origin];
        const auto host = request[http::field::host];
        if (originallowed(std::string_view(origin.data(), origin.size()),
                          std::string_view(host.data(), host.size()), istls<Stream>(),
                          hub_.settings.alloworigins)) {
            return true;
        }
        ++hub_.counters.refusedorigins;
        return false;
    }

    void answer(const Route& route, const Request& request) {
        const bool keepalive = request.keep_alive();
        switch (route.kind) {
            case RouteKind::kStream:
                if (askedforhead()) {
                    sendstreamhead();
                    return;
                }
                std::make_shared<MjpegViewer<Stream>>(hub_, std::move(stream_))->start();
                return;
            case RouteKind::kWebSocket:
                std::make_shared<WsViewer<Stream>>(hub_, std::move(stream_))
                    ->start(parser_->release());
                return;
            case RouteKind::kSnapshot: {
                const JpegStream jpeg = hub_.settings.picture->jpeg();
                if (jpeg.empty()) {
                    // None since a keyframe the hub had no memory for, or the encoder failed.
                    answer(Route{RouteKind::kNoPicture}, request);
                    return;
                }
                respond(response("image/jpeg", std::string(jpeg.data, jpeg.data + jpeg.size)),
                        keepalive);
                return;
            }
            case RouteKind::kStats:
                respond(response("application/json", renderstatsjson(hub_.snapshot())), keepalive);
                return;
            case RouteKind::kMetrics:
                respond(response("text/plain; version=0.0.4; charset=utf-8",
                                 rendermetrics(hub_.snapshot())),
                        keepalive);
                return;
            case RouteKind::kAsset:
                respond(
                    response(std::string(route.asset->contenttype), std::string(route.asset->body)),
                    keepalive);
                return;
            default:
                break;
        }
        auto refused = plainresponse(refusalfor(route.kind).status, refusalfor(route.kind).body);
        if (route.kind == RouteKind::kNotAllowed) {
            refused.set(http::field::allow, "GET, HEAD");
        }
        if (route.kind == RouteKind::kBusy || route.kind == RouteKind::kNoPicture ||
            route.kind == RouteKind::kHashesBusy) {
            refused.set(http::field::retry_after, "1");
        }
        respond(std::move(refused), keepalive);
    }

    static http::response<http::string_body> response(std::string contenttype, std::string body) {
        http::response<http::string_body> answer{http::status::ok, 11};
        answer.set(http::field::server, "OrrelinHub");
        answer.set(http::field::content_type, contenttype);
        answer.set(http::field::cache_control, "no-cache, no-store");
        answer.body() = std::move(body);
        return answer;
    }

    static http::response<http::string_body> plainresponse(int status, std::string_view body) {
        auto answer = response("text/plain; charset=utf-8", std::string(body));
        answer.result(static_cast<unsigned>(status));
        return answer;
    }

    // True when the request just read is a HEAD: its answer is GET's without the body.
    bool askedforhead() const {
        return parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
    }

    // The head of /stream.mjpg alone; the connection then ends, as the stream's would.
    void sendstreamhead() {
        auto head = std::make_shared<std::string>(mjpegresponsehead());
        beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
        asio::async_write(
            stream_, asio::buffer(*head),
            [self = this->shared_from_this(), head](error_code, size_t) { self->end(); });
    }

    // Writes `answer` (its head alone for HEAD, Content-Length still the body's); then reads the
    // next request when `keepalive`, else closes.
    void respond(http::response<http::string_body>&& answer, bool keepalive) {
        answer.keep_alive(keepalive);
        answer.prepare_payload();
        if (askedforhead()) {
            const size_t length = answer.body().size();
            answer.body().clear();
            answer.content_length(length);
        }
        answer_ = std::move(answer);
        beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
        http::async_write(stream_, answer_,
                          [self = this->shared_from_this(), keepalive](error_code error, size_t) {
                              if (error || !keepalive || self->hub_.stopping) {
                                  self->end();
                              } else {
                                  self->readrequest();
                              }
                          });
    }

    // The end of the connection, after its last answer.
    void end() {
        notwaiting();
        if constexpr (istls<Stream>()) {
            if (beast::get_lowest_layer(stream_).socket().is_open()) {
                beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
                stream_.async_shutdown([self = this->shared_from_this()](error_code) {
                    closeconnection(self->stream_);
                });
                return;
            }
        }
        error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
        beast::get_lowest_layer(stream_).close();
    }

    HubState& hub_;
    const std::string peer_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    http::response<http::string_body> answer_;  // being written
    asio::steady_timer timer_;                  // holds back a refusal
    uint64_t waitingkey_ = 0;                   // in hub_.waiting while not 0
    uint64_t hashticket_ = 0;                   // in hub_.hashes or being hashed while not 0
};

// Keeps what the system queues for `socket` small, so that a slow viewer is sent the newest
// picture once it can take one, and sends each write at once.
void keepsendbuffersmall(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
    socket.set_option(tcp::no_delay(true), ignored);
}

// Accepts connections on `acceptor` one after another, each handed to `take` with a small send
// buffer.
template <class Take>
void acceptnext(const std::shared_ptr<HubState>& hub, tcp::acceptor& acceptor, Take take) {
    acceptor.async_accept([hub, &acceptor, take](error_code error, tcp::socket socket) {
        if (hub->stopping) {
            return;
        }
        if (error) {
            // Out of descriptors, most likely: a pause lets connections close meanwhile.
            auto pause = std::make_shared<asio::steady_timer>(hub->loop, kAcceptPause);
            pause->async_wait(
                [hub, &acceptor, take, pause](error_code) { acceptnext(hub, acceptor, take); });
            return;
        }
        keepsendbuffersmall(socket);
        take(std::move(socket));
        acceptnext(hub, acceptor, take);
    });
}

// A viewer's connection: a session of its own reads its requests.
void takeviewer(const std::shared_ptr<HubState>& hub, tcp::socket socket) {
#ifdef ORRELIN_HAVE_TLS
    if (hub->settings.tls) {
        std::make_shared<HttpSession<TlsStream>>(*hub, std::move(socket), *hub->settings.tls)
            ->start();
        return;
    }
#endif
    std::make_shared<HttpSession<PlainStream>>(*hub, std::move(socket))->start();
}

// A relay connection: streamed at once, or closed when there are as many relay viewers as
// allowed.
void takerelay(const std::shared_ptr<HubState>& hub, tcp::socket socket) {
    if (hub->counters.relayviewers < hub->settings.maxrelayviewers) {
        std::make_shared<RelayViewer>(*hub, PlainStream(std::move(socket)))->start();
    } else {
        ++hub->counters.refusedrelay;
    }
}

}  // namespace

HubServer::HubServer(asio::io_context& loop, ServerSettings settings, HubCounters& counters)
    : state_(std::make_shared<HubState>(loop, std::move(settings), counters)) {}

HubServer::~HubServer() = default;

namespace {

// `endpoint` as a user writes it: "127.0.0.1:8080", "[::1]:8080".
std::string endpointtext(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

// Opens `acceptor` listening at `endpoint`, for viewers or `forwhom`. 0; or 1 after a line
// naming the failed step and one naming the address ("Cannot listen on ADDRESS for the relay.").
int listenat(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, const char* forwhom) {
    error_code error;
    const char* step = "open()";
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
        step = "setsockopt()";
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        step = "bind()";
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        step = "listen()";
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        printf("%s failed: %s.\n", step, error.message().c_str());
        printf("Cannot listen on %s%s.\n", endpointtext(endpoint).c_str(), forwhom);
        return kFailure;
    }
    return kSuccess;
}

}  // namespace

int HubServer::open() {
    if (listenat(state_->acceptor, state_->settings.endpoint, "") != kSuccess) {
        return kFailure;
    }
    if (state_->settings.relay &&
        listenat(state_->relayacceptor, *state_->settings.relay, " for the relay") != kSuccess) {
        return kFailure;
    }
    const std::shared_ptr<HubState> hub = state_;
    acceptnext(hub, hub->acceptor,
               [hub](tcp::socket socket) { takeviewer(hub, std::move(socket)); });
    if (hub->settings.relay) {
        acceptnext(hub, hub->relayacceptor,
                   [hub](tcp::socket socket) { takerelay(hub, std::move(socket)); });
    }
    return kSuccess;
}

uint16_t HubServer::port() const {
    error_code error;
    return state_->acceptor.local_endpoint(error).port();
}

uint16_t HubServer::relayport() const {
    error_code error;
    return state_->relayacceptor.local_endpoint(error).port();
}

void HubServer::publish(FramePtr frame) {
    HubState& hub = *state_;
    if (hub.stopping) {
        return;
    }
    hub.current = frame;
    hub.backlog.add(frame);
    const std::vector<std::shared_ptr<Viewer>> viewers(hub.viewers.begin(), hub.viewers.end());
    for (const std::shared_ptr<Viewer>& viewer : viewers) {
        viewer->deliver(frame);
    }
}

void HubServer::stop() {
    HubState& hub = *state_;
    hub.stopping = true;
    error_code ignored;
    hub.acceptor.close(ignored);
    hub.relayacceptor.close(ignored);
    // The hashes not begun are dropped; the one being made ends while the loop is still there.
    hub.hashing.stop();
    hub.hashing.join();
    hub.hashes.clear();
    const std::vector<std::shared_ptr<Viewer>> viewers(hub.viewers.begin(), hub.viewers.end());
    for (const std::shared_ptr<Viewer>& viewer : viewers) {
        viewer->close();
    }
    for (const std::weak_ptr<Waiting>& entry : hub.waiting.takeall()) {
        if (const std::shared_ptr<Waiting> connection = entry.lock()) {
            connection->evict();
        }
    }
}
