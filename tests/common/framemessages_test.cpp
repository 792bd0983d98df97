// receiveframe on the frame message table (tests/data/framemessages.txt) that the hub page's
// reader is tested on too: each case's messages written on a loopback connection and read one by
// one, the picture then compared with the table's byte for byte, padding included.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/framereceiver.h"
#include "common/jpegsize.h"
#include "common/netutil.h"
#include "common/picture.h"
#include "common/result.h"
#include "tests/support/loopback.h"
#include "tests/support/messages.h"

namespace {

// A picture as the table gives it: its size and its image data block (empty: a size alone).
struct TablePicture {
    int width = 0;
    int height = 0;
    Bytes block;
};

// One message of a case, and for a keyframe what its stream decodes to.
struct TableStep {
    Bytes message;
    std::optional<TablePicture> decodes;  // unset: not given, or bytes that are no JPEG stream
};

struct TableCase {
    std::string name;
    TablePicture picture;
    std::vector<TableStep> steps;
    std::string refused;  // the last message's line, without its newline; empty: all applied
    TablePicture result;
};

void PrintTo(const TableCase& c, std::ostream* out) {
    *out << c.name;
}

Bytes bytesof(const std::string& hex) {
    std::string digits;
    for (char c : hex) {
        if (c != ' ') {
            digits += c;
        }
    }
    Bytes bytes;
    for (size_t at = 0; at + 1 < digits.size(); at += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(at, 2), nullptr, 16)));
    }
    return bytes;
}

TablePicture pictureof(const std::string& text) {
    std::istringstream in(text);
    TablePicture picture;
    in >> picture.width >> picture.height;
    std::string rest;
    std::getline(in, rest);
    picture.block = bytesof(rest);
    return picture;
}

// The table's cases; none when the file cannot be read (the test below then fails).
std::vector<TableCase> readtable() {
    std::ifstream file(ORRELIN_TEST_DATA "/framemessages.txt");
    std::vector<TableCase> cases;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t space = line.find(' ');
        const std::string keyword = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (keyword == "case") {
            cases.push_back(TableCase{rest, {}, {}, "", {}});
        } else if (cases.empty()) {
            continue;  // a line before the first case: caught by the checks on the table
        } else if (keyword == "picture") {
            cases.back().picture = pictureof(rest);
        } else if (keyword == "message") {
            cases.back().steps.push_back(TableStep{bytesof(rest), std::nullopt});
        } else if (keyword == "decodes" && rest != "none" && !cases.back().steps.empty()) {
            cases.back().steps.back().decodes = pictureof(rest);
        } else if (keyword == "refused") {
            cases.back().refused = rest;
        } else if (keyword == "result") {
            cases.back().result = pictureof(rest);
        }
    }
    return cases;
}

// The picture that `given` names, in the image data block layout; empty when the table's block
// does not fit its size.
cv::Mat matof(const TablePicture& given) {
    cv::Mat picture = createpicture(given.width, given.height);
    if (static_cast<int64_t>(given.block.size()) != blocksize(picture)) {
        return cv::Mat();
    }
    memcpy(picture.data, given.block.data(), given.block.size());
    return picture;
}

Bytes blockof(const cv::Mat& picture) {
    return Bytes(picture.data, picture.data + blocksize(picture));
}

TEST(FrameMessageTable, HoldsTheWorkedExampleAndRefusals) {
    const std::vector<TableCase> cases = readtable();
    ASSERT_FALSE(cases.empty()) << "tests/data/framemessages.txt not read";
    EXPECT_EQ(cases[0].name, "WorkedExample");
    EXPECT_EQ(cases[0].steps.at(0).message.size(), 26u);
    for (const TableCase& c : cases) {
        EXPECT_FALSE(c.steps.empty()) << c.name;
        EXPECT_TRUE(ispicturesize(c.picture.width, c.picture.height)) << c.name;
        EXPECT_TRUE(ispicturesize(c.result.width, c.result.height)) << c.name;
    }
}

class FrameMessages : public testing::TestWithParam<TableCase> {};

TEST_P(FrameMessages, RebuildOrAreRefusedAsTheTableSays) {
    const TableCase& c = GetParam();
    LoopbackPair pair;
    ASSERT_NE(pair.peer, kInvalidSocket);
    ASSERT_EQ(setsockettimeouts(pair.tested), kSuccess);  // a reader that waits on fails instead
    FrameReceiver receiver;
    ASSERT_EQ(makepicture(c.picture.width, c.picture.height, &receiver.image), kSuccess);
    ASSERT_EQ(static_cast<int64_t>(c.picture.block.size()), blocksize(receiver.image));
    memcpy(receiver.image.data, c.picture.block.data(), c.picture.block.size());
    ASSERT_EQ(makerecvbuf(receiver.image, "", &receiver.recvbuf), kSuccess);
    Bytes stream;
    for (const TableStep& step : c.steps) {
        stream.insert(stream.end(), step.message.begin(), step.message.end());
    }
    ASSERT_TRUE(writeall(pair.peer, stream));
    pair.closepeer();

    for (size_t index = 0; index < c.steps.size(); ++index) {
        const TableStep& step = c.steps[index];
        const bool last = index + 1 == c.steps.size();
        testing::internal::CaptureStdout();
        const int result = receiveframe(pair.tested, receiver);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (last && !c.refused.empty()) {
            EXPECT_EQ(result, kFailure);
            EXPECT_EQ(printed, c.refused + "\n");
            break;
        }
        ASSERT_EQ(result, kSuccess) << "message " << index << ": " << printed;
        EXPECT_EQ(printed, "");
        // The message as it came, for whoever passes it on.
        const Payload payload = lastpayload(receiver);
        EXPECT_EQ(Bytes(payload.data, payload.data + payload.size),
                  Bytes(step.message.begin() + kFrameHeaderSize, step.message.end()));
        if (step.decodes && !step.decodes->block.empty()) {
            const cv::Mat decoded = matof(*step.decodes);
            ASSERT_FALSE(decoded.empty()) << "the table's decoded block";
            ASSERT_EQ(receiver.image.size(), decoded.size());
            EXPECT_EQ(cv::norm(receiver.image, decoded, cv::NORM_INF), 0) << "message " << index;
        }
    }
    // A stream claiming a size: the table's size is the one its frame header gives.
    for (const TableStep& step : c.steps) {
        if (step.decodes && step.decodes->block.empty()) {
            JpegLayout layout;
            ASSERT_TRUE(jpeglayout(step.message.data() + kFrameHeaderSize,
                                   step.message.size() - kFrameHeaderSize, &layout));
            EXPECT_EQ(layout.width, step.decodes->width);
            EXPECT_EQ(layout.height, step.decodes->height);
        }
    }
    EXPECT_EQ(receiver.image.cols, c.result.width);
    EXPECT_EQ(receiver.image.rows, c.result.height);
    EXPECT_TRUE(haspicturelayout(receiver.image));
    EXPECT_EQ(blockof(receiver.image), c.result.block);
    EXPECT_EQ(static_cast<int64_t>(receiver.recvbuf.size()), blocksize(receiver.image) + 7);
}

INSTANTIATE_TEST_SUITE_P(Table, FrameMessages, testing::ValuesIn(readtable()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
