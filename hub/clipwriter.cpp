// One recording's file, written by GStreamer's x264 and MP4 muxer in fragments.
#include "hub/clipwriter.h"

#include <gst/app/gstappsrc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/picture.h"
#include "hub/gstelements.h"

namespace {

const std::vector<NeededElement> kClipPlugins = {
    {"appsrc", "gstreamer1.0-plugins-base"},     {"videoconvert", "gstreamer1.0-plugins-base"},
    {"videoscale", "gstreamer1.0-plugins-base"}, {"x264enc", "gstreamer1.0-plugins-ugly"},
    {"h264parse", "gstreamer1.0-plugins-bad"},   {"mp4mux", "gstreamer1.0-plugins-good"},
    {"filesink", "gstreamer1.0-plugins-base"},
};

constexpr int kNominalRate = 25;  // pictures a second, for x264's rate control (as for RTSP)
constexpr GstClockTime kFinishTimeout = 10 * GST_SECOND;
constexpr GstClockTime kQueueWaitStep = 10 * GST_MSECOND;
constexpr uint8_t kRunBox[4] = {'t', 'r', 'u', 'n'};  // a fragment's list of samples

// The format of a picture of width x height in the image data block layout: BGR rows of
// widthstep() bytes, GStreamer's own stride for BGR.
GstCaps* pictureformat(int width, int height) {
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", "width", G_TYPE_INT,
                               width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
                               kNominalRate, 1, nullptr);
}

// "ELEMENT: MESSAGE" of an error message off the bus, the element named by its kind, such as
// "filesink: No space left on the resource.".
std::string errortext(GstMessage* message) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    GstObject* source = GST_MESSAGE_SRC(message);
    GstElementFactory* factory =
        GST_IS_ELEMENT(source) ? gst_element_get_factory(GST_ELEMENT(source)) : nullptr;
    const std::string text =
        std::string(factory ? GST_OBJECT_NAME(factory) : GST_OBJECT_NAME(source)) + ": " +
        (error ? error->message : "an error");
    g_clear_error(&error);
    return text;
}

// The size of the file at `path`; -1 when it cannot be read.
int64_t filesize(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

}  // namespace

bool ClipWriter::available() {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        std::printf("Recording is off: gst_init_check() failed: %s\n", error ? error->message : "");
        g_clear_error(&error);
        return false;
    }
    if (const NeededElement* missing = missingelement(kClipPlugins)) {
        std::printf("Recording is off: GStreamer's %s element is missing; install %s.\n",
                    missing->element, missing->package);
        return false;
    }
    return true;
}

ClipWriter::ClipWriter(std::string path, GstElement* pipeline)
    : path_(std::move(path)),
      pipeline_(pipeline),
      pictures_(gst_bin_get_by_name(GST_BIN(pipeline), "pictures")) {}

ClipWriter::~ClipWriter() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pictures_);
    gst_object_unref(pipeline_);
    gst_clear_caps(&caps_);
}

std::unique_ptr<ClipWriter> ClipWriter::open(const std::string& path, int width, int height,
                                             std::string* error) {
    GError* parseerror = nullptr;
    GstElement* pipeline = gst_parse_launch(kClipEncoding, &parseerror);
    if (!pipeline) {
        *error = std::string("gst_parse_launch() failed: ") +
                 (parseerror ? parseerror->message : "no pipeline");
        g_clear_error(&parseerror);
        return nullptr;
    }
    g_clear_error(&parseerror);  // a warning the pipeline was made with
    std::unique_ptr<ClipWriter> writer(new ClipWriter(path, pipeline));
    GstBin* bin = GST_BIN(pipeline);

    GstElement* file = gst_bin_get_by_name(bin, "file");
    g_object_set(file, "location", path.c_str(), nullptr);
    // What reaches the file. A fragment is whole once the next one begins (its "moof" box):
    // every byte before it is then in the file, the sink writing each buffer as it comes.
    GstPad* filepad = gst_element_get_static_pad(file, "sink");
    gst_pad_add_probe(
        filepad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            static_cast<ClipWriter*>(data)->onfilebuffer(GST_PAD_PROBE_INFO_BUFFER(info));
            return GST_PAD_PROBE_OK;
        },
        writer.get(), nullptr);
    gst_object_unref(filepad);
    gst_object_unref(file);

    GstElement* size = gst_bin_get_by_name(bin, "size");
    GstCaps* sized =
        gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT, height,
                            "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    g_object_set(size, "caps", sized, nullptr);
    gst_caps_unref(sized);
    gst_object_unref(size);

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        writer->checkbus(0, false);
        *error = writer->error_.empty() ? "starting the pipeline failed" : writer->error_;
        return nullptr;
    }
    return writer;
}

void ClipWriter::onfilebuffer(GstBuffer* buffer) {
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        if (map.size >= 8 && std::equal(map.data + 4, map.data + 8, "moof")) {
            // The fragment before this one is whole: its pictures are the ones counted by the
            // last "trun" box, the pictures' own count in the order they were handed over.
            bytes_ = sentbytes_;
            wholepictures_ += fragmentpictures_;
            fragmentpictures_ = 0;
            const uint8_t* end = map.data + map.size;
            const uint8_t* box =
                std::search(static_cast<const uint8_t*>(map.data), end, kRunBox, kRunBox + 4);
            if (end - box >= 12) {
                fragmentpictures_ =
                    static_cast<size_t>(box[8]) << 24 | box[9] << 16 | box[10] << 8 | box[11];
            }
            std::lock_guard<std::mutex> lock(timesmutex_);
            if (wholepictures_ > 0 && wholepictures_ <= times_.size()) {
                writtenms_ = times_[wholepictures_ - 1];
            }
        }
        gst_buffer_unmap(buffer, &map);
    }
    sentbytes_ += static_cast<int64_t>(gst_buffer_get_size(buffer));
}

bool ClipWriter::checkbus(GstClockTime timeout, bool untileos) {
    if (!error_.empty()) {
        return false;
    }
    GstBus* bus = gst_element_get_bus(pipeline_);
    const GstMessageType wanted =
        untileos ? static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS)
                 : GST_MESSAGE_ERROR;
    GstMessage* message = gst_bus_timed_pop_filtered(bus, timeout, wanted);
    gst_object_unref(bus);
    if (!message) {
        if (untileos) {
            error_ = "the file's last fragment was not written within 10 s";
        }
    } else {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            error_ = errortext(message);
        }
        gst_message_unref(message);
    }
    return error_.empty();
}

bool ClipWriter::write(const cv::Mat& picture, int64_t ms) {
    if (!checkbus(0, false) || finished_ || !haspicturelayout(picture)) {
        return error_.empty() && !finished_;
    }
    GstAppSrc* source = GST_APP_SRC(pictures_);
    GstCaps* format = pictureformat(picture.cols, picture.rows);
    if (!caps_ || !gst_caps_is_equal(caps_, format)) {
        gst_app_src_set_caps(source, format);
        gst_clear_caps(&caps_);
        caps_ = gst_caps_ref(format);
    }
    gst_caps_unref(format);

    if (firstms_ < 0) {
        firstms_ = ms;
    }
    GstClockTime pts = static_cast<GstClockTime>(std::max<int64_t>(ms - firstms_, 0)) * GST_MSECOND;
    if (pts <= lastpts_ && lastpts_ > 0) {
        pts = lastpts_ + GST_MSECOND;  // the clock went back: keep the stamps in order
    }
    lastpts_ = pts;
    // A pipeline that failed takes no more: its error is watched for while waiting.
    while (gst_app_src_get_current_level_bytes(source) >= kClipQueueBytes) {
        if (!checkbus(kQueueWaitStep, false)) {
            return false;
        }
    }
    const size_t length = static_cast<size_t>(blocksize(picture));
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, length, nullptr);
    gst_buffer_fill(buffer, 0, picture.data, length);
    GST_BUFFER_PTS(buffer) = pts;
    {
        std::lock_guard<std::mutex> lock(timesmutex_);
        times_.push_back(ms);
    }
    if (gst_app_src_push_buffer(source, buffer) != GST_FLOW_OK) {
        checkbus(GST_SECOND, false);
        if (error_.empty()) {
            error_ = "gst_app_src_push_buffer() failed";
        }
        return false;
    }
    return checkbus(0, false);
}

bool ClipWriter::finish() {
    if (finished_) {
        return error_.empty();
    }
    finished_ = true;
    if (error_.empty()) {
        gst_app_src_end_of_stream(GST_APP_SRC(pictures_));
        checkbus(kFinishTimeout, true);
    }
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    const int64_t size = filesize(path_);
    if (size >= 0) {
        bytes_ = size;
    }
    return error_.empty();
}
