// The event store against a folder of the test's own: events and segments written as the hub and
// the recorders write them, read back, removed, mended after a crash, and a full disk.
#include "hub/eventstore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hub/events.h"
#include "tests/support/loopback.h"

namespace {

namespace fs = std::filesystem;

// Plays the hub and its recorders by hand against one store in a temporary folder. An event goes
// in as a start through onevent(), then a path from clippath(), a file written there, and
// clipwritten(); segments take the matching calls. The start has to come first, because clippath()
// answers with an empty path for an event it does not know. Results are read back both from the
// store's rows and from the file system, as the two must agree. Opening the same folder again
// stands for a restart, and files changed or left there by hand stand for a crash.
class EventStoreTest : public testing::Test {
  protected:
    void SetUp() override { reopen(); }

    // Opens the store again, as a restarted hub does.
    void reopen() {
        // The old store is destroyed before the new one opens the same folder; with the assignment
        // alone, both would be alive during open().
        store_.reset();
        store_ = EventStore::open(folder_.path(), retention_);
        ASSERT_TRUE(store_);
    }

    // An event's start or end as the dispatcher tells it, with a peak picture of `jpegbytes`.
    static MotionEvent motion(MotionEvent::Phase phase, uint64_t id, const std::string& camera,
                              int64_t startms, int64_t endms = 0, size_t jpegbytes = 100) {
        MotionEvent event;
        event.phase = phase;
        event.id = id;
        event.camera = camera;
        event.startms = startms;
        // An end of 0 means the event is still under way, which is why the starts leave it at its
        // default.
        event.endms = endms;
        event.peakshare = 0.25;
        event.peakbox = {0.1, 0.2, 0.3, 0.4};
        // Filler, not a real JPEG: the tests compare only the picture's size.
        event.peakjpeg = std::make_shared<const std::vector<uint8_t>>(jpegbytes, 0xab);
        return event;
    }

    // Event `id` of `camera` from `startms` to `endms`, its clip of `clipbytes` written whole.
    void recordevent(uint64_t id, const std::string& camera, int64_t startms, int64_t endms,
                     int64_t clipbytes = 1000) {
        // The start makes the row that clippath() needs. With the defaults the event counts 1100
        // bytes: 100 of picture and 1000 of clip, the sum the retention test reckons with.
        store_->onevent(motion(MotionEvent::Phase::kStart, id, camera, startms));
        const std::string clip = store_->clippath(camera, id);
        ASSERT_FALSE(clip.empty());
        writefile(clip, clipbytes);
        store_->onevent(motion(MotionEvent::Phase::kEnd, id, camera, startms, endms));
        store_->clipwritten(id, clipbytes, endms, true);
    }

    // Replaces what the file held, so writing 100 and then 200 bytes leaves 200. It makes no
    // folders: the one in `path` must be there already.
    static void writefile(const std::string& path, int64_t bytes) {
        std::ofstream(path, std::ios::binary) << std::string(static_cast<size_t>(bytes), 'x');
    }

    static void setmodified(const std::string& path, int64_t ms) {
        // Splits milliseconds into seconds and nanoseconds: 1234567 ms becomes 1234 s and
        // 567000000 ns.
        const timespec time = {ms / 1000, (ms % 1000) * 1000000};
        const timespec times[2] = {time, time};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // Keeps the order the store gave, so that comparing with a list checks the sorting as well as
    // the choice.
    std::vector<uint64_t> ids(StoreQuery query) const {
        std::vector<uint64_t> found;
        for (const StoredEvent& event : store_->events(query)) {
            found.push_back(event.id);
        }
        return found;
    }

    std::string file(const std::string& name) const { return folder_.path() + "/" + name; }

    TempDir folder_;
    // Read only when the store is opened: a test that changes it has to call reopen() for it to
    // count.
    RetentionSettings retention_;
    std::unique_ptr<EventStore> store_;
    // Taken once per test, so that times given to the store can be compared exactly with those
    // read back.
    const int64_t now_ = epochmilliseconds();
};

TEST_F(EventStoreTest, AnEventKeepsItsRowPictureAndClipAndIsListedNewestFirst) {
    store_->onevent(motion(MotionEvent::Phase::kStart, 1, "door", now_ - 9000, 0, 50));
    std::optional<StoredEvent> underway = store_->event(1);
    ASSERT_TRUE(underway);
    EXPECT_EQ(underway->endms, 0);
    EXPECT_TRUE(underway->picture);
    EXPECT_FALSE(underway->clip);
    EXPECT_EQ(fs::file_size(store_->picturefile(*underway)), 50u);

    const std::string clip = store_->clippath("door", 1);
    EXPECT_EQ(clip, file("door/events/1.mp4"));
    writefile(clip, 700);
    // A report while the clip is still being written; the final one below replaces its 700 bytes
    // rather than adding to them.
    store_->clipwritten(1, 700, now_ - 8000, false);
    store_->onevent(motion(MotionEvent::Phase::kEnd, 1, "door", now_ - 9000, now_ - 7000, 80));
    store_->clipwritten(1, 900, now_ - 4000, true);
    const StoredEvent ended = *store_->event(1);
    // The clip runs on to now_ - 4000, but the event keeps the end its own message gave.
    EXPECT_EQ(ended.endms, now_ - 7000);
    EXPECT_TRUE(ended.clip);
    // The end's picture and the last reported clip size: 80 + 900 = 980. The file on disk still
    // holds 700 bytes, so the count here comes from the report.
    EXPECT_EQ(ended.bytes, 80 + 900);
    EXPECT_EQ(store_->clipfile(ended), clip);
    EXPECT_EQ(fs::file_size(store_->picturefile(ended)), 80u);  // the end's peak replaces it
    EXPECT_DOUBLE_EQ(ended.peakbox.height, 0.4);

    recordevent(2, "yard", now_ - 6000, now_ - 5000);
    recordevent(3, "door", now_ - 3000, now_ - 2000);
    EXPECT_EQ(ids({{"door", "yard"}, 0, INT64_MAX, 50}), (std::vector<uint64_t>{3, 2, 1}));
    EXPECT_EQ(ids({{"door"}, 0, INT64_MAX, 50}), (std::vector<uint64_t>{3, 1}));
    // The range takes in its lower bound and leaves out its upper: event 2 starts right at now_ -
    // 6000 and is found, event 3 starts right at now_ - 3000 and is not.
    EXPECT_EQ(ids({{"door", "yard"}, now_ - 6000, now_ - 3000, 50}), (std::vector<uint64_t>{2}));
    EXPECT_EQ(ids({{"door", "yard"}, 0, INT64_MAX, 2}), (std::vector<uint64_t>{3, 2}));
    // No cameras means no events, not those of every camera.
    EXPECT_TRUE(ids({{}, 0, INT64_MAX, 50}).empty());
    EXPECT_EQ(store_->figures().events, 3u);
    EXPECT_EQ(store_->figures().recordedbytes, 80 + 900 + 2 * (100 + 1000));

    EXPECT_TRUE(store_->removeevent(3));
    EXPECT_FALSE(store_->removeevent(3));
    EXPECT_FALSE(fs::exists(file("door/events/3.mp4")));
    EXPECT_FALSE(fs::exists(file("door/events/3.jpg")));
}

// A start lost to a full disk: the end keeps the event whole, so that its picture has a row.
TEST_F(EventStoreTest, AnEndWithoutItsStartsRowKeepsTheEventWithItsPicture) {
    // The end message carries the start time too, so a whole row can be made from it alone.
    store_->onevent(motion(MotionEvent::Phase::kEnd, 8, "door", now_ - 3000, now_ - 1000, 60));
    const std::optional<StoredEvent> kept = store_->event(8);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->startms, now_ - 3000);
    EXPECT_EQ(kept->endms, now_ - 1000);
    EXPECT_TRUE(kept->picture);
    EXPECT_EQ(kept->bytes, 60);
    EXPECT_EQ(fs::file_size(store_->picturefile(*kept)), 60u);
    EXPECT_EQ(store_->lastid(), 8u);
}

// Both parts must match: id 5 is unknown, and id 4 exists but belongs to the door, not the yard.
TEST_F(EventStoreTest, AClipIsGivenOnlyForAKnownEventOfItsCamera) {
    store_->onevent(motion(MotionEvent::Phase::kStart, 4, "door", now_));
    EXPECT_TRUE(store_->clippath("door", 5).empty());
    EXPECT_TRUE(store_->clippath("yard", 4).empty());
    EXPECT_FALSE(store_->clippath("door", 4).empty());
}

TEST_F(EventStoreTest, AnEventRemovedWhileItsClipIsWrittenLeavesNoFile) {
    store_->onevent(motion(MotionEvent::Phase::kStart, 1, "door", now_));
    const std::string clip = store_->clippath("door", 1);
    writefile(clip, 100);
    EXPECT_TRUE(store_->removeevent(1));
    writefile(clip, 200);  // the recorder goes on until it is done
    // Writing brought the file back after the removal. With no row left to point at it, this last
    // report is where the store has to delete it.
    store_->clipwritten(1, 200, now_ + 1000, true);
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_FALSE(store_->event(1));
}

TEST_F(EventStoreTest, SegmentsAreStoredListedAndRemoved) {
    // The file is named by the segment's start, and segmentwritten() finds the segment by this
    // path, not by an id.
    const std::string first = store_->segmentpath("door", now_ - 600000);
    EXPECT_EQ(first, file("door/segments/" + std::to_string(now_ - 600000) + ".mp4"));
    writefile(first, 5000);
    store_->segmentwritten(first, 5000, now_ - 300000, true);
    const std::string second = store_->segmentpath("door", now_ - 300000);
    writefile(second, 2000);
    store_->segmentwritten(second, 2000, now_ - 200000, false);

    const std::vector<StoredSegment> listed = store_->segments({{"door"}, 0, INT64_MAX, 50});
    ASSERT_EQ(listed.size(), 2u);
    // Newest first, so the second segment written is at index 0.
    EXPECT_EQ(listed[0].startms, now_ - 300000);
    EXPECT_FALSE(listed[0].done);
    EXPECT_EQ(listed[0].endms, now_ - 200000);
    EXPECT_TRUE(listed[1].done);
    EXPECT_EQ(listed[1].bytes, 5000);
    EXPECT_EQ(store_->segmentfile(*store_->segment(listed[1].id)), first);
    EXPECT_EQ(store_->figures().segments, 2u);

    EXPECT_TRUE(store_->removesegment(listed[1].id));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(store_->segment(listed[1].id));
}

// What a killed hub leaves: an event under way with a clip cut short, a segment not closed, a
// picture half written, a clip whose row was never made, a row whose clip is gone.
TEST_F(EventStoreTest, OpeningMendsWhatAKilledHubLeft) {
    recordevent(1, "door", now_ - 60000, now_ - 50000);
    recordevent(2, "door", now_ - 40000, now_ - 30000);
    store_->onevent(motion(MotionEvent::Phase::kStart, 3, "yard", now_ - 20000));
    const std::string cut = store_->clippath("yard", 3);
    writefile(cut, 400);
    // Reports 300 bytes where the file holds 400, so that the check below can tell the file's own
    // size from the last report. The segment does the same with 100 and 600.
    store_->clipwritten(3, 300, now_ - 15000, false);
    const std::string segment = store_->segmentpath("door", now_ - 10000);
    writefile(segment, 600);
    store_->segmentwritten(segment, 100, now_ - 9000, false);
    // The clip's last write, which the event is closed at.
    const int64_t lastwrite = now_ - 12345;
    const int64_t segmentwrite = now_ - 5432;
    // Set after the files are written, since writing would move the modification time again.
    setmodified(cut, lastwrite);
    setmodified(segment, segmentwrite);
    // Only the clip goes; the picture stays behind and has to be removed together with the row.
    fs::remove(file("door/events/2.mp4"));
    writefile(file("door/events/9.mp4"), 10);
    writefile(file("yard/events/3.jpg.new"), 10);
    fs::create_directories(file("gone/segments"));
    writefile(file("gone/segments/1000.mp4"), 10);
    writefile(file("users"), 10);  // not the store's: it stays

    testing::internal::CaptureStdout();
    reopen();
    const std::string said = testing::internal::GetCapturedStdout();
    // Closed are event 3 and the door's segment; the row removed is event 2's; the unknown files
    // are 9.mp4, 3.jpg.new and 1000.mp4. Event 2's picture is not counted among them.
    EXPECT_NE(said.find("2 closed at their last write, 1 rows whose files were gone removed, 3 "
                        "files no row knew removed"),
              std::string::npos)
        << said;

    const std::optional<StoredEvent> closed = store_->event(3);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->endms, lastwrite);
    EXPECT_EQ(closed->bytes, 100 + 400);  // the file's own size
    EXPECT_FALSE(store_->event(2));
    EXPECT_FALSE(fs::exists(file("door/events/2.jpg")));
    EXPECT_TRUE(store_->event(1));
    const std::vector<StoredSegment> segments = store_->segments({{"door"}, 0, INT64_MAX, 50});
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(segments[0].done);
    EXPECT_EQ(segments[0].endms, segmentwrite);
    EXPECT_EQ(segments[0].bytes, 600);
    EXPECT_FALSE(fs::exists(file("door/events/9.mp4")));
    EXPECT_FALSE(fs::exists(file("yard/events/3.jpg.new")));
    EXPECT_FALSE(fs::exists(file("gone/segments/1000.mp4")));
    EXPECT_TRUE(fs::exists(file("users")));

    testing::internal::CaptureStdout();
    reopen();  // nothing left to mend: nothing said
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(EventStoreTest, IdsGoOnAfterARestartThoughTheLastEventIsRemoved) {
    EXPECT_EQ(store_->lastid(), 0u);
    recordevent(6, "door", now_ - 5000, now_ - 4000);
    recordevent(7, "door", now_ - 3000, now_ - 2000);
    ASSERT_TRUE(store_->removeevent(7));
    reopen();
    // The highest row left is 6, so the last id cannot come from the rows alone. Files are named
    // by id, and one used again would give two events the same names.
    EXPECT_EQ(store_->lastid(), 7u);
    ASSERT_TRUE(store_->removeevent(6));
    reopen();
    EXPECT_EQ(store_->lastid(), 7u);
}

TEST_F(EventStoreTest, RetentionRemovesTheOldestRowsAndFilesAndCountsThem) {
    // One day of age and 2500 bytes in all.
    retention_ = {1, 2500};
    reopen();
    recordevent(1, "door", now_ - 3 * 86400000LL, now_ - 3 * 86400000LL + 1000);  // too old
    recordevent(2, "door", now_ - 30000, now_ - 29000);
    recordevent(3, "door", now_ - 20000, now_ - 19000);
    store_->onevent(motion(MotionEvent::Phase::kStart, 4, "door", now_ - 10000));
    writefile(store_->clippath("door", 4), 1000);
    store_->clipwritten(4, 1000, now_, false);
    // Each clip done enforces the bounds too: event 1 went at its own end.
    EXPECT_FALSE(store_->event(1));
    EXPECT_FALSE(fs::exists(file("door/events/1.mp4")));
    // Removing event 2 brings 3300 bytes down to 2200, which fits, so event 3 stays.
    store_->enforce(now_);
    // 3 x 1100 bytes are left past 2500: the oldest ended goes, the one under way stays.
    EXPECT_EQ(ids({{"door"}, 0, INT64_MAX, 50}), (std::vector<uint64_t>{4, 3}));
    EXPECT_FALSE(fs::exists(file("door/events/2.mp4")));
    EXPECT_FALSE(fs::exists(file("door/events/2.jpg")));
    // Event 1 went for its age and event 2 for the size; both count.
    EXPECT_EQ(store_->figures().removed, 2u);
    // A day later all but the one under way are past the age bound.
    store_->enforce(now_ + 2 * 86400000LL);
    EXPECT_EQ(ids({{"door"}, 0, INT64_MAX, 50}), (std::vector<uint64_t>{4}));
}

TEST_F(EventStoreTest, AFailedWriteStopsRecordingUntilThereIsRoom) {
    store_->onevent(motion(MotionEvent::Phase::kStart, 1, "door", now_));
    const std::string clip = store_->clippath("door", 1);
    testing::internal::CaptureStdout();
    store_->writefailed(clip, "write: No space left on device");
    // The second failure is counted but prints nothing, as recording has already stopped.
    store_->writefailed(clip, "write: No space left on device");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Recording stopped: writing " + clip +
                  " failed: write: No space left on device; it goes on once the data folder has "
                  "room.\n");
    StoreFigures figures = store_->figures();
    EXPECT_TRUE(figures.full);
    EXPECT_EQ(figures.writefailures, 2u);
    EXPECT_GT(figures.freebytes, 0);

    // The test's folder has room: the next ask for a file notices it, in one line.
    testing::internal::CaptureStdout();
    store_->onevent(motion(MotionEvent::Phase::kStart, 2, "door", now_ + 1000));
    EXPECT_FALSE(store_->clippath("door", 2).empty());
    const std::string said = testing::internal::GetCapturedStdout();
    // Only the line's beginning is compared.
    EXPECT_EQ(
        said.rfind("Recording goes on: the data folder " + folder_.path() + " has room again (", 0),
        0u)
        << said;
    EXPECT_FALSE(store_->figures().full);

    // Full again: said again, a reason's own full stop not doubled.
    testing::internal::CaptureStdout();
    store_->writefailed(clip, "filesink: No space left on the resource.");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Recording stopped: writing " + clip +
                  " failed: filesink: No space left on the resource; it goes on once the data "
                  "folder has room.\n");
    // The count runs on through the recovery: two failures before it and one after.
    EXPECT_EQ(store_->figures().writefailures, 3u);
}

TEST(EventStoreOpen, AFolderThatCannotBeMadeIsRefusedInOneLine) {
    TempDir folder;
    // A plain file stands where a parent folder is needed, so mkdir fails whatever rights the test
    // runs with.
    const std::string blocker = folder.write("file", "x");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(EventStore::open(blocker + "/data", {}));
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said.rfind("Cannot make the data folder " + blocker + "/data: mkdir: ", 0), 0u)
        << said;
    // The first line break is also the last character: exactly one line.
    EXPECT_EQ(said.find('\n'), said.size() - 1);
}

}  // namespace
