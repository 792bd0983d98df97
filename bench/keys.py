"""How fast OrrelinSrv answers keys in "Detection", and whether an Escape is ever lost: the real
server streams a still clip to a raw TCP reader of our own on a virtual display, and the keys are
typed as a keyboard types them (the X test extension, with the window focused).

Measured from the moment a key goes to the display:
- Escape alone: until the stream ends (the session over, the connection closed);
- Escape, then another key GAP ms later: the same, and how many Escapes never ended the stream;
- another key alone: until the next message arrives, since a key ends the key wait early.
Each press comes at a random point of the frame. Prints min / median / max in ms and the lost
count; not a test, only figures.

Usage: keys.py BUILD_DIR [--programs DIR] [--presses N] [--gap MS] [--source PATH]
  BUILD_DIR       a build with orrelin_framecost (scripts/bench builds build-bench)
  --programs DIR  take OrrelinSrv from DIR instead of BUILD_DIR's
  --presses N     presses of each kind (default 30)
  --gap MS        from the Escape to the key after it (default 12, as a quick hand types)
  --source PATH   what the server streams in place of the still clip, such as an image
                  sequence frames/%04d.png (the Windows build reads no clip of this kind)
  OrrelinSrv in DIR may be a script that starts the Windows build through Wine.
"""
import argparse
import ctypes
import os
import random
import socket
import statistics
import subprocess
import threading
import time

from programs import LONG_PERIOD, Run, VirtualDisplay, freeport, waitfor

SETTLE_MESSAGES = 3     # messages read before a press: the session is in its loop
END_SECONDS = 1.0       # an Escape that has not ended the stream by then was lost
CURRENT_TIME = 0        # X's "now" for a focus change
REVERT_TO_PARENT = 2


class Keyboard:
    """Key presses on one X display through the X test extension, as a keyboard makes them."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtest = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtest.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                 ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError(f"cannot open display {display}")

    def focus(self, window):
        self.x11.XSetInputFocus(self.display, window, REVERT_TO_PARENT, CURRENT_TIME)
        self.x11.XSync(self.display, 0)

    def press(self, name):
        """Presses and releases the key `name`; the time it went to the display."""
        code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(name.encode()))
        # Taken before the press goes out: the server may answer before XFlush returns.
        sent = time.monotonic()
        self.xtest.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.x11.XFlush(self.display)
        self.xtest.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x11.XFlush(self.display)
        return sent


class Stream:
    """One connection to the server, read on a thread of its own: when each piece of data came
    and when the stream ended."""

    def __init__(self, port):
        self.sock = None
        deadline = time.monotonic() + 30
        while self.sock is None:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port))
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.arrivals = []
        self.ended = None
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            try:
                data = self.sock.recv(1 << 20)
            except OSError:
                data = b""
            now = time.monotonic()
            with self.lock:
                if not data:
                    self.ended = now
                    return
                self.arrivals.append(now)

    def count(self):
        with self.lock:
            return len(self.arrivals)

    def firstafter(self, moment):
        with self.lock:
            return next((t for t in self.arrivals if t > moment), None)

    def close(self):
        self.sock.close()


def figures(name, delays, lost=None):
    ms = sorted(d * 1000 for d in delays)
    text = f"{name}: {len(ms)} presses"
    if ms:
        text += f", {ms[0]:.1f} / {statistics.median(ms):.1f} / {ms[-1]:.1f} ms (min / median / max)"
    if lost is not None:
        text += f", {lost} Escape(s) lost"
    print(text)


def settle(stream):
    """Waits until the stream runs, then for a random point of the frame."""
    if not waitfor(lambda: stream.count() >= SETTLE_MESSAGES, 30):
        raise RuntimeError("no stream")
    time.sleep(random.uniform(0, 0.040))


def escapes(keyboard, port, presses, gap):
    """Ends `presses` streams with Escape (followed by another key `gap` seconds later when gap
    is not None): the delays to each end, and how many Escapes did not end their stream."""
    delays, lost = [], 0
    for _ in range(presses):
        stream = Stream(port)
        settle(stream)
        sent = keyboard.press("Escape")
        if gap is not None:
            time.sleep(gap)
            keyboard.press("a")
        if waitfor(lambda: stream.ended is not None, END_SECONDS):
            delays.append(stream.ended - sent)
        else:
            lost += 1
            while not waitfor(lambda: stream.ended is not None, END_SECONDS):
                keyboard.press("Escape")
        stream.close()
    return delays, lost


def otherkeys(keyboard, port, presses):
    """Presses a key other than Escape `presses` times: the delays to the next message."""
    delays = []
    stream = Stream(port)
    for _ in range(presses):
        settle(stream)
        sent = keyboard.press("a")
        if waitfor(lambda: stream.firstafter(sent) is not None, END_SECONDS):
            delays.append(stream.firstafter(sent) - sent)
    stream.close()
    return delays


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--programs")
    parser.add_argument("--presses", type=int, default=30)
    parser.add_argument("--gap", type=float, default=12)
    parser.add_argument("--source")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.programs is None:
        args.programs = os.path.join(args.build, "server")
    clip = args.source or os.path.join(args.build, "clips", "still-640x480.avi")
    if not os.path.exists(clip) and args.source is None:
        os.makedirs(os.path.dirname(clip), exist_ok=True)
        subprocess.run([os.path.join(args.build, "bench", "orrelin_framecost"), "write", clip,
                        "still", "640", "480", "100"], check=True)

    display = VirtualDisplay()
    run = Run(args, display.name, "own")
    try:
        port = freeport()
        run.server(clip, port, LONG_PERIOD)
        found = subprocess.run(["xdotool", "search", "--sync", "--name", "^Detection$"],
                               env=dict(os.environ, DISPLAY=display.name), capture_output=True,
                               text=True, timeout=30).stdout.split()
        keyboard = Keyboard(display.name)
        keyboard.focus(int(found[0]))
        figures("Escape alone", *escapes(keyboard, port, args.presses, None))
        figures(f"Escape, then another key {args.gap:g} ms later",
                *escapes(keyboard, port, args.presses, args.gap / 1000))
        figures("another key alone, to the next message", otherkeys(keyboard, port, args.presses))
    finally:
        run.close()
        display.close()


if __name__ == "__main__":
    main()
