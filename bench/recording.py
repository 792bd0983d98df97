"""OrrelinHub's recordings as figures: the real OrrelinSrv streaming a live stamped clip
(bench/hub.py's stack: 640 x 480 at 25 frames a second, each frame drawn from its 40 ms slot of
the monotonic clock, so that stacks started together show the same frames) to the real
OrrelinHub, no viewers.

1. Cost and bytes, one clip at a time (still, noisy, moving), its stacks all at once, each its
   own clip, server and hub:
     none        --motion-threshold 100 and no --data: the hub without events or recording;
     events      its default motion options, no --data: events, nothing kept;
     record      --data DIR (--record events, the default): between events on the still and
                 noisy clips (the run-up kept, nothing encoded), an event under way on the moving
                 one (its clip encoded);
     continuous  --data DIR --record continuous: every picture encoded;
   and beside them ffmpeg encoding the same clip to H.264 in fragmented MP4 (libx264 at the
   hub's settings: -crf 20 as x264enc's pass=qual quantizer=20, veryfast, zerolatency, a
   keyframe every 50 pictures; and at ffmpeg's own preset with -crf 20). Each hub's CPU per
   frame from upstream (utime + stime of the whole process from /proc/PID/stat, every thread,
   those that ended too: an event's encoder threads end with its clip), in JPEG encodes of one
   640 x 480 frame measured in the same run and against "none"; the bytes each data folder and
   ffmpeg's file gained over the run, scaled to an hour.
2. A day of events: the scripted clip with a short period (a ball for SHOWN slots of every
   PERIOD), --motion-end, --runup and --after small, so that an event comes every PERIOD slots,
   to two hubs at once with retention on, one by size (--keep-size) and one by age
   (--keep-days, a minute's worth); sampled every --sample seconds: the events started, stored
   and removed, the hub's VmRSS, open descriptors and threads, and the data folder's files and
   bytes; then the first sample after the first minute against the last.

Everything runs on the processors this process may use (taskset -c 10-14 for the figures).

Usage: recording.py BUILD_DIR [--seconds S] [--clips LIST] [--day-seconds S] [--sample S]
                    [--only LIST]
  --seconds S      length of each clip's measurement, from 12 s after its hubs streamed
                   (default 180)
  --clips LIST     some of: still, noisy, moving (default all)
  --day-seconds S  length of the day of events (default 600)
  --sample S       seconds between the day's samples (default 30)
  --only LIST      some of: cost, day (default both)
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from hub import Stack, descriptors, encodecost, rsskb
from hubcameras import statusfield
from programs import cpuseconds
from ratios import table

WARMUP = 12  # seconds: past an event the hub may find at its start (5 s end, 3 s after)
SHOWN, PERIOD = 8, 40  # slots: the day's ball, 0.32 s of every 1.6 s
DAY_OPTIONS = ("--motion-end", "0.5", "--runup", "1", "--after", "0.5")
KEEP_SIZE = "2M"
KEEP_DAYS = "0.0007"  # about 60 s
FFMPEG_INPUT = ("-f", "rawvideo", "-pixel_format", "bgr24", "-video_size", "640x480",
                "-framerate", "25", "-i", "-")
FFMPEG_OUTPUT = ("-pix_fmt", "yuv420p", "-movflags", "+empty_moov+default_base_moof",
                 "-frag_duration", "1000000", "-f", "mp4")
ENCODERS = (("ffmpeg, the hub's x264 settings",
             ("-c:v", "libx264", "-crf", "20", "-preset", "veryfast", "-tune", "zerolatency",
              "-g", "50", "-maxrate", "8192k", "-bufsize", "4915k")),
            ("ffmpeg, its preset (medium) at -crf 20", ("-c:v", "libx264", "-crf", "20")))
HUBS = (("none", "--motion-threshold 100, no --data", ("--motion-threshold", "100"), False),
        ("events", "events, no --data", (), False),
        ("record", "--data, --record events", (), True),
        ("continuous", "--data, --record continuous", ("--record", "continuous"), True))


def foldersize(folder):
    """Files and bytes under `folder`, whatever is written meanwhile, and the bytes of its top
    level alone (the index: index.sqlite3 and its WAL files)."""
    files = size = top = 0
    for root, _, names in os.walk(folder):
        for name in names:
            try:
                bytes_ = os.stat(os.path.join(root, name)).st_size
            except OSError:
                continue  # removed by retention meanwhile
            files += 1
            size += bytes_
            top += bytes_ if root == folder else 0
    return files, size, top


class Encoder:
    """A stamped clip piped into ffmpeg, writing `path`; stopped by close()."""

    def __init__(self, args, scene, options, path):
        self.path = path
        self.clip = subprocess.Popen([args.tool("stampedclip"), scene], stdout=subprocess.PIPE)
        self.process = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", *FFMPEG_INPUT, *options,
             *FFMPEG_OUTPUT, "-y", path], stdin=self.clip.stdout, stdout=subprocess.DEVNULL)
        self.clip.stdout.close()

    def size(self):
        try:
            return os.path.getsize(self.path)
        except OSError:
            return 0

    def close(self):
        # ffmpeg first: a clip ended mid-frame would have it complain of the partial frame.
        for process in (self.process, self.clip):
            process.kill()
            process.wait()


def started(stack):
    return stack.stats().get("events", {}).get("started", 0)


def runclip(args, scene, folder):
    """One clip's hubs and encoders at once: each hub's CPU seconds and frames over the run, its
    events then, and the bytes each data folder or file gained."""
    stacks, encoders = {}, {}
    try:
        for name, _, hubargs, keeps in HUBS:
            data = ("--data", os.path.join(folder, f"{scene}-{name}")) if keeps else ()
            stacks[name] = Stack(args, clip=(scene,), hubargs=(*hubargs, *data))
        for number, (name, options) in enumerate(ENCODERS):
            encoders[name] = Encoder(args, scene, options,
                                     os.path.join(folder, f"{scene}-ffmpeg{number}.mp4"))
        time.sleep(WARMUP)

        def sample():
            figures = {name: (cpuseconds(stack.hub.pid), stack.messages(), started(stack))
                       for name, stack in stacks.items()}
            for name, _, _, keeps in HUBS:
                if keeps:
                    figures[name] += (foldersize(os.path.join(folder, f"{scene}-{name}"))[1],)
            for name, encoder in encoders.items():
                figures[name] = (cpuseconds(encoder.process.pid), 0, 0, encoder.size())
            return time.monotonic(), figures

        t0, first = sample()
        time.sleep(args.seconds)
        t1, last = sample()
    finally:
        for stack in stacks.values():
            stack.close()
        for encoder in encoders.values():
            encoder.close()
    run = {"seconds": t1 - t0}
    for name in first:
        a, b = first[name], last[name]
        run[name] = {"cpu": b[0] - a[0], "frames": b[1] - a[1], "events": b[2] - a[2],
                     "bytes": b[3] - a[3] if len(a) > 3 else None}
    return run


def cost(args, encode_us):
    folder = tempfile.mkdtemp(prefix="orrelin-recordingbench-")
    try:
        runs = {scene: runclip(args, scene, folder) for scene in args.clips}
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    rows = []
    for scene, run in runs.items():
        base = run["none"]["cpu"] / max(run["none"]["frames"], 1)
        for name, what, _, _ in HUBS:
            figures = run[name]
            per_frame = figures["cpu"] / max(figures["frames"], 1)
            rows.append([scene, what, f"{per_frame * 1e6:.0f}", f"{per_frame * 1e6 / encode_us:.3f}",
                         f"{(per_frame - base) * 1e6 / encode_us:+.3f}", f"{per_frame / base:.2f}",
                         str(figures["frames"]), str(figures["events"])])
        frames = run["none"]["frames"]  # the encoders' frames: those the clip made meanwhile
        for name, _ in ENCODERS:
            per_frame = run[name]["cpu"] / max(frames, 1)
            rows.append([scene, name, f"{per_frame * 1e6:.0f}",
                         f"{per_frame * 1e6 / encode_us:.3f}", "", "", "", ""])
    table(f"CPU per frame of each whole process (all threads, /proc/PID/stat), over "
          f"{args.seconds:g} s from {WARMUP} s after the start, in JPEG encodes of one 640 x 480 "
          f"frame ({encode_us:.0f} us here), against the hub with none of it on the same clip",
          ["clip", "process", "us / frame", "encodes / frame", "beyond none (encodes)",
           "vs none", "frames", "events started"], rows)
    rows = []
    for scene, run in runs.items():
        for name, what in [("record", "OrrelinHub, --record events"),
                           ("continuous", "OrrelinHub, --record continuous"),
                           *((name, name) for name, _ in ENCODERS)]:
            gained = run[name]["bytes"]
            rows.append([scene, what, f"{gained / 1e6:.2f}",
                         f"{gained * 3600 / run['seconds'] / 1e6:.1f}"])
    table(f"Bytes stored, gained over {runs[next(iter(runs))]['seconds']:.0f} s (a data folder: "
          f"its clips, segments, pictures and index) and scaled to an hour",
          ["clip", "writer", "MB in the run", "MB an hour"], rows)


def day(args):
    folder = tempfile.mkdtemp(prefix="orrelin-recordingday-")
    retentions = (("by size", ("--keep-size", KEEP_SIZE, "--keep-days", "0")),
                  ("by age", ("--keep-days", KEEP_DAYS)))
    stacks, samples = {}, []
    try:
        for name, keep in retentions:
            data = os.path.join(folder, name.replace(" ", "-"))
            stacks[name] = (Stack(args, clip=("scripted", SHOWN, PERIOD),
                                  hubargs=("--data", data, *DAY_OPTIONS, *keep)), data)
        begin = time.monotonic()
        while True:
            at = time.monotonic() - begin
            for name, (stack, data) in stacks.items():
                stats = stack.stats()
                kept = stats.get("recordings", {})
                pid = stack.hub.pid
                files, size, index = foldersize(data)
                samples.append((name, at, stats.get("events", {}).get("started", 0),
                                kept.get("events", 0), kept.get("removed", 0), rsskb(pid),
                                descriptors(pid), statusfield(pid, "Threads"), files,
                                size - index, index))
            if at >= args.day_seconds:
                break
            time.sleep(min(args.sample, max(0.0, args.day_seconds - at)))
    finally:
        for stack, _ in stacks.values():
            stack.close()
        shutil.rmtree(folder, ignore_errors=True)
    header = ["retention", "s", "events started", "stored", "removed", "VmRSS (kB)",
              "descriptors", "threads", "files", "clips and pictures (kB)", "index (kB)"]
    table(f"A day of events: the scripted clip, a ball for {SHOWN} slots of every {PERIOD} "
          f"({' '.join(DAY_OPTIONS)}), retention by size (--keep-size {KEEP_SIZE}) and by age "
          f"(--keep-days {KEEP_DAYS}), sampled every {args.sample:g} s",
          header, [[name, f"{at:.0f}", *map(str, rest[:-2]),
                    *(f"{size / 1024:.0f}" for size in rest[-2:])] for name, at, *rest in samples])
    rows = []
    for name, _ in retentions:
        mine = [s for s in samples if s[0] == name]
        first = next((s for s in mine if s[1] >= 60), mine[0])
        last = mine[-1]
        rows.append([name, f"{first[1]:.0f} -> {last[1]:.0f}", f"{last[2] - first[2]}",
                     *(f"{first[i]} -> {last[i]} ({last[i] - first[i]:+d})" for i in (5, 6, 7, 8)),
                     *(f"{first[i] / 1024:.0f} -> {last[i] / 1024:.0f} "
                       f"({(last[i] - first[i]) / 1024:+.0f})" for i in (9, 10))])
    table("The day's first sample after its first minute against its last",
          ["retention", "s", "events meanwhile", "VmRSS (kB)", "descriptors", "threads", "files",
           "clips and pictures (kB)", "index (kB)"], rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=180)
    parser.add_argument("--clips", default="still,noisy,moving")
    parser.add_argument("--day-seconds", type=float, default=600)
    parser.add_argument("--sample", type=float, default=30)
    parser.add_argument("--only", default="cost,day")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.clips = args.clips.split(",")
    places = {"OrrelinSrv": "server", "OrrelinHub": "hub", "stampedclip": "tests/links"}
    args.tool = lambda name: os.path.join(args.build, places[name], name)
    only = args.only.split(",")
    if "cost" in only:
        cost(args, encodecost(args))
    if "day" in only:
        day(args)


if __name__ == "__main__":
    sys.exit(main())
