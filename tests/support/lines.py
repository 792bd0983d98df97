"""A process's output lines, read on a thread of their own and awaited one by one."""
import queue
import threading
import time


class Lines:
    """The lines of `process`'s standard output (text mode) as they come; those taken so far are
    kept in `seen`."""

    def __init__(self, process, wait):
        self.process = process
        self.wait = wait  # the default bound of one expect(), in seconds
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, wanted, seconds=None):
        """The first line from now on for which wanted(line) holds; fails the test if the process
        ends or none comes in time."""
        deadline = time.monotonic() + (self.wait if seconds is None else seconds)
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
