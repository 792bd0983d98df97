"""OrrelinHub's motion events as figures: the real OrrelinSrv streaming a live stamped clip
(bench/hub.py's stack: 640 x 480 at 25 frames a second, each frame written at the start of its
40 ms slot of the monotonic clock) to the real OrrelinHub with its default motion options.

1. Onset: the scripted clip (the noisy room, a moving ball there for 1 s of every 8, so that each
   event has ended before the next ball) to a hub with --mqtt (a mosquitto broker of this run's
   own on a free port, read by mosquitto_sub), --webhook (a receiver of this run's own) and an
   /events/live reader. The delay from the slot of the frame that crosses the threshold (the
   --motion-frames'th frame with the ball, written by the clip at its slot's start, before the
   server has even read it) to the event's start message at each: median and 90 %; and the
   onsets that got no event (missed) and the events that no onset explains (false).
2. CPU per frame of the hub (every thread's run time from /proc/PID/task/*/schedstat), in JPEG encodes of one
   frame of the scene measured in the same run: on a still clip (the detector has nothing to
   do), camera noise, sensor snow, a ball that never starts an event (--motion-threshold 100),
   the same ball with an event under way, and the scripted clip's events told over MQTT and a
   webhook.
3. False events: the noisy and the snowy still clips, each to a hub of its own at once, for
   --minutes; the events each hub started.

Everything runs on processors 2-7 (those of them this process may use).

Usage: events.py BUILD_DIR [--events N] [--seconds S] [--minutes M] [--only LIST]
  --events N    scripted onsets measured (default 20, 8 s each)
  --seconds S   length of each CPU measurement, from 2 s after the hub's start (default 15)
  --minutes M   length of the false events' run (default 10)
  --only LIST   some of: onset, cpu, false (default all)
"""
import argparse
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from hub import QUALITY, Stack, encodecost
from programs import freeport, waitfor
from ratios import table

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "hub", "mqtt"))
from hookfixture import Receiver  # noqa: E402 (the hooks' tests' webhook receiver)
from mqtt_test import Broker, stop  # noqa: E402 (the MQTT tests' broker)

SLOT = 0.040  # seconds: the clip's frame slots (tests/support/framestamp.h)
SHOWN, PERIOD = 25, 200  # slots: the scripted ball's 1 s in every 8, longer than the 5 s end
FRAMES = 3  # --motion-frames' default: the third frame with the ball crosses the threshold
CPUS = set(range(2, 8))
ROUNDS = 2  # of each CPU measurement


class Arrivals:
    """Lines of a process or a stream, each with the monotonic time it was read, on a thread."""

    def __init__(self, lines):
        self.lines = []  # (time.monotonic(), line)
        threading.Thread(target=self._read, args=(lines,), daemon=True).start()

    def _read(self, lines):
        try:
            for line in lines:
                if isinstance(line, bytes):
                    line = line.decode(errors="replace")
                self.lines.append((time.monotonic(), line.rstrip("\n")))
        except (OSError, ValueError):
            pass

    def starts(self, payload):
        """Arrival times of the event starts among the lines, `payload` giving a line's JSON
        text (None for a line without any)."""
        times = []
        for at, line in self.lines:
            try:
                if payload(line) and json.loads(payload(line)).get("state") == "start":
                    times.append(at)
            except ValueError:
                pass
        return times


def figures(delays):
    """Median and 90th percentile in milliseconds (the least delay that 90 % do not pass)."""
    delays = sorted(1000 * d for d in delays)
    if not delays:
        return "-", "-"
    return (f"{statistics.median(delays):.0f}",
            f"{delays[max(0, math.ceil(0.9 * len(delays)) - 1)]:.0f}")


def runseconds(pid):
    """Seconds on a processor so far of every thread of process `pid`, to the nanosecond
    (/proc/PID/task/*/schedstat; utime and stime count whole clock ticks)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass  # a thread that has just ended
    return total / 1e9


def perframe(stack, seconds):
    """The hub's processor seconds per frame from upstream over `seconds`, from 2 s after its
    start, and the frames a second."""
    time.sleep(2)
    t0, c0, f0 = time.monotonic(), runseconds(stack.hub.pid), stack.messages()
    time.sleep(seconds)
    t1, c1, f1 = time.monotonic(), runseconds(stack.hub.pid), stack.messages()
    return (c1 - c0) / max(f1 - f0, 1), (f1 - f0) / (t1 - t0)


def match(onsets, starts, lead=(FRAMES - 1) * SLOT):
    """Each onset's delay to the first start after its ball appeared and before the next one's,
    counted from `lead` seconds after the ball's first frame (by default the frame that crosses
    the threshold), the onsets with no start, and the starts no onset explains."""
    delays, missed, used = [], 0, set()
    for onset in onsets:
        found = [t for t in starts if onset <= t < onset + PERIOD * SLOT]
        if found:
            delays.append(found[0] - (onset + lead))
            used.update(found[:1])
        else:
            missed += 1
    return delays, missed, len(starts) - len(used)


def onset(args):
    folder = tempfile.mkdtemp(prefix="orrelin-eventsbench-")
    port = freeport()
    broker = Broker(folder, port)
    broker.start()
    receiver = Receiver()
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t",
                            "orrelin/+/event", "-F", "%t %p"], stdout=subprocess.PIPE, text=True)
    mqtt = Arrivals(sub.stdout)
    stack = None
    try:
        stack = Stack(args, clip=("scripted", SHOWN, PERIOD),
                      hubargs=("--mqtt", f"mqtt://127.0.0.1:{port}", "--webhook",
                               receiver.url()))
        live = Arrivals(urllib.request.urlopen(f"http://127.0.0.1:{stack.port}/events/live",
                                               timeout=3600))
        # From the first ball after any event the hub found at its start has ended.
        waitfor(lambda: stack.stats().get("events", {}).get("motion") == 0, 20)
        first = (int(time.monotonic() / SLOT) // PERIOD + 1) * PERIOD
        onsets = [(first + n * PERIOD) * SLOT for n in range(args.events)]
        time.sleep(max(0.0, onsets[-1] + PERIOD * SLOT - time.monotonic()))
        started = stack.stats().get("events", {}).get("started")
    finally:
        if stack:
            stack.close()
        stop(sub)
        receiver.stop()
        broker.stop()
        shutil.rmtree(folder, ignore_errors=True)
    hooks = []
    while not receiver.requests.empty():
        request = receiver.requests.get()
        if json.loads(request.body).get("state") == "start":
            hooks.append(request.at)
    rows = []
    for name, starts in (("MQTT event message", mqtt.starts(lambda line: line.partition(" ")[2])),
                         ("webhook POST", hooks),
                         ("/events/live", live.starts(
                             lambda line: line[6:] if line.startswith("data: ") else None))):
        starts = [t for t in starts if t >= onsets[0]]
        delays, missed, unexplained = match(onsets, starts)
        rows.append([name, str(len(onsets)), *figures(delays), str(missed), str(unexplained)])
    table(f"Onset to telling: ms from the slot of the frame that crosses the threshold (the "
          f"ball's frame {FRAMES}) to the event's start at each listener, on loopback "
          f"(the hub counted {started} events in all)",
          ["listener", "onsets", "median (ms)", "90 % (ms)", "missed", "false"], rows)


def cpu(args, encode_us):
    hooks = Receiver()
    folder = tempfile.mkdtemp(prefix="orrelin-eventsbench-")
    port = freeport()
    broker = Broker(folder, port)
    broker.start()
    telling = ("--mqtt", f"mqtt://127.0.0.1:{port}", "--webhook", hooks.url())
    cases = (("still room: the detector idle", ("still",), ()),
             ("camera noise", ("noisy",), ()),
             ("sensor snow", ("snowy",), ()),
             ("a ball, no event (--motion-threshold 100)", ("moving",),
              ("--motion-threshold", "100")),
             ("a ball, an event under way", ("moving",), ()),
             ("scripted ball, told over MQTT and a webhook", ("scripted", SHOWN, PERIOD),
              telling))
    best = {}  # case: (seconds per frame, frames a second, events), the least of the rounds
    try:
        for _ in range(ROUNDS):  # the rounds in turn, so that the machine's other work spreads
            for name, clip, hubargs in cases:
                stack = Stack(args, clip=clip, hubargs=hubargs)
                try:
                    per_frame, fps = perframe(stack, args.seconds)
                    events = stack.stats().get("events", {}).get("started", "?")
                finally:
                    stack.close()
                if name not in best or per_frame < best[name][0]:
                    best[name] = (per_frame, fps, events)
    finally:
        hooks.stop()
        broker.stop()
        shutil.rmtree(folder, ignore_errors=True)
    rows, first = [], None
    for name, _, _ in cases:
        per_frame, fps, events = best[name]
        encodes = per_frame * 1e6 / encode_us
        first = encodes if first is None else first
        rows.append([name, f"{per_frame * 1e6:.0f}", f"{encodes:.3f}", f"{encodes - first:+.3f}",
                     str(events), f"{fps:.1f}"])
    table(f"OrrelinHub's CPU per frame from upstream, no viewers, the least of {ROUNDS} runs of "
          f"{args.seconds:g} s each, in "
          f"JPEG encodes of one 640 x 480 frame at quality {QUALITY} ({encode_us:.0f} us here)",
          ["clip", "us / frame", "encodes / frame", "vs the still room", "events", "frames/s"],
          rows)


def falseevents(args):
    stacks = []
    try:
        for scene in ("noisy", "snowy"):
            stacks.append((scene, Stack(args, clip=(scene,))))
        started = time.monotonic()
        time.sleep(args.minutes * 60)
        rows = []
        for scene, stack in stacks:
            events = stack.stats().get("events", {})
            rows.append([scene, f"{(time.monotonic() - started) / 60:.1f}", str(stack.messages()),
                         str(events.get("started", "?"))])
    finally:
        for _, stack in stacks:
            stack.close()
    table("False events: still clips with camera noise and with sensor snow, each to a hub of "
          "its own at once", ["clip", "minutes", "messages", "events"], rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--events", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--only", default="onset,cpu,false")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    places = {"OrrelinSrv": "server", "OrrelinHub": "hub", "stampedclip": "tests/links"}
    args.tool = lambda name: os.path.join(args.build, places[name], name)
    os.sched_setaffinity(0, CPUS & os.sched_getaffinity(0) or os.sched_getaffinity(0))
    only = args.only.split(",")
    if "onset" in only:
        onset(args)
    if "cpu" in only:
        cpu(args, encodecost(args))
    if "false" in only:
        falseevents(args)


if __name__ == "__main__":
    sys.exit(main())
