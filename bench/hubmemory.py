#!/usr/bin/python3
"""The hub's memory under a hostile upstream: a padded keyframe, then one-pixel deltas as fast as
the hub takes them, with no viewer. The hub's resident memory (VmRSS of the whole process, from
/proc) is sampled every 0.1 s; the run stops after SECONDS, or once the hub holds more than
--cap-mb (it is then killed, so that a hub without a bound does not take the machine).

Usage: hubmemory.py HUB [--size WxH] [--padding BYTES] [--seconds S] [--cap-mb MB]
  HUB          an OrrelinHub binary (this build's, or another's to compare)
  --size       the picture's size (default 640x480)
  --padding    bytes after the keyframe's end of image, which decoders pass over (default 4 MiB)
  --seconds    how long the deltas go on (default 20)
  --cap-mb     the most the hub may hold before it is killed (default 2000)

Prints one line: size, deltas sent and in how long, RSS after the keyframe, the most, at the end
(MB), and whether the hub ran the time, was killed at the cap or ended by itself.
"""
import argparse
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

import cv2
import numpy


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def keyframe(width, height, padding):
    picture = numpy.full((height, width, 3), (40, 90, 200), numpy.uint8)
    ok, jpeg = cv2.imencode(".jpg", picture, [cv2.IMWRITE_JPEG_QUALITY, 90])
    stream = jpeg.tobytes() + bytes(padding)
    return struct.pack("<iii", -1, 1, len(stream)) + stream


def onepixel(width, height, index):
    stride = (width * 3 + 3) // 4 * 4
    x, y = index % width, (index // width) % height
    level = index * 7 % 256
    return struct.pack("<iiii", 19, width, height, y * stride + 3 * x) + bytes([level] * 3)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("hub")
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--padding", type=int, default=4 << 20)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--cap-mb", type=float, default=2000)
    args = parser.parse_args()
    width, height = map(int, args.size.split("x"))

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    hub = subprocess.Popen([args.hub, "--listen", "127.0.0.1:0", "--upstream",
                            f"127.0.0.1:{port}"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        listener.settimeout(20)
        upstream, _ = listener.accept()
        upstream.sendall(keyframe(width, height, args.padding))
        time.sleep(1)  # the keyframe decoded and published
        start = most = resident_mb(hub.pid)
        upstream.setblocking(False)
        sent, pending, ended = 0, b"", "ran its time"
        batch = b"".join(onepixel(width, height, i) for i in range(1000))
        began = time.monotonic()
        deadline = began + args.seconds
        nextsample = 0
        while time.monotonic() < deadline:
            if hub.poll() is not None:
                ended = f"ended by itself (status {hub.returncode})"
                break
            if not pending:
                pending = batch
                sent += 1000
            try:
                pending = pending[upstream.send(pending):]
            except BlockingIOError:
                time.sleep(0.001)
            except OSError:
                ended = "closed the connection"
                break
            if time.monotonic() >= nextsample:
                nextsample = time.monotonic() + 0.1
                most = max(most, resident_mb(hub.pid))
                if most > args.cap_mb:
                    ended = f"killed at the {args.cap_mb:.0f} MB cap"
                    break
        end = resident_mb(hub.pid) if hub.poll() is None else 0.0
        elapsed = time.monotonic() - began
        print(f"{width}x{height}: {sent} one-pixel deltas in {elapsed:.1f} s after a "
              f"{args.padding} B padded keyframe; RSS {start:.0f} MB after the keyframe, "
              f"most {most:.0f} MB, {end:.0f} MB at the end; the hub {ended}")
    finally:
        if hub.poll() is None:
            hub.send_signal(signal.SIGKILL)
        hub.wait()


if __name__ == "__main__":
    main()
