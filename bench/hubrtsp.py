#!/usr/bin/python3
"""Abuse of OrrelinHub's RTSP port, and what a legitimate viewer sees meanwhile.

hubrtsp.py refused HUB CONNECTIONS SECONDS
    CONNECTIONS connections from 127.0.0.2 send DESCRIBE with a wrong password one after another
    (a new connection when the hub closes one), while a viewer from 127.0.0.1 sends DESCRIBE with
    the right one on a new connection twice a second; prints how long the viewer waited.
hubrtsp.py idle HUB CONNECTIONS SECONDS
    the hub runs with 1,024 descriptors (soft and hard, as `ulimit -n 1024` gives), and
    CONNECTIONS TCP connections to its RTSP port say nothing (each one the hub closes is opened
    again), while a viewer asks for /snapshot.jpg once a second; prints how many it got.

HUB is the OrrelinHub program, in front of a scripted server that sends one 640 x 480 keyframe
on each connection."""
import base64
import http.client
import os
import resource
import select
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

import cv2
import numpy

import hubpasswords  # beside this script, which Python finds first

DESCRIPTORS = 1024  # what a systemd service gets by default
HOLDERS = 50  # threads that open the silent connections


def scriptedserver():
    """A server that sends one keyframe on each connection and holds it; its port."""
    jpeg = cv2.imencode(".jpg", numpy.full((480, 640, 3), 128, numpy.uint8))[1].tobytes()
    return hubpasswords.scriptedserver(struct.pack("<iii", -1, 1, len(jpeg)) + jpeg)


def freeport():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def starthub(hub_path, rtspport, *options, limit=None):
    """The hub on a free HTTP port with RTSP on `rtspport`, once it serves RTSP; (process, port)."""
    def limited():
        if limit:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    hub = subprocess.Popen([hub_path, "--listen", "127.0.0.1:0", "--upstream",
                            "127.0.0.1:%d" % scriptedserver(), "--rtsp-port", str(rtspport),
                            *options], stdout=subprocess.PIPE, text=True, preexec_fn=limited)
    port = None
    for line in hub.stdout:
        if line.startswith("Serving"):
            port = int(line.split("127.0.0.1:")[1].split("/")[0])
        if line.startswith("RTSP"):
            break
    threading.Thread(target=hub.stdout.read, daemon=True).start()
    return hub, port


def describe(connection, rtspport, cseq, authorization):
    """Sends DESCRIBE on `connection` and reads the answer's status line; the status code, or
    None when the connection ended first."""
    connection.sendall(("DESCRIBE rtsp://127.0.0.1:%d/live RTSP/1.0\r\nCSeq: %d\r\n"
                        "Accept: application/sdp\r\nAuthorization: %s\r\n\r\n"
                        % (rtspport, cseq, authorization)).encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = connection.recv(4096)
        if not chunk:
            return None
        answer += chunk
    return int(answer.split(b" ", 2)[1])


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def refused(hub_path, connections, seconds):
    users = os.path.join(tempfile.mkdtemp(), "users")
    subprocess.run([hub_path, "--users", users, "--add-user", "alice"], input=b"secret\n",
                   check=True, capture_output=True)
    rtspport = freeport()
    hub, _ = starthub(hub_path, rtspport, "--users", users)
    stop = threading.Event()
    refusals = [0]

    def attack():
        cseq = 0
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", rtspport), timeout=30,
                                              source_address=("127.0.0.2", 0)) as connection:
                    while not stop.is_set():
                        cseq += 1
                        if describe(connection, rtspport, cseq, basic("alice", "guess")) is None:
                            break
                        refusals[0] += 1
            except OSError:
                time.sleep(0.05)

    attackers = [threading.Thread(target=attack, daemon=True) for _ in range(connections)]
    for attacker in attackers:
        attacker.start()
    waits, failed = [], 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", rtspport), timeout=15) as connection:
                status = describe(connection, rtspport, 1, basic("alice", "secret"))
            if status == 200:
                waits.append(time.monotonic() - start)
            else:
                failed += 1
        except OSError:
            failed += 1
        time.sleep(max(0.0, 0.5 - (time.monotonic() - start)))
    stop.set()
    hub.terminate()
    hub.wait(20)
    print("refused connections=%d refusals=%d describes=%d failed=%d median_s=%.3f max_s=%.3f"
          % (connections, refusals[0], len(waits), failed,
             statistics.median(waits) if waits else float("nan"), max(waits, default=float("nan"))))


def idle(hub_path, connections, seconds):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rtspport = freeport()
    hub, port = starthub(hub_path, rtspport, limit=DESCRIPTORS)
    stop = threading.Event()
    opened = [0]

    def hold(share):
        # Keeps `share` silent connections open, opening again each one the hub closes.
        held = []
        while not stop.is_set():
            while len(held) < share and not stop.is_set():
                try:
                    held.append(socket.create_connection(("127.0.0.1", rtspport), timeout=5))
                    opened[0] += 1
                except OSError:
                    break
            watch = select.poll()
            for connection in held:
                watch.register(connection, select.POLLIN)
            ready = {fd for fd, _ in watch.poll(200)}
            for connection in [c for c in held if c.fileno() in ready]:
                try:
                    ended = not connection.recv(4096)
                except OSError:
                    ended = True
                if ended:
                    connection.close()
                    held.remove(connection)
        for connection in held:
            connection.close()

    # Many at once, as a flood comes: the server's accept queue is short.
    holders = [threading.Thread(target=hold, args=(connections // HOLDERS,), daemon=True)
               for _ in range(HOLDERS)]
    for holder in holders:
        holder.start()
    time.sleep(5)
    waits, probes = [], 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        start = time.monotonic()
        probes += 1
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/snapshot.jpg")
            response = c.getresponse()
            response.read()
            c.close()
            if response.status == 200:
                waits.append(time.monotonic() - start)
        except OSError:
            pass
        time.sleep(max(0.0, 1.0 - (time.monotonic() - start)))
    descriptors = len(os.listdir("/proc/%d/fd" % hub.pid))
    stop.set()
    for holder in holders:
        holder.join(10)
    hub.terminate()
    hub.wait(20)
    print("idle connections=%d opened=%d hub_descriptors=%d snapshots=%d/%d median_s=%.3f"
          % (connections, opened[0], descriptors, len(waits), probes,
             statistics.median(waits) if waits else float("nan")))


def main():
    mode, hub_path, connections, seconds = sys.argv[1:5]
    {"refused": refused, "idle": idle}[mode](hub_path, int(connections), float(seconds))


if __name__ == "__main__":
    main()
