// The frame source and the copy of each captured frame into the server's picture.
#include "server/capture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>

#include "common/picture.h"
#include "common/platform.h"
#include "common/result.h"

namespace {

// The backends a named source is offered to, in turn: files, sequences and URLs first, then
// GStreamer pipelines, then numbered image files. Camera-only backends are left out: they would
// go probing USB devices for a file name.
constexpr cv::VideoCaptureAPIs kNamedSourceBackends[] = {cv::CAP_FFMPEG, cv::CAP_GSTREAMER,
                                                         cv::CAP_IMAGES};

// True when `path` names a regular file.
bool isfile(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// True when `pattern` holds one number conversion (%d or %0Nd) and nothing else printf would
// read, so that it can be formatted with a number.
bool isnumberpattern(const std::string& pattern) {
    const size_t percent = pattern.find('%');
    if (percent == std::string::npos || pattern.find('%', percent + 1) != std::string::npos) {
        return false;
    }
    size_t end = percent + 1;
    if (end < pattern.size() && pattern[end] == '0') {
        ++end;
    }
    while (end < pattern.size() && pattern[end] >= '0' && pattern[end] <= '9') {
        ++end;
    }
    return end < pattern.size() && pattern[end] == 'd';
}

// The first file of the image sequence `location` names, as the image-file backend finds it: a
// number pattern's file for 0, or else for 1; a numbered file itself. Empty when there is none.
std::string firstimagefile(const std::string& location) {
    if (isnumberpattern(location)) {
        for (int number : {0, 1}) {
            const std::string file = cv::format(location.c_str(), number);
            if (isfile(file)) {
                return file;
            }
        }
        return "";
    }
    const std::string name = location.substr(location.find_last_of("/\\") + 1);
    const bool numbered = name.find_first_of("0123456789") != std::string::npos;
    return numbered && isfile(location) ? location : "";
}

// True when `location` names an image sequence whose first picture has samples of more than 8
// bits. The video library would bring them to 8 bits its own way, a level above the picture's
// own for about half the levels; read by the image-file backend, they reach asbgr8() as they are.
bool namesdeepimages(const std::string& location) {
    const std::string first = firstimagefile(location);
    return !first.empty() && cv::haveImageReader(first) &&
           cv::imread(first, cv::IMREAD_UNCHANGED).depth() != CV_8U;
}

// Opens the named source with the first backend that takes it, the image-file backend first for
// deep images. True when it is open.
bool opennamed(FrameSource& source) {
    if (source.deepimages && source.video.open(source.location, cv::CAP_IMAGES)) {
        return true;
    }
    for (cv::VideoCaptureAPIs backend : kNamedSourceBackends) {
        if (source.video.open(source.location, backend)) {
            return true;
        }
    }
    return false;
}

// Opens `source` as its fields say and, while it has not refused it, requests its frame size.
// True when it is open.
bool openvideo(FrameSource& source) {
    const bool named = !source.location.empty();
    if (!(named ? opennamed(source) : source.video.open(source.camid))) {
        return false;
    }
    // A source already at the size asked for is not asked: a pipeline stops and starts again to
    // take the request, and one that reads raw frames from a pipe then loses what it had read of
    // a frame, so that every later frame would begin at the wrong byte.
    const bool atsize = source.video.get(cv::CAP_PROP_FRAME_WIDTH) == source.width &&
                        source.video.get(cv::CAP_PROP_FRAME_HEIGHT) == source.height;
    if (!source.asksize || atsize) {
        return true;
    }
    source.video.set(cv::CAP_PROP_FRAME_WIDTH, source.width);
    source.video.set(cv::CAP_PROP_FRAME_HEIGHT, source.height);
    if (source.video.isOpened()) {
        return true;
    }
    // A pipeline of fixed size stops when asked for another, and the capture library drops the
    // stopped pipeline without taking it down, so its threads and files stay behind. Opened again
    // without the request it keeps its own size, as a camera that ignores the request does, and
    // it is never asked again: every restart of a looping source would leave one more behind.
    source.asksize = false;
    return named && opennamed(source);
}

// The size the first frame is kept at: its own, scaled down to fit kMaxPictureSide a side.
cv::Size keptsize(cv::Size captured) {
    const int longest = std::max(captured.width, captured.height);
    if (longest <= kMaxPictureSide) {
        return captured;
    }
    const double scale = static_cast<double>(kMaxPictureSide) / longest;
    return cv::Size(std::max(1, static_cast<int>(std::lround(captured.width * scale))),
                    std::max(1, static_cast<int>(std::lround(captured.height * scale))));
}

// `captured` as 8-bit blue-green-red, converted when it is anything else. False when its channel
// count has no such conversion. 16-bit samples are scaled by 255 / 65535 and rounded, so that
// level x of a 16-bit file made from an 8-bit picture (x * 257) comes back as x.
bool asbgr8(const cv::Mat& captured, cv::Mat& bgr) {
    cv::Mat eightbit = captured;
    if (captured.depth() != CV_8U) {
        const bool floating = captured.depth() == CV_32F || captured.depth() == CV_64F;
        const bool sixteen = captured.depth() == CV_16U || captured.depth() == CV_16S;
        captured.convertTo(eightbit, CV_8U, floating ? 255.0 : sixteen ? 255.0 / 65535 : 1.0);
    }
    switch (eightbit.channels()) {
        case 3:
            bgr = eightbit;
            return true;
        case 1:
            cv::cvtColor(eightbit, bgr, cv::COLOR_GRAY2BGR);
            return true;
        case 4:
            cv::cvtColor(eightbit, bgr, cv::COLOR_BGRA2BGR);
            return true;
        default:
            return false;
    }
}

// Reads one frame; true when a non-empty one came.
bool readvideo(FrameSource& source, cv::Mat& captured) {
    return source.video.isOpened() && source.video.read(captured) && !captured.empty();
}

}  // namespace

int opensource(FrameSource& source, const ServerConfig& config) {
    const char* named = getenv("ORRELIN_SOURCE");
    source.location = named != nullptr ? named : "";
    source.camid = config.camid;
    source.width = config.width;
    source.height = config.height;
    source.deepimages = namesdeepimages(source.location);
    if (!openvideo(source)) {
        source.video.release();
        printf("Error opening the webcam.\n");
        return kFailure;
    }
    return kSuccess;
}

bool storeframe(const cv::Mat& captured, cv::Mat& frame) {
    cv::Mat bgr;
    if (captured.empty() || captured.dims != 2 || !asbgr8(captured, bgr)) {
        return false;
    }
    if (frame.empty()) {
        const cv::Size size = keptsize(bgr.size());
        frame = createpicture(size.width, size.height);
    }
    // Writing into the existing picture keeps its padded rows: copyTo and resize reallocate only
    // a destination of another size or type, and frame has the size and type asked for.
    if (bgr.size() == frame.size()) {
        bgr.copyTo(frame);
    } else {
        cv::resize(bgr, frame, frame.size(), 0, 0, cv::INTER_AREA);
    }
    return true;
}

int captureframe(FrameSource& source, cv::Mat& frame) {
    // Where the picture's rows lie back to back, as a source's frames do, a frame of the
    // picture's size and type is read straight into it. The source then writes into `frame`'s
    // own memory, and a frame of another size or type arrives in memory of its own instead.
    cv::Mat straight = frame;
    const bool first = frame.empty();
    const bool direct = source.straight && frame.isContinuous();
    cv::Mat& captured = direct ? straight : source.captured;
    bool read = readvideo(source, captured);
    if (!read && !source.location.empty()) {
        // A file or sequence that has run out starts again, like a camera that never stops.
        source.video.release();
        read = openvideo(source) && readvideo(source, captured);
    }
    if (read && direct && straight.data == frame.data) {
        return kSuccess;
    }
    if (direct) {
        source.captured = straight;  // of another size or type: copied in from now on
    }
    if (!read || !storeframe(source.captured, frame)) {
        printf("Error getting an image from the webcam.\n");
        return kFailure;
    }
    if (first) {
        // A source reading raw frames from standard input (fdsrc fd=0, pipe:0) then takes each
        // from a pipe that holds it whole.
        widenstdinpipe(static_cast<int>(source.captured.total() * source.captured.elemSize()));
    }
    source.straight = source.captured.size() == frame.size() &&
                      source.captured.type() == frame.type() && frame.isContinuous();
    if (source.straight) {
        source.captured.release();  // the next frames go straight into the picture
    }
    return kSuccess;
}
