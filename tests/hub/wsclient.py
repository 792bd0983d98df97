#!/usr/bin/python3
"""A WebSocket viewer of OrrelinHub's /ws: rebuilds the picture from the frame messages, each
checked as it comes, and writes it as a PNG.

wsclient.py URL PNG COUNT [KEYFRAMES [PAUSE]]: reads COUNT messages; or, with KEYFRAMES (0:
none), reads until that many keyframes have come after the first message and the picture has then
stayed still for COUNT messages in a row. With PAUSE, takes nothing for PAUSE seconds after the first message,
through a small receive buffer, as a slow viewer. Prints one line: messages, keyframes, width and
height."""
import socket
import struct
import sys
import time

import cv2
import numpy
import websocket

HEADER = 12
RECORD = 7


def widthstep(width):
    """Bytes of one row of the image data block: width x 3 rounded up to a multiple of 4."""
    return (width * 3 + 3) // 4 * 4


def main():
    url, png, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    keyframes_wanted = int(sys.argv[4]) if len(sys.argv) > 4 else None
    pause = float(sys.argv[5]) if len(sys.argv) > 5 else 0
    options = ((socket.SOL_SOCKET, socket.SO_RCVBUF, 4096),) if pause else ()
    ws = websocket.create_connection(url, timeout=20, sockopt=options)
    width = height = 0
    block = numpy.zeros(0, numpy.uint8)
    messages = keyframes = still = 0
    while True:
        opcode, data = ws.recv_data()
        if opcode != websocket.ABNF.OPCODE_BINARY:
            sys.exit(f"message {messages}: opcode {opcode}, not binary")
        if len(data) < HEADER:
            sys.exit(f"message {messages}: {len(data)} bytes, shorter than a header")
        size, dim1, dim2 = struct.unpack_from("<iii", data)
        if size == -1:
            if dim1 * dim2 != len(data) - HEADER:
                sys.exit(f"message {messages}: keyframe of {dim1} x {dim2} in {len(data)} bytes")
            picture = cv2.imdecode(numpy.frombuffer(data, numpy.uint8, offset=HEADER),
                                   cv2.IMREAD_COLOR | cv2.IMREAD_IGNORE_ORIENTATION)
            if picture is None:
                sys.exit(f"message {messages}: keyframe that does not decode")
            height, width = picture.shape[:2]
            block = numpy.zeros(widthstep(width) * height, numpy.uint8)
            rows = block.reshape(height, widthstep(width))
            rows[:, :width * 3] = picture.reshape(height, width * 3)
            keyframes += 1 if messages > 0 else 0
            still = 0
        else:
            if size != len(data) or (size - HEADER) % RECORD != 0:
                sys.exit(f"message {messages}: delta of size {size} in {len(data)} bytes")
            if (dim1, dim2) != (width, height):
                width, height = dim1, dim2
                block = numpy.zeros(widthstep(width) * height, numpy.uint8)
            for at in range(HEADER, size, RECORD):
                (offset,) = struct.unpack_from("<i", data, at)
                if offset < 0 or offset + 3 > block.size:
                    sys.exit(f"message {messages}: record at {offset} outside the picture")
                block[offset:offset + 3] = numpy.frombuffer(data, numpy.uint8, 3, at + 4)
            still = still + 1 if size == HEADER else 0
        messages += 1
        if pause and messages == 1:
            time.sleep(pause)
        if not keyframes_wanted and messages == count:
            break
        if keyframes_wanted and keyframes >= keyframes_wanted and still >= count:
            break
    ws.close()
    rows = block.reshape(height, widthstep(width))[:, :width * 3]
    cv2.imwrite(png, rows.reshape(height, width, 3))
    print(f"messages {messages} keyframes {keyframes} width {width} height {height}")


if __name__ == "__main__":
    main()
