#!/usr/bin/python3
"""The web UI's side of orbalune-ui-testhost, for the end-to-end test.

usage: ui_host.py TESTHOST

Run inside a network namespace of its own (it brings loopback up). Starts TESTHOST with
--ui-port 0 in a temporary configuration directory and a companion port P other than 4177 with
P..P+4 free, reads its one line {"P","Q","token"}, then checks what the window's web view would
meet on Q: the embedded page with its content security policy, the refusals of /invoke and
/events, server_endpoint naming P, start_companion_services answering the report once the server
runs on P, the authToken opening a /ws session that starts with a "state.snapshot", the pairing
security code against the certificate served on P+3 (openssl x509 -outform der | sha256sum),
restart_app journaled and never answered, and SIGTERM ending the host with status 0.
--print-commands lists the 62 commands.

Exits 0 when everything held, 1 with "FAIL: ..." lines on standard error otherwise.
"""
import asyncio
import http.client
import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from phone import free_port_block  # noqa: E402

CSP = ("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: "
       "http: https:; font-src 'self' data:; connect-src 'self' ipc: http: https: ws: wss:; object-src 'none'; "
       "base-uri 'none'; frame-src 'none'; form-action 'none'")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)
    return ok


def request(q, method, path, body=None, headers=None, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", q, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def invoke(q, token, cmd, args=None, timeout=30):
    body = {"cmd": cmd} if args is None else {"cmd": cmd, "args": args}
    status, headers, data = request(q, "POST", "/invoke", json.dumps(body),
                                    {"Authorization": "Bearer " + token, "Content-Type": "application/json"}, timeout)
    check(status == 200, "%s: status %d" % (cmd, status))
    return json.loads(data)


def served_certificate_code(port):
    """The first 12 hex digits of the SHA-256 of the certificate on 127.0.0.1:port, upper-cased."""
    shown = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port],
                           input=b"", capture_output=True, timeout=30)
    der = subprocess.run(["openssl", "x509", "-outform", "der"], input=shown.stdout, capture_output=True,
                         timeout=30)
    digest = subprocess.run(["sha256sum"], input=der.stdout, capture_output=True, timeout=30)
    if not check(der.returncode == 0 and der.stdout, "no certificate on P+3: %r" % shown.stderr[-300:]):
        return None
    return digest.stdout.decode().split()[0][:12].upper()


async def ws_snapshot(p, token):
    async with websockets.connect("ws://127.0.0.1:%d/ws?token=%s" % (p, token), open_timeout=10) as ws:
        return json.loads(await asyncio.wait_for(ws.recv(), 10))


async def events_refused(q):
    try:
        async with websockets.connect("ws://127.0.0.1:%d/events?token=%s" % (q, "0" * 64), open_timeout=10):
            return None
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code


async def events_open(q, token):
    async with websockets.connect("ws://127.0.0.1:%d/events?token=%s" % (q, token), open_timeout=10) as ws:
        return ws.open


def journal_apis(path):
    try:
        with open(path) as f:
            return [json.loads(line)["api"] for line in f if line.strip()]
    except FileNotFoundError:
        return []


def main():
    binary = sys.argv[1]
    for cmd in (["ip", "link", "set", "lo", "up"],):
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit("FAIL: %s: %s" % (" ".join(cmd), r.stderr))

    listed = json.loads(subprocess.run([binary, "--print-commands"], capture_output=True, timeout=30).stdout)
    check(len(listed) == 62, "--print-commands lists %d commands" % len(listed))
    check(listed[0] == {"name": "server_endpoint", "mode": "I", "args": []}, "first command %r" % listed[0])

    with tempfile.TemporaryDirectory() as home:
        p = free_port_block()
        journal = os.path.join(home, "journal.jsonl")
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "xdg"),
            "ORBALUNE_CONFIG_DIR": os.path.join(home, "config"),
            "ORBALUNE_HOST": "127.0.0.1",
            "ORBALUNE_PORT": str(p),
            "ORBALUNE_CAMERA_BRIDGE_PORT": str(free_port_block()),
            "ORBALUNE_PLATFORM_JOURNAL": journal,
            "BRISQUELL_ZUZARED_HELPER": os.path.join(home, "no-helper"),
            "USBMUXD_SOCKET_ADDRESS": "UNIX:" + os.path.join(home, "no-usbmuxd"),
        }
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        proc = subprocess.Popen([binary, "--ui-port", "0"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out = b""
            deadline = time.monotonic() + 60
            while b"\n" not in out and time.monotonic() < deadline and proc.poll() is None:
                r, _, _ = select.select([proc.stdout], [], [], 1)
                if r:
                    out += os.read(proc.stdout.fileno(), 4096)
            line = out.decode().strip()
            if not check(line.startswith('{"P":%d,"Q":' % p), "first line %r" % line):
                return
            hello = json.loads(line)
            check(list(hello) == ["P", "Q", "token"], "keys %r" % list(hello))
            q, token = hello["Q"], hello["token"]
            check(len(token) == 64 and all(c in "0123456789abcdef" for c in token), "token %r" % token)

            # The embedded page.
            status, headers, body = request(q, "GET", "/")
            check(status == 200 and b"<title>Orbalune</title>" in body, "GET / %d" % status)
            check(headers.get("content-type") == "text/html; charset=utf-8", "type %r" % headers.get("content-type"))
            check(headers.get("content-security-policy") == CSP and len(CSP) == 256, "policy %r" % headers)
            status, headers, _ = request(q, "GET", "/assets/index.css")
            check(status == 200 and headers.get("content-type") == "text/css; charset=utf-8", "index.css %d" % status)
            status, headers, _ = request(q, "GET", "/assets/index.js")
            check(status == 200 and headers.get("content-type") == "text/javascript; charset=utf-8", "index.js %d" % status)
            check(request(q, "GET", "/missing.js")[0] == 404, "a file that is not there")
            # Anything else is not found either, also a method a served path does not take.
            for method, target in (("POST", "/"), ("POST", "/index.html"), ("GET", "/invoke"),
                                   ("PUT", "/invoke"), ("DELETE", "/assets/index.css"), ("POST", "/events")):
                status, headers, _ = request(q, method, target, "", {"Authorization": "Bearer " + token})
                check(status == 404 and "allow" not in headers, "%s %s: %d %r" % (method, target, status, headers))

            # Refusals: nothing runs without the token, a body that is not {"cmd","args"} is 400.
            for auth in ({}, {"Authorization": "Bearer " + "0" * 64}, {"Authorization": token}):
                status, _, _ = request(q, "POST", "/invoke", '{"cmd":"restart_app"}', auth)
                check(status == 401, "token refusal %r: %d" % (auth, status))
            for bad in ("{", "[]", '{"cmd":1}', '{"cmd":"x","args":[]}', '{"cmd":"x","extra":1}',
                        '{"cmd":"x","cmd":"y"}'):
                status, _, data = request(q, "POST", "/invoke", bad, {"Authorization": "Bearer " + token})
                check(status == 400 and "error" in json.loads(data), "malformed %r: %d %r" % (bad, status, data))
            check(invoke(q, token, "server_endpointx") == {"error": "command server_endpointx not found"},
                  "unknown command")
            check(asyncio.run(events_refused(q)) == 401, "/events with a wrong token")
            check(asyncio.run(events_open(q, token)), "/events with the token")
            check("app.restart" not in journal_apis(journal), "a refused restart_app ran")

            # The server on P, started by the commands.
            endpoint = invoke(q, token, "server_endpoint").get("ok", {})
            check(endpoint.get("baseUrl") == "http://127.0.0.1:%d" % p, "endpoint %r" % endpoint)
            check(endpoint.get("wsUrl") == "ws://127.0.0.1:%d/ws" % p, "endpoint %r" % endpoint)
            check(endpoint.get("authToken") == token, "authToken is the desktop token")
            started = invoke(q, token, "start_companion_services").get("ok", {})
            check(started.get("servicesStarted") is True, "start_companion_services %r" % started)
            check([c["id"] for c in started.get("checks", [])] ==
                  ["installation", "input", "usb", "network", "screenCapture", "connections"], "checks %r" % started)
            snapshot = asyncio.run(ws_snapshot(p, token))
            check(snapshot.get("type") == "state.snapshot" and "devices" in snapshot.get("state", {}),
                  "first message on /ws %r" % snapshot)
            code = invoke(q, token, "pairing_security_code").get("ok")
            served = served_certificate_code(p + 3)
            check(served is not None and code == served, "security code %r vs served %r" % (code, served))
            check(invoke(q, token, "computer_links") == {"ok": []}, "computer_links")
            check(invoke(q, token, "computer_layout") == {"ok": {"computers": []}}, "computer_layout")

            # restart_app is journaled and never answered.
            try:
                request(q, "POST", "/invoke", '{"cmd":"restart_app"}', {"Authorization": "Bearer " + token}, 1.5)
                check(False, "restart_app answered")
            except (socket.timeout, TimeoutError):
                pass
            check("app.restart" in journal_apis(journal), "app.restart not journaled")
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                rc = proc.wait(60)
            except subprocess.TimeoutExpired:
                proc.kill()
                rc = proc.wait()
            err = proc.stderr.read().decode(errors="replace")
            check(rc == 0, "exit status %r: %s" % (rc, err[-2000:]))
            check("exit requested: second screen sessions stopped" in err and "exit: second screen sessions stopped"
                  in err, "the exit events did not run: " + err[-2000:])
            check("Sanitizer" not in err, "sanitizer report: " + err[-4000:])
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
