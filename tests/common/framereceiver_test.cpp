// receiveframe against a scripted server on a real loopback connection: pictures rebuilt from
// keyframes and records however the bytes arrive, size changes, and messages refused.
#include "common/framereceiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "common/netutil.h"
#include "common/picture.h"
#include "common/result.h"
#include "tests/support/badinputs.h"
#include "tests/support/loopback.h"
#include "tests/support/messages.h"

namespace {

// How the scripted server hands its bytes to the connection.
enum class Delivery {
    kOneWrite,    // everything in one write: several messages in one piece of TCP data
    kByteByByte,  // one byte at a time, each once the one before has been read
};

const char* deliveryname(Delivery delivery) {
    return delivery == Delivery::kOneWrite ? "OneWrite" : "ByteByByte";
}
void PrintTo(Delivery delivery, std::ostream* out) {
    *out << deliveryname(delivery);
}

const cv::Vec3b kMarker(1, 2, 3);

// `picture` with `pixels` painted on it, named by column and row.
cv::Mat painted(cv::Mat picture, const std::vector<ChangedPixel>& pixels) {
    for (const ChangedPixel& pixel : pixels) {
        picture.at<cv::Vec3b>(pixel.y, pixel.x) = pixel.colour;
    }
    return picture;
}

bool samepicture(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class ReceiveFrame : public testing::Test {
  protected:
    void SetUp() override {
        uint16_t port = 0;
        listener = listenloopback(&port);
        ASSERT_GE(listener, 0);
        connsocket = connectloopback(port);
        far = acceptwithin(listener, 5);
        ASSERT_NE(connsocket, kInvalidSocket);
        ASSERT_NE(far, kInvalidSocket);
        // A receiver that reads past the scripted bytes fails after the time-out instead of
        // hanging the test.
        ASSERT_EQ(setsockettimeouts(connsocket), kSuccess);
        startwith(kBadInputWidth, kBadInputHeight);
    }

    void TearDown() override {
        stop = true;
        shutdownboth(far);  // wakes a feeder blocked in a write
        if (feeder.joinable()) {
            feeder.join();
        }
        for (Socket sock : {far, connsocket, listener}) {
            if (sock != kInvalidSocket) {
                closesocket(sock);
            }
        }
    }

    // Gives the state a width x height picture holding a pattern, as the last keyframe left it.
    void startwith(int width, int height) {
        ASSERT_EQ(makepicture(width, height, &state.image), kSuccess);
        patternpicture(width, height, 1).copyTo(state.image);
        ASSERT_EQ(makerecvbuf(state.image, "", &state.recvbuf), kSuccess);
    }

    // The scripted server sends `bytes` in the background.
    void serve(Bytes bytes, Delivery delivery = Delivery::kOneWrite) {
        feeder = std::thread([this, bytes = std::move(bytes), delivery] {
            if (delivery == Delivery::kOneWrite) {
                writeall(far, bytes);
                return;
            }
            for (uint8_t byte : bytes) {
                if (sendsome(far, &byte, 1) != 1) {
                    return;
                }
                while (!stop && queuedbytes(connsocket) > 0) {
                    std::this_thread::yield();
                }
            }
        });
    }

    // The server closes its end once everything it was given has been sent.
    void closeafterserving() {
        if (feeder.joinable()) {
            feeder.join();
        }
        shutdownboth(far);
    }

    // receiveframe on the state, with what it printed.
    int receive(std::string* printed) {
        testing::internal::CaptureStdout();
        const int result = receiveframe(connsocket, state);
        *printed = testing::internal::GetCapturedStdout();
        return result;
    }

    // Expects the picture, its layout and its buffer to agree with `expected`.
    void expectpicture(const cv::Mat& expected) {
        EXPECT_TRUE(samepicture(state.image, expected));
        EXPECT_TRUE(haspicturelayout(state.image));
        EXPECT_EQ(static_cast<int64_t>(state.recvbuf.size()),
                  imagesize(expected.cols, expected.rows) + kPixelRecordSize);
    }

    // The message after the one under test, marking pixel (0, 0): it arrives intact only when
    // the message before was read to its last byte and no further.
    Bytes nextmessage(int width, int height) const {
        return deltamessage(width, height, {{0, 0, kMarker}});
    }
    void expectnextmessageapplied() {
        std::string printed;
        ASSERT_EQ(receive(&printed), kSuccess) << printed;
        EXPECT_EQ(state.image.at<cv::Vec3b>(0, 0), kMarker);
    }

    FrameReceiver state;
    Socket connsocket = kInvalidSocket;
    Socket listener = kInvalidSocket;
    Socket far = kInvalidSocket;  // the scripted server's end
    std::thread feeder;
    std::atomic<bool> stop{false};
};

// ---- A stream rebuilt, however it is cut ----

class StreamDelivery : public ReceiveFrame, public testing::WithParamInterface<Delivery> {};

TEST_P(StreamDelivery, KeyframesAndDeltasRebuildEachPicture) {
    const Bytes first = jpegof(patternpicture(5, 3, 10));
    const Bytes second = jpegof(patternpicture(5, 3, 90));
    const std::vector<ChangedPixel> changes = {
        {4, 2, {255, 255, 255}}, {2, 1, {0, 0, 255}}, {0, 0, {10, 20, 30}}};
    const std::vector<ChangedPixel> morechanges = {{4, 0, {9, 8, 7}}, {1, 2, {200, 100, 0}}};

    const cv::Mat afterfirst = cv::imdecode(first, cv::IMREAD_COLOR);
    const cv::Mat aftersecond = cv::imdecode(second, cv::IMREAD_COLOR);
    const std::vector<cv::Mat> expected = {afterfirst, painted(afterfirst.clone(), changes),
                                           aftersecond, painted(aftersecond.clone(), morechanges)};
    const Bytes messages[] = {keyframemessage(first), deltamessage(5, 3, changes),
                              keyframemessage(second), deltamessage(5, 3, morechanges)};
    serve(joined({messages[0], messages[1], messages[2], messages[3]}), GetParam());

    for (size_t message = 0; message < expected.size(); ++message) {
        std::string printed;
        ASSERT_EQ(receive(&printed), kSuccess) << "message " << message << ": " << printed;
        EXPECT_EQ(printed, "");
        expectpicture(expected[message]);
        // What a relay passes on: the message exactly as it came.
        const Payload payload = lastpayload(state);
        Bytes relayed(kFrameHeaderSize);
        packframeheader(relayed.data(), state.header);
        relayed.insert(relayed.end(), payload.data, payload.data + payload.size);
        EXPECT_EQ(relayed, messages[message]) << "message " << message;
    }
    closeafterserving();
    std::string printed;
    EXPECT_EQ(receive(&printed), kFailure);
    EXPECT_EQ(printed, "recv() timed out.\n") << "every byte sent was taken, none more awaited";
}

INSTANTIATE_TEST_SUITE_P(Deliveries, StreamDelivery,
                         testing::Values(Delivery::kOneWrite, Delivery::kByteByByte),
                         [](const auto& info) { return std::string(deliveryname(info.param)); });

// ---- Delta messages ----

struct DeltaCase {
    const char* name;
    int width;
    int height;
    std::vector<ChangedPixel> pixels;  // the records, in message order
    std::optional<int32_t> sizefield;  // when set: the header's size, and no record follows
};

void PrintTo(const DeltaCase& c, std::ostream* out) {
    *out << c.name;
}

const cv::Vec3b kWhite(255, 255, 255);
const cv::Vec3b kRed(0, 0, 255);
const cv::Vec3b kGreen(0, 255, 0);

const DeltaCase kDeltaCases[] = {
    {"SizeTwelve", 4, 2, {}, 12},
    {"SizeZero", 4, 2, {}, 0},
    {"SizeMinusTwo", 4, 2, {}, -2},
    {"SizeTwelveOfAnotherSize", 6, 3, {}, 12},
    {"OneRecord", 4, 2, {{1, 0, kWhite}}, {}},
    // 4 records fill the 31 bytes a 4 x 2 picture's payload may take.
    {"AsManyRecordsAsFit", 4, 2, {{3, 1, kRed}, {2, 1, kGreen}, {1, 0, kWhite}, {0, 0, kRed}}, {}},
    {"AnotherSize", 6, 3, {{5, 2, kRed}, {0, 1, kWhite}}, {}},
    // 16-byte rows with one spare byte each: the last pixel of every row sits next to padding.
    {"WidthFive", 5, 3, {{4, 2, kWhite}, {4, 1, kRed}, {0, 1, kGreen}, {4, 0, kGreen}}, {}},
};

class DeltaMessage : public ReceiveFrame, public testing::WithParamInterface<DeltaCase> {};

TEST_P(DeltaMessage, WritesItsRecordsIntoAPictureOfItsSize) {
    const DeltaCase& c = GetParam();
    const bool newsize = c.width != state.image.cols || c.height != state.image.rows;
    const uint8_t* oldpicture = state.image.data;
    const uint8_t* oldbuffer = state.recvbuf.data();
    const cv::Mat before =
        newsize ? cv::Mat::zeros(c.height, c.width, CV_8UC3) : cv::Mat(state.image.clone());
    const Bytes message = c.sizefield ? headerbytes(*c.sizefield, c.width, c.height)
                                      : deltamessage(c.width, c.height, c.pixels);
    serve(joined({message, nextmessage(c.width, c.height)}));

    std::string printed;
    ASSERT_EQ(receive(&printed), kSuccess) << printed;
    EXPECT_EQ(printed, "");
    expectpicture(painted(before.clone(), c.pixels));
    EXPECT_EQ(state.image.data != oldpicture, newsize) << "a new picture exactly for a new size";
    EXPECT_EQ(state.recvbuf.data() != oldbuffer, newsize) << "a new buffer exactly for a new size";
    expectnextmessageapplied();
}

INSTANTIATE_TEST_SUITE_P(Cases, DeltaMessage, testing::ValuesIn(kDeltaCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Keyframes ----

struct KeyframeCase {
    const char* name;
    int oldwidth;
    int oldheight;
    int width;
    int height;
    int rows;   // FrameHeader.dim1; the stream is padded after its end to fill rows x columns
    int scans;  // 1: baseline, as the server encodes; more: progressive, with that many scans
};

void PrintTo(const KeyframeCase& c, std::ostream* out) {
    *out << c.name;
}

const KeyframeCase kKeyframeCases[] = {
    {"SameSizeKeepsPictureAndBuffer", 5, 3, 5, 3, 1, 1},
    {"AnotherSize", 4, 2, 5, 3, 1, 1},
    {"SameAreaAnotherShape", 5, 3, 3, 5, 1, 1},
    {"ThreeRowBufferReadInFull", 4, 2, 4, 2, 3, 1},
    {"ProgressiveAsAnEncoderWritesIt", 4, 2, 37, 21, 1, 10},
    {"ProgressiveWithTheMostScansAllowed", 4, 2, 37, 21, 1, 32},
};

class Keyframe : public ReceiveFrame, public testing::WithParamInterface<KeyframeCase> {};

TEST_P(Keyframe, BecomesThePictureAndKeepsTheBufferForItsSize) {
    const KeyframeCase& c = GetParam();
    startwith(c.oldwidth, c.oldheight);
    const bool newsize = c.width != c.oldwidth || c.height != c.oldheight;
    const uint8_t* oldpicture = state.image.data;
    const uint8_t* oldbuffer = state.recvbuf.data();
    const cv::Mat picture = patternpicture(c.width, c.height, 50);
    Bytes jpeg = c.scans == 1 ? jpegof(picture) : progressivewithscans(picture, c.scans);
    ASSERT_EQ(scansat(jpeg).size(), static_cast<size_t>(c.scans));
    jpeg.resize((jpeg.size() + c.rows - 1) / c.rows * c.rows, 0);
    const int32_t columns = static_cast<int32_t>(jpeg.size()) / c.rows;
    serve(joined(
        {headerbytes(kKeyframeMarker, c.rows, columns), jpeg, nextmessage(c.width, c.height)}));

    std::string printed;
    ASSERT_EQ(receive(&printed), kSuccess) << printed;
    EXPECT_EQ(printed, "");
    expectpicture(cv::imdecode(jpeg, cv::IMREAD_COLOR));
    EXPECT_EQ(state.image.data != oldpicture, newsize) << "the same picture for the same size";
    EXPECT_EQ(state.recvbuf.data() != oldbuffer, newsize) << "a new buffer exactly for a new size";
    expectnextmessageapplied();
}

INSTANTIATE_TEST_SUITE_P(Cases, Keyframe, testing::ValuesIn(kKeyframeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The server closing in the middle of a message ----

struct CutCase {
    const char* name;
    Bytes header;
    int width;  // of the picture afterwards: a delta header of a new size has replaced it
    int height;
};

void PrintTo(const CutCase& c, std::ostream* out) {
    *out << c.name;
}

class ClosedAfterHeader : public ReceiveFrame, public testing::WithParamInterface<CutCase> {};

TEST_P(ClosedAfterHeader, FailsWithNothingApplied) {
    const CutCase& c = GetParam();
    const bool newsize = c.width != state.image.cols || c.height != state.image.rows;
    const cv::Mat before =
        newsize ? cv::Mat::zeros(c.height, c.width, CV_8UC3) : state.image.clone();
    serve(c.header);
    closeafterserving();

    std::string printed;
    EXPECT_EQ(receive(&printed), kFailure);
    EXPECT_EQ(printed, "recv() timed out.\n");
    expectpicture(before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedAfterHeader,
                         testing::Values(CutCase{"Keyframe", headerbytes(-1, 1, 700), 4, 2},
                                         CutCase{"Delta", headerbytes(12 + 14, 4, 2), 4, 2},
                                         CutCase{"DeltaOfAnotherSize", headerbytes(12 + 7, 6, 3), 6,
                                                 3},
                                         CutCase{"InsideTheHeader", Bytes(7, 0), 4, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Messages refused ----

class BadMessage : public ReceiveFrame, public testing::WithParamInterface<BadInput> {};

TEST_P(BadMessage, FailsWithItsLineAndLeavesThePictureAsItWas) {
    const BadInput& c = GetParam();
    const cv::Mat before = state.image.clone();
    const uint8_t* oldpicture = state.image.data;
    const uint8_t* oldbuffer = state.recvbuf.data();
    serve(c.message);
    closeafterserving();  // a receiver that read on would print a second line

    std::string printed;
    EXPECT_EQ(receive(&printed), kFailure);
    EXPECT_EQ(printed, c.printed);
    expectpicture(before);
    EXPECT_EQ(state.image.data, oldpicture);
    EXPECT_EQ(state.recvbuf.data(), oldbuffer);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadMessage, testing::ValuesIn(badinputs()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
