// Synthetic camera pictures for the benchmarks: a textured still scene, camera noise and sensor
// snow, sparse changes, a moving object or ball and a slow pan, all deterministic.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

// A frame size the benchmarks run at, with its name.
struct BenchSize {
    const char* name;
    int width;
    int height;
};
// Inline, so that each is made before the benchmarks that a file after it registers at start.
inline const std::vector<BenchSize> kBenchSizes = {{"640x480", 640, 480},
                                                   {"1920x1080", 1920, 1080}};

// How the current frame differs from the previous one.
enum class Scene { kUnchanged, kOnePercent, kNoise };
inline const std::vector<std::pair<Scene, const char*>> kScenes = {
    {Scene::kUnchanged, "unchanged"}, {Scene::kOnePercent, "1pct"}, {Scene::kNoise, "noise"}};

// The previous and the current frame of one scene, in the padded-row layout.
struct FramePair {
    cv::Mat previous;
    cv::Mat current;
};

// A still picture with smooth shading and texture, as a camera sees a room.
cv::Mat stillpicture(int width, int height, int seed);

// The still picture, copied, with camera noise on every byte: normal, of standard deviation
// `sigma` levels, rounded (about one level either way at the default 1).
cv::Mat withnoise(const cv::Mat& picture, int seed, double sigma = 1.0);

// `room` under the faint snow of a real sensor, as the run command's test scene lays it over its
// room: each pixel blended with 1.4 % of a random grey of its own. From one such frame to the
// next about 1 % of the pixels pass the default change threshold.
cv::Mat withsensorsnow(const cv::Mat& room, int seed);

// Draws frame `n`'s ball of the run command's test scene onto `frame`: a yellow ball of radius
// 20 at 640 x 480 (scaled with the height) crossing the picture to and fro.
void drawball(cv::Mat& frame, int n);

FramePair makepair(const BenchSize& size, Scene scene);

// A sequence of frames of one kind of scene for the bytes-on-the-wire figures.
enum class Motion { kStillNoise, kMovingObject, kSlowPan };
inline const std::vector<std::pair<Motion, const char*>> kMotions = {
    {Motion::kStillNoise, "still+noise"},
    {Motion::kMovingObject, "object"},
    {Motion::kSlowPan, "pan"}};
std::vector<cv::Mat> makesequence(Motion motion, int width, int height, int frames);
