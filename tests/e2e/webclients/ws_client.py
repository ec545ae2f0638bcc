#!/usr/bin/env python3
# A web player on python3-websockets: sends the play request, answers the
# terminal's 1001 with one talk-audio packet, and prints what it received
# once the expected number of binary frames is in and the connection has
# lived through more than two keepalive intervals (the library pings every
# interval and closes with 1011 when a pong does not come within one):
#   RESULT replies=<codes> binary=<length:FNV-1a of each frame>
# or, when the connection closed before that:
#   RESULT closed <code> <reason>
import asyncio
import json
import sys

import websockets


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return "%d:%08x" % (len(data), h)


async def play(url, frames, request, talk, keepalive):
    replies, binary = [], []
    loop = asyncio.get_running_loop()
    async with websockets.connect(url, max_size=None, ping_interval=keepalive, ping_timeout=keepalive) as ws:
        opened = loop.time()
        try:
            await ws.send(request)
            async for message in ws:
                if isinstance(message, str):
                    code = json.loads(message)["data"]["msgBody"]["code"]
                    replies.append(str(code))
                    if code == 1001:
                        await ws.send(bytes.fromhex(talk))
                else:
                    binary.append(fnv1a(message))
                    if len(binary) == frames:
                        break
            await asyncio.sleep(max(0.0, opened + 2.5 * keepalive - loop.time()))
            await ws.ensure_open()
        except websockets.exceptions.ConnectionClosed as closed:
            print("RESULT closed %s %s" % (closed.code, closed.reason), flush=True)
            return
    print("RESULT replies=%s binary=%s" % (",".join(replies), ",".join(binary)), flush=True)


if __name__ == "__main__":
    url, frames, request, talk = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    keepalive = float(sys.argv[5])
    asyncio.run(asyncio.wait_for(play(url, frames, request, talk, keepalive), 30))
