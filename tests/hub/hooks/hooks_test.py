"""The event hooks: webhooks POSTed to receivers of the test's own over http and https, and the
event command run with the event in its environment, driven by hookfeeder (tests/hub/hooks).

Run as: hooks_test.py Class.test_name, with ORRELIN_HOOKFEEDER and ORRELIN_HUB set."""
import base64
import json
import os
import re
import select
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from hookfixture import WAIT, Feeder, Receiver  # noqa: E402
from ports import freeport  # noqa: E402

FEEDER = os.environ.get("ORRELIN_HOOKFEEDER", "")
HUB = os.environ.get("ORRELIN_HUB", "")


def events(count, camera="door"):
    """Start and end of events 1 to `count`, as hookfeeder's commands."""
    return [f"{phase} {i} {camera} 0.0312" for i in range(1, count + 1) for phase in ("start", "end")]


class HookCase(unittest.TestCase):
    def feeder(self, args, env=None):
        feeder = Feeder(FEEDER, args, env)
        self.addCleanup(feeder.stop)
        return feeder


class Webhooks(HookCase):
    def setUp(self):
        self.receivers = []
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        for receiver in self.receivers:
            receiver.stop()
        self.dir.cleanup()

    def receiver(self, answers=(200,), tls=None):
        receiver = Receiver(answers, tls)
        self.receivers.append(receiver)
        return receiver

    def test_each_event_is_posted_in_order_with_its_json_and_credentials(self):
        first, second = self.receiver(), self.receiver()
        feeder = self.feeder(["--webhook", first.url("/hook?x=1", credentials="ann:s3cret@"),
                         "--webhook", second.url("/other")])
        feeder.send(*events(2))
        basic = "Basic " + base64.b64encode(b"ann:s3cret").decode()
        for receiver, path, authorization in ((first, "/hook?x=1", basic),
                                              (second, "/other", None)):
            seen = []
            for _ in range(4):
                request = receiver.next()
                self.assertEqual((request.path, request.headers.get("Authorization")),
                                 (path, authorization))
                self.assertEqual(request.headers["Content-Type"], "application/json")
                seen.append(json.loads(request.body))
            self.assertEqual([(e["id"], e["state"]) for e in seen],
                             [(1, "start"), (1, "end"), (2, "start"), (2, "end")])
            self.assertEqual(seen[0], {
                "id": 1, "camera": "door", "state": "start", "start": "2026-12-31T04:20:01.000Z",
                "end": None, "share": 0.0312,
                "box": {"x": 0.125, "y": 0.25, "width": 0.5, "height": 0.375},
                "picture": "/cam/door/events/1.jpg"})
            self.assertEqual(seen[1]["end"], "2026-12-31T04:20:02.500Z")
        feeder.until(delivered=8)
        feeder.close()

    def test_https_checks_the_certificate_and_the_host_name(self):
        """The tests' CA (SSL_CERT_FILE) vouches for a receiver at 127.0.0.1; a self-signed
        certificate and one of the CA's for another host are refused."""
        run = lambda *args: subprocess.run(args, cwd=self.dir.name, check=True,
                                           capture_output=True)
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run("openssl", "req", "-x509", *key, "-days", "1", "-subj", "/CN=Orrelin test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign",
            "-keyout", "ca.key", "-out", "ca.pem")

        def signed(name, san):
            with open(os.path.join(self.dir.name, name + ".ext"), "w") as ext:
                ext.write(f"subjectAltName={san}\n")
            run("openssl", "req", *key, "-subj", "/CN=receiver", "-keyout", name + ".key",
                "-out", name + ".csr")
            run("openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey",
                "ca.key", "-CAcreateserial", "-days", "1", "-extfile", name + ".ext",
                "-out", name + ".pem")
            return (os.path.join(self.dir.name, name + ".pem"),
                    os.path.join(self.dir.name, name + ".key"))

        run("openssl", "req", "-x509", *key, "-days", "1", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", "self.key", "-out", "self.pem")
        good = self.receiver(tls=signed("good", "IP:127.0.0.1"))
        elsewhere = self.receiver(tls=signed("elsewhere", "DNS:elsewhere.example"))
        selfsigned = self.receiver(tls=(os.path.join(self.dir.name, "self.pem"),
                                        os.path.join(self.dir.name, "self.key")))
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(self.dir.name, "ca.pem"))
        feeder = self.feeder(["--tries", "1", "--webhook", good.url(scheme="https"),
                         "--webhook", elsewhere.url(scheme="https"),
                         "--webhook", selfsigned.url(scheme="https")], env)
        feeder.send(events(1)[0])
        self.assertEqual(json.loads(good.next().body)["state"], "start")
        refused = {feeder.expect(r"^Gave up") for _ in range(2)}
        self.assertEqual(refused, {
            f"Gave up the webhook https://127.0.0.1:{r.port}/hook for event 1's start after 1 "
            "tries: the TLS handshake: certificate verify failed (SSL routines)."
            for r in (elsewhere, selfsigned)})
        self.assertTrue(elsewhere.requests.empty() and selfsigned.requests.empty())
        feeder.until(delivered=1, failed=2, dropped=0)
        feeder.close()

    def test_a_receiver_down_then_up_gets_the_event_on_a_retry(self):
        receiver = self.receiver(answers=("close", 503, 200))
        feeder = self.feeder(["--backoff-ms", "50", "--webhook", receiver.url()])
        feeder.send(events(1)[0])
        bodies = [receiver.next().body for _ in range(3)]
        self.assertEqual(len(set(bodies)), 1)
        feeder.until(delivered=1, failed=0)
        feeder.close()
        self.assertFalse([line for line in feeder.seen if line.startswith("Gave up")])

    def test_a_delivery_that_fails_every_try_is_given_up_in_one_line(self):
        """Refused, silent (past a time-out long enough for the others to answer on a loaded
        machine) and answering 500: one line each, naming the step, without the password."""
        refused = freeport()
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        self.addCleanup(silent.close)
        failing = self.receiver(answers=(500,))
        feeder = self.feeder(["--tries", "2", "--backoff-ms", "50", "--timeout-ms", "1000",
                         "--webhook", f"http://ann:s3cret@127.0.0.1:{refused}/hook",
                         "--webhook", f"http://127.0.0.1:{silent.getsockname()[1]}/hook",
                         "--webhook", failing.url()])
        feeder.send(events(1)[0])
        lines = {feeder.expect(r"^Gave up") for _ in range(3)}
        tail = "for event 1's start after 2 tries"
        self.assertEqual(lines, {
            f"Gave up the webhook http://127.0.0.1:{refused}/hook {tail}: connecting: "
            "Connection refused.",
            f"Gave up the webhook http://127.0.0.1:{silent.getsockname()[1]}/hook {tail}: "
            "reading the answer: timed out.",
            f"Gave up the webhook {failing.url()} {tail}: answered 500."})
        feeder.until(failed=3)
        feeder.close()
        self.assertFalse([line for line in feeder.seen if "s3cret" in line])

    def test_a_full_queue_drops_the_oldest_and_counts_them(self):
        receiver = self.receiver(answers=("hold", 200))
        feeder = self.feeder(["--queue", "4", "--webhook", receiver.url()])
        feeder.send("start 1 door 0.1")
        self.assertEqual(json.loads(receiver.next().body)["id"], 1)  # held: the rest queue
        feeder.send(*[f"start {i} door 0.1" for i in range(2, 21)])
        self.assertEqual(feeder.counts()["dropped"], "15")
        receiver.release.set()
        self.assertEqual([json.loads(receiver.next().body)["id"] for _ in range(4)],
                         [17, 18, 19, 20])
        feeder.until(delivered=5, dropped=15)
        feeder.close()


class EventCommand(HookCase):
    """Hook programs that write what they got into a FIFO the test reads."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.fifo = os.path.join(self.dir.name, "told")
        os.mkfifo(self.fifo)
        self.reader = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        # A writer of the test's own keeps the FIFO open between hook programs: never at its end.
        self.keeper = os.open(self.fifo, os.O_WRONLY)
        self.pending = b""

    def tearDown(self):
        os.close(self.keeper)
        os.close(self.reader)
        self.dir.cleanup()

    def program(self, text):
        path = os.path.join(self.dir.name, "hook")
        with open(path, "w") as hook:
            hook.write(text.replace("FIFO", self.fifo))
        os.chmod(path, stat.S_IRWXU)
        return path

    def told(self):
        """The next line a hook program wrote into the FIFO."""
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.reader], [], [], WAIT)
            self.assertTrue(ready, "no hook program wrote a line")
            self.pending += os.read(self.reader, 65536)
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def test_the_program_gets_the_event_in_its_environment_in_order(self):
        hook = self.program(
            "#!/usr/bin/python3\n"
            "import json, os, sys\n"
            "told = {k: v for k, v in os.environ.items() if k.startswith(('ORRELIN_EVENT_', 'ORRELIN_CAMERA', 'HOOK_'))}\n"
            "with open('FIFO', 'w') as fifo:\n"
            "    fifo.write(json.dumps({'argv': sys.argv, 'env': told}) + '\\n')\n")
        env = dict(os.environ, HOOK_MARK="kept", ORRELIN_EVENT_ID="stale")
        feeder = self.feeder(["--on-event", hook], env)
        feeder.send(*events(2, camera="yard"))
        got = [json.loads(self.told()) for _ in range(4)]
        self.assertEqual([g["argv"] for g in got], [[hook]] * 4)
        env = [g["env"] for g in got]
        self.assertEqual([(e["ORRELIN_EVENT_ID"], e["ORRELIN_EVENT_STATE"]) for e in env],
                         [("1", "start"), ("1", "end"), ("2", "start"), ("2", "end")])
        self.assertEqual(env[1], {
            "ORRELIN_EVENT_ID": "1", "ORRELIN_EVENT_STATE": "end", "ORRELIN_CAMERA": "yard",
            "ORRELIN_EVENT_START": "2026-12-31T04:20:01.000Z",
            "ORRELIN_EVENT_END": "2026-12-31T04:20:02.500Z", "ORRELIN_EVENT_SHARE": "0.0312",
            "ORRELIN_EVENT_JSON": env[1]["ORRELIN_EVENT_JSON"], "HOOK_MARK": "kept"})
        self.assertEqual(env[0]["ORRELIN_EVENT_END"], "")
        event = json.loads(env[1]["ORRELIN_EVENT_JSON"])
        self.assertEqual((event["id"], event["state"], event["camera"]), (1, "end", "yard"))
        feeder.until(ran=4)
        feeder.close()

    def test_a_stuck_program_is_ended_and_a_failing_one_named(self):
        """At the start the program and what it started ignore SIGTERM and wait: both are
        ended by SIGKILL past the bound; at the end it fails with status 3. No zombie is left."""
        hook = self.program(
            "#!/bin/sh\n"
            "if [ \"$ORRELIN_EVENT_STATE\" = start ]; then\n"
            "    trap '' TERM\n"
            "    sleep 1000 &\n"
            "    echo $! > FIFO\n"
            "    wait\n"
            "fi\n"
            "exit 3\n")
        # The bound leaves the shell time to set its trap on a loaded machine.
        feeder = self.feeder(["--on-event", hook, "--command-timeout-ms", "1000",
                         "--kill-grace-ms", "300"])
        feeder.send(*events(1))
        started = int(self.told())
        feeder.expect(rf"^The event command {re.escape(hook)} ran over 1000 ms for event 1's "
                      r"start: ending it\.$")
        feeder.expect(rf"^The event command {re.escape(hook)} ended with status 3 for event 1's "
                      r"end\.$")
        children = ""
        for task in os.listdir(f"/proc/{feeder.process.pid}/task"):
            with open(f"/proc/{feeder.process.pid}/task/{task}/children") as listed:
                children += listed.read()
        self.assertEqual(children.strip(), "")
        # What it started was sent SIGKILL with it; on a loaded machine it may take a moment to
        # die, and it is then a zombie of whoever took it in, or reaped already.
        deadline = time.monotonic() + 30
        state = ""
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{started}/stat") as process:
                    state = process.read().rsplit(")", 1)[1].split()[0]
            except FileNotFoundError:
                state = "gone"
            if state in ("Z", "gone"):
                break
            time.sleep(0.05)
        self.assertIn(state, ("Z", "gone"))
        feeder.until(ran=0, commandfailed=2)
        feeder.close()

    def test_the_hub_refuses_a_program_it_cannot_run(self):
        plain = os.path.join(self.dir.name, "plain")
        open(plain, "w").close()
        cases = [
            (["--on-event", "/nonexistent/hook"], 1,
             "Cannot use the event command /nonexistent/hook: access: No such file or directory."),
            (["--on-event", plain], 1,
             f"Cannot use the event command {plain}: access: Permission denied."),
            (["--on-event", self.dir.name], 1,
             f"Cannot use the event command {self.dir.name}: not a file."),
            (["--webhook", "ftp://ann:s3cret@127.0.0.1/hook"], 2,
             "--webhook needs an http:// or https:// URL such as https://host:8443/hook."),
        ]
        for args, status, line in cases:
            done = subprocess.run([HUB, "--listen", "127.0.0.1:0", "--upstream", "127.0.0.1:1"]
                                  + args, capture_output=True, text=True, timeout=WAIT)
            self.assertEqual((done.returncode, done.stdout.strip()), (status, line), args)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
