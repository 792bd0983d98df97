// Base64 both ways: the published vectors, every length of binary bytes, and what the strict
// decoder refuses.
#include "hub/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// RFC 4648's vectors (section 10), and bytes that need the alphabet's last two characters.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
        {std::string("\x00\x00", 2), "AAA="},
    };
    // clang-format on
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(encodebase64(bytes), text) << text;
        std::string decoded;
        EXPECT_TRUE(decodebase64(text, &decoded)) << text;
        EXPECT_EQ(decoded, bytes) << text;
    }
}

TEST(Base64, RoundTripsEveryLengthAndRefusesAnythingNotStrict) {
    const std::string bytes("\x00\xff\x10 binary\x80", 12);
    for (size_t length = 0; length <= bytes.size(); ++length) {
        std::string decoded;
        ASSERT_TRUE(decodebase64(encodebase64(bytes.substr(0, length)), &decoded));
        EXPECT_EQ(decoded, bytes.substr(0, length));
    }
    std::string decoded;
    EXPECT_TRUE(decodebase64("dXNlcjpwYXNz", &decoded));
    EXPECT_EQ(decoded, "user:pass");
    for (const char* bad : {"dXNlcjpwYXN", "dXNlcjpwYXNz=", "dXNl cjpw", "dXNl\ncjpw", "dX=lcjpw",
                            "dXNlcjpwYXN=====", "====", "YQ=a", "YR==", "YWI=YWI=", "dXNl*jpw"}) {
        EXPECT_FALSE(decodebase64(bad, &decoded)) << bad;
    }
}

}  // namespace
