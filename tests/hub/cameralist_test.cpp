// /cameras.json: the host its rtsp URLs name, and the document for the cameras listed.
#include "hub/cameralist.h"

#include <gtest/gtest.h>

namespace {

// An IPv6 host keeps its brackets, so a port can be put after it again, and the colons inside them
// are not taken for the one before the port. An empty header gives an empty host.
TEST(CameraList, TheHostOfAHostHeaderLeavesItsPortOut) {
    const struct {
        const char* header;
        const char* host;
    } cases[] = {{"127.0.0.1:8080", "127.0.0.1"}, {"camera.example", "camera.example"},
                 {"[::1]:8080", "[::1]"},         {"[::1]", "[::1]"},
                 {"[fe80::1]", "[fe80::1]"},      {"", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(hostofheader(c.header), c.host) << c.header;
    }
}

TEST(CameraList, ListsEachCameraWithItsStateAndUrls) {
    StatsSnapshot door;
    door.camera = "door";
    door.state = UpstreamState::kStreaming;
    door.width = 640;
    door.height = 480;
    StatsSnapshot yard;
    yard.camera = "yard";
    yard.state = UpstreamState::kStreaming;
    // The state is still streaming, yet this flag makes the camera stale in the document; door,
    // without it, is not. The size left unset is written as 0 by 0.
    yard.waitingforkeyframe = true;
    // The object is left unclosed on purpose: the first check below ends it with a brace, the next
    // one goes on with the rtsp URL.
    const std::string urls =
        "\"urls\": {\"page\": \"/cam/door/\", \"snapshot\": \"/cam/door/snapshot.jpg\", "
        "\"mjpeg\": \"/cam/door/stream.mjpg\", \"ws\": \"/cam/door/ws\", \"stats\": "
        "\"/cam/door/stats.json\"";
    // Port 0 leaves the rtsp URL out of every camera.
    EXPECT_EQ(rendercamerasjson({door, yard}, RtspAddress{"h", 0, false}),
              "{\"cameras\": [\n"
              "  {\"name\": \"door\", \"state\": \"streaming\", \"stale\": false, "
              "\"waitingforkeyframe\": false, \"width\": 640, \"height\": 480,\n   " +
                  urls +
                  "}},\n"
                  "  {\"name\": \"yard\", \"state\": \"streaming\", \"stale\": true, "
                  "\"waitingforkeyframe\": true, \"width\": 0, \"height\": 0,\n   \"urls\": "
                  "{\"page\": \"/cam/yard/\", \"snapshot\": \"/cam/yard/snapshot.jpg\", "
                  "\"mjpeg\": \"/cam/yard/stream.mjpg\", \"ws\": \"/cam/yard/ws\", \"stats\": "
                  "\"/cam/yard/stats.json\"}}]}\n");
    EXPECT_NE(rendercamerasjson({door}, RtspAddress{"[::1]", 8554, false})
                  .find(urls + ", \"rtsp\": \"rtsp://[::1]:8554/door\"}"),
              std::string::npos);
    // The address's third field set to true changes the scheme from rtsp to rtsps.
    EXPECT_NE(rendercamerasjson({door}, RtspAddress{"camera.example", 8554, true})
                  .find("\"rtsp\": \"rtsps://camera.example:8554/door\"}"),
              std::string::npos);
    // With no cameras the array closes on the same line.
    EXPECT_EQ(rendercamerasjson({}, RtspAddress{}), "{\"cameras\": []}\n");
}

}  // namespace
