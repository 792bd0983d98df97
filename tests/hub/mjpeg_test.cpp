// The bytes of /stream.mjpg as a multipart reader takes them apart: a delimiter before the first
// part, CR LF after every delimiter, each part's type and length, the JPEG bytes untouched.
#include "hub/mjpeg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The response a viewer gets for pictures of these contents, head included.
std::string stream(const std::vector<std::string>& jpegs) {
    std::string out = mjpegresponsehead();
    for (const std::string& jpeg : jpegs) {
        out += mjpegpartheader(jpeg.size()) + jpeg + std::string(kMjpegPartEnd);
    }
    return out;
}

// Takes the body apart as a multipart reader does: each part must start with "--" boundary
// CR LF, carry image/jpeg and a Content-Length, then that many bytes and CR LF. The pictures,
// or a line saying what was wrong.
std::vector<std::string> parts(const std::string& response, std::string* wrong) {
    const std::string declared = "boundary=";
    const size_t at = response.find(declared);
    const size_t headend = response.find("\r\n\r\n");
    if (at == std::string::npos || headend == std::string::npos || at > headend) {
        *wrong = "no boundary in the head";
        return {};
    }
    const std::string boundary =
        response.substr(at + declared.size(), response.find("\r\n", at) - at - declared.size());
    std::vector<std::string> out;
    size_t next = headend + 4;
    while (next < response.size()) {
        const std::string delimiter = "--" + boundary + "\r\n";
        if (response.compare(next, delimiter.size(), delimiter) != 0) {
            *wrong = "no delimiter line at byte " + std::to_string(next);
            return out;
        }
        const size_t end = response.find("\r\n\r\n", next);
        const std::string headers = response.substr(next, end - next);
        if (headers.find("\r\nContent-Type: image/jpeg\r\n") == std::string::npos) {
            *wrong = "a part without its Content-Type";
            return out;
        }
        const size_t length = headers.find("Content-Length: ");
        if (length == std::string::npos) {
            *wrong = "a part without its Content-Length";
            return out;
        }
        const size_t size = std::stoul(headers.substr(length + 16));
        out.push_back(response.substr(end + 4, size));
        next = end + 4 + size;
        if (response.compare(next, 2, "\r\n") != 0) {
            *wrong = "no CR LF after a part";
            return out;
        }
        next += 2;
    }
    return out;
}

TEST(MjpegFraming, HeadDeclaresTheMultipartTypeAndItsBoundary) {
    EXPECT_EQ(mjpegresponsehead(),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: multipart/x-mixed-replace; boundary=orrelinframe\r\n"
              "Cache-Control: no-cache, no-store\r\n"
              "Connection: close\r\n"
              "\r\n");
}

TEST(MjpegFraming, PartHeaderIsDelimiterTypeAndLength) {
    EXPECT_EQ(mjpegpartheader(700),
              "--orrelinframe\r\n"
              "Content-Type: image/jpeg\r\n"
              "Content-Length: 700\r\n"
              "\r\n");
}

TEST(MjpegFraming, ReaderGetsEveryPictureBackByteForByte) {
    const std::vector<std::vector<std::string>> runs = {
        {std::string("\xff\xd8\xff\xd9", 4)},
        {std::string(700, 'a'), std::string("\xff\xd8\r\n--orrelinframe\r\n\xff\xd9", 22),
         std::string(1, '\0')},
        {std::string(100000, '\xff'), std::string(3, '\r')},
    };
    for (const auto& jpegs : runs) {
        std::string wrong;
        EXPECT_EQ(parts(stream(jpegs), &wrong), jpegs);
        EXPECT_EQ(wrong, "");
    }
}

}  // namespace
