#!/usr/bin/python3
"""The hub serving a large clip: its resident memory and the rate of the bytes served, with many
viewers fetching it whole and in ranges at once. The clip is sent from its file a piece at a
time, so that the hub's memory stays near where it was however large the clip and however many
fetch it.

Usage: playback.py HUB STOREFILLER [--clip-mb MB] [--viewers N]
  HUB          an OrrelinHub binary
  STOREFILLER  tests/hub/playback's storefiller of the same build (fills the data folder)
  --clip-mb    the clip's size (default 200)
  --viewers    curl processes fetching it at once, half whole, half in 1 MiB ranges (default 8)

Prints one line: the clip's size, the viewers, the bytes they were served and the rate, and the
hub's VmRSS (whole process, from /proc) before the fetches and at their most (MB), with the
growth as a share of the clip's size.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
from ports import freeport  # noqa: E402
from hubmemory import resident_mb  # noqa: E402 (beside this script)


def fetch(url, ranges, size, served, lock):
    """Fetches `url` whole, or in 1 MiB ranges when `ranges`; adds the bytes to served[0]."""
    step = 1 << 20
    parts = [(first, min(first + step, size) - 1) for first in range(0, size, step)] if ranges \
        else [None]
    for part in parts:
        command = ["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url]
        if part:
            command[1:1] = ["-r", f"{part[0]}-{part[1]}"]
        got = int(subprocess.run(command, stdout=subprocess.PIPE, text=True, check=True).stdout)
        with lock:
            served[0] += got


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("hub")
    parser.add_argument("storefiller")
    parser.add_argument("--clip-mb", type=int, default=200)
    parser.add_argument("--viewers", type=int, default=8)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="orrelin-playback-bench-") as folder:
        clip, picture = os.path.join(folder, "clip.mp4"), os.path.join(folder, "picture.jpg")
        with open(clip, "wb") as out:
            out.write(os.urandom(args.clip_mb << 20))
        with open(picture, "wb") as out:
            out.write(b"\xff\xd8\xff\xd9")
        data = os.path.join(folder, "data")
        subprocess.run([args.storefiller, data, "door", "1", "1798690800000", "1798690803000",
                        picture, clip], check=True)
        hub = subprocess.Popen([args.hub, "--listen", "127.0.0.1:0", "--camera",
                                f"door=127.0.0.1:{freeport()}", "--data", data],
                               stdout=subprocess.PIPE, text=True)
        try:
            found = None
            while not found:
                line = hub.stdout.readline()
                if not line:
                    sys.exit("the hub ended before it served")
                found = re.search(r"Serving (http://\S+/) ", line)
            url = found.group(1) + "cam/door/events/1.mp4"
            time.sleep(1)  # the hub settled after its start
            before = resident_mb(hub.pid)
            most = [before]
            served = [0]
            lock = threading.Lock()
            done = threading.Event()

            def sample():
                while not done.is_set():
                    most[0] = max(most[0], resident_mb(hub.pid))
                    time.sleep(0.05)

            sampler = threading.Thread(target=sample)
            sampler.start()
            size = args.clip_mb << 20
            started = time.monotonic()
            viewers = [threading.Thread(target=fetch, args=(url, i % 2 == 1, size, served, lock))
                       for i in range(args.viewers)]
            for viewer in viewers:
                viewer.start()
            for viewer in viewers:
                viewer.join()
            took = time.monotonic() - started
            done.set()
            sampler.join()
        finally:
            hub.terminate()
            hub.wait()
    growth = most[0] - before
    print(f"clip {args.clip_mb} MB, {args.viewers} viewers: served {served[0] / 2**20:.0f} MB "
          f"in {took:.1f} s ({served[0] / 2**20 / took:.0f} MB/s); hub RSS {before:.1f} MB before, "
          f"{most[0]:.1f} MB at most (+{growth:.1f} MB, {100 * growth / args.clip_mb:.1f} % of "
          f"the clip)")


if __name__ == "__main__":
    main()
