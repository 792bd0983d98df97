#!/usr/bin/python3
"""The hub's page in headless Chromium, in front of a real OrrelinSrv.

Usage: ORRELIN_SERVER=ORRELINSRV ORRELIN_HUB=ORRELINHUB page_test.py [unittest arguments]

The server streams two alternating frames of a textured picture, the second with a blue
rectangle over it; its keyframe reaches the page as a JPEG and the rectangle comes and goes
in delta messages alone. Screenshots of the canvas are compared with the source frames: inside
the rectangle they equal one of the frames exactly, elsewhere they differ by the JPEG's error
only. The server stopped and started again with another picture, and the hub stopped and
started again, the page shows that the picture is stale and then shows the new picture by
itself. The rectangle coming and going is motion: the cell's status bar shows its badge. Served
over https, the page takes the stream over wss; with a users file, opened with a name and
password in its URL, it streams and reads the statistics with them.

A hub of three cameras, each from its own server with its own picture, shows them in a grid,
each cell's canvas holding its own camera's picture; a click on a cell shows that camera alone at
/cam/NAME/ and the hub then streams to the page that camera alone (its WebSocket viewers, from
each camera's statistics), back shows the grid again. /cam/NAME/ opened directly shows that camera
alone; a user limited to one camera sees that camera's page as that of a hub of one camera.
"""
import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from selenium.common.exceptions import NoSuchElementException
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
from chromium import drivingproblem, startchromium  # noqa: E402 (found through the path just set)
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from ports import freeport  # noqa: E402 (found through the path just set)

SERVER, HUB = os.environ["ORRELIN_SERVER"], os.environ["ORRELIN_HUB"]
WIDTH, HEIGHT = 640, 480
RECTANGLE = (200, 150, 279, 199)  # left, top, right, bottom (inclusive), the changing region
# The mean difference a JPEG of the picture may make, with the hub's default quality of 80 (a
# viewer joining long after the server's keyframe is sent one made by the hub).
MAX_JPEG_ERROR = 3
# Seconds any one thing may take to show: a bound for a loaded 2-core machine running the
# sanitizer build, where the hub's retries alone may wait 10 s for a server that came back.
WAIT = 60
STOP = 30  # seconds a program may take to end once told to, leak check included


def run(*command):
    """Runs `command`; fails with what it printed when it fails."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{command[0]} failed with status {done.returncode}:\n{done.stdout}")


def meandifference(first, second, crop=None):
    """The mean absolute difference of the channels of two image files (0 to 255), over the
    `crop` (left, top, right, bottom, inclusive) of them or the whole."""
    region = []
    if crop is not None:
        left, top, right, bottom = crop
        region = ["-crop", f"{right - left + 1}x{bottom - top + 1}+{left}+{top}"]
    return float(subprocess.run(
        ["convert", first, second, "-compose", "difference", "-composite", *region,
         "-format", "%[fx:mean*255]", "info:"], check=True, stdout=subprocess.PIPE).stdout)


def makeframes(folder, seed):
    """Writes 0000.png, a textured picture from `seed`, and 0001.png, the same with the blue
    rectangle (far from the texture in every channel, so that each of its pixels is sent);
    returns their paths."""
    frames = os.path.join(folder, "0000.png"), os.path.join(folder, "0001.png")
    run("convert", "-size", f"{WIDTH}x{HEIGHT}", "-seed", str(seed), "plasma:tan-grey35",
        "-blur", "0x1", "-depth", "8", "PNG24:" + frames[0])
    run("convert", frames[0], "-fill", "#1428fa", "-draw", "rectangle %d,%d %d,%d" % RECTANGLE,
        "-depth", "8", "PNG24:" + frames[1])
    return frames


def mismatch(shot, frames):
    """What is wrong with `shot`, a canvas screenshot of the frames' stream, or ""."""
    left, top, right, bottom = RECTANGLE
    inside = (right - left + 1) * (bottom - top + 1)
    whole = WIDTH * HEIGHT
    overall = meandifference(shot, frames[0])
    region = [meandifference(shot, frame, RECTANGLE) for frame in frames]
    outside = (overall * whole - region[0] * inside) / (whole - inside)
    if outside > MAX_JPEG_ERROR:
        return f"outside the rectangle, a mean difference of {outside:.2f} from the source"
    if min(region) != 0:
        return "inside the rectangle, mean differences of %.2f and %.2f from the frames" % tuple(
            region)
    return ""


class Program:
    """A program started with `arguments` in `folder`, its output kept in a file there."""

    def __init__(self, arguments, folder, environment=None):
        self.log = os.path.join(folder, os.path.basename(arguments[0]) + ".log")
        with open(self.log, "ab") as out:
            self.process = subprocess.Popen(arguments, cwd=folder, stdout=out,
                                            stderr=subprocess.STDOUT,
                                            env=dict(os.environ, **(environment or {})))

    def output(self):
        with open(self.log, errors="replace") as log:
            return log.read()

    def waitforline(self, pattern):
        """The first match of `pattern` in the output, waited for."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and self.process.poll() is None:
            found = re.search(pattern, self.output())
            if found:
                return found
            time.sleep(0.1)
        raise AssertionError(f"no {pattern!r} in the output of {self.log}:\n{self.output()}")

    def stop(self):
        """SIGTERM, then SIGKILL after STOP seconds; the exit status."""
        self.process.terminate()
        try:
            return self.process.wait(STOP)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


class PageTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="orrelin-page-")
        self.addCleanup(self.folder.cleanup)
        self.port = freeport()
        self.programs = []
        self.addCleanup(self.stopprograms)
        self.browser = startchromium(1000, 800, anycertificate=True)
        self.addCleanup(self.browser.quit)

    def stopprograms(self):
        """Stops every program started; fails when one reported a fault of its own (a build with
        the sanitizers reports there)."""
        for program in self.programs:
            program.stop()
        for program in self.programs:
            self.assertNotIn("Sanitizer", program.output(), program.log)

    def startserver(self, seed, period=100000, port=None):
        """Starts OrrelinSrv on `port` (self.port by default) streaming frames made from `seed`, a
        keyframe every `period` seconds (by default none but the first); returns the frames'
        paths."""
        folder = os.path.join(self.folder.name, f"server{seed}")
        os.makedirs(os.path.join(folder, "frames"), exist_ok=True)
        frames = makeframes(os.path.join(folder, "frames"), seed)
        with open(os.path.join(folder, "OrrelinSrv.txt"), "w") as settings:
            # camera, width, height, threshold, divisor, period, quality, method, timeout, port
            settings.write(f"0\n{WIDTH}\n{HEIGHT}\n3\n4\n{period}\n95\n1\n0\n{port or self.port}\n")
        self.server = Program([SERVER], folder,
                              {"ORRELIN_SOURCE": os.path.join(folder, "frames", "%04d.png")})
        self.programs.append(self.server)
        return frames

    def starthub(self, listen="127.0.0.1:0", extra=()):
        """Starts OrrelinHub in front of the server, with `extra` arguments; returns the page's
        URL."""
        self.hub = Program([HUB, "--listen", listen, "--upstream", f"127.0.0.1:{self.port}",
                            *extra], self.folder.name)
        self.programs.append(self.hub)
        return self.hub.waitforline(r"Serving (https?://\S+/) ").group(1)

    def waitfor(self, condition, what):
        """Calls condition() until it is true; fails saying `what` (a text, or a function giving
        one) did not happen. A part the condition reads that the page has not made yet (its cells
        come once it has listed the cameras) is the condition not met yet."""
        deadline = time.monotonic() + WAIT
        while not self.met(condition):
            if time.monotonic() > deadline:
                what = what() if callable(what) else what
                self.fail(f"{what} did not happen within {WAIT} s; the page says "
                          f"{self.browser.find_element(By.TAG_NAME, 'body').text!r}")
            time.sleep(0.2)

    @staticmethod
    def met(condition):
        try:
            return condition()
        except NoSuchElementException:
            return False

    def text(self, field, within=None):
        """The text of `field` (the class of a cell's part: "banner", "fps"...) in the page's
        first cell, or in `within`."""
        return (within or self.browser).find_element(By.CSS_SELECTOR, "." + field).text

    def startcameras(self, names, extra=()):
        """Starts a server for each camera of `names` (its frames made from seeds 1, 2, ...) and
        one hub of those cameras, with `extra` arguments; returns the page's URL and each
        camera's frames."""
        frames, cameras = {}, []
        for seed, name in enumerate(names, 1):
            port = freeport()
            frames[name] = self.startserver(seed, port=port)
            cameras += ["--camera", f"{name}=127.0.0.1:{port}"]
        self.hub = Program([HUB, "--listen", "127.0.0.1:0", *cameras, *extra], self.folder.name)
        self.programs.append(self.hub)
        return self.hub.waitforline(r"Serving (https?://\S+/) ").group(1), frames

    def adduser(self, *extra):
        """Writes a users file of the user "viewer" with the password "the password" and `extra`
        arguments; returns its path."""
        users = os.path.join(self.folder.name, "users")
        adding = subprocess.run([HUB, "--users", users, "--add-user", "viewer", *extra],
                                input="the password\n", text=True, stdout=subprocess.PIPE)
        self.assertEqual(adding.returncode, 0, adding.stdout)
        return users

    def cells(self):
        """The names of the cameras whose cells the page shows, in its order."""
        return [cell.get_attribute("data-camera")
                for cell in self.browser.find_elements(By.CSS_SELECTOR, ".cell")]

    def cell(self, name):
        return self.browser.find_element(By.CSS_SELECTOR, f'.cell[data-camera="{name}"]')

    def expectcells(self, names):
        self.waitfor(lambda: self.cells() == names,
                     lambda: f"the cells {names} (not {self.cells()})")

    def expectcellpicture(self, name, frames):
        """Waits until the canvas of camera `name`'s cell holds the frames' stream (its pixels as
        the page drew them, whatever size the cell shows them at)."""
        shot = os.path.join(self.folder.name, f"{name}.png")
        wrong = ["no picture"]

        def shown():
            canvas = self.cell(name).find_element(By.CSS_SELECTOR, ".picture")
            data = self.browser.execute_script("return arguments[0].toDataURL('image/png')", canvas)
            with open(shot, "wb") as out:
                out.write(base64.b64decode(data.split(",", 1)[1]))
            wrong[0] = mismatch(shot, frames)
            return wrong[0] == ""

        self.waitfor(shown, lambda: f"camera {name}'s picture (last: {wrong[0]})")

    def expectsockets(self, url, open):
        """Waits until the hub streams by WebSocket to the page exactly the cameras `open`, of
        the page's cameras (name: True for one open)."""
        def streamed(name):
            with urllib.request.urlopen(f"{url}cam/{name}/stats.json") as answer:
                return json.load(answer)["viewers"]["ws"]
        expected = {name: int(isopen) for name, isopen in open.items()}
        counts = {}

        def right():
            counts.update({name: streamed(name) for name in open})
            return counts == expected

        self.waitfor(right, lambda: f"WebSocket viewers {expected} (not {counts})")

    def expectpicture(self, frames):
        """Waits until a screenshot of the canvas shows the frames' stream at its size."""
        canvas = self.browser.find_element(By.CSS_SELECTOR, ".picture")
        shot = os.path.join(self.folder.name, "canvas.png")
        wrong = ["no screenshot"]

        def shown():
            self.assertEqual(canvas.size, {"width": WIDTH, "height": HEIGHT})
            canvas.screenshot(shot)
            wrong[0] = mismatch(shot, frames)
            return wrong[0] == ""

        self.waitfor(shown, lambda: f"the picture (last screenshot: {wrong[0]})")

    def test_canvas_shows_the_source_and_the_stream_figures(self):
        frames = self.startserver(1)
        self.browser.get(self.starthub())
        self.expectpicture(frames)
        self.assertEqual(self.text("banner"), "")
        self.waitfor(lambda: re.fullmatch(r"\d+\.\d fps", self.text("fps")) and
                     float(self.text("fps").split()[0]) > 0, "a frame rate")
        self.assertEqual(self.text("size"), f"{WIDTH} × {HEIGHT}")
        self.assertRegex(self.text("rate"), r"^\d+\.\d+ [kM]B/s$")
        self.assertRegex(self.text("keyshare"), r"^keyframes \d+ % \(\d+ % of bytes\)$")
        self.assertRegex(self.text("upstream"), rf"^upstream 127\.0\.0\.1:{self.port} streaming$")
        # The rectangle coming and going is motion that lasts: the badge says so.
        self.waitfor(lambda: self.browser.find_element(By.CSS_SELECTOR, ".motion").is_displayed(),
                     "the motion badge")
        self.assertEqual(self.text("motion"), "motion")

    def test_stale_while_the_server_is_away_then_its_new_picture(self):
        self.startserver(1)
        self.browser.get(self.starthub())
        self.waitfor(lambda: self.text("size") != "no picture yet", "a first picture")
        self.server.stop()
        self.waitfor(lambda: self.text("banner").startswith("Stale picture: upstream "),
                     "the stale banner")
        frames = self.startserver(2)
        self.expectpicture(frames)
        self.waitfor(lambda: self.text("banner") == "", "the banner going away")
        self.assertRegex(self.text("upstream"), r" streaming, \d+ reconnects$")

    def test_reconnects_to_a_hub_that_comes_back(self):
        # The server goes on from the picture it last sent to its next client, here the new hub,
        # which has none: the next periodic keyframe brings the picture back.
        frames = self.startserver(1, period=1)
        url = self.starthub()
        self.browser.get(url)
        self.expectpicture(frames)
        self.assertEqual(self.hub.stop(), 0)
        self.waitfor(lambda: "reconnecting to the hub" in self.text("banner"), "the stale banner")
        self.starthub(re.match(r"http://(\S+)/", url).group(1))
        self.waitfor(lambda: self.text("banner") == "", "the banner going away")
        self.expectpicture(frames)

    def test_served_over_https_the_page_opens_wss(self):
        key, certificate = (os.path.join(self.folder.name, name) for name in ("key.pem", "cert.pem"))
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
            "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", certificate)
        frames = self.startserver(1)
        url = self.starthub(extra=["--tls-cert", certificate, "--tls-key", key])
        self.assertTrue(url.startswith("https://"), url)
        self.browser.get(url)
        self.waitfor(lambda: self.text("banner") == "", "the banner going away")
        self.expectpicture(frames)

    def test_with_a_users_file_the_page_streams_with_the_given_password(self):
        users = self.adduser()
        frames = self.startserver(1)
        url = self.starthub(extra=["--users", users])
        self.browser.get(url.replace("http://", "http://viewer:the%20password@"))
        self.waitfor(lambda: self.text("banner") == "", "the banner going away")
        self.expectpicture(frames)
        self.assertRegex(self.text("upstream"), r" streaming$")

    def test_three_cameras_in_a_grid_and_one_alone_with_only_its_socket(self):
        names = ["door", "yard", "garage"]
        url, frames = self.startcameras(names)
        self.browser.get(url)
        self.expectcells(names)
        for name in names:
            self.expectcellpicture(name, frames[name])
            self.assertEqual(self.text("name", self.cell(name)), name)
            self.waitfor(lambda: self.text("upstream", self.cell(name)).endswith(" streaming"),
                         f"camera {name}'s state")
            self.assertRegex(self.text("size", self.cell(name)), rf"^{WIDTH} × {HEIGHT}$")
        self.expectsockets(url, {"door": True, "yard": True, "garage": True})

        self.cell("yard").click()
        self.expectcells(["yard"])
        self.assertEqual(self.browser.current_url, f"{url}cam/yard/")
        self.expectsockets(url, {"door": False, "yard": True, "garage": False})
        self.expectpicture(frames["yard"])
        self.assertEqual(self.text("name"), "yard")

        self.browser.back()
        self.expectcells(names)
        self.assertEqual(self.browser.current_url, url)
        self.expectsockets(url, {"door": True, "yard": True, "garage": True})
        for name in names:
            self.expectcellpicture(name, frames[name])

        self.cell("door").click()
        self.expectcells(["door"])
        self.cell("door").click()
        self.expectcells(names)
        self.assertEqual(self.browser.current_url, url)

    def test_a_camera_page_opened_directly_shows_that_camera_alone(self):
        url, frames = self.startcameras(["door", "yard"])
        self.browser.get(f"{url}cam/yard")
        self.expectcells(["yard"])
        self.expectpicture(frames["yard"])
        self.expectsockets(url, {"door": False, "yard": True})
        self.cell("yard").find_element(By.CSS_SELECTOR, ".back").click()
        self.expectcells(["door", "yard"])
        self.assertEqual(self.browser.current_url, url)

    def test_a_user_limited_to_one_camera_sees_it_as_the_only_one(self):
        users = self.adduser("--cameras", "yard")
        url, frames = self.startcameras(["door", "yard"], extra=["--users", users])
        url = url.replace("http://", "http://viewer:the%20password@")
        self.browser.get(url)
        self.expectcells(["yard"])
        self.expectpicture(frames["yard"])
        self.assertFalse(self.cell("yard").find_element(By.CSS_SELECTOR, ".title").is_displayed())
        self.browser.get(f"{url}cam/door/")
        self.assertEqual(self.browser.find_element(By.TAG_NAME, "body").text,
                         "Nothing is served at this path.")


if __name__ == "__main__":
    # Said once, at once, rather than by every test after Selenium's own wait.
    if drivingproblem():
        sys.exit(f"The page's tests cannot drive Chromium: {drivingproblem()}")
    unittest.main(verbosity=2)
