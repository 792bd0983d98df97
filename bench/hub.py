"""OrrelinHub's figures: the real OrrelinSrv streaming a live stamped clip (a textured room with
camera noise and a moving ball, 640 x 480 at 25 frames a second) to a real OrrelinHub, read by
many viewers at once (bench/hubviewers). The hub is measured as a whole process (every thread,
utime + stime from /proc/PID/stat), per frame from upstream, in JPEG encodes of one frame of the
same scene measured in the same run; GStreamer serving the same clip as MJPEG
(`jpegenc ! multipartmux ! tcpserversink`) to the same readers stands beside it.

Usage: hub.py BUILD_DIR [--seconds S] [--viewers LIST] [--soak-seconds S] [--only LIST] [--hub PATH]
  --seconds S       length of each measurement (default 8)
  --viewers LIST    viewer counts (default 1,10,100,500)
  --soak-seconds S  length of the run with 500 viewers sampled for memory and descriptors
                    (default 60; the figures in docs/reliability.md are of 600)
  --only LIST       some of: cpu, memory, lag, throttled, abuse, restarts, soak
  --hub PATH        the OrrelinHub measured, in place of BUILD_DIR's: another tree's hub over the
                    same server, clip and viewers, to compare the two
"""
import argparse
import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from programs import CLOCK_TICKS, cpuseconds, framecost, freeport, waitfor
from ratios import table

FRAME_BYTES = 640 * 480 * 3
QUALITY = 95  # the hub's JPEGs at the servers' default quality, the encode the figures count in
RAW_SOURCE = ("fdsrc fd=0 ! rawvideoparse width=640 height=480 format=bgr framerate=25/1 ! "
              "appsink drop=true max-buffers=1 sync=false")
THROTTLED_RATE = 50000  # bytes a second a throttled viewer reads: a slow mobile link
SERVER_SETTINGS = "0\n640\n480\n3\n4\n1\n95\n0\n0\n{port}\n"  # the defaults, on port


def rsskb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def listening(port):
    """Whether something accepts connections on loopback port `port`."""
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Stack:
    """The stamped clip, OrrelinSrv and OrrelinHub (or GStreamer's MJPEG server in their place),
    each in a working directory of its own, stopped and removed by close()."""

    def __init__(self, args, mode="hub", hubargs=(), auth=None, clip=()):
        """`mode`: "hub" (server and hub), "server" (the server alone, on self.serverport) or
        "gstreamer" (GStreamer's MJPEG server on self.port); `clip`: the stamped clip's arguments
        (its scene, by default the moving one)."""
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="orrelin-hubbench-")
        self.processes = []
        self.port = freeport()
        self.auth = auth
        self.clip = self.spawn([args.tool("stampedclip"), *map(str, clip)], stdout=subprocess.PIPE)
        if mode == "gstreamer":
            self.hub = self.spawn(
                ["gst-launch-1.0", "-q", "fdsrc", "fd=0", "!", "rawvideoparse", "width=640",
                 "height=480", "format=bgr", "framerate=25/1", "!", "videoconvert", "!",
                 "jpegenc", f"quality={QUALITY}", "!", "multipartmux", "!", "tcpserversink",
                 "host=127.0.0.1", f"port={self.port}", "sync=false"], stdin=self.clip.stdout)
            if not waitfor(self.listening, 20):
                raise RuntimeError("GStreamer never listened")
            return
        self.serverport = freeport()
        self.server = self.startserver()
        if mode == "server":
            return
        self.hub = self.spawn([args.tool("OrrelinHub"), "--listen", f"127.0.0.1:{self.port}",
                               "--upstream", f"127.0.0.1:{self.serverport}", "--quality",
                               str(QUALITY), "--max-viewers", "2000", *hubargs])
        if not waitfor(lambda: self.stats().get("upstream", {}).get("state") == "streaming", 30):
            raise RuntimeError("the hub never streamed")

    def spawn(self, command, **options):
        options.setdefault("stdout", subprocess.DEVNULL)
        process = subprocess.Popen(command, cwd=self.dir, stderr=subprocess.DEVNULL, **options)
        self.processes.append(process)
        return process

    def startserver(self):
        workdir = os.path.join(self.dir, "server")
        os.makedirs(workdir, exist_ok=True)
        with open(os.path.join(workdir, "OrrelinSrv.txt"), "w") as f:
            f.write(SERVER_SETTINGS.format(port=self.serverport))
        env = dict(os.environ, ORRELIN_SOURCE=RAW_SOURCE, QT_QPA_PLATFORM="offscreen")
        env.pop("DISPLAY", None)
        process = subprocess.Popen([self.args.tool("OrrelinSrv")], cwd=workdir, env=env,
                                   stdin=self.clip.stdout, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def listening(self):
        return listening(self.port)

    def stats(self):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/stats.json")
        if self.auth:
            request.add_header("Authorization", "Basic " + self.auth)
        try:
            with urllib.request.urlopen(request, timeout=5) as answer:
                return json.load(answer)
        except OSError:
            return {}

    def messages(self):
        m = self.stats().get("messages", {})
        return m.get("keyframes", 0) + m.get("deltas", 0)

    def close(self):
        for process in reversed(self.processes):
            process.kill()
            process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def viewers(args, kind, port, count, seconds, *extra):
    """Starts bench/hubviewers; its figures come from finish()."""
    return subprocess.Popen([args.tool("hubviewers"), kind, "127.0.0.1", str(port), str(count),
                             str(seconds), *extra], stdout=subprocess.PIPE, text=True)


def finish(process):
    """The figures line of a viewers' run (the frame reader's own messages skipped)."""
    out, _ = process.communicate()
    return dict(field.split("=", 1) for field in out.split() if "=" in field)


def kernelseconds(pid):
    """CPU seconds spent in the kernel so far by every thread of process `pid` (stime)."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[12]) / CLOCK_TICKS


def measure(pids, seconds, frames):
    """CPU seconds per frame of the processes `pids` together over the middle of a viewers' run,
    from 2 s in, `seconds` - 3 long, and the part of them spent in the kernel; frames a second.
    `frames` counts the frames served so far."""

    def sample():
        return (time.monotonic(), sum(map(cpuseconds, pids)), sum(map(kernelseconds, pids)),
                frames())

    time.sleep(2)
    t0, c0, k0, f0 = sample()
    time.sleep(seconds - 3)
    t1, c1, k1, f1 = sample()
    count = max(f1 - f0, 1)
    return (c1 - c0) / count, (k1 - k0) / count, (f1 - f0) / (t1 - t0)


def encodecost(args):
    """Microseconds of one JPEG encode of a still 640 x 480 frame (orrelin_framecost's, with
    OpenCV's threads as the programs have them), the unit of the hub's CPU figures."""
    still = os.path.join(args.build, "clips", "still-640x480.avi")
    if not os.path.exists(still):
        os.makedirs(os.path.dirname(still), exist_ok=True)
        subprocess.run([os.path.join(args.build, "bench", "orrelin_framecost"), "write", still,
                        "still", "640", "480", "100"], check=True)
    args.programs = None
    return framecost(args, still, "own")["encode_us"]


def cpu(args, encode_us):
    rows = []
    for name, kind, mode in (("OrrelinHub MJPEG", "mjpeg", "hub"),
                             ("OrrelinHub WebSocket", "ws", "hub"),
                             ("GStreamer MJPEG", "multipart", "gstreamer")):
        first = None
        for count in args.viewers:
            stack = Stack(args, mode)
            try:
                process = viewers(args, kind, stack.port, count, args.seconds)
                # GStreamer's frames are those one more reader of its stream gets.
                counter = MjpegTimes(stack.port) if mode == "gstreamer" else None
                frames = (lambda: len(counter.times)) if counter else stack.messages
                per_frame, kernel, fps = measure([stack.hub.pid], args.seconds, frames)
                figures = finish(process)
                if counter:
                    counter.close()
            finally:
                stack.close()
            encodes = per_frame * 1e6 / encode_us
            first = first or encodes
            rows.append([name, str(count), f"{encodes:.2f}", f"{encodes / first:.2f}x",
                         f"{kernel / per_frame * 100:.0f} %", figures["fast_pictures_median"],
                         f"{fps:.1f}"])
    table(f"CPU per frame, in JPEG encodes of one 640 x 480 frame at quality {QUALITY} "
          f"({encode_us:.0f} us here), with N viewers reading as fast as they can for "
          f"{args.seconds} s (on loopback the kernel's share includes the viewers' receiving)",
          ["server", "viewers", "encodes / frame", "vs 1 viewer", "in the kernel",
           "pictures per viewer (median)", "frames/s"], rows)


def memory(args):
    rows = []
    for kind in ("mjpeg", "ws"):
        stack = Stack(args)
        try:
            time.sleep(1)
            before = rsskb(stack.hub.pid)
            process = viewers(args, kind, stack.port, 500, 8)
            time.sleep(6)
            during = rsskb(stack.hub.pid)
            finish(process)
        finally:
            stack.close()
        rows.append([kind, str(before), str(during), f"{(during - before) / 500:.1f}"])
    table("Hub resident memory with 500 viewers", ["viewers", "none (kB)", "500 (kB)",
                                                   "per viewer (kB)"], rows)


def lag(args):
    rows = []
    # The baseline: the same clip read straight from the server by the client's own reader.
    stack = Stack(args, mode="server")
    try:
        # The server listens once its source has started: the probe tries again until then.
        for _ in range(10):
            probe = subprocess.run([args.tool("linkprobe"), "127.0.0.1", str(stack.serverport),
                                    "2", str(int(args.seconds))], capture_output=True, text=True)
            if probe.returncode == 0:
                break
            time.sleep(1)
        out = probe.stdout
    finally:
        stack.close()
    figures = dict(field.split("=", 1) for field in out.split() if "=" in field)
    rows.append(["OrrelinSrv straight to the client's reader", figures.get("lag_median_ms", "?"),
                 figures.get("lag_p90_ms", "?")])
    stack = Stack(args)
    try:
        for kind, name in (("mjpeg", "hub MJPEG, decoded"), ("ws", "hub WebSocket, applied")):
            f = finish(viewers(args, kind, stack.port, 1, args.seconds, "--lag"))
            rows.append([name, f["lag_median_ms"], f["lag_p90_ms"]])
    finally:
        stack.close()
    table("Lag behind the live source on loopback (ms from the frame's making to the reader's "
          "picture)", ["reader", "median", "90 %"], rows)


def sendqueues(port):
    """Send-Q bytes of every connection from `port`, as ss reports them."""
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True).stdout
    return [int(line.split()[1]) for line in out.splitlines() if line.strip()]


def throttled(args):
    rows = []
    for kind in ("mjpeg", "ws"):
        stack = Stack(args)
        try:
            process = viewers(args, kind, stack.port, 110, args.seconds, "--throttled", "10",
                              str(THROTTLED_RATE))
            time.sleep(1)
            f0 = stack.messages()
            peak = 0
            for _ in range(int(args.seconds) - 2):
                time.sleep(1)
                peak = max([peak] + sendqueues(stack.port))
            f1 = stack.messages()
            figures = finish(process)
            skipped = stack.stats().get("skipped", {})
        finally:
            stack.close()
        rate = (f1 - f0) / (int(args.seconds) - 2)
        share = float(figures["fast_pictures_median"]) / (rate * args.seconds)
        rows.append([kind, f"{share * 100:.0f} %", figures["throttled_pictures_median"],
                     f"{peak / 1000:.0f}", json.dumps(skipped)])
    table(f"100 fast viewers and 10 throttled ones ({THROTTLED_RATE // 1000} kB/s, 4 kB receive "
          f"buffer), {args.seconds} s",
          ["viewers", "frames the fast ones got", "pictures per throttled viewer",
           "largest send queue (kB, ss -tm)", "skipped"], rows)


def abuse(args):
    """2,000 idle connections, header floods and wrong passwords at once; a legitimate viewer's
    snapshot time and the hub's descriptors."""
    hubcommand = [args.tool("OrrelinHub")]
    supportsusers = "--users" in subprocess.run(hubcommand + ["--help"], capture_output=True,
                                                text=True).stdout
    auth = base64.b64encode(b"viewer:secret").decode() if supportsusers else None
    hubargs = ()
    if supportsusers:
        users = os.path.join(tempfile.mkdtemp(prefix="orrelin-hubusers-"), "users")
        added = subprocess.run(hubcommand + ["--users", users, "--add-user", "viewer"],
                               input="secret\n", text=True, capture_output=True)
        supportsusers = added.returncode == 0
        hubargs = ("--users", users) if supportsusers else ()
        auth = auth if supportsusers else None
    stack = Stack(args, hubargs=hubargs, auth=auth)
    stop = threading.Event()
    idle = []
    try:
        before = descriptors(stack.hub.pid)
        for _ in range(2000):
            s = socket.socket()
            s.connect(("127.0.0.1", stack.port))
            idle.append(s)

        def flood():
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", stack.port), timeout=2) as s:
                        s.sendall(b"GET / HTTP/1.1\r\n")
                        while not stop.is_set():
                            s.sendall(b"X-Flood: " + b"a" * 1000 + b"\r\n")
                except OSError:
                    pass

        def wrongpasswords():
            bad = base64.b64encode(b"viewer:wrong").decode()
            while not stop.is_set():
                try:
                    request = urllib.request.Request(
                        f"http://127.0.0.1:{stack.port}/snapshot.jpg",
                        headers={"Authorization": "Basic " + bad})
                    urllib.request.urlopen(request, timeout=5).read()
                except OSError:
                    pass

        threads = [threading.Thread(target=flood) for _ in range(4)]
        if supportsusers:
            threads += [threading.Thread(target=wrongpasswords) for _ in range(4)]
        for thread in threads:
            thread.start()
        times = []
        peak = 0
        for _ in range(10):
            time.sleep(1)
            started = time.monotonic()
            request = urllib.request.Request(f"http://127.0.0.1:{stack.port}/snapshot.jpg")
            if auth:
                request.add_header("Authorization", "Basic " + auth)
            try:
                with urllib.request.urlopen(request, timeout=10) as answer:
                    answer.read()
                times.append(time.monotonic() - started)
            except OSError:
                times.append(float("inf"))
            peak = max(peak, descriptors(stack.hub.pid))
        stop.set()
        for thread in threads:
            thread.join()
    finally:
        for s in idle:
            s.close()
        stack.close()
    times.sort()
    table("A legitimate viewer's /snapshot.jpg during 2,000 idle connections, 4 header floods"
          + (" and 4 clients with wrong passwords" if supportsusers else ""),
          ["snapshot median (s)", "slowest (s)", "hub descriptors before", "most during"],
          [[f"{times[len(times) // 2]:.3f}", f"{times[-1]:.3f}", str(before), str(peak)]])


def restarts(args):
    stack = Stack(args)
    rows = []
    try:
        reader = MjpegTimes(stack.port)
        for round in range(10):
            stack.server.kill()
            stack.server.wait()
            time.sleep(2)
            back = time.monotonic()
            stack.server = stack.startserver()
            if not waitfor(lambda: reader.last > back, 15):
                rows.append([str(round + 1), "none within 15 s"])
                continue
            rows.append([str(round + 1), f"{reader.first_after(back) - back:.2f}"])
        reader.close()
    finally:
        stack.close()
    table("OrrelinSrv killed and started again, 10 times: seconds from its start to the next "
          "picture at an MJPEG viewer that stayed connected", ["round", "seconds"], rows)


class MjpegTimes:
    """One MJPEG viewer on a thread, keeping the time each part's headers arrived."""

    def __init__(self, port):
        self.times = []
        self.last = 0.0
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"GET /stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        pending = b""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return
                pending += data
                while True:
                    at = pending.find(b"Content-Length:")
                    if at < 0:
                        pending = pending[-32:]
                        break
                    now = time.monotonic()
                    self.times.append(now)
                    self.last = now
                    pending = pending[at + 15:]
        except OSError:
            pass

    def first_after(self, moment):
        return next(t for t in self.times if t > moment)

    def close(self):
        self.sock.close()


def soak(args):
    stack = Stack(args)
    rows = []
    try:
        process = viewers(args, "ws", stack.port, 250, args.soak_seconds + 5)
        second = viewers(args, "mjpeg", stack.port, 250, args.soak_seconds + 5)
        step = max(args.soak_seconds // 6, 5)
        for at in range(0, args.soak_seconds + 1, step):
            rows.append([str(at), str(rsskb(stack.hub.pid)), str(descriptors(stack.hub.pid)),
                         str(sum(stack.stats().get("viewers", {}).values()))])
            if at + step <= args.soak_seconds:
                time.sleep(step)
        finish(process)
        finish(second)
    finally:
        stack.close()
    table(f"250 WebSocket and 250 MJPEG viewers for {args.soak_seconds} s", ["second", "hub RSS (kB)",
          "descriptors", "viewers"], rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--viewers", default="1,10,100,500")
    parser.add_argument("--soak-seconds", type=int, default=60)
    parser.add_argument("--only", default="cpu,memory,lag,throttled,abuse,restarts,soak")
    parser.add_argument("--hub")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.viewers = [int(n) for n in args.viewers.split(",")]
    places = {"OrrelinSrv": "server", "OrrelinHub": "hub", "hubviewers": "bench",
              "stampedclip": "tests/links", "linkprobe": "tests/links"}
    args.tool = lambda name: (os.path.abspath(args.hub) if name == "OrrelinHub" and args.hub else
                              os.path.join(args.build, places[name], name))
    only = args.only.split(",")
    if "cpu" in only:
        cpu(args, encodecost(args))
    for name, run in (("memory", memory), ("lag", lag), ("throttled", throttled),
                      ("abuse", abuse), ("restarts", restarts), ("soak", soak)):
        if name in only:
            run(args)


if __name__ == "__main__":
    sys.exit(main())
