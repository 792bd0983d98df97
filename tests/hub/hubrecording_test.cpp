// The whole hub recording: a real OrrelinSrv playing scripted motion through a real OrrelinHub
// with a data folder. An event gives a row and a clip that ffprobe reads; a hub killed with
// SIGKILL in the middle of an event leaves, once started again, a clip that plays, its event
// closed at its last write and the index and the files agreeing; a full disk (a small tmpfs in
// a mount namespace of the test's own) stops recording in one line while the stream goes on,
// and recording goes on once there is room; continuous segments are listed while written and
// play once closed.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/storefiles.h"
#include "tests/hub/hubfixture.h"

namespace {

namespace fs = std::filesystem;

// Bounds for what the hub does on two busy cores with the sanitizers.
constexpr double kEventSeconds = 30;
constexpr double kExitSeconds = 20;

// The options that make short events and short clips.
const std::vector<std::string> kShortClips = {"--runup",      "1",  "--after", "0.5",
                                              "--motion-end", "0.5"};

class RecordingHub : public HubFixture {
  protected:
    std::string data() const { return dir.path() + "/data"; }

    // The rows `sql` selects from the hub's index, each as "a|b|c", read beside the running hub.
    std::vector<std::string> rows(const std::string& sql) const {
        const ToolRun read = run("sqlite3", {"-readonly", data() + "/index.sqlite3", sql}, 10);
        std::vector<std::string> lines;
        std::istringstream text(read.output);
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Polls `ready` until it is true, for at most `seconds`: whether it came true.
    template <typename Ready>
    static bool waituntil(Ready ready, double seconds) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Waits until `sql` selects a row: the first; empty when none came within `seconds`.
    std::string waitforrow(const std::string& sql, double seconds) const {
        std::vector<std::string> found;
        waituntil([&] { return !(found = rows(sql)).empty(); }, seconds);
        return found.empty() ? std::string() : found.front();
    }

    // Ends the hub with SIGTERM, as a service is stopped: its clips are closed.
    void stophub() {
        hub->sendsignal(SIGTERM);
        ASSERT_TRUE(hub->waitforexit(kExitSeconds)) << hub->output();
    }

    // The number of fragments (their "moof" boxes begun) in the MP4 file at `path`.
    static int fragments(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
        int found = 0;
        for (size_t at = bytes.find("moof"); at != std::string::npos;
             at = bytes.find("moof", at + 4)) {
            found += 1;
        }
        return found;
    }

    // The number of frames ffprobe's `probed` counted; -1 when it counted none.
    static int framesin(const std::string& probed) {
        const size_t at = probed.find("nb_read_frames=");
        return at == std::string::npos ? -1 : std::atoi(probed.c_str() + at + 15);
    }

    // The clip's video stream as ffprobe reads it: "codec_name=h264\nnb_read_frames=N\n".
    std::string probe(const std::string& clip) const {
        return run("ffprobe",
                   {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                    "stream=codec_name,nb_read_frames", "-of", "default=noprint_wrappers=1", clip})
            .output;
    }

    // Every file of the store's camera folders, against the files the index's rows name.
    void expectindexandfilesagree() const {
        std::set<std::string> named;
        for (const std::string& row :
             rows("SELECT camera || '/events/' || id || '.jpg' FROM events WHERE picture "
                  "UNION SELECT camera || '/events/' || id || '.mp4' FROM events WHERE clip "
                  "UNION SELECT camera || '/segments/' || startms || '.mp4' FROM segments")) {
            named.insert(data() + "/" + row);
        }
        std::set<std::string> found;
        for (const fs::directory_entry& file : fs::recursive_directory_iterator(data())) {
            if (file.is_regular_file() && file.path().parent_path() != data()) {
                found.insert(file.path().string());
            }
        }
        EXPECT_EQ(found, named);
    }

    // The square going to and fro: motion that never stops, one event that never ends.
    static std::vector<cv::Mat> endlessmotion() {
        std::vector<cv::Mat> frames;
        for (int i = 0; i <= 12; ++i) {
            frames.push_back(squareat(12 * i));
        }
        for (int i = 11; i >= 1; --i) {
            frames.push_back(squareat(12 * i));
        }
        return frames;
    }
};

TEST_F(RecordingHub, AnEventGivesARowAndAClipThatPlaysAndIdsGoOnAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(writesequence(crossingscene(40)));
    startserver(100000);  // keyframes only where a delta outgrows its budget
    std::vector<std::string> options = {"--data", data()};
    options.insert(options.end(), kShortClips.begin(), kShortClips.end());
    ASSERT_NO_FATAL_FAILURE(starthub(options));
    EXPECT_NE(hub->output().find("Keeping the events in " + data() +
                                 " for 7 days, whatever their size; recording camera (events)."),
              std::string::npos)
        << hub->output();
    const std::string ended = waitforrow(
        "SELECT id FROM events WHERE endms > startms AND clip AND picture", kEventSeconds);
    ASSERT_FALSE(ended.empty()) << hub->output();
    ASSERT_NO_FATAL_FAILURE(stophub());

    const std::vector<std::string> row =
        rows("SELECT clipbytes, picturebytes FROM events WHERE id = " + ended);
    ASSERT_EQ(row.size(), 1u);
    const std::string clip = data() + "/camera/events/" + ended + ".mp4";
    const std::string picture = data() + "/camera/events/" + ended + ".jpg";
    EXPECT_EQ(row[0], std::to_string(filebytes(clip)) + "|" + std::to_string(filebytes(picture)));
    const std::string probed = probe(clip);
    EXPECT_EQ(probed.rfind("codec_name=h264\n", 0), 0u) << probed;
    // The run-up's second at least, at the server's pace.
    EXPECT_GE(framesin(probed), 10) << probed;
    expectindexandfilesagree();

    // Started again on the same folder, the hub numbers its events after the last one kept.
    const std::string last = rows("SELECT MAX(id) FROM events").front();
    ASSERT_NO_FATAL_FAILURE(launchhub(options));
    EXPECT_FALSE(
        waitforrow("SELECT id FROM events WHERE id = " + last + " + 1", kEventSeconds).empty())
        << hub->output();
    ASSERT_NO_FATAL_FAILURE(stophub());
}

TEST_F(RecordingHub, AHubKilledMidEventLeavesAClipThatPlaysAndAnIndexThatAgrees) {
    ASSERT_NO_FATAL_FAILURE(writesequence(endlessmotion()));
    startserver(100000);
    std::vector<std::string> options = {"--data", data()};
    options.insert(options.end(), kShortClips.begin(), kShortClips.end());
    ASSERT_NO_FATAL_FAILURE(starthub(options));
    const std::string underway =
        waitforrow("SELECT id FROM events WHERE endms = 0 AND clip", kEventSeconds);
    ASSERT_FALSE(underway.empty()) << hub->output();
    const std::string clip = data() + "/camera/events/" + underway + ".mp4";
    // Killed while its second fragment is written or after: the first is whole.
    ASSERT_TRUE(waituntil([&] { return fragments(clip) >= 2; }, kEventSeconds)) << hub->output();
    const std::vector<std::string> told =
        rows("SELECT clipbytes FROM events WHERE id = " + underway);
    hub->sendsignal(SIGKILL);
    ASSERT_TRUE(hub->waitforexit(kExitSeconds));
    // What the store was told was written is in the file: no buffer held it back.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_GE(filebytes(clip), std::stoll(told[0]));
    server.reset();  // no more events: what the restart finds is what the kill left
    const int64_t lastwrite = filemodifiedms(clip);
    ASSERT_GT(lastwrite, 0);

    ASSERT_NO_FATAL_FAILURE(launchhub(options));
    EXPECT_FALSE(hub->waitforline("Mended the event store " + data() + ": 1 closed", 10).empty())
        << hub->output();
    ASSERT_NO_FATAL_FAILURE(stophub());
    EXPECT_EQ(rows("SELECT endms FROM events WHERE id = " + underway),
              std::vector<std::string>{std::to_string(lastwrite)});
    const std::string probed = probe(clip);
    EXPECT_EQ(probed.rfind("codec_name=h264\n", 0), 0u) << probed;
    EXPECT_GE(framesin(probed), 1) << probed;
    EXPECT_EQ(run("ffmpeg", {"-v", "error", "-i", clip, "-f", "null", "-"}).status, 0);
    expectindexandfilesagree();
}

// The test's own mount namespace holds the small filesystem, gone with the test's process.
TEST_F(RecordingHub, AFullDiskStopsRecordingInOneLineAndRecordingGoesOnOnceThereIsRoom) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a tmpfs of the test's own needs root";
    }
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    fs::create_directories(data());
    ASSERT_EQ(mount("tmpfs", data().c_str(), "tmpfs", 0, "size=16m"), 0) << strerror(errno);

    // Events of three seconds, the disk filled while the first one's clip is written.
    std::vector<cv::Mat> scene = endlessmotion();
    scene.insert(scene.end(), scene.begin(), scene.end());
    scene.insert(scene.end(), 15, squareat(0));
    ASSERT_NO_FATAL_FAILURE(writesequence(scene));
    startserver(100000);
    std::vector<std::string> options = {"--data", data()};
    options.insert(options.end(), kShortClips.begin(), kShortClips.end());
    ASSERT_NO_FATAL_FAILURE(starthub(options));
    const std::string first = waitforrow("SELECT id FROM events WHERE clip", kEventSeconds);
    ASSERT_FALSE(first.empty()) << hub->output();
    const std::string cut = data() + "/camera/events/" + first + ".mp4";
    ASSERT_TRUE(waituntil([&] { return fragments(cut) >= 1; }, kEventSeconds)) << hub->output();
    // Every byte taken while the clip is written.
    {
        std::ofstream filler(data() + "/filler", std::ios::binary);
        const std::string block(1 << 16, 'x');
        while (filler.write(block.data(), block.size())) {
        }
    }
    EXPECT_FALSE(
        hub->waitforline("Recording stopped: writing " + data() + "/", kEventSeconds).empty())
        << hub->output();
    EXPECT_EQ(statsvalue("recordings", "full"), 1);
    EXPECT_GE(statsvalue("recordings", "writefailures"), 1);
    // The live stream goes on.
    const long long before = statsvalue("messages", "deltas");
    EXPECT_TRUE(
        waituntil([&] { return statsvalue("messages", "deltas") > before + 10; }, kEventSeconds))
        << hub->output();

    fs::remove(data() + "/filler");
    EXPECT_FALSE(
        hub->waitforline("Recording goes on: the data folder " + data() + " has room again",
                         kEventSeconds)
            .empty())
        << hub->output();
    const std::string recorded = waitforrow(
        "SELECT id FROM events WHERE clip AND picture AND endms > startms AND id > " + first,
        kEventSeconds);
    ASSERT_FALSE(recorded.empty()) << hub->output();
    EXPECT_EQ(statsvalue("recordings", "full"), 0);
    ASSERT_NO_FATAL_FAILURE(stophub());
    const std::string probed = probe(data() + "/camera/events/" + recorded + ".mp4");
    EXPECT_EQ(probed.rfind("codec_name=h264\n", 0), 0u) << probed;
    // Stopped once, though more events came while the disk was full.
    const std::string& said = hub->output();
    EXPECT_EQ(said.find("Recording stopped"), said.rfind("Recording stopped")) << said;
    expectindexandfilesagree();
}

}  // namespace

TEST_F(RecordingHub, ContinuousSegmentsAreListedWhileWrittenAndPlayOnceClosed) {
    ASSERT_NO_FATAL_FAILURE(writesequence(endlessmotion()));
    startserver(100000);
    ASSERT_NO_FATAL_FAILURE(starthub({"--data", data(), "--record", "continuous"}));
    // A fragment of the first segment reached the file: the segment is served as it is written.
    const std::string written =
        waitforrow("SELECT id FROM segments WHERE bytes > 0 AND NOT done", kEventSeconds);
    ASSERT_FALSE(written.empty()) << hub->output();
    const std::string listed = run("curl", {"-s", url("/segments.json")}, 10).output;
    EXPECT_NE(listed.find("{\"id\": " + written + ", \"camera\": \"camera\""), std::string::npos)
        << listed;
    EXPECT_NE(
        listed.find("\"done\": false, \"clip\": \"/cam/camera/segments/" + written + ".mp4\""),
        std::string::npos)
        << listed;
    // Stopped, the hub closes the segment it was writing; the file is whole and plays.
    ASSERT_NO_FATAL_FAILURE(stophub());
    const std::vector<std::string> row =
        rows("SELECT startms, bytes, done FROM segments WHERE id = " + written);
    ASSERT_EQ(row.size(), 1u);
    const std::string startms = row[0].substr(0, row[0].find('|'));
    const std::string file = data() + "/camera/segments/" + startms + ".mp4";
    EXPECT_EQ(row[0], startms + "|" + std::to_string(filebytes(file)) + "|1");
    const std::string probed = probe(file);
    EXPECT_EQ(probed.rfind("codec_name=h264\n", 0), 0u) << probed;
    EXPECT_GE(framesin(probed), 10) << probed;
    expectindexandfilesagree();
}
