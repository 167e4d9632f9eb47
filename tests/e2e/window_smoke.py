#!/usr/bin/python3
"""The real window, once: brisquell-desktop's desktop mode on a virtual X server.

usage: window_smoke.py BINARY
Run under `unshare -rn dbus-run-session -- xvfb-run -a` (it brings loopback up). Checks: one X
window titled "Orbalune"; a screenshot of the screen (`import -window root`) that is not blank
and shows the set-up screen; a second launch that exits 0 (within 5 s on a quiet machine; the check allows 15 s under the
suite's load), journals unminimize, show
and focus in that order and leaves one window; SIGTERM ending the first with status 0 after its
exit events. Exits 0 when everything held, 77 when there is no X server or session bus, 1 with
"FAIL: ..." lines otherwise.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from phone import free_port_block  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)
    return ok


def windows_titled(title):
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return [line for line in tree.splitlines() if ('"%s"' % title) in line and "has no name" not in line]


def toplevels(title):
    """The client windows (WM_CLASS set) with this title: GTK's toplevel, not its helper windows."""
    found = []
    for line in windows_titled(title):
        wid = line.split()[0]
        props = subprocess.run(["xprop", "-id", wid, "WM_CLASS"], capture_output=True, text=True).stdout
        if "not found" not in props and "WM_CLASS" in props:
            found.append(wid)
    return found


def screen_spread(path):
    """The standard deviation of the screenshot's grey levels, 0..1 (0: a blank screen)."""
    out = subprocess.run(["convert", path, "-colorspace", "Gray", "-format", "%[fx:standard_deviation]", "info:"],
                         capture_output=True, text=True).stdout
    try:
        return float(out.strip())
    except ValueError:
        return 0.0


def journal(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def main():
    binary = sys.argv[1]
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("SKIP: run under dbus-run-session and xvfb-run")
        sys.exit(77)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory() as home:
        runtime = os.path.join(home, "runtime")
        os.mkdir(runtime, 0o700)
        journal_path = os.path.join(home, "journal.jsonl")
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(home, "xdg"),
            "ORBALUNE_CONFIG_DIR": os.path.join(home, "config"),
            "ORBALUNE_HOST": "127.0.0.1",
            "ORBALUNE_PORT": str(free_port_block()),
            "ORBALUNE_CAMERA_BRIDGE_PORT": str(free_port_block()),
            "ORBALUNE_PLATFORM_JOURNAL": journal_path,
            "USBMUXD_SOCKET_ADDRESS": "UNIX:" + os.path.join(home, "no-usbmuxd"),
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "DISPLAY": os.environ["DISPLAY"],
            "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
        }
        for k in ("XAUTHORITY", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        # Font and JavaScript engine caches that the system libraries keep until the process ends.
        suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "window_lsan.supp")
        env["LSAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("LSAN_OPTIONS"), "suppressions=" + suppressions]))
        # WebKit's web processes run in bubblewrap; a container without user namespaces for it
        # cannot start them, so this test alone turns the sandbox off there.
        if subprocess.run(["bwrap", "--ro-bind", "/", "/", "true"], capture_output=True).returncode != 0:
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"

        first = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 90
            while not toplevels("Orbalune") and time.monotonic() < deadline and first.poll() is None:
                time.sleep(0.2)
            check(len(toplevels("Orbalune")) == 1, "one window titled Orbalune: %r" % windows_titled("Orbalune"))

            # The page shows its set-up screen: the page asked for the set-up checks through the
            # bridge, and the screen is drawn (not blank).
            shot = os.path.join(home, "screen.png")
            spread = 0.0
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline and first.poll() is None:
                subprocess.run(["import", "-window", "root", shot], capture_output=True)
                spread = screen_spread(shot)
                asked = any(e.get("api") == "app.page_ready" for e in journal(journal_path))
                if spread > 0.05 and asked:
                    break
                time.sleep(0.5)
            check(spread > 0.05, "the screenshot is blank (spread %.4f)" % spread)
            ready = [e for e in journal(journal_path) if e.get("api") == "app.page_ready"]
            check(bool(ready) and ready[-1].get("setupTitle") == "Prepare Orbalune",
                  "the page's set-up screen: %r" % ready[-1:])
            check(bool(ready) and ready[-1].get("styled") is True, "the page's style sheet does not apply: %r" % ready[-1:])

            # A second launch hands over and ends.
            before = len(journal(journal_path))
            started = time.monotonic()
            second = subprocess.run([binary], env=env, capture_output=True, timeout=30)
            took = time.monotonic() - started
            check(second.returncode == 0, "second launch status %d: %s" % (second.returncode, second.stderr[-2000:]))
            # Handing over takes well under 5 s on a quiet machine (about 3 s with the sanitizers
            # on a loaded one); the bound here only tells a hand-over from a second instance
            # that stays, so the suite's load cannot fail it.
            print("second launch: %.1f s" % took)
            check(took < 15, "second launch took %.1f s" % took)
            deadline = time.monotonic() + 10
            calls = []
            while time.monotonic() < deadline:
                calls = [e["api"] for e in journal(journal_path)[before:] if e.get("api", "").startswith("app.window_")]
                if len(calls) >= 3:
                    break
                time.sleep(0.1)
            check(calls == ["app.window_unminimize", "app.window_show", "app.window_focus"], "window calls %r" % calls)
            check(len(toplevels("Orbalune")) == 1, "windows after the second launch: %r" % windows_titled("Orbalune"))
        finally:
            if first.poll() is None:
                first.send_signal(signal.SIGTERM)
            try:
                rc = first.wait(60)
            except subprocess.TimeoutExpired:
                first.kill()
                rc = first.wait()
            err = first.stderr.read().decode(errors="replace")
            check(rc == 0, "exit status %r: %s" % (rc, err[-3000:]))
            check("exit requested: second screen sessions stopped" in err and "exit: second screen sessions stopped" in err,
                  "the exit events did not run: " + err[-2000:])
            check("Sanitizer" not in err, "sanitizer report: " + err[-4000:])
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
