"""A paired phone that keeps its WebSocket open and reads what comes, for the headless tests.

Usage: listening_phone.py PORT TOKEN
Connects to ws://127.0.0.1:PORT/ws?token=TOKEN, prints "listening" once the snapshot has come,
then reads until the connection ends (or 120 s pass). The program's pollers read only while a
device listens.
"""
import asyncio
import json
import sys

import websockets


async def main(port, token):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws?token={token}", open_timeout=10) as ws:
        while json.loads(await ws.recv()).get("type") != "state.snapshot":
            pass
        print("listening", flush=True)
        try:
            await asyncio.wait_for(ws.wait_closed(), 120)
        except asyncio.TimeoutError:
            pass


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))
