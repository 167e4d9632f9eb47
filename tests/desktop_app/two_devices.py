"""Two paired phones on one desktop, for the headless end-to-end test.

Usage: two_devices.py PORT TOKEN_A TOKEN_B STATES
Both phones connect to ws://127.0.0.1:PORT/ws and wait for their snapshot. Phone A then sends
a text that is not JSON, a message of an unknown type and STATES "gamepad.state" messages the
desktop cannot apply, and ends with a second unknown message: its answer shows that every
message before it has been handled. Then phone B asks for "blackberry.media.get", whose answer
goes to B alone and comes after everything pushed earlier. Prints one JSON line: the errors A
got, and every message B got from its snapshot up to its answer.
"""
import asyncio
import json
import sys

import websockets


async def next_of(ws, predicate, seen=None, timeout=20):
    async def loop():
        while True:
            text = await ws.recv()
            message = json.loads(text)
            if seen is not None:
                seen.append(message)
            if predicate(message):
                return message

    return await asyncio.wait_for(loop(), timeout)


def is_type(name):
    return lambda m: m.get("type") == name


async def main(port, token_a, token_b, states):
    url = f"ws://127.0.0.1:{port}/ws?token="
    result = {"a_errors": [], "b_seen": []}
    async with websockets.connect(url + token_a, open_timeout=10) as a, \
            websockets.connect(url + token_b, open_timeout=10) as b:
        await next_of(a, is_type("state.snapshot"))
        await next_of(b, is_type("state.snapshot"))

        await a.send("this is not JSON")
        await a.send(json.dumps({"type": "no.such.message"}))
        for seq in range(states):
            await a.send(json.dumps({"type": "gamepad.state", "seq": seq, "buttons": ["a"]}))
        await a.send(json.dumps({"type": "still.no.such.message"}))
        for _ in range(3):
            result["a_errors"].append(await next_of(a, is_type("error")))

        await b.send(json.dumps({"type": "blackberry.media.get"}))
        await next_of(b, is_type("blackberry.media.state"), seen=result["b_seen"])
    print(json.dumps(result), flush=True)


asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])))
