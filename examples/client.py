#!/usr/bin/python3
"""A Tolvane session from start to end, as two clients in one process.

A sharing client ("desk") and a using client ("laptop") register with the same group key;
the desk offers one device, the laptop asks for it, the desk grants it with a tunnel id,
both send a tunnel frame, the laptop releases the device and both leave.

    examples/client.py ws://127.0.0.1:8443/ws

Needs Python's websockets package (Debian: python3-websockets). Prints each step and exits
0 when the whole session went as described in docs/protocol.md.
"""

import asyncio
import json
import secrets
import sys

import websockets

TIMEOUT = 10  # seconds to wait for any one message
# The relay reads messages of up to 1 MiB but may write longer ones (see docs/protocol.md).
MAX_MESSAGE = 6 * 1024 * 1024 + 1024


def check(ok, what):
    if not ok:
        raise RuntimeError(what)


async def receive(ws, want_type=None):
    """The next message: a dict for JSON text, bytes for a tunnel frame."""
    message = await asyncio.wait_for(ws.recv(), TIMEOUT)
    if isinstance(message, bytes):
        return message
    decoded = json.loads(message)
    check(want_type is None or decoded.get("type") == want_type,
          f"expected {want_type}, got {message!r}")
    return decoded


async def register(url, group_key, mode, client_id, name):
    ws = await websockets.connect(url, max_size=MAX_MESSAGE)
    await ws.send(json.dumps({"type": "register", "hash": group_key, "mode": mode,
                              "client_id": client_id, "name": name}))
    # The relay does not acknowledge a registration; a ping's pong shows it was handled.
    await ws.send(json.dumps({"type": "ping"}))
    await receive(ws, "pong")
    print(f"{client_id}: registered as {mode}")
    return ws


async def main(url):
    group_key = secrets.token_hex(16)  # the group key itself: anyone who knows it may join
    desk = await register(url, group_key, "share", "desk", "Desk in room 7")
    laptop = await register(url, group_key, "use", "laptop", "Laptop")

    joined = await receive(desk, "client_joined")
    print(f"desk: {joined['client_id']} joined ({joined['mode']})")
    # A sharing client sends its device list whenever a using client joins.
    await desk.send(json.dumps({"type": "device_list",
                                "devices": [{"bus_id": "1-1", "product": "Scanner"}]}))

    devices = await receive(laptop, "device_list")
    bus_id = devices["devices"][0]["bus_id"]
    print(f"laptop: desk offers {bus_id}")
    await laptop.send(json.dumps({"type": "request_device", "target_client": "desk",
                                  "bus_id": bus_id, "request_id": "r-1"}))

    request = await receive(desk, "request_device")
    print(f"desk: {request['from_client']} asks for {request['bus_id']}")
    tunnel_id = secrets.token_hex(8)  # 16 bytes
    await desk.send(json.dumps({"type": "device_granted", "target_client": request["from_client"],
                                "bus_id": request["bus_id"], "tunnel_id": tunnel_id,
                                "request_id": request["request_id"]}))

    grant = await receive(laptop, "device_granted")
    print(f"laptop: granted, tunnel {grant['tunnel_id']}")

    # A tunnel frame is the 16-byte tunnel id followed by the device's traffic.
    tunnel = grant["tunnel_id"].encode()
    await laptop.send(tunnel + b"URB from the laptop")
    frame = await receive(desk)
    check(frame == tunnel + b"URB from the laptop", f"desk got {frame!r}")
    await desk.send(tunnel + b"reply from the desk")
    frame = await receive(laptop)
    check(frame == tunnel + b"reply from the desk", f"laptop got {frame!r}")
    print("desk and laptop: one frame each way")

    await laptop.send(json.dumps({"type": "release_device", "target_client": "desk",
                                  "bus_id": bus_id}))
    release = await receive(desk, "release_device")
    print(f"desk: {release['from_client']} released {release['bus_id']}")

    await laptop.close()  # close code 1000: an ordinary end
    left = await receive(desk, "client_left")
    print(f"desk: {left['client_id']} left")
    await desk.close()
    print("session complete")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} ws://HOST:PORT/ws")
    asyncio.run(main(sys.argv[1]))
