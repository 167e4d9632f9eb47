#!/usr/bin/python3
"""A phone against the real brisquell-desktop, for the end-to-end tests.

usage: phone.py BINARY SCENARIO [FIXTURES_DIR]

Starts BINARY --headless in a temporary configuration directory on 127.0.0.1 and a port P with
P..P+4 free, pairs a device with the PIN of the banner, then plays SCENARIO:

  fast_lane        TLS WebSocket to P+3 pinned to the published fingerprint, the real
                   "transport.ready" offer, then BQT3/BQT4 datagrams to P+4 through
                   tests/transport_security/fast_lane_client.py (acknowledgements checked
                   byte for byte); the trackpad moves among them reach the pointer (journal).
  helper_moves     "trackpad.event" moves over the WebSocket with the fake helper in "ready"
                   mode: they arrive at the helper as exact "move" lines.
  journal_moves    the same with the fake helper failing: they arrive as "cg.post" entries in
                   the platform journal.
  plain_lane       BQT2 and JSON datagrams to P+1 from the paired token get "BQTA" and move the
                   pointer; an unknown token gets nothing; the discovery request to P+2 gets the
                   four-line reply, a 21-byte one nothing.
  keyboard_helper  "keyboard.event" messages (command-C, the text "Hi!", ctrl+x held then reset,
                   "system_volume_up") with the fake helper in "relay" mode arrive as exact
                   keyboard and consumer lines; a key held by a device is released when its
                   WebSocket closes.
  keyboard_journal the same keys with a helper that answers wrongly arrive as exact "cg.post"
                   entries in the platform journal.
  trackpad_helper  a tap, a press and hold, a resting two-finger scroll and a fast release
                   arrive at the fake helper ("relay") as exact click, button and scroll lines
                   (the momentum lines worked out here from the scroll model); "space_right"
                   reaches the keyboard helper as control + right arrow.
  trackpad_journal with the helper failing, three taps are "cg.post" clicks with click states
                   1, 2, 3 and the resting scroll is three continuous pixel scroll events.
  deck             with a seeded deck-profiles.json and icon: the deck is in the snapshot, a
                   hotkey button gives exact keyboard lines then the four-key patch, open buttons
                   give exact "process.run" arguments, "deck.page.select" gives the exact patch
                   and file, and GET /assets/ serves the seeded icon.
  deck_kept        with a deck-profiles.json holding a key twice: the default deck is used, the
                   file is untouched until the first save, which keeps it aside.
  published_ports  (run inside its own network namespace) the program listens on a private
                   address of the loopback interface; "/", "/connection/endpoints",
                   "/device/status", "/pair" and its pairUrl, "/web" and the "transport.ready"
                   offer publish P..P+4 and no other port.

Exits 0 when everything held, 1 with "FAIL: ..." on standard error otherwise.
"""
import asyncio
import hashlib
import json
import math
import os
import random
import re
import select
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
FAST_LANE_CLIENT = os.path.join(HERE, "..", "transport_security", "fast_lane_client.py")
FAKE_HELPER = os.path.join(HERE, "..", "fixtures", "fake_helper.sh")

MOVE_LINE = re.compile(r'^\{"dx":(-?[0-9.eE+-]+),"dy":(-?[0-9.eE+-]+),"type":"move"\}$')


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr, flush=True)
    raise SystemExit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def free_port_block():
    """A port P such that TCP and UDP ports P..P+4 on 127.0.0.1 are free right now."""
    for _ in range(200):
        p = random.randint(20000, 60000)
        socks = []
        try:
            for i in range(5):
                for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                    s = socket.socket(socket.AF_INET, kind)
                    socks.append(s)
                    s.bind(("127.0.0.1", p + i))
            return p
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    fail("no free block of five ports")


class Desktop:
    def __init__(self, binary, home, extra_env):
        self.home = home
        self.config = os.path.join(home, "config")
        self.journal = os.path.join(home, "journal.jsonl")
        self.port = free_port_block()
        self.host = extra_env.get("ORBALUNE_HOST", "127.0.0.1")
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": home,
            "ORBALUNE_CONFIG_DIR": self.config,
            "ORBALUNE_HOST": "127.0.0.1",
            "ORBALUNE_PORT": str(self.port),
            "ORBALUNE_PLATFORM_JOURNAL": self.journal,
            # never the machine's own USB multiplexing service
            "USBMUXD_SOCKET_ADDRESS": "UNIX:" + os.path.join(home, "no-usbmuxd"),
        }
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        env.update(extra_env)
        self.proc = subprocess.Popen([binary, "--headless"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = b""
        deadline = time.monotonic() + 30
        while b"  Press Ctrl+C to terminate\n" not in self.out:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                fail("no banner; out: %r err: %r" % (self.out, self.stop()))
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    continue
                self.out += chunk
        m = re.search(rb"\n  Pairing PIN:  ([1-9][0-9]{5})\n", self.out)
        check(m is not None, "no PIN in the banner: %r" % self.out)
        self.pin = m.group(1).decode()
        self.wait_listening()

    def wait_listening(self):
        # The banner comes before the listeners are bound; wait for the plain one.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                status, _ = self.http("GET", "/pair")
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        fail("the plain listener did not answer GET /pair")

    def http(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://%s:%d%s" % (self.host, self.port, path), data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def pair(self):
        status, body = self.http("GET", "/pair")
        check(status == 200, "GET /pair: %d %r" % (status, body))
        window = json.loads(body)
        status, body = self.http("POST", "/pair/confirm", {"pin": self.pin, "sessionId": window["id"],
                                                          "name": "E2E Phone", "platform": "android"})
        check(status == 200, "POST /pair/confirm: %d %r" % (status, body))
        reply = json.loads(body)
        self.token = reply["token"]
        self.fingerprint = window["certificateSha256"].lower().replace(":", "")
        check(re.fullmatch(r"[0-9a-f]{64}", self.fingerprint) is not None, "fingerprint %r" % self.fingerprint)
        return self.token

    def journal_entries(self, api):
        try:
            with open(self.journal) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            try:
                e = json.loads(line)
            except ValueError:
                continue  # a line still being written
            if e.get("api") == api:
                out.append(e)
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        rest_out, err = self.proc.communicate()
        self.out += rest_out
        return err.decode(errors="replace")


def wait_until(predicate, what, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = predicate()
        if v:
            return v
        time.sleep(0.02)
    fail("timed out waiting for " + what)


async def next_of(ws, predicate, timeout=10):
    async def loop():
        while True:
            message = json.loads(await ws.recv())
            if predicate(message):
                return message

    try:
        return await asyncio.wait_for(loop(), timeout)
    except asyncio.TimeoutError:
        fail("no WebSocket message in time")


def pinned_context(fingerprint):
    """No CA to check against: the peer's certificate must have exactly this SHA-256 instead."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def check_pin(ws, fingerprint):
    sslobj = ws.transport.get_extra_info("ssl_object")
    check(sslobj is not None, "the WebSocket is not over TLS")
    der = sslobj.getpeercert(binary_form=True)
    check(hashlib.sha256(der).hexdigest() == fingerprint, "the TLS certificate is not the published one")


# ---- scenarios ---------------------------------------------------------------------------------


def moves_of_journal(desktop):
    return [e for e in desktop.journal_entries("cg.post") if e.get("type") == 5]  # mouse moved


async def fast_lane(desktop):
    desktop.pair()
    uri = "wss://127.0.0.1:%d/ws?token=%s" % (desktop.port + 3, desktop.token)
    async with websockets.connect(uri, ssl=pinned_context(desktop.fingerprint), open_timeout=10) as ws:
        check_pin(ws, desktop.fingerprint)
        ready = await next_of(ws, lambda m: m.get("type") == "transport.ready")
        check(ready.get("reliable") == "wss-pinned", "transport.ready reliable: %r" % ready.get("reliable"))
        offer = ready["fastLane"]
        check(offer["port"] == desktop.port + 4, "offer port %r, the lane is at %d" % (offer["port"], desktop.port + 4))
        check(offer["expiresInSeconds"] == 1800, "offer lifetime %r" % offer["expiresInSeconds"])
        # The client checks that the offer names the lane it is told to use.
        offer_file = os.path.join(desktop.home, "offer.json")
        with open(offer_file, "w") as f:
            json.dump(offer, f)
        # The session stays open while the client runs: its end withdraws the offer.
        client = await asyncio.create_subprocess_exec(
            "/usr/bin/python3", FAST_LANE_CLIENT, str(desktop.port + 4), offer_file,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(client.communicate(), 60)
        check(client.returncode == 0, "fast-lane client: %s %s" % (out.decode(), err.decode()))
        delivered = [json.loads(l) for l in out.decode().splitlines()]
        check(any(m.get("event") == "move" and m.get("dx") for m in delivered), "no move among %r" % delivered)
        # The authenticated moves (dx 0.1, dy -2.75, to the right and down the screen... or up)
        # moved the pointer through system events, the build having no helper. Waited for while
        # the session is open: its end leaves trackpad mode, which drops motion not yet posted.
        moves = wait_until(lambda: moves_of_journal(desktop), "cg.post moves from the fast lane")
    check(any(abs(e["x"] - 960) > 1e-9 or abs(e["y"] - 540) > 1e-9 for e in moves), "the pointer did not move: %r" % moves)
    print("fast lane: %d datagram messages acknowledged, %d pointer events posted" % (len(delivered), len(moves)))


MOVES = [(3.0, -4.0), (1.5, -2.0), (6.0, -8.0), (0.75, -1.0)]


async def send_moves(desktop, scheme, port, ctx=None):
    uri = "%s://127.0.0.1:%d/ws?token=%s" % (scheme, port, desktop.token)
    async with websockets.connect(uri, ssl=ctx, open_timeout=10) as ws:
        await next_of(ws, lambda m: m.get("type") == "state.snapshot")
        await ws.send(json.dumps({"type": "trackpad.mode", "active": True}))
        seq = 2
        for dx, dy in MOVES:
            await ws.send(json.dumps({"type": "trackpad.event", "event": "move", "dx": dx, "dy": dy, "seq": seq}))
            seq += 1
            await asyncio.sleep(0.02)
        await asyncio.sleep(0.3)  # the motion is spread over the following frames


def check_ratio(dx, dy, what):
    # Every share keeps the direction of the sample motion: dy = -4/3 dx, to the right and up.
    check(dx > 0 and dy < 0, "%s: direction (%r, %r)" % (what, dx, dy))
    check(abs(dy / dx + 4.0 / 3.0) < 1e-9, "%s: (%r, %r) is not along (3, -4)" % (what, dx, dy))


async def helper_moves(desktop, helper_log):
    desktop.pair()
    await send_moves(desktop, "ws", desktop.port)
    lines = wait_until(lambda: open(helper_log).read().splitlines() if os.path.exists(helper_log) else None,
                       "lines at the fake helper")
    moves = [l for l in lines if '"type":"move"' in l]
    check(moves, "no move line at the helper: %r" % lines)
    total_x = total_y = 0.0
    for line in moves:
        m = MOVE_LINE.match(line)
        check(m is not None, "not an exact move line: %r" % line)
        dx, dy = float(m.group(1)), float(m.group(2))
        for text, v in ((m.group(1), dx), (m.group(2), dy)):
            check(json.dumps(v) == text or "e" in text.lower(), "%r not in its shortest form: %r" % (text, line))
        check_ratio(dx, dy, line)
        total_x += dx
        total_y += dy
    # The acceleration only ever amplifies: at least the raw motion reaches the pointer.
    raw_x = sum(dx for dx, _ in MOVES)
    check(total_x >= raw_x - 1e-9, "total motion %r below the raw %r" % (total_x, raw_x))
    check(not desktop.journal_entries("cg.post"), "system events were posted although the helper works")
    print("helper: %d move lines, total (%.6g, %.6g)" % (len(moves), total_x, total_y))


async def journal_moves(desktop):
    desktop.pair()
    before = desktop.journal_entries("cg.post")
    await send_moves(desktop, "ws", desktop.port)
    moves = wait_until(lambda: moves_of_journal(desktop), "cg.post moves")
    check(not before, "events before any input: %r" % before)
    x, y = 960.0, 540.0  # the simulated cursor starts at the centre of the default display
    for e in moves:
        check(e["tap"] == "hid", "tap %r" % e)
        dx, dy = e["x"] - x, e["y"] - y
        check_ratio(dx, dy, "cg.post %r" % e)
        x, y = e["x"], e["y"]
    print("journal: %d cg.post moves, pointer now at (%.6g, %.6g)" % (len(moves), x, y))


def udp_exchange(sock, dest, data, timeout=3.0):
    sock.sendto(data, dest)
    sock.settimeout(timeout)
    try:
        got, _ = sock.recvfrom(2048)
        return got
    except socket.timeout:
        return None


def bqt2(token, kind, seq, x, y, count=1, choice=0):
    t = token.encode()
    return b"BQT2" + bytes([1, kind]) + struct.pack("<Q", seq) + struct.pack("<ff", x, y) + bytes([count, choice]) + \
        struct.pack("<B", len(t)) + t


async def plain_lane(desktop):
    desktop.pair()
    lane = ("127.0.0.1", desktop.port + 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # JSON from the paired token: acknowledged.
    move = {"type": "trackpad.event", "event": "move", "dx": 3.0, "dy": -4.0, "seq": 2, "token": desktop.token}
    mode = {"type": "trackpad.mode", "active": True, "token": desktop.token}
    got = udp_exchange(sock, lane, json.dumps(mode).encode())
    check(got == b"BQTA", "JSON trackpad.mode: %r" % got)
    got = udp_exchange(sock, lane, json.dumps(move).encode())
    check(got == b"BQTA", "JSON move: %r" % got)
    # The same from an unknown token: nothing.
    stranger = dict(move, token="not-a-paired-token", seq=3)
    got = udp_exchange(sock, lane, json.dumps(stranger).encode(), timeout=0.5)
    check(got is None, "unknown token answered: %r" % got)
    moves = wait_until(lambda: moves_of_journal(desktop), "cg.post moves from the JSON datagram")
    x, y = 960.0, 540.0
    for e in moves:
        check_ratio(e["x"] - x, e["y"] - y, "cg.post %r" % e)
        x, y = e["x"], e["y"]
    n_json = len(moves)
    # A BQT2 move record: acknowledged and the pointer moves on.
    got = udp_exchange(sock, lane, bqt2(desktop.token, 2, 10, 1.5, -2.0))
    if got != b"BQTA":
        fail("BQT2 move: %r" % got)
    moves = wait_until(lambda: (lambda m: m if len(m) > n_json else None)(moves_of_journal(desktop)),
                       "cg.post moves from the BQT2 datagram")
    for e in moves[n_json:]:
        check_ratio(e["x"] - x, e["y"] - y, "cg.post %r" % e)
        x, y = e["x"], e["y"]
    sock.close()

    # Discovery at P+2.
    disc = ("127.0.0.1", desktop.port + 2)
    dsock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    got = udp_exchange(dsock, disc, b"ORBALUNE_DISCOVER_V1")
    check(got is not None, "no discovery reply")
    lines = got.decode().split("\n")
    check(len(lines) == 4, "discovery reply %r" % got)
    check(lines[0] == "ORBALUNE_HERE_V1", "header %r" % lines[0])
    check(re.fullmatch(r"[0-9a-fA-F-]{36}", lines[1]) is not None or lines[1] != "", "desktop id %r" % lines[1])
    check(lines[2] != "", "computer name %r" % lines[2])
    check(lines[3] == str(desktop.port), "port line %r, expected %d" % (lines[3], desktop.port))
    # The descriptor on "/" names the same desktop.
    status, body = desktop.http("GET", "/")
    check(status == 200, "GET /: %d" % status)
    check(lines[1] in body.decode(), "desktop id %r not in the service descriptor %r" % (lines[1], body))
    got = udp_exchange(dsock, disc, b"ORBALUNE_DISCOVER_V1x", timeout=0.5)
    check(got is None, "a 21-byte request was answered: %r" % got)
    dsock.close()
    print("plain lane: %d pointer events; discovery reply %r" % (len(moves), lines))


PUBLISHED_HOST = "10.77.0.1"
# "10.77.0.1:5001", "\"port\":5000" (JSON) and "Port 5001" (the status page).
PORT_IN_TEXT = re.compile(r"(?:\d{1,3}\.){3}\d{1,3}:(\d+)|\"port\":\s*(\d+)|>Port (\d+)<")


def published_ports_of(text):
    return {int(a or b or c) for a, b, c in PORT_IN_TEXT.findall(text)}


async def published_ports(desktop):
    p = desktop.port
    allowed = set(range(p, p + 5))
    token = desktop.pair()
    seen = set()
    for path in ("/", "/connection/endpoints", "/device/status?token=" + token, "/pair", "/web"):
        status, body = desktop.http("GET", path)
        check(status == 200, "GET %s: %d %r" % (path.split("?")[0], status, body[:200]))
        ports = published_ports_of(body.decode())
        check(ports, "GET %s publishes no port: %r" % (path.split("?")[0], body[:300]))
        check(ports <= allowed, "GET %s publishes %r, the listeners are %d-%d" % (path.split("?")[0], sorted(ports), p, p + 4))
        seen |= ports
    status, body = desktop.http("GET", "/pair")
    window = json.loads(body)
    check(window["pairUrl"] == "http://%s:%d/pair" % (PUBLISHED_HOST, p), "pairUrl %r" % window["pairUrl"])
    status, body = desktop.http("GET", "/connection/endpoints")
    endpoint = json.loads(body)["endpoints"][0]
    check(endpoint["trackpadUdp"] == "%s:%d" % (PUBLISHED_HOST, p + 1), "trackpadUdp %r" % endpoint["trackpadUdp"])
    check(endpoint["secureWsUrl"] == "wss://%s:%d/ws" % (PUBLISHED_HOST, p + 3), "secureWsUrl %r" % endpoint["secureWsUrl"])
    check(endpoint["secureTrackpadUdp"] == "%s:%d" % (PUBLISHED_HOST, p + 4), "secureTrackpadUdp %r" % endpoint["secureTrackpadUdp"])
    uri = "wss://%s:%d/ws?token=%s" % (PUBLISHED_HOST, p + 3, token)
    async with websockets.connect(uri, ssl=pinned_context(desktop.fingerprint), open_timeout=10) as ws:
        check_pin(ws, desktop.fingerprint)
        ready = await next_of(ws, lambda m: m.get("type") == "transport.ready")
        check(ready["fastLane"]["port"] == p + 4, "offer port %r, the lane is at %d" % (ready["fastLane"]["port"], p + 4))
    check({p, p + 1, p + 3, p + 4} <= seen, "published %r" % sorted(seen))
    print("published ports: %r for P=%d" % (sorted(seen), p))


KEYBOARD_MESSAGES = [
    {"type": "keyboard.event", "event": "key", "key": "c", "modifiers": ["meta"]},
    {"type": "keyboard.event", "event": "text", "text": "Hi!"},
    {"type": "keyboard.event", "event": "key_down", "key": "ctrl"},
    {"type": "keyboard.event", "event": "key_down", "key": "x"},
    {"type": "keyboard.event", "event": "reset"},
    {"type": "keyboard.event", "event": "key", "key": "system_volume_up"},
]


def report(modifiers, keys):
    return json.dumps({"keys": keys, "modifiers": modifiers, "type": "keyboard"}, separators=(",", ":"))


RELEASED = report(0, [])


async def send_keyboard(desktop, messages):
    uri = "ws://127.0.0.1:%d/ws?token=%s" % (desktop.port, desktop.token)
    async with websockets.connect(uri, open_timeout=10) as ws:
        await next_of(ws, lambda m: m.get("type") == "state.snapshot")
        for m in messages:
            await ws.send(json.dumps(m))
        # A heartbeat round trip is not answered; a second snapshot request is not needed:
        # the messages of one connection are handled in order before the socket closes.
        await asyncio.sleep(0.1)


def keyboard_lines(helper_log):
    if not os.path.exists(helper_log):
        return []
    return [l for l in open(helper_log).read().splitlines() if '"type":"keyboard"' in l or '"type":"consumer"' in l]


async def keyboard_helper(desktop, helper_log):
    desktop.pair()
    await send_keyboard(desktop, KEYBOARD_MESSAGES)
    expected = [report(8, [6]), RELEASED,
                report(2, [0x0B]), RELEASED, report(0, [0x0C]), RELEASED, report(2, [0x1E]), RELEASED,
                report(1, []), report(1, [0x1B]), report(1, []), RELEASED,
                '{"type":"consumer","usage":233}', '{"type":"consumer","usage":0}']
    wait_until(lambda: len(keyboard_lines(helper_log)) >= len(expected), "the keyboard lines at the helper")
    lines = keyboard_lines(helper_log)
    check(lines == expected, "helper lines %r, expected %r" % (lines, expected))
    # A device that drops while holding command leaves nothing held.
    await send_keyboard(desktop, [{"type": "keyboard.event", "event": "key_down", "key": "meta"}])
    wait_until(lambda: len(keyboard_lines(helper_log)) >= len(expected) + 2, "the release after the close")
    lines = keyboard_lines(helper_log)[len(expected):]
    check(lines == [report(8, []), RELEASED], "held key lines %r" % lines)
    check(not desktop.journal_entries("cg.post"), "system events were posted although the helper works")
    print("keyboard helper: %d exact lines" % (len(expected) + 2))


def key_post(kind, keycode, flags, unicode=None):
    e = {"api": "cg.post", "tap": "hid", "type": kind, "keycode": keycode, "flags": flags, "fields": {}}
    if unicode is not None:
        e["unicode"] = unicode
    return e


async def keyboard_journal(desktop):
    desktop.pair()
    await send_keyboard(desktop, KEYBOARD_MESSAGES)
    cmd, ctrl = 0x100000, 0x40000
    expected = [key_post(10, 0x37, cmd), key_post(10, 0x08, cmd), key_post(11, 0x08, cmd), key_post(11, 0x37, 0),
                key_post(10, 0, 0, "Hi!"), key_post(11, 0, 0, "Hi!"),
                key_post(10, 0x3B, ctrl), key_post(10, 0x07, ctrl), key_post(11, 0x07, ctrl), key_post(11, 0x3B, 0)]
    wait_until(lambda: len(desktop.journal_entries("cg.post")) >= len(expected) + 2, "the cg.post entries")
    posts = desktop.journal_entries("cg.post")
    check(posts[:len(expected)] == expected, "cg.post %r, expected %r" % (posts[:len(expected)], expected))
    aux = [{k: v for k, v in e.items() if k not in ("x", "y")} for e in posts[len(expected):]]
    want = [{"api": "cg.post", "tap": "hid", "type": 14, "flags": 0, "subtype": 8, "data1": d, "data2": -1}
            for d in (0x0A00, 0x0B00)]
    check(aux == want, "auxiliary key posts %r" % aux)
    print("keyboard journal: %d exact cg.post entries" % len(posts))


# ---- trackpad clicks, buttons, scrolling and gestures -------------------------------------------


def scroll_shape(e):
    a = abs(e)
    if a < 0.01:
        return 0.0
    return math.copysign(a * (1 + 0.34 * (a / 34) ** 0.72), e)


def round_half_away(v):
    return int(math.copysign(math.floor(abs(v) + 0.5), v))


def glide(vy, direction_y=-1.0):
    """The vertical outputs of momentum launched from rest by a release with velocity (0, vy),
    worked out here on its own from the scroll model (pixels per 4 ms frame)."""
    ly = scroll_shape(vy * 2.4 * direction_y) * 0.25 * 1.5
    boost = 1.08 + (1.42 - 1.08) * min(abs(ly) / 42, 1.0)
    v = max(-160.0, min(160.0, ly * boost))
    frames = phase = 0
    acc = rem = 0.0
    out = []
    while True:
        speed = abs(v)
        if frames < 20 and speed > 4:
            factor = 0.9975
        elif speed > 36:
            factor = 0.995
        elif speed > 9:
            factor = 0.991
        else:
            factor = 0.982
        v *= factor
        frames += 1
        if abs(v) < 0.55:
            return out
        acc += v
        phase += 1
        if phase < 2:
            continue
        phase = 0
        r = rem + acc
        acc = 0.0
        step = round_half_away(r)
        rem = r - step
        step = max(-120, min(120, step))
        if step:
            out.append(step)


def tp(event, **members):
    m = {"type": "trackpad.event", "event": event}
    m.update(members)
    return m


TWO_FINGERS = tp("contact", active=True, fingers=2)
LIFT_STILL = tp("contact", active=False, fingers=0)
RESTING_SAMPLE = tp("scroll", dx=0, dy=10, dt=0.004, natural=True)


def scroll_line(dy):
    return json.dumps({"dx": 0, "dy": dy, "type": "scroll"}, separators=(",", ":"))


async def wait_for(predicate, what, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = predicate()
        if v:
            return v
        await asyncio.sleep(0.02)
    fail("timed out waiting for " + what)


async def trackpad_session(desktop):
    """A WebSocket in trackpad mode; its end leaves trackpad mode, which resets the stream."""
    uri = "ws://127.0.0.1:%d/ws?token=%s" % (desktop.port, desktop.token)
    ws = await websockets.connect(uri, open_timeout=10)
    await next_of(ws, lambda m: m.get("type") == "state.snapshot")
    await ws.send(json.dumps({"type": "trackpad.mode", "active": True}))
    return ws


async def send_all(ws, messages):
    for m in messages:
        await ws.send(json.dumps(m))


def pointer_lines(helper_log):
    if not os.path.exists(helper_log):
        return []
    kinds = ('"type":"click"', '"type":"button"', '"type":"scroll"', '"type":"move"')
    return [l for l in open(helper_log).read().splitlines() if any(k in l for k in kinds)]


async def trackpad_helper(desktop, helper_log):
    desktop.pair()
    ws = await trackpad_session(desktop)
    # A tap, a press and hold, and two fingers resting after one sample.
    await send_all(ws, [tp("click", button="left"), tp("button", button="left", active=True),
                        tp("button", button="left", active=False), TWO_FINGERS, RESTING_SAMPLE])
    expected = ['{"button":"left","type":"click"}',
                '{"active":true,"button":"left","type":"button"}',
                '{"active":false,"button":"left","type":"button"}',
                scroll_line(-37), scroll_line(-8), scroll_line(-2)]
    await wait_for(lambda: len(pointer_lines(helper_log)) >= len(expected), "the tap, hold and scroll lines")
    lines = pointer_lines(helper_log)
    check(lines == expected, "helper lines %r, expected %r" % (lines, expected))

    # A release with dy 20 from rest glides on while the device stays in trackpad mode.
    await send_all(ws, [LIFT_STILL, TWO_FINGERS, tp("contact", active=False, dx=0, dy=20)])
    want = [scroll_line(dy) for dy in glide(20)]
    check(len(want) == 156 and sum(glide(20)) == -3611 and want[0] == scroll_line(-66), "the model: %r" % want[:3])
    await wait_for(lambda: len(pointer_lines(helper_log)) >= len(expected) + len(want), "the momentum lines", 30)
    lines = pointer_lines(helper_log)[len(expected):]
    check(lines == want, "momentum lines %r, expected %r" % (lines, want))

    # The space gesture reaches the keyboard helper as control + right arrow.
    await send_all(ws, [tp("system_gesture", gesture="space_right")])
    ctrl_right = [report(1, [0x4F]), RELEASED]
    await wait_for(lambda: len(keyboard_lines(helper_log)) >= 2, "the space gesture at the keyboard helper")
    check(keyboard_lines(helper_log) == ctrl_right, "keyboard lines %r" % keyboard_lines(helper_log))
    await ws.close()
    check(not desktop.journal_entries("cg.post"), "system events were posted although the helper works")
    runs = [e for e in desktop.journal_entries("process.run") if e.get("program") == "/usr/bin/defaults"]
    check(len(runs) == 1 and runs[0]["args"] == ["read", "-g", "com.apple.swipescrolldirection"],
          "the natural-scrolling setting is read once: %r" % runs)
    print("trackpad helper: %d exact pointer lines, the space gesture as ctrl+right" % (len(expected) + len(want)))


def mouse_post(kind, button, state):
    return {"type": kind, "button": button, "fields": {"1": state}}


async def trackpad_journal(desktop):
    desktop.pair()
    ws = await trackpad_session(desktop)
    await send_all(ws, [tp("click", button="left")] * 3 + [TWO_FINGERS, RESTING_SAMPLE])

    def posts():
        return desktop.journal_entries("cg.post")

    await wait_for(lambda: len([p for p in posts() if p["type"] == 22]) >= 3, "the scroll events")
    await ws.close()
    clicks = [{k: p[k] for k in ("type", "button", "fields")} for p in posts() if p["type"] in (1, 2)]
    want = [mouse_post(t, 0, n) for n in (1, 2, 3) for t in (1, 2)]
    check(clicks == want, "click posts %r, expected %r" % (clicks, want))
    scrolls = [{k: p[k] for k in ("tap", "units", "wheels", "fields")} for p in posts() if p["type"] == 22]
    want = [{"tap": "hid", "units": "pixel", "wheels": [dy, 0], "fields": {"88": 1, "96": dy, "97": 0}}
            for dy in (-37, -8, -2)]
    check(scrolls == want, "scroll posts %r, expected %r" % (scrolls, want))
    print("trackpad journal: click states 1, 2, 3 and 3 continuous scroll events")


# ---- The button deck ----------------------------------------------------------------------

ICON_ID = "app-icon-0123456789abcdef01234567.png"


def tiny_png():
    """A 2 x 1 RGBA PNG."""
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"\x00" + bytes([255, 0, 0, 255, 0, 0, 255, 255])
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 1, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def seeded_deck(home):
    def button(bid, action):
        return {"id": bid, "label": bid.title(), "color": "#123abc", "actions": [action]}
    return {
        "activeProfileId": "e2e",
        "profiles": [{
            "id": "e2e", "name": "End to end", "activePageId": "main",
            "pages": [
                {"id": "main", "name": "Main", "columns": 4, "buttons": [
                    dict(button("copy", {"type": "hotkey", "keys": ["primary", "c"]}), iconAssetId=ICON_ID),
                    button("safari", {"type": "open_app", "path": "  'Safari' "}),
                    button("site", {"type": "open_url", "url": " https://example.com/e2e?q=1 "}),
                    button("notes", {"type": "open_app", "path": "~/notes.txt", "args": ["-n"]}),
                ]},
                {"id": "second", "name": "Second", "columns": 2, "buttons": []},
            ]}],
    }


def seed(home, scenario):
    config = os.path.join(home, "config")
    os.makedirs(os.path.join(config, "deck-icons"))
    if scenario == "deck":
        with open(os.path.join(config, "deck-profiles.json"), "w") as f:
            json.dump(seeded_deck(home), f)
        with open(os.path.join(config, "deck-icons", ICON_ID), "wb") as f:
            f.write(tiny_png())
    elif scenario == "deck_kept":
        with open(os.path.join(config, "deck-profiles.json"), "w") as f:
            f.write(DUPLICATE_KEY_DECK)


DUPLICATE_KEY_DECK = '{"activeProfileId": "a", "activeProfileId": "b", "profiles": []}'


def deck_answer(m):
    """A deck push: an error, or a patch that carries the deck (not the devices' patches)."""
    return m.get("type") == "error" or (m.get("type") == "state.patch" and "profiles" in m.get("state", {}))


async def next_raw(ws, predicate, timeout=10):
    async def loop():
        while True:
            raw = await ws.recv()
            if predicate(json.loads(raw)):
                return raw

    try:
        return await asyncio.wait_for(loop(), timeout)
    except asyncio.TimeoutError:
        fail("no WebSocket message in time")


async def deck_socket(desktop):
    uri = "ws://127.0.0.1:%d/ws?token=%s" % (desktop.port, desktop.token)
    ws = await websockets.connect(uri, open_timeout=10)
    snapshot = await next_of(ws, lambda m: m.get("type") == "state.snapshot")
    return ws, snapshot


async def deck(desktop, helper_log):
    desktop.pair()
    ws, snapshot = await deck_socket(desktop)
    state = snapshot["state"]
    check(state["activeProfileId"] == "e2e", "snapshot deck %r" % state["activeProfileId"])
    check(state["profiles"][0]["pages"][0]["buttons"][0]["iconAssetId"] == ICON_ID, "seeded icon id")

    await ws.send(json.dumps({"type": "button.invoke", "buttonId": "copy"}))
    patch = await next_of(ws, deck_answer)
    check(patch["type"] == "state.patch", "press answered %r" % patch)
    check(sorted(patch["state"]) == ["activeProfileId", "music", "obs", "profiles"], "patch keys %r" % sorted(patch["state"]))
    wait_until(lambda: len(keyboard_lines(helper_log)) >= 2, "the hotkey lines at the helper")
    lines = keyboard_lines(helper_log)
    check(lines == [report(8, [6]), RELEASED], "hotkey lines %r" % lines)

    for bid in ("safari", "site", "notes"):
        await ws.send(json.dumps({"type": "button.invoke", "buttonId": bid}))
        m = await next_of(ws, deck_answer)
        check(m["type"] == "state.patch", "%s answered %r" % (bid, m))
    runs = [e for e in desktop.journal_entries("process.run") if e.get("program") == "open"]
    want = [{"api": "process.run", "program": "open", "args": ["-a", "Safari"]},
            {"api": "process.run", "program": "open", "args": ["https://example.com/e2e?q=1"]},
            {"api": "process.run", "program": "open",
             "args": [os.path.join(desktop.home, "notes.txt"), "--args", "-n"]}]
    check(runs == want, "open runs %r, expected %r" % (runs, want))

    await ws.send(json.dumps({"type": "deck.page.select", "pageId": "second"}))
    raw = await next_raw(ws, deck_answer)
    expected_profiles = seeded_deck(desktop.home)["profiles"]
    expected_profiles[0]["activePageId"] = "second"
    expected_profiles[0]["pages"][0]["buttons"][0]["actions"][0] = {"keys": ["primary", "c"], "type": "hotkey"}
    want_text = json.dumps({"state": {"profiles": expected_profiles}, "type": "state.patch"},
                           separators=(",", ":"), sort_keys=True)
    check(raw == want_text, "page patch %r, expected %r" % (raw, want_text))
    path = os.path.join(desktop.config, "deck-profiles.json")
    text = open(path).read()
    check(not text.endswith("\n"), "trailing newline in the deck file")
    check(os.stat(path).st_mode & 0o777 == 0o600, "deck file mode %o" % (os.stat(path).st_mode & 0o777))
    stored = json.loads(text)
    check(list(stored) == ["activeProfileId", "profiles"], "file keys %r" % list(stored))
    check(list(stored["profiles"][0]) == ["id", "name", "activePageId", "pages"], "profile keys in the file")
    check(stored["profiles"] == expected_profiles, "stored profiles %r" % stored["profiles"])
    await ws.close()

    status, body = desktop.http("GET", "/assets/%s?token=%s" % (ICON_ID, desktop.token))
    check(status == 200 and body == tiny_png(), "asset %d %r" % (status, body[:40]))
    print("deck: snapshot, hotkey, 3 launches, page file and icon exact")


async def deck_kept(desktop):
    desktop.pair()
    ws, snapshot = await deck_socket(desktop)
    check(snapshot["state"]["activeProfileId"] == "default", "a refused file must leave the default deck")
    path = os.path.join(desktop.config, "deck-profiles.json")
    check(open(path).read() == DUPLICATE_KEY_DECK, "start-up changed the refused file")
    await ws.send(json.dumps({"type": "deck.page.select", "pageId": "main"}))
    m = await next_of(ws, deck_answer)
    check(list(m["state"]) == ["profiles"], "page patch %r" % m)
    await ws.close()
    kept = [n for n in os.listdir(desktop.config) if n.startswith("deck-profiles.json.unreadable-")]
    check(len(kept) == 1, "kept files %r" % kept)
    check(open(os.path.join(desktop.config, kept[0])).read() == DUPLICATE_KEY_DECK, "kept file content")
    check(json.loads(open(path).read())["activeProfileId"] == "default", "new deck file")
    print("deck kept: the refused file is %s" % kept[0])


def join_private_network():
    """Inside this process's own network namespace: loopback up with a private address on it."""
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", PUBLISHED_HOST + "/32", "dev", "lo"]):
        r = subprocess.run(cmd, capture_output=True, text=True)
        check(r.returncode == 0, "%s: %s" % (" ".join(cmd), r.stderr))


def report_stderr(desktop):
    """After a failed check: stops the desktop and shows what it wrote on standard error."""
    print("desktop stderr:\n" + desktop.stop(), file=sys.stderr)


def stop_cleanly(desktop):
    """Stops the desktop, which must end with status 0 and no sanitizer report; its stderr."""
    err = desktop.stop()
    check(desktop.proc.returncode == 0, "desktop exit %r: %s" % (desktop.proc.returncode, err))
    check("Sanitizer" not in err, "sanitizer report: " + err)
    return err


def main():
    binary, scenario = sys.argv[1], sys.argv[2]
    if scenario == "published_ports":
        join_private_network()
    with tempfile.TemporaryDirectory() as home:
        helper_log = os.path.join(home, "helper.log")
        # A fake helper that works, or one that cannot create its device; never a real one.
        mode = {"helper_moves": "relay", "keyboard_helper": "relay", "keyboard_journal": "wrong",
                "trackpad_helper": "relay", "deck": "relay"}.get(scenario, "fail")
        if scenario in ("deck", "deck_kept"):
            seed(home, scenario)
        extra = {"BRISQUELL_ZUZARED_HELPER": FAKE_HELPER, "FAKE_HELPER_MODE": mode, "FAKE_HELPER_LOG": helper_log}
        if scenario == "published_ports":
            extra["ORBALUNE_HOST"] = PUBLISHED_HOST
        desktop = Desktop(binary, home, extra)
        try:
            if scenario == "fast_lane":
                asyncio.run(fast_lane(desktop))
            elif scenario == "helper_moves":
                asyncio.run(helper_moves(desktop, helper_log))
            elif scenario == "journal_moves":
                asyncio.run(journal_moves(desktop))
            elif scenario == "keyboard_helper":
                asyncio.run(keyboard_helper(desktop, helper_log))
            elif scenario == "keyboard_journal":
                asyncio.run(keyboard_journal(desktop))
            elif scenario == "trackpad_helper":
                asyncio.run(trackpad_helper(desktop, helper_log))
            elif scenario == "trackpad_journal":
                asyncio.run(trackpad_journal(desktop))
            elif scenario == "plain_lane":
                asyncio.run(plain_lane(desktop))
            elif scenario == "published_ports":
                asyncio.run(published_ports(desktop))
            elif scenario == "deck":
                asyncio.run(deck(desktop, helper_log))
            elif scenario == "deck_kept":
                asyncio.run(deck_kept(desktop))
            else:
                fail("unknown scenario " + scenario)
        except SystemExit:
            report_stderr(desktop)
            raise
        err = stop_cleanly(desktop)
        check(desktop.token not in err and desktop.token not in desktop.out.decode(), "the token reached the log")
        if scenario == "deck_kept":
            check("[brisquell] deck-profiles.json is not used (" in err, "no line about the refused deck file: " + err)


if __name__ == "__main__":
    main()
