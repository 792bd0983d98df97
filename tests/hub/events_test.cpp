// Motion events from a real OrrelinSrv playing a scripted scene through a real OrrelinHub: the
// event stream tells of a start and then its end, with the event's fields and its peak picture,
// and a user limited to one camera hears of that camera's events alone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "hub/base64.h"
#include "hub/users.h"
#include "tests/hub/hubfixture.h"
#include "tests/support/loopback.h"

namespace {

// An event's end comes 5 s after its last motion; room for the sanitizers on two cores.
constexpr double kEventSeconds = 30;
constexpr ScryptCost kCheap{16, 1, 1};  // hashes in microseconds, for tests only

// An open /events/live (or another path) of the hub at `port`, read as it comes.
class EventStream {
  public:
    EventStream(uint16_t port, const std::string& path, const std::string& credentials = "")
        : sock_(connectloopback(port)) {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!credentials.empty()) {
            request += "Authorization: Basic " + encodebase64(credentials) + "\r\n";
        }
        writeall(sock_, bytes(request + "\r\n"));
    }
    ~EventStream() { close(sock_); }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Reads until what came holds `text` after `from`, for at most `seconds`. Where it begins;
    // npos when it did not come.
    size_t readuntil(const std::string& text, double seconds, size_t from = 0) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            const size_t at = received_.find(text, from);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            if (at != std::string::npos || left <= 0) {
                return at;
            }
            pollfd readable{sock_, POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t count = recv(sock_, chunk, sizeof chunk, 0);
            if (count <= 0) {
                return received_.find(text, from);
            }
            received_.append(chunk, static_cast<size_t>(count));
        }
    }
    // Reads whatever has come by now.
    void drain() {
        pollfd readable{sock_, POLLIN, 0};
        char chunk[4096];
        while (poll(&readable, 1, 0) > 0) {
            const ssize_t count = recv(sock_, chunk, sizeof chunk, 0);
            if (count <= 0) {
                return;
            }
            received_.append(chunk, static_cast<size_t>(count));
        }
    }
    const std::string& received() const { return received_; }

  private:
    int sock_;
    std::string received_;
};

// The JSON of the event message that begins at `at` in `stream`'s text.
std::string eventdata(const std::string& text, size_t at) {
    const size_t data = text.find("data: ", at);
    return text.substr(data + 6, text.find('\n', data) - data - 6);
}

// The number after "\"key\": " in `json`; -1 when absent.
long long jsonnumber(const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : std::stoll(json.substr(at + key.size() + 4));
}

// Each loop of the crossing scene, with its six seconds of stillness, makes one event.
class MotionEvents : public HubFixture {
  protected:
    static std::vector<cv::Mat> scriptedscene() { return crossingscene(150); }
};

TEST_F(MotionEvents, TheStreamTellsOfAStartThenItsEndWithThePeakPicture) {
    ASSERT_NO_FATAL_FAILURE(writesequence(scriptedscene()));
    startserver(100000);  // keyframes only where a delta outgrows its budget
    ASSERT_NO_FATAL_FAILURE(starthub());
    EventStream stream(hubport, "/cam/camera/events/live");
    const size_t start = stream.readuntil("\"state\": \"start\"", kEventSeconds);
    ASSERT_NE(start, std::string::npos) << stream.received() << hub->output();
    const std::string& text = stream.received();
    EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("Content-Type: text/event-stream\r\n"), std::string::npos) << text;
    const size_t begun = text.rfind("event: motion\ndata: ", start);
    ASSERT_NE(begun, std::string::npos) << text;
    const std::string started = eventdata(text, begun);
    const long long id = jsonnumber(started, "id");
    ASSERT_GT(id, 0) << started;
    EXPECT_NE(started.find("\"camera\": \"camera\""), std::string::npos) << started;
    EXPECT_NE(started.find("\"end\": null"), std::string::npos) << started;
    EXPECT_NE(started.find("\"box\": {"), std::string::npos) << started;
    EXPECT_EQ(statsvalue("events", "motion"), 1);
    EXPECT_GE(statsvalue("events", "started"), 1);
    // A listener joining while the event is under way is told of its start first.
    EventStream joining(hubport, "/events/live");
    const size_t told = joining.readuntil("\"state\": \"start\"", kEventSeconds);
    ASSERT_NE(told, std::string::npos) << joining.received();
    const std::string& again = joining.received();
    EXPECT_EQ(jsonnumber(eventdata(again, again.rfind("event: motion\n", told)), "id"), id);

    const size_t end = stream.readuntil("\"state\": \"end\"", kEventSeconds, start);
    ASSERT_NE(end, std::string::npos) << stream.received() << hub->output();
    const std::string ended = eventdata(text, text.rfind("event: motion\n", end));
    EXPECT_EQ(jsonnumber(ended, "id"), id) << ended;
    EXPECT_EQ(ended.find("\"end\": null"), std::string::npos) << ended;
    EXPECT_GE(std::stod(ended.substr(ended.find("\"share\": ") + 9)), 0.005) << ended;
    const std::string picture = "/cam/camera/events/" + std::to_string(id) + ".jpg";
    EXPECT_NE(ended.find("\"picture\": \"" + picture + "\""), std::string::npos) << ended;

    // The peak picture is the scene's, while the event is kept; an unknown one is not served.
    const std::string saved = dir.path() + "/peak.jpg";
    ASSERT_EQ(run("curl", {"-s", "-o", saved, "-w", "%{http_code}", url(picture)}).output, "200");
    const cv::Mat peak = cv::imread(saved);
    ASSERT_FALSE(peak.empty());
    EXPECT_LT(nearestdifference(peak), kJpegTolerance);
    EXPECT_EQ(run("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}",
                           url("/events/" + std::to_string(id) + ".jpg")})
                  .output,
              "200");
    EXPECT_EQ(run("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}",
                           url("/cam/camera/events/" + std::to_string(id + 1000) + ".jpg")})
                  .output,
              "404");
    EXPECT_EQ(statsvalue("viewers", "events"), 2);  // the two listeners
}

// Two cameras moving alike: a user who sees every camera hears of both; one limited to the yard
// hears of the yard's alone, on /events/live as on the yard's own path, and finds no door's.
TEST_F(MotionEvents, AUserLimitedToACameraHearsOfItsEventsAlone) {
    const std::string users = dir.path() + "/users";
    ASSERT_EQ(adduser(users, "alice", "secret", {"yard"}, kCheap), 0);
    ASSERT_EQ(adduser(users, "bob", "secret", kCheap), 0);
    const uint16_t yardport = freeport();
    ASSERT_NO_FATAL_FAILURE(writesequence(scriptedscene()));
    ASSERT_NO_FATAL_FAILURE(writesequencein("yard", scriptedscene()));
    startserver(100000);
    const std::unique_ptr<ChildProcess> yard = launchserver("yard", yardport, 100000);
    ASSERT_NO_FATAL_FAILURE(
        launchhub({"--users", users, "--camera", "door=127.0.0.1:" + std::to_string(serverport),
                   "--camera", "yard=127.0.0.1:" + std::to_string(yardport)}));

    // One at a time: the hub refuses a password while too many wait for their hash.
    const auto open = [this](const std::string& path, const std::string& credentials) {
        auto stream = std::make_unique<EventStream>(hubport, path, credentials);
        EXPECT_NE(stream->readuntil("HTTP/1.1 200 OK\r\n", kEventSeconds), std::string::npos)
            << stream->received();
        return stream;
    };
    const std::unique_ptr<EventStream> everything = open("/events/live", "bob:secret");
    const std::unique_ptr<EventStream> limited = open("/events/live", "alice:secret");
    const std::unique_ptr<EventStream> own = open("/cam/yard/events/live", "alice:secret");
    ASSERT_NE(everything->readuntil("\"camera\": \"door\"", kEventSeconds), std::string::npos)
        << everything->received() << hub->output();
    ASSERT_NE(everything->readuntil("\"camera\": \"yard\"", kEventSeconds), std::string::npos)
        << everything->received() << hub->output();
    for (EventStream* stream : {limited.get(), own.get()}) {
        ASSERT_NE(stream->readuntil("\"camera\": \"yard\"", kEventSeconds), std::string::npos)
            << stream->received();
        stream->drain();  // a door's event, told with the ones the first user read, is here
        EXPECT_EQ(stream->received().find("door"), std::string::npos) << stream->received();
    }
    EXPECT_EQ(run("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", "alice:secret",
                           url("/cam/door/events/live")})
                  .output,
              "404");
}

}  // namespace
