// The RTSP server's mounts: the cameras' paths, and a media factory of the hub's own that keys
// its media by its camera rather than by the path a client named.
#include "hub/rtspmounts.h"

#include <algorithm>

namespace {

// How long a media found for a request is kept prepared for it, which prepares it again within
// microseconds.
constexpr guint kFoundMediaSeconds = 1;

// A media factory that knows its camera, and the media it made last.
struct CameraFactory {
    GstRTSPMediaFactory parent;
    size_t camera;
    GMainContext* loop;  // runs the server
    GWeakRef current;    // the media it made last, while it lasts
    gint generation;     // of the key its shared media is kept under (atomic)
};
GObjectClass* factoryparentclass = nullptr;  // GstRTSPMediaFactory's class

// Keeps `media`, which was prepared, prepared a while longer, by a timer on `loop`; false when
// it is no longer. Preparing a prepared media only counts one more user, and GStreamer then
// stops the thread it is given rather than run anything on it.
bool keepprepared(GstRTSPMedia* media, GMainContext* loop) {
    GstRTSPThread* unused = gst_rtsp_thread_new(GST_RTSP_THREAD_TYPE_MEDIA);
    if (!gst_rtsp_media_prepare(media, unused)) {
        gst_rtsp_thread_stop(unused);  // which a refusal leaves to the caller
        return false;
    }
    GSource* timer = g_timeout_source_new_seconds(kFoundMediaSeconds);
    g_source_set_callback(
        timer, [](gpointer) { return G_SOURCE_REMOVE; }, g_object_ref(media),
        [](gpointer data) {
            gst_rtsp_media_unprepare(static_cast<GstRTSPMedia*>(data));
            g_object_unref(data);
        });
    g_source_attach(timer, loop);
    g_source_unref(timer);
    return true;
}

// GStreamer keeps a factory's shared media under the key made from each request's URL, so that
// /live and /NAME would make a media, and an encoder, each; one key for all keeps them one.
// The key is asked for as a request looks its media up, which the request then prepares: a
// media whose last client leaves in between would be ended under it, and one that is ending or
// has failed stays under its key until it has gone, either answered 503. So the media found is
// kept prepared for the request a while, and a media that cannot be is replaced by a new one
// under a new generation of the key.
gchar* camerakey(GstRTSPMediaFactory* factory, const GstRTSPUrl*) {
    auto* made = reinterpret_cast<CameraFactory*>(factory);
    const gint generation = g_atomic_int_get(&made->generation);
    auto* current = static_cast<GstRTSPMedia*>(g_weak_ref_get(&made->current));
    if (current) {
        bool gone = false;  // a new media is needed
        switch (gst_rtsp_media_get_status(current)) {
            case GST_RTSP_MEDIA_STATUS_PREPARED:
            case GST_RTSP_MEDIA_STATUS_SUSPENDED:
                gone = !keepprepared(current, made->loop);
                break;
            case GST_RTSP_MEDIA_STATUS_UNPREPARING:
            case GST_RTSP_MEDIA_STATUS_ERROR:
                gone = true;
                break;
            default:  // new, being prepared (the request waits for it), or gone from the key
                break;
        }
        if (gone) {
            // Of requests finding it at once, one moves the key on and the others follow.
            g_atomic_int_compare_and_exchange(&made->generation, generation, generation + 1);
        }
        g_object_unref(current);
    }
    return g_strdup_printf("camera %d", g_atomic_int_get(&made->generation));
}

void onmediaconstructed(GstRTSPMediaFactory* factory, GstRTSPMedia* media) {
    g_weak_ref_set(&reinterpret_cast<CameraFactory*>(factory)->current, media);
}

void finalizefactory(GObject* object) {
    g_weak_ref_clear(&reinterpret_cast<CameraFactory*>(object)->current);
    factoryparentclass->finalize(object);
}

void initfactory(GTypeInstance* instance, gpointer) {
    g_weak_ref_init(&reinterpret_cast<CameraFactory*>(instance)->current, nullptr);
}

void initfactoryclass(gpointer klass, gpointer) {
    factoryparentclass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = finalizefactory;
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = camerakey;
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->media_constructed = onmediaconstructed;
}

GType camerafactorytype() {
    static const GType type = [] {
        const GTypeInfo info = {sizeof(GstRTSPMediaFactoryClass),
                                nullptr,
                                nullptr,
                                initfactoryclass,
                                nullptr,
                                nullptr,
                                sizeof(CameraFactory),
                                0,
                                initfactory,
                                nullptr};
        return g_type_register_static(GST_TYPE_RTSP_MEDIA_FACTORY, "OrrelinHubCameraFactory", &info,
                                      GTypeFlags(0));
    }();
    return type;
}

}  // namespace

std::vector<std::pair<std::string, size_t>> mountpaths(const std::vector<std::string>& cameras) {
    std::vector<std::pair<std::string, size_t>> paths;
    for (size_t camera = 0; camera < cameras.size(); ++camera) {
        paths.emplace_back("/" + cameras[camera], camera);
    }
    const bool taken = std::any_of(paths.begin(), paths.end(),
                                   [](const auto& path) { return path.first == kFirstCameraPath; });
    if (!cameras.empty() && !taken) {
        paths.insert(paths.begin(), {kFirstCameraPath, 0});
    }
    return paths;
}

GstRTSPMediaFactory* newcamerafactory(size_t camera, GMainContext* loop) {
    auto* factory = static_cast<CameraFactory*>(g_object_new(camerafactorytype(), nullptr));
    factory->camera = camera;
    factory->loop = loop;
    return &factory->parent;
}

size_t cameraof(GstRTSPMediaFactory* factory) {
    if (!factory || !G_TYPE_CHECK_INSTANCE_TYPE(factory, camerafactorytype())) {
        return kNoCamera;
    }
    return reinterpret_cast<CameraFactory*>(factory)->camera;
}
