#!/usr/bin/python3
"""One keyboard and pointer across three desktops, end to end.

usage: capture.py TESTHOST

Run as root inside a network namespace of its own (the caller does `unshare -n`). Builds three
instances with harness.py, each with its own journal and simulated-Mac control socket and with
the Accessibility trust granted: A (10.77.0.1), B (10.77.0.2), C (10.77.0.3). A pairs with B and
C pairs with B, so A holds B at (1, 0) and C, through B, at (2, 0). Hardware events are injected
on A through its control socket. Then:
- capture starts by itself on A and B within 5 s, with the exact status record;
- a push from (1919, 540) by (10, 0) crosses: B warps to (10, 540) and posts a marked move there;
  A hides, dissociates and parks its cursor at (1917, 540); no takeover reaches A;
- back by (-20, 0): A associates, shows and warps to (1910, 540);
- a media key while the pointer is on B plays on B only;
- stop_computer_capture with a key held on B: B posts its key-up;
- with the pointer on B at (10, 540), a move by (2000, 0) reaches C at (91, 540), B posts nothing;
- a layout saved with C disabled brings the pointer home from C.

Exits 0 when everything held, 1 with "FAIL: ..." lines on standard error otherwise.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Checks, pair, run_checks  # noqa: E402

check = Checks()

RUNNING = {"enabled": True, "activeComputerId": None, "inputReady": True, "starting": False, "backend": None,
           "error": None}


def eventually(read, want, limit=30.0):
    deadline = time.monotonic() + limit
    value = read()
    while value != want and time.monotonic() < deadline:
        time.sleep(0.1)
        value = read()
    return value


def wait_for(read, good, limit=10.0):
    """Reads until `good` holds for the value or the time runs out; the last value read."""
    deadline = time.monotonic() + limit
    value = read()
    while not good(value) and time.monotonic() < deadline:
        time.sleep(0.1)
        value = read()
    return value


def status(instance):
    return instance.invoke("computer_connection_status").get("ok")


def capture(instance):
    return instance.invoke("computer_capture_status").get("ok")


def places(instance):
    layout = instance.invoke("computer_layout").get("ok") or {}
    return {c["id"]: (c["x"], c["y"]) for c in layout.get("computers", [])}


def since(instance, mark, api=None):
    """The journal entries written after `mark` entries."""
    return [e for e in instance.journal()[mark:] if api is None or e.get("api") == api]


def at(entry):
    return (entry.get("x"), entry.get("y"))


def marked_moves(entries):
    return [e for e in entries
            if e.get("api") == "cg.post" and e.get("type") == 5 and "42" in (e.get("fields") or {})]


def move(x, y, dx, dy):
    return {"type": 5, "x": x, "y": y, "dx": dx, "dy": dy}


def scenario(binary, network):
    a = network.add(binary, "Desk Alpha", 1, "desk-alpha-0000-0000-0001")
    b = network.add(binary, "Desk Beta", 2, "desk-beta-0000-0000-0002")
    c = network.add(binary, "Desk Gamma", 3, "desk-gamma-0000-0000-0003")
    A, B, C = a.desktop_id, b.desktop_id, c.desktop_id

    check(pair(a, b).get("ok", {}).get("id") == B, "A pairs with B")
    got = eventually(lambda: status(a), {B: True})
    check(got == {B: True}, "A's session to B stands: %r" % got)
    connected_at = time.monotonic()
    # Capture starts by itself once a linked computer is connected (checked every 2 s).
    got_a = eventually(lambda: capture(a), RUNNING, limit=5)
    got_b = eventually(lambda: capture(b), RUNNING, limit=max(0.1, 5 - (time.monotonic() - connected_at)))
    check(got_a == RUNNING, "capture runs on A: %r" % got_a)
    check(got_b == RUNNING, "capture runs on B: %r" % got_b)
    check(time.monotonic() - connected_at <= 5.5, "both within 5 s")

    check(pair(c, b).get("ok", {}).get("id") == B, "C pairs with B")
    got = eventually(lambda: status(a), {B: True, C: True})
    check(got == {B: True, C: True}, "A reaches B, and C through B: %r" % got)
    want = {B: (1.0, 0.0), C: (2.0, 0.0)}
    check(eventually(lambda: places(a), want) == want, "A holds B and C to its right: %r" % places(a))
    check(eventually(lambda: capture(c), RUNNING, limit=10) == RUNNING, "capture runs on C")

    # The crossing.
    mark_a, mark_b = len(a.journal()), len(b.journal())
    check(a.inject(move(1919, 540, 10, 0)) is False, "the crossing push is swallowed on A")
    check(eventually(lambda: (capture(a) or {}).get("activeComputerId"), B, 5) == B, "A's pointer is on B")
    warped = eventually(lambda: [at(e) for e in since(b, mark_b, "cg.warp")][:1], [(10.0, 540.0)], 10)
    check(warped == [(10.0, 540.0)], "B warps to (10, 540): %r" % warped)
    moves = eventually(lambda: [at(e) for e in marked_moves(since(b, mark_b))][:1], [(10.0, 540.0)], 10)
    check(moves == [(10.0, 540.0)], "B posts a marked move at (10, 540): %r" % moves)
    new_a = since(a, mark_a)
    check(len([e for e in new_a if e["api"] == "cg.hide_cursor"]) == 1, "A hides its cursor")
    check([e.get("connected") for e in new_a if e["api"] == "cg.associate"] == [False], "A dissociates")
    check([at(e) for e in new_a if e["api"] == "cg.warp"] == [(1917.0, 540.0)], "A parks at (1917, 540)")
    time.sleep(1)
    check((capture(a) or {}).get("activeComputerId") == B, "no takeover reached A: %r" % capture(a))
    check((capture(b) or {}).get("activeComputerId") is None, "B's own capture let the marked move pass")

    # The return.
    mark_a = len(a.journal())
    check(a.inject(move(1917, 540, -20, 0)) is False, "the return move is swallowed on A")
    new_a = since(a, mark_a)
    check([e.get("connected") for e in new_a if e["api"] == "cg.associate"] == [True], "A associates again")
    check(len([e for e in new_a if e["api"] == "cg.show_cursor"]) == 1, "A shows its cursor")
    check([at(e) for e in new_a if e["api"] == "cg.warp"][-1:] == [(1910.0, 540.0)],
          "A places its cursor at (1910, 540): %r" % [at(e) for e in new_a if e["api"] == "cg.warp"])
    check((capture(a) or {}).get("activeComputerId") is None, "A's pointer is home")

    # A media key while the pointer is on B.
    check(a.inject(move(1919, 540, 10, 0)) is False, "the pointer crosses again")
    mark_a, mark_b = len(a.journal()), len(b.journal())
    check(a.inject({"type": 14, "subtype": 8, "data1": 0x100A00}) is False, "the media key is swallowed on A")
    played = wait_for(lambda: since(b, mark_b, "nowplaying.command"), lambda v: len(v) >= 1)
    check(len(played) == 1, "B's player gets the command once: %r" % played)
    check(since(a, mark_a, "nowplaying.command") == [], "A's player gets nothing")

    # Stop with a key held over there.
    mark_b = len(b.journal())
    check(a.inject({"type": 10, "keycode": 0, "flags": 0}) is False, "the key is swallowed on A")
    downs = eventually(lambda: [e.get("keycode") for e in since(b, mark_b, "cg.post") if e.get("type") == 10],
                       [0], 10)
    check(downs == [0], "B posts the key-down: %r" % downs)
    stopped = a.invoke("stop_computer_capture").get("ok") or {}
    check(stopped.get("enabled") is False and stopped.get("activeComputerId") is None, "A stops: %r" % stopped)
    ups = eventually(lambda: [e.get("keycode") for e in since(b, mark_b, "cg.post") if e.get("type") == 11],
                     [0], 10)
    check(ups == [0], "B posts the key-up: %r" % ups)

    # A–B–C: the pointer on B at (10, 540), then a move by (2000, 0).
    started = a.invoke("start_computer_capture").get("ok")
    check(started == RUNNING, "A starts again: %r" % started)
    a.inject(move(1000, 540, 1, 0))  # well inside: the pointer may leave again
    check(a.inject(move(1919, 540, 10, 0)) is False, "the pointer crosses to B")
    check(eventually(lambda: (capture(a) or {}).get("activeComputerId"), B, 5) == B, "on B")
    time.sleep(0.2)
    mark_b, mark_c = len(b.journal()), len(c.journal())
    check(a.inject(move(1917, 540, 2000, 0)) is False, "the long move is swallowed on A")
    check(eventually(lambda: (capture(a) or {}).get("activeComputerId"), C, 5) == C, "A's pointer is on C")
    # The leftover motion is carried in floating point: (91, 540) to a millionth of a point.
    moves = wait_for(lambda: [at(e) for e in marked_moves(since(c, mark_c))][:1], lambda v: len(v) == 1)
    check(len(moves) == 1 and abs(moves[0][0] - 91) < 1e-6 and moves[0][1] == 540.0,
          "C posts a move at (91, 540): %r" % moves)
    check(marked_moves(since(b, mark_b)) == [], "B posts nothing: %r" % marked_moves(since(b, mark_b)))

    # A layout saved without C enabled brings the pointer home.
    layout = a.invoke("computer_layout").get("ok")
    for computer in layout["computers"]:
        if computer["id"] == C:
            computer["enabled"] = False
    saved = a.invoke("save_computer_layout", {"next": layout})
    check(saved == {"ok": layout}, "A saves C disabled: %r" % saved)
    check((capture(a) or {}).get("activeComputerId") is None, "the pointer came home from C")


def main():
    return run_checks(check, lambda network: scenario(sys.argv[1], network))


if __name__ == "__main__":
    sys.exit(main())
