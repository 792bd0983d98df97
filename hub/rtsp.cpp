// The hub's RTSP output: checks GStreamer's plugins, starts the server and the publisher on one
// GLib main loop of their own, and hands each camera's pictures to its feed, which the server's
// mount of that camera encodes from (and the publisher, for the first).
// GStreamer's threads and that loop stay behind this file and the rtsp*.cpp beside it.
#include "hub/rtsp.h"

#include <gst/gst.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "hub/gstelements.h"
#include "hub/rtspfeed.h"
#include "hub/rtsppublish.h"
#include "hub/rtspserve.h"

namespace {

// The elements the output's pipelines are made of.
const std::vector<NeededElement> kEncodingPlugins = {
    {"appsrc", "gstreamer1.0-plugins-base"},
    {"videoconvert", "gstreamer1.0-plugins-base"},
    {"x264enc", "gstreamer1.0-plugins-ugly"},
};
constexpr NeededElement kServingPlugin = {"rtph264pay", "gstreamer1.0-plugins-good"};
constexpr NeededElement kPublishingPlugin = {"rtspclientsink", "gstreamer1.0-rtsp"};

// Prints one line naming the first element that `settings` need and GStreamer lacks, with its
// package. True when all are there.
bool haveplugins(const RtspSettings& settings) {
    std::vector<NeededElement> needed = kEncodingPlugins;
    if (settings.port != 0) {
        needed.push_back(kServingPlugin);
    }
    if (!settings.publishurl.empty()) {
        needed.push_back(kPublishingPlugin);
    }
    if (const NeededElement* missing = missingelement(needed)) {
        std::printf("RTSP is off: GStreamer's %s element is missing; install %s.\n",
                    missing->element, missing->package);
        return false;
    }
    return true;
}

}  // namespace

// Everything the output holds. The loop's thread owns the server and the publisher; the feeds
// are shared with the streaming threads.
struct RtspOutput::State {
    std::vector<std::shared_ptr<RtspFeed>> feeds;       // one for each camera, in order
    GMainContext* context = g_main_context_new();       // of the loop below
    GMainLoop* loop = g_main_loop_new(context, FALSE);  // runs the RTSP server and the publisher
    std::thread thread;                                 // runs the loop
    std::unique_ptr<RtspServer> server;                 // nullptr: no RTSP port
    std::unique_ptr<RtspPublisher> publisher;           // nullptr: no publishing

    ~State() {
        server.reset();
        publisher.reset();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

namespace {

// In the loop's thread, at the end: closes every client, stops listening and publishing, and
// ends the loop.
gboolean stopinloop(gpointer data) {
    RtspOutput::State& state = *static_cast<RtspOutput::State*>(data);
    if (state.server) {
        state.server->stop();
    }
    if (state.publisher) {
        state.publisher->stop();
    }
    g_main_loop_quit(state.loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

RtspOutput::RtspOutput(std::unique_ptr<State> state) : state_(std::move(state)) {}

bool RtspOutput::available() {
    return true;
}

std::unique_ptr<RtspOutput> RtspOutput::start(const RtspSettings& settings) {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        std::printf("gst_init_check() failed: %s\n", error ? error->message : "");
        g_clear_error(&error);
        return nullptr;
    }
    if (!haveplugins(settings)) {
        return nullptr;
    }
    if (settings.cameras.empty()) {
        std::printf("RTSP is off: there is no camera to serve.\n");
        return nullptr;
    }
    auto state = std::make_unique<State>();
    for (size_t camera = 0; camera < settings.cameras.size(); ++camera) {
        state->feeds.push_back(std::make_shared<RtspFeed>());
    }
    if (settings.port != 0) {
        state->server = RtspServer::start(settings, state->feeds, state->context);
        if (!state->server) {
            return nullptr;
        }
    }
    if (!settings.publishurl.empty()) {
        state->publisher =
            std::make_unique<RtspPublisher>(settings.publishurl, state->feeds[0], state->context);
        state->publisher->start();
    }
    State* running = state.get();
    state->thread = std::thread([running] {
        g_main_context_push_thread_default(running->context);
        g_main_loop_run(running->loop);
        g_main_context_pop_thread_default(running->context);
    });
    return std::unique_ptr<RtspOutput>(new RtspOutput(std::move(state)));
}

RtspOutput::~RtspOutput() {
    g_main_context_invoke(state_->context, stopinloop, state_.get());
    state_->thread.join();
}

void RtspOutput::pushpicture(size_t camera, const cv::Mat& picture) {
    if (camera < state_->feeds.size()) {
        state_->feeds[camera]->push(picture);
    }
}

int RtspOutput::clients() const {
    return state_->server ? state_->server->clients() : 0;
}

int RtspOutput::clients(size_t camera) const {
    return state_->server ? state_->server->clients(camera) : 0;
}
