"""The hub's RTSP output, read by clients nobody here wrote: ffprobe, ffmpeg, gst-launch's
rtspsrc, and a record-mode RTSP server (recordserver.py) that the output publishes to.

The RTSP output runs in the harness rtspfeeder (ORRELIN_RTSPFEEDER), which feeds it the moving
clip as the hub's upstream thread feeds it the rebuilt picture; every decoded frame carries its
stamp, so `rtspfeeder compare` pairs it with the frame that went in.

    python3 rtsp_test.py [TestClass.test_name ...]
"""
import base64
import contextlib
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from ports import freeport  # noqa: E402 (found through the path just set)

HERE = os.path.dirname(os.path.abspath(__file__))
FEEDER = os.environ.get("ORRELIN_RTSPFEEDER", "rtspfeeder")
# The Debian Python, which has the GStreamer bindings (python3-gi) that the record server uses.
DEBIAN_PYTHON = "/usr/bin/python3"
FRAME_BYTES = 640 * 480 * 3
MIN_PSNR = 32.0
USER, PASSWORD = "viewer", "s3cret pass"
OTHER, OTHER_PASSWORD = "neighbour", "another pass"  # a second user, for another's session
CLIENT_SECONDS = 30  # a client that has not ended by then has hung
PLAYED = 'Got EOS from element "pipeline0"'  # gst-launch, once the pictures asked for came


def readline(process, wanted, seconds=10):
    """The first line of the process's output that starts with `wanted` (the lines before it
    are kept in process.seen); fails the test if none comes in time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        process.seen.append(line.rstrip("\n"))
        if line.startswith(wanted):
            return line.rstrip("\n")
    raise AssertionError(f"no line starting {wanted!r}; got: {process.seen}")


@contextlib.contextmanager
def started(command, ready, env=None):
    """Runs `command` until the block ends, once it has printed a line starting with `ready`
    (nothing to wait for when None); stops it by its pid with SIGTERM, and fails the test unless
    it then ends cleanly (status 0: no sanitizer report either)."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, env=env)
    process.seen = []
    try:
        if ready:
            readline(process, ready)
        yield process
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
        try:
            rest = process.communicate(timeout=20)[0]
        except subprocess.TimeoutExpired:
            process.kill()
            rest = process.communicate()[0]
    if process.returncode != 0:
        raise AssertionError(f"{command[0]} ended with {process.returncode}: "
                             + "\n".join(process.seen) + rest)


def feeder(port, *options, env=None):
    """The RTSP output on 127.0.0.1:port fed with the moving clip."""
    return started([FEEDER, "serve", "--port", str(port), *options], "RTSP at", env)


def run(command, seconds=CLIENT_SECONDS):
    """Runs a client to its end; its exit status and its output."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=seconds)
    return done.returncode, done.stdout


def ffmpegdecode(url, path, frames, *options):
    """ffmpeg's command that decodes `frames` pictures of `url` into `path` as raw BGR."""
    return ["ffmpeg", "-nostdin", "-v", "error", *options, "-i", url, "-frames:v", str(frames),
            "-f", "rawvideo", "-pix_fmt", "bgr24", "-y", path]


def gstdecode(url, path, frames, *properties):
    """gst-launch's command that plays `url` with rtspsrc and writes `frames` decoded pictures
    into `path` as raw BGR (identity lets through the buffers before the one that ends it). It
    says "Got EOS from element" once they are written; rtspsrc may then report the server's
    end of the connection while it shuts down, which changes its exit status but nothing played."""
    return ["gst-launch-1.0", "rtspsrc", f"location={url}", *properties, "!",
            "rtph264depay", "!", "avdec_h264", "!", "videoconvert", "!",
            "video/x-raw,format=BGR", "!", "identity", f"eos-after={frames + 1}", "!", "filesink",
            f"location={path}"]


def basic(user, password):
    """The Authorization value of Basic credentials."""
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class RawRtsp:
    """One RTSP connection spoken by hand from address `source`: requests and their answers,
    with the interleaved RTP packets that come between them counted in `packets`."""

    def __init__(self, port, source="127.0.0.1"):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=CLIENT_SECONDS,
                                             source_address=(source, 0))
        self.buffer = b""
        self.cseq = 0
        self.packets = 0

    def close(self):
        self.sock.close()

    def request(self, method, path="/live", authorization=None, session=None, *headers):
        """Sends a request; its answer as (status, headers with lower-case names, body), or
        None when the hub closed the connection first."""
        self.cseq += 1
        target = "*" if path == "*" else f"rtsp://127.0.0.1:{self.port}{path}"
        lines = [f"{method} {target} RTSP/1.0", f"CSeq: {self.cseq}", *headers]
        if authorization:
            lines.append(f"Authorization: {authorization}")
        if session:
            lines.append(f"Session: {session}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        return self.answer()

    def answer(self):
        while True:
            if self.takepacket():
                continue
            if not self.buffer.startswith(b"$") and b"\r\n\r\n" in self.buffer:
                head, rest = self.buffer.split(b"\r\n\r\n", 1)
                lines = head.decode().split("\r\n")
                headers = {name.strip().lower(): value.strip()
                           for name, value in (line.split(":", 1) for line in lines[1:])}
                length = int(headers.get("content-length", 0))
                if len(rest) >= length:
                    self.buffer = rest[length:]
                    return int(lines[0].split()[1]), headers, rest[:length].decode()
            if not self.readmore():
                return None

    def takepacket(self):
        """Takes one whole interleaved packet off the front of what was read; False when there
        is none."""
        if not self.buffer.startswith(b"$") or len(self.buffer) < 4:
            return False
        end = 4 + struct.unpack(">H", self.buffer[2:4])[0]
        if len(self.buffer) < end:
            return False
        self.buffer = self.buffer[end:]
        self.packets += 1
        return True

    def readmore(self):
        """Reads what has come; False when the connection has ended."""
        chunk = self.sock.recv(65536)
        self.buffer += chunk
        return bool(chunk)

    def play(self, authorization, path="/live"):
        """DESCRIBE, SETUP over TCP and PLAY of `path`; the session's id."""
        status, _, sdp = self.request("DESCRIBE", path, authorization)
        assert status == 200, status
        control = next(line.split(":", 1)[1] for line in sdp.splitlines()
                       if line.startswith("a=control:stream"))
        status, headers, _ = self.request("SETUP", f"{path}/{control}", authorization, None,
                                          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1")
        assert status == 200, status
        session = headers["session"].split(";")[0]
        assert self.request("PLAY", path, authorization, session)[0] == 200
        return session

    def waitforpackets(self, count):
        """True once `count` more RTP packets have come; False when the connection ends."""
        wanted = self.packets + count
        while self.packets < wanted:
            if not self.takepacket() and not self.readmore():
                return False
        return True


def closedbythehub(sock):
    """True when the hub has closed `sock` (it reads as ended), without waiting."""
    if not select.select([sock], [], [], 0)[0]:
        return False
    try:
        return sock.recv(1) == b""
    except OSError:
        return True


def compare(*paths, scene="moving"):
    """`rtspfeeder compare` on decoded files against the clip of `scene`: per file {frames,
    stamped, psnr_mean, psnr_min}, and {common, identical} over all of them."""
    status, output = run([FEEDER, "compare", "--scene", scene, *paths])
    assert status == 0, output
    lines = output.splitlines()
    files = []
    for line in lines[:-1]:
        fields = dict(field.split("=") for field in line.split()[1:])
        files.append({name: float(value) for name, value in fields.items()})
    together = {name: int(value) for name, value in
                (field.split("=") for field in lines[-1].split())}
    return files, together


class RtspTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="rtsp_test-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.port = freeport()
        self.url = f"rtsp://127.0.0.1:{self.port}/live"

    def path(self, name):
        return os.path.join(self.folder, name)

    def assertdecoded(self, path, frames):
        """At least `frames` pictures decoded into `path`, every one stamped and at least
        MIN_PSNR against the clip's frame of that stamp."""
        (figures,), _ = compare(path)
        self.assertGreaterEqual(figures["frames"], frames)
        self.assertEqual(figures["stamped"], figures["frames"], figures)
        self.assertGreaterEqual(figures["psnr_min"], MIN_PSNR, figures)


class Serving(RtspTest):
    def test_ffprobe_reads_h264_at_the_source_size(self):
        with feeder(self.port):
            status, output = run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                                  "-select_streams", "v", "-show_entries",
                                  "stream=codec_name,width,height", "-of", "csv=p=0", self.url])
        self.assertEqual((status, output.strip()), (0, "h264,640,480"))

    def test_a_client_joining_gets_a_keyframe_at_once_and_then_one_a_second(self):
        with feeder(self.port):
            first = subprocess.Popen(["gst-launch-1.0", "-q", "rtspsrc", f"location={self.url}",
                                      "!", "rtph264depay", "!", "fakesink"],
                                     stdout=subprocess.DEVNULL)
            try:
                time.sleep(1.5)  # the stream runs when the second client joins
                status, output = run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                                      "-select_streams", "v", "-show_entries",
                                      "packet=pts_time,flags", "-read_intervals", "%+#100",
                                      "-of", "csv=p=0", self.url])
            finally:
                first.send_signal(signal.SIGINT)
                first.wait(10)
        self.assertEqual(status, 0, output)
        packets = [line.split(",") for line in output.split()]
        self.assertGreaterEqual(len(packets), 100)
        # The keyframe asked for when it joined comes after the pictures already on their way.
        self.assertTrue(any(flags.startswith("K") for _, flags, *_ in packets[:3]), packets[:3])
        keyframes = [float(pts) for pts, flags, *_ in packets[3:] if flags.startswith("K")]
        self.assertGreaterEqual(len(keyframes), 3, packets)
        for earlier, later in zip(keyframes, keyframes[1:]):
            self.assertTrue(0.9 <= later - earlier <= 1.5, keyframes)

    def test_ffmpeg_decodes_100_frames_above_32_db(self):
        decoded = self.path("ffmpeg.raw")
        with feeder(self.port):
            status, output = run(ffmpegdecode(self.url, decoded, 100, "-rtsp_transport", "tcp"))
        self.assertEqual(status, 0, output)
        self.assertEqual(os.path.getsize(decoded), 100 * FRAME_BYTES)
        self.assertdecoded(decoded, 100)

    def test_rtspsrc_plays_over_tcp_and_udp(self):
        with feeder(self.port):
            for protocol in ("tcp", "udp"):
                with self.subTest(protocol=protocol):
                    decoded = self.path(f"{protocol}.raw")
                    _, output = run(gstdecode(self.url, decoded, 50, f"protocols={protocol}"))
                    self.assertIn(PLAYED, output)
                    self.assertdecoded(decoded, 50)

    def test_three_clients_get_the_same_pictures_from_one_encoder(self):
        # Two encoders would differ in where their keyframes fall and so in the pixels they give
        # for the same frame; one shared encoder gives every client the same pixels.
        # Each client takes 90 frames, so that at least 30 are common to all three even when a
        # loaded machine starts the last ffmpeg two seconds after the first.
        paths = [self.path(f"client{n}.raw") for n in range(3)]
        with feeder(self.port):
            clients = []
            for path in paths:
                clients.append(subprocess.Popen(
                    ffmpegdecode(self.url, path, 90, "-rtsp_transport", "tcp"),
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
                time.sleep(0.3)  # each joins a stream already running
            for client in clients:
                self.assertEqual(client.wait(CLIENT_SECONDS), 0, client.stdout.read())
                client.stdout.close()
        files, together = compare(*paths)
        for figures in files:
            self.assertGreaterEqual(figures["psnr_min"], MIN_PSNR, figures)
        self.assertGreaterEqual(together["common"], 30, together)
        self.assertEqual(together["identical"], together["common"], together)

    def test_a_client_coming_as_the_last_one_leaves_finds_the_stream(self):
        # The media of a camera ends with the connection of its last client; a client that found
        # it as it ended used to be answered 503 Service Unavailable.
        with feeder(self.port):
            for leaving in ("describes", "plays"):
                with self.subTest(leaving=leaving):
                    for _ in range(5):
                        last = RawRtsp(self.port)
                        if leaving == "plays":
                            last.play(None)
                            self.assertTrue(last.waitforpackets(1))
                        else:
                            self.assertEqual(last.request("DESCRIBE")[0], 200)
                        last.close()
                        coming = RawRtsp(self.port)
                        self.assertEqual(coming.request("DESCRIBE")[0], 200)
                        coming.close()

    def test_the_encoder_runs_from_the_first_client_to_the_last(self):
        # x264 and the media's pipeline bring a score of threads; none run without a client.
        def threads(process):
            with open(f"/proc/{process.pid}/status") as status:
                return next(int(line.split()[1]) for line in status
                            if line.startswith("Threads:"))

        def waitfor(process, test):
            deadline = time.monotonic() + 10
            while not test(threads(process)) and time.monotonic() < deadline:
                time.sleep(0.1)
            return threads(process)

        with feeder(self.port) as output:
            idle = threads(output)
            for ending in (signal.SIGINT, signal.SIGKILL):  # a client that leaves, one that dies
                with self.subTest(ending=ending):
                    player = subprocess.Popen(
                        ["gst-launch-1.0", "-q", "rtspsrc", f"location={self.url}",
                         "protocols=tcp", "!", "rtph264depay", "!", "fakesink"],
                        stdout=subprocess.DEVNULL)
                    self.assertGreaterEqual(waitfor(output, lambda n: n >= idle + 5), idle + 5)
                    player.send_signal(ending)
                    player.wait(10)
                    self.assertLessEqual(waitfor(output, lambda n: n <= idle + 2), idle + 2)


class Guarded(RtspTest):
    def test_refused_without_credentials_and_plays_with_them(self):
        def probe(url):
            return run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                        "stream=codec_name", "-of", "csv=p=0", url])

        with feeder(self.port, "--user", f"{USER}:{PASSWORD}"):
            status, output = probe(self.url)
            self.assertNotEqual(status, 0)
            self.assertIn("401", output)
            status, output = probe(f"rtsp://{USER}:wrong@127.0.0.1:{self.port}/live")
            self.assertNotEqual(status, 0)
            self.assertIn("401", output)
            password = PASSWORD.replace(" ", "%20")
            status, output = probe(f"rtsp://{USER}:{password}@127.0.0.1:{self.port}/live")
            self.assertEqual((status, output.strip()), (0, "h264"))

    def test_rtsps_plays_with_the_certificate(self):
        cert, key = self.path("cert.pem"), self.path("key.pem")
        status, output = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                              "-keyout", key, "-out", cert, "-days", "2", "-subj",
                              "/CN=127.0.0.1"])
        self.assertEqual(status, 0, output)
        decoded = self.path("rtsps.raw")
        with feeder(self.port, "--tls-cert", cert, "--tls-key", key,
                    "--user", f"{USER}:{PASSWORD}") as output:
            self.assertIn("rtsps://", output.seen[-1])
            url = f"rtsps://127.0.0.1:{self.port}/live"
            _, text = run(gstdecode(url, decoded, 30, f"user-id={USER}", f"user-pw={PASSWORD}",
                                    "tls-validation-flags=0"))
            self.assertIn(PLAYED, text)
            self.assertdecoded(decoded, 30)
            # Nothing is served in the clear on that port (the client gives up after 3 s).
            password = PASSWORD.replace(" ", "%20")
            status, text = run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout",
                                "3000000",
                                f"rtsp://{USER}:{password}@127.0.0.1:{self.port}/live"])
            self.assertNotEqual(status, 0)


class Gate(RtspTest):
    """Who may use the RTSP port: credentials on every request, each session to its user,
    refusals held back without holding up anyone else, connections without a session bounded."""

    def test_every_request_needs_credentials_and_a_session_stays_its_users(self):
        right, other = basic(USER, PASSWORD), basic(OTHER, OTHER_PASSWORD)
        with feeder(self.port, "--user", f"{USER}:{PASSWORD}",
                    "--user", f"{OTHER}:{OTHER_PASSWORD}"):
            owner = RawRtsp(self.port)
            self.addCleanup(owner.close)
            session = owner.play(right)
            self.assertTrue(owner.waitforpackets(10))
            # (method, path, credentials, address, answer): without credentials or with a wrong
            # password, 401 with the challenge; another user's credentials find no such session.
            cases = [(method, path, None, "127.0.0.2", 401) for method, path in [
                ("OPTIONS", "*"), ("DESCRIBE", "/live"), ("SETUP", "/live/stream=0"),
                ("PLAY", "/live"), ("PAUSE", "/live"), ("GET_PARAMETER", "/live"),
                ("SET_PARAMETER", "/live"), ("TEARDOWN", "/live")]]
            cases += [("PLAY", "/live", basic(USER, "wrong"), "127.0.0.3", 401),
                      ("TEARDOWN", "/live", basic(USER, "wrong"), "127.0.0.3", 401)]
            cases += [(method, "/live", other, "127.0.0.4", 454)
                      for method in ("PLAY", "PAUSE", "GET_PARAMETER", "TEARDOWN")]
            for method, path, authorization, source, expected in cases:
                with self.subTest(method=method, authorization=authorization):
                    intruder = RawRtsp(self.port, source)
                    answer = intruder.request(method, path, authorization, session)
                    intruder.close()
                    self.assertIsNotNone(answer)
                    status, headers, _ = answer
                    self.assertEqual(status, expected)
                    if expected == 401:
                        self.assertIn("Basic realm=", headers.get("www-authenticate", ""))
                    self.assertTrue(owner.waitforpackets(10), "the owner's session plays on")
            self.assertEqual(owner.request("GET_PARAMETER", "/live", right, session)[0], 200)
            self.assertEqual(owner.request("TEARDOWN", "/live", right, session)[0], 200)

    def test_refused_clients_do_not_hold_up_another_address(self):
        # Refusals from one address are answered later and later; a viewer from another
        # address is answered meanwhile without waiting for them.
        held = 1.0  # seconds a refusal is held back once the test's viewer comes
        wrong, right = basic(USER, "guess"), basic(USER, PASSWORD)
        waits = []
        with feeder(self.port, "--user", f"{USER}:{PASSWORD}"):
            stop = threading.Event()

            def refused():
                intruder = RawRtsp(self.port, "127.0.0.2")
                while not stop.is_set():
                    start = time.monotonic()
                    if intruder.request("DESCRIBE", "/live", wrong) is None:
                        intruder.close()
                        intruder = RawRtsp(self.port, "127.0.0.2")
                    waits.append(time.monotonic() - start)
                intruder.close()

            intruders = [threading.Thread(target=refused) for _ in range(16)]
            for intruder in intruders:
                intruder.start()
            try:
                deadline = time.monotonic() + 60
                while not any(wait >= held for wait in waits) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertTrue(any(wait >= held for wait in waits), waits)
                answered = []
                viewer = RawRtsp(self.port)
                for _ in range(5):
                    start = time.monotonic()
                    self.assertEqual(viewer.request("OPTIONS", "*", right)[0], 200)
                    answered.append(time.monotonic() - start)
                viewer.close()
            finally:
                stop.set()
                for intruder in intruders:
                    intruder.join(CLIENT_SECONDS)
        self.assertLess(max(answered), held / 2, answered)

    def test_silent_connections_are_closed_and_a_playing_client_is_kept(self):
        with feeder(self.port):
            player = RawRtsp(self.port)
            self.addCleanup(player.close)
            player.play(None)
            silent = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(3)]
            for sock in silent:
                sock.settimeout(CLIENT_SECONDS)  # the hub used to keep them for 60 s
                self.assertEqual(sock.recv(1), b"", "closed by the hub")
                sock.close()
            # Silent as long as those were since its PLAY, the player still gets its pictures.
            self.assertTrue(player.waitforpackets(10))

    def test_a_flood_of_connections_without_a_session_leaves_room_for_another_address(self):
        bound = 64  # connections without a session at once
        with feeder(self.port):
            flood = [socket.create_connection(("127.0.0.1", self.port),
                                              source_address=("127.0.0.2", 0))
                     for _ in range(bound + 36)]
            viewers = [RawRtsp(self.port) for _ in range(10)]
            # The flood's newest are closed, down to what leaves the bound for the viewers.
            deadline = time.monotonic() + CLIENT_SECONDS
            kept = flood
            while len(kept) > bound - len(viewers) and time.monotonic() < deadline:
                kept = [sock for sock in kept if not closedbythehub(sock)]
                time.sleep(0.05)
            self.assertEqual(len(kept), bound - len(viewers))
            for viewer in viewers:
                self.assertEqual(viewer.request("OPTIONS", "*")[0], 200)
                viewer.close()
            for sock in flood:
                sock.close()


class Cameras(RtspTest):
    """A mount for each camera, /live the first's, each user shown only the cameras it may see:
    two cameras fed two clips (door the moving one, yard the still one)."""
    CAMERAS = ("--camera", "door=moving", "--camera", "yard=still")

    def assertcounts(self, output, expected):
        """Asks the harness for its clients until it counts `expected`, for CLIENT_SECONDS at
        most (a client's end is counted once the hub has read it)."""
        deadline = time.monotonic() + CLIENT_SECONDS
        counts = None
        while counts != expected and time.monotonic() < deadline:
            output.send_signal(signal.SIGUSR1)
            counts = readline(output, "clients=")
        self.assertEqual(counts, expected)

    def test_each_mount_plays_its_own_camera_and_live_is_the_first(self):
        with feeder(self.port, *self.CAMERAS) as output:
            self.assertIn(f":{self.port}/live, /door, /yard", output.seen[-1])
            # A client already playing door: /live joins its encoder, or it would have begun
            # a stream of its own, with its keyframes elsewhere and so other pixels.
            holder = RawRtsp(self.port)
            self.addCleanup(holder.close)
            holder.play(None, "/door")
            self.assertTrue(holder.waitforpackets(10))
            # Each client counts for the camera it plays, /live for the first, until it leaves.
            others = [RawRtsp(self.port) for _ in ("/live", "/yard")]
            for other, path in zip(others, ("/live", "/yard")):
                other.play(None, path)
            self.assertcounts(output, "clients=3 door=2 yard=1")
            for other in others:
                other.close()
            self.assertcounts(output, "clients=1 door=1 yard=0")
            decoded = {name: self.path(f"{name}.raw") for name in ("door", "live", "yard")}
            clients = [subprocess.Popen(
                ffmpegdecode(f"rtsp://127.0.0.1:{self.port}/{name}", path, 40,
                             "-rtsp_transport", "tcp"),
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                for name, path in decoded.items()]
            for client in clients:
                self.assertEqual(client.wait(CLIENT_SECONDS), 0, client.stdout.read())
                client.stdout.close()
        # (file, the clip it shows, the other clip): above MIN_PSNR against its own clip, well
        # below against the other's (the ball is missing or too many).
        for name, own, other in [("door", "moving", "still"), ("live", "moving", "still"),
                                 ("yard", "still", "moving")]:
            with self.subTest(mount=name):
                (figures,), _ = compare(decoded[name], scene=own)
                self.assertGreaterEqual(figures["frames"], 40)
                self.assertGreaterEqual(figures["psnr_min"], MIN_PSNR, figures)
                (against,), _ = compare(decoded[name], scene=other)
                self.assertLess(against["psnr_mean"], MIN_PSNR, against)
        _, together = compare(decoded["door"], decoded["live"])
        self.assertGreaterEqual(together["common"], 20, together)
        self.assertEqual(together["identical"], together["common"], together)

    def test_a_camera_the_user_may_not_see_answers_as_a_path_that_does_not_exist(self):
        door, yard, both = (basic("doorman", "door pass"), basic("yardman", "yard pass"),
                            basic(USER, PASSWORD))
        with feeder(self.port, *self.CAMERAS, "--user", "doorman:door pass:door",
                    "--user", "yardman:yard pass:yard", "--user", f"{USER}:{PASSWORD}"):
            # (credentials, path, answer to DESCRIBE): the first camera's /live goes with it.
            cases = [(None, "/yard", 401), (door, "/door", 200), (door, "/live", 200),
                     (door, "/yard", 404), (yard, "/yard", 200), (yard, "/door", 404),
                     (yard, "/live", 404), (both, "/yard", 200), (both, "/live", 200)]
            for authorization, path, expected in cases:
                with self.subTest(authorization=authorization, path=path):
                    client = RawRtsp(self.port)
                    status, headers, _ = client.request("DESCRIBE", path, authorization)
                    client.close()
                    self.assertEqual(status, expected)
                    if expected == 401:
                        self.assertIn("Basic realm=", headers.get("www-authenticate", ""))
            # Every method is answered for a hidden camera as for a path that is nobody's.
            requests = [("OPTIONS", ""), ("DESCRIBE", ""), ("SETUP", "/stream=0"),
                        ("PLAY", ""), ("PAUSE", ""), ("TEARDOWN", ""), ("GET_PARAMETER", ""),
                        ("SET_PARAMETER", ""), ("ANNOUNCE", ""), ("RECORD", "")]
            for method, control in requests:
                with self.subTest(method=method):
                    answers = []
                    for path in ("/yard", "/nobodys"):
                        client = RawRtsp(self.port)
                        status, headers, body = client.request(
                            method, path + control, door, None,
                            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1")
                        client.close()
                        answers.append((status, sorted(headers), body))
                    self.assertEqual(answers[0], answers[1])
            # A session set up on the camera it may see plays on.
            viewer = RawRtsp(self.port)
            self.addCleanup(viewer.close)
            viewer.play(door, "/door")
            self.assertTrue(viewer.waitforpackets(10))


class Publishing(RtspTest):
    def recordserver(self, port, path):
        return started([DEBIAN_PYTHON, os.path.join(HERE, "recordserver.py"), str(port), path],
                       "Recording at")

    def waitfor(self, path, frames, seconds=15):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if os.path.exists(path) and os.path.getsize(path) >= frames * FRAME_BYTES:
                return
            time.sleep(0.1)
        size = os.path.getsize(path) if os.path.exists(path) else 0
        self.fail(f"{size // FRAME_BYTES} frames recorded, not {frames}")

    def test_publishes_to_a_record_server_and_again_after_it_comes_back(self):
        port = freeport()
        target = f"rtsp://127.0.0.1:{port}/record"
        first, second = self.path("first.raw"), self.path("second.raw")
        watched = self.path("watched.raw")
        with started([FEEDER, "serve", "--port", str(self.port), "--publish", target],
                     "RTSP at") as publisher:
            with self.recordserver(port, first):
                readline(publisher, "Publishing over RTSP to " + target)
                # A client of the RTSP server beside it: two chains fed the same pictures, each
                # stamping them by its own clock.
                status, output = run(ffmpegdecode(self.url, watched, 50, "-rtsp_transport",
                                                  "tcp"))
                self.assertEqual(status, 0, output)
                self.waitfor(first, 50)
            readline(publisher, f"Publishing to {target} stopped:")
            with self.recordserver(port, second):
                readline(publisher, "Publishing over RTSP to " + target)
                self.waitfor(second, 25)
        self.assertdecoded(first, 50)
        self.assertdecoded(second, 25)
        self.assertdecoded(watched, 50)


class MissingPlugins(RtspTest):
    def test_a_missing_element_names_its_package_and_the_rest_keeps_running(self):
        # A plugin folder holding every system plugin but one, and a registry of its own.
        system = subprocess.run(["pkg-config", "--variable=pluginsdir", "gstreamer-1.0"],
                                stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
        cases = [
            ("libgstx264.so", [], "x264enc", "gstreamer1.0-plugins-ugly"),
            ("libgstrtspclientsink.so", ["--publish", "rtsp://127.0.0.1:9/record"],
             "rtspclientsink", "gstreamer1.0-rtsp"),
        ]
        for left_out, options, element, package in cases:
            with self.subTest(element=element):
                plugins = self.path(f"without-{element}")
                os.mkdir(plugins)
                for name in os.listdir(system):
                    if name != left_out:
                        os.symlink(os.path.join(system, name), os.path.join(plugins, name))
                env = dict(os.environ, GST_PLUGIN_SYSTEM_PATH_1_0=plugins,
                           GST_PLUGIN_PATH_1_0="",
                           GST_REGISTRY_1_0=self.path(f"registry-{element}.bin"))
                with started([FEEDER, "serve", "--port", str(self.port), *options], None,
                             env) as process:
                    line = readline(process, "RTSP is off")
                    self.assertEqual(line, f"RTSP is off: GStreamer's {element} element is "
                                           f"missing; install {package}.")
                    time.sleep(0.5)
                    self.assertIsNone(process.poll(), "the harness ended")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
