#!/usr/bin/python3
"""Three desktops keep their sessions and one shared arrangement, end to end.

usage: sessions.py TESTHOST

Run as root inside a network namespace of its own (the caller does `unshare -n`). Builds three
instances with harness.py: A (10.77.0.1), B (10.77.0.2) and C (10.77.0.3). A pairs with B; once A
shows B connected, C pairs with B. Then:
- connection status: A reaches B directly and C through B; B has A and C as inbound computers;
- the arrangements, each in its own frame: B holds A left of it and C right of it, A holds B and
  C to its right, C holds B and A to its left;
- A lists C after B as "Shared through a linked computer" with no fingerprint, and A's display
  topologies name B and C as peers;
- A saves B below it and C right of B: B and C take the change, rebased;
- B is killed: A shows B not connected and no peer topologies.

Exits 0 when everything held, 1 with "FAIL: ..." lines on standard error otherwise.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Checks, pair, run_checks  # noqa: E402

check = Checks()


def eventually(read, want, limit=30):
    """Reads until the value is `want` or the time runs out; the last value read."""
    deadline = time.monotonic() + limit
    value = read()
    while value != want and time.monotonic() < deadline:
        time.sleep(0.25)
        value = read()
    return value


def places(instance):
    """The layout as {id: (x, y)}."""
    layout = instance.invoke("computer_layout").get("ok") or {}
    return {c["id"]: (c["x"], c["y"]) for c in layout.get("computers", [])}


def status(instance):
    return instance.invoke("computer_connection_status").get("ok")


def peers(instance):
    return sorted((instance.invoke("computer_display_topologies").get("ok") or {}).get("peers", {}))


def scenario(binary, network):
    a = network.add(binary, "Desk Alpha", 1, "desk-alpha-0000-0000-0001")
    b = network.add(binary, "Desk Beta", 2, "desk-beta-0000-0000-0002")
    c = network.add(binary, "Desk Gamma", 3, "desk-gamma-0000-0000-0003")
    A, B, C = a.desktop_id, b.desktop_id, c.desktop_id

    check(pair(a, b).get("ok", {}).get("id") == B, "A pairs with B")
    got = eventually(lambda: status(a), {B: True})
    check(got == {B: True}, "A's session to B stands: %r" % got)
    check(pair(c, b).get("ok", {}).get("id") == B, "C pairs with B")

    got = eventually(lambda: status(b), {A: True, C: True})
    check(got == {A: True, C: True}, "B has A and C: %r" % got)
    got = eventually(lambda: status(a), {B: True, C: True})
    check(got == {B: True, C: True}, "A reaches B, and C through B: %r" % got)

    want_b = {A: (-1.0, 0.0), C: (1.0, 0.0)}
    want_a = {B: (1.0, 0.0), C: (2.0, 0.0)}
    want_c = {B: (-1.0, 0.0), A: (-2.0, 0.0)}
    check(eventually(lambda: places(b), want_b) == want_b, "B's arrangement %r" % places(b))
    check(eventually(lambda: places(a), want_a) == want_a, "A's arrangement %r" % places(a))
    check(eventually(lambda: places(c), want_c) == want_c, "C's arrangement %r" % places(c))

    links = (a.invoke("computer_links").get("ok") or [])
    check([link["id"] for link in links] == [B, C], "A lists B, then C: %r" % links)
    check(links and links[-1] == {"id": C, "name": "Desk Gamma", "address": "Shared through a linked computer",
                                  "fingerprint": ""}, "C as shared through B: %r" % links[-1:])
    check(eventually(lambda: peers(a), sorted([B, C])) == sorted([B, C]), "A's peers %r" % peers(a))

    # A's user moves B below A and C right of B.
    layout = a.invoke("computer_layout").get("ok")
    moved = {B: (0.0, 1.0), C: (1.0, 1.0)}
    for computer in layout["computers"]:
        computer["x"], computer["y"] = moved[computer["id"]]
    saved = a.invoke("save_computer_layout", {"next": layout})
    check(saved == {"ok": layout}, "A saves %r" % saved)
    want_b = {A: (0.0, -1.0), C: (1.0, 0.0)}
    want_c = {B: (-1.0, 0.0), A: (-1.0, -1.0)}
    check(eventually(lambda: places(b), want_b) == want_b, "B follows: %r" % places(b))
    check(eventually(lambda: places(c), want_c) == want_c, "C follows: %r" % places(c))
    check(places(a) == moved, "A keeps what it saved: %r" % places(a))

    # B goes away.
    b.proc.kill()
    b.proc.wait()
    got = eventually(lambda: status(a), {B: False})
    check(got == {B: False}, "A without B: %r" % got)
    check(eventually(lambda: peers(a), []) == [], "A has no peer topology: %r" % peers(a))
    for instance in (a, c):
        text = instance.stderr()
        for stored in json.loads(instance.file("computer-links.json")):
            check(stored["token"] not in text, "%s's log holds no link token" % instance.name)


def main():
    return run_checks(check, lambda network: scenario(sys.argv[1], network))


if __name__ == "__main__":
    sys.exit(main())
