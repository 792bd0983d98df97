// The RTSP output's harness: feeds the moving clip (tests/links/movingclip.h) into an RtspOutput
// as the hub's upstream thread would, and compares what clients decoded with the clip.
//
//   rtspfeeder serve [--address A] [--port P] [--user NAME:PASSWORD] [--tls-cert C --tls-key K]
//                    [--publish URL] [--still]
//       pushes frame SLOT of the clip at the start of every 40 ms slot of the monotonic clock
//       (--still: the room without noise or ball, always the same picture) until SIGTERM or
//       SIGINT; --user guards RTSP with a users file of that one user.
//   rtspfeeder compare FILE...
//       reads raw 640 x 480 BGR frames decoded from the stream from each FILE and prints a line
//       for each: "FILE frames=N stamped=S psnr_mean=DB psnr_min=DB", the PSNR against the clip's
//       frame of each readable stamp; then "common=C identical=I": of the stamps that every file
//       holds, how many were decoded to the same pixels in all of them.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "bench/scenes.h"
#include "hub/auth.h"
#include "hub/rtsp.h"
#include "hub/users.h"
#include "tests/links/framestamp.h"
#include "tests/links/movingclip.h"

namespace {

volatile sig_atomic_t stopping = 0;  // set by SIGTERM and SIGINT

void onsignal(int) {
    stopping = 1;
}

// The value after option `name` in args, or `fallback`.
std::string option(const std::vector<std::string>& args, const std::string& name,
                   const std::string& fallback = "") {
    const auto found = std::find(args.begin(), args.end(), name);
    return found != args.end() && found + 1 != args.end() ? *(found + 1) : fallback;
}

int serve(const std::vector<std::string>& args) {
    RtspSettings settings;
    settings.address = option(args, "--address", "127.0.0.1");
    settings.port = static_cast<uint16_t>(std::stoi(option(args, "--port", "0")));
    settings.tlscert = option(args, "--tls-cert");
    settings.tlskey = option(args, "--tls-key");
    settings.publishurl = option(args, "--publish");
    UserTable users;
    std::unique_ptr<Authenticator> authenticator;
    const std::string user = option(args, "--user");
    if (!user.empty()) {
        char folder[] = "/tmp/rtspfeeder-XXXXXX";
        if (!mkdtemp(folder)) {
            std::printf("mkdtemp() failed.\n");
            return 1;
        }
        const std::string path = std::string(folder) + "/users";
        const size_t colon = user.find(':');
        const ScryptCost cheap{1024, 8, 1};
        const bool made =
            adduser(path, user.substr(0, colon), user.substr(colon + 1), cheap) == 0 &&
            UserTable::load(path, &users) == 0;
        unlink(path.c_str());
        rmdir(folder);
        if (!made) {
            return 1;
        }
        authenticator = std::make_unique<Authenticator>(&users);
        settings.auth = authenticator.get();
    }
    const bool still = std::find(args.begin(), args.end(), "--still") != args.end();

    setvbuf(stdout, nullptr, _IOLBF, 0);  // each line reaches the test as it is printed
    signal(SIGTERM, onsignal);
    signal(SIGINT, onsignal);
    std::unique_ptr<RtspOutput> output = RtspOutput::start(settings);
    const MovingClip clip;
    const cv::Mat room = stillpicture(MovingClip::kWidth, MovingClip::kHeight, 7);
    cv::Mat frame;
    for (uint32_t slot = currentslot() + 1; !stopping;
         slot = std::max(slot + 1, currentslot() + 1)) {
        if (still) {
            frame = room;
        } else {
            clip.frame(slot, &frame);
        }
        sleepuntilslot(slot);
        if (output) {
            output->pushpicture(frame);
        }
    }
    return 0;
}

// The PSNR figures of one file of decoded frames, and its frames by stamp.
struct Decoded {
    int frames = 0;
    std::vector<double> psnrs;                // of the stamped frames
    std::map<uint32_t, std::string> bystamp;  // the pixels of each stamped frame
};

Decoded readdecoded(const std::string& path, const MovingClip& clip) {
    Decoded decoded;
    std::ifstream file(path, std::ios::binary);
    cv::Mat frame(MovingClip::kHeight, MovingClip::kWidth, CV_8UC3), source;
    const size_t bytes = frame.total() * frame.elemSize();
    while (file.read(reinterpret_cast<char*>(frame.data), static_cast<std::streamsize>(bytes))) {
        ++decoded.frames;
        uint32_t slot = 0;
        if (readstamp(frame, &slot)) {
            clip.frame(slot, &source);
            decoded.psnrs.push_back(cv::PSNR(frame, source));
            decoded.bystamp[slot].assign(reinterpret_cast<const char*>(frame.data), bytes);
        }
    }
    return decoded;
}

int compare(const std::vector<std::string>& paths) {
    const MovingClip clip;
    std::vector<Decoded> all;
    for (const std::string& path : paths) {
        all.push_back(readdecoded(path, clip));
        const Decoded& decoded = all.back();
        double sum = 0, lowest = 0;
        for (double psnr : decoded.psnrs) {
            sum += psnr;
            lowest = lowest == 0 ? psnr : std::min(lowest, psnr);
        }
        std::printf("%s frames=%d stamped=%zu psnr_mean=%.2f psnr_min=%.2f\n", path.c_str(),
                    decoded.frames, decoded.psnrs.size(),
                    decoded.psnrs.empty() ? 0.0 : sum / decoded.psnrs.size(), lowest);
    }
    int common = 0, identical = 0;
    for (const auto& [stamp, pixels] : all.front().bystamp) {
        bool everywhere = true, same = true;
        for (const Decoded& other : all) {
            const auto found = other.bystamp.find(stamp);
            everywhere = everywhere && found != other.bystamp.end();
            same = same && everywhere && found->second == pixels;
        }
        common += everywhere;
        identical += everywhere && same;
    }
    std::printf("common=%d identical=%d\n", common, identical);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "serve") {
        return serve(args);
    }
    if (args.size() > 1 && args[0] == "compare") {
        return compare(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    std::printf("usage: rtspfeeder serve [options] | rtspfeeder compare FILE...\n");
    return 2;
}
