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
    decoder = subprocess.Popen(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo",
                                "-pix_fmt", "bgr24", "-"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    reader = subprocess.run([FEEDER, "stamps"], stdin=decoder.stdout, capture_output=True,
                            text=True, timeout=60)
    decoder.stdout.close()
    errors = decoder.stderr.read().decode()
    decoder.stderr.close()
    if decoder.wait(timeout=60) != 0:
        raise AssertionError(f"ffmpeg could not decode {path}: {errors}")
    found = dict(pair.split("=") for pair in reader.stdout.split())
    return {key: int(value) for key, value in found.items()}, errors


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="recording-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)


class EventClip(Folder):
    def test_the_clip_is_h264_from_its_runup_to_after_its_end(self):
        # 2 s of the room, then 1 s of the ball; a run-up of 1 s and 0.5 s after the end. The
        # only keyframe is the stream's first, 2 s before the clip: its first picture is rebuilt
        # from the messages kept.
        lines = run("event", "--folder", self.folder, "--runup", "1", "--after", "0.5",
                    "--before", "50", "--event", "25")
        (onset,), (end,) = fields(lines, "onset"), fields(lines, "end")
        (clip,) = fields(lines, "clippath")
        path = clip[1]
        self.assertEqual(path, os.path.join(self.folder, "door", "events", "1.mp4"))
        codec, duration = probe(path)
        self.assertEqual(codec, "h264")
        expected = 1 + (int(end[2]) - int(onset[2])) / 1000 + 0.5
        self.assertAlmostEqual(duration, expected, delta=0.2)
        found, _ = stamps(path)
        self.assertEqual(found["stamped"], found["frames"])
        self.assertEqual(found["gaps"], 0)
        onsetslot, endslot = int(onset[1]), int(end[1])
        # The first frame is the run-up's, a second before the onset; the last half a second
        # after the end, give or take a frame the harness was late with.
        self.assertLess(found["first"], onsetslot)
        self.assertAlmostEqual(found["first"], onsetslot - 25, delta=2)
        self.assertAlmostEqual(found["last"], endslot + 12, delta=2)
        # The store is told as fragments are written, and then of the whole file.
        written = fields(lines, "clipwritten")
        self.assertGreater(len(written), 1)
        self.assertEqual(written[-1][0], "1")
        self.assertEqual(written[-1][3], "done")
        self.assertEqual(int(written[-1][1]), os.path.getsize(path))
        self.assertTrue(all(row[3] == "part" for row in written[:-1]))
        self.assertIn("dropped=0 shortened=0", lines)

    def test_a_writer_killed_mid_clip_leaves_a_file_that_decodes(self):
        process = feeder("event", "--folder", self.folder, "--runup", "1", "--before", "30",
                         "--event", "500")
        try:
            for _ in range(3):  # the header, then two whole fragments
                lines = lines_until(process, r"clipwritten 1 \d+ \d+ part")
            process.send_signal(signal.SIGKILL)
        finally:
            process.kill()
            process.wait(timeout=RUN_SECONDS)
        (onset,) = fields(lines, "onset")
        told = fields(lines, "clipwritten")[-1]
        path = os.path.join(self.folder, "door", "events", "1.mp4")
        codec, _ = probe(path)
        self.assertEqual(codec, "h264")
        found, _ = stamps(path)
        # The file holds the run-up and the event up to what the store was last told, whatever
        # was being written when it was killed.
        onsetslot, onsetms = int(onset[1]), int(onset[2])
        toldslot = onsetslot + round((int(told[2]) - onsetms) / 1000 / SLOT_S)
        self.assertLess(found["first"], onsetslot)
        self.assertGreaterEqual(found["last"], toldslot - 1)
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
                lines = run("event", "--folder", self.folder, "--events", "2", "--before", "30",
                            "--event", "15", "--first-path", first)
                self.assertEqual(fields(lines, "writefailed"), [[first, *why.split(" ")]])
                written = fields(lines, "clipwritten")
                self.assertEqual({row[0] for row in written if row[3] == "done"}, {"2"})
                second = os.path.join(self.folder, "door", "events", "2.mp4")
                self.assertEqual(probe(second)[0], "h264")
                onset = [row[1] for row in fields(lines, "onset") if row[0] == "2"]
                found, _ = stamps(second)
                self.assertLess(found["first"], int(onset[0]))


class Continuous(Folder):
    def test_segments_follow_one_another_without_a_gap(self):
        lines = run("continuous", "--folder", self.folder, "--segment", "1", "--frames", "70")
        paths = [row[0] for row in fields(lines, "segmentpath")]
        self.assertEqual(len(paths), 3)  # 1 s, 1 s and the rest
        done = [row for row in fields(lines, "segmentwritten") if row[3] == "done"]
        self.assertEqual([row[0] for row in done], paths)
        last = None
        for path, row in zip(paths, done):
            codec, duration = probe(path)
            self.assertEqual(codec, "h264")
            found, _ = stamps(path)
            self.assertEqual(found["gaps"], 0)
            self.assertEqual(int(row[1]), os.path.getsize(path))
            if last is not None:
                self.assertEqual(found["first"], last + 1, "each segment starts where the last ended")
            last = found["last"]
        self.assertAlmostEqual(probe(paths[0])[1], 1.0, delta=0.1)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
