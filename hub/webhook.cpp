// Webhooks: every event's start and end POSTed as its JSON to each URL given, on a thread of
// their own, in order per URL, retried a few times, never holding up the caller.
#include "hub/webhook.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "hub/base64.h"
#include "hub/viewerstream.h"
#include "hub/webhookurl.h"

namespace http = beast::http;

namespace {

// A receiver's answer is read only for its status: its body is bounded so that none fills memory.
constexpr uint64_t kAnswerLimit = 64 * 1024;

// One event's start or end, waiting to be POSTed.
struct Delivery {
    uint64_t id = 0;
    const char* phase = "start";
    std::string body;
};

// How a try ended: empty when the receiver answered 2xx, else the failed step and why.
using TryDone = std::function<void(const std::string& error)>;

// One try of one delivery over one connection: resolve, connect, (TLS handshake,) write, read.
// The stream's deadline, set once the address is known, bounds the whole try.
class Attempt : public std::enable_shared_from_this<Attempt> {
  public:
    // Over `stream`, TLS or plain as the URL says, not connected yet.
    Attempt(const WebhookUrl& url, std::chrono::milliseconds timeout, const std::string& body,
            TryDone done, asio::io_context& loop, ViewerStream&& stream)
        : url_(url),
          timeout_(timeout),
          done_(std::move(done)),
          resolver_(loop),
          stream_(std::move(stream)) {
        request_.method(http::verb::post);
        request_.target(url.target);
        request_.version(11);
        request_.set(http::field::host, url.host + ":" + std::to_string(url.port));
        request_.set(http::field::user_agent, "OrrelinHub");
        request_.set(http::field::content_type, "application/json");
        request_.set(http::field::connection, "close");
        if (!url.user.empty()) {
            request_.set(http::field::authorization,
                         "Basic " + encodebase64(url.user + ":" + url.password));
        }
        request_.body() = body;
        request_.prepare_payload();
        parser_.body_limit(kAnswerLimit);
    }

    void run() { do_resolve(); }

  private:
    void do_resolve() {
        resolver_.async_resolve(url_.host, std::to_string(url_.port),
                                beast::bind_front_handler(&Attempt::on_resolve, self()));
    }

    void on_resolve(beast::error_code error, const tcp::resolver::results_type& addresses) {
        if (error) {
            return fail("resolving " + url_.host, error);
        }
        beast::get_lowest_layer(stream_).expires_after(timeout_);
        beast::get_lowest_layer(stream_).async_connect(
            addresses, beast::bind_front_handler(&Attempt::on_connect, self()));
    }

    void on_connect(beast::error_code error, const tcp::endpoint&) {
        if (error) {
            return fail("connecting", error);
        }
        if (stream_.istls()) {
            do_handshake();
        } else {
            do_write();
        }
    }

    // The certificate is checked against the system's store and the URL's host (name or
    // address); a name is also sent as SNI, so that a receiver with many names picks its own.
    void do_handshake() {
        if (const error_code failed = stream_.verifyhost(url_.host)) {
            return fail("SSL_set_tlsext_host_name", failed);
        }
        stream_.async_handshake(asio::ssl::stream_base::client,
                                beast::bind_front_handler(&Attempt::on_handshake, self()));
    }

    void on_handshake(beast::error_code error) {
        if (error) {
            return fail("the TLS handshake", error);
        }
        do_write();
    }

    void do_write() {
        http::async_write(stream_, request_, beast::bind_front_handler(&Attempt::on_write, self()));
    }

    void on_write(beast::error_code error, size_t) {
        if (error) {
            return fail("sending", error);
        }
        do_read();
    }

    void do_read() {
        http::async_read(stream_, buffer_, parser_,
                         beast::bind_front_handler(&Attempt::on_read, self()));
    }

    void on_read(beast::error_code error, size_t) {
        if (error) {
            return fail("reading the answer", error);
        }
        const unsigned status = parser_.get().result_int();
        done_(status / 100 == 2 ? std::string() : "answered " + std::to_string(status));
    }

    void fail(const std::string& step, const beast::error_code& error) {
        done_(step + ": " + (error == beast::error::timeout ? "timed out" : error.message()));
    }

    std::shared_ptr<Attempt> self() { return this->shared_from_this(); }

    const WebhookUrl& url_;
    const std::chrono::milliseconds timeout_;
    TryDone done_;
    tcp::resolver resolver_;
    ViewerStream stream_;
    http::request<http::string_body> request_;
    beast::flat_buffer buffer_;
    http::response_parser<http::string_body> parser_;
};

}  // namespace

// One URL: its deliveries queue here, and its own loop on its own thread makes them, one at a
// time, so that they arrive in order and a slow receiver holds up no other.
struct WebhookTeller::Target {
    Target(WebhookUrl parsed, const WebhookSettings& settings)
        : url(std::move(parsed)), settings(settings) {
        tls.set_default_verify_paths();  // the system's store; SSL_CERT_FILE names another
    }

    // Any thread: queues one delivery, dropping the oldest waiting one when the queue is full.
    void enqueue(Delivery delivery) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (queue.size() >= settings.queuelimit) {
            queue.pop_front();
            ++dropped;
        }
        queue.push_back(std::move(delivery));
        if (!busy) {
            busy = true;
            asio::post(loop, [this] { do_next(); });
        }
    }

    // The loop's thread from here on.
    void do_next() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (queue.empty()) {
                busy = false;
                return;
            }
            current = std::move(queue.front());
            queue.pop_front();
        }
        do_try(1);
    }

    void do_try(int attempt) {
        TryDone done = [this, attempt](const std::string& error) { on_tried(attempt, error); };
        const std::chrono::milliseconds timeout(settings.timeoutms);
        ViewerStream stream =
            url.https ? ViewerStream(tcp::socket(loop), tls) : ViewerStream(tcp::socket(loop));
        std::make_shared<Attempt>(url, timeout, current.body, std::move(done), loop,
                                  std::move(stream))
            ->run();
    }

    void on_tried(int attempt, const std::string& error) {
        if (error.empty()) {
            ++delivered;
            return do_next();
        }
        if (attempt >= settings.tries) {
            ++failed;
            printf("Gave up the webhook %s for event %llu's %s after %d tries: %s.\n",
                   shownurl(url).c_str(), static_cast<unsigned long long>(current.id),
                   current.phase, attempt, error.c_str());
            return do_next();
        }
        backoff.expires_after(std::chrono::milliseconds(settings.backoffms << (attempt - 1)));
        backoff.async_wait([this, attempt](beast::error_code waited) {
            if (!waited) {
                do_try(attempt + 1);
            }
        });
    }

    const WebhookUrl url;
    const WebhookSettings settings;
    asio::ssl::context tls{asio::ssl::context::tls_client};  // outlives the loop's connections
    asio::io_context loop{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
    asio::steady_timer backoff{loop};
    std::mutex mutex;  // guards queue and busy
    std::deque<Delivery> queue;
    bool busy = false;  // a delivery is being made or posted
    Delivery current;   // the loop's: the delivery being made
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> dropped{0};
    std::thread thread;
};

std::unique_ptr<WebhookTeller> WebhookTeller::start(const WebhookSettings& settings) {
    std::unique_ptr<WebhookTeller> teller(new WebhookTeller());
    for (const std::string& text : settings.urls) {
        WebhookUrl url;
        if (!parsewebhookurl(text, &url)) {  // not printed: it may hold a password
            printf("Cannot read a webhook URL: give http:// or https://HOST[:PORT][/PATH].\n");
            return nullptr;
        }
        teller->targets_.push_back(std::make_unique<Target>(std::move(url), settings));
    }
    for (const std::unique_ptr<Target>& target : teller->targets_) {
        target->thread = std::thread([&loop = target->loop] { loop.run(); });
    }
    return teller;
}

WebhookTeller::~WebhookTeller() {
    for (const std::unique_ptr<Target>& target : targets_) {
        target->loop.stop();
        target->thread.join();
    }
}

void WebhookTeller::onevent(const MotionEvent& event) {
    const char* phase = event.phase == MotionEvent::Phase::kStart ? "start" : "end";
    const std::string body = eventjson(event);
    for (const std::unique_ptr<Target>& target : targets_) {
        target->enqueue({event.id, phase, body});
    }
}

WebhookCounts WebhookTeller::counts() const {
    WebhookCounts counts;
    for (const std::unique_ptr<Target>& target : targets_) {
        counts.delivered += target->delivered;
        counts.failed += target->failed;
        counts.dropped += target->dropped;
    }
    return counts;
}
