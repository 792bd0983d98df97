// Frame messages the client must refuse, each with the one line it prints, for a client whose
// picture is 4 x 2 pixels (a data block of 24 bytes).
#pragma once

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "common/picture.h"
#include "tests/support/messages.h"

constexpr int kBadInputWidth = 4;
constexpr int kBadInputHeight = 2;

struct BadInput {
    const char* name;
    Bytes message;
    std::string printed;
};

// Names a case in test listings by its name alone.
inline void PrintTo(const BadInput& c, std::ostream* out) {
    *out << c.name;
}

inline std::vector<BadInput> badinputs() {
    const Bytes jpeg = jpegof(patternpicture(kBadInputWidth, kBadInputHeight, 3));
    const Bytes png = encoded(patternpicture(kBadInputWidth, kBadInputHeight, 3), ".png");
    const cv::Vec3b red(0, 0, 255);
    const std::string sides =
        " pixels is outside 1 to " + std::to_string(kMaxPictureSide) + " a side.\n";
    return {
        {"KeyframeOfNoRows", headerbytes(-1, 0, 700),
         "Bad frame message: a keyframe of 0 x 700 bytes is empty or too long.\n"},
        {"KeyframeOfNegativeRowsAndColumns", headerbytes(-1, -1, -700),
         "Bad frame message: a keyframe of -1 x -700 bytes is empty or too long.\n"},
        {"KeyframeLongerThanTheLargestPicture",
         headerbytes(-1, 1, static_cast<int32_t>(imagesize(kMaxPictureSide, kMaxPictureSide) + 1)),
         "Bad frame message: a keyframe of 1 x 50331649 bytes is empty or too long.\n"},
        {"KeyframeWhose32BitLengthWrapsToZero", headerbytes(-1, 65536, 65536),
         "Bad frame message: a keyframe of 65536 x 65536 bytes is empty or too long.\n"},
        {"KeyframeOfPngBytes", keyframemessage(png), "cvDecodeImage() failed.\n"},
        {"KeyframeOfTextBytes", keyframemessage(Bytes(300, 'x')), "cvDecodeImage() failed.\n"},
        {"KeyframeClaimingAHugePicture", keyframemessage(withframesize(jpeg, 60000, 60000)),
         "Bad frame message: a keyframe picture of 60000 x 60000" + sides},
        // Each scan of a progressive stream costs a pass over the whole picture.
        {"KeyframeOfThousandsOfScans",
         keyframemessage(
             progressivewithscans(patternpicture(kBadInputWidth, kBadInputHeight, 3), 3000)),
         "Bad frame message: a keyframe of 3000 scans exceeds the 32 a keyframe may have.\n"},
        // An empty comment after the first scan, which the decoder steps over.
        {"KeyframeOfThousandsOfScansBehindAnEmptyComment",
         keyframemessage(withbytesbefore(
             progressivewithscans(patternpicture(kBadInputWidth, kBadInputHeight, 3), 3000), 1,
             kEmptyComment)),
         "Bad frame message: a keyframe of 3000 scans exceeds the 32 a keyframe may have.\n"},
        {"KeyframeOneScanOverTheLimit",
         keyframemessage(
             progressivewithscans(patternpicture(kBadInputWidth, kBadInputHeight, 3), 33)),
         "Bad frame message: a keyframe of 33 scans exceeds the 32 a keyframe may have.\n"},
        {"KeyframeClaimingNoLines", keyframemessage(withframesize(jpeg, 4, 0)),
         "Bad frame message: a keyframe picture of 4 x 0" + sides},
        // A size the client takes, then a header the decoder refuses: the picture stays as it
        // was, of its own size or of another.
        {"KeyframeOfUnsupportedPrecision", keyframemessage(withprecision(jpeg, 3)),
         "cvDecodeImage() failed.\n"},
        {"KeyframeOfAnotherSizeAndUnsupportedPrecision",
         keyframemessage(withprecision(jpegof(patternpicture(9, 7, 3)), 3)),
         "cvDecodeImage() failed.\n"},
        {"DeltaOfNoWidth", headerbytes(12, 0, 2),
         "Bad frame message: a delta picture of 0 x 2" + sides},
        {"DeltaOfNegativeHeight", headerbytes(19, 4, -2),
         "Bad frame message: a delta picture of 4 x -2" + sides},
        {"DeltaWiderThanAnyPicture", headerbytes(12, kMaxPictureSide + 1, 1),
         "Bad frame message: a delta picture of 4097 x 1" + sides},
        {"DeltaPayloadOfPartRecords", joined({headerbytes(20, 4, 2), Bytes(8, 0)}),
         "Bad frame message: a delta payload of 8 bytes is not a whole number of records.\n"},
        {"DeltaPayloadBeyondThePicture", joined({headerbytes(12 + 35, 4, 2), Bytes(35, 0)}),
         "Bad frame message: a delta payload of 35 bytes exceeds the 31 of a 4 x 2 picture.\n"},
        {"DeltaOfTheLargestSize", headerbytes(INT_MAX, 4, 2),
         "Bad frame message: a delta payload of 2147483635 bytes exceeds the 31 of a 4 x 2 "
         "picture.\n"},
        {"RecordBeforeTheBlock", joined({headerbytes(19, 4, 2), recordbytes(-1, red)}),
         "Bad frame message: pixel record offset -1 lies outside the 24-byte picture.\n"},
        {"RecordOverTheBlockEnd", joined({headerbytes(19, 4, 2), recordbytes(22, red)}),
         "Bad frame message: pixel record offset 22 lies outside the 24-byte picture.\n"},
        {"GoodRecordThenABadOne",
         joined({headerbytes(26, 4, 2), recordbytes(21, red), recordbytes(INT_MIN, red)}),
         "Bad frame message: pixel record offset -2147483648 lies outside the 24-byte picture.\n"},
        {"BadRecordThenAGoodOne",
         joined({headerbytes(26, 4, 2), recordbytes(INT_MAX, red), recordbytes(0, red)}),
         "Bad frame message: pixel record offset 2147483647 lies outside the 24-byte picture.\n"},
    };
}
