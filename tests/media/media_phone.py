#!/usr/bin/python3
"""A phone watching the Mac's media and system figures, against the real brisquell-desktop.

usage: media_phone.py BINARY SCENARIO

Starts BINARY --headless (tests/e2e/phone.py's Desktop) with a seeded simulated Mac
(ORBALUNE_SIM_STATE), pairs, opens a WebSocket and plays SCENARIO:

  music        a seeded track with a cover: the exact "music" part of the first patch, and the
               cover served under its asset id, which is the reference hash of its bytes.
  volume_up    "media.control" volume_up: two coreaudio.set_property lines (0.34 and 0.68),
               the stderr line, and volumePercent 68 pushed.
  play_pause   "media.control" play_pause: MediaRemote command 2 and isPlaying false pushed.
  lyrics       both web services at tests/fixtures/fake_media_services.py: the exact lyrics
               request, the lines pushed and cached, one search and the larger cover under the
               hash of its bytes; after a restart the cached file is the source and no lyrics
               request goes out.
  system       /proc and /sys fixtures and scripted pmset and smc: the exact "system" part of
               consecutive patches, each with a newer updatedAt.
  blackberry   a seeded track with a 300 x 200 cover and no album: the exact
               "blackberry.media.state" reply to "blackberry.media.get", and the cover at
               /assets/{id} and as a 96 x 96 PNG showing its middle at /assets/{id}/blackberry,
               with 401 without a paired token and 404 for an unknown id on both routes.

Exits 0 when everything held, 1 with "FAIL: ..." on standard error otherwise.
"""
import asyncio
import base64
import json
import os
import subprocess
import sys
import struct
import tempfile
import urllib.error
import urllib.request
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import websockets  # noqa: E402

from phone import Desktop, check, fail, next_of, wait_until  # noqa: E402

SYSROOT = os.path.join(HERE, "sysroot")
SMC = "/Applications/Stats.app/Contents/Resources/smc"
# A 2x1 24-bit BMP: the cover the reader turns into PNG.
COVER = "Qk0+AAAAAAAAADYAAAAoAAAAAgAAAAEAAAABABgAAAAAAAgAAAATCwAAEwsAAAAAAAAAAAAAgICAIEBgAAA="


def banded_png(width, height, margin):
    """An RGB PNG, red within `margin` columns of the left and right edges, green between."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + b"".join(b"\xff\x00\x00" if x < margin or x >= width - margin else b"\x00\xff\x00"
                             for x in range(width))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


# 300 x 200: the thumbnail keeps source columns 50 to 249, the green part.
WIDE_COVER = base64.b64encode(banded_png(300, 200, 50)).decode()


def volume_device(left, right):
    props = [{"selector": "volm", "scope": "outp", "element": 1, "value": left},
             {"selector": "volm", "scope": "outp", "element": 2, "value": right},
             {"selector": "mute", "scope": "outp", "element": 0, "value": 0}]
    return {"defaultOutputDevice": 41, "devices": [{"id": 41, "properties": props}]}


SEEDS = {
    "music": {
        "audio": volume_device(0.3, 0.3),
        "nowPlaying": {"playing": False, "title": " Song ", "artist": "Artist", "album": "Album", "elapsed": 10.0,
                       "duration": 215.4996, "displayName": "Player", "cover": COVER},
    },
    # A track is seeded so that the read after the command returns at once.
    "volume_up": {"audio": volume_device(0.30, 0.60), "nowPlaying": {"title": "Song", "displayName": "Player"}},
    "play_pause": {
        "audio": volume_device(0.5, 0.5),
        "nowPlaying": {"playing": True, "title": "Song", "artist": "Artist", "displayName": "Player", "elapsed": 1.0},
    },
    "blackberry": {
        "audio": volume_device(0.3, 0.3),
        "nowPlaying": {"playing": False, "title": "Song", "artist": "Artist", "elapsed": 10.0, "duration": 215.4996,
                       "displayName": "Player", "cover": WIDE_COVER},
    },
    # A track with lyrics and a larger cover at the fake services.
    "lyrics": {
        "nowPlaying": {"playing": False, "title": "Song & Dance", "artist": "The Band", "album": "Best Of",
                       "elapsed": 1.0, "duration": 215.6, "displayName": "Player", "cover": COVER},
    },
    "system": {
        "sysRoot": SYSROOT,
        "programs": {
            "pmset": {"stdout": "Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t95%; charging; 0:41 remaining\n"},
            SMC: {"stdout": "[TC0P] 40\n[TG0D] 61.5\n[TG1D] 131\n"},
            "/sbin/route": {"exit": 1},
        },
    },
}


def stop_once(desktop):
    """Stops the program once; later calls give the same standard error."""
    if not hasattr(desktop, "stderr_text"):
        desktop.stderr_text = desktop.stop()
    return desktop.stderr_text


def reference_asset_id(data):
    """SipHash-1-3 under zero keys over le64(len) + bytes: CPython 3.11's bytes hash with
    PYTHONHASHSEED=0."""
    code = ("import struct, sys; b = sys.stdin.buffer.read(); "
            "print('artwork-%016x' % (hash(struct.pack('<Q', len(b)) + b) % 2**64))")
    out = subprocess.run(["/usr/bin/python3", "-c", code], input=data, capture_output=True,
                         env={"PYTHONHASHSEED": "0", "PATH": "/usr/bin:/bin"}, check=True)
    return out.stdout.decode().strip()


async def connect(desktop):
    ws = await websockets.connect("ws://127.0.0.1:%d/ws?token=%s" % (desktop.port, desktop.token), open_timeout=10,
                                  max_size=None)
    ws.snapshot = await next_of(ws, lambda m: m.get("type") == "state.snapshot")
    return ws


async def next_raw(ws, predicate, timeout=15):
    """The next message text whose parsed form satisfies `predicate`."""
    async def loop():
        while True:
            text = await ws.recv()
            if predicate(json.loads(text)):
                return text
    try:
        return await asyncio.wait_for(loop(), timeout)
    except asyncio.TimeoutError:
        fail("no matching message in time")


def music_of(m):
    return m.get("type") == "state.patch" and "music" in m.get("state", {})


async def music(desktop):
    desktop.pair()
    ws = await connect(desktop)
    # The first reading may have been applied before the phone connected: then the snapshot
    # shows it.
    snapshot = ws.snapshot["state"]
    if snapshot["music"].get("title"):
        got, lyrics = snapshot["music"], snapshot["lyrics"]
    else:
        patch = json.loads(await next_raw(ws, lambda m: music_of(m) and "lyrics" in m["state"]))
        got, lyrics = patch["state"]["music"], patch["state"]["lyrics"]
    asset = got.get("artworkAssetId", "")
    want = {"isAvailable": True, "isPlaying": False, "title": "Song", "artist": "Artist", "album": "Album",
            "artworkAssetId": asset, "durationMs": 215500, "positionMs": 10000, "volumePercent": 30,
            "source": "Player"}
    check(got == want, "music part %r, expected %r" % (got, want))
    # No LRC file: "loading" until the lookup (answered 404 by the fake) ends in "not_found".
    check(lyrics in ({"isAvailable": False, "status": "loading", "lines": []},
                     {"isAvailable": False, "status": "not_found", "lines": []}), "lyrics part %r" % lyrics)
    status, body = desktop.http("GET", "/assets/%s?token=%s" % (asset, desktop.token))
    check(status == 200, "GET the cover: %d" % status)
    check(body.startswith(b"\x89PNG\r\n\x1a\n"), "the cover is not a PNG: %r" % body[:16])
    check(reference_asset_id(body) == asset, "asset id %r is not the hash of its bytes" % asset)
    await ws.close()
    print("music: %s" % json.dumps(got, sort_keys=True))


async def volume_up(desktop):
    desktop.pair()
    ws = await connect(desktop)
    await ws.send(json.dumps({"type": "media.control", "command": "volume_up"}))
    await next_raw(ws, lambda m: music_of(m) and m["state"]["music"].get("volumePercent") == 68)
    sets = desktop.journal_entries("coreaudio.set_property")
    check(len(sets) == 2, "set_property lines %r" % sets)
    for entry, element, value in zip(sets, (1, 2), (0.34, 0.68)):
        check(entry["object"] == 41 and entry["selector"] == "volm" and entry["scope"] == "outp"
              and entry["element"] == element and abs(entry["value"] - value) < 1e-6, "set_property %r" % entry)
    await ws.close()
    err = stop_once(desktop)
    check("[brisquell] media.control command=volume_up sent=true\n" in err, "no stderr line: %s" % err)
    print("volume_up: %r" % [e["value"] for e in sets])


async def play_pause(desktop):
    desktop.pair()
    ws = await connect(desktop)
    if ws.snapshot["state"]["music"].get("isPlaying") is not True:
        await next_raw(ws, lambda m: music_of(m) and m["state"]["music"].get("isPlaying") is True)
    await ws.send(json.dumps({"type": "media.control", "command": "play_pause"}))
    await next_raw(ws, lambda m: music_of(m) and m["state"]["music"].get("isPlaying") is False)
    commands = desktop.journal_entries("nowplaying.command")
    check([c["command"] for c in commands] == [2], "nowplaying.command %r" % commands)
    check(not desktop.journal_entries("cg.post"), "a media key was posted although MediaRemote took the command")
    await ws.close()
    err = stop_once(desktop)
    check("[brisquell] media.control command=play_pause sent=true\n" in err, "no stderr line: %s" % err)
    print("play_pause: command 2, isPlaying false")


EXPECTED_SYSTEM = ('{"batteryIsCharging":true,"batteryPercent":95.0,"cpuPercent":0.0,"cpuTemperatureCelsius":51.3,'
                   '"gpuTemperatureCelsius":61.5,"memoryPercent":75.0,"memoryTotalBytes":16777216000,'
                   '"memoryUsedBytes":12582912000,"networkRxBytesPerSec":0,"networkTxBytesPerSec":0,'
                   '"powerSource":"AC Power","updatedAt":')


async def system(desktop):
    desktop.pair()
    ws = await connect(desktop)
    stamps = []
    for _ in range(3):
        text = await next_raw(ws, lambda m: m.get("type") == "state.patch" and "system" in m.get("state", {}))
        check(text.startswith('{"state":{"system":' + EXPECTED_SYSTEM), "system patch %s" % text)
        stamps.append(json.loads(text)["state"]["system"]["updatedAt"])
    check(stamps == sorted(stamps) and len(set(stamps)) == 3, "updatedAt %r" % stamps)
    runs = desktop.journal_entries("process.run")
    check({"api": "process.run", "program": "pmset", "args": ["-g", "batt"]} in runs, "no pmset run: %r" % runs)
    await ws.close()
    print("system: 3 exact patches, %r" % stamps)


def http_get(desktop, path, headers=None):
    """(status, headers, body) of a GET on the plain listener."""
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (desktop.port, path), headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def png_size(body):
    check(body.startswith(b"\x89PNG\r\n\x1a\n") and body[12:16] == b"IHDR", "not a PNG: %r" % body[:24])
    return struct.unpack(">II", body[16:24])


async def blackberry(desktop):
    desktop.pair()
    ws = await connect(desktop)
    music_part = ws.snapshot["state"]["music"]
    if not music_part.get("artworkAssetId"):
        patch = json.loads(await next_raw(ws, lambda m: music_of(m) and m["state"]["music"].get("artworkAssetId")))
        music_part = patch["state"]["music"]
    asset = music_part["artworkAssetId"]

    # The flat reply: every key, null where the track has nothing (no album, no lyrics).
    await ws.send(json.dumps({"type": "blackberry.media.get"}))
    text = await next_raw(ws, lambda m: m.get("type") == "blackberry.media.state")
    want = {"type": "blackberry.media.state", "targetToken": desktop.token, "isPlaying": False, "title": "Song",
            "artist": "Artist", "album": None, "artworkAssetId": asset, "volumePercent": 30, "lyric": None,
            "nextLyric": None}
    check(text == json.dumps(want, sort_keys=True, separators=(",", ":")), "reply %s" % text)

    # Refusals: no token or an unpaired one, and an id that names nothing.
    stranger = "0" * 64
    unknown = "artwork-0123456789abcdef"
    cases = [("/assets/%s" % asset, {}, 401, b""),
             ("/assets/%s?token=%s" % (asset, stranger), {}, 401, b""),
             ("/assets/%s/blackberry" % asset, {}, 401, b""),
             ("/assets/%s/blackberry" % asset, {"Authorization": "Bearer " + stranger}, 401, b""),
             ("/assets/%s?token=%s" % (unknown, desktop.token), {}, 404, b'{"error":"asset_not_found"}'),
             ("/assets/%s/blackberry?token=%s" % (unknown, desktop.token), {}, 404, b"")]
    for path, headers, status, body in cases:
        got_status, _, got_body = http_get(desktop, path, headers)
        check((got_status, got_body) == (status, body), "GET %s: %d %r" % (path, got_status, got_body))

    # The cover itself, then its thumbnail.
    status, headers, cover = http_get(desktop, "/assets/%s?token=%s" % (asset, desktop.token))
    check(status == 200 and headers.get("Content-Type") == "image/png", "GET the cover: %d %s" % (status, headers))
    check(png_size(cover) == (300, 200), "cover size %r" % (png_size(cover),))
    status, headers, thumb = http_get(desktop, "/assets/%s/blackberry" % asset,
                                      {"Authorization": "Bearer " + desktop.token})
    check(status == 200, "GET the thumbnail: %d %r" % (status, thumb[:64]))
    check(headers.get("Content-Type") == "image/png" and headers.get("Cache-Control") == "private, max-age=86400",
          "thumbnail headers %s" % headers)
    check(png_size(thumb) == (96, 96), "thumbnail size %r" % (png_size(thumb),))
    try:
        from PIL import Image
    except ImportError:
        Image = None
    if Image is not None:
        import io
        img = Image.open(io.BytesIO(thumb)).convert("RGB")
        # The middle of the cover: green from edge to edge, red only where the filter reaches
        # the margins in the outermost columns.
        for x in (5, 30, 48, 70, 90):
            for y in (0, 48, 95):
                r, g, b = img.getpixel((x, y))
                check(r <= 8 and g >= 247 and b <= 8, "thumbnail pixel (%d, %d) is %r" % (x, y, (r, g, b)))
    await ws.close()
    print("blackberry: %s; thumbnail %d bytes" % (text, len(thumb)))


class FakeServices:
    """tests/fixtures/fake_media_services.py on an ephemeral port of 127.0.0.1."""

    def __init__(self, home):
        self.log = os.path.join(home, "requests.log")
        script = os.path.join(HERE, "..", "fixtures", "fake_media_services.py")
        self.proc = subprocess.Popen(["/usr/bin/python3", script, self.log], stdout=subprocess.PIPE)
        self.base = "http://127.0.0.1:%d" % int(self.proc.stdout.readline())

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def start_desktop(binary, home, seed, services):
    """The desktop with both web services at the fake (SERVICES is the base address)."""
    return Desktop(binary, home, {"ORBALUNE_SIM_STATE": seed, "ORBALUNE_LYRICS_BASE_URL": services,
                                  "ORBALUNE_MUSIC_SEARCH_BASE_URL": services})


def asset_bytes(desktop, asset):
    status, body = desktop.http("GET", "/assets/%s?token=%s" % (asset, desktop.token))
    check(status == 200, "GET %s: %d" % (asset, status))
    return body


LRC = "[00:01.00]First line\n[00:05.50]Second line"
LINES = [{"startMs": 1000, "endMs": 5499, "text": "First line"}, {"startMs": 5500, "text": "Second line"}]


async def lyrics_and_cover(binary, home, seed, fake):
    """The online lyrics and the larger cover, then the cached file after a restart."""
    desktop = start_desktop(binary, home, seed, fake.base)
    try:
        desktop.pair()
        ws = await connect(desktop)
        state = ws.snapshot["state"]
        if state["lyrics"]["status"] != "available":
            patch = await next_raw(ws, lambda m: m.get("type") == "state.patch"
                                   and m["state"].get("lyrics", {}).get("status") == "available")
            state = json.loads(patch)["state"]
        check(state["lyrics"] == {"isAvailable": True, "status": "available", "source": "LRCLIB", "lines": LINES},
              "lyrics %r" % state["lyrics"])
        cache = os.path.join(desktop.config, "lyrics", "The Band - Song Dance.lrc")
        with open(cache) as f:
            check(f.read() == LRC, "cache file %r" % cache)

        big = bytes([3]) * 9000  # the fake's "big" picture
        big_id = reference_asset_id(big)
        if ws.snapshot["state"]["music"].get("artworkAssetId") != big_id:
            await next_raw(ws, lambda m: music_of(m) and m["state"]["music"].get("artworkAssetId") == big_id)
        check(asset_bytes(desktop, big_id) == big, "the larger cover's bytes")
        # Two more polls: still one search for this track.
        await asyncio.sleep(4.5)
        reqs = fake.requests()
        lyrics_reqs = [r for r in reqs if r["path"] == "/api/get"]
        check([r["query"] for r in lyrics_reqs] ==
              ["track_name=Song+%26+Dance&artist_name=The+Band&album_name=Best+Of&duration=216"],
              "lyrics requests %r" % lyrics_reqs)
        searches = [r for r in reqs if r["path"] == "/search"]
        check([r["query"] for r in searches] ==
              ["term=Song+%26+Dance+The+Band+Best+Of&entity=song&media=music&limit=5"], "searches %r" % searches)
        check([r["path"] for r in reqs if r["path"].startswith("/a/")] == ["/a/big/1200x1200bb.jpg"],
              "downloads %r" % reqs)
        check(all(r["agent"] == "Brisquell/0.1" for r in reqs), "user agents %r" % reqs)
        await ws.close()
    finally:
        err = stop_once(desktop)
    check(desktop.proc.returncode == 0, "desktop exit %r: %s" % (desktop.proc.returncode, err))
    check("Sanitizer" not in err and "runtime error" not in err, "sanitizer report: " + err)

    # A restart finds the cached file: it is the source and no lyrics request goes out.
    os.remove(fake.log)
    desktop = start_desktop(binary, home, seed, fake.base)
    try:
        desktop.pair()
        ws = await connect(desktop)
        lyrics = ws.snapshot["state"]["lyrics"]
        if lyrics.get("status") != "available":
            patch = await next_raw(ws, lambda m: m.get("type") == "state.patch" and "lyrics" in m["state"])
            lyrics = json.loads(patch)["state"]["lyrics"]
        check(lyrics == {"isAvailable": True, "status": "available", "source": cache, "lines": LINES},
              "lyrics after the restart %r" % lyrics)
        await asyncio.sleep(2.5)
        check(not [r for r in fake.requests() if r["path"] == "/api/get"], "a lyrics request after the restart")
        await ws.close()
    finally:
        err = stop_once(desktop)
    check(desktop.proc.returncode == 0, "desktop exit %r: %s" % (desktop.proc.returncode, err))
    print("lyrics: %d lines from LRCLIB, cover %s, then %s" % (len(LINES), big_id, cache))


def main():
    binary, scenario = sys.argv[1], sys.argv[2]
    if scenario not in SEEDS:
        fail("unknown scenario " + scenario)
    with tempfile.TemporaryDirectory() as home:
        seed = os.path.join(home, "sim.json")
        with open(seed, "w") as f:
            json.dump(SEEDS[scenario], f)
        fake = FakeServices(home)
        try:
            if scenario == "lyrics":
                asyncio.run(lyrics_and_cover(binary, home, seed, fake))
                return
            # The other scenarios: both services answer 404 to everything.
            desktop = start_desktop(binary, home, seed, fake.base + "/none")
            try:
                asyncio.run({"music": music, "volume_up": volume_up, "play_pause": play_pause,
                             "system": system,
                             "blackberry": blackberry}[scenario](desktop))
            except SystemExit:
                err = stop_once(desktop)
                print("desktop stderr:\n" + err, file=sys.stderr)
                raise
            err = stop_once(desktop)
            check(desktop.proc.returncode == 0, "desktop exit %r: %s" % (desktop.proc.returncode, err))
            check("Sanitizer" not in err and "runtime error" not in err, "sanitizer report: " + err)
        finally:
            fake.stop()


if __name__ == "__main__":
    main()
