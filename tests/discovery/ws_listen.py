# A phone's WebSocket: connects to the URL given, prints every text message on its own line,
# then "closed <code>" when the connection ends, or "refused <status>" when the upgrade is
# refused.
import asyncio
import sys

import websockets
import websockets.exceptions as wse


def refused_status(error):
    if hasattr(error, "status_code"):  # websockets before 11
        return error.status_code
    return error.response.status_code


async def listen(url):
    try:
        ws = await websockets.connect(url, max_size=None, open_timeout=10)
    except (getattr(wse, "InvalidStatus", wse.InvalidStatusCode), wse.InvalidStatusCode) as refused:
        print("refused", refused_status(refused), flush=True)
        return
    try:
        async for message in ws:
            print(message if isinstance(message, str) else "<binary>", flush=True)
    except wse.ConnectionClosed:
        pass
    print("closed", ws.close_code, flush=True)


asyncio.run(asyncio.wait_for(listen(sys.argv[1]), 20))
