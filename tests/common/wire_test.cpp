// The frame message format, byte for byte.
#include "common/wire.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/picture.h"

TEST(FrameMessage, DeltaExampleOfTwoRecords) {
    // 4 x 2 picture: column 1 of row 0 turned white, column 2 of row 1 pure red.
    std::vector<uint8_t> message(12 + 2 * kPixelRecordSize);
    const uint8_t red[] = {0x00, 0x00, 0xFF};
    const uint8_t white[] = {0xFF, 0xFF, 0xFF};
    packpixelrecord(&message[12], static_cast<int32_t>(pixeloffset(2, 1, 4)), red);
    packpixelrecord(&message[19], static_cast<int32_t>(pixeloffset(1, 0, 4)), white);
    packframeheader(message.data(), FrameHeader{static_cast<int32_t>(message.size()), 4, 2});

    const std::vector<uint8_t> expected = {0x1A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02,
                                           0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0xFF, 0x03, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(message, expected);

    const FrameHeader header = unpackframeheader(message.data());
    EXPECT_EQ(header.size, 26);
    EXPECT_EQ(header.dim1, 4);
    EXPECT_EQ(header.dim2, 2);
    const PixelRecord second = unpackpixelrecord(&message[19]);
    EXPECT_EQ(second.offset, 3);
    EXPECT_EQ(second.bytes[2], 0xFF);
}

TEST(FrameMessage, KeyframeHeaderOf700Bytes) {
    uint8_t header[kFrameHeaderSize];
    packframeheader(header, FrameHeader{kKeyframeMarker, 1, 700});
    const std::vector<uint8_t> expected = {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00,
                                           0x00, 0x00, 0xBC, 0x02, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(header, header + kFrameHeaderSize), expected);
    EXPECT_EQ(unpackframeheader(header).size, -1);
}

TEST(FrameMessage, IntegersAreLittleEndianTwosComplement) {
    const struct {
        int32_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, {0, 0, 0, 0}},
        {-2, {0xFE, 0xFF, 0xFF, 0xFF}},
        {921600, {0x00, 0x10, 0x0E, 0x00}},
        {INT32_MIN, {0x00, 0x00, 0x00, 0x80}},
        {INT32_MAX, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto& c : cases) {
        uint8_t bytes[4];
        storeint32le(bytes, c.value);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), c.bytes) << c.value;
        EXPECT_EQ(loadint32le(c.bytes.data()), c.value);
    }
}

TEST(ImageDataBlock, RowsArePaddedToFourBytes) {
    const struct {
        int width, height;
        int64_t widthstep, imagesize;
    } cases[] = {
        {640, 480, 1920, 921600}, {5, 3, 16, 48}, {4, 2, 12, 24}, {1, 1, 4, 4},
        {642, 480, 1928, 925440}, {7, 2, 24, 48},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(widthstep(c.width), c.widthstep) << c.width;
        EXPECT_EQ(imagesize(c.width, c.height), c.imagesize) << c.width;
        const cv::Mat picture = createpicture(c.width, c.height);
        EXPECT_TRUE(haspicturelayout(picture));
        EXPECT_EQ(blocksize(picture), c.imagesize);
        EXPECT_EQ(picture.cols, c.width);
        EXPECT_EQ(picture.rows, c.height);
    }
    EXPECT_EQ(pixeloffset(2, 1, 5), 16 + 6);
}

TEST(ImageDataBlock, CopyIntoPictureKeepsThePaddedLayout) {
    cv::Mat picture = createpicture(5, 2);
    const uint8_t* block = picture.data;
    const cv::Mat captured(2, 5, CV_8UC3, cv::Scalar(1, 2, 3));
    captured.copyTo(picture);
    EXPECT_EQ(picture.data, block);
    EXPECT_TRUE(haspicturelayout(picture));
    EXPECT_EQ(block[15], 0);  // the spare byte of row 0 belongs to no pixel
    EXPECT_EQ(block[pixeloffset(0, 1, 5) + 2], 3);
}
