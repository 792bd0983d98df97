// The RTSP output's publisher: the encoding chain into rtspclientsink, over TCP, so that a
// server that goes away is noticed; its bus and its back-off run on the output's loop.
#include "hub/rtsppublish.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr unsigned kFirstRetrySeconds = 1;  // the back-off doubles from here
constexpr unsigned kLastRetrySeconds = 10;  // up to here

// `url` without the user name and password that it may hold, for messages.
std::string withoutcredentials(const std::string& url) {
    const size_t hoststart = url.find("://");
    const size_t at = url.find('@', hoststart == std::string::npos ? 0 : hoststart);
    if (hoststart == std::string::npos || at == std::string::npos ||
        url.find('/', hoststart + 3) < at) {
        return url;
    }
    return url.substr(0, hoststart + 3) + url.substr(at + 1);
}

}  // namespace

RtspPublisher::RtspPublisher(std::string url, std::shared_ptr<RtspFeed> feed, GMainContext* loop)
    : url_(std::move(url)),
      target_(withoutcredentials(url_)),
      feed_(std::move(feed)),
      loop_(loop),
      retryseconds_(kFirstRetrySeconds) {}

void RtspPublisher::start() {
    const std::string description =
        std::string(kEncoding) + " ! rtspclientsink name=sink protocols=tcp latency=0";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
        std::printf("gst_parse_launch() failed: %s\n", error->message);
        g_error_free(error);
        return;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_object_set(sink, "location", url_.c_str(), nullptr);
    gst_object_unref(sink);
    pipeline_ = pipeline;
    GstBus* bus = gst_element_get_bus(pipeline);
    watch_ = gst_bus_create_watch(bus);
    gst_object_unref(bus);
    g_source_set_callback(watch_, G_SOURCE_FUNC(onmessage), this, nullptr);
    g_source_attach(watch_, loop_);
    feed_->addchain(pipeline, GST_BIN(pipeline));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

void RtspPublisher::stop() {
    if (!pipeline_) {
        return;
    }
    feed_->removechain(pipeline_);
    g_source_destroy(watch_);
    g_source_unref(watch_);
    watch_ = nullptr;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
}

// Starts the pipeline again once its back-off is over.
gboolean RtspPublisher::onretry(gpointer data) {
    static_cast<RtspPublisher*>(data)->start();
    return G_SOURCE_REMOVE;
}

// The pipeline's bus: see start().
gboolean RtspPublisher::onmessage(GstBus*, GstMessage* message, gpointer data) {
    RtspPublisher& publisher = *static_cast<RtspPublisher*>(data);
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_PROGRESS: {
            // rtspclientsink completes its "open" step once the server has answered.
            GstProgressType type;
            gst_message_parse_progress(message, &type, nullptr, nullptr);
            if (type == GST_PROGRESS_TYPE_COMPLETE) {
                std::printf("Publishing over RTSP to %s.\n", publisher.target_.c_str());
                publisher.retryseconds_ = kFirstRetrySeconds;
            }
            return G_SOURCE_CONTINUE;
        }
        case GST_MESSAGE_ERROR:
        case GST_MESSAGE_EOS: {
            std::string reason = "the server ended the stream.";
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                reason = error->message;
                g_error_free(error);
            }
            std::printf("Publishing to %s stopped: %s Trying again in %u s.\n",
                        publisher.target_.c_str(), reason.c_str(), publisher.retryseconds_);
            GSource* retry = g_timeout_source_new_seconds(publisher.retryseconds_);
            g_source_set_callback(retry, onretry, &publisher, nullptr);
            g_source_attach(retry, publisher.loop_);
            g_source_unref(retry);
            publisher.retryseconds_ = std::min(publisher.retryseconds_ * 2, kLastRetrySeconds);
            publisher.stop();  // ends this watch too
            return G_SOURCE_REMOVE;
        }
        default:
            return G_SOURCE_CONTINUE;
    }
}
