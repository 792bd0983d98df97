#!/usr/bin/python3
"""Wrong passwords against OrrelinHub from many addresses at once, while a viewer with the right
ones asks for /snapshot.jpg twice a second; prints how long the viewer waited.

hubpasswords.py HUB ATTACKERS SECONDS: HUB is the OrrelinHub program; each of the ATTACKERS
threads sends one wrong password after another from an address of its own (127.0.2.1 on), in
front of a scripted server that sends one 640 x 480 keyframe."""
import base64
import http.client
import os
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


def main():
    hub_path, attackers, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    users = os.path.join(tempfile.mkdtemp(), "users")
    subprocess.run([hub_path, "--users", users, "--add-user", "alice"], input=b"secret\n",
                   check=True, capture_output=True)
    jpeg = cv2.imencode(".jpg", numpy.full((480, 640, 3), 128, numpy.uint8))[1].tobytes()
    message = struct.pack("<iii", -1, 1, len(jpeg)) + jpeg
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    held = []

    def serve():
        while True:
            connection, _ = listener.accept()
            connection.sendall(message)
            held.append(connection)

    threading.Thread(target=serve, daemon=True).start()
    hub = subprocess.Popen([hub_path, "--users", users, "--listen", "127.0.0.1:0", "--upstream",
                            "127.0.0.1:%d" % listener.getsockname()[1]],
                           stdout=subprocess.PIPE, text=True)
    port = int(hub.stdout.readline().split("127.0.0.1:")[1].split("/")[0])
    time.sleep(1)
    stop = threading.Event()
    tries = [0]

    def attack(i):
        wrong = {"Authorization": "Basic " + base64.b64encode(b"alice:guess%d" % i).decode()}
        source = ("127.0.%d.%d" % (2 + i // 250, 1 + i % 250), 0)
        while not stop.is_set():
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=source)
                c.request("GET", "/snapshot.jpg", headers=wrong)
                c.getresponse().read()
                c.close()
                tries[0] += 1
            except OSError:
                time.sleep(0.01)

    for i in range(attackers):
        threading.Thread(target=attack, args=(i,), daemon=True).start()
    right = {"Authorization": "Basic " + base64.b64encode(b"alice:secret").decode()}
    waits = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        c.request("GET", "/snapshot.jpg", headers=right)
        answer = c.getresponse()
        body = answer.read()
        c.close()
        if answer.status != 200 or body != jpeg:
            sys.exit("the viewer got %d" % answer.status)
        waits.append(time.monotonic() - start)
        time.sleep(0.5)
    stop.set()
    hub.terminate()
    hub.wait()
    first = waits[0]  # the only one that needs a hash: the rest are remembered
    waits.sort()
    print("%d attacking addresses, %d wrong passwords in %.0f s: the viewer's %d snapshots took "
          "%.1f ms (median), %.1f ms (90 %%), the first %.0f ms" % (
              attackers, tries[0], seconds, len(waits), 1000 * statistics.median(waits),
              1000 * waits[int(len(waits) * 0.9)], 1000 * first))


if __name__ == "__main__":
    main()
