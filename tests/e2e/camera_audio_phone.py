#!/usr/bin/python3
"""A phone as the computer's microphone and speaker, against the real brisquell-desktop.

usage: camera_audio_phone.py BINARY

Starts BINARY --headless with the simulated audio server loading OrbaluneAudio.so (beside
BINARY) and a constant sound played into its speaker, pairs two phones and:

  - phone A claims the camera, asks for microphone and speaker and confirms both;
  - A's microphone packets (kind 2) appear exactly, in order, in what the audio server read
    from the "Phone microphone" input ("coreaudio.input" in the journal); a packet with an older
    sequence, one of another session, and phone B's packets never do;
  - A receives speaker packets (kind 6) counted from 1 that carry the played sound;
  - switching audio off gives the default devices back.

Exits 0 when everything held, 1 with "FAIL: ..." on standard error otherwise.
"""
import asyncio
import json
import os
import socket
import struct
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from phone import Desktop, check, fail, next_of, wait_until  # noqa: E402

VIRTUAL_DEVICE = 90
BUILT_IN_MICROPHONE = 40
BUILT_IN_SPEAKER = 41
PLAYBACK = 0.25  # 8192 as a 16-bit sample


def free_tcp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def media_packet(payload, seq, kind=2):
    return struct.pack(">4sBBHIIQ", b"OLMP", kind, 0, 0, len(payload), seq, int(time.time() * 1e6)) + payload


def pcm(session, samples):
    return struct.pack(">IBBHI", 48000, 1, 1, 0, session) + struct.pack("<%dh" % len(samples), *samples)


def heard(desktop):
    """The non-zero samples read from the microphone input, in frame order."""
    by_frame = {}
    for e in desktop.journal_entries("coreaudio.input"):
        by_frame[e["frame"]] = e["samples"]
    out = []
    for frame in sorted(by_frame):
        out.extend(v for v in by_frame[frame] if v != 0)
    return out


async def next_text(ws, predicate, timeout=10):
    """The next JSON message that matches, past any speaker packets."""
    async def loop():
        while True:
            m = await ws.recv()
            if isinstance(m, str) and predicate(json.loads(m)):
                return json.loads(m)

    try:
        return await asyncio.wait_for(loop(), timeout)
    except asyncio.TimeoutError:
        fail("no WebSocket message in time")


async def speaker_packets(ws, count, timeout=10):
    packets = []

    async def loop():
        while len(packets) < count:
            m = await ws.recv()
            if isinstance(m, bytes):
                packets.append(m)

    try:
        await asyncio.wait_for(loop(), timeout)
    except asyncio.TimeoutError:
        fail("only %d speaker packets arrived" % len(packets))
    return packets


async def audio(desktop):
    token_a = desktop.pair()
    token_b = desktop.pair()
    uri = "ws://127.0.0.1:%d/ws?token=%s"
    async with websockets.connect(uri % (desktop.port, token_a), open_timeout=10) as a, \
            websockets.connect(uri % (desktop.port, token_b), open_timeout=10) as b:
        await next_of(a, lambda m: m.get("type") == "state.snapshot")
        await next_of(b, lambda m: m.get("type") == "state.snapshot")
        await a.send(json.dumps({"type": "camera.status", "active": True}))
        reply = await next_of(a, lambda m: m.get("type") == "camera.status")
        check(reply.get("active") is True and reply.get("audioAvailable") is True, "camera.status reply %r" % reply)

        # B is not the camera: its request is refused.
        await b.send(json.dumps({"type": "camera.audio.request", "microphone": True, "speaker": True}))
        refused = await next_of(b, lambda m: m.get("type") == "camera.control")
        check(refused == {"type": "camera.control", "targetToken": token_b, "action": "audioError",
                          "message": "Start this phone's Camera mode before enabling audio"}, "B's request: %r" % refused)

        await a.send(json.dumps({"type": "camera.audio.request", "microphone": True, "speaker": True}))
        asked = await next_of(a, lambda m: m.get("type") == "camera.control" and m.get("action") == "audio")
        session = asked["sessionId"]
        check(asked == {"type": "camera.control", "targetToken": token_a, "action": "audio", "sessionId": session,
                        "microphone": True, "speaker": True}, "audio request %r" % asked)
        await a.send(json.dumps({"type": "camera.audio.status", "sessionId": session, "microphone": True,
                                 "speaker": True}))
        wait_until(lambda: any(e["direction"] == "output" and e["device"] == VIRTUAL_DEVICE
                               for e in desktop.journal_entries("coreaudio.default_device")),
                   "the virtual device as the default output")

        # The speaker: packets counted from 1 that carry the played sound.
        packets = await speaker_packets(a, 30)
        for i, p in enumerate(packets):
            magic, kind, sub, flags, length, seq, stamp = struct.unpack(">4sBBHIIQ", p[:24])
            check(magic == b"OLMP" and kind == 6 and sub == 0 and seq == i + 1, "speaker packet %d: %r" % (i, p[:24]))
            rate, channels, fmt, reserved, sid = struct.unpack(">IBBHI", p[24:36])
            check((rate, channels, fmt, reserved, sid) == (48000, 1, 1, 0, session), "speaker header %r" % (p[24:36],))
        # The played sound, and silence only where the audio server ran late.
        samples = []
        for p in packets:
            samples.extend(struct.unpack("<%dh" % ((len(p) - 36) // 2), p[36:]))
        check(8192 in samples and set(samples) <= {0, 8192}, "played sound: %r" % sorted(set(samples))[:8])

        # The microphone: good blocks, paced slower than they play, with bad ones between them.
        expected = []
        seq = 100
        for block in range(20):
            values = [(block * 240 + i) % 30000 + 1 for i in range(240)]
            seq += 1
            await a.send(media_packet(pcm(session, values), seq))
            expected.extend(values)
            if block == 5:
                await a.send(media_packet(pcm(session, [-12345] * 240), seq - 3))  # older sequence
            if block == 8:
                await a.send(media_packet(pcm(session ^ 0x5A5A, [22222] * 240), seq + 1))  # another session
            if block == 11:
                await b.send(media_packet(pcm(session, [11111] * 240), seq + 1))  # not the camera
            await asyncio.sleep(0.01)
        wait_until(lambda: len(heard(desktop)) >= len(expected), "the microphone samples in the input")
        got = heard(desktop)
        check(got == expected, "the input holds %d samples, first difference at %r" %
              (len(got), next((i for i, (x, y) in enumerate(zip(got, expected)) if x != y), None)))

        # Switching off gives the defaults back.
        await a.send(json.dumps({"type": "camera.audio.request", "microphone": False, "speaker": False}))
        off = await next_text(a, lambda m: m.get("type") == "camera.control" and m.get("action") == "audio")
        check(off["microphone"] is False and off["speaker"] is False, "switch-off message %r" % off)
        wait_until(lambda: [(e["direction"], e["device"]) for e in desktop.journal_entries("coreaudio.default_device")]
                   [-2:] in ([("input", BUILT_IN_MICROPHONE), ("output", BUILT_IN_SPEAKER)],
                             [("output", BUILT_IN_SPEAKER), ("input", BUILT_IN_MICROPHONE)]),
                   "the default devices given back")
    print("camera audio: %d microphone samples heard exactly, %d speaker packets" % (len(expected), len(packets)))


def main():
    binary = sys.argv[1]
    plugin = os.path.join(os.path.dirname(os.path.abspath(binary)), "OrbaluneAudio.so")
    check(os.path.exists(plugin), "no plug-in at " + plugin)
    with tempfile.TemporaryDirectory() as home:
        state = os.path.join(home, "sim.json")
        with open(state, "w") as f:
            json.dump({"audioDriverPath": plugin, "speakerPlayback": PLAYBACK,
                       "audio": {"defaultOutputDevice": BUILT_IN_SPEAKER}}, f)
        desktop = Desktop(binary, home, {"ORBALUNE_SIM_STATE": state, "ORBALUNE_CAMERA_BRIDGE_PORT": str(free_tcp_port())})
        try:
            asyncio.run(audio(desktop))
        except SystemExit:
            err = desktop.stop()
            print("desktop stderr:\n" + err, file=sys.stderr)
            raise
        err = desktop.stop()
        check(desktop.proc.returncode == 0, "desktop exit %r: %s" % (desktop.proc.returncode, err))
        check("Sanitizer" not in err, "sanitizer report: " + err)


if __name__ == "__main__":
    main()
