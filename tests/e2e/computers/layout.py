#!/usr/bin/python3
"""Two desktops keep the layout of their linked computers, end to end.

usage: layout.py TESTHOST

Run as root inside a network namespace of its own (the caller does `unshare -n`). Builds two
instances with harness.py (A on 10.77.0.1 with two seeded displays, B on 10.77.0.2), then:
- computer_display_topologies on A: the exact "local" object for its seeded displays;
- A pairs with B: A's computer-layout.json holds B right of A, enabled, pretty-printed with two
  spaces, keys in declared order, owner-only;
- save_computer_layout refusals (an overlap, an unpaired id, a gap, six placements), each
  leaving the file byte for byte; a valid save answered as given;
- unlink with "localOnly": the layout is empty;
- A restarted over a damaged layout file: pair_computer refuses with the kept error and B's
  registry is unchanged (B saw no request); reset empties the layout.

Exits 0 when everything held, 1 with "FAIL: ..." lines on standard error otherwise.
"""
import json
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Checks, Instance, pair, run_checks  # noqa: E402

check = Checks()
CONNECTIVITY = "Every linked computer must touch this computer or another linked computer"

DISPLAYS = [
    {"id": 1, "x": 0, "y": 0, "width": 1920, "height": 1080, "builtin": True, "main": True,
     "pixelWidth": 3840, "pixelHeight": 2160},
    {"id": 2, "x": -1280, "y": -200, "width": 1280, "height": 1024},
]
LOCAL = {
    "width": 3200.0, "height": 1280.0,
    "monitors": [
        {"id": 1, "kind": "built-in", "primary": True, "x": 1280.0, "y": 200.0, "width": 1920.0, "height": 1080.0,
         "pixelWidth": 3840, "pixelHeight": 2160},
        {"id": 2, "kind": "external", "primary": False, "x": 0.0, "y": 0.0, "width": 1280.0, "height": 1024.0,
         "pixelWidth": 1280, "pixelHeight": 1024},
    ],
    "supportsMacosGestures": True,
}


def add_with_displays(network, binary, name, index, desktop_id, displays):
    """An instance whose simulated Mac has the given displays."""
    instance = Instance(network, binary, name, index, desktop_id)
    with open(instance.sim_state, "w") as f:
        json.dump({"computerName": name, "displays": displays}, f)
    network.instances.append(instance)
    instance.start()
    return instance


def placement(id, name, x, y, width=1.0, height=1.0, enabled=True):
    return {"id": id, "name": name, "x": x, "y": y, "width": width, "height": height, "enabled": enabled}


def scenario(binary, network):
    a = add_with_displays(network, binary, "Desk Alpha", 1, "desk-alpha-0000-0000-0001", DISPLAYS)
    b = network.add(binary, "Desk Beta", 2, "desk-beta-0000-0000-0002")
    layout_path = os.path.join(a.config, "computer-layout.json")

    topologies = a.invoke("computer_display_topologies")
    check(topologies == {"ok": {"local": LOCAL, "peers": {}}}, "computer_display_topologies %r" % topologies)
    check(a.invoke("computer_layout") == {"ok": {"computers": []}}, "no layout before pairing")

    # Pairing places B right of A.
    paired = pair(a, b)
    check(paired.get("ok", {}).get("id") == b.desktop_id, "pair_computer %r" % paired)
    beta = placement(b.desktop_id, "Desk Beta", 1.0, 0.0)
    text = a.file("computer-layout.json").decode()
    check(text == json.dumps({"computers": [beta]}, indent=2), "A's layout file:\n%s" % text)
    check(list(json.loads(text)["computers"][0]) == ["id", "name", "x", "y", "width", "height", "enabled"],
          "the keys in declared order")
    check(stat.S_IMODE(os.stat(layout_path).st_mode) == 0o600, "A's layout file is owner-only")
    check(a.invoke("computer_layout") == {"ok": {"computers": [beta]}}, "computer_layout after pairing")

    # Refusals leave the file byte for byte.
    before = a.file("computer-layout.json")
    refusals = [
        ([placement(b.desktop_id, "Desk Beta", 0.96, 0.0)], "Desk Beta overlaps another computer"),
        ([placement("zzz", "Zed", 1.0, 0.0)], "The layout contains an unpaired computer"),
        ([placement(b.desktop_id, "Desk Beta", 1.04, 0.0)], CONNECTIVITY),
        ([placement(b.desktop_id, "Desk Beta", float(i), 0.0) for i in range(1, 7)],
         "A layout supports up to 5 linked computers"),
    ]
    for computers, error in refusals:
        answer = a.invoke("save_computer_layout", {"next": {"computers": computers}})
        check(answer == {"error": error}, "save refused with %r: %r" % (error, answer))
        check(a.file("computer-layout.json") == before, "the file is unchanged after %r" % error)

    # A valid save is answered as given.
    below = {"computers": [placement(b.desktop_id, "Desk Beta", 0.0, 1.0, 0.5, 1.0, False)]}
    saved = a.invoke("save_computer_layout", {"next": below})
    check(saved == {"ok": below}, "save_computer_layout %r" % saved)
    check(json.loads(a.file("computer-layout.json")) == below, "the file holds the saved layout")

    # Forgetting B here only empties the layout.
    unlinked = a.invoke("unlink_computer", {"id": b.desktop_id, "localOnly": True})
    check(unlinked == {"ok": None}, "unlink_computer %r" % unlinked)
    check(json.loads(a.file("computer-layout.json")) == {"computers": []}, "the layout file is empty")
    check(a.invoke("computer_layout") == {"ok": {"computers": []}}, "computer_layout after unlinking")

    # A damaged layout file: pairing refuses before B hears anything.
    a.stop()
    with open(layout_path, "w") as f:
        f.write('{"computers": [')
    a.start()
    registry = b.file("paired-devices.json")
    refused = pair(a, b)
    error = str(refused.get("error", ""))
    check(error.startswith("Saved computer layout cannot be read: "), "pair_computer refused %r" % refused)
    check(b.file("paired-devices.json") == registry, "B saw no pairing request")
    check(a.file("computer-layout.json") == b'{"computers": [', "the damaged file is left alone")
    check(a.invoke("reset_computer_pairings") == {"ok": None}, "reset_computer_pairings")
    check(a.file("computer-layout.json") == b'{\n  "computers": []\n}', "reset writes an empty layout")


def main():
    return run_checks(check, lambda network: scenario(sys.argv[1], network))


if __name__ == "__main__":
    sys.exit(main())
