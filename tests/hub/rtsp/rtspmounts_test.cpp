// The paths each camera is served at over RTSP: /NAME, and /live for the first as a hub of one
// camera always served it.
#include "hub/rtspmounts.h"

#include <gtest/gtest.h>

namespace {

using Paths = std::vector<std::pair<std::string, size_t>>;

TEST(RtspMounts, EveryCameraByNameAndLiveTheFirst) {
    const struct {
        std::vector<std::string> cameras;
        Paths paths;
    } cases[] = {
        {{"camera"}, {{"/live", 0}, {"/camera", 0}}},
        {{"door", "yard"}, {{"/live", 0}, {"/door", 0}, {"/yard", 1}}},
        // A camera named live keeps its name's path, which is then not the first camera's.
        {{"door", "live"}, {{"/door", 0}, {"/live", 1}}},
        {{"live", "door"}, {{"/live", 0}, {"/door", 1}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mountpaths(c.cameras), c.paths) << c.cameras.front();
    }
}

}  // namespace
