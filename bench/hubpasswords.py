#!/usr/bin/python3
"""Wrong passwords against OrrelinHub from many addresses at once: how long a new login waits
during the flood and just after it, and what a viewer already logged in waits meanwhile.

hubpasswords.py HUB ATTACKERS SECONDS [AFTER [LOGINTIMEOUT]]: HUB is the OrrelinHub program, in
front of a scripted server that sends one 640 x 480 keyframe. Each of the ATTACKERS threads sends
one wrong password after another for SECONDS from an address of its own (127.0.2.1 on), giving
up on each answer after 0.2 s. Meanwhile a viewer whose credentials the hub remembers asks for
/snapshot.jpg twice a second, and every half second a new login starts: the right password in an
Authorization value the hub has not seen (its spaces differ), so that it is hashed as a new
user's would be. A login refused with 503 tries again after its Retry-After; it counts from its
first try to its picture, and as unanswered after LOGINTIMEOUT seconds (default 60). The new
logins go on for AFTER seconds (default 10) once the flood has stopped."""
import base64
import http.client
import json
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


def scriptedserver(message):
    """A listener that sends every connection `message`, then keeps it open; its port."""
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
    return listener.getsockname()[1]


def get(port, authorization, timeout, source=None):
    """GET /snapshot.jpg with `authorization`: (status, body, Retry-After or None)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=source)
    try:
        c.request("GET", "/snapshot.jpg", headers={"Authorization": authorization})
        answer = c.getresponse()
        return answer.status, answer.read(), answer.getheader("Retry-After")
    finally:
        c.close()


def attack(port, i, stop, tally):
    """Wrong passwords from an address of its own until `stop`, each given up after 0.2 s."""
    source = "127.0.%d.%d" % (2 + i // 250, 1 + i % 250)
    wrong = "Basic " + base64.b64encode(b"alice:guess%d" % i).decode()
    request = ("GET /snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\n\r\n" %
               (port, wrong)).encode()
    while not stop.is_set():
        kind = "unanswered"
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2,
                                          source_address=(source, 0)) as s:
                s.sendall(request)
                kind = s.recv(12)[9:12].decode() or "closed"
        except OSError:
            pass
        tally[kind] = tally.get(kind, 0) + 1


def login(port, number, timeout, results):
    """One new login: (seconds from its first try to its picture, or None; 503s before it;
    why it failed: "closed" without an answer, "unanswered" in time, or "")."""
    padded = "Basic" + " " * (1 + number) + base64.b64encode(b"alice:secret").decode()
    start = time.monotonic()
    refusals = 0
    while time.monotonic() - start < timeout:
        try:
            status, _, retry = get(port, padded, timeout - (time.monotonic() - start))
        except socket.timeout:
            break
        except OSError:
            results.append((None, refusals, "closed"))
            return
        if status == 200:
            results.append((time.monotonic() - start, refusals, ""))
            return
        refusals += 1
        time.sleep(float(retry or 1))
    results.append((None, refusals, "unanswered"))


def summary(results, timeout):
    """The logins' median and worst, the failed ones as worse than any, and how many failed."""
    if not results:
        return "none"
    waits = sorted(w if w is not None else float("inf") for w, _, _ in results)
    show = lambda w: "failed" if w == float("inf") else "%.0f ms" % (1000 * w)
    return ("%d logins, median %s, worst %s; %d refused with 503 first, %d closed without an "
            "answer, %d unanswered in %.0f s" % (
                len(waits), show(statistics.median(waits)), show(waits[-1]),
                sum(1 for _, r, _ in results if r), sum(1 for *_, f in results if f == "closed"),
                sum(1 for *_, f in results if f == "unanswered"), timeout))


def cpuseconds(pid):
    """The CPU time process `pid` has used, all threads, from /proc."""
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    hub_path, attackers, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    after = float(sys.argv[4]) if len(sys.argv) > 4 else 10
    timeout = float(sys.argv[5]) if len(sys.argv) > 5 else 60
    users = os.path.join(tempfile.mkdtemp(), "users")
    subprocess.run([hub_path, "--users", users, "--add-user", "alice"], input=b"secret\n",
                   check=True, capture_output=True)
    jpeg = cv2.imencode(".jpg", numpy.full((480, 640, 3), 128, numpy.uint8))[1].tobytes()
    upstream = scriptedserver(struct.pack("<iii", -1, 1, len(jpeg)) + jpeg)
    hub = subprocess.Popen([hub_path, "--users", users, "--listen", "127.0.0.1:0", "--upstream",
                            "127.0.0.1:%d" % upstream], stdout=subprocess.PIPE, text=True)
    port = int(hub.stdout.readline().split("127.0.0.1:")[1].split("/")[0])
    time.sleep(1)
    right = "Basic " + base64.b64encode(b"alice:secret").decode()
    if get(port, right, 30)[0] != 200:  # the viewer logs in before the flood, and is remembered
        sys.exit("the viewer was refused before the flood")

    stop = threading.Event()
    tallies = [{} for _ in range(attackers)]
    for i in range(attackers):
        threading.Thread(target=attack, args=(port, i, stop, tallies[i]), daemon=True).start()
    during, later, logins, viewer, viewer_failures = [], [], [], [], []
    flood_end = time.monotonic() + seconds
    end = flood_end + after
    number = 0
    next_login = next_view = time.monotonic()
    while time.monotonic() < end:
        now = time.monotonic()
        if now >= flood_end and not stop.is_set():
            stop.set()
            cpu_at_end = cpuseconds(hub.pid)
        if now >= next_login:
            number += 1
            results = during if now < flood_end else later
            thread = threading.Thread(target=login, args=(port, number, timeout, results))
            thread.start()
            logins.append(thread)
            next_login += 0.5
        if now >= next_view and now < flood_end:
            start = time.monotonic()
            try:
                status, body, _ = get(port, right, timeout)
            except OSError as error:
                status, body = str(error), b""
            if status != 200 or body != jpeg:
                viewer_failures.append(status)
            else:
                viewer.append(time.monotonic() - start)
            next_view += 0.5
        time.sleep(0.01)
    stop.set()
    cpu_after = (cpuseconds(hub.pid) - cpu_at_end) / after
    for thread in logins:
        thread.join()
    stats = {}
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request("GET", "/stats.json", headers={"Authorization": right})
        stats = json.loads(c.getresponse().read())
    except (OSError, ValueError):
        pass
    hub.terminate()
    hub.wait()
    tally = {}
    for t in tallies:
        for kind, count in t.items():
            tally[kind] = tally.get(kind, 0) + count
    viewer.sort()
    print("%d attacking addresses for %.0f s: %d wrong passwords (answers %s)" % (
        attackers, seconds, sum(tally.values()),
        ", ".join("%s %d" % (k, v) for k, v in sorted(tally.items()))))
    print("a logged-in viewer's %d snapshots meanwhile: median %.1f ms, worst %.1f ms%s" % (
        len(viewer), 1000 * statistics.median(viewer), 1000 * viewer[-1],
        "; failed: %s" % viewer_failures if viewer_failures else ""))
    print("new logins during the flood: " + summary(during, timeout))
    print("new logins in the %.0f s after it: %s" % (after, summary(later, timeout)))
    print("the hub's CPU in those %.0f s: %.0f %% of a core" % (after, 100 * cpu_after))
    if "refused" in stats:
        print("hub: refused %s, hashes dropped %d" % (stats["refused"], stats["droppedhashes"]))


if __name__ == "__main__":
    main()
