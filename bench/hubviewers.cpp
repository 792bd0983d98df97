// Many viewers of one stream in one process, for the hub's figures (bench/hub.py): MJPEG over
// HTTP, WebSocket, or a bare multipart stream over TCP, read as fast as they come or throttled.
// Counts each viewer's pictures and, with --lag, reads the frame stamp of the source
// (tests/support/framestamp.h) from the first viewer's pictures: how far behind the live source
// that viewer's picture is. After SECONDS, prints one line of figures (name=value).
//
//   hubviewers KIND HOST PORT COUNT SECONDS [--throttled N BYTES_PER_SECOND] [--lag]
//              [--auth BASE64] [--path PATH]
//   KIND: mjpeg (GET /stream.mjpg), ws (GET /ws), multipart (no request: a bare TCP stream)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/framereceiver.h"
#include "tests/support/framestamp.h"

namespace {

enum class Kind { kMjpeg, kWebSocket, kMultipart };

constexpr size_t kMaxHeaderBytes = 8192;  // a part's or the response's headers
constexpr int kThrottledRcvbuf = 4096;    // a throttled viewer's receive buffer: a slow link
constexpr int kTickMs = 10;               // a throttled viewer's budget is handed out this often

// One viewer's connection and where its parser stands in the stream.
struct Viewer {
    int fd = -1;
    bool throttled = false;
    bool measured = false;  // reads the stamps of its pictures
    long pictures = 0;      // whole pictures (MJPEG parts, WebSocket messages) read
    long long bytes = 0;
    bool closed = false;
    // The parser: headers (text up to an empty line) or a body of known length.
    std::string header;  // headers read so far
    bool inbody = false;
    long long bodyleft = 0;
    std::vector<uint8_t> body;  // kept only for the measured viewer
    bool handshaken = false;    // WebSocket: the HTTP answer is behind us
    bool finalframe = false;    // WebSocket: the frame being read ends a message
    int opcode = 0;             // WebSocket: the frame being read's opcode
    std::string control;        // WebSocket: a control frame's payload (a ping's, answered)
};

// The measured viewer's pictures, handed to the thread that decodes them and reads their stamps.
struct StampReader {
    Kind kind;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::vector<uint8_t>> queue;  // the newest few; older ones dropped unread
    bool done = false;
    std::vector<double> lags;  // ms behind the source, one per picture read
    long unreadable = 0;
};

// Connects to host:port, blocking; -1 on failure.
int connectto(const char* host, int port, bool throttled) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (throttled) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kThrottledRcvbuf, sizeof kThrottledRcvbuf);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &address.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The request that starts a viewer's stream, empty for a bare multipart stream.
std::string request(Kind kind, const std::string& path, const std::string& auth) {
    if (kind == Kind::kMultipart)
        return {};
    std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!auth.empty())
        text += "Authorization: Basic " + auth + "\r\n";
    if (kind == Kind::kWebSocket) {
        text +=
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    }
    return text + "\r\n";
}

// Hands a whole picture of the measured viewer to the stamp reader.
void handover(StampReader& reader, std::vector<uint8_t>&& picture) {
    std::lock_guard<std::mutex> lock(reader.mutex);
    reader.queue.push_back(std::move(picture));
    while (reader.queue.size() > 4)
        reader.queue.pop_front();
    reader.ready.notify_one();
}

// The value of the Content-Length line of `headers`, or -1.
long long contentlength(const std::string& headers) {
    for (size_t at = 0; at < headers.size();) {
        const size_t end = headers.find("\r\n", at);
        const std::string line = headers.substr(at, end == std::string::npos ? end : end - at);
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
            return atoll(line.c_str() + 15);
        if (end == std::string::npos)
            break;
        at = end + 2;
    }
    return -1;
}

// Length of a WebSocket frame header at `data` (of `size` bytes), its payload's length in
// *length, its opcode in *opcode and whether it ends a data message in *final; 0 while
// incomplete.
size_t wsframeheader(const uint8_t* data, size_t size, long long* length, int* opcode,
                     bool* final) {
    if (size < 2)
        return 0;
    *opcode = data[0] & 0x0f;
    *final = (data[0] & 0x80) != 0 && *opcode < 8;  // control frames end no message
    long long n = data[1] & 0x7f;
    size_t used = 2;
    if (n == 126) {
        if (size < 4)
            return 0;
        n = (data[2] << 8) | data[3];
        used = 4;
    } else if (n == 127) {
        if (size < 10)
            return 0;
        n = 0;
        for (int i = 2; i < 10; ++i)
            n = (n << 8) | data[i];
        used = 10;
    }
    *length = n;
    return used;
}

// Answers a ping of the WebSocket `viewer` with a pong of the same payload, masked as a client's
// frames must be (with a key of zeros, which leaves the payload as it is).
void pong(const Viewer& viewer) {
    std::string frame = {'\x8a', static_cast<char>(0x80 | viewer.control.size()), 0, 0, 0, 0};
    frame += viewer.control;
    send(viewer.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// A WebSocket frame of `viewer` has been read whole: counts a message it ends, answers a ping.
void framedone(Viewer& viewer, StampReader& stamps) {
    if (viewer.opcode == 9) {
        pong(viewer);
    } else if (viewer.finalframe) {
        ++viewer.pictures;
        if (viewer.measured)
            handover(stamps, std::move(viewer.body));
        viewer.body.clear();
    }
    viewer.control.clear();
}

// Feeds `size` bytes that arrived for `viewer` through its parser. False on a stream it cannot
// follow.
bool consume(Kind kind, Viewer& viewer, const uint8_t* data, size_t size, StampReader& stamps) {
    viewer.bytes += static_cast<long long>(size);
    while (size > 0) {
        if (viewer.inbody) {
            const size_t take = static_cast<size_t>(std::min<long long>(viewer.bodyleft, size));
            if (kind == Kind::kWebSocket && viewer.opcode >= 8)
                viewer.control.append(reinterpret_cast<const char*>(data), take);
            else if (viewer.measured)
                viewer.body.insert(viewer.body.end(), data, data + take);
            viewer.bodyleft -= static_cast<long long>(take);
            data += take;
            size -= take;
            if (viewer.bodyleft == 0) {
                viewer.inbody = false;
                if (kind == Kind::kWebSocket) {
                    framedone(viewer, stamps);
                } else {
                    ++viewer.pictures;
                    if (viewer.measured)
                        handover(stamps, std::move(viewer.body));
                    viewer.body.clear();
                }
            }
            continue;
        }
        if (kind == Kind::kWebSocket && viewer.handshaken) {
            viewer.header.append(reinterpret_cast<const char*>(data), size);
            long long length = 0;
            const size_t used =
                wsframeheader(reinterpret_cast<const uint8_t*>(viewer.header.data()),
                              viewer.header.size(), &length, &viewer.opcode, &viewer.finalframe);
            if (used == 0)
                return true;
            // What followed the frame header goes round again, as body bytes.
            const std::string rest = viewer.header.substr(used);
            viewer.header.clear();
            viewer.bytes -= static_cast<long long>(rest.size());
            viewer.inbody = length > 0;
            viewer.bodyleft = length;
            if (length == 0)
                framedone(viewer, stamps);
            return consume(kind, viewer, reinterpret_cast<const uint8_t*>(rest.data()), rest.size(),
                           stamps);
        }
        // Text headers, up to an empty line.
        const size_t before = viewer.header.size();
        viewer.header.append(reinterpret_cast<const char*>(data), size);
        const size_t end = viewer.header.find("\r\n\r\n");
        if (end == std::string::npos) {
            return viewer.header.size() <= kMaxHeaderBytes;
        }
        const size_t used = end + 4 - before;
        const std::string headers = viewer.header.substr(0, end);
        viewer.header.clear();
        data += used;
        size -= used;
        if (kind == Kind::kWebSocket) {
            if (headers.compare(0, 12, "HTTP/1.1 101") != 0)
                return false;
            viewer.handshaken = true;
            continue;
        }
        const long long length = contentlength(headers);
        if (length > 0) {  // a part; the response's own headers have none
            viewer.inbody = true;
            viewer.bodyleft = length;
        } else if (headers.compare(0, 12, "HTTP/1.1 200") != 0 &&
                   headers.find("Content-Type") == std::string::npos) {
            return false;
        }
    }
    return true;
}

// The stamp reader's thread: decodes the measured viewer's pictures (JPEG parts, or frame
// messages applied by the frame reader through a socket pair) and reads their stamps.
void readstamps(StampReader& reader) {
    int pair[2] = {-1, -1};
    FrameReceiver receiver;
    if (reader.kind == Kind::kWebSocket)
        socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    std::thread applier;
    std::mutex appliedmutex;
    if (reader.kind == Kind::kWebSocket) {
        applier = std::thread([&] {
            while (receiveframe(pair[1], receiver) == 0) {
                uint32_t slot = 0;
                const double now = monotonicms();
                std::lock_guard<std::mutex> lock(appliedmutex);
                if (readstamp(receiver.image, &slot)) {
                    reader.lags.push_back(now - static_cast<double>(slot) * kSlotMs);
                } else {
                    ++reader.unreadable;
                }
            }
        });
    }
    for (;;) {
        std::vector<uint8_t> picture;
        {
            std::unique_lock<std::mutex> lock(reader.mutex);
            reader.ready.wait(lock, [&] { return reader.done || !reader.queue.empty(); });
            if (reader.queue.empty())
                break;
            picture = std::move(reader.queue.front());
            reader.queue.pop_front();
        }
        if (reader.kind == Kind::kWebSocket) {
            // Every message counts for the picture: none may be dropped on this path.
            for (size_t sent = 0; sent < picture.size();) {
                const ssize_t n = write(pair[0], picture.data() + sent, picture.size() - sent);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            continue;
        }
        const double now = monotonicms();
        const cv::Mat image = cv::imdecode(picture, cv::IMREAD_COLOR);
        uint32_t slot = 0;
        if (!image.empty() && readstamp(image, &slot)) {
            reader.lags.push_back(now - static_cast<double>(slot) * kSlotMs);
        } else {
            ++reader.unreadable;
        }
    }
    if (applier.joinable()) {
        shutdown(pair[0], SHUT_WR);
        applier.join();
        close(pair[0]);
        close(pair[1]);
    }
}

double percentile(std::vector<double> values, double share) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1))];
}

// Median of the pictures of the viewers that `pick` selects; -1 for none.
template <typename Pick>
double medianpictures(const std::vector<Viewer>& viewers, Pick pick) {
    std::vector<double> counts;
    for (const Viewer& viewer : viewers) {
        if (pick(viewer))
            counts.push_back(static_cast<double>(viewer.pictures));
    }
    return percentile(counts, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr,
                "usage: hubviewers mjpeg|ws|multipart HOST PORT COUNT SECONDS "
                "[--throttled N BYTES_PER_SECOND] [--lag] [--auth BASE64] [--path PATH]\n");
        return 2;
    }
    const std::string kindname = argv[1];
    const Kind kind = kindname == "ws"          ? Kind::kWebSocket
                      : kindname == "multipart" ? Kind::kMultipart
                                                : Kind::kMjpeg;
    const char* host = argv[2];
    const int port = atoi(argv[3]);
    const int count = atoi(argv[4]);
    const double seconds = atof(argv[5]);
    int throttledcount = 0;
    long throttlerate = 0;
    bool lag = false;
    std::string auth;
    std::string path = kind == Kind::kWebSocket ? "/ws" : "/stream.mjpg";
    for (int i = 6; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--throttled" && i + 2 < argc) {
            throttledcount = atoi(argv[++i]);
            throttlerate = atol(argv[++i]);
        } else if (option == "--lag") {
            lag = true;
        } else if (option == "--auth" && i + 1 < argc) {
            auth = argv[++i];
        } else if (option == "--path" && i + 1 < argc) {
            path = argv[++i];
        } else {
            fprintf(stderr, "hubviewers: unknown option %s\n", argv[i]);
            return 2;
        }
    }

    StampReader stamps;
    stamps.kind = kind;
    std::thread stampthread;
    if (lag)
        stampthread = std::thread(readstamps, std::ref(stamps));

    const int epoll = epoll_create1(0);
    std::vector<Viewer> viewers(static_cast<size_t>(count));
    const std::string text = request(kind, path, auth);
    for (int i = 0; i < count; ++i) {
        Viewer& viewer = viewers[static_cast<size_t>(i)];
        // The throttled ones are the last; the first is the measured one.
        viewer.throttled = i >= count - throttledcount;
        viewer.measured = lag && i == 0;
        viewer.fd = connectto(host, port, viewer.throttled);
        if (viewer.fd < 0) {
            fprintf(stderr, "hubviewers: connect() failed for viewer %d: %s\n", i, strerror(errno));
            return 1;
        }
        if (!text.empty() && send(viewer.fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
            fprintf(stderr, "hubviewers: send() failed for viewer %d\n", i);
            return 1;
        }
        fcntl(viewer.fd, F_SETFL, fcntl(viewer.fd, F_GETFL) | O_NONBLOCK);
        if (!viewer.throttled) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = static_cast<uint32_t>(i);
            epoll_ctl(epoll, EPOLL_CTL_ADD, viewer.fd, &event);
        }
    }

    static uint8_t buffer[1 << 16];
    const long budgetpertick = throttlerate * kTickMs / 1000;
    const auto start = std::chrono::steady_clock::now();
    auto nexttick = start;
    bool failed = false;
    std::vector<epoll_event> events(static_cast<size_t>(std::max(count, 1)));
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration<double>(now - start).count() >= seconds)
            break;
        if (now >= nexttick) {
            nexttick += std::chrono::milliseconds(kTickMs);
            for (Viewer& viewer : viewers) {
                if (!viewer.throttled || viewer.closed)
                    continue;
                const ssize_t n = recv(viewer.fd, buffer, static_cast<size_t>(budgetpertick), 0);
                if (n == 0)
                    viewer.closed = true;
                if (n > 0 && !consume(kind, viewer, buffer, static_cast<size_t>(n), stamps)) {
                    failed = true;
                }
            }
        }
        const int waitms = static_cast<int>(std::max<long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(nexttick - now).count()));
        const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                                     throttledcount > 0 ? waitms : 100);
        for (int e = 0; e < ready; ++e) {
            Viewer& viewer = viewers[events[static_cast<size_t>(e)].data.u32];
            for (;;) {
                const ssize_t n = recv(viewer.fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    if (!consume(kind, viewer, buffer, static_cast<size_t>(n), stamps)) {
                        failed = true;
                    }
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    viewer.closed = true;
                    epoll_ctl(epoll, EPOLL_CTL_DEL, viewer.fd, nullptr);
                }
                break;
            }
        }
    }
    if (lag) {
        {
            std::lock_guard<std::mutex> lock(stamps.mutex);
            stamps.done = true;
            stamps.ready.notify_one();
        }
        stampthread.join();
    }
    long closed = 0;
    long long bytes = 0;
    for (Viewer& viewer : viewers) {
        closed += viewer.closed ? 1 : 0;
        bytes += viewer.bytes;
        close(viewer.fd);
    }
    printf(
        "viewers=%d fast_pictures_median=%.0f throttled_pictures_median=%.0f closed=%ld "
        "bytes=%lld lag_median_ms=%.1f lag_p90_ms=%.1f lag_samples=%zu unreadable=%ld "
        "parse_failed=%d\n",
        count, medianpictures(viewers, [](const Viewer& v) { return !v.throttled; }),
        medianpictures(viewers, [](const Viewer& v) { return v.throttled; }), closed, bytes,
        percentile(stamps.lags, 0.5), percentile(stamps.lags, 0.9), stamps.lags.size(),
        stamps.unreadable, failed ? 1 : 0);
    return failed ? 1 : 0;
}
