#!/usr/bin/python3
"""Two phones sharing the clipboard, the game controller and the deck of the real brisquell-desktop.

usage: devices.py BINARY SCENARIO

Uses the desktop and helpers of phone.py (same directory). Scenarios:

  clipboard      consent stored in privacy.json and text on the simulated pasteboard: each
                 phone receives the Mac's text after its snapshot; a phone's text lands on the
                 pasteboard (the journal's "pasteboard.set_text" line) and reaches both phones
                 under its id; a malformed update is refused to its sender only.
  gamepad        the controller's replies and the helper's exact line, a stale seq dropped, the
                 second phone refused while the first holds it, release with the neutral line,
                 and then the second phone may take it.
  gamepad_lane   a phone holding the controller sends "gamepad.state" over the encrypted fast
                 lane (tests/transport_security/fast_lane_client.py): the newest state reaches
                 the helper as its exact line.
  deck_volume    a paused track at volume 60 and a deck button "volume_up": one phone presses
                 it, and on both phones the last music part seen, once the press's patch and
                 the new volume have arrived, carries the new volume 68.

Exits 0 when everything held, 1 with "FAIL: ..." on standard error otherwise.
"""
import asyncio
import json
import os
import sys
import tempfile

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phone  # noqa: E402
from phone import check, fail, next_of, wait_until  # noqa: E402

MAC_TEXT = "copied on the Mac ✓"
NEUTRAL = ('{"buttons":[],"leftTrigger":0.0,"leftX":0.0,"leftY":0.0,"rightTrigger":0.0,"rightX":0.0,'
           '"rightY":0.0,"type":"gamepad"}')


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def pair_two(desktop):
    first = desktop.pair()
    status, body = desktop.http("GET", "/pair")
    check(status == 200, "GET /pair: %d" % status)
    window = json.loads(body)
    status, body = desktop.http("POST", "/pair/confirm", {"pin": desktop.pin, "sessionId": window["id"],
                                                        "name": "E2E Tablet", "platform": "ios"})
    check(status == 200, "second POST /pair/confirm: %d %r" % (status, body))
    second = json.loads(body)["token"]
    check(second != first, "one token for two devices")
    return first, second


async def connect(desktop, token):
    ws = await websockets.connect("ws://127.0.0.1:%d/ws?token=%s" % (desktop.port, token), open_timeout=10)
    await next_of(ws, lambda m: m.get("type") == "state.snapshot")
    return ws


async def quiet(ws, predicate, seconds=0.8):
    """True when no message matching the predicate arrives within the time."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + seconds
    while True:
        left = deadline - loop.time()
        if left <= 0:
            return True
        try:
            raw = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            return True
        if predicate(json.loads(raw)):
            return False


def helper_lines(helper_log):
    if not os.path.exists(helper_log):
        return []
    return [l for l in open(helper_log).read().splitlines() if '"type":"gamepad"' in l]


async def clipboard(desktop, helper_log):
    a, b = pair_two(desktop)
    wa = await connect(desktop, a)
    wb = await connect(desktop, b)
    try:
        # The Mac's text, as each phone learns it after its snapshot (or as it is first shared).
        for ws in (wa, wb):
            m = await next_of(ws, lambda m: m.get("type") == "clipboard.update")
            check(m["source"] == "desktop" and m["text"] == MAC_TEXT, "the Mac's entry: %r" % m)
            check(len(m["id"]) == 36, "a desktop entry's id: %r" % m["id"])

        update = {"type": "clipboard.update", "id": "phone-a-clip-0001", "text": "from the phone ✓", "source": "android"}
        await wa.send(json.dumps(update))
        want = compact({"id": "phone-a-clip-0001", "source": "android", "text": "from the phone ✓",
                        "type": "clipboard.update"})
        for ws, who in ((wa, "the sender"), (wb, "the other phone")):
            raw = await asyncio.wait_for(ws.recv(), 10)
            while json.loads(raw).get("id") != "phone-a-clip-0001":
                raw = await asyncio.wait_for(ws.recv(), 10)
            check(raw == want, "%s received %r, expected %r" % (who, raw, want))
        writes = wait_until(lambda: desktop.journal_entries("pasteboard.set_text"), "the pasteboard write")
        check(writes == [{"api": "pasteboard.set_text", "text": "from the phone ✓"}], "journal %r" % writes)
        # No echo of the phone's text as the Mac's own.
        check(await quiet(wb, lambda m: m.get("type") == "clipboard.update"), "a second update followed")

        # A refusal reaches the sender only.
        await wb.send(json.dumps({"type": "clipboard.update", "id": "short", "text": "x", "source": "ios"}))
        err = await next_of(wb, lambda m: m.get("type") == "error")
        check(err.get("code") == "invalid_clipboard_id" and err.get("message") == "Clipboard update was rejected",
              "refusal %r" % err)
        check(await quiet(wa, lambda m: m.get("type") == "error"), "the refusal reached the other phone")
        check(len(desktop.journal_entries("pasteboard.set_text")) == 1, "a refused text was written")
    finally:
        await wa.close()
        await wb.close()
    print("clipboard: both ways between the Mac and two phones, refusal to the sender only")


def status_of(m):
    return {k: m.get(k) for k in ("active", "available", "message")}


async def gamepad(desktop, helper_log):
    a, b = pair_two(desktop)
    wa = await connect(desktop, a)
    wb = await connect(desktop, b)
    try:
        await wa.send(json.dumps({"type": "gamepad.mode", "active": True}))
        m = await next_of(wa, lambda m: m.get("type") == "gamepad.status")
        check(status_of(m) == {"active": True, "available": True, "message": None}, "activation %r" % m)

        await wb.send(json.dumps({"type": "gamepad.mode", "active": True}))
        m = await next_of(wb, lambda m: m.get("type") == "gamepad.status")
        check(status_of(m) == {"active": False, "available": False,
                               "message": "the virtual controller is already in use by another paired device"},
              "second phone %r" % m)

        state = {"type": "gamepad.state", "seq": 5, "buttons": ["a", "dpad_up"], "leftX": 0.1, "leftY": -1,
                 "rightX": 0.5, "rightY": 0, "leftTrigger": 1, "rightTrigger": 0.25}
        await wa.send(json.dumps(state))
        line = ('{"buttons":["a","dpad_up"],"leftTrigger":1.0,"leftX":0.10000000149011612,"leftY":-1.0,'
                '"rightTrigger":0.25,"rightX":0.5,"rightY":0.0,"type":"gamepad"}')
        lines = wait_until(lambda: helper_lines(helper_log), "the controller line at the helper")
        check(lines == [line], "helper lines %r, expected %r" % (lines, [line]))
        # A stale seq and the other phone's state are dropped.
        await wa.send(json.dumps(dict(state, seq=4, buttons=["b"])))
        await wb.send(json.dumps(dict(state, seq=9, buttons=["x"])))
        await asyncio.sleep(0.5)
        check(helper_lines(helper_log) == [line], "dropped states reached the helper: %r" % helper_lines(helper_log))

        await wa.send(json.dumps({"type": "gamepad.mode", "active": False}))
        m = await next_of(wa, lambda m: m.get("type") == "gamepad.status")
        check(status_of(m) == {"active": False, "available": True, "message": None}, "release %r" % m)
        lines = wait_until(lambda: (lambda l: l if len(l) >= 2 else None)(helper_lines(helper_log)), "the neutral line")
        check(lines == [line, NEUTRAL], "helper lines after release %r" % lines)

        await wb.send(json.dumps({"type": "gamepad.mode", "active": True}))
        m = await next_of(wb, lambda m: m.get("type") == "gamepad.status")
        check(status_of(m) == {"active": True, "available": True, "message": None}, "second phone after release %r" % m)
    finally:
        await wa.close()
        await wb.close()
    # The second phone's connection ended: the controller is released again.
    wait_until(lambda: (lambda l: l if len(l) >= 3 else None)(helper_lines(helper_log)), "the release at the close")
    check(helper_lines(helper_log)[2] == NEUTRAL, "lines %r" % helper_lines(helper_log))
    print("gamepad: activation, refusal, exact line, stale seq dropped, release with the neutral line")


async def gamepad_lane(desktop, helper_log):
    desktop.pair()
    uri = "wss://127.0.0.1:%d/ws?token=%s" % (desktop.port + 3, desktop.token)
    async with websockets.connect(uri, ssl=phone.pinned_context(desktop.fingerprint), open_timeout=10) as ws:
        ready = await next_of(ws, lambda m: m.get("type") == "transport.ready")
        await ws.send(json.dumps({"type": "gamepad.mode", "active": True}))
        m = await next_of(ws, lambda m: m.get("type") == "gamepad.status")
        check(m.get("active") is True, "activation %r" % m)
        offer_file = os.path.join(desktop.home, "offer.json")
        with open(offer_file, "w") as f:
            json.dump(ready["fastLane"], f)
        client = await asyncio.create_subprocess_exec(
            "/usr/bin/python3", phone.FAST_LANE_CLIENT, str(desktop.port + 4), offer_file,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(client.communicate(), 60)
        check(client.returncode == 0, "fast-lane client: %s %s" % (out.decode(), err.decode()))
        # The client's last controller state (seq 10, "y" pressed) is the newest the helper gets.
        newest = ('{"buttons":["y"],"leftTrigger":0.0,"leftX":0.0,"leftY":0.0,"rightTrigger":0.0,"rightX":0.0,'
                  '"rightY":0.0,"type":"gamepad"}')
        lines = wait_until(lambda: (lambda l: l if l and l[-1] == newest else None)(helper_lines(helper_log)),
                           "the encrypted state at the helper")
        check(1 <= len(lines) <= 2, "lines %r" % lines)
    print("gamepad lane: %d helper lines from encrypted datagrams" % len(lines))


# A paused track (so the poller sends nothing new) with the output volume at 60: one step up
# makes it 68.
PAUSED_TRACK = {
    "audio": {"defaultOutputDevice": 41, "devices": [{"id": 41, "properties": [
        {"selector": "volm", "scope": "outp", "element": 1, "value": 0.30},
        {"selector": "volm", "scope": "outp", "element": 2, "value": 0.60},
        {"selector": "mute", "scope": "outp", "element": 0, "value": 0}]}]},
    "nowPlaying": {"playing": False, "title": "Song", "displayName": "Player", "elapsed": 10.0},
}

LOUDER_DECK = {"activeProfileId": "p", "profiles": [{
    "id": "p", "name": "Deck", "activePageId": "main", "pages": [{
        "id": "main", "name": "Main", "columns": 2, "buttons": [
            {"id": "louder", "label": "Louder", "color": "#123abc", "actions": [{"type": "volume_up"}]}]}]}]}


async def watch_music(desktop, token):
    """A phone's WebSocket once it shows the seeded track (from its snapshot or a patch)."""
    ws = await websockets.connect("ws://127.0.0.1:%d/ws?token=%s" % (desktop.port, token), open_timeout=10)
    snapshot = await next_of(ws, lambda m: m.get("type") == "state.snapshot")
    if snapshot["state"]["music"].get("title") != "Song":
        await next_of(ws, lambda m: m.get("type") == "state.patch"
                      and m["state"].get("music", {}).get("title") == "Song")
    return ws


async def last_volume_after_press(ws, who):
    """Reads until the press's patch and a music part with volume 68 have both arrived; the
    volume of the last music part read then."""
    press, new_volume, last = None, False, None

    async def loop():
        nonlocal press, new_volume, last
        while press is None or not new_volume:
            m = json.loads(await ws.recv())
            if m.get("type") != "state.patch" or "music" not in m["state"]:
                continue
            last = m["state"]["music"].get("volumePercent")
            new_volume = new_volume or last == 68
            if "profiles" in m["state"]:
                press = m
    try:
        await asyncio.wait_for(loop(), 10)
    except asyncio.TimeoutError:
        fail("%s: no press patch and new volume in time (press %r, last volume %r)" % (who, press, last))
    check(sorted(press["state"]) == ["activeProfileId", "music", "obs", "profiles"],
          "%s: press patch keys %r" % (who, sorted(press["state"])))
    return last


async def deck_volume(desktop, helper_log):
    a, b = pair_two(desktop)
    wa = await watch_music(desktop, a)
    wb = await watch_music(desktop, b)
    try:
        await wa.send(json.dumps({"type": "button.invoke", "buttonId": "louder"}))
        for ws, who in ((wa, "the pressing phone"), (wb, "the other phone")):
            last = await last_volume_after_press(ws, who)
            check(last == 68, "%s was left at volume %r after the step to 68" % (who, last))
    finally:
        await wa.close()
        await wb.close()
    sets = desktop.journal_entries("coreaudio.set_property")
    check(len(sets) == 2, "one volume step, two channel writes: %r" % sets)
    print("deck volume: both phones end at the new volume")


def main():
    binary, scenario = sys.argv[1], sys.argv[2]
    scenarios = {"clipboard": clipboard, "gamepad": gamepad, "gamepad_lane": gamepad_lane,
                 "deck_volume": deck_volume}
    if scenario not in scenarios:
        fail("unknown scenario " + scenario)
    with tempfile.TemporaryDirectory() as home:
        helper_log = os.path.join(home, "helper.log")
        config = os.path.join(home, "config")
        os.makedirs(config)
        with open(os.path.join(config, "privacy.json"), "w") as f:
            f.write('{"clipboardSharing":true}')
        sim_state = os.path.join(home, "sim.json")
        seeded = {"pasteboardText": MAC_TEXT}
        if scenario == "deck_volume":
            seeded.update(PAUSED_TRACK)
            with open(os.path.join(config, "deck-profiles.json"), "w") as f:
                json.dump(LOUDER_DECK, f)
        with open(sim_state, "w") as f:
            json.dump(seeded, f)
        extra = {"BRISQUELL_ZUZARED_HELPER": phone.FAKE_HELPER, "FAKE_HELPER_MODE": "relay",
                 "FAKE_HELPER_LOG": helper_log, "ORBALUNE_SIM_STATE": sim_state}
        desktop = phone.Desktop(binary, home, extra)
        try:
            asyncio.run(scenarios[scenario](desktop, helper_log))
        except SystemExit:
            phone.report_stderr(desktop)
            raise
        phone.stop_cleanly(desktop)


if __name__ == "__main__":
    main()
