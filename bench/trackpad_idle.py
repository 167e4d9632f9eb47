#!/usr/bin/python3
"""CPU time of an idle brisquell-desktop --headless beside the same with one device scrolling.

usage: trackpad_idle.py BINARY [SECONDS]

Starts the program as the end-to-end phone does (tests/e2e/phone.py, fake helper discarding its
lines), lets it settle, and reads its CPU time over SECONDS (default 10) with nothing connected;
then pairs a device and sends two-finger scroll samples at 60 per second over the plain trackpad
lane for as long, reading the CPU time again. The CPU time is the sum of every thread's run time
in nanoseconds (/proc/<pid>/task/*/schedstat), far finer than the goal; the clock-tick counters
of /proc/<pid>/stat step by 10 ms, a tenth of a percent of a core over 10 s. The wake-ups are
the threads' context switches. Prints "idle_core_share=<fraction of one core>",
"idle_wakeups_per_s=<n>", "idle_threads=<n>", "scrolling_core_share=<fraction>".
"""
import json
import os
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import phone  # noqa: E402


def threads(pid):
    """Run time (ns) and context switches of each thread, by thread id."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                run_ns = int(f.read().split()[0])
            switches = 0
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            out[tid] = (run_ns, switches)
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended
    return out


def measure(pid, seconds, during=None):
    """Share of one core, wake-ups per second and the number of threads over the window.

    A thread that ends inside the window is not counted; the program's threads live as long as
    it runs."""
    before, start = threads(pid), time.monotonic()
    if during:
        during(start + seconds)
    else:
        time.sleep(seconds)
    after, elapsed = threads(pid), time.monotonic() - start
    run_ns = sum(a[0] - before.get(t, (0, 0))[0] for t, a in after.items())
    switches = sum(a[1] - before.get(t, (0, 0))[1] for t, a in after.items())
    return run_ns / 1e9 / elapsed, switches / elapsed, len(after)


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    with tempfile.TemporaryDirectory() as home:
        extra = {"BRISQUELL_ZUZARED_HELPER": phone.FAKE_HELPER, "FAKE_HELPER_MODE": "sink"}
        desktop = phone.Desktop(binary, home, extra)
        try:
            time.sleep(2)  # start-up work (first polls, the listeners) settles
            idle, idle_wakeups, idle_threads = measure(desktop.proc.pid, seconds)
            token = desktop.pair()
            lane = ("127.0.0.1", desktop.port + 1)
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setblocking(False)

            def send(event):
                event.update({"type": "trackpad.event", "token": token})
                sock.sendto(json.dumps(event).encode(), lane)
                try:
                    while True:
                        sock.recv(64)  # the acknowledgements
                except BlockingIOError:
                    pass

            def scroll(until):
                send({"event": "contact", "active": True, "fingers": 2})
                n = 0
                while time.monotonic() < until:
                    send({"event": "scroll", "dx": 0, "dy": 3, "dt": 1 / 60, "natural": True})
                    n += 1
                    time.sleep(1 / 60)
                send({"event": "contact", "active": False, "fingers": 0})

            scrolling, _, _ = measure(desktop.proc.pid, seconds, scroll)
            sock.close()
        finally:
            desktop.stop()
    print("idle_core_share=%.6f" % idle)
    print("idle_wakeups_per_s=%.1f" % idle_wakeups)
    print("idle_threads=%d" % idle_threads)
    print("scrolling_core_share=%.6f" % scrolling)


if __name__ == "__main__":
    main()
