#!/usr/bin/env python3
# A web player on python3-websockets: sends the play request, answers the
# terminal's 1001 with one talk-audio packet, and prints what it received
# once the expected number of binary frames is in:
#   RESULT replies=<codes> binary=<length:FNV-1a of each frame>
import asyncio
import json
import sys

import websockets


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return "%d:%08x" % (len(data), h)


async def play(url, frames, request, talk):
    replies, binary = [], []
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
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
    print("RESULT replies=%s binary=%s" % (",".join(replies), ",".join(binary)), flush=True)


if __name__ == "__main__":
    url, frames, request, talk = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    asyncio.run(asyncio.wait_for(play(url, frames, request, talk), 30))
