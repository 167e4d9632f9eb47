#!/usr/bin/python3
"""The real program against the real OBS Studio, run under Xvfb.

usage: obs_studio.py BINARY

Prepares a temporary home for OBS (global.ini with the WebSocket server's password, a scene
collection with the scenes "Start" and a scene with a non-ASCII name, a colour source in it
and a media source in "Start", a profile that records into the temporary folder and streams
to rtmp://127.0.0.1:R/live), starts it with xvfb-run in a process group of its own, and starts
BINARY --headless with an obs.json naming OBS and a deck whose buttons are the five OBS
actions. A phone (tests/e2e/phone.py's Desktop) presses the buttons; every effect is read back
from OBS with this script's own obs-websocket 5 client, and the phone's "obs" state follows:
  - connected with the password, on scene "Start";
  - the scene switch to the non-ASCII scene, the source hidden and shown again, the input muted;
  - recording on and off, with a recording file left in the folder; a pause made in OBS itself
    (whose event says "outputActive": false) leaves the phone seeing the recording;
  - streaming on and off into `ffmpeg -listen 1`, which receives the H.264 stream;
  - OBS killed: the phone sees the connection lost; OBS started again: the program reconnects
    and its next button works;
  - OBS started with another password: the program's attempts are refused (4009) and retried,
    and the phone sees OBS not connected;
  - no password in the program's output, nor in OBS's logs.
OBS, Xvfb and ffmpeg only use loopback; run this inside a network namespace that has nothing
else (the test runner's). Exits 0 when everything held, 1 with "FAIL: ..." on standard error.
"""
import asyncio
import json
import os
import random
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))

import websockets  # noqa: E402

from fake_obs import auth_answer  # noqa: E402
from group_guard import members  # noqa: E402
from phone import Desktop, check, fail  # noqa: E402

GUARD = os.path.join(HERE, "group_guard.py")
FAKE_HELPER = os.path.join(HERE, "..", "fixtures", "fake_helper.sh")

START = "Start"
SCENE = "Bühne ✨ 舞台"
SOURCE = "Farbfläche"
INPUT = "Mikro ü"

OBS_START_LIMIT = 120  # seconds; a loaded machine with software rendering is slow
EFFECT_LIMIT = 30
RECONNECT_LIMIT = 60

BEGAN = time.monotonic()
SECRETS = []  # every password of this run, kept out of what is printed


def redact(text):
    for s in SECRETS:
        text = text.replace(s, "<password>")
    return text


def say(text):
    print("[%5.1f s] %s" % (time.monotonic() - BEGAN, redact(text)), flush=True)


def free_port(taken=()):
    """A TCP port free on every loopback address right now (IPv6 dual-stack where there is one),
    and not in `taken`. It lies below Linux's range of ephemeral ports (32768 and up), so that
    no outgoing connection of a test running beside this one takes it while OBS restarts."""
    for _ in range(1000):
        port = random.randint(20000, 32000)
        if port in taken:
            continue
        try:
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            address = ("::", port)
        except OSError:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            address = ("127.0.0.1", port)
        with s:
            try:
                s.bind(address)
            except OSError:
                continue
            return port
    fail("no free port")


def listening(port):
    """True when a socket of this network namespace listens on the TCP port."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)


async def poll(predicate, what, timeout):
    """The first true value of predicate() (awaited when it is a coroutine function)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if asyncio.iscoroutine(value):
            value = await value
        if value:
            return value
        if time.monotonic() > deadline:
            fail("timed out after %d s waiting for %s" % (timeout, what))
        await asyncio.sleep(0.1)


# ---- processes in groups of their own ----------------------------------------------------------


class Group:
    """A command run by group_guard.py as a new process group; its output goes to a file."""

    def __init__(self, argv, env, log_path):
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.guard = subprocess.Popen(["/usr/bin/python3", GUARD] + argv, env=env, stdin=subprocess.PIPE,
                                          stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.seen_running = False

    def members(self):
        """(pid, command name) of the group's live processes other than the guard."""
        return members(self.guard.pid, self.guard.pid)

    def ended(self):
        """True once the command's processes have all gone (none have until the guard started them)."""
        if self.guard.poll() is not None:
            return True
        if self.members():
            self.seen_running = True
            return False
        return self.seen_running

    def kill(self, comm):
        """SIGKILL to the group's processes with this command name; how many there were."""
        pids = [pid for pid, c in self.members() if c == comm]
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        return len(pids)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def end(self):
        """Ends the whole group (SIGTERM, SIGKILL after a grace period) and waits for it."""
        if self.guard.stdin and not self.guard.stdin.closed:
            self.guard.stdin.close()
        try:
            self.guard.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.guard.pid, signal.SIGKILL)
            self.guard.wait()


# ---- OBS Studio ----------------------------------------------------------------------------


class ObsStudio:
    """OBS Studio in a temporary home, its WebSocket server on a port chosen for this run."""

    def __init__(self, root, rtmp_port):
        self.home = os.path.join(root, "obs-home")
        self.config = os.path.join(self.home, ".config", "obs-studio")
        self.recordings = os.path.join(root, "recordings")
        self.tmp = os.path.join(root, "tmp")
        self.port = free_port(taken=(rtmp_port,))
        self.group = None
        self.starts = 0
        for d in (os.path.join(self.config, "basic", "scenes"), os.path.join(self.config, "basic", "profiles", "E2E"),
                  self.recordings, self.tmp):
            os.makedirs(d)
        self._write_profile(rtmp_port)
        self._write_scenes()

    def _write_profile(self, rtmp_port):
        profile = os.path.join(self.config, "basic", "profiles", "E2E")
        # A small picture at a low rate keeps the software encoder and renderer light. The
        # recording has an encoder of its own ("Small"), without which OBS cannot pause it.
        with open(os.path.join(profile, "basic.ini"), "w") as f:
            f.write("[General]\nName=E2E\n\n"
                    "[Video]\nBaseCX=320\nBaseCY=180\nOutputCX=320\nOutputCY=180\nFPSType=1\nFPSInt=10\n\n"
                    "[Audio]\nSampleRate=48000\nChannelSetup=Stereo\n\n"
                    "[Output]\nMode=Simple\n\n"
                    "[SimpleOutput]\nFilePath=%s\nRecFormat=mkv\nVBitrate=300\nABitrate=64\n"
                    "StreamEncoder=x264\nRecEncoder=x264\nRecQuality=Small\nPreset=ultrafast\n" % self.recordings)
        with open(os.path.join(profile, "service.json"), "w") as f:
            json.dump({"type": "rtmp_custom", "settings": {"server": "rtmp://127.0.0.1:%d/live" % rtmp_port,
                                                           "key": "e2e", "use_auth": False, "bwtest": False}}, f)

    def _write_scenes(self):
        def item(name):
            return {"name": name, "id": 1, "visible": True, "locked": False, "pos": {"x": 0.0, "y": 0.0},
                    "scale": {"x": 1.0, "y": 1.0}, "rot": 0.0, "align": 5, "bounds_type": 0, "bounds_align": 0,
                    "bounds": {"x": 0.0, "y": 0.0}}

        def scene(name, items):
            return {"id": "scene", "versioned_id": "scene", "name": name,
                    "settings": {"items": items, "id_counter": len(items), "custom_size": False}}

        collection = {
            "name": "E2E", "current_scene": START, "current_program_scene": START,
            "scene_order": [{"name": START}, {"name": SCENE}],
            "sources": [
                scene(START, [item(INPUT)]),
                scene(SCENE, [item(SOURCE)]),
                {"id": "color_source", "versioned_id": "color_source_v3", "name": SOURCE,
                 "settings": {"color": 4278190335, "width": 320, "height": 180}},
                # A media source with no file: an input with audio that needs no device.
                {"id": "ffmpeg_source", "versioned_id": "ffmpeg_source", "name": INPUT,
                 "settings": {"is_local_file": True, "local_file": ""}},
            ],
            "groups": [], "transitions": [], "current_transition": "Fade", "transition_duration": 300,
        }
        with open(os.path.join(self.config, "basic", "scenes", "E2E.json"), "w", encoding="utf-8") as f:
            json.dump(collection, f, ensure_ascii=False)

    def _write_global(self, password):
        # The password stays in this owner-only file: OBS logs its command line. FirstRun and
        # LastVersion (29.0.2) keep the first-run questions and the news of a new version away.
        write_private(os.path.join(self.config, "global.ini"),
                      "[General]\nFirstRun=true\nLastVersion=%d\n\n" % ((29 << 24) | 2) +
                      "[Basic]\nProfile=E2E\nProfileDir=E2E\nSceneCollection=E2E\nSceneCollectionFile=E2E\n\n"
                      "[BasicWindow]\nPreviewEnabled=false\n\n"
                      "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nAlertsEnabled=false\n"
                      "AuthRequired=true\nServerPassword=%s\n" % password)

    def start(self, password):
        """Starts OBS; returns its client once the WebSocket server identifies it."""
        self.starts += 1
        self._write_global(password)
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "TMPDIR": self.tmp, "LANG": "C.UTF-8",
               "LIBGL_ALWAYS_SOFTWARE": "1"}
        argv = ["xvfb-run", "-a", "obs", "--minimize-to-tray", "--disable-updater", "--disable-shutdown-check",
                "--websocket_port", str(self.port)]
        self.group = Group(argv, env, os.path.join(self.tmp, "obs-%d.log" % self.starts))
        say("OBS start %d on WebSocket port %d" % (self.starts, self.port))
        return ObsProbe(self, password)

    def ended(self):
        return self.group is None or self.group.ended()

    def kill(self):
        """SIGKILL to OBS itself; xvfb-run then ends Xvfb and cleans up after itself."""
        check(self.group.kill("obs") == 1, "no single obs process in its group: %r" % self.group.members())
        self.stop()

    def stop(self):
        if self.group:
            self.group.end()
            self.group = None

    def refusals(self):
        """Connections OBS closed for a wrong authentication since its last start."""
        return self.group.log().count("has disconnected with code `4009`")

    def logs(self):
        """Everything OBS wrote: its output of every start and its own log files."""
        texts = []
        for name in sorted(os.listdir(self.tmp)):
            if name.startswith("obs-") and name.endswith(".log"):
                with open(os.path.join(self.tmp, name), "rb") as f:
                    texts.append(f.read().decode("utf-8", errors="replace"))
        log_dir = os.path.join(self.config, "logs")
        for name in sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else []:
            with open(os.path.join(log_dir, name), "rb") as f:
                texts.append(f.read().decode("utf-8", errors="replace"))
        return "\n".join(texts)


class ObsProbe:
    """This test's own obs-websocket 5 client, which reads back what OBS has done."""

    def __init__(self, studio, password):
        self.studio = studio
        self.password = password
        self.ws = None
        self.next_id = 0
        self.events = []  # (eventType, eventData) of the Outputs events, in order

    async def open(self):
        """Connects and identifies, retrying while OBS starts; fails when OBS ends first."""
        deadline = time.monotonic() + OBS_START_LIMIT
        while True:
            if self.studio.ended():
                fail("OBS ended while starting; its output:\n" + tail(self.studio.group.log()))
            try:
                ws = await websockets.connect("ws://127.0.0.1:%d" % self.studio.port, open_timeout=10,
                                              max_size=None, compression=None)
                break
            except (OSError, asyncio.TimeoutError, websockets.InvalidHandshake):
                if time.monotonic() > deadline:
                    fail("OBS's WebSocket server did not open within %d s; its output:\n%s"
                         % (OBS_START_LIMIT, tail(self.studio.group.log())))
                await asyncio.sleep(0.2)
        hello = json.loads(await asyncio.wait_for(ws.recv(), EFFECT_LIMIT))
        auth = hello["d"].get("authentication")
        check(auth is not None, "OBS asks for no password: %r" % hello)
        answer = auth_answer(self.password, auth["salt"], auth["challenge"])
        await ws.send(json.dumps({"op": 1, "d": {"rpcVersion": 1, "authentication": answer,
                                                 "eventSubscriptions": 64}}))  # Outputs
        identified = json.loads(await asyncio.wait_for(ws.recv(), EFFECT_LIMIT))
        check(identified.get("op") == 2, "OBS did not identify the test's client: %r" % identified)
        self.ws = ws
        say("OBS %s identified the test's client" % hello["d"].get("obsWebSocketVersion"))
        return self

    async def request(self, request_type, data=None):
        self.next_id += 1
        d = {"requestType": request_type, "requestId": "probe-%d" % self.next_id}
        if data is not None:
            d["requestData"] = data
        await self.ws.send(json.dumps({"op": 6, "d": d}))
        while True:
            message = self.keep(json.loads(await asyncio.wait_for(self.ws.recv(), EFFECT_LIMIT)))
            if message.get("op") == 7 and message["d"].get("requestId") == d["requestId"]:
                break
        status = message["d"]["requestStatus"]
        check(status.get("result") is True, "OBS refused %s %r: %r" % (request_type, data, status))
        return message["d"].get("responseData", {})

    def keep(self, message):
        if message.get("op") == 5:
            self.events.append((message["d"]["eventType"], message["d"].get("eventData", {})))
        return message

    async def until_event(self, event_type, what, **fields):
        """Reads until OBS has sent this event with these fields."""
        def seen():
            return any(t == event_type and all(d.get(k) == v for k, v in f) for t, d in self.events)
        f = fields.items()
        deadline = time.monotonic() + EFFECT_LIMIT
        while not seen():
            if time.monotonic() > deadline:
                fail("timed out after %d s waiting for OBS's event: %s" % (EFFECT_LIMIT, what))
            try:
                self.keep(json.loads(await asyncio.wait_for(self.ws.recv(), 0.5)))
            except asyncio.TimeoutError:
                pass

    async def until(self, request_type, data, predicate, what):
        async def read():
            response = await self.request(request_type, data)
            return response if predicate(response) else None
        return await poll(read, "OBS to report " + what, EFFECT_LIMIT)

    async def close(self):
        if self.ws is not None:
            await self.ws.close()
            self.ws = None


def tail(text, lines=40):
    return redact("\n".join(text.splitlines()[-lines:]))


# ---- the RTMP sink -------------------------------------------------------------------------


class RtmpSink:
    """`ffmpeg -listen 1` on 127.0.0.1: takes one stream and ends when it ends."""

    def __init__(self, root, port):
        self.port = port
        argv = ["ffmpeg", "-hide_banner", "-nostdin", "-listen", "1", "-i", "rtmp://127.0.0.1:%d/live" % port,
                "-f", "null", "-"]
        self.group = Group(argv, {"PATH": "/usr/bin:/bin"}, os.path.join(root, "ffmpeg.log"))

    async def wait_listening(self):
        # Looked up in the socket table: a connection would use up its one listen.
        await poll(lambda: listening(self.port) or self.group.ended(), "ffmpeg to listen", EFFECT_LIMIT)
        check(listening(self.port), "ffmpeg ended before listening:\n" + tail(self.group.log()))

    async def wait_ended(self):
        await poll(self.group.ended, "ffmpeg to end with the stream", EFFECT_LIMIT)
        return self.group.log()

    def end(self):
        self.group.end()


# ---- the phone -----------------------------------------------------------------------------


def obs_deck():
    def button(bid, action):
        return {"id": bid, "label": bid.title(), "color": "#336699", "actions": [action]}
    return {
        "activeProfileId": "obs",
        "profiles": [{
            "id": "obs", "name": "OBS", "activePageId": "main",
            "pages": [{"id": "main", "name": "Main", "columns": 5, "buttons": [
                button("scene", {"type": "obs_scene_switch", "sceneName": SCENE}),
                button("source", {"type": "obs_source_toggle", "sceneName": SCENE, "sourceName": SOURCE}),
                button("mute", {"type": "obs_mute_toggle", "inputName": INPUT}),
                button("record", {"type": "obs_record_toggle"}),
                button("stream", {"type": "obs_stream_toggle"}),
            ]}],
        }],
    }


class Phone:
    """A paired phone: its merged copy of the application state, and its deck presses."""

    def __init__(self, ws):
        self.ws = ws
        self.state = {}
        self.deck_patches = 0
        self.errors = []
        self.obs_seen = []  # every "obs" value, in order
        self.reader = asyncio.ensure_future(self._follow())

    async def _follow(self):
        try:
            await self._read()
        except websockets.ConnectionClosed:
            pass

    async def _read(self):
        async for text in self.ws:
            message = json.loads(text)
            kind = message.get("type")
            if kind == "state.snapshot":
                self.state = message["state"]
            elif kind == "state.patch":
                self.state.update(message["state"])
                if "profiles" in message["state"]:
                    self.deck_patches += 1
            elif kind == "error":
                self.errors.append(message)
                continue
            else:
                continue
            self.obs_seen.append(self.state.get("obs"))

    async def press(self, button_id):
        """Presses a deck button; returns once the press is answered (the action only queues)."""
        before = self.deck_patches
        await self.ws.send(json.dumps({"type": "button.invoke", "buttonId": button_id}))
        await poll(lambda: self.deck_patches > before or self.errors, "the answer to button " + button_id,
                   EFFECT_LIMIT)
        check(not self.errors, "button %s answered %r" % (button_id, self.errors))

    async def until(self, predicate, what, timeout=EFFECT_LIMIT):
        def holds():
            obs = self.state.get("obs")
            return obs if obs is not None and predicate(obs) else None
        try:
            return await poll(holds, "the phone to see " + what, timeout)
        except SystemExit:
            say("the phone's last obs state: %r" % self.state.get("obs"))
            raise

    async def close(self):
        self.reader.cancel()
        await self.ws.close()


# ---- the run -------------------------------------------------------------------------------


class Run:
    """One run: OBS, the RTMP sink, the program and its phone, the test's OBS clients."""

    def __init__(self, binary, root):
        self.binary = binary
        self.root = root
        self.password = secrets.token_urlsafe(18)
        SECRETS.append(self.password)
        self.rtmp_port = free_port()
        self.studio = ObsStudio(root, self.rtmp_port)
        self.sink = None
        self.probes = []

    async def obs_start(self, password):
        probe = await self.studio.start(password).open()
        self.probes.append(probe)
        return probe

    def end_processes(self):
        self.studio.stop()
        if self.sink:
            self.sink.end()

    async def main(self):
        probe = await self.obs_start(self.password)
        item = await probe.request("GetSceneItemId", {"sceneName": SCENE, "sourceName": SOURCE})
        desktop = await asyncio.to_thread(self.start_desktop)
        try:
            desktop.pair()
            uri = "ws://127.0.0.1:%d/ws?token=%s" % (desktop.port, desktop.token)
            phone = Phone(await websockets.connect(uri, open_timeout=10))
            try:
                await self.steps(phone, probe, item["sceneItemId"])
            finally:
                await phone.close()
                for p in self.probes:
                    await p.close()
        except BaseException:
            print("desktop stderr:\n" + tail(desktop.stop(), 80), file=sys.stderr)
            raise
        err = desktop.stop()
        check(desktop.proc.returncode == 0, "desktop exit %r: %s" % (desktop.proc.returncode, tail(err)))
        check("Sanitizer" not in err, "sanitizer report: " + tail(err, 200))
        out = desktop.out.decode(errors="replace")
        for s in SECRETS:
            check(s not in err and s not in out, "an OBS password reached the program's output")

    def start_desktop(self):
        home = os.path.join(self.root, "desktop")
        config = os.path.join(home, "config")
        os.makedirs(config)
        write_private(os.path.join(config, "obs.json"),
                      json.dumps({"host": "127.0.0.1", "port": self.studio.port, "password": self.password}))
        with open(os.path.join(config, "deck-profiles.json"), "w", encoding="utf-8") as f:
            json.dump(obs_deck(), f, ensure_ascii=False)
        extra = {"BRISQUELL_ZUZARED_HELPER": FAKE_HELPER, "FAKE_HELPER_MODE": "fail",
                 "FAKE_HELPER_LOG": os.path.join(home, "helper.log")}
        return Desktop(self.binary, home, extra)

    async def steps(self, phone, probe, item_id):
        connected = {"isConfigured": True, "isConnected": True, "currentScene": START, "isRecording": False,
                     "isStreaming": False}
        await phone.until(lambda obs: obs == connected, "OBS connected with the password on \"Start\"")
        check(phone.state.get("activeProfileId") == "obs", "the OBS deck was not loaded")
        say("the program is connected")

        await phone.press("scene")
        await probe.until("GetCurrentProgramScene", None, lambda r: r["currentProgramSceneName"] == SCENE,
                          "the non-ASCII program scene")
        await phone.until(lambda obs: obs.get("currentScene") == SCENE, "the non-ASCII scene")
        say("scene switched")

        item = {"sceneName": SCENE, "sceneItemId": item_id}
        for want in (False, True):
            await phone.press("source")
            await probe.until("GetSceneItemEnabled", item, lambda r: r["sceneItemEnabled"] is want,
                              "the source " + ("shown again" if want else "hidden"))
        say("source hidden and shown again")

        await phone.press("mute")
        await probe.until("GetInputMute", {"inputName": INPUT}, lambda r: r["inputMuted"] is True, "the input muted")
        say("input muted")

        await self.record(phone, probe)
        await self.stream(phone, probe)

        # OBS killed: the connection is lost; started again, the program comes back by itself.
        await probe.close()
        self.studio.kill()
        await phone.until(lambda obs: not obs["isConnected"], "the connection lost", RECONNECT_LIMIT)
        say("OBS killed")
        probe = await self.obs_start(self.password)
        await phone.until(lambda obs: obs["isConnected"], "the connection back", RECONNECT_LIMIT)
        scene = (await probe.request("GetCurrentProgramScene"))["currentProgramSceneName"]
        await phone.until(lambda obs: obs.get("currentScene") == scene, "the scene OBS came back with")
        muted = (await probe.request("GetInputMute", {"inputName": INPUT}))["inputMuted"]
        await phone.press("mute")
        await probe.until("GetInputMute", {"inputName": INPUT}, lambda r: r["inputMuted"] is (not muted),
                          "the mute flipped after the restart")
        say("the program reconnected and drives OBS again")

        # OBS with another password: the program's attempts are refused and retried.
        await probe.close()
        self.studio.stop()
        await phone.until(lambda obs: not obs["isConnected"], "the connection lost again", RECONNECT_LIMIT)
        other = secrets.token_urlsafe(18)
        SECRETS.append(other)
        seen = len(phone.obs_seen)
        await self.obs_start(other)
        await poll(lambda: self.studio.refusals() >= 2, "OBS to refuse the program's password twice",
                   RECONNECT_LIMIT)
        check(all(not obs["isConnected"] for obs in phone.obs_seen[seen:]), "connected with a refused password")
        obs = phone.state["obs"]
        check(obs["isConfigured"] and not obs["isConnected"], "the phone sees %r" % obs)
        say("the program's password is refused and retried; the phone sees OBS not connected")

    async def record(self, phone, probe):
        await phone.press("record")
        await probe.until("GetRecordStatus", None, lambda r: r["outputActive"] and r["outputBytes"] > 0,
                          "recording with bytes written")
        await phone.until(lambda obs: obs["isRecording"], "recording")

        # Paused in OBS: its event says "outputActive": false, yet the recording goes on. OBS
        # sends an event to every client before it sends the next, so once this script has the
        # pause, a scene switch made after it reaches the program after the pause.
        seen = len(phone.obs_seen)
        await probe.request("PauseRecord")
        await probe.until_event("RecordStateChanged", "the recording paused", outputState="OBS_WEBSOCKET_OUTPUT_PAUSED")
        await probe.request("SetCurrentProgramScene", {"sceneName": START})
        await phone.until(lambda obs: obs.get("currentScene") == START, "the scene switched in OBS")
        check(all(obs["isRecording"] for obs in phone.obs_seen[seen:]),
              "a paused recording reached the phone as stopped: %r" % phone.obs_seen[seen:])
        await probe.request("ResumeRecord")
        await probe.until_event("RecordStateChanged", "the recording resumed", outputState="OBS_WEBSOCKET_OUTPUT_RESUMED")
        say("recording paused and resumed in OBS")

        await phone.press("record")
        await probe.until("GetRecordStatus", None, lambda r: not r["outputActive"], "recording stopped")
        await phone.until(lambda obs: not obs["isRecording"], "recording stopped")
        folder = self.studio.recordings
        files = [f for f in os.listdir(folder) if os.path.getsize(os.path.join(folder, f)) > 0]
        check(len(files) == 1, "recordings %r" % os.listdir(folder))
        say("recorded %s" % files[0])

    async def stream(self, phone, probe):
        self.sink = RtmpSink(self.root, self.rtmp_port)
        await self.sink.wait_listening()
        await phone.press("stream")
        await probe.until("GetStreamStatus", None, lambda r: r["outputActive"] and r["outputBytes"] > 0,
                          "streaming with bytes sent")
        await phone.until(lambda obs: obs["isStreaming"], "streaming")
        await phone.press("stream")
        await probe.until("GetStreamStatus", None, lambda r: not r["outputActive"], "streaming stopped")
        await phone.until(lambda obs: not obs["isStreaming"], "streaming stopped")
        received = await self.sink.wait_ended()
        check("Video: h264" in received, "ffmpeg received no H.264 stream:\n" + tail(received))
        say("streamed into ffmpeg")


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="obs-e2e-") as root:
        run = Run(binary, root)
        try:
            asyncio.run(run.main())
        except BaseException:
            if run.studio.group:
                print("OBS output:\n" + tail(run.studio.group.log()), file=sys.stderr)
            raise
        finally:
            run.end_processes()
        logs = run.studio.logs()
        check(logs, "OBS wrote no log")
        for s in SECRETS:
            check(s not in logs, "an OBS password reached OBS's logs")
    say("done")


if __name__ == "__main__":
    main()
