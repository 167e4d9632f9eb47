#!/usr/bin/python3
"""Phones as webcams against the real brisquell-desktop, with a local frame reader.

usage: camera_phone.py BINARY

Starts BINARY --headless (tests/e2e/phone.py's Desktop) with ORBALUNE_CAMERA_BRIDGE_PORT on a
free port, pairs two phones and plays the camera:

  - phone A claims the camera with "camera.status" and sends a libx264 stream (made here by
    ffmpeg, access unit delimiters on, no B-frames) as camera media packets; a reader of the
    frame server gets, for every unit, a message with the exact 128-byte header and pixels that
    match ffmpeg's own BGRA decode of the same unit;
  - phone B asks for the camera too and is answered "camera_unavailable";
  - phone A sends a slice that names a missing picture parameter set, then more pictures:
    exactly one "keyframe" request comes back.

Exits 0 when everything held, 1 with "FAIL: ..." on standard error otherwise.
"""
import asyncio
import json
import math
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from phone import Desktop, check, fail, next_of  # noqa: E402

WIDTH, HEIGHT = 320, 240
FRAME = WIDTH * HEIGHT * 4


def free_tcp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_stream(home, frames):
    encoded = os.path.join(home, "camera.h264")
    raw = os.path.join(home, "camera.bgra")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=%dx%d:rate=30" % (WIDTH, HEIGHT), "-frames:v", str(frames), "-c:v", "libx264",
                    "-preset", "ultrafast", "-bf", "0", "-x264-params", "aud=1", "-pix_fmt", "yuv420p",
                    "-f", "h264", "-y", encoded], check=True)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", encoded, "-f", "rawvideo", "-pix_fmt", "bgra",
                    "-y", raw], check=True)
    data = open(encoded, "rb").read()
    aud = b"\x00\x00\x00\x01\x09"
    starts = [i for i in range(len(data)) if data.startswith(aud, i)]
    units = [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]
    pictures = open(raw, "rb").read()
    reference = [pictures[i:i + FRAME] for i in range(0, len(pictures), FRAME)]
    check(len(units) == len(reference) == frames, "stream of %d units, %d pictures" % (len(units), len(reference)))
    return units, reference


def media_packet(payload, seq, kind=1):
    return struct.pack(">4sBBHIIQ", b"OLMP", kind, 0, 0, len(payload), seq, int(time.time() * 1e6)) + payload


def psnr(a, b):
    total = 0
    n = 0
    for i in range(0, len(a), 4):
        for c in range(3):
            d = a[i + c] - b[i + c]
            total += d * d
        n += 3
    if total == 0:
        return 99.0
    return 10 * math.log10(255 * 255 / (total / n))


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            fail("the frame server closed the reader after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def connect_reader(port):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            return s
        except OSError:
            time.sleep(0.05)
    fail("the frame server does not listen on %d" % port)


EXPECTED_HEADER = (b"NRAZ" + struct.pack("<IIIII", 1, WIDTH, HEIGHT, WIDTH * 4, 0x42475241) + bytes(24) +
                   struct.pack("<I", FRAME) + bytes(76))


async def camera(desktop, home, bridge_port):
    token_a = desktop.pair()
    token_b = desktop.pair()
    check(token_a != token_b, "two phones, two tokens")
    units, reference = make_stream(home, 8)
    uri = "ws://127.0.0.1:%d/ws?token=%s"
    async with websockets.connect(uri % (desktop.port, token_a), open_timeout=10, max_size=None) as a, \
            websockets.connect(uri % (desktop.port, token_b), open_timeout=10) as b:
        await next_of(a, lambda m: m.get("type") == "state.snapshot")
        await next_of(b, lambda m: m.get("type") == "state.snapshot")
        await a.send(json.dumps({"type": "camera.status", "active": True, "cameraPosition": "back"}))
        reply = await next_of(a, lambda m: m.get("type") == "camera.status")
        check(reply == {"type": "camera.status", "targetToken": token_a, "active": True, "cameraPosition": "back",
                        "audioVersion": 1, "audioSupported": True, "audioAvailable": False, "allowed": True,
                        "error": None}, "camera.status reply %r" % reply)

        reader = connect_reader(bridge_port)
        reader.settimeout(10)
        time.sleep(0.2)  # registered before the first frame
        for seq, (unit, picture) in enumerate(zip(units, reference)):
            await a.send(media_packet(unit, seq))
            message = read_exact(reader, 128 + FRAME)
            check(message[:128] == EXPECTED_HEADER, "header of frame %d: %r" % (seq, message[:128]))
            quality = psnr(message[128:], picture)
            check(quality > 35, "frame %d differs from ffmpeg's decode: %.1f dB" % (seq, quality))

        await b.send(json.dumps({"type": "camera.status", "active": True}))
        refused = await next_of(b, lambda m: m.get("type") == "camera.status")
        check(refused.get("active") is False and refused.get("allowed") is False and
              refused.get("error") == "camera_unavailable", "second phone: %r" % refused)

        # A slice of picture parameter set 5, which the stream never sent.
        await a.send(media_packet(bytes([0, 0, 0, 1, 0x41, 0xCC, 0x80, 0x12, 0x34, 0x56]), 100))
        keyframes = []

        async def collect():
            while True:
                m = json.loads(await a.recv())
                if m.get("type") == "camera.control":
                    keyframes.append(m)

        collector = asyncio.ensure_future(collect())
        for seq in range(101, 111):
            await asyncio.sleep(0.1)
            await a.send(media_packet(units[1], seq))
        await asyncio.sleep(0.5)
        collector.cancel()
        check(keyframes == [{"type": "camera.control", "targetToken": token_a, "action": "keyframe"}],
              "keyframe requests: %r" % keyframes)
        reader.close()
    print("camera: %d frames matched, one keyframe request" % len(units))


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as home:
        bridge_port = free_tcp_port()
        desktop = Desktop(binary, home, {"ORBALUNE_CAMERA_BRIDGE_PORT": str(bridge_port)})
        try:
            asyncio.run(camera(desktop, home, bridge_port))
        except SystemExit:
            err = desktop.stop()
            print("desktop stderr:\n" + err, file=sys.stderr)
            raise
        err = desktop.stop()
        check(desktop.proc.returncode == 0, "desktop exit %r: %s" % (desktop.proc.returncode, err))
        check("Sanitizer" not in err, "sanitizer report: " + err)
        check("Reference recovery: resets=0" in err, "the recovery line: %s" % err)


if __name__ == "__main__":
    main()
