// The RTSP output's feed. Every picture handed over is copied once into a kept buffer; each
// chain gets a buffer of its own that shares that memory.
#include "hub/rtspfeed.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr gint64 kKeyframePeriodUs = G_USEC_PER_SEC;  // a keyframe about every second
constexpr int kNominalRate = 25;                      // pictures a second, for the caps

// A buffer of its own for one chain, sharing the picture's memory: its source stamps each buffer
// with the time by its own pipeline's clock, in place, so no two chains may share one.
GstBuffer* pictureforchain(GstBuffer* picture) {
    return gst_buffer_copy(picture);
}

// The format of `picture`: rows of width x 3 bytes rounded up to 4, GStreamer's own for BGR. The
// pictures come as they arrive, stamped with their time; the rate named is the server's usual 25
// a second, which x264's rate control needs (without one it starves every picture).
GstCaps* pictureformat(const cv::Mat& picture) {
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", "width", G_TYPE_INT,
                               picture.cols, "height", G_TYPE_INT, picture.rows, "framerate",
                               GST_TYPE_FRACTION, kNominalRate, 1, nullptr);
}

// True when `caps` holds `picture`'s size.
bool hassize(const GstCaps* caps, const cv::Mat& picture) {
    const GstStructure* format = gst_caps_get_structure(caps, 0);
    int width = 0, height = 0;
    return gst_structure_get_int(format, "width", &width) &&
           gst_structure_get_int(format, "height", &height) && width == picture.cols &&
           height == picture.rows;
}

// Copies `picture` into `buffer`, row by row in GStreamer's row layout. False when the buffer
// cannot be written.
bool copypicture(const cv::Mat& picture, GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        return false;
    }
    const size_t rowbytes = static_cast<size_t>(picture.cols) * 3;
    const size_t stride = map.size / picture.rows;
    for (int y = 0; y < picture.rows; ++y) {
        std::copy_n(picture.ptr<uint8_t>(y), rowbytes, map.data + y * stride);
    }
    gst_buffer_unmap(buffer, &map);
    return true;
}

}  // namespace

RtspFeed::~RtspFeed() {
    for (Chain& chain : chains_) {
        gst_object_unref(chain.pictures);
        gst_object_unref(chain.encoder);
    }
    gst_clear_buffer(&picture_);
    gst_clear_caps(&caps_);
}

void RtspFeed::addchain(gpointer owner, GstBin* bin) {
    std::lock_guard<std::mutex> lock(mutex_);
    Chain chain{owner, gst_bin_get_by_name(bin, "pictures"), gst_bin_get_by_name(bin, "encoder"),
                g_get_monotonic_time()};
    if (picture_) {
        gst_app_src_set_caps(GST_APP_SRC(chain.pictures), caps_);
        gst_app_src_push_buffer(GST_APP_SRC(chain.pictures), pictureforchain(picture_));
    }
    chains_.push_back(chain);
}

void RtspFeed::removechain(gpointer owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find_if(chains_.begin(), chains_.end(),
                                    [owner](const Chain& chain) { return chain.owner == owner; });
    if (found != chains_.end()) {
        gst_object_unref(found->pictures);
        gst_object_unref(found->encoder);
        chains_.erase(found);
    }
}

void RtspFeed::requestkeyframes() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Chain& chain : chains_) {
        chain.lastkeyframe = 0;
    }
}

void RtspFeed::push(const cv::Mat& picture) {
    if (picture.type() != CV_8UC3 || picture.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const bool resized = !caps_ || !hassize(caps_, picture);
    if (resized) {
        gst_clear_caps(&caps_);
        caps_ = pictureformat(picture);
    }
    // Mapped for writing, the kept buffer's memory is copied first while a chain still holds it.
    if (resized || !picture_ || !gst_buffer_is_writable(picture_)) {
        gst_clear_buffer(&picture_);
        GstVideoInfo info;
        gst_video_info_from_caps(&info, caps_);
        picture_ = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    }
    if (!copypicture(picture, picture_)) {
        return;
    }
    const gint64 now = g_get_monotonic_time();
    for (Chain& chain : chains_) {
        GstAppSrc* pictures = GST_APP_SRC(chain.pictures);
        if (resized) {
            gst_app_src_set_caps(pictures, caps_);
        }
        if (now - chain.lastkeyframe >= kKeyframePeriodUs) {
            gst_element_send_event(chain.encoder, gst_video_event_new_upstream_force_key_unit(
                                                      GST_CLOCK_TIME_NONE, TRUE, 0));
            chain.lastkeyframe = now;
        }
        gst_app_src_push_buffer(pictures, pictureforchain(picture_));
    }
}
