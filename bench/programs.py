"""Whole-program figures: the real OrrelinSrv and OrrelinCli on loopback, each measured as a whole
process (every thread, utime + stime from /proc/PID/stat), printed as ratios against one JPEG
encoding or decoding of the same frames measured in the same run (absolute times are noise).

Usage: programs.py BUILD_DIR [--programs DIR] [--threads LIST] [--sizes LIST] [--clips LIST]
                   [--displays LIST] [--seconds S] [--no-waiting]
  --programs LIST take OrrelinSrv and OrrelinCli from each DIR of a comma-separated list of DIR
                  or NAME=DIR instead of BUILD_DIR's ("this", copied to BUILD_DIR/programs); each
                  clip's baselines are measured once, and every set streams it in turn, so their
                  figures compare in one run
  --threads LIST  comma-separated OPENCV_FOR_THREADS_NUM values to run the programs with;
                  "own" leaves the variable unset (the default: "own")
  --sizes LIST    comma-separated clip sizes, of 640x480 and 1920x1080 (default: 640x480)
  --clips LIST    comma-separated clips, of still, moving, room and ball, or none (default: all
                  four)
  --displays LIST comma-separated, of headless and Xvfb (default: both)
  --seconds S     length of each measurement (default 10)
  --no-waiting    leave out the waiting figures
  --live LIST     comma-separated ways of reading the live clip's raw pipe, of default (fdsrc's
                  own 4 kB reads) and frame (fdsrc blocksize of one frame), or none (default:
                  default,frame)

Clips: "still" repeats one textured picture; "moving" pans it with fresh camera noise on every
frame (every frame a keyframe); "room" is the run command's room under the snow of a real sensor
(about 1 % of the pixels change each frame); "ball" is that room with its ball crossing it.

Live: "live" is the room under a camera's noise (sigma 1.3 levels) with the ball crossing it, fed
at 25 frames a second as raw frames into the server's standard input and read through
ORRELIN_SOURCE="fdsrc fd=0 ! rawvideoparse ... ! appsink drop=true max-buffers=1 sync=false"
(default settings but the long keyframe period). The server's CPU a frame is split by thread:
its main thread (the capture's pull, the change scan, the budget's encoding, the send), the
pipeline's streaming threads (named element:pad), and any other. Beside it the same clip from a
file, read taken off: the frame's own work ("liveroom": that room without the ball).
"""
import argparse
import itertools
import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from ratios import table

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
SIZES = {"640x480": (640, 480, 100), "1920x1080": (1920, 1080, 50)}  # width, height, frames
WARMUP_MESSAGES = 25    # messages relayed before a measurement starts
BASELINE_RUNS = 2        # each baseline is the least of this many runs: load only adds time
LONG_PERIOD = 1000       # seconds between periodic keyframes while streaming: only the first
STALL_SETTLE_SECONDS = 3  # a reader that stops: time for the connection's buffers to fill
LIVE_FPS = 25            # the live clip's pace into the pipe
LIVE_READS = {"default": "", "frame": " blocksize={frame}"}  # fdsrc's reads of the pipe
LIVE_PIPELINE = ("fdsrc fd=0{reads} ! rawvideoparse width={width} height={height} format=bgr "
                 "framerate=25/1 ! appsink drop=true max-buffers=1 sync=false")


def cpuseconds(pid):
    """CPU seconds used so far by every thread of process `pid`."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def threadseconds(pid):
    """CPU seconds used so far by each thread of process `pid`: {(thread id, name): seconds}."""
    seconds = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:  # the thread ended meanwhile
            continue
        seconds[(int(tid), name)] = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    return seconds


def threadshares(pid, before, after):
    """The CPU seconds between two threadseconds() readings of `pid`, by kind of thread: the main
    thread, the pipeline's streaming threads (GStreamer names them element:pad), and the rest.
    A thread that ended between them is lost: the whole process's figure is taken apart."""
    shares = {"main": 0.0, "pipeline": 0.0, "other": 0.0}
    for (tid, name), seconds in after.items():
        used = seconds - before.get((tid, name), 0.0)
        kind = "main" if tid == pid else "pipeline" if ":" in name else "other"
        shares[kind] += used
    return shares


def freeport():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Relay:
    """Listens for OrrelinCli, connects it to OrrelinSrv and passes the stream through, counting
    the frame messages and the keyframes among them."""

    def __init__(self, serverport):
        self.serverport = serverport
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.messages = 0
        self.keyframes = 0
        self.bytes = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.run, daemon=True).start()

    def counts(self):
        with self.lock:
            return self.messages, self.keyframes, self.bytes

    def run(self):
        client, _ = self.listener.accept()
        upstream = None
        for _ in range(400):  # the server may still be starting
            try:
                upstream = socket.create_connection(("127.0.0.1", self.serverport))
                break
            except OSError:
                time.sleep(0.05)
        if upstream is None:
            return
        pending = bytearray()
        need = 12
        inheader = True
        try:
            while True:
                data = upstream.recv(1 << 20)
                if not data:
                    break
                client.sendall(data)
                with self.lock:
                    self.bytes += len(data)
                pending += data
                while len(pending) >= need:
                    chunk = bytes(pending[:need])
                    del pending[:need]
                    if inheader:
                        size, dim1, dim2 = struct.unpack("<iii", chunk)
                        keyframe = size == -1
                        need = dim1 * dim2 if keyframe else size - 12
                        with self.lock:
                            self.messages += 1
                            self.keyframes += keyframe
                        inheader = need == 0
                        if inheader:
                            need = 12
                    else:
                        inheader = True
                        need = 12
        except OSError:
            pass


class Silent:
    """A server that accepts one client and never sends it anything."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.connected = threading.Event()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        self.client, _ = self.listener.accept()
        self.connected.set()


class Run:
    """The programs of one measurement, in working directories of their own."""

    def __init__(self, args, display, threads):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="orrelin-programs-")
        self.env = {k: v for k, v in threadenvironment(threads).items()
                    if k not in ("DISPLAY", "QT_QPA_PLATFORM")}
        if display:
            self.env["DISPLAY"] = display
        self.processes = []

    def start(self, program, settings, extra=None, stdin=None):
        workdir = os.path.join(self.dir, program)
        os.makedirs(workdir, exist_ok=True)
        with open(os.path.join(workdir, program + ".txt"), "w") as f:
            f.write(settings)
        env = dict(self.env, **(extra or {}))
        process = subprocess.Popen([os.path.join(self.args.programs, program)], cwd=workdir,
                                   env=env, stdin=stdin, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def server(self, clip, port, period, stdin=None):
        return self.start("OrrelinSrv", f"0\n640\n480\n3\n4\n{period}\n95\n0\n0\n{port}\n",
                          {"ORRELIN_SOURCE": clip}, stdin)

    def client(self, width, height, port):
        return self.start("OrrelinCli", f"{width}\n{height}\n0\n127.0.0.1\n{port}\n")

    def close(self):
        for process in self.processes:
            process.kill()
            process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def waitfor(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def stream(args, display, threads, clip, width, height):
    """Server and client streaming `clip` through a relay: per-frame CPU of each, frames a second,
    the share of keyframes and bytes a frame."""
    run = Run(args, display, threads)
    try:
        port = freeport()
        relay = Relay(port)
        server = run.server(clip, port, LONG_PERIOD)
        client = run.client(width, height, relay.port)
        if not waitfor(lambda: relay.counts()[0] >= WARMUP_MESSAGES, 30):
            raise RuntimeError(f"no stream from {clip}")
        start = (time.monotonic(), cpuseconds(server.pid), cpuseconds(client.pid), relay.counts())
        time.sleep(args.seconds)
        end = (time.monotonic(), cpuseconds(server.pid), cpuseconds(client.pid), relay.counts())
        frames = end[3][0] - start[3][0]
        return {"server": (end[1] - start[1]) / frames, "client": (end[2] - start[2]) / frames,
                "fps": frames / (end[0] - start[0]),
                "keyframes": (end[3][1] - start[3][1]) / frames,
                "bytes": (end[3][2] - start[3][2]) / frames}
    finally:
        run.close()


class Feeder:
    """Writes the bare frames of `path` (width x height x 3 bytes each, looping) into `pipe` at
    LIVE_FPS frames a second, as a camera's raw pipe delivers them, until closed."""

    def __init__(self, path, framebytes, pipe):
        with open(path, "rb") as f:
            data = f.read()
        self.frames = [data[i:i + framebytes] for i in range(0, len(data), framebytes)]
        self.pipe = pipe
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        due = time.monotonic()
        for frame in itertools.cycle(self.frames):
            if self.stopped.is_set():
                return
            try:
                os.write(self.pipe.fileno(), frame)  # the whole frame, as one write of a camera tool
            except OSError:
                return
            due += 1 / LIVE_FPS
            time.sleep(max(0.0, due - time.monotonic()))

    def close(self):
        self.stopped.set()
        self.thread.join()


def livestream(args, frames, reads, width, height):
    """The server streaming the live clip's bare frames `frames` from its standard input through
    the pipeline with fdsrc's `reads`, to a reader through a relay: its CPU a frame by kind of
    thread (threadshares()), frames a second and bytes a frame."""
    run = Run(args, None, "own")
    feeder = None
    try:
        port = freeport()
        relay = Relay(port)
        pipeline = LIVE_PIPELINE.format(reads=LIVE_READS[reads].format(frame=width * height * 3),
                                        width=width, height=height)
        server = run.server(pipeline, port, LONG_PERIOD, subprocess.PIPE)
        feeder = Feeder(frames, width * height * 3, server.stdin)
        client = run.client(width, height, relay.port)
        if not waitfor(lambda: relay.counts()[0] >= WARMUP_MESSAGES, 30):
            raise RuntimeError(f"no stream from the live pipe ({reads})")
        start = (time.monotonic(), threadseconds(server.pid), relay.counts())
        time.sleep(args.seconds)
        end = (time.monotonic(), threadseconds(server.pid), relay.counts())
        count = end[2][0] - start[2][0]
        shares = threadshares(server.pid, start[1], end[1])
        return {"shares": {k: v / count for k, v in shares.items()},
                "fps": count / (end[0] - start[0]), "bytes": (end[2][2] - start[2][2]) / count}
    finally:
        if feeder is not None:
            feeder.close()
        run.close()


def liverows(args, tool, clips, programsets, reads):
    """The live clip's rows for each program set, headless: from a file with the read taken
    off (without the ball, then with it), then through the raw pipe in each of the ways `reads`,
    in JPEG encodes of its frame measured in the same run."""
    size = "640x480"
    width, height, _ = SIZES[size]
    clip = writeclip(tool, clips, "live", size)
    room = writeclip(tool, clips, "liveroom", size)
    frames = writeclip(tool, clips, "live", size, ".bgr")
    base = framecost(args, clip, "own")
    encode = base["encode_us"] / 1e6
    rows = []
    for programs, args.programs in programsets:
        for name, path in (("file without the ball", room), ("file", clip)):
            s = stream(args, None, "own", path, width, height)
            rows.append([programs, f"{name}, read taken off", f"{s['fps']:.1f}",
                         f"{s['bytes'] / 1000:.1f}",
                         f"{(s['server'] - base['read_us'] / 1e6) / encode:.2f}", "", "", "",
                         f"{base['encode_us']:.0f}"])
        for way in reads:
            live = livestream(args, frames, way, width, height)
            shares = live["shares"]
            rows.append([programs, f"pipe, fdsrc {way} reads", f"{live['fps']:.1f}",
                         f"{live['bytes'] / 1000:.1f}", f"{sum(shares.values()) / encode:.2f}",
                         f"{shares['main'] / encode:.2f}", f"{shares['pipeline'] / encode:.2f}",
                         f"{shares['other'] / encode:.2f}", f"{base['encode_us']:.0f}"])
    return rows


def idleclient(args, display, threads):
    """Share of a core the client uses while connected to a server that sends nothing."""
    run = Run(args, display, threads)
    try:
        silent = Silent()
        client = run.client(640, 480, silent.port)
        if not silent.connected.wait(30):
            raise RuntimeError("the client never connected")
        time.sleep(1)
        t0, c0 = time.monotonic(), cpuseconds(client.pid)
        time.sleep(args.seconds)
        return (cpuseconds(client.pid) - c0) / (time.monotonic() - t0)
    finally:
        run.close()


def stalledserver(args, display, threads, clip):
    """Share of a core the server uses while its client has stopped reading, measured before
    the server gives that client up."""
    run = Run(args, display, threads)
    try:
        port = freeport()
        # The default period: a keyframe a second fills the connection while deltas would not.
        server = run.server(clip, port, 1)
        reader = None
        deadline = time.monotonic() + 30
        while reader is None:
            attempt = socket.socket()
            # A small receive buffer, so the server's writes stop soon after the reads do.
            attempt.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            if attempt.connect_ex(("127.0.0.1", port)) == 0:
                reader = attempt
            elif time.monotonic() > deadline:
                raise RuntimeError("the server never listened")
            else:
                attempt.close()
                time.sleep(0.05)
        time.sleep(STALL_SETTLE_SECONDS)
        seconds = min(args.seconds, 10 - STALL_SETTLE_SECONDS - 1)
        t0, c0 = time.monotonic(), cpuseconds(server.pid)
        time.sleep(seconds)
        share = (cpuseconds(server.pid) - c0) / (time.monotonic() - t0)
        reader.close()
        return share
    finally:
        run.close()


class VirtualDisplay:
    """An Xvfb display of this run's own, on the first free display number."""

    def __init__(self):
        for number in range(140, 240):
            if not os.path.exists(f"/tmp/.X11-unix/X{number}") and \
                    not os.path.exists(f"/tmp/.X{number}-lock"):
                self.name = f":{number}"
                self.process = subprocess.Popen(
                    ["Xvfb", self.name, "-screen", "0", "4000x1200x24", "-nolisten", "tcp"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if waitfor(lambda: os.path.exists(f"/tmp/.X11-unix/X{number}"), 10):
                    return
                self.process.kill()
        raise RuntimeError("no virtual display")

    def close(self):
        self.process.terminate()
        self.process.wait()


def threadenvironment(threads):
    env = {k: v for k, v in os.environ.items() if k != "OPENCV_FOR_THREADS_NUM"}
    if threads != "own":
        env["OPENCV_FOR_THREADS_NUM"] = threads
    return env


def framecost(args, clip, threads):
    """Per-frame CPU microseconds of the source read, a JPEG encode and a decode of `clip`, with
    OpenCV's threads as the programs have them; the least of a few runs."""
    runs = []
    for _ in range(BASELINE_RUNS):
        out = subprocess.run(
            [os.path.join(args.build, "bench", "orrelin_framecost"), "measure", clip],
            capture_output=True, text=True, check=True, env=threadenvironment(threads)).stdout
        runs.append({k: float(v) for k, v in (line.split() for line in out.splitlines())})
    return {k: min(run[k] for run in runs) for k in runs[0]}


def drawroom(path, width, height):
    """The run command's room (its ImageMagick drawing, at 640 x 480, scaled to the size) as the
    picture file `path`."""
    sx, sy = width / 640, height / 480
    shapes = [("#3b4a5a", "rectangle 60,60 250,200"), ("#9fb8c8", "rectangle 70,70 240,190"),
              ("#6b4a2b", "rectangle 330,300 600,330"), ("#6b4a2b", "rectangle 345,330 360,460"),
              ("#6b4a2b", "rectangle 570,330 585,460"), ("#2f5f3f", "circle 460,260 460,300")]
    command = ["convert", "-size", f"{width}x{height}", "-seed", "7", "plasma:tan-grey35",
               "-blur", "0x1", "-modulate", "100,35"]
    for colour, shape in shapes:
        command += ["-fill", colour, "-draw", f"scale {sx},{sy} {shape}"]
    subprocess.run(command + ["-attenuate", "0.4", "+noise", "Gaussian", path], check=True)


def writeclip(tool, clips, motion, size, kind=".avi"):
    """The clip `motion` at `size`, written once into the folder `clips` as uncompressed video
    (`kind` ".avi") or bare frames (".bgr"); its path."""
    width, height, frames = SIZES[size]
    clip = os.path.join(clips, f"{motion}-{size}{kind}")
    if not os.path.exists(clip):
        extra = []
        if motion in ("room", "ball", "liveroom", "live"):
            room = os.path.join(clips, f"room-{size}.png")
            if not os.path.exists(room):
                drawroom(room, width, height)
            extra = [room]
        subprocess.run([tool, "write", clip, motion, str(width), str(height), str(frames)] +
                       extra, check=True)
    return clip


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--programs")
    parser.add_argument("--threads", default="own")
    parser.add_argument("--sizes", default="640x480")
    parser.add_argument("--clips", default="still,moving,room,ball")
    parser.add_argument("--displays", default="headless,Xvfb")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--no-waiting", action="store_true")
    parser.add_argument("--live", default="default,frame")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    # The build's own programs, always copied to BUILD_DIR/programs so that a later run can name
    # them beside others.
    own = os.path.join(args.build, "programs")
    os.makedirs(own, exist_ok=True)
    for program, folder in (("OrrelinSrv", "server"), ("OrrelinCli", "client")):
        shutil.copy(os.path.join(args.build, folder, program), own)
    programsets = [("this", own)]
    if args.programs is not None:
        programsets = [(name, os.path.abspath(folder)) for name, folder in
                       (item.split("=", 1) if "=" in item else (item, item)
                        for item in args.programs.split(","))]
    threadlist = args.threads.split(",")
    clips = os.path.join(args.build, "clips")
    os.makedirs(clips, exist_ok=True)
    tool = os.path.join(args.build, "bench", "orrelin_framecost")

    display = VirtualDisplay()
    try:
        rows = []
        for size in args.sizes.split(","):
            width, height, _ = SIZES[size]
            for motion in [clip for clip in args.clips.split(",") if clip != "none"]:
                clip = writeclip(tool, clips, motion, size)
                bases = {threads: framecost(args, clip, threads) for threads in threadlist}
                for shown, name in ((None, "headless"), (display.name, "Xvfb")):
                    if name not in args.displays.split(","):
                        continue
                    for (programs, args.programs), threads in itertools.product(programsets,
                                                                                threadlist):
                        base = bases[threads]
                        s = stream(args, shown, threads, clip, width, height)
                        server = (s["server"] * 1e6 - base["read_us"]) / base["encode_us"]
                        client = s["client"] * 1e6 / base["decode_us"]
                        rows.append([size, motion, name, programs, threads, f"{s['fps']:.1f}",
                                     f"{s['keyframes']:.2f}", f"{s['bytes'] / 1000:.1f}",
                                     f"{server:.2f}", f"{client:.2f}",
                                     f"{s['client'] * s['fps'] * 100:.1f} %",
                                     f"{base['encode_us']:.0f}", f"{base['read_us']:.0f}"])
        if rows:
            table("Whole programs streaming a clip (server: CPU per frame less the source read, in "
                  "JPEG encodes of the frame; client: CPU per frame in JPEG decodes)",
                  ["size", "clip", "display", "programs", "threads", "frames/s", "keyframes",
                   "kB a frame",
                   "server / encode", "client / decode", "client core", "encode us", "read us"], rows)
        reads = [way for way in args.live.split(",") if way != "none"]
        if reads:
            table("The live clip at 640x480, headless: server CPU a frame in JPEG encodes of the "
                  "frame, whole process and by thread",
                  ["programs", "source", "frames/s", "kB a frame", "server / encode",
                   "main thread", "pipeline threads", "other threads", "encode us"],
                  liverows(args, tool, clips, programsets, reads))
        if args.no_waiting:
            return

        rows = []
        still = os.path.join(clips, "still-640x480.avi")
        for shown, name in ((None, "headless"), (display.name, "Xvfb")):
            for (programs, args.programs), threads in itertools.product(programsets, threadlist):
                idle = idleclient(args, shown, threads)
                stalled = stalledserver(args, shown, threads, still) if os.path.exists(still) \
                    else float("nan")
                rows.append([name, programs, threads, f"{idle * 100:.1f} %",
                             f"{stalled * 100:.1f} %"])
        table("Waiting (share of one core)", ["display", "programs", "threads",
                                              "client, no data comes",
                                              "server, client stopped reading"], rows)
    finally:
        display.close()


if __name__ == "__main__":
    main()
