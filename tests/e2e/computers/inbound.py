#!/usr/bin/python3
"""A foreign computer pairs into a desktop and opens its session, end to end.

usage: inbound.py TESTHOST FAKE_PEER

Run inside a network namespace of its own (the caller does `unshare -n`): loopback only. One
`orbalune-ui-testhost --port 4177` runs with two seeded displays; tests/fixtures/fake_peer_computer.py
--client pairs into it as a "computer" with the PIN of its start_pairing, then opens its pinned
session on 4180 and sends a "client.hello". Then:
- the hello is answered with the roster, then the arrangement (holding the new computer), then
  "computer.displays", in that order, each addressed to the computer's token;
- "computer.displays" is exactly the host's topology for its seeded displays, keys ascending,
  and "computer.displays.get" gets the same answer;
- a second socket of the same computer (now placed) gets roster, arrangement and displays again
  without the arrangement file changing;
- the host's log holds no part of the token.

Exits 0 when everything held, 1 with "FAIL: ..." lines on standard error otherwise.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Checks, Instance  # noqa: E402

check = Checks()

HOST_ID = "desk-host-0000-0000-0001"
PEER_ID = "fake-peer-0000-0000-0002"
DISPLAYS = [
    {"id": 1, "x": 0, "y": 0, "width": 1440, "height": 900, "builtin": True, "pixelWidth": 2880, "pixelHeight": 1800},
    {"id": 2, "x": 1440, "y": 0, "width": 1920, "height": 1080},
]
# What the host answers, as written on the wire ("{token}" stands for the computer's token).
DISPLAYS_ANSWER = (
    '{"targetToken":"{token}","topology":{"height":1080.0,"monitors":['
    '{"height":900.0,"id":1,"kind":"built-in","pixelHeight":1800,"pixelWidth":2880,"primary":true,'
    '"width":1440.0,"x":0.0,"y":0.0},'
    '{"height":1080.0,"id":2,"kind":"external","pixelHeight":1080,"pixelWidth":1920,"primary":false,'
    '"width":1920.0,"x":1440.0,"y":0.0}],'
    '"supportsMacosGestures":true,"width":3360.0},"type":"computer.displays"}')
PEER_TOPOLOGY = {"height": 900.0, "monitors": [
    {"height": 900.0, "id": 1, "kind": "built-in", "pixelHeight": 1800, "pixelWidth": 2880, "primary": True,
     "width": 1440.0, "x": 0.0, "y": 0.0}], "supportsMacosGestures": True, "width": 1440.0}
SESSION_TYPES = ("computer.peers", "computer.layout", "computer.displays")


class LoopbackHost(Instance):
    """The test host in the caller's own namespace, on loopback; commands without nsenter."""

    def __init__(self, workdir, binary):
        network = type("NoNetwork", (), {"workdir": workdir})()
        super().__init__(network, binary, "Desk Host", 1, HOST_ID)
        with open(self.sim_state, "w") as f:
            json.dump({"computerName": self.name, "displays": DISPLAYS}, f)

    def start(self):
        self.proc = subprocess.Popen([self.binary, "--port", "4177", "--ui-port", "0"], env=self.env(),
                                     stdout=subprocess.PIPE, stderr=open(self.stderr_path, "ab"))
        first = json.loads(self.proc.stdout.readline())
        self.q = first["Q"]
        self.token = first["token"]
        self.invoke("start_companion_services", timeout=60)

    def invoke(self, cmd, args=None, timeout=60):
        body = {"cmd": cmd} if args is None else {"cmd": cmd, "args": args}
        request = urllib.request.Request("http://127.0.0.1:%d/invoke" % self.q, data=json.dumps(body).encode(),
                                         headers={"Authorization": "Bearer " + self.token,
                                                  "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return json.loads(answer.read())


class Peer:
    """fake_peer_computer.py --client: its record file and its standard input."""

    def __init__(self, script, workdir, pin):
        self.record_path = os.path.join(workdir, "peer-record.jsonl")
        self.stderr_path = os.path.join(workdir, "peer-stderr.log")
        self.proc = subprocess.Popen(["/usr/bin/python3", script, "--client", "--host", "127.0.0.1", "--pin", pin,
                                      "--name", "Fake Peer Mac", "--record", self.record_path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(self.stderr_path, "ab"), text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the fake peer did not pair: " + open(self.stderr_path).read()[-2000:])
        paired = json.loads(line)
        self.token = paired["token"]
        self.desktop_id = paired["desktopId"]

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def records(self):
        try:
            with open(self.record_path) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def wait(self, test, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            records = self.records()
            if test(records):
                return records
            time.sleep(0.05)
        return self.records()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def received_since(records, opened):
    """Texts received on the `opened`-th socket (counting from 1)."""
    out, socket = [], 0
    for r in records:
        if r["ws"] == "open":
            socket += 1
        elif r["ws"] == "received" and socket == opened:
            out.append(r["text"])
    return out


def session_texts(records, opened):
    """The computer-session messages of one socket, in arrival order."""
    return [t for t in received_since(records, opened) if json.loads(t).get("type") in SESSION_TYPES]


def hello():
    return json.dumps({"computerId": PEER_ID, "computerName": "Fake Peer Mac", "layout": {"computers": []},
                       "platform": "computer", "topology": PEER_TOPOLOGY, "type": "client.hello"},
                      separators=(",", ":"))


def opening_case(host, peer):
    """The registration's messages, in order, and the exact displays answer."""
    records = peer.wait(lambda rs: any(r["ws"] == "open" for r in rs))
    check(any(r["ws"] == "open" for r in records), "the pinned session opens")
    peer.send(hello())
    records = peer.wait(lambda rs: len(session_texts(rs, 1)) >= 3)
    texts = session_texts(records, 1)
    kinds = [json.loads(t)["type"] for t in texts]
    check(kinds == list(SESSION_TYPES), "roster, then arrangement, then displays: %r" % kinds)
    if len(texts) < 3:
        return
    check(texts[0] == json.dumps({"peers": [], "targetToken": peer.token, "type": "computer.peers"},
                                 separators=(",", ":")), "an empty roster for the only neighbour: %s" % texts[0])
    layout = json.loads(texts[1])
    check(layout.get("computerId") == HOST_ID and layout.get("computerName") == "Desk Host"
          and layout.get("targetToken") == peer.token, "the arrangement comes from the host: %s" % texts[1])
    placed = [c for c in layout.get("layout", {}).get("computers", []) if c.get("id") == PEER_ID]
    check(len(placed) == 1 and placed[0].get("name") == "Fake Peer Mac" and placed[0].get("enabled") is True
          and placed[0].get("width") == 1440 / 3360 and placed[0].get("height") == 900 / 1080,
          "the arrangement holds the new computer at its ratio size: %r" % placed)
    stored = json.loads(host.file("computer-layout.json"))
    check([c["id"] for c in stored.get("computers", [])] == [PEER_ID], "the host stored it: %r" % stored)
    want = DISPLAYS_ANSWER.replace("{token}", peer.token)
    check(texts[2] == want, "the exact displays answer to the hello:\n  got  %s\n  want %s" % (texts[2], want))

    peer.send(json.dumps({"topology": PEER_TOPOLOGY, "type": "computer.displays.get"}))
    records = peer.wait(lambda rs: [json.loads(t)["type"] for t in session_texts(rs, 1)].count("computer.displays") >= 2)
    answers = [t for t in session_texts(records, 1) if json.loads(t)["type"] == "computer.displays"]
    check(answers[1:] == [want], "the same answer to computer.displays.get: %r" % answers[1:])


def second_socket_case(host, peer):
    """The placed computer comes again: the same three messages, nothing saved."""
    before = host.file("computer-layout.json")
    peer.send("!reconnect")
    records = peer.wait(lambda rs: sum(1 for r in rs if r["ws"] == "open") >= 2)
    check(sum(1 for r in records if r["ws"] == "closed") >= 1, "the first socket ended")
    peer.send(hello())
    records = peer.wait(lambda rs: "computer.displays" in [json.loads(t)["type"] for t in session_texts(rs, 2)])
    kinds = [json.loads(t)["type"] for t in session_texts(records, 2)]
    firsts = [kinds.index(k) if k in kinds else -1 for k in SESSION_TYPES]
    check(-1 not in firsts and firsts == sorted(firsts),
          "again roster, then arrangement, then displays: %r" % kinds)
    check(host.file("computer-layout.json") == before, "the arrangement file is unchanged")


def main():
    binary, fake_peer = sys.argv[1], sys.argv[2]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory() as work:
        host = LoopbackHost(work, binary)
        peer = None
        try:
            host.start()
            window = host.invoke("start_pairing").get("ok") or {}
            peer = Peer(fake_peer, work, window.get("pin", ""))
            check(peer.desktop_id == HOST_ID, "paired with the host: %r" % peer.desktop_id)
            opening_case(host, peer)
            second_socket_case(host, peer)
            check(peer.token[:12] not in host.stderr(), "the host's log holds no part of the token")
        except Exception as e:  # noqa: BLE001
            check(False, "harness: %s" % e)
            print("--- host stderr ---\n%s" % host.stderr()[-3000:], file=sys.stderr)
        finally:
            if peer is not None:
                peer.stop()
                with open(peer.stderr_path, errors="replace") as f:
                    text = f.read()
                if text.strip():
                    print("--- fake peer stderr ---\n%s" % text[-3000:], file=sys.stderr)
            host.stop()
    print("%d checks held, %d failed" % (len(check.held), len(check.failures)))
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
