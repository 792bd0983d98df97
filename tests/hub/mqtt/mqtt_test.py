"""The MQTT teller against a real mosquitto broker that each test starts on a free loopback port
with its own configuration (no system service), read by mosquitto_sub.

The teller runs in the harness mqttteller (ORRELIN_MQTTTELLER), which feeds it scripted events
from its standard input as the hub's dispatcher would.

    python3 mqtt_test.py [TestClass.test_name ...]
"""
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from ports import freeport  # noqa: E402 (found through the path just set)

TELLER = os.environ.get("ORRELIN_MQTTTELLER", "mqttteller")
WAIT = 20  # seconds for anything awaited: a line, a message, a port (the sanitizer build is slow)
PICTURE = bytes([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, ord("o"), ord("r"), ord("r"), 0x80, 0x00,
                 0x7f, 0xff, 0xd9])  # the harness's stand-in for the peak JPEG
USER, PASSWORD = "hub", "s3cret-pass"


class Lines:
    """A process's output lines, read on a thread of their own, awaited one by one."""

    def __init__(self, process):
        self.process = process
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, wanted, seconds=WAIT):
        """The first line for which wanted(line) holds; fails the test if none comes in time."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError(f"{self.process.args[0]}: no such line; got {self.seen}")
            self.seen.append(line)
            if wanted(line):
                return line


def stop(process):
    """Ends a process this test started, by its pid."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Broker:
    """mosquitto on 127.0.0.1:port; TLS with `cert` and `key`, and `passwords` a password file
    that only its users may pass, when given."""

    def __init__(self, folder, port, cert=None, key=None, passwords=None):
        self.port = port
        self.config = os.path.join(folder, f"mosquitto-{port}.conf")
        lines = [f"listener {port} 127.0.0.1", "persistence false", "user root",
                 "log_dest stdout", "log_type error", "log_type warning"]
        if cert:
            lines += [f"certfile {cert}", f"keyfile {key}"]
        if passwords:
            lines += [f"password_file {passwords}", "allow_anonymous false"]
        else:
            lines += ["allow_anonymous true"]
        with open(self.config, "w") as out:
            out.write("\n".join(lines) + "\n")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self.config], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + WAIT
        while True:  # until the port listens
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("mosquitto did not start: " + self.process.stdout.read())
                time.sleep(0.02)

    def stop(self):
        stop(self.process)


class Subscriber:
    """mosquitto_sub on `topic` (every one by default): each message as (topic, retained,
    payload bytes)."""

    def __init__(self, port, *options, topic="#"):
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", "localhost", "-p", str(port), "-t", topic, "-F", "%t %r %x",
             *options], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.output = Lines(self.process)
        self.pending = []  # lines read but not taken yet

    def expect(self, topic, payload=None):
        """The first message not taken yet on `topic` (with `payload`, when given): (retained,
        payload). Messages on a topic come in order, those on different topics may not (a
        broker hands retained ones out in its own order)."""
        def matches(line):
            parts = line.split(" ")
            if len(parts) != 3 or parts[0] != topic:
                return False
            body = bytes.fromhex(parts[2])
            return payload is None or body == (payload if isinstance(payload, bytes)
                                               else payload.encode())
        for line in self.pending:
            if matches(line):
                self.pending.remove(line)
                break
        else:
            line = self.output.expect(lambda line: matches(line) or self.pending.append(line))
        parts = line.split(" ")
        return parts[1] == "1", bytes.fromhex(parts[2])

    def json(self, topic):
        return json.loads(self.expect(topic)[1])

    def close(self):
        stop(self.process)


class Teller:
    """The harness telling the broker at `url` of cameras door and yard under the prefix cams."""

    def __init__(self, url, env=None):
        self.process = subprocess.Popen([TELLER, url, "cams", "door", "yard"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, env=env)
        self.output = Lines(self.process)
        self.output.expect(lambda line: line == "ready")

    def tell(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        self.output.expect(lambda seen: seen == "queued " + line.split(" ")[2])

    def finish(self):
        """Ends the harness as the hub ends: its teller destroyed. Its exit status."""
        self.process.stdin.close()
        return self.process.wait(timeout=WAIT)

    def close(self):
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        stop(self.process)


class MqttTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="orrelin-mqtt-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.port = freeport()

    def broker(self, **options):
        broker = Broker(self.folder, self.port, **options)
        broker.start()
        self.addCleanup(broker.stop)
        return broker

    def subscriber(self, *options):
        subscriber = Subscriber(self.port, *options)
        self.addCleanup(subscriber.close)
        return subscriber

    def teller(self, url=None, env=None):
        teller = Teller(url or f"mqtt://127.0.0.1:{self.port}", env)
        self.addCleanup(teller.close)
        return teller

    def hold(self):
        """The broker's port held, bound but not listening (connections to it refused), while
        the broker is away, so that no test running beside takes it meanwhile; close() gives it
        back."""
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # beside its TIME_WAITs
        holder.bind(("127.0.0.1", self.port))
        self.addCleanup(holder.close)
        return holder

    def arrives(self, topic, *options):
        """The first message on `topic` that a subscriber of its own reads: (retained, payload)."""
        reader = Subscriber(self.port, "-C", "1", "-W", str(WAIT), *options, topic=topic)
        try:
            return reader.expect(topic)
        finally:
            reader.close()

    def retained(self, topic, *options):
        """What the broker keeps on `topic`."""
        retained, payload = self.arrives(topic, *options)
        self.assertTrue(retained, topic)
        return payload


class Telling(MqttTest):
    def test_discovery_state_event_and_picture(self):
        self.broker()
        teller = self.teller()
        sub = self.subscriber()
        sub.expect("cams/status", "online")
        for camera in ("door", "yard"):
            sensor = sub.json(f"homeassistant/binary_sensor/orrelin_{camera}/motion/config")
            self.assertEqual(sensor["device_class"], "motion")
            self.assertEqual(sensor["state_topic"], f"cams/{camera}/motion")
            self.assertEqual((sensor["payload_on"], sensor["payload_off"]), ("ON", "OFF"))
            self.assertEqual(sensor["availability_topic"], "cams/status")
            self.assertEqual(sensor["device"]["identifiers"], [f"orrelin_{camera}"])
            picture = sub.json(f"homeassistant/camera/orrelin_{camera}/picture/config")
            self.assertEqual(picture["topic"], f"cams/{camera}/picture")
            self.assertEqual(picture["availability_topic"], "cams/status")
            self.assertEqual(picture["device"], sensor["device"])
            self.assertNotEqual(picture["unique_id"], sensor["unique_id"])
            sub.expect(f"cams/{camera}/motion", "OFF")

        teller.tell("start door 7 0.0312")
        sub.expect("cams/door/motion", "ON")
        event = sub.json("cams/door/event")
        self.assertEqual((event["id"], event["camera"], event["state"], event["end"]),
                         (7, "door", "start", None))
        self.assertEqual(event["share"], 0.0312)
        self.assertEqual(event["box"], {"x": 0.25, "y": 0.5, "width": 0.125, "height": 0.25})
        self.assertEqual(event["picture"], "/cam/door/events/7.jpg")
        self.assertEqual(self.retained("cams/door/motion"), b"ON")

        teller.tell("end door 7 0.05")
        sub.expect("cams/door/motion", "OFF")
        event = sub.json("cams/door/event")
        self.assertEqual((event["id"], event["state"], event["share"]), (7, "end", 0.05))
        self.assertGreaterEqual(event["end"], event["start"])
        self.assertEqual(sub.expect("cams/door/picture")[1], PICTURE)
        self.assertEqual(self.retained("cams/door/motion"), b"OFF")
        self.assertEqual(self.retained("cams/door/picture"), PICTURE)
        self.assertEqual(self.retained("cams/yard/motion"), b"OFF")

        self.assertEqual(teller.finish(), 0)
        sub.expect("cams/status", "offline")
        self.assertEqual(self.retained("cams/status"), b"offline")

    def test_the_will_says_offline_when_the_hub_is_killed(self):
        self.broker()
        teller = self.teller()
        sub = self.subscriber()
        sub.expect("cams/status", "online")
        os.kill(teller.process.pid, signal.SIGKILL)
        sub.expect("cams/status", "offline")
        self.assertEqual(self.retained("cams/status"), b"offline")

    def test_the_broker_restarted_mid_run_gets_the_state_and_the_next_event(self):
        broker = self.broker()
        teller = self.teller()
        sub = self.subscriber()
        sub.expect("cams/status", "online")
        teller.tell("start yard 3 0.2")
        sub.expect("cams/yard/motion", "ON")
        sub.close()

        broker.stop()  # its retained messages go with it (no persistence)
        holder = self.hold()
        teller.output.expect(lambda line: line.startswith("Lost the MQTT broker at"))
        holder.close()
        broker.start()
        teller.output.expect(lambda line: line.startswith("Connected to the MQTT broker at"))
        # Told again once connected (live, or kept if a reader comes later): the hub online, the
        # camera announced, its motion on.
        self.assertEqual(self.arrives("cams/status")[1], b"online")
        self.assertEqual(self.arrives("cams/yard/motion")[1], b"ON")
        self.arrives("homeassistant/binary_sensor/orrelin_yard/motion/config")

        sub = self.subscriber()
        sub.expect("cams/status", "online")
        teller.tell("end yard 3 0.2")
        sub.expect("cams/yard/motion", "OFF")
        self.assertEqual((sub.json("cams/yard/event")["id"]), 3)
        self.assertEqual(self.retained("cams/yard/motion"), b"OFF")

        # Events told while the broker is away wait for it, in order.
        sub.close()
        broker.stop()
        holder = self.hold()
        teller.output.expect(lambda line: line.startswith("Lost the MQTT broker at"))
        teller.tell("start door 4 0.1")
        teller.tell("end door 4 0.1")
        holder.close()
        broker.start()
        # The picture is the end's last message, told live or kept: the motion is OFF by then.
        self.assertEqual(self.arrives("cams/door/picture")[1], PICTURE)
        self.assertEqual(self.retained("cams/door/motion"), b"OFF")

    def test_a_broker_started_after_the_hub_is_told_what_waited(self):
        holder = self.hold()
        teller = self.teller()
        # Said once the first try fails: on a loaded machine, before the harness says it is ready.
        unreachable = lambda line: line.startswith("Cannot reach the MQTT broker at")  # noqa: E731
        if not any(unreachable(line) for line in teller.output.seen):
            teller.output.expect(unreachable)
        teller.tell("start door 2 0.1")
        holder.close()
        self.broker()
        teller.output.expect(lambda line: line.startswith("Connected to the MQTT broker at"))
        sub = self.subscriber()
        sub.expect("cams/status", "online")
        sub.expect("cams/door/motion", "ON")


class Guarded(MqttTest):
    def test_mqtts_with_a_password_checks_the_certificate(self):
        def openssl(*arguments):
            done = subprocess.run(["openssl", *arguments], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, cwd=self.folder)
            self.assertEqual(done.returncode, 0, done.stdout)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                "ca.pem", "-days", "2", "-subj", "/CN=Orrelin test CA")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "req.pem",
                "-subj", "/CN=localhost")
        with open(os.path.join(self.folder, "names.ext"), "w") as out:
            out.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", "req.pem", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "cert.pem", "-days", "2", "-extfile", "names.ext")
        passwords = os.path.join(self.folder, "passwords")
        subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, USER, PASSWORD], check=True)
        path = lambda name: os.path.join(self.folder, name)  # noqa: E731
        self.broker(cert=path("cert.pem"), key=path("key.pem"), passwords=passwords)
        url = f"mqtts://{USER}:{PASSWORD}@localhost:{self.port}"

        # Without the test's CA among the trusted ones the broker is not trusted.
        untrusted = self.teller(url, dict(os.environ, SSL_CERT_FILE=path("cert.pem")))
        line = untrusted.output.expect(lambda line: "MQTT broker" in line)
        self.assertTrue(line.startswith(f"Cannot reach the MQTT broker at "
                                        f"mqtts://localhost:{self.port}: "), line)
        untrusted.close()

        teller = self.teller(url, dict(os.environ, SSL_CERT_FILE=path("ca.pem")))
        teller.output.expect(lambda line: line.startswith("Connected to the MQTT broker at "
                                                          f"mqtts://localhost:{self.port}."))
        login = ("--cafile", path("ca.pem"), "-u", USER, "-P", PASSWORD)
        self.assertEqual(self.arrives("cams/status", *login)[1], b"online")
        sub = self.subscriber(*login)
        sub.expect("cams/status", "online")
        teller.tell("start door 1 0.5")
        self.assertEqual(sub.json("cams/door/event")["state"], "start")
        # A wrong password is refused in one line, whatever the back-off tries after.
        wrong = self.teller(f"mqtts://{USER}:wrong@localhost:{self.port}",
                            dict(os.environ, SSL_CERT_FILE=path("ca.pem")))
        refused = wrong.output.expect(lambda line: "MQTT broker" in line)
        self.assertEqual(refused, f"The MQTT broker at mqtts://localhost:{self.port} refused the "
                                  "connection: Connection Refused: not authorised.")
        for output in (untrusted.output, teller.output, wrong.output):
            self.assertFalse([line for line in output.seen if PASSWORD in line or "wrong" in line])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
