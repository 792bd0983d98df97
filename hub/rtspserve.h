// The hub's RTSP server: rtsp://ADDRESS:PORT/live (rtsps:// with a certificate), one shared media
// for every client, its encoding chain fed by the output's feed and guarded by the gate.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <memory>

#include "hub/rtspfeed.h"

struct RtspSettings;

class RtspServer {
  public:
    // Makes the server on the settings' address and port, its media's chain fed by `feed` while
    // some client plays, and attaches it to `loop` (the context whose thread runs it); prints
    // one line naming its URL. nullptr after one line naming what failed.
    static std::unique_ptr<RtspServer> start(const RtspSettings& settings,
                                             const std::shared_ptr<RtspFeed>& feed,
                                             GMainContext* loop);
    // After stop(), once the loop has ended.
    ~RtspServer();

    // In the loop's thread: stops listening and closes every client.
    void stop();
    // RTSP clients connected now (any thread).
    int clients() const;

    struct Audience;

  private:
    RtspServer(GstRTSPServer* server, std::shared_ptr<Audience> audience);

    GstRTSPServer* server_;               // a reference
    GSource* source_ = nullptr;           // its listening socket in the loop
    std::shared_ptr<Audience> audience_;  // shared with the server's signal handlers
};
