#!/usr/bin/env python3
"""Compares the frame messages of two servers byte for byte.

Usage: comparestreams.py PORT_A PORT_B COUNT [SECONDS]

Connects to OrrelinSrv on 127.0.0.1 at each port in turn (retrying while it is not yet
listening), reads its first COUNT whole frame messages as a client would, and compares the two
streams message by message. Prints one line per kind of message (keyframes, delta messages) with
how many there were and how many were equal, then the first difference, if any. Exit status 0
when every message is equal, 1 otherwise. Every wait is bounded by SECONDS (default 30).
"""
import socket
import struct
import sys
import time

HEADER_SIZE = 12
KEYFRAME = -1


def connect(port, seconds):
    deadline = time.monotonic() + seconds
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=seconds)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def readexactly(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError(f"the server closed after {len(data)} of {count} bytes")
        data += chunk
    return bytes(data)


def readmessages(port, count, seconds):
    """The first `count` messages of the server at `port`, each as (kind, bytes)."""
    messages = []
    with connect(port, seconds) as sock:
        for _ in range(count):
            header = readexactly(sock, HEADER_SIZE)
            size, dim1, dim2 = struct.unpack("<iii", header)
            if size == KEYFRAME:
                length, kind = dim1 * dim2, "keyframe"
            else:
                length, kind = size - HEADER_SIZE, "delta message"
            if length < 0:
                raise ValueError(f"message {len(messages)}: header {size} {dim1} {dim2}")
            messages.append((kind, header + readexactly(sock, length)))
    return messages


def firstdifference(a, b):
    for at, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return at
    return min(len(a), len(b))


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    ports, count = (int(sys.argv[1]), int(sys.argv[2])), int(sys.argv[3])
    seconds = float(sys.argv[4]) if len(sys.argv) == 5 else 30.0
    a, b = (readmessages(port, count, seconds) for port in ports)
    tally = {}
    first = None
    for index, ((kind, x), (otherkind, y)) in enumerate(zip(a, b)):
        equal = kind == otherkind and x == y
        total, same = tally.get(kind, (0, 0))
        tally[kind] = (total + 1, same + equal)
        if not equal and first is None:
            first = (f"message {index}: {kind} of {len(x)} bytes against {otherkind} of "
                     f"{len(y)} bytes, first differing byte {firstdifference(x, y)}")
    for kind, (total, same) in sorted(tally.items()):
        print(f"{kind}s: {total}, equal byte for byte: {same}")
    if first is not None:
        print(f"First difference: {first}")
        return 1
    print(f"All {count} messages equal byte for byte.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
