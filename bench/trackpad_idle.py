#!/usr/bin/python3
"""CPU time of an idle brisquell-desktop --headless beside the same with one device scrolling.

usage: trackpad_idle.py BINARY [SECONDS]

Starts the program as the end-to-end phone does (tests/e2e/phone.py, fake helper discarding its
lines), lets it settle, and reads its CPU time (user + system, /proc/<pid>/stat) over SECONDS
(default 10) with nothing connected; then pairs a device and sends two-finger scroll samples at
60 per second over the plain trackpad lane for as long, reading the CPU time again. Prints
"idle_core_share=<fraction of one core>" and "scrolling_core_share=<fraction>".
"""
import json
import os
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import phone  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(pid, seconds, during=None):
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    if during:
        during(start + seconds)
    else:
        time.sleep(seconds)
    return (cpu_seconds(pid) - start_cpu) / (time.monotonic() - start)


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    with tempfile.TemporaryDirectory() as home:
        extra = {"BRISQUELL_ZUZARED_HELPER": phone.FAKE_HELPER, "FAKE_HELPER_MODE": "sink"}
        desktop = phone.Desktop(binary, home, extra)
        try:
            time.sleep(2)  # start-up work (first polls, the listeners) settles
            idle = measure(desktop.proc.pid, seconds)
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

            scrolling = measure(desktop.proc.pid, seconds, scroll)
            sock.close()
        finally:
            desktop.stop()
    print("idle_core_share=%.6f" % idle)
    print("scrolling_core_share=%.6f" % scrolling)


if __name__ == "__main__":
    main()
