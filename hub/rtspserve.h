// The hub's RTSP server: rtsp://ADDRESS:PORT/NAME for each camera and /live for the first (rtsps://
// with a certificate), one shared media for every client of a camera, its encoding chain fed by
// that camera's feed, all guarded by the gate.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <memory>
#include <vector>

#include "hub/rtspfeed.h"

struct RtspSettings;

class RtspServer {
  public:
    // Makes the server on the settings' address and port, the media of each of its cameras fed
    // by that camera's feed in `feeds` (in the same order) while some client plays it, and
    // attaches it to `loop` (the context whose thread runs it); prints one line naming its URLs.
    // nullptr after one line naming what failed.
    static std::unique_ptr<RtspServer> start(const RtspSettings& settings,
                                             const std::vector<std::shared_ptr<RtspFeed>>& feeds,
                                             GMainContext* loop);
    // After stop(), once the loop has ended.
    ~RtspServer();

    // In the loop's thread: stops listening and closes every client.
    void stop();
    // RTSP clients connected now, and those of them that have set up a stream of `camera` (any
    // thread).
    int clients() const;
    int clients(size_t camera) const;

    struct Audience;

  private:
    RtspServer(GstRTSPServer* server, std::shared_ptr<Audience> audience);

    GstRTSPServer* server_;               // a reference
    GSource* source_ = nullptr;           // its listening socket in the loop
    std::shared_ptr<Audience> audience_;  // shared with the server's signal handlers
};
