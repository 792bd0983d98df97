// The hub's one connection to the server: read on a thread of its own by the client's reader,
// retried with a back-off whenever the server is not there, goes away or sends a bad message.
#include "hub/upstream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/framereceiver.h"
#include "common/netutil.h"
#include "common/result.h"
#include "common/serverbusy.h"
#include "common/wire.h"

namespace {

constexpr int kFirstBackoffMs = 1000;
constexpr int kLongestBackoffMs = 10000;

// The picture the hub starts from, before any message: the client's default size.
constexpr int kStartWidth = 640;
constexpr int kStartHeight = 480;

}  // namespace

int backoffmilliseconds(int failures) {
    int wait = kFirstBackoffMs;
    for (int i = 1; i < failures && wait < kLongestBackoffMs; ++i) {
        wait *= 2;
    }
    return std::min(wait, kLongestBackoffMs);
}

Upstream::Upstream(std::string host, uint16_t port, int quality, std::function<void(FramePtr)> sink)
    : host_(std::move(host)),
      port_(port),
      sink_(std::move(sink)),
      picture_(quality, &counters_.jpegencodes),
      receiver_(std::make_unique<FrameReceiver>()) {}

Upstream::~Upstream() {
    stop();
}

void Upstream::start() {
    thread_ = std::thread([this] { run(); });
}

void Upstream::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        if (socket_ != kInvalidSocket) {
            shutdownboth(socket_);  // the blocked receive returns; the thread closes the socket
        }
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

UpstreamStatus Upstream::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void Upstream::setstate(UpstreamState state, const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.state = state;
    if (!error.empty()) {
        status_.lasterror = error;
    }
}

bool Upstream::stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void Upstream::run() {
    int failures = 0;
    bool connectedbefore = false;
    for (;;) {
        setstate(UpstreamState::kConnecting, "");
        Socket sock = kInvalidSocket;
        std::string error;
        if (openingsteps(&sock) != kSuccess) {
            error = "opening a socket failed";
        } else {
            keepconnectionalive(sock);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                socket_ = stopping_ ? kInvalidSocket : sock;
            }
            if (socket_ == kInvalidSocket || connectipv4(sock, host_.c_str(), port_) != 0) {
                // Never connected: nothing to shut down.
                abandonsocket(sock, "connect() failed.\n");
                sock = kInvalidSocket;
                error = "connect() failed";
            } else {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    status_.reconnects += connectedbefore ? 1 : 0;
                    status_.lasterror.clear();
                }
                connectedbefore = true;
                printf("Connected to the server at %s.\n", address().c_str());
                error = stream(sock);
                failures = 0;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                socket_ = kInvalidSocket;
                status_.waitingforkeyframe = false;
            }
            if (sock != kInvalidSocket && stopping()) {
                // stop() shut it down already; a second shutdown fails once the server has
                // closed its side too, which is no fault to report.
                closesocket(sock);
                netcleanup();
            } else if (sock != kInvalidSocket) {
                closetcpsocket(sock);
            }
        }

        ++failures;
        const int waitms = backoffmilliseconds(failures);
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_) {
            return;
        }
        status_.state = UpstreamState::kDown;
        status_.lasterror = error;
        printf("No stream from the server at %s: trying again in %d s.\n", address().c_str(),
               waitms / 1000);
        wake_.wait_for(lock, std::chrono::milliseconds(waitms), [this] { return stopping_; });
        if (stopping_) {
            return;
        }
    }
}

int Upstream::receivemessagebytes(Socket sock, uint8_t* destination, int count,
                                  std::chrono::steady_clock::time_point* messagestart) {
    using Clock = std::chrono::steady_clock;
    for (int received = 0; received < count;) {
        if (*messagestart != Clock::time_point{}) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    *messagestart + std::chrono::milliseconds(kMessageTimeLimitMs) - Clock::now())
                    .count();
            if (left <= 0 || waitreadable(sock, static_cast<int>(left)) == 0) {
                printf("The server at %s took more than %d s over one message: reconnecting.\n",
                       address().c_str(), kMessageTimeLimitMs / 1000);
                return kFailure;
            }
        }
        // Each receive is bounded by the socket's own time-out (kSocketTimeoutMs).
        const int result = recvsome(sock, destination + received, count - received);
        if (stopping()) {
            return kFailure;  // stop() shut the connection down: nothing to say
        }
        if (result < 0) {
            printf("recv() failed.\n");
            return kFailure;
        }
        if (result == 0) {
            printf("The server at %s closed the connection.\n", address().c_str());
            return kFailure;
        }
        if (*messagestart == Clock::time_point{}) {
            *messagestart = Clock::now();
        }
        received += result;
    }
    return kSuccess;
}

std::string Upstream::stream(Socket sock) {
    FrameReceiver& receiver = *receiver_;
    if (receiver.image.empty() &&
        makepicture(kStartWidth, kStartHeight, &receiver.image) != kSuccess) {
        return "no memory for the picture";
    }
    // The reader replaces its buffer only when a message brings another size, so a delta of the
    // start size must find one ready.
    if (receiver.recvbuf.empty() &&
        makerecvbuf(receiver.image, "calloc() failed.\n", &receiver.recvbuf) != kSuccess) {
        return "no memory for the picture";
    }
    // A server serving another client holds this connection in its queue, silent, for as long as
    // that takes: said once, and waited for. stop() ends the wait, shutting the connection down.
    if (noticebusyserver(sock, address()) == 0) {
        setstate(UpstreamState::kConnecting, "the server is busy with another client");
        while (waitreadable(sock, kSocketTimeoutMs) == 0 && !stopping()) {
        }
    }
    std::chrono::steady_clock::time_point messagestart;
    const ReadExactly read = [&](uint8_t* destination, int count) {
        return receivemessagebytes(sock, destination, count, &messagestart);
    };
    // Deltas before the connection's first keyframe apply to a picture the hub never had.
    bool keyframed = false;
    for (;;) {
        messagestart = {};
        const cv::Size before = receiver.image.size();
        try {
            if (receiveframe(read, receiver) != kSuccess) {
                // A keyframe refused part-way through its decoding may have written some of
                // the reader's rows; they are never shown, and are written over by the next
                // connection's first keyframe.
                return stopping() ? "" : "the stream ended or a message was refused";
            }
            if (!keyframed) {
                keyframed = receiver.header.size == kKeyframeMarker;
                std::lock_guard<std::mutex> lock(mutex_);
                status_.state = UpstreamState::kStreaming;
                status_.waitingforkeyframe = !keyframed;
                status_.lasterror.clear();
            }
            if (keyframed) {
                publish(receiver.image.size() != before);
            }
        } catch (const std::exception&) {
            // std::bad_alloc or cv::Exception: this connection is dropped, the hub serves on.
            printf("No memory for the picture from the server at %s: dropping the connection.\n",
                   address().c_str());
            return "no memory for the picture";
        }
        if (stopping()) {
            return "";
        }
    }
}

void Upstream::publish(bool resized) {
    const FrameReceiver& receiver = *receiver_;
    auto frame = std::make_shared<Frame>();
    frame->sequence = ++sequence_;
    frame->keyframe = receiver.header.size == kKeyframeMarker;
    const Payload payload = lastpayload(receiver);
    frame->message.resize(kFrameHeaderSize + payload.size);
    packframeheader(frame->message.data(), receiver.header);
    std::copy(payload.data, payload.data + payload.size, frame->message.begin() + kFrameHeaderSize);
    frame->width = receiver.image.cols;
    frame->height = receiver.image.rows;
    const bool changed = frame->keyframe || resized || payload.size > 0;
    if (frame->keyframe) {
        // The keyframe's stream is its own JPEG, served from the frame's message.
        const Frame& kept = *frame;
        picture_.adoptkeyframe(
            receiver.image,
            JpegStream{frame, kept.message.data() + kFrameHeaderSize, payload.size});
        counters_.keyframes += 1;
        counters_.keyframebytes += frame->message.size();
    } else {
        picture_.applydelta(receiver.image, payload);
        counters_.deltas += 1;
        counters_.deltabytes += frame->message.size();
    }
    if (changed && counters_.viewers[ViewerKind::kMjpeg] > 0) {
        picture_.jpeg();  // encoded here rather than on the viewers' event loop
    }
    const int64_t receivedms = epochmilliseconds();
    if (motion_) {
        motion_->onmessage(frame->keyframe, payload, receiver.image, receivedms);
    }
    if (messagesink_) {
        messagesink_(frame, receivedms);
    }
    if (picturesink_) {
        picturesink_(receiver.image);
    }
    sink_(std::move(frame));
}
