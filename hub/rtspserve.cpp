// The RTSP server's media and clients: one encoder for every client of a camera, made when its
// first client comes and ended when its last goes; a client that starts playing gets a keyframe
// of its camera at once.
#include "hub/rtspserve.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "hub/rtsp.h"
#include "hub/rtspgate.h"
#include "hub/rtspmounts.h"
#include "hub/sharedsignal.h"

namespace {

// Client threads of the RTSP server, each serving its share of the clients; nothing waits in
// them (a refusal waits on the loop).
constexpr guint kClientThreads = 8;
// Connections the system queues for the server to accept: GStreamer's own 5 drops the rest of
// a burst, whose clients then try again only after a second.
constexpr gint kListenBacklog = 256;

}  // namespace

// What the server's signal handlers share: held by shared pointers, so that a late signal from a
// client or a media being torn down still finds it.
struct RtspServer::Audience {
    std::vector<std::shared_ptr<RtspFeed>> feeds;         // by camera
    GstRTSPMountPoints* mounts = nullptr;                 // the server's (a reference)
    std::atomic<int> clients{0};                          // RTSP clients connected
    std::mutex mutex;                                     // guards the one below
    std::map<GstRTSPClient*, std::set<size_t>> watching;  // client -> the cameras it set up

    ~Audience() {
        if (mounts) {
            g_object_unref(mounts);
        }
    }
};

namespace {

using Audience = RtspServer::Audience;

// The camera that the request of `context` names by its path, or kNoCamera.
size_t cameraofrequest(Audience& audience, const GstRTSPContext* context) {
    if (!context || !context->uri) {
        return kNoCamera;
    }
    gchar* path = gst_rtsp_mount_points_make_path(audience.mounts, context->uri);
    // With a place for the length matched, a stream's URI (/live/stream=0) finds its mount;
    // without one, only a URI naming the mount exactly would.
    gint matched = 0;
    GstRTSPMediaFactory* factory =
        path ? gst_rtsp_mount_points_match(audience.mounts, path, &matched) : nullptr;
    const size_t camera = cameraof(factory);
    if (factory) {
        g_object_unref(factory);
    }
    g_free(path);
    return camera;
}

// Media signals: a media made for a camera's first client starts feeding its chain from that
// camera's feed; one that ends with the last client stops it.
void onmediaunprepared(GstRTSPMedia* media, gpointer data) {
    sharedof<RtspFeed>(data).removechain(media);
}

void onmediaconfigure(GstRTSPMediaFactory* factory, GstRTSPMedia* media, gpointer data) {
    const std::shared_ptr<RtspFeed>& feed = sharedof<Audience>(data).feeds.at(cameraof(factory));
    GstElement* element = gst_rtsp_media_get_element(media);
    feed->addchain(media, GST_BIN(element));
    gst_object_unref(element);
    connectshared(media, "unprepared", G_CALLBACK(onmediaunprepared), feed);
}

// Client signals: a client that starts playing is sent a keyframe of its camera at once; one
// that sets up a stream counts among that camera's clients until it closes.
void onplayrequest(GstRTSPClient*, GstRTSPContext* context, gpointer data) {
    Audience& audience = sharedof<Audience>(data);
    const size_t camera = cameraofrequest(audience, context);
    if (camera != kNoCamera) {
        audience.feeds[camera]->requestkeyframes();
    }
}

void onnewsession(GstRTSPClient* client, GstRTSPSession*, gpointer data) {
    Audience& audience = sharedof<Audience>(data);
    const size_t camera = cameraofrequest(audience, gst_rtsp_context_get_current());
    if (camera != kNoCamera) {
        std::lock_guard<std::mutex> lock(audience.mutex);
        audience.watching[client].insert(camera);
    }
}

void onclientclosed(GstRTSPClient* client, gpointer data) {
    Audience& audience = sharedof<Audience>(data);
    --audience.clients;
    std::lock_guard<std::mutex> lock(audience.mutex);
    audience.watching.erase(client);
}

void onclientconnected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
    const auto& audience = *static_cast<std::shared_ptr<Audience>*>(data);
    ++audience->clients;
    connectshared(client, "closed", G_CALLBACK(onclientclosed), audience);
    connectshared(client, "play-request", G_CALLBACK(onplayrequest), audience);
    connectshared(client, "new-session", G_CALLBACK(onnewsession), audience);
}

// The media of `camera`, shared by all its clients of the server that `loop` runs. Under TLS it
// travels inside the RTSP connection only, never as clear UDP.
GstRTSPMediaFactory* makefactory(size_t camera, bool secure,
                                 const std::shared_ptr<Audience>& audience, GMainContext* loop) {
    GstRTSPMediaFactory* factory = newcamerafactory(camera, loop);
    const std::string launch = std::string("( ") + kEncoding + " ! rtph264pay name=pay0 pt=96 )";
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    gst_rtsp_media_factory_set_protocols(
        factory, secure ? GST_RTSP_LOWER_TRANS_TCP
                        : GstRTSPLowerTrans(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
    connectshared(factory, "media-configure", G_CALLBACK(onmediaconfigure), audience);
    return factory;
}

// Closes a client.
GstRTSPFilterResult closeclient(GstRTSPServer*, GstRTSPClient*, gpointer) {
    return GST_RTSP_FILTER_REMOVE;
}

}  // namespace

RtspServer::RtspServer(GstRTSPServer* server, std::shared_ptr<Audience> audience)
    : server_(server), audience_(std::move(audience)) {}

std::unique_ptr<RtspServer> RtspServer::start(const RtspSettings& settings,
                                              const std::vector<std::shared_ptr<RtspFeed>>& feeds,
                                              GMainContext* loop) {
    auto audience = std::make_shared<Audience>();
    audience->feeds = feeds;
    GstRTSPServer* server = gst_rtsp_server_new();
    std::unique_ptr<RtspServer> made(new RtspServer(server, audience));
    gst_rtsp_server_set_address(server, settings.address.c_str());
    gst_rtsp_server_set_service(server, std::to_string(settings.port).c_str());
    gst_rtsp_server_set_backlog(server, kListenBacklog);
    gst_rtsp_thread_pool_set_max_threads(gst_rtsp_server_get_thread_pool(server), kClientThreads);

    const bool secure = !settings.tlscert.empty() && !settings.tlskey.empty();
    GTlsCertificate* certificate = nullptr;
    if (secure) {
        GError* error = nullptr;
        certificate = g_tls_certificate_new_from_files(settings.tlscert.c_str(),
                                                       settings.tlskey.c_str(), &error);
        if (!certificate) {
            std::printf("g_tls_certificate_new_from_files() failed: %s\n", error->message);
            g_error_free(error);
            return nullptr;
        }
    }
    std::vector<GstRTSPMediaFactory*> factories;
    for (size_t camera = 0; camera < feeds.size(); ++camera) {
        factories.push_back(makefactory(camera, secure, audience, loop));
    }
    guardrtspserver(server, factories, settings.auth, settings.cameras, certificate, loop);
    if (certificate) {
        g_object_unref(certificate);
    }
    audience->mounts = gst_rtsp_server_get_mount_points(server);
    const std::vector<std::pair<std::string, size_t>> paths = mountpaths(settings.cameras);
    for (const auto& [path, camera] : paths) {
        gst_rtsp_mount_points_add_factory(audience->mounts, path.c_str(),
                                          GST_RTSP_MEDIA_FACTORY(g_object_ref(factories[camera])));
    }
    for (GstRTSPMediaFactory* factory : factories) {
        g_object_unref(factory);
    }
    connectshared(server, "client-connected", G_CALLBACK(onclientconnected), audience);

    GError* error = nullptr;
    made->source_ = gst_rtsp_server_create_source(server, nullptr, &error);
    if (!made->source_) {
        std::printf("RTSP on %s:%u failed: %s\n", settings.address.c_str(), settings.port,
                    error->message);
        g_error_free(error);
        return nullptr;
    }
    g_source_attach(made->source_, loop);
    // One camera is named by its first path alone, as a hub of one camera always has been.
    std::string named = paths.front().first;
    for (size_t n = 1; settings.cameras.size() > 1 && n < paths.size(); ++n) {
        named += ", " + paths[n].first;
    }
    const bool ipv6 = settings.address.find(':') != std::string::npos;
    std::printf("RTSP at %s://%s%s%s:%u%s\n", secure ? "rtsps" : "rtsp", ipv6 ? "[" : "",
                settings.address.c_str(), ipv6 ? "]" : "", settings.port, named.c_str());
    return made;
}

RtspServer::~RtspServer() {
    g_object_unref(server_);
}

void RtspServer::stop() {
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
    gst_rtsp_server_client_filter(server_, closeclient, nullptr);
}

int RtspServer::clients() const {
    return audience_->clients;
}

int RtspServer::clients(size_t camera) const {
    std::lock_guard<std::mutex> lock(audience_->mutex);
    int watching = 0;
    for (const auto& client : audience_->watching) {
        watching += client.second.count(camera) != 0;
    }
    return watching;
}
