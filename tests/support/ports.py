"""Free loopback ports for the Python tests, as tests/support/loopback.cpp picks them."""
import random
import socket


def freeport():
    """A TCP port on loopback that was free a moment ago, below the systems' ranges of ephemeral
    ports (32768 and up), so that no connection a parallel test makes is given it meanwhile."""
    for _ in range(100):
        port = random.randint(20000, 32767)
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free loopback port")
