// The RTSP server's media and clients: one encoder for every client, made when the first client
// comes and ended when the last goes; a client that starts playing gets a keyframe at once.
#include "hub/rtspserve.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "hub/rtsp.h"
#include "hub/rtspgate.h"
#include "hub/sharedsignal.h"

namespace {

constexpr const char* kMountPath = "/live";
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
    std::shared_ptr<RtspFeed> feed;
    std::atomic<int> clients{0};  // RTSP clients connected
};

namespace {

using Audience = RtspServer::Audience;

// Media signals: a media made for the first client starts feeding its chain; one that ends with
// the last client stops it. A client that starts playing is sent a keyframe at once.
void onmediaunprepared(GstRTSPMedia* media, gpointer data) {
    sharedof<Audience>(data).feed->removechain(media);
}

void onmediaconfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
    const auto& audience = *static_cast<std::shared_ptr<Audience>*>(data);
    GstElement* element = gst_rtsp_media_get_element(media);
    audience->feed->addchain(media, GST_BIN(element));
    gst_object_unref(element);
    connectshared(media, "unprepared", G_CALLBACK(onmediaunprepared), audience);
}

void onplayrequest(GstRTSPClient*, GstRTSPContext*, gpointer data) {
    sharedof<Audience>(data).feed->requestkeyframes();
}

void onclientclosed(GstRTSPClient*, gpointer data) {
    --sharedof<Audience>(data).clients;
}

void onclientconnected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
    const auto& audience = *static_cast<std::shared_ptr<Audience>*>(data);
    ++audience->clients;
    connectshared(client, "closed", G_CALLBACK(onclientclosed), audience);
    connectshared(client, "play-request", G_CALLBACK(onplayrequest), audience);
}

// The one media, shared by every client. Under TLS it travels inside the RTSP connection only,
// never as clear UDP.
GstRTSPMediaFactory* makefactory(bool secure, const std::shared_ptr<Audience>& audience) {
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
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
                                              const std::shared_ptr<RtspFeed>& feed,
                                              GMainContext* loop) {
    auto audience = std::make_shared<Audience>();
    audience->feed = feed;
    GstRTSPServer* server = gst_rtsp_server_new();
    std::unique_ptr<RtspServer> made(new RtspServer(server, audience));
    gst_rtsp_server_set_address(server, settings.address.c_str());
    gst_rtsp_server_set_service(server, std::to_string(settings.port).c_str());
    gst_rtsp_server_set_backlog(server, kListenBacklog);
    gst_rtsp_thread_pool_set_max_threads(gst_rtsp_server_get_thread_pool(server), kClientThreads);

    const bool secure = !settings.tlscert.empty() && !settings.tlskey.empty();
    GstRTSPMediaFactory* factory = makefactory(secure, audience);
    GTlsCertificate* certificate = nullptr;
    if (secure) {
        GError* error = nullptr;
        certificate = g_tls_certificate_new_from_files(settings.tlscert.c_str(),
                                                       settings.tlskey.c_str(), &error);
        if (!certificate) {
            std::printf("g_tls_certificate_new_from_files() failed: %s\n", error->message);
            g_error_free(error);
            g_object_unref(factory);
            return nullptr;
        }
    }
    guardrtspserver(server, factory, settings.auth, certificate, loop);
    if (certificate) {
        g_object_unref(certificate);
    }
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, kMountPath, factory);  // takes the factory
    g_object_unref(mounts);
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
    const bool ipv6 = settings.address.find(':') != std::string::npos;
    std::printf("RTSP at %s://%s%s%s:%u%s\n", secure ? "rtsps" : "rtsp", ipv6 ? "[" : "",
                settings.address.c_str(), ipv6 ? "]" : "", settings.port, kMountPath);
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
