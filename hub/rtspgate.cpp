// The RTSP server's guard: a GstRTSPAuth of the hub's own that asks for credentials on every
// request and keeps each session to the user who made it, refusals answered late by timers on
// the server's loop, and the bound on connections without a session, swept on that loop.
#include "hub/rtspgate.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub/auth.h"
#include "hub/sharedsignal.h"

namespace {

constexpr const char* kRole = "viewer";             // the token's role, which may use the media
constexpr const char* kUserField = "orrelin.user";  // the token's user name ("" without users)
constexpr const char* kOwnerKey = "orrelin-owner";  // a session's data: the user who made it
constexpr const char* kOwnerClientKey = "orrelin-owner-client";  // and the client it came on
constexpr guint kSweepSeconds = 1;

// An open connection of the server.
struct Connection {
    GstRTSPClient* client;  // a reference
    std::string network;    // failingnetwork() of its peer
    gint64 opened;          // monotonic µs
    gint64 heard;           // of its last request or answer (monotonic µs)
    bool refusalpending;    // a refusal waits out its peer's penalty
};

// What the server's auth, its clients' signals and the sweep share.
struct Gate {
    Authenticator* authenticator = nullptr;  // nullptr or not required(): no credentials asked
    GMainContext* loop = nullptr;            // runs the server
    std::mutex mutex;                        // guards the two below
    std::vector<Connection> connections;
    std::map<std::string, GstRTSPToken*> tokens;  // user name -> the token its requests get

    ~Gate() {
        for (Connection& connection : connections) {
            g_object_unref(connection.client);
        }
        for (auto& token : tokens) {
            gst_rtsp_token_unref(token.second);
        }
    }
};
using SharedGate = std::shared_ptr<Gate>;

Gate& gateof(gpointer data) {
    return sharedof<Gate>(data);
}

// The connection of `client`, or nullptr. Called with the gate's lock held.
Connection* connectionof(Gate& gate, GstRTSPClient* client) {
    const auto found = std::find_if(
        gate.connections.begin(), gate.connections.end(),
        [client](const Connection& connection) { return connection.client == client; });
    return found == gate.connections.end() ? nullptr : &*found;
}

// Takes `client`'s connection out of the gate: its reference, or nullptr when it was not there.
// Called with the gate's lock held.
GstRTSPClient* takeout(Gate& gate, GstRTSPClient* client) {
    const Connection* connection = connectionof(gate, client);
    if (!connection) {
        return nullptr;
    }
    gate.connections.erase(gate.connections.begin() + (connection - gate.connections.data()));
    return client;
}

// Notes that `client` was heard from now.
void heard(Gate& gate, GstRTSPClient* client) {
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (Connection* connection = connectionof(gate, client)) {
        connection->heard = g_get_monotonic_time();
    }
}

// The token of `user`'s requests, made once. Tokens are only made for users let in, so there
// are at most as many as the users file names.
GstRTSPToken* tokenfor(Gate& gate, const std::string& user) {
    std::lock_guard<std::mutex> lock(gate.mutex);
    GstRTSPToken*& token = gate.tokens[user];
    if (!token) {
        token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kRole,
                                   kUserField, G_TYPE_STRING, user.c_str(), nullptr);
    }
    return token;
}

// Runs `client`'s close on the loop, taking the reference handed over.
void closelater(Gate& gate, GstRTSPClient* client) {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) {
            gst_rtsp_client_close(static_cast<GstRTSPClient*>(data));
            return G_SOURCE_REMOVE;
        },
        client, g_object_unref);
    g_source_attach(idle, gate.loop);
    g_source_unref(idle);
}

// A refusal waiting out its penalty on the loop.
struct HeldRefusal {
    SharedGate gate;
    GstRTSPClient* client;   // a reference
    GstRTSPMessage* answer;  // the 401, owned

    ~HeldRefusal() {
        gst_rtsp_message_free(answer);
        g_object_unref(client);
    }
};

gboolean sendheldrefusal(gpointer data) {
    HeldRefusal& held = *static_cast<HeldRefusal*>(data);
    {
        std::lock_guard<std::mutex> lock(held.gate->mutex);
        if (Connection* connection = connectionof(*held.gate, held.client)) {
            connection->refusalpending = false;
        }
    }
    // A client that has gone meanwhile has no way to send: the answer is then dropped.
    gst_rtsp_client_send_message(held.client, nullptr, held.answer);
    return G_SOURCE_REMOVE;
}

// Answers the request of `context` 401 with the hub's challenge: at once for a peer without
// recent failures, otherwise after the peer's penalty by a timer on the loop, so that the
// client's thread goes on serving the other clients that share it. A connection that sends
// another request while its refusal waits is closed: a client that waits for its answers never
// does.
void refuse(const SharedGate& shared, GstRTSPContext* context) {
    Gate& gate = *shared;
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
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        if (Connection* connection = connectionof(gate, context->client)) {
            again = connection->refusalpending;
            connection->refusalpending = true;
        }
    }
    if (again) {
        gst_rtsp_message_free(answer);
        closelater(gate, GST_RTSP_CLIENT(g_object_ref(context->client)));
        return;
    }
    auto* held = new HeldRefusal{shared, GST_RTSP_CLIENT(g_object_ref(context->client)), answer};
    GSource* timer = g_timeout_source_new(static_cast<guint>(penalty.count()));
    g_source_set_callback(timer, sendheldrefusal, held,
                          [](gpointer data) { delete static_cast<HeldRefusal*>(data); });
    g_source_attach(timer, gate.loop);
    g_source_unref(timer);
}

// True when the request of `context` may go on, with its user's name in *user ("" when no
// credentials are asked).
bool letin(Gate& gate, GstRTSPContext* context, std::string* user) {
    if (!gate.authenticator || !gate.authenticator->required()) {
        return true;
    }
    gchar* header = nullptr;
    gst_rtsp_message_get_header(context->request, GST_RTSP_HDR_AUTHORIZATION, &header, 0);
    const std::string authorization = header ? header : "";
    if (!gate.authenticator->allow(authorization, gst_rtsp_connection_get_ip(context->conn))) {
        return false;
    }
    std::string password;
    parsebasic(authorization, user, &password);
    return true;
}

// True when `session` was made by `user`.
bool ownedby(GstRTSPSession* session, const std::string& user) {
    const auto* owner = static_cast<const char*>(g_object_get_data(G_OBJECT(session), kOwnerKey));
    return owner != nullptr && user == owner;
}

// Stops `client` watching `session`, which the server made it watch on reading the request
// that named it: the session then does not end with a connection that was refused it. The
// client the session was made on keeps it.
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
    SharedGate* gate;  // owned
};
GObjectClass* authparentclass = nullptr;  // GstRTSPAuth's class

// GStreamer asks for the URL check once for every request, after finding the session that the
// request names; the media checks that follow find the token given here. FALSE: the request has
// been answered.
gboolean check(GstRTSPAuth* auth, GstRTSPContext* context, const gchar* what) {
    if (!g_str_equal(what, GST_RTSP_AUTH_CHECK_URL)) {
        return GST_RTSP_AUTH_CLASS(authparentclass)->check(auth, context, what);
    }
    const SharedGate& shared = *reinterpret_cast<HubAuth*>(auth)->gate;
    Gate& gate = *shared;
    heard(gate, context->client);
    std::string user;
    if (!letin(gate, context, &user)) {
        if (context->session) {
            forgetsession(context->client, context->session);
        }
        refuse(shared, context);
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

// Client signals: a new session belongs to the user whose request made it; a closed connection
// is forgotten; every answer counts as the connection being heard from.
void onnewsession(GstRTSPClient* client, GstRTSPSession* session, gpointer) {
    const GstRTSPContext* context = gst_rtsp_context_get_current();
    const char* user =
        context && context->token ? gst_rtsp_token_get_string(context->token, kUserField) : "";
    g_object_set_data_full(G_OBJECT(session), kOwnerKey, g_strdup(user ? user : ""), g_free);
    g_object_set_data(G_OBJECT(session), kOwnerClientKey, client);
}

void onclosed(GstRTSPClient* client, gpointer data) {
    Gate& gate = gateof(data);
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (takeout(gate, client)) {
        g_object_unref(client);
    }
}

void onsendmessage(GstRTSPClient* client, GstRTSPContext*, GstRTSPMessage*, gpointer data) {
    heard(gateof(data), client);
}

// True when `client` holds a session.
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

// Takes out of the gate the connections that `close` picks among those without a session, and
// hands them back (their references with them). Called with the gate's lock held.
template <typename Pick>
std::vector<GstRTSPClient*> takesessionless(Gate& gate, Pick close) {
    std::vector<Connection*> sessionless;
    for (Connection& connection : gate.connections) {
        if (!hassession(connection.client)) {
            sessionless.push_back(&connection);
        }
    }
    std::vector<GstRTSPClient*> closing;
    for (GstRTSPClient* client : close(sessionless)) {
        closing.push_back(takeout(gate, client));
    }
    return closing;
}

// Of `sessionless`, one over the bound: the newest connection of the address that holds the
// most of them, so that a flood from one address does not shut out another's clients.
std::vector<GstRTSPClient*> overbound(const std::vector<Connection*>& sessionless) {
    if (sessionless.size() <= kMaxSessionlessConnections) {
        return {};
    }
    std::map<std::string, size_t> held;
    for (const Connection* connection : sessionless) {
        ++held[connection->network];
    }
    const std::string& most =
        std::max_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        })->first;
    const Connection* newest = nullptr;
    for (const Connection* connection : sessionless) {
        if (connection->network == most && (!newest || connection->opened >= newest->opened)) {
            newest = connection;
        }
    }
    return {newest->client};
}

// A new connection is watched, and one over the bound closed once the server has taken it on.
void onclientconnected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
    const SharedGate& shared = *static_cast<SharedGate*>(data);
    Gate& gate = *shared;
    connectshared(client, "closed", G_CALLBACK(onclosed), shared);
    connectshared(client, "send-message", G_CALLBACK(onsendmessage), shared);
    g_signal_connect(client, "new-session", G_CALLBACK(onnewsession), nullptr);
    const gint64 now = g_get_monotonic_time();
    std::vector<GstRTSPClient*> closing;
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.connections.push_back(
            {GST_RTSP_CLIENT(g_object_ref(client)),
             failingnetwork(gst_rtsp_connection_get_ip(gst_rtsp_client_get_connection(client))),
             now, now, false});
        closing = takesessionless(gate, overbound);
    }
    for (GstRTSPClient* excess : closing) {
        closelater(gate, excess);
    }
}

// Once a second on the loop: closes the connections without a session that have been silent
// for kSilentConnectionUs.
gboolean sweep(gpointer data) {
    Gate& gate = gateof(data);
    const gint64 now = g_get_monotonic_time();
    std::vector<GstRTSPClient*> closing;
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        closing = takesessionless(gate, [now](const std::vector<Connection*>& sessionless) {
            std::vector<GstRTSPClient*> silent;
            for (const Connection* connection : sessionless) {
                if (now - connection->heard >= kSilentConnectionUs) {
                    silent.push_back(connection->client);
                }
            }
            return silent;
        });
    }
    for (GstRTSPClient* client : closing) {
        gst_rtsp_client_close(client);
        g_object_unref(client);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

void guardrtspserver(GstRTSPServer* server, GstRTSPMediaFactory* factory,
                     Authenticator* authenticator, GTlsCertificate* certificate,
                     GMainContext* loop) {
    auto gate = std::make_shared<Gate>();
    gate->authenticator = authenticator;
    gate->loop = loop;

    auto* auth = static_cast<HubAuth*>(g_object_new(hubauthtype(), nullptr));
    auth->gate = new SharedGate(gate);
    gst_rtsp_media_factory_add_role(factory, kRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                    G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                    G_TYPE_BOOLEAN, TRUE, nullptr);
    if (certificate) {
        gst_rtsp_auth_set_tls_certificate(&auth->parent, certificate);
    }
    gst_rtsp_server_set_auth(server, &auth->parent);
    g_object_unref(auth);

    connectshared(server, "client-connected", G_CALLBACK(onclientconnected), gate);
    GSource* timer = g_timeout_source_new_seconds(kSweepSeconds);
    g_source_set_callback(timer, sweep, new SharedGate(gate),
                          [](gpointer data) { delete static_cast<SharedGate*>(data); });
    g_source_attach(timer, loop);
    g_source_unref(timer);
}
