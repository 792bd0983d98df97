// The hub's RTSP output. Every picture handed over is copied once into a kept buffer; while some
// chain runs, a buffer sharing its memory goes on through videoconvert and x264 to the RTSP
// server's one shared media (one encoder for every client, made when the first client comes, ended
// when the last goes) and to the publisher's pipeline. GStreamer's threads and the GLib main loop
// that serves the RTSP port and restarts the publisher stay inside this file.
#include "hub/rtsp.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "hub/rtspgate.h"
#include "hub/sharedsignal.h"

namespace {

constexpr const char* kMountPath = "/live";
constexpr gint64 kKeyframePeriodUs = G_USEC_PER_SEC;  // a keyframe about every second
constexpr int kNominalRate = 25;                      // pictures a second, for the caps
constexpr unsigned kFirstRetrySeconds = 1;            // the publisher's back-off doubles from here
constexpr unsigned kLastRetrySeconds = 10;            // up to here
// Client threads of the RTSP server, each serving its share of the clients; nothing waits in
// them (a refusal waits on the loop).
constexpr guint kClientThreads = 8;
// Connections the system queues for the server to accept: GStreamer's own 5 drops the rest of
// a burst, whose clients then try again only after a second.
constexpr gint kListenBacklog = 256;

// An element that the output's pipelines are made of, and the Debian package that holds it.
struct Plugin {
    const char* element;
    const char* package;
};
const std::vector<Plugin> kEncodingPlugins = {
    {"appsrc", "gstreamer1.0-plugins-base"},
    {"videoconvert", "gstreamer1.0-plugins-base"},
    {"x264enc", "gstreamer1.0-plugins-ugly"},
};
constexpr Plugin kServingPlugin = {"rtph264pay", "gstreamer1.0-plugins-good"};
constexpr Plugin kPublishingPlugin = {"rtspclientsink", "gstreamer1.0-rtsp"};

// Pictures in, stamped as they arrive (a queue of two that drops the older when the encoder
// falls behind), 4:2:0 as every client decodes, H.264 out at constant quality (20 keeps the
// test scene above 32 dB in about 2 KB a frame), capped at 8 Mbit/s. x264 writes SPS and PPS
// before every keyframe itself, so that a client that joins starts at the next one; nothing
// after it may insert them again, since its keyframes come in several slices and a header
// between two slices splits the picture for every decoder. Keyframes come when pushpicture()
// asks, by the clock.
constexpr const char* kEncoding =
    "appsrc name=pictures is-live=true do-timestamp=true format=time max-buffers=2 "
    "leaky-type=downstream ! videoconvert ! video/x-raw,format=I420 ! x264enc name=encoder "
    "tune=zerolatency speed-preset=veryfast key-int-max=250 pass=qual quantizer=20 bitrate=8192";

// One encoding chain being fed pictures: the RTSP media's or the publisher's.
struct Chain {
    gpointer owner;        // the media or the publishing pipeline it belongs to
    GstElement* pictures;  // its appsrc (a reference)
    GstElement* encoder;   // its x264enc (a reference), asked for keyframes
    gint64 lastkeyframe;   // when it last made or was asked for a keyframe (monotonic, µs)
};

// What the upstream thread, the RTSP threads and the publisher share. Held by shared pointers,
// the signal handlers' too, so that a late signal from a client or a media being torn down
// still finds it.
struct Feed {
    std::mutex mutex;              // guards the three below
    std::vector<Chain> chains;     // the chains being fed
    GstBuffer* picture = nullptr;  // the last picture, for a chain that starts (a reference)
    GstCaps* caps = nullptr;       // its format
    std::atomic<int> clients{0};   // RTSP clients connected

    ~Feed() {
        for (Chain& chain : chains) {
            gst_object_unref(chain.pictures);
            gst_object_unref(chain.encoder);
        }
        gst_clear_buffer(&picture);
        gst_clear_caps(&caps);
    }
};
using SharedFeed = std::shared_ptr<Feed>;

Feed& feedof(gpointer data) {
    return sharedof<Feed>(data);
}

// A buffer of its own for one chain, sharing the picture's memory: its source stamps each buffer
// with the time by its own pipeline's clock, in place, so no two chains may share one.
GstBuffer* pictureforchain(GstBuffer* picture) {
    return gst_buffer_copy(picture);
}

// Starts feeding the chain in `bin` (its appsrc "pictures", its x264enc "encoder"), first with
// the last picture, if there is one. Called with the feed's lock held.
void addchain(Feed& feed, gpointer owner, GstBin* bin) {
    Chain chain{owner, gst_bin_get_by_name(bin, "pictures"), gst_bin_get_by_name(bin, "encoder"),
                g_get_monotonic_time()};
    if (feed.picture) {
        gst_app_src_set_caps(GST_APP_SRC(chain.pictures), feed.caps);
        gst_app_src_push_buffer(GST_APP_SRC(chain.pictures), pictureforchain(feed.picture));
    }
    feed.chains.push_back(chain);
}

// Stops feeding the chain that belongs to `owner`. Called with the feed's lock held.
void removechain(Feed& feed, gpointer owner) {
    const auto found = std::find_if(feed.chains.begin(), feed.chains.end(),
                                    [owner](const Chain& chain) { return chain.owner == owner; });
    if (found != feed.chains.end()) {
        gst_object_unref(found->pictures);
        gst_object_unref(found->encoder);
        feed.chains.erase(found);
    }
}

// Makes the next picture of every chain a keyframe.
void requestkeyframes(Feed& feed) {
    std::lock_guard<std::mutex> lock(feed.mutex);
    for (Chain& chain : feed.chains) {
        chain.lastkeyframe = 0;
    }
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

// Media signals: a media made for the first client starts feeding its chain; one that ends with
// the last client stops it. A client that starts playing is sent a keyframe at once.
void onmediaunprepared(GstRTSPMedia* media, gpointer data) {
    Feed& feed = feedof(data);
    std::lock_guard<std::mutex> lock(feed.mutex);
    removechain(feed, media);
}

void onmediaconfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
    const SharedFeed& feed = *static_cast<SharedFeed*>(data);
    GstElement* element = gst_rtsp_media_get_element(media);
    {
        std::lock_guard<std::mutex> lock(feed->mutex);
        addchain(*feed, media, GST_BIN(element));
    }
    gst_object_unref(element);
    connectshared(media, "unprepared", G_CALLBACK(onmediaunprepared), feed);
}

void onplayrequest(GstRTSPClient*, GstRTSPContext*, gpointer data) {
    requestkeyframes(feedof(data));
}

void onclientclosed(GstRTSPClient*, gpointer data) {
    --feedof(data).clients;
}

void onclientconnected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
    const SharedFeed& feed = *static_cast<SharedFeed*>(data);
    ++feed->clients;
    connectshared(client, "closed", G_CALLBACK(onclientclosed), feed);
    connectshared(client, "play-request", G_CALLBACK(onplayrequest), feed);
}

// Prints one line naming the first element that `settings` need and GStreamer lacks, with its
// package. True when all are there.
bool haveplugins(const RtspSettings& settings) {
    std::vector<Plugin> needed = kEncodingPlugins;
    if (settings.port != 0) {
        needed.push_back(kServingPlugin);
    }
    if (!settings.publishurl.empty()) {
        needed.push_back(kPublishingPlugin);
    }
    for (const Plugin& plugin : needed) {
        GstElementFactory* factory = gst_element_factory_find(plugin.element);
        if (!factory) {
            std::printf("RTSP is off: GStreamer's %s element is missing; install %s.\n",
                        plugin.element, plugin.package);
            return false;
        }
        gst_object_unref(factory);
    }
    return true;
}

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

// Everything the output holds. The loop's thread owns the server and the publisher; the feed is
// shared with the streaming threads.
struct RtspOutput::State {
    RtspSettings settings;
    SharedFeed feed = std::make_shared<Feed>();
    GMainContext* context = g_main_context_new();       // of the loop below
    GMainLoop* loop = g_main_loop_new(context, FALSE);  // runs the RTSP server and the publisher
    std::thread thread;                                 // runs the loop
    GstRTSPServer* server = nullptr;                    // nullptr: no RTSP port
    GSource* serversource = nullptr;                    // its listening socket in the loop
    GstElement* publisher = nullptr;                    // the publishing pipeline, while it runs
    GSource* publisherwatch = nullptr;                  // its bus in the loop
    unsigned retryseconds = kFirstRetrySeconds;         // the publisher's next back-off

    ~State() {
        if (server) {
            g_object_unref(server);
        }
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

namespace {

using State = RtspOutput::State;

void startpublisher(State& state);

// Restarts the publisher once its back-off is over.
gboolean onretry(gpointer data) {
    startpublisher(*static_cast<State*>(data));
    return G_SOURCE_REMOVE;
}

// Ends the publishing pipeline, if one runs.
void stoppublisher(State& state) {
    if (!state.publisher) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state.feed->mutex);
        removechain(*state.feed, state.publisher);
    }
    g_source_destroy(state.publisherwatch);
    g_source_unref(state.publisherwatch);
    state.publisherwatch = nullptr;
    gst_element_set_state(state.publisher, GST_STATE_NULL);
    gst_object_unref(state.publisher);
    state.publisher = nullptr;
}

// The publisher's bus: an error or the end of its stream ends it and tries again after the
// back-off (1 s, doubling up to 10 s); reaching the server resets the back-off.
gboolean onpublishermessage(GstBus*, GstMessage* message, gpointer data) {
    State& state = *static_cast<State*>(data);
    const std::string target = withoutcredentials(state.settings.publishurl);
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_PROGRESS: {
            // rtspclientsink completes its "open" step once the server has answered.
            GstProgressType type;
            gst_message_parse_progress(message, &type, nullptr, nullptr);
            if (type == GST_PROGRESS_TYPE_COMPLETE) {
                std::printf("Publishing over RTSP to %s.\n", target.c_str());
                state.retryseconds = kFirstRetrySeconds;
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
            std::printf("Publishing to %s stopped: %s Trying again in %u s.\n", target.c_str(),
                        reason.c_str(), state.retryseconds);
            GSource* retry = g_timeout_source_new_seconds(state.retryseconds);
            g_source_set_callback(retry, onretry, &state, nullptr);
            g_source_attach(retry, state.context);
            g_source_unref(retry);
            state.retryseconds = std::min(state.retryseconds * 2, kLastRetrySeconds);
            stoppublisher(state);  // ends this watch too
            return G_SOURCE_REMOVE;
        }
        default:
            return G_SOURCE_CONTINUE;
    }
}

// Starts the publishing pipeline: the encoding chain into rtspclientsink, over TCP, so that a
// server that goes away is noticed.
void startpublisher(State& state) {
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
    g_object_set(sink, "location", state.settings.publishurl.c_str(), nullptr);
    gst_object_unref(sink);
    state.publisher = pipeline;
    GstBus* bus = gst_element_get_bus(pipeline);
    state.publisherwatch = gst_bus_create_watch(bus);
    gst_object_unref(bus);
    g_source_set_callback(state.publisherwatch, G_SOURCE_FUNC(onpublishermessage), &state, nullptr);
    g_source_attach(state.publisherwatch, state.context);
    {
        std::lock_guard<std::mutex> lock(state.feed->mutex);
        addchain(*state.feed, pipeline, GST_BIN(pipeline));
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

// Closes a client.
GstRTSPFilterResult closeclient(GstRTSPServer*, GstRTSPClient*, gpointer) {
    return GST_RTSP_FILTER_REMOVE;
}

// In the loop's thread, at the end: closes every client, stops listening and publishing, and
// ends the loop.
gboolean stopinloop(gpointer data) {
    State& state = *static_cast<State*>(data);
    if (state.server) {
        g_source_destroy(state.serversource);
        g_source_unref(state.serversource);
        gst_rtsp_server_client_filter(state.server, closeclient, nullptr);
    }
    stoppublisher(state);
    g_main_loop_quit(state.loop);
    return G_SOURCE_REMOVE;
}

// Makes the RTSP server on the settings' address and port and attaches it to the loop. False
// after one line.
bool startserver(State& state) {
    const RtspSettings& settings = state.settings;
    GstRTSPServer* server = gst_rtsp_server_new();
    state.server = server;
    gst_rtsp_server_set_address(server, settings.address.c_str());
    gst_rtsp_server_set_service(server, std::to_string(settings.port).c_str());
    gst_rtsp_server_set_backlog(server, kListenBacklog);
    gst_rtsp_thread_pool_set_max_threads(gst_rtsp_server_get_thread_pool(server), kClientThreads);

    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    const std::string launch = std::string("( ") + kEncoding + " ! rtph264pay name=pay0 pt=96 )";
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    const bool secure = !settings.tlscert.empty() && !settings.tlskey.empty();
    // Under TLS the media travels inside the RTSP connection only, never as clear UDP.
    gst_rtsp_media_factory_set_protocols(
        factory, secure ? GST_RTSP_LOWER_TRANS_TCP
                        : GstRTSPLowerTrans(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
    connectshared(factory, "media-configure", G_CALLBACK(onmediaconfigure), state.feed);

    GTlsCertificate* certificate = nullptr;
    if (secure) {
        GError* error = nullptr;
        certificate = g_tls_certificate_new_from_files(settings.tlscert.c_str(),
                                                       settings.tlskey.c_str(), &error);
        if (!certificate) {
            std::printf("g_tls_certificate_new_from_files() failed: %s\n", error->message);
            g_error_free(error);
            g_object_unref(factory);
            return false;
        }
    }
    guardrtspserver(server, factory, settings.auth, certificate, state.context);
    if (certificate) {
        g_object_unref(certificate);
    }
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, kMountPath, factory);  // takes the factory
    g_object_unref(mounts);
    connectshared(server, "client-connected", G_CALLBACK(onclientconnected), state.feed);

    GError* error = nullptr;
    state.serversource = gst_rtsp_server_create_source(server, nullptr, &error);
    if (!state.serversource) {
        std::printf("RTSP on %s:%u failed: %s\n", settings.address.c_str(), settings.port,
                    error->message);
        g_error_free(error);
        return false;
    }
    g_source_attach(state.serversource, state.context);
    const bool ipv6 = settings.address.find(':') != std::string::npos;
    std::printf("RTSP at %s://%s%s%s:%u%s\n", secure ? "rtsps" : "rtsp", ipv6 ? "[" : "",
                settings.address.c_str(), ipv6 ? "]" : "", settings.port, kMountPath);
    return true;
}

}  // namespace

RtspOutput::RtspOutput(std::unique_ptr<State> state) : state_(std::move(state)) {}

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
    auto state = std::make_unique<State>();
    state->settings = settings;
    if (settings.port != 0 && !startserver(*state)) {
        return nullptr;
    }
    if (!settings.publishurl.empty()) {
        startpublisher(*state);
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

void RtspOutput::pushpicture(const cv::Mat& picture) {
    if (picture.type() != CV_8UC3 || picture.empty()) {
        return;
    }
    Feed& feed = *state_->feed;
    std::lock_guard<std::mutex> lock(feed.mutex);
    const bool resized = !feed.caps || !hassize(feed.caps, picture);
    if (resized) {
        gst_clear_caps(&feed.caps);
        feed.caps = pictureformat(picture);
    }
    // Mapped for writing, the kept buffer's memory is copied first while a chain still holds it.
    if (resized || !feed.picture || !gst_buffer_is_writable(feed.picture)) {
        gst_clear_buffer(&feed.picture);
        GstVideoInfo info;
        gst_video_info_from_caps(&info, feed.caps);
        feed.picture = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    }
    if (!copypicture(picture, feed.picture)) {
        return;
    }
    const gint64 now = g_get_monotonic_time();
    for (Chain& chain : feed.chains) {
        GstAppSrc* pictures = GST_APP_SRC(chain.pictures);
        if (resized) {
            gst_app_src_set_caps(pictures, feed.caps);
        }
        if (now - chain.lastkeyframe >= kKeyframePeriodUs) {
            gst_element_send_event(chain.encoder, gst_video_event_new_upstream_force_key_unit(
                                                      GST_CLOCK_TIME_NONE, TRUE, 0));
            chain.lastkeyframe = now;
        }
        gst_app_src_push_buffer(pictures, pictureforchain(feed.picture));
    }
}

int RtspOutput::clients() const {
    return state_->feed->clients;
}
