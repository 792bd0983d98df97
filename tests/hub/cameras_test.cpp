// The hub's cameras: which names are taken, what --camera reads, and what a cameras file gives or
// the one line that refuses it.
#include "hub/cameras.h"

#include <gtest/gtest.h>

#include <fstream>

#include "hub/options.h"
#include "hub/users.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace {

// A camera as one line: "NAME HOST:PORT qQ".
std::string described(const CameraSettings& camera) {
    // Motion and recording settings are left out, so the tests of those keys compare the fields
    // themselves.
    return camera.name + " " + camera.host + ":" + std::to_string(camera.port) + " q" +
           std::to_string(camera.quality);
}

// The settings a cameras file's cameras start from, at `quality`.
CameraSettings withquality(int quality) {
    // Every other setting keeps what CameraSettings starts with.
    CameraSettings defaults;
    defaults.quality = quality;
    return defaults;
}

// The cameras joined by ", " in the order of the vector, so comparing the text checks their order
// and number too. An empty vector gives "".
std::string described(const std::vector<CameraSettings>& cameras) {
    std::string text;
    for (const CameraSettings& camera : cameras) {
        text += (text.empty() ? "" : ", ") + described(camera);
    }
    return text;
}

TEST(CameraNames, TakeWhatIsSafeInAPathAFileAndALabel) {
    // The edges of the rule: one character is enough, 32 are the most, and '-' or '_' may stand
    // anywhere but first.
    for (const std::string& good :
         {std::string("door"), std::string("Yard-2"), std::string("garage_back"), std::string("0"),
          std::string("9-_"), std::string(32, 'c')}) {
        EXPECT_TRUE(validcameraname(good)) << good;
    }
    // The name with a NUL byte is built with its length, 3; from the bare literal the string would
    // end after "a" and be a good name. The newline case shows that the end of the name is checked
    // as strictly as its middle.
    for (const std::string& bad :
         {std::string(""), std::string(33, 'c'), std::string("-door"), std::string("_door"),
          std::string("front door"), std::string("door/1"), std::string("door.jpg"),
          std::string(".."), std::string("d%20"), std::string("d\xc3\xa9"), std::string("a:b"),
          std::string("a\0b", 3), std::string("door\n")}) {
        EXPECT_FALSE(validcameraname(bad)) << bad;
    }
}

// Each value is paired with either the camera it gives or the refusal it gets. Port 65535 is the
// highest taken and 0 is refused; a host name or an IPv6 address is refused with the same words as
// a missing address. An address that reads well under a bad name gets the message about the name
// instead.
TEST(CameraOption, ReadsNameAndAddressOrRefusesInOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"door=10.0.0.5:27254", "door 10.0.0.5:27254 q70"},
        {"Yard_2=127.0.0.1:1", "Yard_2 127.0.0.1:1 q70"},
        {"door=10.0.0.5:65535", "door 10.0.0.5:65535 q70"},
        {"door", "--camera needs NAME=IPV4ADDRESS:PORT, not door."},
        {"door=", "--camera needs NAME=IPV4ADDRESS:PORT, not door=."},
        {"door=10.0.0.5", "--camera needs NAME=IPV4ADDRESS:PORT, not door=10.0.0.5."},
        {"door=10.0.0.5:0", "--camera needs NAME=IPV4ADDRESS:PORT, not door=10.0.0.5:0."},
        {"door=camera.local:27254",
         "--camera needs NAME=IPV4ADDRESS:PORT, not door=camera.local:27254."},
        {"door=[::1]:27254", "--camera needs NAME=IPV4ADDRESS:PORT, not door=[::1]:27254."},
        {"=10.0.0.5:27254",
         "--camera =10.0.0.5:27254: the name  is not 1 to 32 letters, digits, '-' or '_' "
         "beginning with a letter or a digit."},
        {"front door=10.0.0.5:27254",
         "--camera front door=10.0.0.5:27254: the name front door is not 1 to 32 letters, "
         "digits, '-' or '_' beginning with a letter or a digit."},
        {"-door=10.0.0.5:27254",
         "--camera -door=10.0.0.5:27254: the name -door is not 1 to 32 letters, digits, '-' or "
         "'_' beginning with a letter or a digit."},
    };
    for (const auto& [value, expected] : cases) {
        CameraSettings camera;
        const std::string refusal = parsecameraoption(value, 70, &camera);
        // An empty refusal means the camera was filled in, so one column of the table can hold
        // both outcomes. The 70 passed to parsecameraoption comes back as "q70".
        EXPECT_EQ(refusal.empty() ? described(camera) : refusal, expected) << value;
    }
}

TEST(CamerasFile, ReadsEveryCameraPastCommentsBlanksAndCarriageReturns) {
    TempDir dir;
    // Each line tries one freedom of the format: a carriage return before the newline, a line of
    // blanks only, tabs and runs of spaces between the parts, a comment after the settings, an
    // indented comment, and a last line with no newline. Names differ by case, so garage and
    // Garage are two cameras, and their qualities of 100 and 1 are the ends of the range.
    const std::string path = dir.write("cameras",
                                       "# the house\n"
                                       "\n"
                                       "door 127.0.0.1:27255\r\n"
                                       "   \t\n"
                                       "\tyard\t10.0.0.7:27256   quality=35  # the back\n"
                                       "  # garage later\n"
                                       "garage 10.0.0.8:9 quality=100\n"
                                       "Garage 10.0.0.8:10 quality=1");
    std::vector<CameraSettings> cameras;
    std::string message;
    ASSERT_EQ(loadcamerasfile(path, withquality(60), &cameras, &message), 0) << message;
    EXPECT_EQ(message, "");
    // Only door takes the default of 60, because it names no quality.
    EXPECT_EQ(described(cameras),
              "door 127.0.0.1:27255 q60, yard 10.0.0.7:27256 q35, garage 10.0.0.8:9 q100, "
              "Garage 10.0.0.8:10 q1");
}

// The motion keys set their camera's own settings; a camera without them keeps the defaults,
// those of the command line.
TEST(CamerasFile, MotionKeysSetTheirCamerasOwnOverTheDefaults) {
    TempDir dir;
    const std::string path = dir.write(
        "cameras",
        "door 127.0.0.1:27255 threshold=2.5 frames=5 end=0.5 ignore=0,0,0.5,0.25;0.9,0.9,0.1,0.1\n"
        "yard 127.0.0.1:27256 threshold=0 end=3600\n");
    CameraSettings defaults;
    // In order: the threshold, the frames, the end in seconds and the ignored zones. The threshold
    // is kept as a fraction here while the file gives a percentage, so 0.01 is what threshold=1
    // would set.
    defaults.motion = {0.01, 2, 7, {{0.1, 0.2, 0.3, 0.4}}};
    std::vector<CameraSettings> cameras;
    std::string message;
    ASSERT_EQ(loadcamerasfile(path, defaults, &cameras, &message), 0) << message;
    ASSERT_EQ(cameras.size(), 2u);
    const MotionSettings& door = cameras[0].motion;
    // 2.5 percent of the file divided by 100.
    EXPECT_DOUBLE_EQ(door.threshold, 0.025);
    EXPECT_EQ(door.frames, 5);
    EXPECT_DOUBLE_EQ(door.endseconds, 0.5);
    // A camera's own zones replace the default ones instead of joining them: two zones, not three.
    ASSERT_EQ(door.ignore.size(), 2u);
    EXPECT_DOUBLE_EQ(door.ignore[0].height, 0.25);
    EXPECT_DOUBLE_EQ(door.ignore[1].x, 0.9);
    const MotionSettings& yard = cameras[1].motion;
    // An explicit 0 counts as given and overrides the default of 0.01. The keys missing from
    // yard's line, frames and ignore, keep the defaults of 2 and one zone.
    EXPECT_DOUBLE_EQ(yard.threshold, 0);
    EXPECT_EQ(yard.frames, 2);
    EXPECT_DOUBLE_EQ(yard.endseconds, 3600);
    ASSERT_EQ(yard.ignore.size(), 1u);
    EXPECT_DOUBLE_EQ(yard.ignore[0].width, 0.3);
}

// The recording keys set their camera's own settings over the command line's.
TEST(CamerasFile, RecordKeysSetTheirCamerasOwnOverTheDefaults) {
    TempDir dir;
    const std::string path = dir.write("cameras",
                                       "door 127.0.0.1:27255 record=continuous runup=0 after=600\n"
                                       "yard 127.0.0.1:27256 record=off\n"
                                       "gate 127.0.0.1:27257 runup=1.5\n");
    CameraSettings defaults;
    // These defaults differ from what the file sets, so each check below tells a value read from
    // the file from one carried over: mode events, a run-up of 2 seconds, 4 seconds after, and
    // segments of 60 seconds.
    defaults.record = {RecordMode::kEvents, 2, 4, 1 << 20, 60};
    std::vector<CameraSettings> cameras;
    std::string message;
    ASSERT_EQ(loadcamerasfile(path, defaults, &cameras, &message), 0) << message;
    ASSERT_EQ(cameras.size(), 3u);
    EXPECT_EQ(cameras[0].record.mode, RecordMode::kContinuous);
    // runup=0 is a value of its own, not a missing key, so it must not fall back to the default of
    // 2.
    EXPECT_DOUBLE_EQ(cameras[0].record.runupseconds, 0);
    EXPECT_DOUBLE_EQ(cameras[0].record.afterseconds, 600);
    // The line has no key for the segment length, so it comes from the defaults even on a camera
    // that sets its mode, run-up and after.
    EXPECT_DOUBLE_EQ(cameras[0].record.segmentseconds, 60);
    EXPECT_EQ(cameras[1].record.mode, RecordMode::kOff);
    // gate gives only runup, and its mode and after stay those of the defaults.
    EXPECT_EQ(cameras[2].record.mode, RecordMode::kEvents);
    EXPECT_DOUBLE_EQ(cameras[2].record.runupseconds, 1.5);
    EXPECT_DOUBLE_EQ(cameras[2].record.afterseconds, 4);
}

// A camera of the file may record only where the command line gives a data folder.
TEST(ResolveCameras, ARecordingCameraNeedsADataFolder) {
    TempDir dir;
    // door comes first with record=off and must pass; the refusal has to name yard, the camera
    // that does record.
    const std::string path = dir.write("cameras",
                                       "door 127.0.0.1:27255 record=off\n"
                                       "yard 127.0.0.1:27256 record=events\n");
    ParsedOptions parsed = parseoptions({"--cameras", path});
    // Parsing the command line succeeds here: the missing folder is noticed by resolvecameras,
    // once the file has been read and the modes are known.
    ASSERT_EQ(parsed.command, HubCommand::kServe) << parsed.message;
    // resolvecameras prints its refusal itself, so stdout is captured around the call. Each
    // capture must be ended by GetCapturedStdout before another begins, as GoogleTest allows one
    // at a time.
    testing::internal::CaptureStdout();
    EXPECT_EQ(resolvecameras(&parsed.options), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              path +
                  " records the camera yard, which needs --data DIR: the folder recordings are "
                  "kept in.\n");

    // The same file is accepted once --data names a folder, and nothing is printed. No --camera
    // was given, so index 1 is yard, the file's second line.
    parsed = parseoptions({"--cameras", path, "--data", dir.path()});
    testing::internal::CaptureStdout();
    EXPECT_EQ(resolvecameras(&parsed.options), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(parsed.options.cameras[1].record.mode, RecordMode::kEvents);
}

// The file the package installs serves the one camera of the single server's unit, and the
// cameras its comments show load too once their lines are uncommented.
TEST(CamerasFile, ThePackagesExampleLoadsAndSoDoItsCommentedCameras) {
    // The macro is a string literal joined to the path at compile time, so the test reads the file
    // in the source tree whatever folder it runs from.
    const std::string example = ORRELIN_TESTS_DIR "/../dist/cameras";
    std::vector<CameraSettings> cameras;
    std::string message;
    ASSERT_EQ(loadcamerasfile(example, withquality(80), &cameras, &message), 0) << message;
    EXPECT_EQ(described(cameras), "camera 127.0.0.1:27254 q80");

    std::ifstream file(example);
    std::string uncommented;
    for (std::string line; std::getline(file, line);) {
        const bool camera = line.size() > 1 && line[0] == '#' && validcameraname(line.substr(1, 1));
        uncommented += (camera ? line.substr(1) : line) + "\n";
    }
    TempDir dir;
    // Names already in the vector count as taken, so without this the file's first camera would
    // clash with itself from the first load.
    cameras.clear();
    ASSERT_EQ(
        loadcamerasfile(dir.write("cameras", uncommented), withquality(80), &cameras, &message), 0)
        << message;
    EXPECT_EQ(described(cameras),
              "camera 127.0.0.1:27254 q80, door 127.0.0.1:27255 q80, yard 127.0.0.1:27256 q60, "
              "garage 127.0.0.1:27257 q80");
}

// Each refused line, after a good one and a comment, is named by the file and its number alone;
// the cameras read before are left as they were.
TEST(CamerasFile, RefusesEachBadLineInOneLineNamingIt) {
    const std::string name = "the name ";
    const std::string rule =
        " is not 1 to 32 letters, digits, '-' or '_' beginning with a letter "
        "or a digit.";
    const std::pair<std::string, std::string> cases[] = {
        {"yard", "not NAME IPV4ADDRESS:PORT [key=value ...]."},
        {"yard # 10.0.0.7:27256", "not NAME IPV4ADDRESS:PORT [key=value ...]."},
        {"yard=10.0.0.7:27256", "not NAME IPV4ADDRESS:PORT [key=value ...]."},
        {"door 10.0.0.7:27256", "the name door is another camera's already."},
        {"gate 10.0.0.7:27256", "the name gate is another camera's already."},
        {"ya/rd 10.0.0.7:27256", name + "ya/rd" + rule},
        {"_yard 10.0.0.7:27256", name + "_yard" + rule},
        {std::string(33, 'y') + " 10.0.0.7:27256", name + std::string(33, 'y') + rule},
        {std::string(50, 'y') + " 10.0.0.7:27256", name + std::string(40, 'y') + "..." + rule},
        {"ya\x1b[2Jrd 10.0.0.7:27256", name + "ya?[2Jrd" + rule},
        {"yard 10.0.0.7", "the address 10.0.0.7 is not IPV4ADDRESS:PORT (a port from 1 to 65535)."},
        {"yard 10.0.0.7:0",
         "the address 10.0.0.7:0 is not IPV4ADDRESS:PORT (a port from 1 to 65535)."},
        {"yard 10.0.0.7:65536",
         "the address 10.0.0.7:65536 is not IPV4ADDRESS:PORT (a port from 1 to 65535)."},
        {"yard yard.local:27256",
         "the address yard.local:27256 is not IPV4ADDRESS:PORT (a port from 1 to 65535)."},
        {"yard [::1]:27256",
         "the address [::1]:27256 is not IPV4ADDRESS:PORT (a port from 1 to 65535)."},
        {"yard 10.0.0.7:27256 35", "35 is not key=value."},
        {"yard 10.0.0.7:27256 =35", "=35 is not key=value."},
        {"yard 10.0.0.7:27256 Quality=35",
         "the key Quality is unknown (known: quality, threshold, frames, end, ignore, record, "
         "runup, after)."},
        {"yard 10.0.0.7:27256 zones=1",
         "the key zones is unknown (known: quality, threshold, frames, end, ignore, record, runup, "
         "after)."},
        {"yard 10.0.0.7:27256 quality=", "quality needs a number from 1 to 100, not ."},
        {"yard 10.0.0.7:27256 quality=0", "quality needs a number from 1 to 100, not 0."},
        {"yard 10.0.0.7:27256 quality=101", "quality needs a number from 1 to 100, not 101."},
        {"yard 10.0.0.7:27256 quality=8O", "quality needs a number from 1 to 100, not 8O."},
        {"yard 10.0.0.7:27256 quality=-5", "quality needs a number from 1 to 100, not -5."},
        {"yard 10.0.0.7:27256 quality=50 quality=60", "the key quality is given twice."},
        {"yard 10.0.0.7:27256 threshold=101",
         "threshold needs a percentage from 0 to 100, such as 0.5, not 101."},
        {"yard 10.0.0.7:27256 threshold=0,5",
         "threshold needs a percentage from 0 to 100, such as 0.5, not 0,5."},
        {"yard 10.0.0.7:27256 threshold=.5",
         "threshold needs a percentage from 0 to 100, such as 0.5, not .5."},
        {"yard 10.0.0.7:27256 threshold=1e1",
         "threshold needs a percentage from 0 to 100, such as 0.5, not 1e1."},
        {"yard 10.0.0.7:27256 frames=0", "frames needs a number from 1 to 1000, not 0."},
        {"yard 10.0.0.7:27256 end=-1", "end needs seconds from 0 to 3600, such as 0.5, not -1."},
        {"yard 10.0.0.7:27256 end=5.", "end needs seconds from 0 to 3600, such as 0.5, not 5.."},
        {"yard 10.0.0.7:27256 ignore=0,0,0.5",
         "ignore needs X,Y,W,H[;X,Y,W,H...] in fractions of the picture, inside it, not 0,0,0.5."},
        {"yard 10.0.0.7:27256 ignore=0,0,0.5,0.5,1",
         "ignore needs X,Y,W,H[;X,Y,W,H...] in fractions of the picture, inside it, not "
         "0,0,0.5,0.5,1."},
        {"yard 10.0.0.7:27256 ignore=0.6,0,0.5,0.5",
         "ignore needs X,Y,W,H[;X,Y,W,H...] in fractions of the picture, inside it, not "
         "0.6,0,0.5,0.5."},
        {"yard 10.0.0.7:27256 ignore=0,0,0,0.5",
         "ignore needs X,Y,W,H[;X,Y,W,H...] in fractions of the picture, inside it, not "
         "0,0,0,0.5."},
        {"yard 10.0.0.7:27256 ignore=0,0,0.5,0.5;",
         "ignore needs X,Y,W,H[;X,Y,W,H...] in fractions of the picture, inside it, not "
         "0,0,0.5,0.5;."},
        {"yard 10.0.0.7:27256 ignore=" + std::string(17 * 8, 'x'),
         "ignore needs X,Y,W,H[;X,Y,W,H...] in fractions of the picture, inside it, not " +
             std::string(40, 'x') + "...."},
        {"yard 10.0.0.7:27256 ignore=0,0,1,1;0,0,1,1;0,0,1,1;0,0,1,1;0,0,1,1;0,0,1,1;0,0,1,1;"
         "0,0,1,1;0,0,1,1;0,0,1,1;0,0,1,1;0,0,1,1;0,0,1,1;0,0,1,1;0,0,1,1;0,0,1,1;0,0,1,1",
         "ignore names more than 16 zones: 16 at most."},
        {"yard 10.0.0.7:27256 record=Events",
         "record needs events, continuous or off, not Events."},
        {"yard 10.0.0.7:27256 runup=61", "runup needs seconds from 0 to 60, such as 2.5, not 61."},
        {"yard 10.0.0.7:27256 after=1s", "after needs seconds from 0 to 600, such as 2.5, not 1s."},
    };
    TempDir dir;
    for (const auto& [line, reason] : cases) {
        // The good camera and the comment put the tried line third, which shows that comments
        // count in the numbering. The good one is also what the "door" case clashes with.
        const std::string path =
            dir.write("cameras", "door 127.0.0.1:27255\n# the yard\n" + line + "\n");
        // A camera held before the load, as one from --camera would be. The "gate" case clashes
        // with it, so names are compared with the vector as well as within the file.
        std::vector<CameraSettings> cameras = {{"gate", "127.0.0.1", 27257, 80, {}, {}}};
        std::string message;
        EXPECT_EQ(loadcamerasfile(path, withquality(80), &cameras, &message), 1) << line;
        EXPECT_EQ(message, path + " line 3: " + reason) << line;
        EXPECT_EQ(described(cameras), "gate 127.0.0.1:27257 q80") << line;
    }
}

TEST(CamerasFile, RefusesAFileThatIsMissingNotAFileOrWithoutCameras) {
    TempDir dir;
    NonFiles nonfiles;
    // These faults belong to the file as a whole, so the message begins with "Cameras file" and
    // the path and gives no line number. A file of comments and blanks alone is refused just as an
    // empty one is.
    std::vector<std::pair<std::string, std::string>> cases = {
        {dir.path() + "/missing", " is missing or not a regular file."},
        {dir.write("empty", ""),
         " names no camera: give one a line, NAME IPV4ADDRESS:PORT "
         "[quality=Q]."},
        {dir.write("comments", "# door 127.0.0.1:27255\n\n"),
         " names no camera: give one a line, NAME IPV4ADDRESS:PORT [quality=Q]."},
    };
    // Paths that exist but are no regular files get the same words as a missing one. They are
    // added here because they are known only once the test runs.
    for (const std::string& path : nonfiles.paths()) {
        cases.emplace_back(path, " is missing or not a regular file.");
    }
    for (const auto& [path, reason] : cases) {
        std::vector<CameraSettings> cameras;
        std::string message;
        EXPECT_EQ(loadcamerasfile(path, withquality(80), &cameras, &message), 1) << path;
        EXPECT_EQ(message, "Cameras file " + path + reason);
        EXPECT_TRUE(cameras.empty());
    }
}

// What the hub does at start: the --camera cameras first, then the file's, whose names may not
// repeat theirs; a refusal is printed as one line.
TEST(ResolveCameras, AddsTheFilesCamerasAfterTheCommandLinesOnes) {
    TempDir dir;
    const std::string good =
        dir.write("good", "yard 10.0.0.7:27256\ngarage 10.0.0.8:9 quality=90\n");
    const std::string repeats = dir.write("repeats", "door 10.0.0.7:27256\n");
    // --quality stands last on the command line and still reaches door, so the order of the
    // options does not matter. It is also the default for the file's cameras: yard takes 50, while
    // garage keeps its own 90.
    ParsedOptions parsed =
        parseoptions({"--camera", "door=127.0.0.1:27255", "--cameras", good, "--quality", "50"});
    ASSERT_EQ(parsed.command, HubCommand::kServe) << parsed.message;
    testing::internal::CaptureStdout();
    EXPECT_EQ(resolvecameras(&parsed.options), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(described(parsed.options.cameras),
              "door 127.0.0.1:27255 q50, yard 10.0.0.7:27256 q50, garage 10.0.0.8:9 q90");

    // The clash is not seen while parsing, since the file's names are unknown until resolvecameras
    // reads it. The line blamed is the file's, not the option's.
    parsed = parseoptions({"--camera", "door=127.0.0.1:27255", "--cameras", repeats});
    ASSERT_EQ(parsed.command, HubCommand::kServe) << parsed.message;
    testing::internal::CaptureStdout();
    EXPECT_EQ(resolvecameras(&parsed.options), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              repeats + " line 1: the name door is another camera's already.\n");
}

// The real program: a cameras file with a bad line ends it at start with that line and status 1,
// and --add-user with --cameras writes the list into the user's entry.
TEST(HubCameras, StartRefusesABadFileAndAddUserWritesTheCameras) {
    TempDir dir;
    const std::string cameras = dir.write("cameras", "door 127.0.0.1:1\nyard 127.0.0.1\n");
    // Port 0 asks the system for a free port, so the test needs no fixed one.
    ChildProcess hub(ORRELIN_HUB_PATH, dir.path(), {},
                     {"--listen", "127.0.0.1:0", "--cameras", cameras});
    // The status and the output count only once the process has ended, so the test stops here if
    // it does not.
    ASSERT_TRUE(hub.waitforexit(60));
    EXPECT_EQ(hub.status(), 1);
    // The whole output is compared, so the hub may print nothing else before it gives up.
    EXPECT_EQ(hub.output(), cameras +
                                " line 2: the address 127.0.0.1 is not IPV4ADDRESS:PORT (a "
                                "port from 1 to 65535).\n");

    const std::string users = dir.path() + "/users";
    // The password goes in as a line on standard input, which is why a shell with a pipe is
    // started instead of the hub itself. The doubled backslash leaves \n for printf to turn into
    // the newline. The status of a pipeline is that of its last command, here the hub. With
    // --add-user, --cameras takes camera names parted by commas, not the path of a file.
    ChildProcess adder("sh", dir.path(), {},
                       {"-c", "printf 'secret\\n' | '" ORRELIN_HUB_PATH "' --users '" + users +
                                  "' --add-user carol --cameras door,yard"});
    ASSERT_TRUE(adder.waitforexit(60));
    EXPECT_EQ(adder.status(), 0) << adder.output();
    UserTable table;
    // The file is read back through UserTable, the hub's own reader, so writing and reading are
    // checked against each other.
    ASSERT_EQ(UserTable::load(users, &table), 0);
    // The newline that ended the password on input must not have become part of it.
    EXPECT_TRUE(table.verify("carol", "secret"));
    EXPECT_TRUE(table.maysee("carol", "yard"));
    // A camera not in the list is refused, which shows that the list was stored as a limit.
    EXPECT_FALSE(table.maysee("carol", "garage"));
}

}  // namespace
