#!/usr/bin/env python3
# A web player on python3-websockets that sends one request and reads until
# the service closes the connection, then prints the replies and the close
# code it got:
#   RESULT replies=<codes> closed=<code>
import asyncio
import json
import sys

import websockets


async def run(url, request):
    replies = []
    async with websockets.connect(url, max_size=None) as ws:
        await ws.send(request)
        try:
            async for message in ws:
                if isinstance(message, str):
                    replies.append(str(json.loads(message)["data"]["msgBody"]["code"]))
        except websockets.exceptions.ConnectionClosed:
            pass
        print("RESULT replies=%s closed=%s" % (",".join(replies), ws.close_code), flush=True)


if __name__ == "__main__":
    asyncio.run(asyncio.wait_for(run(sys.argv[1], sys.argv[2]), 30))
