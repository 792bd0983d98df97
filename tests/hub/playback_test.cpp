// The recordings played back by a real OrrelinHub from a data folder the test fills through the
// store itself: the events listed newest first between two times and paged, their pictures and
// clips served from their files with range requests (curl -r), deleted by a user who may see
// their camera and by no other, segments alike, and the figures that tell of them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hub/eventstore.h"
#include "hub/users.h"
#include "tests/hub/hubfixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kFirstMs = 1798690800000;  // 2026-12-31T04:20:00Z
constexpr ScryptCost kCheap{16, 1, 1};       // hashes in microseconds, for tests only

// What curl was answered.
struct Fetched {
    int status = 0;
    std::string headers;
    std::string body;
};

std::string readfile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The ids of the events (or segments) of a listing, in its order.
std::vector<uint64_t> listedids(const std::string& listing) {
    std::vector<uint64_t> ids;
    const std::regex id("\\{\"id\": (\\d+),");
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), id);
         it != std::sregex_iterator(); ++it) {
        ids.push_back(std::stoull((*it)[1]));
    }
    return ids;
}

// The value of "next" in a listing: its path, or "null".
std::string nextof(const std::string& listing) {
    std::smatch found;
    if (std::regex_search(listing, found, std::regex("\"next\": \"([^\"]+)\""))) {
        return found[1];
    }
    return listing.find("\"next\": null") != std::string::npos ? "null" : "";
}

class Playback : public HubFixture {
  protected:
    // A real H.264 clip in fragmented MP4 (ffmpeg's own), and the event store of a hub of two
    // cameras, "door" and "yard": five events of door ten seconds apart, one of yard, and a
    // segment of each.
    Playback() {
        clip = dir.path() + "/clip.mp4";
        const ToolRun made =
            run("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t",
                           "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10", "-movflags",
                           "frag_keyframe+empty_moov+default_base_moof", clip});
        EXPECT_EQ(made.status, 0) << made.output;
        std::vector<uint8_t> jpeg;
        cv::imencode(".jpg", squareat(40), jpeg);
        picture = std::make_shared<const std::vector<uint8_t>>(jpeg);

        std::unique_ptr<EventStore> store = EventStore::open(data, RetentionSettings{});
        EXPECT_TRUE(store);
        if (!store) {
            return;
        }
        for (uint64_t id = 1; id <= 5; ++id) {
            recordevent(*store, id, "door", kFirstMs + 10000 * static_cast<int64_t>(id - 1));
        }
        recordevent(*store, 6, "yard", kFirstMs + 25000);
        for (const char* camera : {"door", "yard"}) {
            const std::string path = store->segmentpath(camera, kFirstMs);
            fs::copy_file(clip, path);
            store->segmentwritten(path, static_cast<int64_t>(fs::file_size(path)), kFirstMs + 2000,
                                  true);
        }
    }

    // Event `id` of `camera` from `startms`, 3 s long, with the picture and the clip.
    void recordevent(EventStore& store, uint64_t id, const std::string& camera, int64_t startms) {
        MotionEvent event;
        event.id = id;
        event.camera = camera;
        event.startms = startms;
        event.peakshare = 0.125;
        event.peakbox = {0.25, 0.25, 0.125, 0.125};
        event.peakjpeg = picture;
        store.onevent(event);
        const std::string path = store.clippath(camera, id);
        ASSERT_FALSE(path.empty());
        fs::copy_file(clip, path);
        event.phase = MotionEvent::Phase::kEnd;
        event.endms = startms + 3000;
        store.onevent(event);
        store.clipwritten(id, static_cast<int64_t>(fs::file_size(path)), event.endms, true);
    }

    // Starts the hub of the two cameras (their servers away: nothing here needs a picture) on
    // the data folder, with `extra` arguments.
    void starthubofdata(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments = {
            "--camera", "door=127.0.0.1:" + std::to_string(freeport()),
            "--camera", "yard=127.0.0.1:" + std::to_string(freeport()),
            "--data",   data};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(launchhub(arguments));
    }

    // `path` asked by curl with `arguments` before it.
    Fetched fetch(const std::string& path, const std::vector<std::string>& arguments = {}) const {
        const std::string headers = dir.path() + "/headers";
        const std::string body = dir.path() + "/body";
        std::vector<std::string> ask = {"-s", "-D", headers, "-o", body, "-w", "%{http_code}"};
        ask.insert(ask.end(), arguments.begin(), arguments.end());
        ask.push_back(url(path));
        const ToolRun asked = run("curl", ask, 20);
        Fetched fetched;
        fetched.status = asked.status == 0 ? std::stoi(asked.output) : -1;
        fetched.headers = readfile(headers);
        fetched.body = readfile(body);
        fs::remove(headers);
        fs::remove(body);
        return fetched;
    }

    // The file in the data folder of `camera`'s event or segment `name`.
    std::string datafile(const std::string& camera, const std::string& name) const {
        return data + "/" + camera + "/" + name;
    }

    std::string data = dir.path() + "/data";
    std::string clip;
    std::shared_ptr<const std::vector<uint8_t>> picture;
};

TEST_F(Playback, ListsACamerasEventsNewestFirstBetweenTwoTimesPageByPage) {
    ASSERT_NO_FATAL_FAILURE(starthubofdata());
    const Fetched all = fetch("/cam/door/events.json");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_NE(all.headers.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(listedids(all.body), (std::vector<uint64_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(nextof(all.body), "null");
    EXPECT_NE(all.body.find("{\"id\": 5, \"camera\": \"door\", \"state\": \"end\", \"start\": "
                            "\"2026-12-31T04:20:40.000Z\", \"end\": \"2026-12-31T04:20:43.000Z\""),
              std::string::npos)
        << all.body;
    EXPECT_NE(all.body.find("\"picture\": \"/cam/door/events/5.jpg\", "
                            "\"clip\": \"/cam/door/events/5.mp4\"}"),
              std::string::npos);
    // The old path means the first camera; the other has its own.
    EXPECT_EQ(fetch("/events.json").body, all.body);
    EXPECT_EQ(listedids(fetch("/cam/yard/events.json").body), std::vector<uint64_t>{6});

    const struct {
        const char* query;
        std::vector<uint64_t> ids;
    } between[] = {
        {"?after=1798690810000&before=1798690830000", {3, 2}},
        {"?after=2026-12-31T04:20:10Z&before=2026-12-31T04:20:30.000Z", {3, 2}},
        {"?after=2026-12-31T04%3A20%3A30Z", {5, 4}},
        {"?before=1798690800001", {1}},
        {"?before=1798690800000", {}},
    };
    for (const auto& c : between) {
        EXPECT_EQ(listedids(fetch(std::string("/cam/door/events.json") + c.query).body), c.ids)
            << c.query;
    }

    // Two at a time: each page names the next until the last.
    std::vector<uint64_t> paged;
    std::string page = "/cam/door/events.json?limit=2";
    for (int pages = 0; page != "null" && pages < 5; ++pages) {
        const Fetched fetched = fetch(page);
        ASSERT_EQ(fetched.status, 200) << page;
        const std::vector<uint64_t> ids = listedids(fetched.body);
        EXPECT_LE(ids.size(), 2u);
        paged.insert(paged.end(), ids.begin(), ids.end());
        page = nextof(fetched.body);
    }
    EXPECT_EQ(paged, (std::vector<uint64_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(page, "null");

    for (const char* bad : {"?limit=0", "?before=yesterday", "?after=12%3"}) {
        const Fetched refused = fetch(std::string("/cam/door/events.json") + bad);
        EXPECT_EQ(refused.status, 400) << bad;
        EXPECT_EQ(std::count(refused.body.begin(), refused.body.end(), '\n'), 1) << refused.body;
    }
}

TEST_F(Playback, ServesClipsAndPicturesFromTheirFilesWithRanges) {
    ASSERT_NO_FATAL_FAILURE(starthubofdata());
    const std::string file = readfile(datafile("door", "events/3.mp4"));
    const std::string size = std::to_string(file.size());
    ASSERT_GT(file.size(), 1000u);
    const Fetched whole = fetch("/cam/door/events/3.mp4");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, file);
    EXPECT_NE(whole.headers.find("Content-Type: video/mp4"), std::string::npos);
    EXPECT_NE(whole.headers.find("Accept-Ranges: bytes"), std::string::npos);

    const size_t last = file.size() - 1;
    const struct {
        const char* range;
        size_t first;
        size_t last;
    } parts[] = {
        {"0-99", 0, 99},
        {"100-", 100, last},
        {"-50", file.size() - 50, last},
        {"500-99999999", 500, last},
    };
    for (const auto& part : parts) {
        const Fetched fetched = fetch("/cam/door/events/3.mp4", {"-r", part.range});
        EXPECT_EQ(fetched.status, 206) << part.range;
        EXPECT_EQ(fetched.body, file.substr(part.first, part.last - part.first + 1)) << part.range;
        EXPECT_NE(fetched.headers.find("Content-Range: bytes " + std::to_string(part.first) + "-" +
                                       std::to_string(part.last) + "/" + size),
                  std::string::npos)
            << fetched.headers;
    }
    for (const std::string& range : {size + "-", std::string("200-100"), std::string("x-")}) {
        const Fetched refused = fetch("/cam/door/events/3.mp4", {"-r", range});
        EXPECT_EQ(refused.status, 416) << range;
        EXPECT_NE(refused.headers.find("Content-Range: bytes */" + size), std::string::npos);
    }
    const Fetched head = fetch("/cam/door/events/3.mp4", {"-I"});
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.headers.find("Content-Length: " + size), std::string::npos) << head.headers;

    // ffprobe reads the clip through the hub, seeking by ranges.
    const ToolRun probed = run("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name",
                                           "-of", "csv=p=0", url("/cam/door/events/3.mp4")});
    EXPECT_EQ(probed.output, "h264\n");

    const Fetched jpeg = fetch("/cam/door/events/3.jpg");
    EXPECT_EQ(jpeg.status, 200);
    EXPECT_EQ(jpeg.body, std::string(picture->begin(), picture->end()));
    EXPECT_EQ(fetch("/events/3.jpg").body, jpeg.body);
    EXPECT_EQ(fetch("/cam/door/segments/1.mp4").body.size() +
                  fetch("/cam/yard/segments/2.mp4").body.size(),
              2 * fs::file_size(clip));

    // Another camera's event under this one's path, and one that is not there, are not found.
    for (const char* path :
         {"/cam/yard/events/3.mp4", "/cam/yard/events/3.jpg", "/cam/door/events/6.mp4",
          "/events/6.mp4", "/cam/door/events/99.mp4", "/cam/door/segments/2.mp4"}) {
        EXPECT_EQ(fetch(path).status, 404) << path;
    }
}

TEST_F(Playback, OnlyAUserWhoMaySeeTheCameraListsFetchesOrDeletes) {
    const std::string users = dir.path() + "/users";
    ASSERT_EQ(adduser(users, "alice", "secret", {"yard"}, kCheap), 0);
    ASSERT_EQ(adduser(users, "bob", "secret", {"door"}, kCheap), 0);
    ASSERT_NO_FATAL_FAILURE(starthubofdata({"--users", users}));
    const std::vector<std::string> alice = {"-u", "alice:secret"};
    const std::vector<std::string> bob = {"-u", "bob:secret"};

    EXPECT_EQ(fetch("/cam/door/events.json").status, 401);
    EXPECT_EQ(fetch("/cam/door/events/2", {"-X", "DELETE"}).status, 401);
    // Alice sees yard alone: nothing of door's, whatever the path or method.
    const std::vector<std::pair<std::string, std::vector<std::string>>> denied = {
        {"/cam/door/events.json", {}},
        {"/events.json", {}},
        {"/cam/door/events/2.mp4", {}},
        {"/cam/door/events/2.jpg", {}},
        {"/events/2.mp4", {}},
        {"/cam/yard/events/2.mp4", {}},
        {"/cam/door/segments.json", {}},
        {"/cam/door/segments/1.mp4", {}},
        {"/cam/door/events/2", {"-X", "DELETE"}},
        {"/cam/yard/events/2", {"-X", "DELETE"}},
        {"/cam/door/events/2/delete", {"-X", "POST"}},
        {"/cam/door/segments/1", {"-X", "DELETE"}},
        {"/cam/yard/segments/1", {"-X", "DELETE"}},
    };
    for (const auto& [path, method] : denied) {
        std::vector<std::string> arguments = alice;
        arguments.insert(arguments.end(), method.begin(), method.end());
        EXPECT_EQ(fetch(path, arguments).status, 404) << path;
    }
    EXPECT_TRUE(fs::exists(datafile("door", "events/2.mp4")));
    EXPECT_TRUE(fs::exists(datafile("door", "segments")));
    EXPECT_EQ(listedids(fetch("/cam/door/events.json", bob).body),
              (std::vector<uint64_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(listedids(fetch("/cam/yard/events.json", alice).body), std::vector<uint64_t>{6});

    // Bob deletes door's event 2 by DELETE and 4 by a form's POST: the rows and files go.
    std::vector<std::string> deleting = bob;
    deleting.insert(deleting.end(), {"-X", "DELETE"});
    EXPECT_EQ(fetch("/cam/door/events/2", deleting).status, 204);
    std::vector<std::string> posting = bob;
    posting.insert(posting.end(), {"-X", "POST"});
    EXPECT_EQ(fetch("/cam/door/events/4/delete", posting).status, 204);
    EXPECT_EQ(listedids(fetch("/cam/door/events.json", bob).body),
              (std::vector<uint64_t>{5, 3, 1}));
    for (const char* gone : {"events/2.mp4", "events/2.jpg", "events/4.mp4", "events/4.jpg"}) {
        EXPECT_FALSE(fs::exists(datafile("door", gone))) << gone;
    }
    for (const char* path : {"/cam/door/events/2.mp4", "/cam/door/events/2.jpg"}) {
        EXPECT_EQ(fetch(path, bob).status, 404) << path;
    }
    EXPECT_EQ(fetch("/cam/door/events/2", deleting).status, 404);
    // A form of another site's page, sent with Bob's credentials, deletes nothing.
    std::vector<std::string> foreign = posting;
    foreign.insert(foreign.end(), {"-H", "Origin: http://elsewhere.example"});
    const Fetched refused = fetch("/cam/door/events/3/delete", foreign);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "A page from another site may not delete recordings.\n");
    EXPECT_TRUE(fs::exists(datafile("door", "events/3.mp4")));

    const Fetched segments = fetch("/cam/door/segments.json", bob);
    ASSERT_EQ(listedids(segments.body), std::vector<uint64_t>{1}) << segments.body;
    EXPECT_NE(segments.body.find("\"clip\": \"/cam/door/segments/1.mp4\""), std::string::npos);
    EXPECT_EQ(fetch("/cam/door/segments/1", deleting).status, 204);
    EXPECT_EQ(listedids(fetch("/cam/door/segments.json", bob).body), std::vector<uint64_t>{});
    EXPECT_EQ(fetch("/cam/door/segments/1.mp4", bob).status, 404);
    EXPECT_EQ(listedids(fetch("/cam/yard/segments.json", alice).body), std::vector<uint64_t>{2});
}

TEST_F(Playback, TheFiguresTellOfTheRecordingsAndWhatTellsOfEvents) {
    // An MQTT broker and a webhook that are not there: each is said to be so.
    const uint16_t away = freeport();
    ASSERT_NO_FATAL_FAILURE(
        starthubofdata({"--mqtt", "mqtt://127.0.0.1:" + std::to_string(away), "--webhook",
                        "http://127.0.0.1:" + std::to_string(away) + "/hook"}));
    // Six events with a clip and a picture each, and two segments.
    const uintmax_t bytes = 8 * fs::file_size(clip) + 6 * picture->size();
    const std::string stats = fetch("/cam/yard/stats.json").body;
    EXPECT_NE(stats.find("\"recordings\": {\"events\": 6, \"segments\": 2, \"bytes\": " +
                         std::to_string(bytes) + ", \"free\": "),
              std::string::npos)
        << stats;
    EXPECT_NE(stats.find("\"writefailures\": 0, \"full\": 0, \"removed\": 0}"), std::string::npos);
    EXPECT_NE(stats.find("\"mqtt\": {\"connected\": 0, \"queued\": 0, \"dropped\": 0}"),
              std::string::npos);
    EXPECT_NE(stats.find("\"webhooks\": {\"delivered\": 0, \"failed\": 0, \"dropped\": 0}"),
              std::string::npos);
    const std::string metrics = fetch("/metrics").body;
    for (const char* line :
         {"\norrelinhub_recorded_events 6\n", "\norrelinhub_recorded_segments 2\n",
          "\norrelinhub_recording_full 0\n", "\norrelinhub_mqtt_connected 0\n",
          "\norrelinhub_webhooks_total{kind=\"failed\"} 0\n"}) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line;
    }
    EXPECT_NE(metrics.find("\norrelinhub_free_bytes "), std::string::npos);

    // Deleting an event takes its bytes off.
    ASSERT_EQ(fetch("/cam/yard/events/6", {"-X", "DELETE"}).status, 204);
    EXPECT_NE(fetch("/stats.json")
                  .body.find("\"recordings\": {\"events\": 5, \"segments\": 2, "
                             "\"bytes\": " +
                             std::to_string(bytes - fs::file_size(clip) - picture->size())),
              std::string::npos);
}

TEST_F(Playback, AnEventBeingRecordedIsKeptUntilDoneAndItsClipServedAsItIsWritten) {
    // The fixture's server moves its square on and on: one event, under way until it stops.
    const std::string live = dir.path() + "/live";
    ASSERT_NO_FATAL_FAILURE(
        startall({"--data", live, "--runup", "1", "--after", "1", "--motion-end", "1"}));
    ASSERT_TRUE(waitforstats("\"state\": \"start\"", 60, "/events.json")) << hub->output();
    const std::vector<uint64_t> ids = listedids(fetch("/events.json").body);
    ASSERT_EQ(ids.size(), 1u);
    const std::string id = std::to_string(ids.front());
    const Fetched refused = fetch("/events/" + id, {"-X", "DELETE"});
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "This is still being recorded: it can be deleted once done.\n");
    EXPECT_EQ(listedids(fetch("/events.json").body), ids);
    // The clip is served as far as it is written, its first fragment within a few seconds.
    const std::string clippath = "/cam/camera/events/" + id + ".mp4";
    ASSERT_TRUE(waitforstats("\"clip\": \"" + clippath + "\"", 60, "/events.json"))
        << fetch("/events.json").body << hub->output();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Fetched part;
    while ((part = fetch(clippath, {"-r", "0-99"})).status != 206 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(part.status, 206) << part.body;
    EXPECT_EQ(part.body.size(), 100u);

    writesequence({squareat(40)});  // a still picture: the event ends, then its clip
    ASSERT_TRUE(waitforstats("\"state\": \"end\"", 60, "/events.json")) << hub->output();
    const ToolRun probed = run("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name",
                                           "-of", "csv=p=0", url(clippath)});
    EXPECT_EQ(probed.output, "h264\n");
    EXPECT_EQ(fetch("/events/" + id, {"-X", "DELETE"}).status, 204);
    EXPECT_EQ(fetch(clippath).status, 404);
}

TEST_F(Playback, AHubWithoutDataSaysItKeepsNoRecordings) {
    ASSERT_NO_FATAL_FAILURE(launchhub());
    for (const char* path : {"/events.json", "/events/1.mp4", "/segments.json"}) {
        const Fetched fetched = fetch(path);
        EXPECT_EQ(fetched.status, 404) << path;
        EXPECT_EQ(fetched.body, "This hub keeps no recordings: it was started without --data.\n");
    }
    EXPECT_EQ(fetch("/events/1", {"-X", "DELETE"}).status, 404);
    const std::string stats = fetch("/stats.json").body;
    for (const char* absent : {"\"recordings\"", "\"mqtt\"", "\"webhooks\""}) {
        EXPECT_EQ(stats.find(absent), std::string::npos) << absent;
    }
}

}  // namespace
