#!/usr/bin/python3
"""A test phone on a cable: connects to a local stream socket and speaks cable frames (a 4-byte
big-endian length, then the payload) the way a phone app does. Each scenario prints one JSON
object per line describing what it saw; the C++ test reads and checks them.

usage: cable_phone.py SOCKET_PATH SCENARIO [TOKEN]
"""

import base64
import json
import socket
import struct
import sys
import time

MAX_FRAME = 12_582_912


def say(obj):
    print(json.dumps(obj, sort_keys=True), flush=True)


class Phone:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.settimeout(10)

    def send_frame(self, payload):
        self.sock.sendall(struct.pack(">I", len(payload)) + payload)

    def send_json(self, obj):
        self.send_frame(json.dumps(obj, separators=(",", ":")).encode())

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def recv_frame(self):
        header = self.read_exact(4)
        if header is None:
            return None
        (length,) = struct.unpack(">I", header)
        if length == 0 or length > MAX_FRAME:
            raise ValueError("the desktop sent an invalid frame length %d" % length)
        return self.read_exact(length)

    def recv_json(self):
        payload = self.recv_frame()
        return None if payload is None else json.loads(payload)

    def recv_until(self, wanted, skip=("transport.keepalive",)):
        """Messages up to and including the first of type `wanted`, keep-alives left out."""
        seen = []
        while True:
            msg = self.recv_json()
            if msg is None:
                return seen, False
            if msg.get("type") in skip:
                continue
            seen.append(msg)
            if msg.get("type") == wanted:
                return seen, True

    def wait_closed(self):
        """Reads until the desktop closes the stream; the types received meanwhile."""
        types = []
        try:
            while True:
                payload = self.recv_frame()
                if payload is None:
                    return types, True
                if not payload.startswith(b"OLMP"):
                    types.append(json.loads(payload).get("type"))
        except (socket.timeout, ConnectionResetError):
            return types, False


def hello(token=None, **extra):
    msg = {"type": "client.hello", "deviceName": "Py Phone"}
    if token is not None:
        msg["token"] = token
    msg.update(extra)
    return msg


def scenario_paired(phone, token):
    phone.send_json(hello(token))
    admission = []
    while True:
        msg = phone.recv_json()
        admission.append(msg["type"])
        if msg["type"] == "transport.keepalive":
            break
    say({"admission": admission})
    phone.send_json({"type": "asset.request", "assetId": "art-1"})
    found, _ = phone.recv_until("asset.response")
    reply = found[-1]
    say({"asset": reply["assetId"], "contentType": reply["contentType"],
         "bytes": base64.b64decode(reply["data"]).hex()})
    phone.send_json({"type": "asset.request"})
    found, _ = phone.recv_until("asset.response")
    say({"missing": found[-1]})
    # Two keep-alives apart: the period.
    first = None
    while True:
        msg = phone.recv_json()
        if msg["type"] == "transport.keepalive":
            if first is None:
                first = time.monotonic()
            else:
                say({"keepalive_period": time.monotonic() - first})
                break


def scenario_autopair(phone, _):
    phone.send_json(hello(None))
    msgs = [phone.recv_json() for _ in range(3)]
    say({"types": [m["type"] for m in msgs], "paired": msgs[0]})


def scenario_pairing_required(phone, token):
    phone.send_json(hello(token))
    first = phone.recv_json()
    second = phone.recv_json()
    say({"types": [first["type"], second["type"]]})


def scenario_bad_length(phone, length):
    phone.send_json(hello(None))
    phone.recv_json()  # the refusal
    phone.sock.sendall(struct.pack(">I", int(length)) + b"{}")
    types, closed = phone.wait_closed()
    say({"closed": closed})


def scenario_largest_frame(phone, token):
    phone.send_json(hello(token))
    phone.recv_until("state.snapshot", skip=())
    # The largest frame there is: text that is not JSON, which the dispatcher answers.
    phone.send_frame(b"x" * MAX_FRAME)
    found, _ = phone.recv_until("error")
    say({"error": found[-1]})


def scenario_revoked(phone, token):
    phone.send_json(hello(token))
    phone.recv_until("transport.keepalive", skip=())
    say({"ready": True})
    types, closed = phone.wait_closed()
    say({"types": [t for t in types if t != "transport.keepalive"], "closed": closed})


def scenario_silent(phone, token):
    phone.send_json(hello(token, cableHeartbeat=True))
    start = time.monotonic()
    types, closed = phone.wait_closed()
    say({"closed": closed, "after": time.monotonic() - start})


def scenario_media(phone, token):
    phone.send_json(hello(token))
    phone.recv_until("transport.keepalive", skip=())
    # A touch packet: 24-byte header, then the JSON.
    body = json.dumps({"action": "down", "touches": [{"x": 0.25, "y": 0.75}]}, separators=(",", ":")).encode()
    header = b"OLMP" + struct.pack(">BBHIIQ", 4, 0, 0, len(body), 1, int(time.time() * 1e6))
    phone.send_frame(header + body)
    phone.send_json({"type": "sync"})
    say({"sent": True})
    # Media for the phone arrives as frames that begin with the magic.
    while True:
        payload = phone.recv_frame()
        if payload is None:
            say({"media": None})
            return
        if payload.startswith(b"OLMP"):
            kind, sub_kind, flags, length, sequence, stamp = struct.unpack(">BBHIIQ", payload[4:24])
            say({"media": {"kind": kind, "sequence": sequence, "payload": payload[24:24 + length].decode()}})
            return


SCENARIOS = {
    "paired": scenario_paired,
    "autopair": scenario_autopair,
    "pairing_required": scenario_pairing_required,
    "bad_length": scenario_bad_length,
    "largest_frame": scenario_largest_frame,
    "revoked": scenario_revoked,
    "silent": scenario_silent,
    "media": scenario_media,
}


def main():
    path, scenario = sys.argv[1], sys.argv[2]
    arg = sys.argv[3] if len(sys.argv) > 3 else None
    phone = Phone(path)
    try:
        SCENARIOS[scenario](phone, arg)
    except Exception as e:  # reported, so the C++ side shows why
        say({"exception": repr(e)})
        sys.exit(1)


if __name__ == "__main__":
    main()
