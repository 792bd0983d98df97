// Who owns each RTSP session: its user and the connection it was made on, as data of the
// session object itself, so that the session's end takes them along.
#include "hub/rtspsessions.h"

namespace {

constexpr const char* kOwnerKey = "orrelin-owner";               // the user who made it
constexpr const char* kOwnerClientKey = "orrelin-owner-client";  // and the client it came on

// A new session belongs to the user whose request made it.
void onnewsession(GstRTSPClient* client, GstRTSPSession* session, gpointer) {
    const GstRTSPContext* context = gst_rtsp_context_get_current();
    const char* user =
        context && context->token ? gst_rtsp_token_get_string(context->token, kTokenUserField) : "";
    g_object_set_data_full(G_OBJECT(session), kOwnerKey, g_strdup(user ? user : ""), g_free);
    g_object_set_data(G_OBJECT(session), kOwnerClientKey, client);
}

void onclientconnected(GstRTSPServer*, GstRTSPClient* client, gpointer) {
    g_signal_connect(client, "new-session", G_CALLBACK(onnewsession), nullptr);
}

}  // namespace

void ownsessions(GstRTSPServer* server) {
    g_signal_connect(server, "client-connected", G_CALLBACK(onclientconnected), nullptr);
}

bool ownedby(GstRTSPSession* session, const std::string& user) {
    const auto* owner = static_cast<const char*>(g_object_get_data(G_OBJECT(session), kOwnerKey));
    return owner != nullptr && user == owner;
}

void forgetsession(GstRTSPClient* client, GstRTSPSession* session) {
    if (g_object_get_data(G_OBJECT(session), kOwnerClientKey) == client) {
        return;
    }
    GList* kept = gst_rtsp_client_session_filter(
        client,
        [](GstRTSPClient*, GstRTSPSession* watched, gpointer named) {
            return watched == named ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
        },
        session);
    g_list_free_full(kept, g_object_unref);
}

bool hassession(GstRTSPClient* client) {
    bool found = false;
    GList* kept = gst_rtsp_client_session_filter(
        client,
        [](GstRTSPClient*, GstRTSPSession*, gpointer data) {
            *static_cast<bool*>(data) = true;
            return GST_RTSP_FILTER_KEEP;
        },
        &found);
    g_list_free_full(kept, g_object_unref);
    return found;
}
