"""Several desktops on one machine, each in a network namespace of its own.

The namespaces are joined by a bridge in the caller's namespace (run the caller in a network
namespace of its own too: nothing here may reach a real network). Each instance has one
interface "eth0" with the address 10.77.0.N/24 and runs `orbalune-ui-testhost --port 4177` with
its own configuration directory, a seeded desktop id and the simulated computer name. Its
commands go through the test host's POST /invoke from inside its namespace (nsenter + curl).
No instance can reach an Avahi daemon: DBUS_SYSTEM_BUS_ADDRESS points at nothing.
"""
import hashlib
import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

BRIDGE = "olbr0"
SUBNET = "10.77.0"


def run(cmd, check=True):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), r.stderr.strip()))
    return r


class Network:
    """The bridge the instances hang on."""

    def __init__(self, workdir):
        self.workdir = workdir
        run(["ip", "link", "set", "lo", "up"])
        run(["ip", "link", "add", BRIDGE, "type", "bridge"])
        run(["ip", "link", "set", BRIDGE, "up"])
        self.instances = []

    def add(self, binary, name, index, desktop_id):
        instance = Instance(self, binary, name, index, desktop_id)
        self.instances.append(instance)
        instance.start()
        return instance

    def close(self):
        for instance in self.instances:
            instance.stop()
        run(["ip", "link", "del", BRIDGE], check=False)


class Instance:
    def __init__(self, network, binary, name, index, desktop_id):
        self.network = network
        self.binary = binary
        self.name = name
        self.index = index
        self.desktop_id = desktop_id
        self.address = "%s.%d" % (SUBNET, index)
        self.home = os.path.join(network.workdir, "desk%d" % index)
        self.config = os.path.join(self.home, "config")
        os.makedirs(self.config, exist_ok=True)
        with open(os.path.join(self.config, "desktop-id"), "w") as f:
            f.write(desktop_id)
        self.sim_state = os.path.join(self.home, "sim.json")
        with open(self.sim_state, "w") as f:
            json.dump({"computerName": name}, f)
        self.proc = None
        self.pid = None
        self.q = None
        self.token = None
        self.stderr_path = os.path.join(self.home, "stderr.log")
        self.journal_path = os.path.join(self.home, "journal.jsonl")
        self.control_path = os.path.join(self.home, "sim-control.sock")

    def env(self):
        env = {
            "PATH": "/usr/bin:/bin:/usr/sbin:/sbin",
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "xdg"),
            "ORBALUNE_CONFIG_DIR": self.config,
            "ORBALUNE_SIM_STATE": self.sim_state,
            "ORBALUNE_PLATFORM_JOURNAL": self.journal_path,
            # The simulated Mac's live control (a Unix socket: reachable from any namespace).
            "ORBALUNE_SIM_CONTROL": self.control_path,
            "BRISQUELL_ZUZARED_HELPER": os.path.join(self.home, "no-helper"),
            "USBMUXD_SOCKET_ADDRESS": "UNIX:" + os.path.join(self.home, "no-usbmuxd"),
            # Never the machine's own Avahi daemon.
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.home, "no-bus"),
        }
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        return env

    def start(self):
        """A new namespace with eth0 on the bridge, then the test host in it."""
        go = os.path.join(self.home, "go")
        pidfile = os.path.join(self.home, "pid")
        for path in (go, pidfile):
            if os.path.exists(path):
                os.remove(path)
        script = ('echo $$ > "$1"; while [ ! -e "$2" ]; do sleep 0.05; done; '
                  'exec "$3" --port 4177 --ui-port 0')
        self.proc = subprocess.Popen(["unshare", "-n", "sh", "-c", script, "sh", pidfile, go, self.binary],
                                     env=self.env(), stdout=subprocess.PIPE, stderr=open(self.stderr_path, "ab"))
        deadline = time.monotonic() + 10
        while not os.path.exists(pidfile) or not open(pidfile).read().strip():
            if time.monotonic() > deadline:
                raise RuntimeError("the namespace of %s did not start" % self.name)
            time.sleep(0.02)
        self.pid = open(pidfile).read().strip()
        host_end = "olv%d" % self.index
        run(["ip", "link", "del", host_end], check=False)
        run(["ip", "link", "add", host_end, "type", "veth", "peer", "name", "eth0", "netns", self.pid])
        run(["ip", "link", "set", host_end, "master", BRIDGE])
        run(["ip", "link", "set", host_end, "up"])
        inside = ["nsenter", "-t", self.pid, "-n"]
        run(inside + ["ip", "link", "set", "lo", "up"])
        run(inside + ["ip", "addr", "add", self.address + "/24", "dev", "eth0"])
        run(inside + ["ip", "link", "set", "eth0", "up"])
        open(go, "w").close()
        line = b""
        deadline = time.monotonic() + 90
        while b"\n" not in line and time.monotonic() < deadline and self.proc.poll() is None:
            ready, _, _ = select.select([self.proc.stdout], [], [], 1)
            if ready:
                line += os.read(self.proc.stdout.fileno(), 4096)
        if b"\n" not in line:
            raise RuntimeError("%s did not start: %s" % (self.name, self.stderr()[-2000:]))
        first = json.loads(line.split(b"\n")[0])
        self.q = first["Q"]
        self.token = first["token"]
        # Until the companion server answers on 4177 and 4180.
        self.invoke("start_companion_services", timeout=60)

    def stderr(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def invoke(self, cmd, args=None, timeout=60):
        body = {"cmd": cmd} if args is None else {"cmd": cmd, "args": args}
        r = run(["nsenter", "-t", self.pid, "-n", "curl", "-s", "--max-time", str(timeout), "-X", "POST",
                 "-H", "Authorization: Bearer " + self.token, "-H", "Content-Type: application/json",
                 "--data-binary", json.dumps(body), "http://127.0.0.1:%d/invoke" % self.q])
        return json.loads(r.stdout)

    def control(self, request, timeout=10):
        """One request to the simulated Mac's control socket; its answer."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(timeout)
            sock.connect(self.control_path)
            sock.sendall((json.dumps(request) + "\n").encode())
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = sock.recv(4096)
                if not chunk:
                    break
                answer += chunk
        return json.loads(answer)

    def inject(self, event):
        """A hardware event on this Mac; whether it was kept past every tap."""
        return self.control({"op": "inject", "event": event}).get("kept")

    def journal(self, api=None):
        """The simulated Mac's journal so far (entries of `api` only, when given)."""
        entries = []
        try:
            with open(self.journal_path, errors="replace") as f:
                for line in f:
                    if line.strip():
                        entry = json.loads(line)
                        if api is None or entry.get("api") == api:
                            entries.append(entry)
        except FileNotFoundError:
            pass
        return entries

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def file(self, name):
        path = os.path.join(self.config, name)
        with open(path, "rb") as f:
            return f.read()

    def fingerprint(self):
        """The SHA-256 of its transport certificate (DER), as other computers pin it."""
        return hashlib.sha256(self.file("transport-identity.der")).hexdigest()


class Checks:
    """The checks of one run: call it with a condition and what it says."""

    def __init__(self):
        self.held = []
        self.failures = []

    def __call__(self, ok, what):
        if ok:
            self.held.append(what)
        else:
            self.failures.append(what)
            print("FAIL: " + what, file=sys.stderr)
        return ok


def pair(a, b):
    """A pairs with B through pair_computer, with B's PIN and security code."""
    window = b.invoke("start_pairing").get("ok") or {}
    code = b.invoke("pairing_security_code").get("ok")
    return a.invoke("pair_computer", {"address": b.address, "pin": window.get("pin"), "securityCode": code})


def run_checks(check, scenario):
    """Runs scenario(network) on a fresh bridge and prints the count of checks; an exception is a
    failure, with every instance's last log lines. The exit status: 0 when everything held."""
    with tempfile.TemporaryDirectory() as work:
        network = Network(work)
        try:
            scenario(network)
        except Exception as e:  # noqa: BLE001
            check(False, "harness: %s" % e)
            for instance in network.instances:
                print("--- %s stderr ---\n%s" % (instance.name, instance.stderr()[-3000:]), file=sys.stderr)
        finally:
            network.close()
    print("%d checks held, %d failed" % (len(check.held), len(check.failures)))
    return 1 if check.failures else 0
