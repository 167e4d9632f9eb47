#!/usr/bin/python3
"""Runs a command inside this process's group and ends the whole group once standard input
closes: when the test that started it closes the pipe, and just as well when that test dies.

usage: group_guard.py COMMAND [ARG...]

Start it as the leader of a new session (Popen(..., start_new_session=True, stdin=PIPE)).
At the end of its input it sends SIGTERM to every other process of its group, waits up to
15 seconds for them to go, then sends SIGKILL to whatever is left, and exits.
"""
import os
import signal
import subprocess
import sys
import time

GRACE_SECONDS = 15


def members(group, leaving_out):
    """(pid, command name) of the live processes of a process group, but for one pid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == leaving_out:
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        # "pid (command name) state parent group ..."; a zombie has ended.
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[2]) == group and fields[0] != "Z":
            found.append((int(name), stat[stat.index("(") + 1:stat.rindex(")")]))
    return found


def others():
    return members(os.getpgrp(), os.getpid())


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL)
    # Only the guard ignores the group's SIGTERM; the command was started with the default.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    while sys.stdin.buffer.read(4096):
        pass
    os.killpg(0, signal.SIGTERM)
    deadline = time.monotonic() + GRACE_SECONDS
    while time.monotonic() < deadline:
        child.poll()
        if not others():
            return 0
        time.sleep(0.05)
    for pid, _ in others():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    child.wait()
    return 1


if __name__ == "__main__":
    sys.exit(main())
