// The RTSP output's harness: feeds a test clip (tests/support/testclip.h) into an RtspOutput as the
// hub's upstream thread would, and compares what clients decoded with the clip.
//
//   rtspfeeder serve [--scene S] [--camera NAME=S ...] [--address A] [--port P]
//                    [--user NAME:PASSWORD[:CAMERA,...] ...] [--tls-cert C --tls-key K]
//                    [--publish URL]
//       pushes frame SLOT of the clip of scene S (still, noisy, snowy, moving, the default, or
//       scripted) at the start of every 40 ms slot of the monotonic clock until SIGTERM or SIGINT,
//       as the one camera "camera"; each --camera is a camera of its own, in order, with its own
//       scene;
//       --user guards RTSP with a users file of that user (of each, when given more than once),
//       who may see the cameras listed after its password (all when none are). SIGUSR1 makes it
//       print "clients=N NAME=C ...": the RTSP clients, and those of each camera.
//   rtspfeeder compare [--scene S] FILE...
//       reads raw 640 x 480 BGR frames decoded from the stream from each FILE and prints a line
//       for each: "FILE frames=N stamped=S psnr_mean=DB psnr_min=DB", the PSNR against the clip's
//       frame of each readable stamp; then "common=C identical=I": of the stamps that every file
//       holds, how many were decoded to the same pixels in all of them.
//   rtspfeeder clip [--scene S] --frames N FILE
//       writes frames 1 to N of the clip into FILE, raw, for an encoder to read.
//   rtspfeeder lag
//       reads raw 640 x 480 BGR frames from standard input as a client decodes them and prints
//       "frames=N stamped=S lag_median_ms=M lag_p90_ms=P": how long after the start of its slot
//       each stamped frame arrived.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "hub/auth.h"
#include "hub/rtsp.h"
#include "hub/users.h"
#include "tests/support/framestamp.h"
#include "tests/support/testclip.h"

namespace {

volatile sig_atomic_t stopping = 0;  // set by SIGTERM and SIGINT
volatile sig_atomic_t counting = 0;  // set by SIGUSR1

void onsignal(int) {
    stopping = 1;
}

void oncount(int) {
    counting = 1;
}

// The value after option `name` in args, or `fallback`.
std::string option(const std::vector<std::string>& args, const std::string& name,
                   const std::string& fallback = "") {
    const auto found = std::find(args.begin(), args.end(), name);
    return found != args.end() && found + 1 != args.end() ? *(found + 1) : fallback;
}

// The arguments that are neither options ("--NAME") nor their values.
std::vector<std::string> operands(const std::vector<std::string>& args) {
    std::vector<std::string> found;
    for (size_t n = 0; n < args.size(); ++n) {
        if (args[n].rfind("--", 0) == 0) {
            ++n;
        } else {
            found.push_back(args[n]);
        }
    }
    return found;
}

// Every value of option `name` in args, in order.
std::vector<std::string> values(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> found;
    for (size_t n = 0; n + 1 < args.size(); ++n) {
        if (args[n] == name) {
            found.push_back(args[n + 1]);
        }
    }
    return found;
}

// The scene named `name` into *scene; false after a line.
bool namedscene(const std::string& name, ClipScene* scene) {
    if (parseclipscene(name, scene)) {
        return true;
    }
    std::printf("A scene is still, noisy, snowy, moving or scripted, not %s.\n", name.c_str());
    return false;
}

// The clip named by --scene (moving when absent) into *scene; false after a line.
bool clipscene(const std::vector<std::string>& args, ClipScene* scene) {
    return namedscene(option(args, "--scene", "moving"), scene);
}

// A camera that the harness feeds: its name and its clip.
struct FedCamera {
    std::string name;
    ClipScene scene;
};

// The cameras of every --camera NAME=SCENE, or the one camera "camera" of --scene; false after
// a line.
bool fedcameras(const std::vector<std::string>& args, std::vector<FedCamera>* cameras) {
    for (const std::string& camera : values(args, "--camera")) {
        const size_t equals = camera.find('=');
        ClipScene scene;
        if (equals == std::string::npos || !namedscene(camera.substr(equals + 1), &scene)) {
            return false;
        }
        cameras->push_back({camera.substr(0, equals), scene});
    }
    ClipScene scene;
    if (cameras->empty() && clipscene(args, &scene)) {
        cameras->push_back({"camera", scene});
    }
    return !cameras->empty();
}

// Ends the entry of `user` in the users file at `path` with the cameras it may see, in the
// file's own form: ":cameras=A,B". False after a line.
bool limitcameras(const std::string& path, const std::string& user, const std::string& cameras) {
    std::ifstream in(path);
    std::string text, line;
    while (std::getline(in, line)) {
        text += line + (line.rfind(user + ":", 0) == 0 ? ":cameras=" + cameras : "") + "\n";
    }
    in.close();
    std::ofstream out(path, std::ios::trunc);
    if (!(out << text)) {
        std::printf("Writing %s failed.\n", path.c_str());
        return false;
    }
    return true;
}

// Writes the users file at `path` of every --user NAME:PASSWORD[:CAMERA,...] in `named`,
// cheaply hashed. False after a line.
bool writeusers(const std::vector<std::string>& named, const std::string& path) {
    for (const std::string& user : named) {
        const size_t colon = user.find(':'), limit = user.find(':', colon + 1);
        const std::string name = user.substr(0, colon);
        if (adduser(path, name, user.substr(colon + 1, limit - colon - 1),
                    ScryptCost{1024, 8, 1}) != 0 ||
            (limit != std::string::npos && !limitcameras(path, name, user.substr(limit + 1)))) {
            return false;
        }
    }
    return true;
}

int serve(const std::vector<std::string>& args) {
    std::vector<FedCamera> cameras;
    if (!fedcameras(args, &cameras)) {
        return 2;
    }
    RtspSettings settings;
    settings.cameras.clear();
    for (const FedCamera& camera : cameras) {
        settings.cameras.push_back(camera.name);
    }
    settings.address = option(args, "--address", "127.0.0.1");
    settings.port = static_cast<uint16_t>(std::stoi(option(args, "--port", "0")));
    settings.tlscert = option(args, "--tls-cert");
    settings.tlskey = option(args, "--tls-key");
    settings.publishurl = option(args, "--publish");
    UserTable users;
    std::unique_ptr<Authenticator> authenticator;
    const std::vector<std::string> named = values(args, "--user");
    if (!named.empty()) {
        char folder[] = "/tmp/rtspfeeder-XXXXXX";
        if (!mkdtemp(folder)) {
            std::printf("mkdtemp() failed.\n");
            return 1;
        }
        const std::string path = std::string(folder) + "/users";
        const bool made = writeusers(named, path) && UserTable::load(path, &users) == 0;
        unlink(path.c_str());
        rmdir(folder);
        if (!made) {
            return 1;
        }
        authenticator = std::make_unique<Authenticator>(&users);
        settings.auth = authenticator.get();
    }

    setvbuf(stdout, nullptr, _IOLBF, 0);  // each line reaches the test as it is printed
    signal(SIGTERM, onsignal);
    signal(SIGINT, onsignal);
    signal(SIGUSR1, oncount);
    std::unique_ptr<RtspOutput> output = RtspOutput::start(settings);
    std::vector<TestClip> clips;
    for (const FedCamera& camera : cameras) {
        clips.emplace_back(camera.scene);
    }
    std::vector<cv::Mat> frames(clips.size());
    for (uint32_t slot = currentslot() + 1; !stopping;
         slot = std::max(slot + 1, currentslot() + 1)) {
        for (size_t camera = 0; camera < clips.size(); ++camera) {
            clips[camera].frame(slot, &frames[camera]);  // a late frame skips to a slot to come
        }
        sleepuntilslot(slot);
        for (size_t camera = 0; output && camera < frames.size(); ++camera) {
            output->pushpicture(camera, frames[camera]);
        }
        if (counting && output) {
            counting = 0;
            std::string counts = "clients=" + std::to_string(output->clients());
            for (size_t camera = 0; camera < cameras.size(); ++camera) {
                counts +=
                    " " + cameras[camera].name + "=" + std::to_string(output->clients(camera));
            }
            std::printf("%s\n", counts.c_str());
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

Decoded readdecoded(const std::string& path, const TestClip& clip) {
    Decoded decoded;
    std::ifstream file(path, std::ios::binary);
    cv::Mat frame(TestClip::kHeight, TestClip::kWidth, CV_8UC3), source;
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

int compare(const std::vector<std::string>& args) {
    ClipScene scene;
    const std::vector<std::string> paths = operands(args);
    if (!clipscene(args, &scene) || paths.empty()) {
        return 2;
    }
    const TestClip clip(scene);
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

int writeclip(const std::vector<std::string>& args) {
    ClipScene scene;
    const std::vector<std::string> paths = operands(args);
    const int frames = std::atoi(option(args, "--frames", "0").c_str());
    if (!clipscene(args, &scene) || paths.size() != 1 || frames < 1) {
        return 2;
    }
    const TestClip clip(scene);
    std::ofstream file(paths[0], std::ios::binary);
    cv::Mat frame;
    for (int slot = 1; slot <= frames && file; ++slot) {
        clip.frame(static_cast<uint32_t>(slot), &frame);
        for (int y = 0; y < frame.rows; ++y) {
            file.write(frame.ptr<char>(y), static_cast<std::streamsize>(frame.cols) * 3);
        }
    }
    if (!file) {
        std::printf("Writing %s failed.\n", paths[0].c_str());
        return 1;
    }
    return 0;
}

// The value below which `share` of `values` lie (sorts them).
double percentile(std::vector<double>& values, double share) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * values.size()))];
}

int lag() {
    cv::Mat frame(TestClip::kHeight, TestClip::kWidth, CV_8UC3);
    const size_t bytes = frame.total() * frame.elemSize();
    std::vector<double> lags;
    int frames = 0;
    while (std::fread(frame.data, 1, bytes, stdin) == bytes) {
        const double now = monotonicms();
        ++frames;
        uint32_t slot = 0;
        if (readstamp(frame, &slot)) {
            lags.push_back(now - static_cast<double>(slot) * kSlotMs);
        }
    }
    if (lags.empty()) {
        std::printf("frames=%d stamped=0\n", frames);
        return 1;
    }
    const size_t stamped = lags.size();
    std::printf("frames=%d stamped=%zu lag_median_ms=%.1f lag_p90_ms=%.1f\n", frames, stamped,
                percentile(lags, 0.5), percentile(lags, 0.9));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string mode = args.empty() ? "" : args[0];
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (mode == "serve") {
        return serve(rest);
    }
    if (mode == "compare") {
        return compare(rest);
    }
    if (mode == "clip") {
        return writeclip(rest);
    }
    if (mode == "lag") {
        return lag();
    }
    std::printf("usage: rtspfeeder serve|compare|clip|lag [options] (see its source)\n");
    return 2;
}
