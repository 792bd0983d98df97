"""A media server that records, for the publishing tests: gst-rtsp-server in RECORD mode.

    recordserver.py PORT OUTPUT

Accepts H.264 that a client pushes (ANNOUNCE, RECORD) to rtsp://127.0.0.1:PORT/record, decodes it
and appends every picture to OUTPUT as raw 640 x 480 BGR. Prints "Recording at URL" once it
listens; ends on SIGTERM or SIGINT.
"""
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    port, output = sys.argv[1], sys.argv[2]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_transport_mode(GstRtspServer.RTSPTransportMode.RECORD)
    factory.set_launch(
        "( rtph264depay name=depay0 ! avdec_h264 ! videoconvert ! video/x-raw,format=BGR "
        f"! filesink location={output} append=true sync=false )")
    server.get_mount_points().add_factory("/record", factory)
    if server.attach(None) == 0:
        print(f"Cannot listen on 127.0.0.1:{port}", flush=True)
        return 1
    loop = GLib.MainLoop()
    for number in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, loop.quit)
    print(f"Recording at rtsp://127.0.0.1:{port}/record", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
