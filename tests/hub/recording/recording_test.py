"""The recorder's files, judged by ffprobe and ffmpeg: H.264 in MP4, their length, the run-up's
frames before the event's onset (each frame carries its 40 ms slot, read back by
`recordfeeder stamps`), a file cut short by SIGKILL, and files that cannot be written.

The recorder runs in the harness recordfeeder (ORRELIN_RECORDFEEDER), which streams a scripted
clip into it in real time, as the hub's upstream does, and prints what it tells its store.

    python3 recording_test.py [TestClass.test_name ...]
"""
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

FEEDER = os.environ.get("ORRELIN_RECORDFEEDER", "recordfeeder")
SLOT_S = 0.04
RUN_SECONDS = 60  # a harness that has not ended by then has hung


def feeder(*arguments):
    """The harness started with `arguments`, its lines gathered by a thread of their own (None
    at its end), so that a harness that hangs fails the test in time."""
    process = subprocess.Popen([FEEDER, *arguments], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    process.seen = []
    process.lines = queue.Queue()

    def gather():
        with process.stdout:
            for line in process.stdout:
                process.lines.put(line.rstrip("\n"))
        process.lines.put(None)

    threading.Thread(target=gather, daemon=True).start()
    return process


def lines_until(process, wanted=None):
    """The harness's lines up to the first that matches `wanted` (a regular expression), or up to
    its end when None; fails the test if neither comes in time."""
    deadline = time.monotonic() + RUN_SECONDS
    while True:
        try:
            line = process.lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            process.kill()
            process.wait()
            raise AssertionError(f"recordfeeder hung; it said: {process.seen}")
        if line is None:
            break
        process.seen.append(line)
        if wanted and re.match(wanted, line):
            return process.seen
    if wanted:
        raise AssertionError(f"no line matching {wanted!r}; got: {process.seen}")
    if process.wait(timeout=RUN_SECONDS) != 0:
        raise AssertionError(f"recordfeeder ended with {process.returncode}: {process.seen}")
    return process.seen


def run(*arguments):
    """Every line of the harness run with `arguments` to its end (status 0)."""
    return lines_until(feeder(*arguments))


def fields(lines, kind):
    """The space-separated fields after `kind` of each such line."""
    return [line.split(" ", 1)[1].split(" ") for line in lines if line.startswith(kind + " ")]


def probe(path):
    """ffprobe's codec and duration (s) of the file's video."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name:format=duration", "-of", "default=nw=1", path],
                         capture_output=True, text=True, timeout=30, check=True).stdout
    found = dict(line.split("=", 1) for line in out.split())
    return found["codec_name"], float(found["duration"])


def stamps(path):
    """Every frame of the file decoded by ffmpeg (which must end without an error), as
    `recordfeeder stamps` reads them: frames, stamped, first, last, gaps."""
    # Every frame as stored, none repeated or dropped to make a constant rate.
    decoder = subprocess.Popen(["ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough",
                                "-f", "rawvideo", "-pix_fmt", "bgr24", "-"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    reader = subprocess.run([FEEDER, "stamps"], stdin=decoder.stdout, capture_output=True,
                            text=True, timeout=60)
    decoder.stdout.close()
    errors = decoder.stderr.read().decode()
    decoder.stderr.close()
    if decoder.wait(timeout=60) != 0:
        raise AssertionError(f"ffmpeg could not decode {path}: {errors}")
    found = dict(pair.split("=") for pair in reader.stdout.split())
    return {key: int(value) for key, value in found.items()}, errors


def sent(lines):
    """The harness's frames as they went: (stamp, ms) in order."""
    return [(int(stamp), int(ms)) for stamp, ms in fields(lines, "sent")]


def first_from(frames, ms):
    """The stamp of the first frame sent at or after `ms`."""
    return next(stamp for stamp, at in frames if at >= ms)


def last_upto(frames, ms):
    """The stamp of the last frame sent at or before `ms`."""
    return [stamp for stamp, at in frames if at <= ms][-1]


def moment(lines, kind, event="1"):
    """(stamp, ms) of the harness's line `kind` ("onset", "end", "toldend") of `event`."""
    (row,) = [row for row in fields(lines, kind) if row[0] == event]
    return int(row[1]), int(row[2])


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="recording-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)


class EventClip(Folder):
    def test_the_clip_is_h264_from_its_runup_to_after_its_end(self):
        # 1.2 s of the still room, then 1 s of the ball; a run-up of 1 s and 0.5 s after the
        # end. The only keyframe is the stream's first, before the clip: its first picture is
        # rebuilt from the messages kept.
        lines = run("event", "--folder", self.folder, "--runup", "1", "--after", "0.5",
                    "--before", "30", "--event", "25")
        frames = sent(lines)
        onset, onsetms = moment(lines, "onset")
        _, endms = moment(lines, "end")
        toldend, _ = moment(lines, "toldend")
        (clip,) = fields(lines, "clippath")
        path = clip[1]
        self.assertEqual(path, os.path.join(self.folder, "door", "events", "1.mp4"))
        codec, duration = probe(path)
        self.assertEqual(codec, "h264")
        found, _ = stamps(path)
        # From the first message of the run-up, a second before the onset, to the last within
        # half a second of the end, or the one the end was told at when later: every frame.
        first = first_from(frames, onsetms - 1000)
        last = max(last_upto(frames, endms + 500), toldend)
        self.assertLess(first, onset)
        self.assertEqual((found["first"], found["last"]), (first, last))
        self.assertEqual(found["stamped"], found["frames"])
        self.assertEqual(found["frames"], last - first + 1)
        self.assertEqual(found["gaps"], 0)
        ms = dict(frames)
        self.assertAlmostEqual(duration, (ms[last] - ms[first]) / 1000 + SLOT_S, delta=0.1)
        # The store is told as fragments are written, and then of the whole file.
        written = fields(lines, "clipwritten")
        self.assertGreater(len(written), 1)
        self.assertEqual(written[-1][0], "1")
        self.assertEqual(written[-1][3], "done")
        self.assertEqual(int(written[-1][1]), os.path.getsize(path))
        self.assertTrue(all(row[3] == "part" for row in written[:-1]))
        self.assertIn("dropped=0 shortened=0", lines)

    def test_a_writer_killed_mid_clip_leaves_a_file_that_decodes(self):
        process = feeder("event", "--folder", self.folder, "--runup", "1", "--event", "100")
        try:
            for _ in range(3):  # the header, then two whole fragments
                lines = lines_until(process, r"clipwritten 1 \d+ \d+ part")
            process.send_signal(signal.SIGKILL)
        finally:
            process.kill()
            process.wait(timeout=RUN_SECONDS)
        frames = sent(lines)
        onset, onsetms = moment(lines, "onset")
        told = fields(lines, "clipwritten")[-1]
        path = os.path.join(self.folder, "door", "events", "1.mp4")
        codec, _ = probe(path)
        self.assertEqual(codec, "h264")
        found, _ = stamps(path)
        # The run-up, and the event up to what the store was last told at least, whatever was
        # being written when the writer was killed.
        self.assertEqual(found["first"], first_from(frames, onsetms - 1000))
        self.assertLess(found["first"], onset)
        self.assertGreaterEqual(found["last"], last_upto(frames, int(told[2])))
        self.assertGreaterEqual(os.path.getsize(path), int(told[1]))
        self.assertEqual(found["gaps"], 0)

    def test_a_file_that_cannot_be_written_is_told_once_and_the_next_event_is_recorded(self):
        blocker = os.path.join(self.folder, "not-a-folder")
        open(blocker, "w").close()
        cases = [
            ("a full disk", "/dev/full", "filesink: No space left on the resource."),
            ("a file that cannot be made", os.path.join(blocker, "1.mp4"),
             f'filesink: Could not open file "{os.path.join(blocker, "1.mp4")}" for writing.'),
        ]
        for name, first, why in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.folder, "door"), True)
                lines = run("event", "--folder", self.folder, "--events", "2", "--runup", "0.5",
                            "--before", "15", "--event", "15", "--first-path", first)
                self.assertEqual(fields(lines, "writefailed"), [[first, *why.split(" ")]])
                written = fields(lines, "clipwritten")
                self.assertEqual({row[0] for row in written if row[3] == "done"}, {"2"})
                second = os.path.join(self.folder, "door", "events", "2.mp4")
                self.assertEqual(probe(second)[0], "h264")
                found, _ = stamps(second)
                _, onsetms = moment(lines, "onset", "2")
                self.assertEqual(found["first"], first_from(sent(lines), onsetms - 500))


class Continuous(Folder):
    def test_segments_follow_one_another_without_a_gap(self):
        lines = run("continuous", "--folder", self.folder, "--segment", "1", "--frames", "60")
        # Where each segment should begin: at the first frame a second or more after the last
        # segment's first.
        starts = []
        for stamp, ms in sent(lines):
            if not starts or ms - starts[-1][1] >= 1000:
                starts.append((stamp, ms))
        paths = [row[0] for row in fields(lines, "segmentpath")]
        self.assertEqual([os.path.basename(path) for path in paths],
                         [f"{ms}.mp4" for _, ms in starts])
        done = [row for row in fields(lines, "segmentwritten") if row[3] == "done"]
        self.assertEqual([row[0] for row in done], paths)
        ends = [stamp - 1 for stamp, _ in starts[1:]] + [sent(lines)[-1][0]]
        for path, row, (first, _), last in zip(paths, done, starts, ends):
            self.assertEqual(probe(path)[0], "h264")
            found, _ = stamps(path)
            self.assertEqual((found["first"], found["last"], found["frames"]),
                             (first, last, last - first + 1))
            self.assertEqual(int(row[1]), os.path.getsize(path))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
