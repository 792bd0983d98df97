// The RTSP server's connections, kept in a table of their own beside GStreamer's: the server's
// signals fill it, a sweep on the server's loop closes what has stayed silent too long.
#include "hub/rtspconnections.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hub/auth.h"
#include "hub/rtspsessions.h"
#include "hub/sharedsignal.h"

namespace {

constexpr guint kSweepSeconds = 1;

// An open connection of the server.
struct Connection {
    GstRTSPClient* client;  // a reference
    std::string network;    // failingnetwork() of its peer
    gint64 opened;          // monotonic µs
    gint64 heard;           // of its last request or answer (monotonic µs)
    bool refusalpending;    // a refusal waits out its peer's penalty
};

}  // namespace

// What the server's clients' signals and the sweep share.
struct RtspConnections {
    GMainContext* loop = nullptr;  // runs the server
    std::mutex mutex;              // guards the one below
    std::vector<Connection> connections;

    ~RtspConnections() {
        for (Connection& connection : connections) {
            g_object_unref(connection.client);
        }
    }
};

namespace {

using SharedConnections = std::shared_ptr<RtspConnections>;

// The connection of `client`, or nullptr. Called with the table's lock held.
Connection* connectionof(RtspConnections& table, GstRTSPClient* client) {
    const auto found = std::find_if(
        table.connections.begin(), table.connections.end(),
        [client](const Connection& connection) { return connection.client == client; });
    return found == table.connections.end() ? nullptr : &*found;
}

// Takes `client`'s connection out of the table: its reference, or nullptr when it was not
// there. Called with the table's lock held.
GstRTSPClient* takeout(RtspConnections& table, GstRTSPClient* client) {
    const Connection* connection = connectionof(table, client);
    if (!connection) {
        return nullptr;
    }
    table.connections.erase(table.connections.begin() + (connection - table.connections.data()));
    return client;
}

// Takes out of the table the connections that `close` picks among those without a session, and
// hands them back (their references with them). Called with the table's lock held.
template <typename Pick>
std::vector<GstRTSPClient*> takesessionless(RtspConnections& table, Pick close) {
    std::vector<Connection*> sessionless;
    for (Connection& connection : table.connections) {
        if (!hassession(connection.client)) {
            sessionless.push_back(&connection);
        }
    }
    std::vector<GstRTSPClient*> closing;
    for (GstRTSPClient* client : close(sessionless)) {
        closing.push_back(takeout(table, client));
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

// Client signals: a closed connection is forgotten; every answer counts as the connection being
// heard from.
void onclosed(GstRTSPClient* client, gpointer data) {
    RtspConnections& table = sharedof<RtspConnections>(data);
    std::lock_guard<std::mutex> lock(table.mutex);
    if (takeout(table, client)) {
        g_object_unref(client);
    }
}

void onsendmessage(GstRTSPClient* client, GstRTSPContext*, GstRTSPMessage*, gpointer data) {
    heard(sharedof<RtspConnections>(data), client);
}

// A new connection is watched, and one over the bound closed once the server has taken it on.
void onclientconnected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
    const SharedConnections& shared = *static_cast<SharedConnections*>(data);
    RtspConnections& table = *shared;
    connectshared(client, "closed", G_CALLBACK(onclosed), shared);
    connectshared(client, "send-message", G_CALLBACK(onsendmessage), shared);
    const gint64 now = g_get_monotonic_time();
    std::vector<GstRTSPClient*> closing;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        table.connections.push_back(
            {GST_RTSP_CLIENT(g_object_ref(client)),
             failingnetwork(gst_rtsp_connection_get_ip(gst_rtsp_client_get_connection(client))),
             now, now, false});
        closing = takesessionless(table, overbound);
    }
    for (GstRTSPClient* excess : closing) {
        closelater(table, excess);
    }
}

// Once a second on the loop: closes the connections without a session that have been silent
// for kSilentConnectionUs.
gboolean sweep(gpointer data) {
    RtspConnections& table = sharedof<RtspConnections>(data);
    const gint64 now = g_get_monotonic_time();
    std::vector<GstRTSPClient*> closing;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        closing = takesessionless(table, [now](const std::vector<Connection*>& sessionless) {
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

std::shared_ptr<RtspConnections> watchconnections(GstRTSPServer* server, GMainContext* loop) {
    auto table = std::make_shared<RtspConnections>();
    table->loop = loop;
    connectshared(server, "client-connected", G_CALLBACK(onclientconnected), table);
    GSource* timer = g_timeout_source_new_seconds(kSweepSeconds);
    g_source_set_callback(timer, sweep, new SharedConnections(table),
                          [](gpointer data) { delete static_cast<SharedConnections*>(data); });
    g_source_attach(timer, loop);
    g_source_unref(timer);
    return table;
}

void heard(RtspConnections& table, GstRTSPClient* client) {
    std::lock_guard<std::mutex> lock(table.mutex);
    if (Connection* connection = connectionof(table, client)) {
        connection->heard = g_get_monotonic_time();
    }
}

bool holdrefusal(RtspConnections& table, GstRTSPClient* client) {
    std::lock_guard<std::mutex> lock(table.mutex);
    Connection* connection = connectionof(table, client);
    if (!connection) {
        return false;
    }
    const bool again = connection->refusalpending;
    connection->refusalpending = true;
    return again;
}

void refusalsent(RtspConnections& table, GstRTSPClient* client) {
    std::lock_guard<std::mutex> lock(table.mutex);
    if (Connection* connection = connectionof(table, client)) {
        connection->refusalpending = false;
    }
}

void closelater(RtspConnections& table, GstRTSPClient* client) {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) {
            gst_rtsp_client_close(static_cast<GstRTSPClient*>(data));
            return G_SOURCE_REMOVE;
        },
        client, g_object_unref);
    g_source_attach(idle, table.loop);
    g_source_unref(idle);
}
