#!/usr/bin/python3
"""Two desktops link, list, unlink and reset, end to end.

usage: links.py TESTHOST

Run as root inside a network namespace of its own (the caller does `unshare -n`). Builds two
instances with harness.py (A on 10.77.0.1, B on 10.77.0.2), then:
- A pairs with B through pair_computer, with B's start_pairing PIN and pairing_security_code:
  the exact LinkedComputer, A's computer-links.json (owner-only), and B's registry holding a
  "computer" named after A;
- computer_links on A;
- unlink with "localOnly" false: B drops A;
- unlink while B is stopped: the offline text, both files unchanged;
- A restarted over a damaged links file: computer_links reports it, reset answers null and
  writes "[]".

Exits 0 when everything held, 1 with "FAIL: ..." lines on standard error otherwise.
"""
import json
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Checks, pair, run_checks  # noqa: E402

check = Checks()
OFFLINE = ("The other computer is offline. Try again when it is online, or forget it locally and revoke this "
           "computer there later")


def computers_in(instance):
    devices = json.loads(instance.file("paired-devices.json"))
    return [d["device"] for d in devices if d["device"].get("platform") == "computer"]


def scenario(binary, network):
    a = network.add(binary, "Desk Alpha", 1, "desk-alpha-0000-0000-0001")
    b = network.add(binary, "Desk Beta", 2, "desk-beta-0000-0000-0002")
    expected = {"id": b.desktop_id, "name": "Desk Beta", "address": b.address, "fingerprint": b.fingerprint()}

    # A pairs with B.
    paired = pair(a, b)
    check(paired == {"ok": expected}, "pair_computer %r, expected %r" % (paired, expected))
    links_path = os.path.join(a.config, "computer-links.json")
    stored = json.loads(a.file("computer-links.json"))
    check(len(stored) == 1 and list(stored[0]) == ["id", "name", "address", "fingerprint", "token"],
          "A's links file %r" % stored)
    check(stored and {k: stored[0][k] for k in expected} == expected, "A's stored link %r" % stored)
    check(stat.S_IMODE(os.stat(links_path).st_mode) == 0o600, "A's links file is owner-only")
    token = stored[0]["token"] if stored else ""
    check(token and token not in a.stderr(), "the token stays out of A's log")
    names = [d.get("name") for d in computers_in(b)]
    check(names == ["Desk Alpha"], "B's registry holds the computer A: %r" % names)

    check(a.invoke("computer_links") == {"ok": [expected]}, "computer_links lists B")

    # Unlink, B asked first: it forgets A.
    unlinked = a.invoke("unlink_computer", {"id": b.desktop_id, "localOnly": False})
    check(unlinked == {"ok": None}, "unlink_computer %r" % unlinked)
    check(computers_in(b) == [], "B dropped A: %r" % computers_in(b))
    check(a.invoke("computer_links") == {"ok": []}, "A has no link left")
    check(json.loads(a.file("computer-links.json")) == [], "A's links file is empty")

    # Paired again, then B stops: the unlink answers the offline text and changes nothing.
    paired = pair(a, b)
    check(paired == {"ok": expected}, "pairing again %r" % paired)
    b.stop()
    links_before = a.file("computer-links.json")
    registry_before = b.file("paired-devices.json")
    unlinked = a.invoke("unlink_computer", {"id": b.desktop_id, "localOnly": False})
    check(unlinked == {"error": OFFLINE}, "unlink with B stopped %r" % unlinked)
    check(a.file("computer-links.json") == links_before, "A's links file unchanged")
    check(b.file("paired-devices.json") == registry_before, "B's registry unchanged")

    # A damaged links file survives a restart until reset.
    a.stop()
    with open(links_path, "w") as f:
        f.write("[{\"id\":")
    a.start()
    listed = a.invoke("computer_links")
    check(str(listed.get("error", "")).startswith("Saved computer links cannot be read: "),
          "damaged file reported %r" % listed)
    check(a.file("computer-links.json") == b"[{\"id\":", "the damaged file is left alone")
    reset = a.invoke("reset_computer_pairings")
    check(reset == {"ok": None}, "reset_computer_pairings %r" % reset)
    check(a.file("computer-links.json") == b"[]", "reset writes []")
    check(a.invoke("computer_links") == {"ok": []}, "no links after the reset")


def main():
    return run_checks(check, lambda network: scenario(sys.argv[1], network))


if __name__ == "__main__":
    sys.exit(main())
