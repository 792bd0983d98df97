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
            auto* self = static_cast<ClipWriter*>(data);
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            uint8_t box[8];
            if (gst_buffer_extract(buffer, 0, box, sizeof box) == sizeof box &&
                std::equal(box + 4, box + 8, "moof")) {
                self->bytes_ = self->sentbytes_;
                self->writtenms_ = self->fragmentms_.load();
            }
            self->sentbytes_ += static_cast<int64_t>(gst_buffer_get_size(buffer));
            return GST_PAD_PROBE_OK;
        },
        writer.get(), nullptr);
    gst_object_unref(filepad);
    gst_object_unref(file);

    GstElement* muxer = gst_bin_get_by_name(bin, "muxer");
    GstPad* muxpad = gst_element_get_static_pad(muxer, "video_0");
    if (muxpad) {
        gst_pad_add_probe(
            muxpad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                auto* self = static_cast<ClipWriter*>(data);
                const GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
                // The encoder shifts every stamp by the same amount: the first is the file's
                // first picture.
                if (GST_CLOCK_TIME_IS_VALID(pts)) {
                    if (!GST_CLOCK_TIME_IS_VALID(self->firstmuxedpts_)) {
                        self->firstmuxedpts_ = pts;
                    }
                    // The muxer starts a fragment before the picture that would overfill the
                    // last one: that one ends with the picture before.
                    self->fragmentms_ = self->muxedms_.load();
                    self->muxedms_ =
                        self->firstms_ +
                        static_cast<int64_t>((pts - self->firstmuxedpts_) / GST_MSECOND);
                }
                return GST_PAD_PROBE_OK;
            },
            writer.get(), nullptr);
        gst_object_unref(muxpad);
    }
    gst_object_unref(muxer);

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
