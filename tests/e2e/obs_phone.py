#!/usr/bin/python3
"""A phone and an OBS Studio server against the real brisquell-desktop.

usage: obs_phone.py BINARY

Starts tests/fixtures/fake_obs.py (with a password) and BINARY --headless with an obs.json that
names it, pairs a phone (tests/e2e/phone.py's Desktop), and checks through the phone's merged
"obs" state and the server's log:
  - the exact Identify (authenticated) and the three status requests in order;
  - the phone sees {isConfigured, isConnected true, currentScene "Scene", not recording, not
    streaming};
  - OBS's recording and scene events reach the phone;
  - a dropped connection: isConnected false, a new connection no sooner than 2 seconds later;
  - a password OBS refuses: closed with 4009 and retried every 3 seconds, not connected;
  - the password is never in the desktop's output.
Exits 0 when everything held, 1 with "FAIL: ..." on standard error otherwise.
"""
import asyncio
import json
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))

import websockets  # noqa: E402

from fake_obs import FakeObs, auth_answer, output_state  # noqa: E402
from phone import Desktop, check, fail  # noqa: E402

PASSWORD = "e2e-0bs-passw0rd"
FAKE_HELPER = os.path.join(HERE, "..", "fixtures", "fake_helper.sh")


class PhoneState:
    """The phone's copy of the application state: the snapshot with every patch merged."""

    def __init__(self):
        self.state = {}
        self.obs_seen = []  # (monotonic time, obs value)

    async def follow(self, ws):
        async for text in ws:
            message = json.loads(text)
            if message.get("type") == "state.snapshot":
                self.state = message["state"]
            elif message.get("type") == "state.patch":
                self.state.update(message["state"])
            else:
                continue
            self.obs_seen.append((time.monotonic(), self.state.get("obs")))

    async def until(self, predicate, what, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            obs = self.state.get("obs")
            if obs is not None and predicate(obs):
                return obs
            await asyncio.sleep(0.02)
        fail("the phone never saw %s; last obs state %r" % (what, self.state.get("obs")))


async def wait_for(predicate, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        await asyncio.sleep(0.02)
    fail("timed out waiting for " + what)


async def scenario(desktop, fake):
    desktop.pair()
    phone = PhoneState()
    uri = "ws://127.0.0.1:%d/ws?token=%s" % (desktop.port, desktop.token)
    async with websockets.connect(uri, open_timeout=10) as ws:
        reader = asyncio.ensure_future(phone.follow(ws))
        try:
            await steps(phone, fake)
        finally:
            reader.cancel()


async def steps(phone, fake):
    connected = {"isConfigured": True, "isConnected": True, "currentScene": "Scene", "isRecording": False,
                 "isStreaming": False}
    await phone.until(lambda obs: obs == connected, "OBS connected on scene \"Scene\"")

    received = fake.received()
    check(len(received) >= 4, "OBS received %r" % received)
    identify = '{"d":{"authentication":"%s","eventSubscriptions":205,"rpcVersion":1},"op":1}' % auth_answer(PASSWORD)
    check(received[0] == identify, "Identify: %r" % received[0])
    check(received[1:4] == [
        '{"d":{"requestId":"req_init_record","requestType":"GetRecordStatus"},"op":6}',
        '{"d":{"requestId":"req_init_stream","requestType":"GetStreamStatus"},"op":6}',
        '{"d":{"requestId":"req_init_scene","requestType":"GetCurrentProgramScene"},"op":6}',
    ], "status requests: %r" % received[1:4])

    fake.emit("RecordStateChanged", output_state("STARTED"))
    await phone.until(lambda obs: obs["isRecording"], "recording")
    fake.emit("CurrentProgramSceneChanged", {"sceneName": "Scene 2 – ü"})
    await phone.until(lambda obs: obs.get("currentScene") == "Scene 2 – ü", "the new scene")

    # A dropped connection: seen at once, a new one after the 2-second wait.
    fake.drop()
    dropped = time.monotonic()
    lost = await phone.until(lambda obs: not obs["isConnected"], "the connection lost")
    check(lost.get("currentScene") == "Scene 2 – ü" and lost["isRecording"], "a lost connection keeps %r" % lost)
    await phone.until(lambda obs: obs["isConnected"], "the connection back")
    accepts = [t for t, _ in fake.entries("accept")]
    check(len(accepts) == 2, "accepts %r" % accepts)
    check(accepts[1] - dropped >= 1.9, "reconnected %.2f s after the drop" % (accepts[1] - dropped))

    # A password OBS refuses: 4009, then a new attempt every 3 seconds.
    fake.password = "changed"
    fake.drop()
    await phone.until(lambda obs: not obs["isConnected"], "the connection lost again")
    closes = await wait_for(lambda: len(fake.entries("close 4009")) >= 2 and fake.entries("close 4009"),
                            "two refused attempts")
    later_accepts = [t for t, _ in fake.entries("accept") if t > closes[0][0]]
    check(later_accepts and later_accepts[0] - closes[0][0] >= 2.9,
          "retried %.2f s after a refusal" % ((later_accepts or [0])[0] - closes[0][0]))
    check(not phone.state["obs"]["isConnected"], "connected with a refused password")


def main():
    binary = sys.argv[1]
    fake = FakeObs(password=PASSWORD)
    try:
        with tempfile.TemporaryDirectory() as home:
            config = os.path.join(home, "config")
            os.makedirs(config)
            with open(os.path.join(config, "obs.json"), "w") as f:
                json.dump({"host": "127.0.0.1", "port": fake.port, "password": PASSWORD}, f)
            extra = {"BRISQUELL_ZUZARED_HELPER": FAKE_HELPER, "FAKE_HELPER_MODE": "fail",
                     "FAKE_HELPER_LOG": os.path.join(home, "helper.log")}
            desktop = Desktop(binary, home, extra)
            try:
                asyncio.run(scenario(desktop, fake))
            except SystemExit:
                print("desktop stderr:\n" + desktop.stop(), file=sys.stderr)
                raise
            err = desktop.stop()
            check(desktop.proc.returncode == 0, "desktop exit %r: %s" % (desktop.proc.returncode, err))
            check("Sanitizer" not in err, "sanitizer report: " + err)
            check(PASSWORD not in err and PASSWORD not in desktop.out.decode(), "the OBS password reached the log")
    finally:
        fake.stop()


if __name__ == "__main__":
    main()
