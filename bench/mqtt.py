#!/usr/bin/python3
"""How long the MQTT teller takes to tell: from an event handed to it to its JSON at a subscriber.

mqtt.py TELLER [EVENTS]
    starts a mosquitto broker on a free loopback port, the teller's harness TELLER
    (build/tests/hub/mqtt/mqttteller) and mosquitto_sub, tells EVENTS (default 200) events'
    starts and ends one at a time, each once the one before has arrived, and prints the median
    and 90th percentile in milliseconds from the harness's line that it handed the event over
    to the subscriber's line with its JSON (both read here, so pipes' delays are in the figure)."""
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "hub", "mqtt"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import mqtt_test  # noqa: E402 (the tests' broker, subscriber and harness)
from ports import freeport  # noqa: E402


def main():
    mqtt_test.TELLER = sys.argv[1]
    events = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    folder = tempfile.mkdtemp(prefix="orrelin-mqttbench-")
    port = freeport()
    broker = mqtt_test.Broker(folder, port)
    broker.start()
    teller = sub = None
    try:
        teller = mqtt_test.Teller(f"mqtt://127.0.0.1:{port}")
        sub = mqtt_test.Subscriber(port, topic="cams/#")
        sub.expect("cams/status", "online")  # subscribed, and the teller connected
        delays = []
        for n in range(1, events + 1):
            for phase in ("start", "end"):
                teller.tell(f"{phase} door {n % 1000 + 1} 0.1")
                handed = time.monotonic()
                sub.expect("cams/door/event")
                delays.append((time.monotonic() - handed) * 1000)
        quantiles = statistics.quantiles(delays, n=10)
        print(f"events={len(delays)} median_ms={statistics.median(delays):.2f} "
              f"p90_ms={quantiles[8]:.2f}")
    finally:
        for part in (sub, teller):
            if part:
                part.close()
        broker.stop()
        shutil.rmtree(folder, True)


if __name__ == "__main__":
    main()
