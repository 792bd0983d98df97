// Synthetic camera pictures for the benchmarks.
#include "tests/support/scenes.h"

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "common/picture.h"

namespace {

cv::Mat topicture(const cv::Mat& bgr) {
    cv::Mat picture = createpicture(bgr.cols, bgr.rows);
    bgr.copyTo(picture);
    return picture;
}

// A scene larger than the frame, so that a pan has somewhere to go.
cv::Mat scenery(int width, int height, int seed) {
    cv::Mat shading(height, width, CV_32FC3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            shading.at<cv::Vec3f>(y, x) =
                cv::Vec3f(60.0f + 80.0f * x / width, 90.0f + 60.0f * y / height,
                          120.0f + 40.0f * (x + y) / (width + height));
        }
    }
    cv::Mat texture(height, width, CV_32FC3);
    cv::RNG random(seed);
    random.fill(texture, cv::RNG::NORMAL, 0, 30);
    cv::GaussianBlur(texture, texture, cv::Size(0, 0), 3.0);
    cv::Mat bgr;
    cv::Mat(shading + texture).convertTo(bgr, CV_8UC3);
    for (int i = 0; i < 12; ++i) {  // furniture: a few flat shapes with sharp edges
        const cv::Point corner(random.uniform(0, width), random.uniform(0, height));
        const cv::Size extent(random.uniform(width / 20, width / 5),
                              random.uniform(height / 20, height / 5));
        cv::rectangle(
            bgr, cv::Rect(corner, extent),
            cv::Scalar(random.uniform(0, 256), random.uniform(0, 256), random.uniform(0, 256)),
            cv::FILLED);
    }
    return bgr;
}

}  // namespace

cv::Mat stillpicture(int width, int height, int seed) {
    return topicture(scenery(width, height, seed));
}

cv::Mat withnoise(const cv::Mat& picture, int seed, double sigma) {
    cv::Mat noise(picture.rows, picture.cols, CV_16SC3);
    cv::RNG random(seed);
    random.fill(noise, cv::RNG::NORMAL, 0, sigma);
    cv::Mat noisy;
    cv::add(picture, noise, noisy, cv::noArray(), CV_8UC3);
    return topicture(noisy);
}

cv::Mat withsensorsnow(const cv::Mat& room, int seed) {
    constexpr double kSnowShare = 0.014;  // the run command's compositor alpha of its snow
    cv::Mat grey(room.rows, room.cols, CV_8UC1);
    // Neighbouring small seeds start the generator on related numbers (seeds 1 and 2 never
    // differ by more than 128): a large odd multiplier spreads them apart.
    cv::RNG(0x9E3779B97F4A7C15ull * static_cast<uint64_t>(seed + 1))
        .fill(grey, cv::RNG::UNIFORM, 0, 256);
    cv::Mat snow;
    cv::merge(std::vector<cv::Mat>{grey, grey, grey}, snow);
    cv::Mat snowy;
    cv::addWeighted(room, 1 - kSnowShare, snow, kSnowShare, 0, snowy);
    return snowy;
}

void drawball(cv::Mat& frame, int n) {
    const int radius = 20 * frame.rows / 480;
    constexpr double kStepsAcross = 100;  // frames from one side to the other and back
    const double phase = 2 * CV_PI * n / kStepsAcross;
    const cv::Point centre(
        static_cast<int>(frame.cols / 2 + (frame.cols / 2 - radius) * std::sin(phase)),
        static_cast<int>(frame.rows / 2 + (frame.rows / 2 - radius) * std::sin(1.7 * phase)));
    cv::circle(frame, centre, radius, cv::Scalar(0x20, 0xc0, 0xe0), cv::FILLED, cv::LINE_AA);
}

FramePair makepair(const BenchSize& size, Scene scene) {
    const cv::Mat still = stillpicture(size.width, size.height, 7);
    switch (scene) {
        case Scene::kUnchanged:
            return {still, still.clone()};
        case Scene::kOnePercent: {
            cv::Mat current = createpicture(size.width, size.height);
            still.copyTo(current);
            cv::RNG random(11);
            for (int i = 0; i < size.width * size.height / 100; ++i) {
                cv::Vec3b& pixel = current.at<cv::Vec3b>(random.uniform(0, size.height),
                                                         random.uniform(0, size.width));
                pixel =
                    cv::Vec3b(static_cast<uchar>(pixel[0] + 80), static_cast<uchar>(pixel[1] + 80),
                              static_cast<uchar>(pixel[2] + 80));
            }
            return {still, current};
        }
        case Scene::kNoise:
            return {withnoise(still, 1), withnoise(still, 2)};
    }
    return {};
}

std::vector<cv::Mat> makesequence(Motion motion, int width, int height, int frames) {
    const cv::Mat wide = scenery(width + frames, height, 7);
    std::vector<cv::Mat> sequence;
    for (int n = 0; n < frames; ++n) {
        cv::Mat bgr;
        switch (motion) {
            case Motion::kStillNoise:
                bgr = wide(cv::Rect(0, 0, width, height)).clone();
                break;
            case Motion::kMovingObject: {
                bgr = wide(cv::Rect(0, 0, width, height)).clone();
                const int side = height / 8;
                const cv::Point at(width / 8 + n * 4, height / 2);
                cv::circle(bgr, at, side / 2, cv::Scalar(40, 40, 200), cv::FILLED, cv::LINE_AA);
                break;
            }
            case Motion::kSlowPan:
                bgr = wide(cv::Rect(n, 0, width, height)).clone();  // a pixel a frame
                break;
        }
        sequence.push_back(withnoise(topicture(bgr), 100 + n));
    }
    return sequence;
}
