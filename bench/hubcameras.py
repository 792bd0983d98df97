"""Many cameras in one OrrelinHub against one hub a camera: N real OrrelinSrv servers (16 by
default), each on a live stamped clip of its own (640 x 480 at 25 frames a second, bench/hub.py's
stack), served first by N hubs of one camera each (--upstream) and then by one hub with all N
cameras (--camera NAME=HOST:PORT), every camera read by one MJPEG and one WebSocket viewer
(bench/hubviewers, which reads the frame stamps of the viewer's pictures). Both halves run on the
same servers in one run, so that their figures compare: the hubs' CPU per camera-frame (every
thread of every hub, utime + stime from /proc), also in JPEG encodes of one frame of the same
scene measured in the same run; their memory (VmRSS and Pss of the whole processes); and each
camera's lag from the frame's making to the viewer's picture (median and 90 %); beside them, how
busy the chosen processors were (everything on them: this run's servers and viewers, and any other
work of the machine's), which the lag depends on. Every hub encodes its MJPEG at its default
quality, the one a camera gets when none is given.

Usage: hubcameras.py BUILD_DIR [--cameras N] [--seconds S] [--cpus LIST] [--only LIST]
  --cameras N   servers and cameras (default 16)
  --seconds S   length of each half's viewers' run, the CPU measured from 2 s in to 1 s before
                its end (default 12)
  --cpus LIST   the processors everything runs on, as taskset takes them (default 2-9: 8 cores,
                leaving 0 and 1 to timing measurements; all of this process's when none of them
                is available)
  --only LIST   some of: separate, one (default both)
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from hub import QUALITY, Stack, encodecost, finish, listening, measure, viewers
from programs import freeport, waitfor
from ratios import table

CLIP_FPS = 25


def processors(text):
    """The processors of a taskset-style list ("2-9", "2,4-6")."""
    chosen = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        chosen.update(range(int(first), int(last or first) + 1))
    return chosen


def statusfield(pid, name):
    """A number of /proc/PID/status (VmRSS, Threads) or smaps_rollup (Pss), in its own unit."""
    source = "smaps_rollup" if name == "Pss" else "status"
    with open(f"/proc/{pid}/{source}") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def jiffies(cpus):
    """Busy and all jiffies of processors `cpus` so far, from /proc/stat (every process's, ours
    and the machine's other work)."""
    busy = total = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus:
                counts = list(map(int, fields[:8]))
                total += sum(counts)
                busy += sum(counts) - counts[3] - counts[4]  # less idle and iowait
    return busy, total


def fetchjson(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as answer:
            return json.load(answer)
    except (OSError, ValueError):
        return {}


class Hubs:
    """One hub with a camera for each server ("one"), or a hub for each server ("separate"),
    in a working directory of their own; each camera as a viewer finds it."""

    def __init__(self, args, mode, servers):
        self.dir = tempfile.mkdtemp(prefix="orrelin-hubcameras-")
        self.processes = []
        self.cameras = []  # (name, port, path prefix of its stream and stats)
        names = [f"camera{i + 1}" for i in range(len(servers))]
        try:
            if mode == "one":
                port = self.spawn(args, [option for name, server in zip(names, servers)
                                         for option in ("--camera",
                                                        f"{name}=127.0.0.1:{server.serverport}")])
                self.cameras = [(name, port, f"/cam/{name}") for name in names]
            else:
                for name, server in zip(names, servers):
                    port = self.spawn(args, ["--upstream", f"127.0.0.1:{server.serverport}"])
                    self.cameras.append((name, port, ""))
            if not waitfor(self.streaming, 60):
                raise RuntimeError(f"The hubs never streamed every camera: {self.laststate()}.")
        except BaseException:
            self.close()
            raise

    def spawn(self, args, cameraoptions):
        """Starts a hub on a port of its own and returns the port; a hub that ends at once ends
        the run with its own message."""
        log = os.path.join(self.dir, f"hub{len(self.processes)}.txt")
        port = freeport()
        with open(log, "w") as out:
            process = subprocess.Popen(
                [args.tool("OrrelinHub"), "--listen", f"127.0.0.1:{port}", *cameraoptions],
                cwd=self.dir, stdout=out, stderr=subprocess.STDOUT)
        self.processes.append(process)
        if not waitfor(lambda: process.poll() is not None or listening(port), 20):
            raise RuntimeError(f"OrrelinHub never listened on 127.0.0.1:{port}.")
        if process.poll() is not None:
            with open(log) as f:
                said = f.read().strip().splitlines()
            raise RuntimeError(f"OrrelinHub ended at start with {process.returncode}: "
                               f"{said[0] if said else 'no message'}")
        return port

    def stats(self, camera):
        name, port, prefix = camera
        return fetchjson(port, prefix + "/stats.json")

    def states(self):
        return [self.stats(camera).get("upstream", {}).get("state") for camera in self.cameras]

    def streaming(self):
        return all(state == "streaming" for state in self.states())

    def laststate(self):
        return ", ".join(f"{c[0]} {s}" for c, s in zip(self.cameras, self.states()))

    def frames(self):
        """Messages from upstream so far, every camera's together."""
        total = 0
        for camera in self.cameras:
            m = self.stats(camera).get("messages", {})
            total += m.get("keyframes", 0) + m.get("deltas", 0)
        return total

    def pids(self):
        return [process.pid for process in self.processes]

    def total(self, field):
        return sum(statusfield(pid, field) for pid in self.pids())

    def close(self):
        for process in self.processes:
            process.kill()
            process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def half(args, mode, servers):
    """One half's figures: the hubs started, every camera's two viewers run for args.seconds
    while the hubs' CPU is measured, then stopped."""
    hubs = Hubs(args, mode, servers)
    try:
        time.sleep(1)  # every camera's first pictures in, before the memory without viewers
        quiet = (hubs.total("VmRSS"), hubs.total("Pss"))
        busy0, total0 = jiffies(args.cpus)
        runs = []
        for name, port, prefix in hubs.cameras:
            for kind, path in (("mjpeg", "/stream.mjpg"), ("ws", "/ws")):
                runs.append((name, kind, viewers(args, kind, port, 1, args.seconds, "--lag",
                                                 "--path", prefix + path)))
        perframe, kernel, rate = measure(hubs.pids(), args.seconds, hubs.frames)
        watched = (hubs.total("VmRSS"), hubs.total("Pss"))
        threads = hubs.total("Threads")
        busy1, total1 = jiffies(args.cpus)
        lags = {}
        for name, kind, process in runs:
            lags[name, kind] = finish(process)
    finally:
        hubs.close()
    return {"perframe": perframe, "kernel": kernel, "rate": rate, "quiet": quiet,
            "watched": watched, "threads": threads, "lags": lags,
            "processes": len(hubs.processes),
            "busy": (busy1 - busy0) / max(total1 - total0, 1)}


def label(args, mode):
    n = args.cameras
    return f"one hub, {n} cameras" if mode == "one" else f"{n} hubs, one camera each"


def report(args, figures, encode_us):
    base = figures.get("separate")
    rows = []
    for mode, f in figures.items():
        fewest = min(int(v.get("fast_pictures_median", "0")) for v in f["lags"].values())
        rows.append([label(args, mode), f"{f['rate']:.0f}", f"{f['perframe'] * 1e6:.0f}",
                     f"{f['perframe'] * 1e6 / encode_us:.2f}",
                     f"{f['perframe'] / base['perframe']:.2f}x" if base else "-",
                     f"{f['kernel'] / f['perframe'] * 100:.0f} %", str(f["threads"]),
                     str(fewest), f"{f['busy'] * 100:.0f} %"])
    table(f"Hub CPU per camera-frame with one MJPEG and one WebSocket viewer a camera, "
          f"{args.seconds:g} s (every hub's threads; a JPEG encode of one 640 x 480 frame at "
          f"quality {QUALITY}, the servers' default, is {encode_us:.0f} us here)",
          ["hubs", "camera-frames/s", "us / camera-frame", "encodes / camera-frame",
           "vs one hub a camera", "in the kernel", "threads", "fewest pictures a viewer",
           f"the {len(args.cpus)} processors busy"], rows)

    rows = []
    for mode, f in figures.items():
        rows.append([label(args, mode), str(f["processes"]),
                     *(f"{kb / 1024:.1f}" for kb in (*f["quiet"], *f["watched"])),
                     f"{f['watched'][0] / base['watched'][0]:.2f}x / "
                     f"{f['watched'][1] / base['watched'][1]:.2f}x" if base else "-"])
    table("Hub memory, every hub process together (MB; Pss shares the pages the processes share "
          "between them)", ["hubs", "processes", "RSS, no viewers", "Pss, no viewers",
                            f"RSS, {2 * args.cameras} viewers", f"Pss, {2 * args.cameras} viewers",
                            "vs one hub a camera, RSS / Pss"], rows)

    header = ["camera"]
    for mode in figures:
        header += [f"{label(args, mode)}: MJPEG", f"{label(args, mode)}: WebSocket"]
    rows = []
    for i in range(args.cameras):
        name = f"camera{i + 1}"
        row = [name]
        for f in figures.values():
            for kind in ("mjpeg", "ws"):
                lag = f["lags"][name, kind]
                row.append(f"{lag['lag_median_ms']} / {lag['lag_p90_ms']}")
        rows.append(row)
    row = ["all: median of medians / most 90 %"]
    for f in figures.values():
        for kind in ("mjpeg", "ws"):
            medians = sorted(float(f["lags"][c, k]["lag_median_ms"])
                             for (c, k) in f["lags"] if k == kind)
            worst = max(float(f["lags"][c, k]["lag_p90_ms"]) for (c, k) in f["lags"] if k == kind)
            row.append(f"{medians[len(medians) // 2]:.1f} / {worst:.1f}")
    rows.append(row)
    table("Lag per camera, ms from the frame's making (its stamp, in 40 ms slots) to the viewer's "
          "picture (MJPEG decoded, WebSocket applied): median / 90 %", header, rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--cameras", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=12)
    parser.add_argument("--cpus", default="2-9")
    parser.add_argument("--only", default="separate,one")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    places = {"OrrelinSrv": "server", "OrrelinHub": "hub", "hubviewers": "bench",
              "stampedclip": "tests/links"}
    args.tool = lambda name: os.path.join(args.build, places[name], name)
    allowed = os.sched_getaffinity(0)
    args.cpus = processors(args.cpus) & allowed or allowed
    os.sched_setaffinity(0, args.cpus)  # the servers, hubs and viewers start from here
    print(f"On processors {','.join(map(str, sorted(args.cpus)))}: {args.cameras} servers at "
          f"640 x 480, {CLIP_FPS} frames a second each")

    encode_us = encodecost(args)

    servers = []
    figures = {}
    try:
        for _ in range(args.cameras):
            servers.append(Stack(args, mode="server"))
        for mode in ("separate", "one"):
            if mode in args.only.split(","):
                figures[mode] = half(args, mode, servers)
    except RuntimeError as error:
        print(error)
        return 1
    finally:
        for server in servers:
            server.close()
    report(args, figures, encode_us)


if __name__ == "__main__":
    sys.exit(main())
