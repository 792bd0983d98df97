#!/usr/bin/env python3
"""Reads the first COUNT messages of a hub's /ws with python3-websocket and writes them, one
after another, into OUT; prints "status 101" when the upgrade was taken, else "status N" with the
refusal's status (or "failed: REASON")."""
import argparse
import base64
import ssl
import sys

import websocket


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("out")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--user", help="NAME:PASSWORD sent as HTTP Basic")
    parser.add_argument("--cafile", help="certificate to trust for wss")
    arguments = parser.parse_args()

    header = []
    if arguments.user is not None:
        header.append("Authorization: Basic " + base64.b64encode(arguments.user.encode()).decode())
    sslopt = {"ca_certs": arguments.cafile, "cert_reqs": ssl.CERT_REQUIRED}
    try:
        ws = websocket.create_connection(arguments.url, header=header, sslopt=sslopt, timeout=10)
    except websocket.WebSocketBadStatusException as refused:
        print("status", refused.status_code)
        return 0
    except Exception as error:  # the test names what failed: a refused certificate, a reset
        print("failed:", type(error).__name__, error)
        return 0
    print("status 101")
    with open(arguments.out, "wb") as out:
        for _ in range(arguments.count):
            out.write(ws.recv())
    ws.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
