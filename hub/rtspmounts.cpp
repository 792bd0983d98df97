// The RTSP server's mounts: the cameras' paths, and a media factory of the hub's own that keys
// its media by its camera rather than by the path a client named.
#include "hub/rtspmounts.h"

#include <algorithm>

namespace {

// A media factory that knows its camera.
struct CameraFactory {
    GstRTSPMediaFactory parent;
    size_t camera;
};

// GStreamer keeps a factory's shared media under the key made from each request's URL, so that
// /live and /NAME would make a media, and an encoder, each; one key for all keeps them one.
gchar* samekey(GstRTSPMediaFactory*, const GstRTSPUrl*) {
    return g_strdup("camera");
}

void initfactoryclass(gpointer klass, gpointer) {
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = samekey;
}

GType camerafactorytype() {
    static const GType type = g_type_register_static_simple(
        GST_TYPE_RTSP_MEDIA_FACTORY, "OrrelinHubCameraFactory", sizeof(GstRTSPMediaFactoryClass),
        initfactoryclass, sizeof(CameraFactory), nullptr, GTypeFlags(0));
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

GstRTSPMediaFactory* newcamerafactory(size_t camera) {
    auto* factory = static_cast<CameraFactory*>(g_object_new(camerafactorytype(), nullptr));
    factory->camera = camera;
    return &factory->parent;
}

size_t cameraof(GstRTSPMediaFactory* factory) {
    if (!factory || !G_TYPE_CHECK_INSTANCE_TYPE(factory, camerafactorytype())) {
        return kNoCamera;
    }
    return reinterpret_cast<CameraFactory*>(factory)->camera;
}
