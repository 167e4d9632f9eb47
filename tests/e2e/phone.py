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
  published_ports  (run inside its own network namespace) the program listens on a private
                   address of the loopback interface; "/", "/connection/endpoints",
                   "/device/status", "/pair" and its pairUrl, "/web" and the "transport.ready"
                   offer publish P..P+4 and no other port.

Exits 0 when everything held, 1 with "FAIL: ..." on standard error otherwise.
"""
import asyncio
import hashlib
import json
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
    # The authenticated moves (dx 0.1, dy -2.75, to the right and down the screen... or up) moved
    # the pointer through system events, the build having no helper.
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
    e = {"api": "cg.post", "tap": "hid", "type": kind, "keycode": keycode, "flags": flags}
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
        mode = {"helper_moves": "relay", "keyboard_helper": "relay", "keyboard_journal": "wrong"}.get(scenario, "fail")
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
            elif scenario == "plain_lane":
                asyncio.run(plain_lane(desktop))
            elif scenario == "published_ports":
                asyncio.run(published_ports(desktop))
            else:
                fail("unknown scenario " + scenario)
        except SystemExit:
            report_stderr(desktop)
            raise
        err = stop_cleanly(desktop)
        check(desktop.token not in err and desktop.token not in desktop.out.decode(), "the token reached the log")


if __name__ == "__main__":
    main()
