// Fills a hub's data folder through its event store, for the page's playback tests: one event of
// a camera with its peak picture and clip, copied from files the test made.
//
// Usage: storefiller DATA CAMERA ID STARTMS ENDMS PICTURE.jpg CLIP.mp4
// Exit status 0 once the event is stored; 1 after one line saying why not.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hub/eventstore.h"

int main(int argc, char** argv) {
    if (argc != 8) {
        printf("usage: storefiller DATA CAMERA ID STARTMS ENDMS PICTURE.jpg CLIP.mp4\n");
        return 1;
    }
    std::unique_ptr<EventStore> store = EventStore::open(argv[1], RetentionSettings{});
    if (!store) {
        return 1;
    }
    std::ifstream jpeg(argv[6], std::ios::binary);
    MotionEvent event;
    event.id = std::stoull(argv[3]);
    event.camera = argv[2];
    event.startms = std::stoll(argv[4]);
    event.peakshare = 0.125;
    event.peakbox = {0.25, 0.25, 0.25, 0.25};
    event.peakjpeg = std::make_shared<const std::vector<uint8_t>>(
        std::istreambuf_iterator<char>(jpeg), std::istreambuf_iterator<char>());
    store->onevent(event);
    const std::string clip = store->clippath(event.camera, event.id);
    std::error_code error;
    if (clip.empty() || !std::filesystem::copy_file(argv[7], clip, error)) {
        printf("storefiller: cannot copy %s to the clip's path: %s\n", argv[7],
               error.message().c_str());
        return 1;
    }
    event.phase = MotionEvent::Phase::kEnd;
    event.endms = std::stoll(argv[5]);
    store->onevent(event);
    store->clipwritten(event.id, static_cast<int64_t>(std::filesystem::file_size(clip)),
                       event.endms, true);
    return 0;
}
