#!/usr/bin/python3
"""The hub's page plays its recordings back in headless Chromium.

Run as: playback_page_test.py Class.test_name, with ORRELIN_STOREFILLER and ORRELIN_HUB set.

storefiller (tests/hub/playback) fills the data folder through the hub's own event store with two
events of the camera "door", each with a peak picture and a clip of H.264 in fragmented MP4 that
ffmpeg made; a real hub serves that folder (the camera's server away: the recordings need no live
picture). The page lists the events under the camera's cell, newest first, with their pictures; a
click on one plays its clip in the cell's <video> (its currentTime advances), which the hub
serves with range requests, so that the whole clip is seekable and a seek lands where it was
asked and plays on from there.
"""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "scripts"))
from chromium import drivingproblem, startchromium  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from ports import freeport  # noqa: E402

FILLER = os.environ.get("ORRELIN_STOREFILLER", "")
HUB = os.environ.get("ORRELIN_HUB", "")
# Seconds any one thing may take to show, on a loaded 2-core machine with the sanitizer build.
WAIT = 60
CLIP_SECONDS = 8
FIRST_MS = 1798690800000  # 2026-12-31T04:20:00Z


def run(*command):
    """Runs `command`; fails with what it printed when it fails."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{command[0]} failed with status {done.returncode}:\n{done.stdout}")


class PlaybackPage(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="orrelin-playback-")
        self.addCleanup(self.folder.cleanup)
        self.data = os.path.join(self.folder.name, "data")
        self.browser = startchromium(1000, 800)
        self.addCleanup(self.browser.quit)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def fill(self):
        """Stores events 1 and 2 of door, a minute apart, with a picture and a clip each."""
        clip, picture = self.path("clip.mp4"), self.path("picture.jpg")
        run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
            "-t", str(CLIP_SECONDS), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10",
            "-movflags", "frag_keyframe+empty_moov+default_base_moof", clip)
        run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=1",
            "-frames:v", "1", picture)
        for number, start in ((1, FIRST_MS), (2, FIRST_MS + 60000)):
            run(FILLER, self.data, "door", str(number), str(start), str(start + 3000), picture,
                clip)

    def starthub(self):
        """Starts the hub on the data folder; returns the page's URL."""
        log = open(self.path("hub.log"), "w+")
        self.addCleanup(log.close)
        hub = subprocess.Popen([HUB, "--listen", "127.0.0.1:0", "--camera",
                                f"door=127.0.0.1:{freeport()}", "--data", self.data],
                               cwd=self.folder.name, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop, hub, log)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and hub.poll() is None:
            log.seek(0)
            found = re.search(r"Serving (http://\S+/) ", log.read())
            if found:
                return found.group(1)
            time.sleep(0.1)
        log.seek(0)
        self.fail(f"the hub did not start:\n{log.read()}")

    def stop(self, hub, log):
        """Ends the hub; fails when it reported a fault of its own (the sanitizers')."""
        hub.terminate()
        try:
            hub.wait(30)
        except subprocess.TimeoutExpired:
            hub.kill()
            hub.wait()
        log.seek(0)
        self.assertNotIn("Sanitizer", log.read())

    def waitfor(self, condition, what):
        """Calls condition() until it is true; fails saying `what` did not happen."""
        deadline = time.monotonic() + WAIT
        while not condition():
            if time.monotonic() > deadline:
                self.fail(f"{what} did not happen within {WAIT} s; the page says "
                          f"{self.browser.find_element(By.TAG_NAME, 'body').text!r}")
            time.sleep(0.1)

    def video(self, expression):
        """`expression` of the cell's <video>, named `video` in it."""
        return self.browser.execute_script(
            f"const video = document.querySelector('.clip'); return {expression};")

    def test_the_cell_lists_the_events_and_a_click_plays_the_clip_which_seeks(self):
        self.fill()
        self.browser.get(self.starthub())
        items = lambda: self.browser.find_elements(By.CSS_SELECTOR, ".event")  # noqa: E731
        self.waitfor(lambda: len(items()) == 2, "the list of two events")
        self.assertEqual([item.get_attribute("data-id") for item in items()], ["2", "1"])
        self.waitfor(lambda: all(self.browser.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth", image) == 320
            for image in self.browser.find_elements(By.CSS_SELECTOR, ".event img")),
            "the events' pictures")
        self.assertTrue(self.video("video.hidden"))

        items()[1].click()
        self.waitfor(lambda: self.video("!video.hidden && video.currentTime") > 0.5,
                     "the clip playing")
        self.assertTrue(self.video("video.src").endswith("/cam/door/events/1.mp4"))
        self.assertIn("playing", items()[1].get_attribute("class"))
        # The page stays on the grid's path: the click was the strip's, not the cell's.
        self.assertFalse(self.browser.current_url.endswith("/cam/door/"))
        self.assertAlmostEqual(self.video("video.duration"), CLIP_SECONDS, delta=0.5)
        # Answered in ranges, the whole clip is seekable, not only what has been buffered.
        self.assertGreater(self.video("video.seekable.length && video.seekable.end(0)"),
                           CLIP_SECONDS - 0.5)

        target = CLIP_SECONDS - 3
        self.video(f"(video.dataset.seeked = '', video.addEventListener('seeked', () => "
                   f"video.dataset.seeked = String(video.currentTime), {{once: true}}), "
                   f"video.currentTime = {target})")
        self.waitfor(lambda: self.video("video.dataset.seeked") != "", "the seek")
        landed = float(self.video("video.dataset.seeked"))
        self.assertAlmostEqual(landed, target, delta=0.2)
        self.waitfor(lambda: self.video("video.currentTime") > landed + 0.5,
                     "the clip playing on from the seek")


if __name__ == "__main__":
    if drivingproblem():
        sys.exit(f"The page's tests cannot drive Chromium: {drivingproblem()}")
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
