#!/usr/bin/python3
"""A connection flood against the real brisquell-desktop while a phone pairs and connects.

usage: flood_peer.py BINARY

Starts BINARY --headless (through tests/e2e/phone.py's Desktop) under an open-file limit of
256:256 set with prlimit. A flooder on 127.0.0.2 then keeps 300 connections open to the plain
listener P and the TLS listener P+3: half of them never send a byte, the other half drip a
request head one byte a second; every connection the server closes is opened again at once.
Under that flood a phone on 127.0.0.1 pairs with the banner's PIN, opens its WebSocket and
reads its "state.snapshot". Prints how many flood connections the server held and how long
the phone took; exits 1 with "FAIL: ..." on standard error when something did not hold.
"""
import asyncio
import json
import os
import select
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import phone  # noqa: E402  (the phone of the end-to-end tests)
import websockets  # noqa: E402

FLOOD = 300
LIMIT = 256
FLOODER = "127.0.0.2"
DRIP = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 200


class Flooder:
    """Keeps FLOOD connections from FLOODER open, or trying to be, in a thread of its own."""

    def __init__(self, ports):
        self.ports = ports
        self.socks = {}  # socket -> [port, drips, bytes sent, next drip time]
        self.opened = 0
        self.closed_by_server = 0
        self.stop = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open_one(self, port, drips):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((FLOODER, 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        self.socks[s] = [port, drips, 0, time.monotonic() + 1]
        self.opened += 1

    def run(self):
        with self.lock:
            for i in range(FLOOD):
                self.open_one(self.ports[i % len(self.ports)], i % 4 >= 2)
        closed = []  # (port, drips) of connections the server closed, opened again in rounds
        next_round = time.monotonic()
        while not self.stop:
            readable, _, _ = select.select(list(self.socks), [], [], 0.05)
            now = time.monotonic()
            gone = set()
            for s in readable:
                try:
                    if s.recv(4096) == b"":
                        gone.add(s)
                except OSError:
                    gone.add(s)
            for s, state in self.socks.items():
                port, drips, sent, due = state
                if s in gone or not drips or now < due or sent >= len(DRIP):
                    continue
                try:
                    s.send(DRIP[sent:sent + 1])
                    state[2] += 1
                except BlockingIOError:
                    pass
                except OSError:
                    gone.add(s)
                state[3] = now + 1
            with self.lock:
                for s in gone:
                    port, drips = self.socks.pop(s)[:2]
                    s.close()
                    self.closed_by_server += 1
                    closed.append((port, drips))
                # Four rounds a second: a flood, not a busy loop on a shared machine.
                if closed and now >= next_round:
                    for port, drips in closed:
                        self.open_one(port, drips)
                    closed = []
                    next_round = now + 0.25

    def open_now(self):
        """How many flood connections are open on the flooder's side right now (those the
        server holds, and the few in the listen queue not yet accepted and closed)."""
        with self.lock:
            return len(self.socks)

    def finish(self):
        self.stop = True
        self.thread.join()
        for s in self.socks:
            s.close()


async def phone_connects(desktop):
    start = time.monotonic()
    token = desktop.pair()
    paired = time.monotonic()
    async with websockets.connect("ws://127.0.0.1:%d/ws?token=%s" % (desktop.port, token), open_timeout=30) as ws:
        first = json.loads(await asyncio.wait_for(ws.recv(), 30))
    done = time.monotonic()
    phone.check(first.get("type") == "state.snapshot", "the first message is %r" % first.get("type"))
    names = [d.get("name") for d in first["state"]["devices"]]
    phone.check("E2E Phone" in names, "the snapshot's devices %r" % names)
    return paired - start, done - start


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as home:
        wrapper = os.path.join(home, "limited")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec /usr/bin/prlimit --nofile=%d:%d "%s" "$@"\n' % (LIMIT, LIMIT, binary))
        os.chmod(wrapper, 0o755)
        desktop = phone.Desktop(wrapper, home, {"BRISQUELL_ZUZARED_HELPER": phone.FAKE_HELPER, "FAKE_HELPER_MODE": "fail",
                                                "FAKE_HELPER_LOG": os.path.join(home, "helper.log")})
        flooder = Flooder([desktop.port, desktop.port + 3])
        try:
            flooder.thread.start()
            # Let the flood reach its level: every connection opened once and the server's
            # answer to each of them in.
            time.sleep(3)
            held_before = flooder.open_now()
            pair_s, snapshot_s = asyncio.run(phone_connects(desktop))
            held_after = flooder.open_now()
        except SystemExit:
            flooder.finish()
            print("desktop stderr:\n" + desktop.stop(), file=sys.stderr)
            raise
        flooder.finish()
        err = desktop.stop()
        phone.check(desktop.proc.returncode == 0, "desktop exit %r: %s" % (desktop.proc.returncode, err))
        phone.check("Sanitizer" not in err, "sanitizer report: " + err)
        phone.check("Too many open files" not in err, "the server ran out of descriptors: " + err)
        print("flood: %d connections from %s opened (%d closed at once by the server), %d/%d still open when the "
              "phone started/finished; descriptor limit %d" % (flooder.opened, FLOODER, flooder.closed_by_server,
                                                               held_before, held_after, LIMIT))
        print("phone on 127.0.0.1: paired after %.3f s, snapshot after %.3f s" % (pair_s, snapshot_s))


if __name__ == "__main__":
    main()
