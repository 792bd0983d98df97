// Soak driver: the real OrrelinSrv, streaming a live test picture on loopback, against hundreds of
// clients one after another that read, leave mid-message, die or stall; then the real OrrelinCli
// against servers that die, hang up or fall silent. Prints its figures; exits 1 on any fault.
//
//   soakdriver CLIENTS ROUNDS   CLIENTS server clients, ROUNDS of the three client faults
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/wire.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

constexpr int kWidth = 320;  // the test picture's size
constexpr int kHeight = 240;
constexpr double kStartSeconds = 30;     // bound on a program's start-up
constexpr double kMessageSeconds = 15;   // bound on one message; a stalled peer takes 10
constexpr double kSessionSeconds = 20;   // bound on the server's end of one session
constexpr double kStallSeconds = 10;     // the socket time-out both programs keep
constexpr double kGiveUpSeconds = 60;    // bound on the server giving up a client that never reads
constexpr int kRssGrowthKb = 32 * 1024;  // resident memory a long run may gain at most

const Environment kOffscreen{{"QT_QPA_PLATFORM", "offscreen"}};

int failures = 0;

void fail(const std::string& what) {
    printf("FAIL: %s\n", what.c_str());
    fflush(stdout);
    ++failures;
}

double nowseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// ---- Reading the server's stream ------------------------------------------------------------

// Reads one whole frame message; true when it arrived complete and fits the test picture: a
// keyframe of one row holding a JPEG stream, or a delta of whole records for kWidth x kHeight.
// With `partial`, reads the header and only half the payload, then stops.
bool readmessage(int sock, bool partial = false, size_t* payloadsize = nullptr,
                 double seconds = kMessageSeconds) {
    const std::vector<uint8_t> head = readexactly(sock, kFrameHeaderSize, seconds);
    if (head.size() != kFrameHeaderSize) {
        return false;
    }
    const FrameHeader header = unpackframeheader(head.data());
    const bool keyframe = header.size == kKeyframeMarker;
    const int64_t length =
        keyframe ? int64_t{header.dim1} * header.dim2 : int64_t{header.size} - kFrameHeaderSize;
    const bool wellformed = keyframe ? header.dim1 == 1 && length > 2
                                     : header.dim1 == kWidth && header.dim2 == kHeight &&
                                           length >= 0 && length % kPixelRecordSize == 0;
    if (!wellformed || length > imagesize(kWidth, kHeight) + kPixelRecordSize) {
        return false;
    }
    if (payloadsize != nullptr) {
        *payloadsize = static_cast<size_t>(length);
    }
    const size_t wanted = partial ? static_cast<size_t>(length) / 2 : static_cast<size_t>(length);
    const std::vector<uint8_t> payload = readexactly(sock, wanted, kMessageSeconds);
    return payload.size() == wanted &&
           (!keyframe || partial || (payload[0] == 0xFF && payload[1] == 0xD8));
}

bool readmessages(int sock, int count) {
    for (int i = 0; i < count; ++i) {
        if (!readmessage(sock)) {
            return false;
        }
    }
    return true;
}

// ---- The server soak ------------------------------------------------------------------------

// Open file descriptors and resident memory of a process.
struct Usage {
    int fds = 0;
    long rsskb = 0;
};

Usage usageof(pid_t pid) {
    return Usage{openfilecount(pid), residentkilobytes(pid)};
}

class ServerSoak {
  public:
    ServerSoak() : port_(freeport()) {
        dir_.write("OrrelinSrv.txt", "0\n" + std::to_string(kWidth) + "\n" +
                                         std::to_string(kHeight) + "\n3\n4\n1\n80\n0\n0\n" +
                                         std::to_string(port_) + "\n");
        Environment environment = kOffscreen;
        environment.emplace_back(
            "ORRELIN_SOURCE",
            "videotestsrc pattern=ball is-live=true ! video/x-raw,width=" + std::to_string(kWidth) +
                ",height=" + std::to_string(kHeight) + ",framerate=25/1 ! videoconvert ! appsink");
        server_ = std::make_unique<ChildProcess>(ORRELIN_SRV_PATH, dir_.path(), environment);
    }

    // Runs `clients` clients of every kind in turn and reports what the server kept.
    void run(int clients) {
        if (!warmup()) {
            return;
        }
        Usage before;
        if (measuredclient(&before) == 0) {
            fail("the server did not serve a client after the first");
            return;
        }
        int measuring = 2;  // clients outside the kinds below: the first, the one measured before
        long peakkb = before.rsskb;
        // Each kind returns how many connections it made, or 0 after a fault it has reported.
        const std::vector<std::pair<const char*, std::function<int()>>> kinds = {
            {"read a few messages, close", [this] { return readandclose(); }},
            {"close mid-message", [this] { return closemidmessage(); }},
            {"killed with SIGKILL", [this] { return killedreader(); }},
            {"close without reading", [this] { return closeatonce(); }},
            {"queued behind another", [this] { return queued(); }},
        };
        std::vector<int> counts(kinds.size() + 2);
        for (int i = 0; i < clients && failures == 0; ++i) {
            size_t kind = static_cast<size_t>(i) % kinds.size();
            int made = 0;
            if (i == clients / 2) {
                kind = kinds.size();
                made = stalled();
            } else if (i % 50 == 25) {
                kind = kinds.size() + 1;
                made = killedclient();
            } else {
                made = kinds[kind].second();
            }
            counts[kind] += made;
            sessions_ += made;
            if (made == 0 || !sessionsended()) {
                fail(std::string("server client ") + std::to_string(i) + ": " +
                     (kind < kinds.size() ? kinds[kind].first : "stalled or OrrelinCli"));
                break;
            }
            peakkb = std::max(peakkb, usageof(server_->pid()).rsskb);
        }
        Usage after;
        if (server_->waitforexit(0) || failures != 0 || measuredclient(&after) == 0) {
            fail("OrrelinSrv did not serve every client and keep running\n" + server_->output());
            return;
        }
        ++measuring;
        // The most is over every measurement: those between the clients show the server idle,
        // while the one after them shows it serving a client, as the one before does.
        peakkb = std::max(peakkb, after.rsskb);
        printf("server: %d clients served, one after another, and still running\n", sessions_);
        printf(
            "  %5d  read a few messages: the first client, and one measured before and one "
            "after the others\n",
            measuring);
        for (size_t kind = 0; kind < kinds.size(); ++kind) {
            printf("  %5d  %s\n", counts[kind], kinds[kind].first);
        }
        printf("  %5d  stalled: connected and never read, with a client queued behind it\n",
               counts[kinds.size()]);
        printf("  %5d  OrrelinCli killed with SIGKILL\n", counts[kinds.size() + 1]);
        printf("server: a client queued behind a stalled one was served %.1f s later at most\n",
               slowestgiveup_);
        printf("server: open file descriptors %d before, %d after (one client being served)\n",
               before.fds, after.fds);
        printf("server: VmRSS %ld kB before, %ld kB after, %ld kB at most\n", before.rsskb,
               after.rsskb, peakkb);
        if (after.fds != before.fds) {
            fail("the server's open file descriptors did not return to their count");
        }
        if (after.rsskb - before.rsskb > kRssGrowthKb) {
            fail("the server's resident memory grew");
        }
    }

  private:
    // Connects the first client once the server listens and reads a few messages: the camera,
    // the window and the encoder have then made what they keep for the run.
    bool warmup() {
        int sock = -1;
        for (const double deadline = nowseconds() + kStartSeconds;
             sock < 0 && nowseconds() < deadline && !server_->waitforexit(0);) {
            sock = connectloopback(port_);
            if (sock < 0) {
                usleep(50000);
            }
        }
        if (sock < 0) {
            fail("OrrelinSrv never listened\n" + server_->output());
            return false;
        }
        const bool read = readmessages(sock, 25);
        close(sock);
        sessions_ = 1;
        if (!read || !sessionsended()) {
            fail("the first client was not served\n" + server_->output());
            return false;
        }
        return true;
    }

    // True when the server has ended every session it was given: it prints one line for each
    // client that left.
    bool sessionsended() {
        return server_->waitforoutput("Error while communicating with the client.\n",
                                      kSessionSeconds, sessions_);
    }

    // True when the server has accepted the connection that follows every session it was given.
    bool nextaccepted(double seconds) {
        return server_->waitforoutput("Accepted connection from host", seconds, sessions_ + 1);
    }

    // A client that reads a message and has the server's usage measured while it is served, so
    // that every measurement counts one client connection and nothing of a session before.
    int measuredclient(Usage* usage) {
        const int sock = connectloopback(port_);
        const bool read = sock >= 0 && nextaccepted(kMessageSeconds) && readmessage(sock);
        if (read) {
            *usage = usageof(server_->pid());
        }
        close(sock);
        ++sessions_;
        return read && sessionsended() ? 1 : 0;
    }

    int readandclose() {
        const int sock = connectloopback(port_);
        const bool read = sock >= 0 && readmessages(sock, 3);
        close(sock);
        return read ? 1 : 0;
    }

    // Reads on to a message with a payload and leaves halfway through it.
    int closemidmessage() {
        const int sock = connectloopback(port_);
        bool left = false;
        for (int i = 0; sock >= 0 && i < 50 && !left; ++i) {
            size_t payload = 0;
            if (!readmessage(sock, true, &payload)) {
                break;
            }
            left = payload >= 2;
        }
        close(sock);
        return left ? 1 : 0;
    }

    int closeatonce() {
        const int sock = connectloopback(port_);
        if (sock < 0) {
            return 0;
        }
        close(sock);
        return 1;
    }

    // A client process that reads until it is killed, in the middle of whatever it reads.
    int killedreader() {
        int ready[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ready) != 0) {
            return 0;
        }
        const pid_t reader = fork();
        if (reader == 0) {
            close(ready[0]);
            const int sock = connectloopback(port_);
            if (sock >= 0 && readmessage(sock) && write(ready[1], "r", 1) == 1) {
                std::vector<uint8_t> sink(4096);
                while (recv(sock, sink.data(), sink.size(), 0) > 0) {
                }
            }
            _exit(0);
        }
        close(ready[1]);
        const bool reading = reader > 0 && readexactly(ready[0], 1, kMessageSeconds).size() == 1;
        close(ready[0]);
        if (reader > 0) {
            kill(reader, SIGKILL);
        }
        int status = 0;
        const bool killed = reader > 0 && waitpid(reader, &status, 0) == reader &&
                            WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        return reading && killed ? 1 : 0;
    }

    // Two clients: the second connects while the first is served, waits in the backlog and is
    // served once the first has left.
    int queued() {
        const int first = connectloopback(port_);
        bool served = first >= 0 && readmessage(first);
        const int second = served ? connectloopback(port_) : -1;
        served = second >= 0 && readmessages(first, 2);
        close(first);
        served = served && readmessages(second, 2);
        close(second);
        return served ? 2 : 0;
    }

    // A client that connects and never reads: the server gives it up once its send time-out
    // runs out, and serves the client queued behind it.
    int stalled() {
        const int stuck = connectloopback(port_);
        if (stuck < 0 || !nextaccepted(kMessageSeconds)) {
            if (stuck >= 0) {
                close(stuck);
            }
            return 0;
        }
        const double start = nowseconds();
        const int next = connectloopback(port_);
        const bool served =
            next >= 0 && readmessage(next, false, nullptr, kGiveUpSeconds) && readmessage(next);
        slowestgiveup_ = std::max(slowestgiveup_, nowseconds() - start);
        if (next >= 0) {
            close(next);
        }
        close(stuck);
        return served ? 2 : 0;
    }

    // The real client, killed with SIGKILL while it shows the stream.
    int killedclient() {
        TempDir clientdir;
        clientdir.write("OrrelinCli.txt",
                        "320\n240\n0\n127.0.0.1\n" + std::to_string(port_) + "\n");
        ChildProcess client(ORRELIN_CLI_PATH, clientdir.path(), kOffscreen);
        if (!nextaccepted(kStartSeconds)) {
            return 0;
        }
        usleep(300000);  // a few frames into the stream
        client.sendsignal(SIGKILL);
        return client.waitforexit(kMessageSeconds) && !client.exited() && client.status() == SIGKILL
                   ? 1
                   : 0;
    }

    TempDir dir_;
    uint16_t port_;
    std::unique_ptr<ChildProcess> server_;
    int sessions_ = 0;          // sessions the server has been given so far
    double slowestgiveup_ = 0;  // seconds from a stalled client's start to the next one served
};

// ---- The client against failing servers ----------------------------------------------------

// The 12 bytes of a frame header.
std::vector<uint8_t> header(int32_t size, int32_t dim1, int32_t dim2) {
    std::vector<uint8_t> bytes(kFrameHeaderSize);
    packframeheader(bytes.data(), FrameHeader{size, dim1, dim2});
    return bytes;
}

// One fault of the server's side: what the server does once OrrelinCli connects to `listener`,
// and the one line the client must end with.
struct ServerFault {
    const char* name;
    const char* message;
    double bound;  // seconds the client may take to end after the fault
    // False when the fault could not be made; a connection it keeps open goes into *kept.
    std::function<bool(int listener, int* kept)> act;
};

// A server process, killed with SIGKILL in the middle of a keyframe.
bool killedmidmessage(int listener, int*) {
    int ready[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ready) != 0) {
        return false;
    }
    const pid_t server = fork();
    if (server == 0) {
        close(ready[0]);
        const int connection = acceptwithin(listener, kStartSeconds);
        std::vector<uint8_t> bytes = header(kKeyframeMarker, 1, 5000);
        bytes.resize(bytes.size() + 2000, 0xAB);
        if (connection >= 0 && writeall(connection, bytes) && write(ready[1], "s", 1) == 1) {
            pause();
        }
        _exit(0);
    }
    close(ready[1]);
    const bool sent = server > 0 && readexactly(ready[0], 1, kStartSeconds).size() == 1;
    close(ready[0]);
    if (server > 0) {
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
    }
    return sent;
}

bool closedafterheader(int listener, int*) {
    const int connection = acceptwithin(listener, kStartSeconds);
    const bool sent =
        connection >= 0 &&
        writeall(connection, header(kFrameHeaderSize + 10 * kPixelRecordSize, 64, 48));
    close(connection);
    return sent;
}

// Sends a keyframe header, then nothing, and keeps the connection open.
bool silentafterheader(int listener, int* kept) {
    *kept = acceptwithin(listener, kStartSeconds);
    return *kept >= 0 && writeall(*kept, header(kKeyframeMarker, 1, 700));
}

// True when `output` holds `line` as a whole line.
bool hasline(const std::string& output, const std::string& line) {
    return output.rfind(line, 0) == 0 || output.find("\n" + line) != std::string::npos;
}

void clientfaults(int rounds) {
    const std::vector<ServerFault> faults = {
        {"server killed mid-message", "recv() timed out.\n", 5, killedmidmessage},
        {"server closed right after a header", "recv() timed out.\n", 5, closedafterheader},
        {"server silent after a header", "recv() failed.\n", kStallSeconds + 5, silentafterheader},
    };
    for (const ServerFault& fault : faults) {
        double slowest = 0;
        int survived = 0;
        for (int round = 0; round < rounds; ++round) {
            uint16_t port = 0;
            const int listener = listenloopback(&port);
            TempDir dir;
            dir.write("OrrelinCli.txt", "64\n48\n0\n127.0.0.1\n" + std::to_string(port) + "\n");
            ChildProcess client(ORRELIN_CLI_PATH, dir.path(), kOffscreen);
            int kept = -1;
            const bool made = listener >= 0 && fault.act(listener, &kept);
            const double start = nowseconds();
            const bool ended = made && client.waitforexit(fault.bound);
            const double took = nowseconds() - start;
            if (kept >= 0) {
                close(kept);
            }
            close(listener);
            if (!ended || !client.exited() || client.status() != 1 ||
                !hasline(client.output(), fault.message)) {
                fail(std::string("OrrelinCli, ") + fault.name + ": " +
                     (!made             ? "the fault could not be made"
                      : !ended          ? "no end"
                      : client.exited() ? "status " + std::to_string(client.status())
                                        : "signal " + std::to_string(client.status())) +
                     "\n" + client.output());
                continue;
            }
            slowest = std::max(slowest, took);
            ++survived;
        }
        const std::string message(fault.message, strlen(fault.message) - 1);
        printf("client: %d of %d survived: %s; exit status 1 with \"%s\" at most %.1f s after\n",
               survived, rounds, fault.name, message.c_str(), slowest);
    }
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    const int clients = argc > 1 ? atoi(argv[1]) : 300;
    const int rounds = argc > 2 ? atoi(argv[2]) : 3;
    ServerSoak().run(clients);
    if (rounds > 0) {
        clientfaults(rounds);
    }
    printf("soak: %s\n", failures == 0 ? "no fault" : "FAILED");
    return failures == 0 ? 0 : 1;
}
