// The RTSP server's guard: a GstRTSPAuth of the hub's own that asks for credentials on every
// request, shows each user only the cameras it may see and keeps each session to the user who
// made it, refusals answered late by timers on the server's loop.
#include "hub/rtspgate.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub/auth.h"
#include "hub/rtspconnections.h"
#include "hub/rtspmounts.h"
#include "hub/rtspsessions.h"

namespace {

constexpr const char* kRole = "viewer";  // the token's role, which may use the media

// What the server's auth holds.
struct Gate {
    Authenticator* authenticator = nullptr;  // nullptr or not required(): no credentials asked
    GMainContext* loop = nullptr;            // runs the server
    std::vector<std::string> cameras;        // their names, by the index cameraof() gives
    std::shared_ptr<RtspConnections> connections;
    std::mutex mutex;                             // guards the one below
    std::map<std::string, GstRTSPToken*> tokens;  // user name -> the token its requests get

    ~Gate() {
        for (auto& token : tokens) {
            gst_rtsp_token_unref(token.second);
        }
    }
};

// The token of `user`'s requests, made once. Tokens are only made for users let in, so there
// are at most as many as the users file names.
GstRTSPToken* tokenfor(Gate& gate, const std::string& user) {
    std::lock_guard<std::mutex> lock(gate.mutex);
    GstRTSPToken*& token = gate.tokens[user];
    if (!token) {
        token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kRole,
                                   kTokenUserField, G_TYPE_STRING, user.c_str(), nullptr);
    }
    return token;
}

// A refusal waiting out its penalty on the loop.
struct HeldRefusal {
    std::shared_ptr<RtspConnections> connections;
    GstRTSPClient* client;   // a reference
    GstRTSPMessage* answer;  // the 401, owned

    ~HeldRefusal() {
        gst_rtsp_message_free(answer);
        g_object_unref(client);
    }
};

gboolean sendheldrefusal(gpointer data) {
    HeldRefusal& held = *static_cast<HeldRefusal*>(data);
    refusalsent(*held.connections, held.client);
    // A client that has gone meanwhile has no way to send: the answer is then dropped.
    gst_rtsp_client_send_message(held.client, nullptr, held.answer);
    return G_SOURCE_REMOVE;
}

// Answers the request of `context` 401 with the hub's challenge: at once for a peer without
// recent failures, otherwise after the peer's penalty by a timer on the loop, so that the
// client's thread goes on serving the other clients that share it. A connection that sends
// another request while its refusal waits is closed.
void refuse(Gate& gate, GstRTSPContext* context) {
    GstRTSPMessage* answer = nullptr;
    gst_rtsp_message_new_response(&answer, GST_RTSP_STS_UNAUTHORIZED,
                                  gst_rtsp_status_as_text(GST_RTSP_STS_UNAUTHORIZED),
                                  context->request);
    gst_rtsp_message_add_header(answer, GST_RTSP_HDR_WWW_AUTHENTICATE, Authenticator::kChallenge);
    const std::chrono::milliseconds penalty =
        gate.authenticator->penalty(gst_rtsp_connection_get_ip(context->conn));
    if (penalty.count() == 0) {
        gst_rtsp_client_send_message(context->client, nullptr, answer);
        gst_rtsp_message_free(answer);
        return;
    }
    if (holdrefusal(*gate.connections, context->client)) {
        gst_rtsp_message_free(answer);
        closelater(*gate.connections, GST_RTSP_CLIENT(g_object_ref(context->client)));
        return;
    }
    auto* held =
        new HeldRefusal{gate.connections, GST_RTSP_CLIENT(g_object_ref(context->client)), answer};
    GSource* timer = g_timeout_source_new(static_cast<guint>(penalty.count()));
    g_source_set_callback(timer, sendheldrefusal, held,
                          [](gpointer data) { delete static_cast<HeldRefusal*>(data); });
    g_source_attach(timer, gate.loop);
    g_source_unref(timer);
}

// The Authorization header of the request of `context`, "" when it has none.
std::string authorizationof(const GstRTSPContext* context) {
    gchar* header = nullptr;
    gst_rtsp_message_get_header(context->request, GST_RTSP_HDR_AUTHORIZATION, &header, 0);
    return header ? header : "";
}

// True when the request of `context` may go on, with its user's name in *user ("" when no
// credentials are asked).
bool letin(Gate& gate, GstRTSPContext* context, std::string* user) {
    if (!gate.authenticator || !gate.authenticator->required()) {
        return true;
    }
    const std::string authorization = authorizationof(context);
    if (!gate.authenticator->allow(authorization, gst_rtsp_connection_get_ip(context->conn))) {
        return false;
    }
    std::string password;
    parsebasic(authorization, user, &password);
    return true;
}

// Answers the request of `context` with `code` now.
void answernow(GstRTSPContext* context, GstRTSPStatusCode code) {
    GstRTSPMessage* answer = nullptr;
    gst_rtsp_message_new_response(&answer, code, gst_rtsp_status_as_text(code), context->request);
    gst_rtsp_client_send_message(context->client, nullptr, answer);
    gst_rtsp_message_free(answer);
}

// The hub's GstRTSPAuth: the Authorization header of each request is judged by the hub's
// Authenticator, which knows only salted slow hashes of the passwords. GStreamer's own Basic
// check compares the header with tokens made from known passwords, and Digest needs the password
// or its MD5 digest, so neither can work with such hashes; Basic alone is offered.
struct HubAuth {
    GstRTSPAuth parent;
    Gate* gate;  // owned
};
GObjectClass* authparentclass = nullptr;  // GstRTSPAuth's class

// True when the user of the request of `context`, which has been let in, may see the camera of
// the factory it found.
bool mayseecamera(const Gate& gate, const GstRTSPContext* context) {
    const size_t camera = cameraof(context->factory);
    return !gate.authenticator || camera >= gate.cameras.size() ||
           gate.authenticator->maysee(authorizationof(context), gate.cameras[camera]);
}

// GStreamer asks for the URL check once for every request, after finding the session that the
// request names; the media checks that follow find the token given here. It asks for the
// factory check wherever a request looks up the media of its path, and answers 404 for a path
// that has none: a camera that the user may not see is answered the same. FALSE: the request
// has been answered.
gboolean check(GstRTSPAuth* auth, GstRTSPContext* context, const gchar* what) {
    Gate& gate = *reinterpret_cast<HubAuth*>(auth)->gate;
    if (g_str_equal(what, GST_RTSP_AUTH_CHECK_MEDIA_FACTORY_ACCESS) &&
        !mayseecamera(gate, context)) {
        answernow(context, GST_RTSP_STS_NOT_FOUND);
        return FALSE;
    }
    if (!g_str_equal(what, GST_RTSP_AUTH_CHECK_URL)) {
        return GST_RTSP_AUTH_CLASS(authparentclass)->check(auth, context, what);
    }
    heard(*gate.connections, context->client);
    std::string user;
    if (!letin(gate, context, &user)) {
        if (context->session) {
            forgetsession(context->client, context->session);
        }
        refuse(gate, context);
        return FALSE;
    }
    context->token = tokenfor(gate, user);
    if (context->session && !ownedby(context->session, user)) {
        // Another user's session is answered as an unknown one.
        forgetsession(context->client, context->session);
        answernow(context, GST_RTSP_STS_SESSION_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

void finalizeauth(GObject* object) {
    delete reinterpret_cast<HubAuth*>(object)->gate;
    authparentclass->finalize(object);
}

void initauthclass(gpointer klass, gpointer) {
    authparentclass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = finalizeauth;
    GST_RTSP_AUTH_CLASS(klass)->check = check;
}

GType hubauthtype() {
    static const GType type = g_type_register_static_simple(
        GST_TYPE_RTSP_AUTH, "OrrelinHubRtspAuth", sizeof(GstRTSPAuthClass), initauthclass,
        sizeof(HubAuth), nullptr, GTypeFlags(0));
    return type;
}

}  // namespace

void guardrtspserver(GstRTSPServer* server, const std::vector<GstRTSPMediaFactory*>& factories,
                     Authenticator* authenticator, const std::vector<std::string>& cameras,
                     GTlsCertificate* certificate, GMainContext* loop) {
    auto* gate = new Gate;
    gate->authenticator = authenticator;
    gate->loop = loop;
    gate->cameras = cameras;
    gate->connections = watchconnections(server, loop);
    ownsessions(server);

    auto* auth = static_cast<HubAuth*>(g_object_new(hubauthtype(), nullptr));
    auth->gate = gate;
    for (GstRTSPMediaFactory* factory : factories) {
        gst_rtsp_media_factory_add_role(factory, kRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                        G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                        G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    if (certificate) {
        gst_rtsp_auth_set_tls_certificate(&auth->parent, certificate);
    }
    gst_rtsp_server_set_auth(server, &auth->parent);
    g_object_unref(auth);
}
