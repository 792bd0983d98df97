// The hub's one connection to the server: read on a thread of its own by the client's reader,
// retried with a back-off whenever the server is not there, goes away or sends a bad message.
#include "hub/upstream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/framereceiver.h"
#include "common/netutil.h"
#include "common/result.h"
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

Upstream::Upstream(std::string host, uint16_t port, int quality, HubCounters& counters,
                   std::function<void(FramePtr)> sink)
    : host_(std::move(host)),
      port_(port),
      quality_(quality),
      counters_(counters),
      sink_(std::move(sink)),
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
                setstate(UpstreamState::kStreaming, "");
                stream(sock);
                error = "the stream ended or a message was refused";
                failures = 0;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                socket_ = kInvalidSocket;
            }
            if (sock != kInvalidSocket) {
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

void Upstream::stream(Socket sock) {
    FrameReceiver& receiver = *receiver_;
    if (receiver.image.empty() &&
        makepicture(kStartWidth, kStartHeight, &receiver.image) != kSuccess) {
        return;
    }
    // The reader replaces its buffer only when a message brings another size, so a delta of the
    // start size must find one ready.
    if (receiver.recvbuf.empty() &&
        makerecvbuf(receiver.image, "calloc() failed.\n", &receiver.recvbuf) != kSuccess) {
        return;
    }
    for (;;) {
        const cv::Size before = receiver.image.size();
        if (receiveframe(sock, receiver) != kSuccess) {
            return;
        }
        auto frame = std::make_shared<Frame>();
        frame->sequence = ++sequence_;
        frame->keyframe = receiver.header.size == kKeyframeMarker;
        const Payload payload = lastpayload(receiver);
        frame->message.resize(kFrameHeaderSize + payload.size);
        packframeheader(frame->message.data(), receiver.header);
        std::copy(payload.data, payload.data + payload.size,
                  frame->message.begin() + kFrameHeaderSize);
        frame->width = receiver.image.cols;
        frame->height = receiver.image.rows;
        bool encodednow = false;  // the picture is encoded here, before the next message
        if (frame->keyframe) {
            frame->jpeg = std::make_shared<PictureJpeg>(
                std::vector<uint8_t>(payload.data, payload.data + payload.size));
            counters_.keyframes += 1;
            counters_.keyframebytes += frame->message.size();
        } else {
            const bool unchanged = payload.size == 0 && receiver.image.size() == before;
            // With MJPEG viewers the picture is encoded below, before the next message changes
            // it, so it needs no copy; otherwise a copy waits for whoever asks first. A picture
            // that did not change keeps its JPEG, made already or to be made from its copy.
            if (unchanged && lastjpeg_) {
                frame->jpeg = lastjpeg_;
            } else {
                encodednow = counters_.mjpegviewers > 0;
                frame->jpeg = std::make_shared<PictureJpeg>(
                    encodednow ? receiver.image : receiver.image.clone(), quality_,
                    &counters_.jpegencodes);
            }
            counters_.deltas += 1;
            counters_.deltabytes += frame->message.size();
        }
        lastjpeg_ = frame->jpeg;
        if (encodednow || counters_.mjpegviewers > 0) {
            frame->jpeg->bytes();  // here rather than on the viewers' event loop
        }
        if (picturesink_) {
            picturesink_(receiver.image);
        }
        sink_(std::move(frame));
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;
        }
    }
}
