"""A paired phone's WebSocket, for the headless end-to-end test.

Usage: ws_client.py PORT TOKEN
Connects to ws://127.0.0.1:PORT/ws?token=TOKEN, waits for "state.snapshot", sends a text that
is not JSON and then a message of an unknown type, and prints one JSON line with what came back
for each step.
"""
import asyncio
import json
import sys

import websockets


async def next_of(ws, predicate, timeout=10):
    async def loop():
        while True:
            text = await ws.recv()
            try:
                message = json.loads(text)
            except ValueError:
                continue
            if predicate(message):
                return text

    return await asyncio.wait_for(loop(), timeout)


def error_with(code):
    return lambda m: m.get("type") == "error" and m.get("code") == code


async def main(port, token):
    result = {}
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws?token={token}", open_timeout=10) as ws:
        snapshot = await next_of(ws, lambda m: m.get("type") == "state.snapshot")
        result["snapshot"] = json.loads(snapshot)
        await ws.send("this is not JSON")
        result["bad_message"] = await next_of(ws, error_with("bad_message"))
        await ws.send(json.dumps({"type": "no.such.message"}))
        result["unknown_message"] = await next_of(ws, error_with("unknown_message"))
    print(json.dumps(result), flush=True)


asyncio.run(main(int(sys.argv[1]), sys.argv[2]))
