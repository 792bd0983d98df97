"""What the event hooks' tests and benchmark share: hookfeeder (tests/hub/hooks) as a process,
and a webhook receiver over http or https."""
import collections
import http.server
import queue
import re
import ssl
import subprocess
import threading
import time

from ports import freeport

WAIT = 20  # seconds: the bound of any one wait, for a loaded 2-core machine under the sanitizers


class Feeder:
    """hookfeeder as a process: commands on its standard input, its lines read as they come."""

    def __init__(self, feeder, args, env=None):
        self.process = subprocess.Popen([feeder] + args, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, env=env)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.process.stdout.close()
        self.lines.put(None)

    def send(self, *commands):
        for command in commands:
            self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def expect(self, pattern):
        """The first line from now on that matches `pattern`."""
        while True:
            line = self.lines.get(timeout=WAIT)
            if line is None:
                raise AssertionError(f"hookfeeder ended without a line matching {pattern!r}: "
                                     f"{self.seen}")
            self.seen.append(line)
            if re.search(pattern, line):
                return line

    def counts(self):
        self.send("counts")
        return dict(word.split("=") for word in self.expect(r"^delivered=").split())

    def until(self, **expected):
        """Asks for the counts until those named are as `expected` (a count is made once its
        receiver has answered or its program has been waited for, a moment after the test sees
        the request or the program's line)."""
        deadline = time.monotonic() + WAIT
        while True:
            counts = self.counts()
            if all(counts[name] == str(value) for name, value in expected.items()):
                return counts
            if time.monotonic() > deadline:
                raise AssertionError(f"counts {counts}, not {expected}")

    def close(self):
        self.process.stdin.close()
        counts = dict(word.split("=") for word in self.expect(r"^delivered=").split())
        self.assertended()
        return counts

    def assertended(self):
        """Its end, with status 0."""
        if self.process.wait(timeout=WAIT) != 0:
            raise AssertionError(f"hookfeeder ended with {self.process.returncode}: {self.seen}")

    def stop(self):
        """Ends it if a failed case left it running."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdin.close()


Request = collections.namedtuple("Request", "path headers body at")  # `at`: time.monotonic()


class Receiver:
    """A webhook receiver: records each POST as a Request and answers as `answers`
    says, one after another (the last one from then on): a status, "close" (no answer at all)
    or "hold" (200 once `release` is set)."""

    def __init__(self, answers=(200,), tls=None):
        self.requests = queue.Queue()  # of Request
        self.release = threading.Event()
        answers = list(answers)
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                receiver.requests.put(Request(self.path, dict(self.headers), body, time.monotonic()))
                answer = answers.pop(0) if len(answers) > 1 else answers[0]
                if answer == "close":
                    self.close_connection = True
                    return
                if answer == "hold":
                    receiver.release.wait(WAIT)
                    answer = 200
                self.send_response(answer)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.port = freeport()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path="/hook", scheme="http", credentials=""):
        return f"{scheme}://{credentials}127.0.0.1:{self.port}{path}"

    def next(self):
        return self.requests.get(timeout=WAIT)

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()
