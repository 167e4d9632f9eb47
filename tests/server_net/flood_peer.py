#!/usr/bin/python3
"""Connection floods against the real brisquell-desktop while a phone pairs and connects.

usage: flood_peer.py BINARY [SCENARIO]

Starts BINARY --headless (through tests/e2e/phone.py's Desktop) under an open-file limit of
256:256 set with prlimit, then floods it from other addresses of the loopback network; every
flood connection the server closes is opened again. SCENARIO (default "idle"):

  idle    300 connections from 127.0.0.2 to the plain listener P and the TLS listener P+3: half
          of them never send a byte, the other half drip a request head one byte a second.
          Under that flood a phone on 127.0.0.1 pairs with the banner's PIN, opens its
          WebSocket and reads its "state.snapshot".
  unread  300 connections from 127.0.0.2 to P, each sending 10,000 pipelined "GET /" with a
          small receive buffer and reading none of the answers; those the server closes are
          opened again, 20 a second at most. The flood is at its level once the server has
          closed as many as it began with.
  drip    8 addresses (127.0.0.2 to 127.0.0.9) with 32 connections each to P, each sending
          a whole request head and then its body one byte every 2 s. A connection from
          127.0.0.10 whose body stops, and one from 127.0.0.11 whose body drips like the
          flood's, get 408.

In "unread" and "drip" the phone pairs before the flood, and twice during it (once the flood is
at its level, and again after the request-head timeout has passed for the flood's first
connections) gets GET / and its WebSocket snapshot, each within PHONE_PATIENCE. The program's
HTTP limits are lowered through ORBALUNE_HTTP_LIMITS (LIMITS): the timeouts to keep the run
short, and the answers per connection because the sanitizer build takes about a millisecond for
each answer to GET /, so that 300 connections with 100 answers each would be a flood of work,
not of descriptors.

Prints what the flood did and how long the phone took; exits 1 with "FAIL: ..." on standard
error when something did not hold.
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

LIMIT = 256
PHONE = "127.0.0.1"
# How long a phone waits for each of its answers.
PHONE_PATIENCE = 2.0
# The program's limits in the "unread" and "drip" scenarios: in milliseconds the request head,
# a body's longest pause (above the drip's 2 s), a whole body, an answer nobody takes; then the
# answers one connection gets.
LIMITS = {"head": 3000, "body-gap": 3000, "body": 5000, "write": 3000, "requests": 10}

IDLE_FLOOD = 300
IDLE_FLOODER = "127.0.0.2"
DRIP_HEAD = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 200

UNREAD_FLOOD = 300
UNREAD_FLOODER = "127.0.0.2"
PIPELINED = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 10000
# Connections opened again each second at most, so that answering them does not take the
# machine's every core.
UNREAD_REOPEN_PER_SECOND = 20

DRIP_ADDRESSES = ["127.0.0.%d" % i for i in range(2, 10)]
DRIP_PER_ADDRESS = 32
DRIP_BODY_LENGTH = 200
DRIP_REQUEST = (b"POST /pair/confirm HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % DRIP_BODY_LENGTH)
STOPPER = "127.0.0.10"
DRIPPER = "127.0.0.11"


class Flooder:
    """Keeps its connections open, or trying to be, in a thread of its own. Each connection is
    (source, port, kind); `first` is what it sends at once, then `drip(kind)` bytes one at a
    time every `drip_every` seconds; `reads` says whether it reads (and so notices a close by
    reading) or never reads (a close is noticed through poll)."""

    def __init__(self, conns, first, drip, drip_every, reads, receive_buffer=0, reopen_per_second=None):
        self.conns = conns
        self.first = first
        self.drip = drip
        self.drip_every = drip_every
        self.reads = reads
        self.receive_buffer = receive_buffer
        self.reopen_per_second = reopen_per_second
        self.socks = {}  # socket -> [conn, first bytes sent, drip bytes sent, next drip time]
        self.opened = 0
        self.closed_by_server = 0
        self.answers_408 = 0
        self.stop = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open_one(self, conn):
        source, port, kind = conn
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.receive_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.receive_buffer)
        s.bind((source, 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        self.socks[s] = [conn, 0, 0, time.monotonic() + self.drip_every]
        self.opened += 1

    def gone_ones(self):
        gone = set()
        if self.reads:
            readable, _, _ = select.select(list(self.socks), [], [], 0.05)
            for s in readable:
                try:
                    data = s.recv(65536)
                    if data == b"":
                        gone.add(s)
                    self.answers_408 += data.count(b"HTTP/1.1 408 ")
                except BlockingIOError:
                    pass
                except OSError:
                    gone.add(s)
        else:
            poller = select.poll()
            by_fd = {}
            for s in self.socks:
                poller.register(s, select.POLLRDHUP | select.POLLERR | select.POLLHUP)
                by_fd[s.fileno()] = s
            for fd, _ in poller.poll(50):
                gone.add(by_fd[fd])
        return gone

    def feed(self, s, state, now):
        conn, sent_first, dripped, due = state
        try:
            if sent_first < len(self.first):
                state[1] += s.send(self.first[sent_first:sent_first + 65536])
                return
            body = self.drip(conn[2])
            if dripped < len(body) and now >= due:
                s.send(body[dripped:dripped + 1])
                state[2] += 1
                state[3] = now + self.drip_every
        except (BlockingIOError, ConnectionRefusedError):
            pass  # still connecting, or the buffers are full
        except OSError:
            pass  # noticed as gone by the next look

    def run(self):
        with self.lock:
            for conn in self.conns:
                self.open_one(conn)
        closed = []  # connections the server closed, opened again in rounds
        next_round = time.monotonic()
        while not self.stop:
            gone = self.gone_ones()
            now = time.monotonic()
            for s, state in self.socks.items():
                if s not in gone:
                    self.feed(s, state, now)
            with self.lock:
                for s in gone:
                    conn = self.socks.pop(s)[0]
                    s.close()
                    self.closed_by_server += 1
                    closed.append(conn)
                # Four rounds a second: a flood, not a busy loop on a shared machine.
                if closed and now >= next_round:
                    count = len(closed)
                    if self.reopen_per_second is not None:
                        count = min(count, self.reopen_per_second // 4)
                    for conn in closed[:count]:
                        self.open_one(conn)
                    closed = closed[count:]
                    next_round = now + 0.25
            if not self.socks:
                time.sleep(0.05)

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


def limited(binary, home):
    wrapper = os.path.join(home, "limited")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec /usr/bin/prlimit --nofile=%d:%d "%s" "$@"\n' % (LIMIT, LIMIT, binary))
    os.chmod(wrapper, 0o755)
    return wrapper


def start_desktop(binary, home, extra_env=None):
    env = {"BRISQUELL_ZUZARED_HELPER": phone.FAKE_HELPER, "FAKE_HELPER_MODE": "fail",
           "FAKE_HELPER_LOG": os.path.join(home, "helper.log")}
    env.update(extra_env or {})
    return phone.Desktop(limited(binary, home), home, env)


def exchange(source, port, request, patience, drip=b"", drip_every=0):
    """Sends `request` from `source`, then `drip` one byte every `drip_every` seconds until an
    answer comes, and reads until the server closes the connection or `patience` runs out;
    the bytes that came back."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((source, 0))
        s.settimeout(patience)
        deadline = time.monotonic() + patience
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        got = b""
        dripped = 0
        while time.monotonic() < deadline:
            wait = deadline - time.monotonic()
            if dripped < len(drip) and not got:
                wait = min(wait, drip_every)
            s.settimeout(max(0.01, wait))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                if dripped < len(drip) and not got:
                    s.sendall(drip[dripped:dripped + 1])
                    dripped += 1
                continue
            if not chunk:
                break
            got += chunk
        return got
    except OSError as e:
        phone.fail("%s to port %d: %s" % (request.split(b"\r\n")[0].decode(), port, e))
    finally:
        s.close()


async def snapshot(desktop, token):
    uri = "ws://127.0.0.1:%d/ws?token=%s" % (desktop.port, token)

    async def first_message():
        async with websockets.connect(uri, open_timeout=None) as ws:
            return json.loads(await ws.recv())

    try:
        first = await asyncio.wait_for(first_message(), PHONE_PATIENCE)
    except asyncio.TimeoutError:
        phone.fail("no snapshot within %.1f s" % PHONE_PATIENCE)
    phone.check(first.get("type") == "state.snapshot", "the first message is %r" % first.get("type"))
    names = [d.get("name") for d in first["state"]["devices"]]
    phone.check("E2E Phone" in names, "the snapshot's devices %r" % names)


def phone_round(desktop, token, when):
    """The paired phone's GET / and WebSocket snapshot; how long each took."""
    start = time.monotonic()
    got = exchange(PHONE, desktop.port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                   PHONE_PATIENCE)
    phone.check(got.startswith(b"HTTP/1.1 200 OK\r\n") and b'"service":"brisquell-desktop"' in got,
                "%s: GET / gave %r" % (when, got[:200]))
    got_at = time.monotonic()
    try:
        asyncio.run(snapshot(desktop, token))
    except SystemExit:
        raise
    except Exception as e:  # noqa: BLE001  (whatever the client library raises)
        phone.fail("%s: the WebSocket failed: %r" % (when, e))
    done = time.monotonic()
    return got_at - start, done - got_at


def check_stderr(desktop, err):
    phone.check(desktop.proc.returncode == 0, "desktop exit %r: %s" % (desktop.proc.returncode, err))
    phone.check("Sanitizer" not in err, "sanitizer report: " + err)
    phone.check("Too many open files" not in err, "the server ran out of descriptors: " + err)


def under_flood(desktop, flooder, body):
    """Runs `body()` while `flooder` floods; stops the flood and the program either way."""
    try:
        flooder.thread.start()
        result = body()
    except SystemExit:
        flooder.finish()
        print("desktop stderr:\n" + desktop.stop(), file=sys.stderr)
        raise
    flooder.finish()
    check_stderr(desktop, desktop.stop())
    return result


def idle_scenario(binary, home):
    desktop = start_desktop(binary, home)
    conns = [(IDLE_FLOODER, (desktop.port, desktop.port + 3)[i % 2], i % 4 >= 2) for i in range(IDLE_FLOOD)]
    flooder = Flooder(conns, first=b"", drip=lambda drips: DRIP_HEAD if drips else b"", drip_every=1, reads=True)

    async def phone_connects():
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

    def body():
        # Let the flood reach its level: every connection opened once and the server's
        # answer to each of them in.
        time.sleep(3)
        held_before = flooder.open_now()
        pair_s, snapshot_s = asyncio.run(phone_connects())
        return held_before, flooder.open_now(), pair_s, snapshot_s

    held_before, held_after, pair_s, snapshot_s = under_flood(desktop, flooder, body)
    print("flood: %d connections from %s opened (%d closed at once by the server), %d/%d still open when the "
          "phone started/finished; descriptor limit %d" % (flooder.opened, IDLE_FLOODER, flooder.closed_by_server,
                                                           held_before, held_after, LIMIT))
    print("phone on %s: paired after %.3f s, snapshot after %.3f s" % (PHONE, pair_s, snapshot_s))


def timed_desktop(binary, home):
    limits = ",".join("%s=%d" % kv for kv in LIMITS.items())
    return start_desktop(binary, home, {"ORBALUNE_HTTP_LIMITS": limits})


def phone_rounds(desktop, token, flooder, at_level, extra=None):
    """The phone's two rounds under the flood: once the flood is at its level (`at_level()`
    holds, or 10 s have passed), and again once the head timeout has passed for the connections
    that were there at the first round."""
    time.sleep(2)
    deadline = time.monotonic() + 8
    while not at_level() and time.monotonic() < deadline:
        time.sleep(0.1)
    level = flooder.open_now()
    first = phone_round(desktop, token, "at the flood's level")
    if extra:
        extra()
    time.sleep(LIMITS["head"] / 1000 + 1)
    second = phone_round(desktop, token, "after the head timeout")
    return level, first, second


def report_phone(rounds):
    level, first, second = rounds
    print("phone on %s with %d flood connections open: GET / after %.3f s, snapshot %.3f s later; after the head "
          "timeout: %.3f s and %.3f s" % (PHONE, level, first[0], first[1], second[0], second[1]))


def unread_scenario(binary, home):
    desktop = timed_desktop(binary, home)
    token = desktop.pair()
    conns = [(UNREAD_FLOODER, desktop.port, None)] * UNREAD_FLOOD
    flooder = Flooder(conns, first=PIPELINED, drip=lambda kind: b"", drip_every=1, reads=False, receive_buffer=4096,
                      reopen_per_second=UNREAD_REOPEN_PER_SECOND)
    # At its level once the server has been through the first connections: those it answers
    # all it will answer and closes (the first answers are a burst of work the phone would
    # wait behind in a sanitizer build).
    rounds = under_flood(desktop, flooder,
                         lambda: phone_rounds(desktop, token, flooder, lambda: flooder.closed_by_server >= UNREAD_FLOOD))
    phone.check(flooder.closed_by_server >= UNREAD_FLOOD, "the server closed only %d flood connections"
                % flooder.closed_by_server)
    print("flood: %d connections from %s that read nothing opened, %d closed by the server; descriptor limit %d"
          % (flooder.opened, UNREAD_FLOODER, flooder.closed_by_server, LIMIT))
    report_phone(rounds)


def drip_scenario(binary, home):
    desktop = timed_desktop(binary, home)
    token = desktop.pair()
    conns = [(a, desktop.port, None) for a in DRIP_ADDRESSES for _ in range(DRIP_PER_ADDRESS)]
    body = b"x" * DRIP_BODY_LENGTH
    flooder = Flooder(conns, first=DRIP_REQUEST, drip=lambda kind: body, drip_every=2, reads=True)
    stopped = {}

    def slow_body(name, source, drip):
        start = time.monotonic()
        stopped[name] = exchange(source, desktop.port, DRIP_REQUEST + b"x" * 10, LIMITS["body"] / 1000 + 10,
                                 drip=drip, drip_every=2)
        stopped[name + " after"] = time.monotonic() - start

    def body_that_stops():
        # One body stops; another drips one byte every 2 s, within the gap but not in time.
        dripping = threading.Thread(target=slow_body, args=("drips", DRIPPER, body))
        dripping.start()
        slow_body("stops", STOPPER, b"")
        dripping.join()

    rounds = under_flood(desktop, flooder, lambda: phone_rounds(desktop, token, flooder, lambda: True, body_that_stops))
    for name in ("stops", "drips"):
        phone.check(stopped[name].startswith(b"HTTP/1.1 408 "), "a body that %s got %r" % (name, stopped[name][:200]))
    print("flood: %d connections from %d addresses dripping bodies opened, %d closed by the server (%d of them "
          "answered 408); descriptor limit %d" % (flooder.opened, len(DRIP_ADDRESSES), flooder.closed_by_server,
                                                  flooder.answers_408, LIMIT))
    print("a body that stopped from %s: 408 after %.3f s; one that dripped from %s: 408 after %.3f s"
          % (STOPPER, stopped["stops after"], DRIPPER, stopped["drips after"]))
    report_phone(rounds)


SCENARIOS = {"idle": idle_scenario, "unread": unread_scenario, "drip": drip_scenario}


def main():
    binary = sys.argv[1]
    scenario = sys.argv[2] if len(sys.argv) > 2 else "idle"
    phone.check(scenario in SCENARIOS, "no scenario %r" % scenario)
    with tempfile.TemporaryDirectory() as home:
        SCENARIOS[scenario](binary, home)


if __name__ == "__main__":
    main()
