#!/usr/bin/env python3
"""Plays the SteamVR driver on the driver link: connects to 127.0.0.1:7440, writes one line per
message it receives ("E <hex payload>", "Q <length> <hex>", other types by letter and length)
to the record file, and once it has an enable message that switches VR on it sends the frames
and the haptic event given on the command line.

    vr_driver_standin.py RECORD SECONDS [PORT]
"""
import socket
import struct
import sys
import time

record, seconds = sys.argv[1], float(sys.argv[2])
port = int(sys.argv[3]) if len(sys.argv) > 3 else 7440

# Two access units of a made-up H.264 stream: a key frame with its parameter sets, then a delta.
UNITS = [(1, bytes.fromhex("00000001674200 1f 00000001 68ce3c80 00000001 65888400".replace(" ", ""))),
         (0, bytes.fromhex("00000001 419a0203".replace(" ", "")))]


def frame(flags, unit, px):
    head = struct.pack(">B7f", flags, px, 1.6, 0.0, 0.0, 0.0, 0.0, 1.0)
    payload = head + unit
    return b"F" + struct.pack(">I", len(payload)) + payload


def haptic():
    payload = struct.pack(">Bff", 1, 0.5, 0.1)
    return b"h" + struct.pack(">I", len(payload)) + payload


deadline = time.time() + seconds
sock = None
while time.time() < deadline:
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=1)
        break
    except OSError:
        time.sleep(0.2)
if sock is None:
    sys.exit("no driver link on port %d" % port)
sock.settimeout(0.2)

buf = b""
sent = False
with open(record, "w") as out:
    out.write("connected\n")
    out.flush()
    while time.time() < deadline:
        try:
            data = sock.recv(65536)
            if not data:
                out.write("closed\n")
                break
            buf += data
        except socket.timeout:
            pass
        while len(buf) >= 5:
            kind, n = buf[0], struct.unpack(">I", buf[1:5])[0]
            if len(buf) < 5 + n:
                break
            payload, buf = buf[5:5 + n], buf[5 + n:]
            if kind == ord("E"):
                out.write("E %s\n" % payload.hex())
                if payload[:1] != b"\x00" and not sent:
                    for i, (flags, unit) in enumerate(UNITS):
                        sock.sendall(frame(flags, unit, 0.25 * (i + 1)))
                    sock.sendall(haptic())
                    sent = True
            elif kind == ord("Q"):
                out.write("Q %d %s\n" % (n, payload.hex()))
            else:
                out.write("%s %d\n" % (chr(kind), n))
            out.flush()
