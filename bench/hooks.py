"""How long the event hooks take on loopback: from an event handed to the hooks (a line to
hookfeeder) to the webhook's POST at a receiver over http and over https, and to the event
command's program writing a line; median and 90 %, over N events each.

    python3 bench/hooks.py HOOKFEEDER [--events N]"""
import argparse
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
from hookfixture import Feeder, Receiver  # noqa: E402


def figures(name, delays):
    delays = sorted(1000 * d for d in delays)
    p90 = delays[int(0.9 * (len(delays) - 1))]
    print(f"{name}: events={len(delays)} median_ms={statistics.median(delays):.2f} "
          f"p90_ms={p90:.2f}")


def webhook(feeder_path, count, scheme, folder):
    tls, env = None, None
    if scheme == "https":
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        subprocess.run(["openssl", "req", "-x509", *key, "-days", "1", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", "key.pem",
                        "-out", "cert.pem"], cwd=folder, check=True, capture_output=True)
        tls = (os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem"))
        env = dict(os.environ, SSL_CERT_FILE=tls[0])
    receiver = Receiver(tls=tls)
    feeder = Feeder(feeder_path, ["--webhook", receiver.url(scheme=scheme)], env)
    delays = []
    for i in range(1, count + 1):  # one at a time: each delay is one event's alone
        sent = time.monotonic()
        feeder.send(f"start {i} door 0.05")
        delays.append(receiver.next().at - sent)
    feeder.close()
    receiver.stop()
    figures(f"webhook_{scheme}", delays)


def command(feeder_path, count, folder):
    fifo = os.path.join(folder, "told")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    keeper = os.open(fifo, os.O_WRONLY)
    hook = os.path.join(folder, "hook")
    with open(hook, "w") as program:
        program.write(f"#!/bin/sh\necho \"$ORRELIN_EVENT_ID\" > {fifo}\n")
    os.chmod(hook, 0o700)
    feeder = Feeder(feeder_path, ["--on-event", hook])
    delays = []
    for i in range(1, count + 1):
        sent = time.monotonic()
        feeder.send(f"start {i} door 0.05")
        select.select([reader], [], [], 20)
        delays.append(time.monotonic() - sent)
        os.read(reader, 4096)
    feeder.close()
    os.close(keeper)
    os.close(reader)
    figures("command_sh", delays)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("hookfeeder")
    parser.add_argument("--events", type=int, default=200)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        webhook(args.hookfeeder, args.events, "http", folder)
        webhook(args.hookfeeder, args.events, "https", folder)
        command(args.hookfeeder, args.events, folder)


if __name__ == "__main__":
    main()
