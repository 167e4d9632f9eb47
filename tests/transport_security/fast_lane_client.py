#!/usr/bin/python3
"""An independent fast-lane client, written from the wire format with python3-cryptography.

usage: fast_lane_client.py PORT OFFER_JSON_FILE

Reads a "transport.ready" message (or a bare offer) from the file, sends BQT3 and BQT4
datagrams to 127.0.0.1:PORT and checks every 45-byte acknowledgement byte for byte. A
datagram that must be dropped is followed by a probe datagram: since the lane answers in
arrival order, the next acknowledgement must be the probe's. Prints, one JSON object a line,
the messages the desktop must have handed on first, in order (one more, a fence, follows
them); exits 1 on the first mismatch.
"""
import base64
import hashlib
import hmac
import json
import socket
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

# Shared with the device application (see the desktop's fast-lane constants).
AUTH_LABEL = b"Orbalune BQT4 authentication"
ENC_LABEL = b"Orbalune BQT4 encryption"
IV_LABEL = b"Orbalune BQT4 iv"
GAMEPAD_DATAGRAM_MASK = 0x47
TOUCH_DATAGRAM_MASK = 0x54
TRACKPAD_ACK_MASK = 0xA1
GAMEPAD_ACK_MASK = 0xA2
TOUCH_ACK_MASK = 0xA3

BUTTONS = ["dpad_up", "dpad_down", "dpad_left", "dpad_right", "start", "back", "left_stick", "right_stick",
           "left_bumper", "right_bumper", "guide", "reserved", "a", "b", "x", "y"]


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


class Session:
    def __init__(self, offer, offer_port):
        self.sid = base64.b64decode(offer["sessionId"], validate=True)
        self.key = base64.b64decode(offer["key"], validate=True)
        self.prefix = base64.b64decode(offer["noncePrefix"], validate=True)
        if len(self.sid) != 16 or len(self.key) != 32 or len(self.prefix) != 4:
            fail("offer secrets have the wrong lengths")
        if offer["port"] != offer_port or offer["expiresInSeconds"] != 1800:
            fail("offer parameters")
        if offer["protocol"] != "BQT3-AES256-GCM+BQT4-AES256-CBC-HMAC-SHA256":
            fail("offer protocol")
        self.auth_key = hmac.new(self.key, AUTH_LABEL, hashlib.sha256).digest()
        self.enc_key = hmac.new(self.key, ENC_LABEL, hashlib.sha256).digest()

    def nonce(self, mask, seq):
        return bytes([self.prefix[0] ^ mask]) + self.prefix[1:] + struct.pack("<Q", seq)

    def header(self, magic, kind, seq, version=1):
        return magic + bytes([version, kind]) + self.sid + struct.pack("<Q", seq)

    def bqt3(self, kind, seq, record):
        mask = GAMEPAD_DATAGRAM_MASK if kind == 8 else TOUCH_DATAGRAM_MASK if kind == 9 else 0
        h = self.header(b"BQT3", kind, seq)
        return h + AESGCM(self.key).encrypt(self.nonce(mask, seq), record, h)

    def bqt4(self, kind, seq, record):
        pad = 16 - len(record)
        block = record + bytes([pad]) * pad
        iv_in = IV_LABEL + self.prefix + bytes([0, 1 if kind == 8 else 0]) + struct.pack("<Q", seq)
        iv = hmac.new(self.key, iv_in, hashlib.sha256).digest()[:16]
        enc = Cipher(algorithms.AES(self.enc_key), modes.CBC(iv)).encryptor()
        ct = enc.update(block) + enc.finalize()
        body = self.header(b"BQT4", kind, seq) + ct
        return body + hmac.new(self.auth_key, body, hashlib.sha256).digest()[:16]

    def expected_ack(self, kind, seq, cbc):
        if kind == 8:
            magic, mask = (b"BQG4" if cbc else b"BQG3"), GAMEPAD_ACK_MASK
        elif kind == 9:
            magic, mask = b"BQT5", TOUCH_ACK_MASK
        else:
            magic, mask = (b"BQA4" if cbc else b"BQA3"), TRACKPAD_ACK_MASK
        h = magic + b"\x01" + self.sid + struct.pack("<Q", seq)
        if cbc:
            return h + hmac.new(self.auth_key, h, hashlib.sha256).digest()[:16]
        return h + AESGCM(self.key).encrypt(self.nonce(mask, seq), b"", h)


def trackpad(x, y, fingers, natural):
    return struct.pack("<ffBB", x, y, fingers, natural)


def gamepad(buttons, lx, ly, rx, ry, lt, rt):
    return struct.pack("<HhhhhBB", buttons, lx, ly, rx, ry, lt, rt)


def axis(a):
    return a / 32768 if a < 0 else a / 32767


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2]) as f:
        ready = json.load(f)
    # The port the offer must name: the lane's own unless the caller says otherwise.
    offer_port = int(sys.argv[3]) if len(sys.argv) > 3 else port
    offer = ready["fastLane"] if "fastLane" in ready else ready
    s = Session(offer, offer_port)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(10)  # only so a broken lane ends the test instead of hanging it
    dest = ("127.0.0.1", port)
    delivered = []
    probe_seq = [5000]

    def expect_ack(datagram, kind, seq, cbc, what):
        sock.sendto(datagram, dest)
        try:
            got, _ = sock.recvfrom(1024)
        except socket.timeout:
            fail(what + ": no acknowledgement")
        want = s.expected_ack(kind, seq, cbc)
        if len(got) != 45:
            fail("%s: acknowledgement of %d bytes" % (what, len(got)))
        if got != want:
            fail("%s: acknowledgement %s, expected %s" % (what, got.hex(), want.hex()))

    def accepted(datagram, kind, seq, cbc, message, what):
        expect_ack(datagram, kind, seq, cbc, what)
        delivered.append(message)

    def dropped(datagram, what):
        sock.sendto(datagram, dest)
        probe_seq[0] += 10
        seq = probe_seq[0]
        accepted(s.bqt3(2, seq, trackpad(0.0, 0.0, 1, 0)), 2, seq, False,
                 {"type": "trackpad.event", "event": "move", "dx": 0.0, "dy": 0.0, "fingers": 1, "natural": None,
                  "seq": seq}, what + " (probe)")

    x, y = f32(0.1), f32(-2.75)
    move = s.bqt3(2, 1, trackpad(x, y, 2, 0))
    accepted(move, 2, 1, False, {"type": "trackpad.event", "event": "move", "dx": x, "dy": y, "fingers": 2,
                                 "natural": None, "seq": 1}, "BQT3 move")
    accepted(s.bqt3(1, 2, trackpad(0, 0, 0, 0)), 1, 2, False,
             {"type": "trackpad.event", "event": "contact", "active": False, "fingers": 0, "dx": 0.0, "dy": 0.0, "seq": 2},
             "BQT3 contact")
    accepted(s.bqt3(3, 3, trackpad(1.5, -1.5, 2, 1)), 3, 3, False,
             {"type": "trackpad.event", "event": "scroll", "dx": 1.5, "dy": -1.5, "fingers": 2, "natural": True, "seq": 3},
             "BQT3 scroll")
    accepted(s.bqt3(7, 4, trackpad(-3, 0, 3, 0)), 7, 4, False,
             {"type": "trackpad.event", "event": "system_gesture", "gesture": "space_left", "seq": 4}, "BQT3 gesture")
    accepted(s.bqt3(8, 1, gamepad(0x1801, -32768, 32767, 100, -100, 255, 51)), 8, 1, False,
             {"type": "gamepad.state", "seq": 1, "buttons": ["dpad_up", "reserved", "a"], "leftX": -1.0, "leftY": 1.0,
              "rightX": axis(100), "rightY": axis(-100), "leftTrigger": 1.0, "rightTrigger": 51 / 255}, "BQT3 gamepad")
    tx, ty = f32(0.3), f32(1.0)
    accepted(s.bqt3(9, 1, struct.pack("<ffBB", tx, ty, 128, 2)), 9, 1, False,
             {"type": "touch.input", "action": "up", "seq": 1,
              "touches": [{"id": 0, "x": tx, "y": ty, "pressure": 128 / 255}]}, "BQT3 touch")
    accepted(s.bqt4(2, 10, trackpad(x, y, 1, 0)), 2, 10, True,
             {"type": "trackpad.event", "event": "move", "dx": x, "dy": y, "fingers": 1, "natural": None, "seq": 10},
             "BQT4 move")
    accepted(s.bqt4(3, 11, trackpad(2, 2, 2, 2)), 3, 11, True,
             {"type": "trackpad.event", "event": "scroll", "dx": 2.0, "dy": 2.0, "fingers": 2, "natural": False, "seq": 11},
             "BQT4 scroll")
    accepted(s.bqt4(8, 10, gamepad(0x8000, 0, 0, 0, 0, 0, 0)), 8, 10, True,
             {"type": "gamepad.state", "seq": 10, "buttons": ["y"], "leftX": 0.0, "leftY": 0.0, "rightX": 0.0, "rightY": 0.0,
              "leftTrigger": 0.0, "rightTrigger": 0.0}, "BQT4 gamepad")

    # Dropped without a reply.
    dropped(move, "replayed BQT3 move")
    tampered = bytearray(s.bqt3(2, 20, trackpad(1, 1, 1, 0)))
    tampered[-1] ^= 1
    dropped(bytes(tampered), "tampered tag")
    dropped(s.bqt3(2, 21, trackpad(1, 1, 1, 0)) + b"\x00", "BQT3 move of 57 bytes")
    dropped(s.bqt4(2, 22, trackpad(1, 1, 1, 0)) + bytes(300), "overlong datagram")
    dropped(s.bqt4(9, 23, trackpad(0.5, 0.5, 1, 0)), "BQT4 touch")
    n = probe_seq[0] + 1  # inside the window, ahead of the probes so far
    dropped(s.bqt3(2, n, trackpad(1, 1, 1, 1)), "move with natural byte 1")
    dropped(s.bqt3(2, n, trackpad(1, 1, 1, 0)), "sequence used by a dropped record")
    dropped(s.bqt3(2, probe_seq[0] - 64, trackpad(1, 1, 1, 0)), "64 behind the newest")
    wrong = bytearray(s.bqt3(2, 25, trackpad(1, 1, 1, 0)))
    wrong[6] ^= 1
    dropped(bytes(wrong), "unknown session")

    # A last datagram, not listed: once it is acknowledged, the lane, which handles one
    # datagram at a time, has handed on everything listed. It is a real move: the space
    # gesture above resets motion the pointer has not been given yet, so on a busy machine
    # the earlier moves may never reach it, and this one, after the gesture, always does.
    probe_seq[0] += 10
    expect_ack(s.bqt3(2, probe_seq[0], trackpad(4.0, -4.0, 1, 0)), 2, probe_seq[0], False, "fence")

    for m in delivered:
        print(json.dumps(m))


if __name__ == "__main__":
    main()
