// A file replaced whole on real files: what it holds after, what is left beside it, and the
// one line for each call that fails; the lock file beside it.
#include "hub/filereplace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/loopback.h"

namespace {

std::string readfile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

size_t entriesof(const std::string& folder) {
    return size_t(std::distance(std::filesystem::directory_iterator(folder),
                                std::filesystem::directory_iterator()));
}

// What replacefile() returned and printed.
std::pair<int, std::string> replaceprinting(const std::string& path, const std::string& text) {
    testing::internal::CaptureStdout();
    const int status = replacefile(path, text);
    return {status, testing::internal::GetCapturedStdout()};
}

// A longer file becomes a shorter one whole, private, over a new file a failed run left behind.
TEST(ReplaceFile, WritesTheWholeTextPrivatelyAndLeavesNothingBeside) {
    TempDir dir;
    const std::string path = dir.write("file", std::string(1000, 'x'));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    dir.write("file.new", "left by a run that stopped");
    EXPECT_EQ(replaceprinting(path, std::string("a\0b\n", 4)), std::make_pair(0, std::string()));
    EXPECT_EQ(readfile(path), std::string("a\0b\n", 4));
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(entriesof(dir.path()), 1u);
}

TEST(ReplaceFile, NamesTheCallThatFailedAndRemovesTheNewFile) {
    TempDir dir;
    const std::string missing = dir.path() + "/missing/file";
    EXPECT_EQ(replaceprinting(missing, "text"),
              std::make_pair(1, "Cannot create " + missing + ".new.\n"));
    // A folder where the file should be: written beside, but not renamed over it.
    const std::string folder = dir.path() + "/folder";
    std::filesystem::create_directories(folder + "/inside");
    EXPECT_EQ(replaceprinting(folder, "text"),
              std::make_pair(1, "Cannot rename " + folder + ".new to " + folder + ".\n"));
    EXPECT_EQ(entriesof(dir.path()), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/inside"));
}

TEST(FileLock, StandsBesideTheFileWhileHeldAndSaysWhenItCannot) {
    TempDir dir;
    const std::string path = dir.path() + "/file";
    {
        const FileLock lock(path);
        EXPECT_TRUE(lock.held());
        EXPECT_TRUE(std::filesystem::is_regular_file(path + ".lock"));
    }
    EXPECT_EQ(entriesof(dir.path()), 0u);
    const std::string missing = dir.path() + "/missing/file";
    testing::internal::CaptureStdout();
    const FileLock lock(missing);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot create " + missing + ".lock.\n");
    EXPECT_FALSE(lock.held());
}

}  // namespace
