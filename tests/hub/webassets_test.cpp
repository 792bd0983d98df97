// The page's files as compiled into the hub: each served at its path with its type, byte for byte
// the file in hub/web/.
#include "hub/webassets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string filebytes(const std::string& name) {
    std::ifstream file(std::string(ORRELIN_HUB_WEB_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(WebAssets, EachFileAtItsPathWithItsType) {
    const struct {
        const char* path;
        const char* file;
        const char* type;
    } cases[] = {
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/app.js", "app.js", "text/javascript"},
        {"/grid.js", "grid.js", "text/javascript"},
        {"/recordings.js", "recordings.js", "text/javascript"},
        {"/viewer.js", "viewer.js", "text/javascript"},
        {"/wire.js", "wire.js", "text/javascript"},
        {"/style.css", "style.css", "text/css"},
    };
    for (const auto& c : cases) {
        const WebAsset* asset = findwebasset(c.path);
        ASSERT_NE(asset, nullptr) << c.path;
        EXPECT_EQ(asset->path, c.path);
        EXPECT_EQ(asset->contenttype, c.type) << c.path;
        const std::string expected = filebytes(c.file);
        EXPECT_FALSE(expected.empty()) << c.file;
        EXPECT_EQ(asset->body, expected) << c.path;
    }
}

TEST(WebAssets, NoneAtOtherPaths) {
    for (const char* path :
         {"", "/index.html", "/app", "/APP.JS", "/app.js/", "app.js", "/embed.cmake"}) {
        EXPECT_EQ(findwebasset(path), nullptr) << path;
    }
}

}  // namespace
