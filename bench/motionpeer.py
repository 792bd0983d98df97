"""OrrelinHub's motion events beside a peer's: Debian's `motion` (4.5.1) reading the hub's MJPEG
stream as a network camera, on the same live stamped clip (bench/hub.py's stack: the real
OrrelinSrv streaming 640 x 480 at 25 frames a second, each frame written at the start of its
40 ms slot of the monotonic clock, to the real OrrelinHub at --quality 95).

For each clip, three stacks at once, each with its own clip, server and hub (the clip's frames
come from the clock's slots, so the three show the ball in the same slots):
  told     the hub with its default motion options (0.5 %, 3 frames, 5 s), its events read from
           /events/live, and two `motion` processes reading its /stream.mjpg (the hub encodes
           each picture once for both), their events told by their on_event_start and
           on_event_end commands writing a line into a FIFO of each, read here;
  alone    the hub with its default options and an /events/live reader, no other viewer: what
           the hub's own events cost;
  baseline the hub with the threshold out of reach (--motion-threshold 100) and no viewer: the
           hub without events, against which every process's CPU is given.

Clips: "scripted" (the noisy room, the ball there for 1 s of every 8: each event has ended before
the next ball), counted from the first ball after every detector is idle, for --events balls;
"noisy" (the room under camera noise, no motion at all) and "snowy" (under sensor snow) for
--seconds, every event there false. Events found, missed and false are matched as
bench/events.py does; the onset delay runs from the slot of the ball's first frame to the
event's start as each system tells it (its /events/live line, its command's line), all
needing 3 frames in a row. CPU: every thread's run time (/proc/PID/task/*/schedstat) of each
whole process over the counted part of the run (`motion`'s commands are short processes of
their own, not counted).

`motion` runs as plain processes of this run's own (never the system's service), each with a
config file written into a temporary folder (its own target_dir, no picture or movie output,
its web control and stream ports off, daemon off), stopped by their PIDs. Their settings beside
the hub's: threshold 1536 pixels (0.5 % of 640 x 480; its default is 1500),
minimum_motion_frames 3, event_gap 5, framerate 25 (the stream's; its default 15 would skip
frames), no despeckle filter, smart mask or light switch filter (its defaults), and
  motion              its default noise handling: noise_level 32 with noise_tune on;
  motion, noise 16    noise_tune off and noise_level 16, below the luminance contrast of the
                      ball against the room (23 to 56 levels along its path) and well above the
                      clip's camera noise (one level).

Everything runs on processors 2-14 (those of them this process may use).

Usage: motionpeer.py BUILD_DIR [--clips LIST] [--events N] [--seconds S]
  --clips LIST    some of: scripted, noisy, snowy (default scripted,noisy)
  --events N      scripted balls counted (default 20, 8 s each)
  --seconds S     length of a still clip's run (default 600: the figures' 10 minutes)
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from events import PERIOD, SHOWN, SLOT, Arrivals, figures, match, runseconds
from hub import Stack
from programs import waitfor
from ratios import table

CPUS = set(range(2, 15))
MOTION = "motion"
PIXELS = 640 * 480
# Seconds from motion's connection to the camera to its first counted ball or second: with
# noise_tune off it starts an event of its own 4 s after it connects, while its reference
# picture forms.
SETTLE = 10
THRESHOLD = 0.5  # percent: the hub's default --motion-threshold, and motion's in pixels
PEERS = (("motion", "noise_level 32\nnoise_tune on"),  # its default noise handling
         ("motion, noise 16", "noise_level 16\nnoise_tune off"))
MOTION_SETTINGS = """\
daemon off
setup_mode off
log_level 6
log_file {folder}/motion.log
target_dir {folder}/target
netcam_url {url}
framerate 25
threshold {threshold}
{noise}
smart_mask_speed 0
lightswitch_percent 0
minimum_motion_frames 3
event_gap 5
pre_capture 0
post_capture 0
picture_output off
movie_output off
webcontrol_port 0
stream_port 0
on_event_start echo start %v > {fifo}
on_event_end echo end %v > {fifo}
"""


class Peer:
    """Debian's motion reading `url` as a network camera, in the folder `folder`, stopped by
    close(); `told` holds the lines its event commands wrote, each with its arrival time."""

    def __init__(self, url, folder, noise):
        os.makedirs(os.path.join(folder, "target"))
        fifo = os.path.join(folder, "told")
        os.mkfifo(fifo)
        # Read and write ends at once: the FIFO never ends as each command closes it.
        self.told = Arrivals(open(os.open(fifo, os.O_RDWR), "r"))
        settings = os.path.join(folder, "motion.conf")
        with open(settings, "w") as f:
            f.write(MOTION_SETTINGS.format(
                folder=folder, url=url, fifo=fifo, threshold=round(PIXELS * THRESHOLD / 100),
                noise=noise))
        self.log = os.path.join(folder, "motion.log")
        self.connected = None  # the time.monotonic() at which it was first seen connected
        self.process = subprocess.Popen([MOTION, "-n", "-c", settings], cwd=folder,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def watching(self):
        """Whether motion has opened the camera and takes its pictures."""
        if self.connected is None:
            try:
                with open(self.log, errors="replace") as f:
                    # netcam_rtsp_connect's "Camera (NAME) connected"
                    if ") connected" in f.read():
                        self.connected = time.monotonic()
            except OSError:
                pass
        return self.connected is not None

    def starts(self):
        return [at for at, line in self.told.lines if line.startswith("start")]

    def idle(self):
        """Whether motion has settled (SETTLE) and every event it started has ended."""
        if time.monotonic() < self.connected + SETTLE:
            return False
        lines = [line for _, line in self.told.lines]
        return sum(line.startswith("start") for line in lines) == \
            sum(line.startswith("end") for line in lines)

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def livestarts(stack):
    """A reader of the hub's /events/live: the arrival times of its event starts so far."""
    live = Arrivals(urllib.request.urlopen(f"http://127.0.0.1:{stack.port}/events/live",
                                           timeout=3600))
    return lambda: live.starts(lambda line: line[6:] if line.startswith("data: ") else None)


def runclip(args, scene):
    """One clip's three stacks and the peers, counted as the module's docstring says: the events
    each detector started in the counted window (and the scripted onsets), and each process's
    share of a core over it."""
    clip = (scene, SHOWN, PERIOD) if scene == "scripted" else (scene,)
    folder = tempfile.mkdtemp(prefix="orrelin-motionpeer-")
    stacks, peers = {}, {}
    try:
        stacks["told"] = Stack(args, clip=clip)
        stacks["alone"] = Stack(args, clip=clip)
        stacks["baseline"] = Stack(args, clip=clip, hubargs=("--motion-threshold", "100"))
        starts = {"hub": livestarts(stacks["told"]), "alone": livestarts(stacks["alone"])}
        for number, (name, noise) in enumerate(PEERS):
            peers[name] = Peer(f"http://127.0.0.1:{stacks['told'].port}/stream.mjpg",
                               os.path.join(folder, f"motion{number}"), noise)
            starts[name] = peers[name].starts
        for peer in peers.values():
            if not waitfor(peer.watching, 60):
                raise RuntimeError(f"motion never opened the hub's MJPEG stream (its log: "
                                   f"{peer.log})")

        def idle():
            return all(peer.idle() for peer in peers.values()) and all(
                stacks[name].stats().get("events", {}).get("motion") == 0
                for name in ("told", "alone"))

        # From the first ball after any event that a detector found at its start has ended.
        if not waitfor(idle, 60):
            raise RuntimeError("the detectors never came to rest")
        if scene == "scripted":
            first = (int(time.monotonic() / SLOT) // PERIOD + 1) * PERIOD
            onsets = [(first + n * PERIOD) * SLOT for n in range(args.events)]
            begin, end = onsets[0], onsets[-1] + PERIOD * SLOT
        else:
            onsets = []
            begin = time.monotonic()
            end = begin + args.seconds
        time.sleep(max(0.0, begin - time.monotonic()))
        pids = {name: stacks[name].hub.pid for name in ("baseline", "alone", "told")}
        pids.update({name: peer.process.pid for name, peer in peers.items()})
        t0, c0 = time.monotonic(), {name: runseconds(pid) for name, pid in pids.items()}
        m0 = stacks["told"].messages()
        time.sleep(max(0.0, end - time.monotonic()))
        t1, c1 = time.monotonic(), {name: runseconds(pid) for name, pid in pids.items()}
        stats = stacks["told"].stats()
        counted = {name: [t for t in told() if begin <= t < end] for name, told in starts.items()}
    finally:
        for peer in peers.values():
            peer.close()
        for stack in stacks.values():
            stack.close()
        shutil.rmtree(folder, ignore_errors=True)
    messages = stats.get("messages", {})
    return {"onsets": onsets, "starts": counted, "seconds": t1 - t0,
            "shares": {name: (c1[name] - c0[name]) / (t1 - t0) for name in pids},
            "messages": messages.get("keyframes", 0) + messages.get("deltas", 0) - m0,
            "skipped": stats.get("skipped", {}).get("mjpeg", "?")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--clips", default="scripted,noisy")
    parser.add_argument("--events", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=600)
    args = parser.parse_args()
    if shutil.which(MOTION) is None:
        print("motionpeer: Debian's motion is missing (apt-get install motion); nothing measured.",
              file=sys.stderr)
        return 1
    args.build = os.path.abspath(args.build)
    places = {"OrrelinSrv": "server", "OrrelinHub": "hub", "stampedclip": "tests/links"}
    args.tool = lambda name: os.path.join(args.build, places[name], name)
    os.sched_setaffinity(0, CPUS & os.sched_getaffinity(0) or os.sched_getaffinity(0))
    runs = {scene: runclip(args, scene) for scene in args.clips.split(",")}
    systems = [("hub", "OrrelinHub (its /events/live)")] + [
        (name, f"{name} (its on_event_start command)") for name, _ in PEERS]

    if "scripted" in runs:
        run, rows = runs["scripted"], []
        for name, system in systems:
            delays, missed, unexplained = match(run["onsets"], run["starts"][name], lead=0)
            rows.append([system, str(len(run["onsets"])), str(len(delays)), str(missed),
                         str(unexplained), *figures(delays)])
        table("The scripted clip: balls shown, events found for them, missed and false, and the "
              "onset delay from the slot of the ball's first frame to the event's start as each "
              "system tells it (each starts with the third frame in a row)",
              ["system", "balls", "events found", "missed", "false", "onset median (ms)",
               "onset 90 % (ms)"], rows)
    still = [scene for scene in runs if scene != "scripted"]
    if still:
        table("False events on still clips: every event each system started",
              ["clip", "minutes", "frames", *(system for _, system in systems)],
              [[scene, f"{runs[scene]['seconds'] / 60:.1f}", str(runs[scene]["messages"]),
                *(str(len(runs[scene]["starts"][name])) for name, _ in systems)]
               for scene in still])
    rows = []
    for scene, run in runs.items():
        processes = [("baseline", "OrrelinHub, --motion-threshold 100, no viewer"),
                     ("alone", "OrrelinHub, its events on /events/live"),
                     ("told", "OrrelinHub, its events and its MJPEG to both motions")] + [
            (name, f"{name}, reading that MJPEG") for name, _ in PEERS]
        base = run["shares"]["baseline"]
        for name, process in processes:
            share = run["shares"][name]
            events = len(run["starts"]["hub" if name == "told" else name]) \
                if name != "baseline" else 0
            rows.append([scene, process, f"{share * 100:.1f} %", f"{share / base:.2f}",
                         str(events)])
        rows.append([scene, f"(frames the hub skipped for slow MJPEG viewers: {run['skipped']} "
                     f"of {run['messages']})", "", "", ""])
    table("CPU of each whole process (all threads) over the counted run, in shares of one core "
          "and against the hub without events in the same run",
          ["clip", "process", "of one core", "against the baseline", "events"], rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
