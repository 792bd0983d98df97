// The MQTT teller's harness: tells a broker of scripted events as the hub's dispatcher would.
//
//   mqttteller URL PREFIX CAMERA...
//       starts a teller of the cameras for the broker at URL, prints "ready", then reads lines
//       from standard input until its end:
//         start CAMERA ID SHARE   an event starts (the peak box a fixed one)
//         end CAMERA ID SHARE     it ends, with kPicture as the peak picture
//       and prints "queued ID" once each is handed over. At the end of standard input the
//       teller is destroyed (its "offline" published) and the harness ends with 0.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hub/mqtt.h"

namespace {

// Stands for the peak picture's JPEG: binary bytes (a zero, every high bit) that the tests compare
// the published picture with.
const std::vector<uint8_t> kPicture = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'o',
                                       'r',  'r',  0x80, 0x00, 0x7f, 0xff, 0xd9};

int64_t nowms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    MqttSettings settings;
    if (argc < 4 || !parsemqtturl(argv[1], &settings.broker)) {
        printf("usage: mqttteller URL PREFIX CAMERA...\n");
        return 2;
    }
    settings.prefix = argv[2];
    settings.cameras.assign(argv + 3, argv + argc);
    std::unique_ptr<MqttTeller> teller = MqttTeller::start(settings);
    if (!teller) {
        return 1;
    }
    printf("ready\n");
    const auto picture = std::make_shared<const std::vector<uint8_t>>(kPicture);
    std::string line;
    std::vector<int64_t> starts(1024, 0);
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string phase;
        MotionEvent event;
        if (!(words >> phase >> event.camera >> event.id >> event.peakshare) || event.id == 0 ||
            event.id >= starts.size() || (phase != "start" && phase != "end")) {
            printf("unreadable line: %s\n", line.c_str());
            continue;
        }
        event.phase = phase == "start" ? MotionEvent::Phase::kStart : MotionEvent::Phase::kEnd;
        if (event.phase == MotionEvent::Phase::kStart) {
            starts[event.id] = nowms();
        } else {
            event.endms = nowms();
        }
        event.startms = starts[event.id];
        event.peakbox = {0.25, 0.5, 0.125, 0.25};
        event.peakjpeg = picture;
        teller->onevent(event);
        printf("queued %llu\n", static_cast<unsigned long long>(event.id));
    }
    teller.reset();
    printf("done\n");
    return 0;
}
