#!/usr/bin/python3
"""One whole relay session between two members, driven by Python's websockets package.

A sharing member and a using member register in a fresh group; the sharing member hears the
join, sends its device list, is asked for a device and grants it; tunnel frames of up to
1 MiB go each way and are compared byte for byte; long rebuilt requests, a fragmented
message and a ping frame go through; the using member releases the device, the released
notice fans out, and both leave: the using member with close code 1000 (which the
relay must not log) and the sharing member with 4000 (which it must log).

    session.py --url ws://127.0.0.1:PORT/ws --log relay.log [--log ...] [--cafile ca.pem]
               [--origin https://host:port] [--shard]

--log names the relay's standard error (several for relays behind a proxy); --shard adds the
group token ?g=... that the sharding proxy hashes on. Exits 0 when every check passed.
"""

import argparse
import asyncio
import hashlib
import json
import os
import re
import secrets
import ssl
import sys
import time

import websockets

TIMEOUT = 10.0  # seconds for any one expected event
# Frame sizes in each direction, tunnel id included: an empty payload, small, more than one
# 64 KiB read, and exactly the relay's 1 MiB message limit.
FRAME_SIZES = [16, 1000, 65536 + 16, 1048576]


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def group_token(key):
    """The sharding token: a digest of the group key, so that the key itself never appears in
    a URL or a proxy's log."""
    return hashlib.sha256(key.encode()).hexdigest()[:16]


async def recv(ws, what):
    try:
        return await asyncio.wait_for(ws.recv(), TIMEOUT)
    except asyncio.TimeoutError:
        raise Failure(f"timed out waiting for {what}")


async def expect_text(ws, want, what):
    got = await recv(ws, what)
    check(isinstance(got, str), f"{what}: got a binary message")
    check(got == want, f"{what}: got {got!r}, want {want!r}")


async def sync(ws, what):
    """Sends a JSON "ping" and waits for the "pong": everything this connection sent before
    has then been handled by the relay."""
    await ws.send('{"type":"ping"}')
    await expect_text(ws, '{"type":"pong"}\n', f"{what}: pong")


def read_logs(paths):
    lines = []
    for p in paths:
        with open(p, encoding="utf-8", errors="replace") as f:
            lines.extend(f.read().splitlines())
    return lines


def wait_for_log(paths, pattern, what):
    deadline = time.monotonic() + TIMEOUT
    rx = re.compile(pattern)
    while True:
        for line in read_logs(paths):
            if rx.search(line):
                return line
        if time.monotonic() > deadline:
            raise Failure(f"no log line for {what} (/{pattern}/)")
        time.sleep(0.05)


async def connect(args, key):
    url = args.url + (f"?g={group_token(key)}" if args.shard else "")
    kw = {"max_size": 1 << 20, "open_timeout": TIMEOUT}
    if url.startswith("wss:"):
        kw["ssl"] = ssl.create_default_context(cafile=args.cafile)
    if args.origin:
        kw["origin"] = args.origin
    ws = await websockets.connect(url, **kw)
    # The client offers permessage-deflate; the relay negotiates no extension.
    check(ws.response_headers.get("Sec-WebSocket-Extensions") is None,
          "the relay accepted an extension")
    return ws


async def register(ws, key, mode, cid, name):
    await ws.send(json.dumps({"type": "register", "hash": key, "mode": mode,
                              "client_id": cid, "name": name}))
    await sync(ws, f"registration of {cid}")


async def session(args):
    run = secrets.token_hex(4)
    key = secrets.token_hex(16)
    share_id, use_id = f"py-share-{run}", f"py-use-{run}"
    tunnel = secrets.token_hex(8)  # 16 ASCII bytes

    share = await connect(args, key)
    await register(share, key, "share", share_id, "Python <share> & co")
    use = await connect(args, key)
    await register(use, key, "use", use_id, "Python <use> & co")
    # <, > and & are written as \u escapes, which the client's own JSON reader undoes.
    joined = ('{"type":"client_joined","client_id":"%s","mode":"use",'
              '"name":"Python \\u003cuse\\u003e \\u0026 co"}\n' % use_id)
    await expect_text(share, joined, "join notice")
    check(json.loads(joined)["name"] == "Python <use> & co", "join notice name")
    line = wait_for_log(args.log, re.escape(f"[hub] client registered: id={share_id} "), "share")
    check(f"name=Python <share> & co" in line, f"registration line: {line}")

    # The device list, with keys and spacing of the client's own, reaches the user unchanged.
    device_list = ('{ "type" : "device_list", "devices": [{"bus_id": "1-1", "dev_id": 65537,'
                   ' "speed": 3, "extra": {"nested": [1, 2, null]}}] }\n')
    await share.send(device_list)
    await expect_text(use, device_list, "device list")

    # Long requests: the relay writes a rebuilt message above 64 KiB in 64 KiB frames, and one
    # above 128 KiB as one unfinished frame and an empty last one; each arrives whole.
    for n in (100000, 300000):
        rid = "r" * n
        await use.send(json.dumps({"type": "request_device", "target_client": share_id,
                                   "bus_id": "1-1", "request_id": rid}))
        await expect_text(share, '{"bus_id":"1-1","from_client":"%s","request_id":"%s",'
                          '"target_client":"%s","type":"request_device"}\n'
                          % (use_id, rid, share_id), f"relayed request of {n} bytes")

    await use.send(json.dumps({"type": "request_device", "target_client": share_id,
                               "bus_id": "1-1", "request_id": "r1", "from_client": "forged"}))
    await expect_text(share, '{"bus_id":"1-1","from_client":"%s","request_id":"r1",'
                      '"target_client":"%s","type":"request_device"}\n' % (use_id, share_id),
                      "relayed request")

    grant = json.dumps({"type": "device_granted", "target_client": use_id, "bus_id": "1-1",
                        "tunnel_id": tunnel, "request_id": "r1", "dev_id": 65537,
                        "speed": 3})
    await share.send(grant)
    await expect_text(use, grant, "grant")
    wait_for_log(args.log, re.escape(f"[hub] tunnel created: {tunnel} (share={share_id}, "
                                     f"use={use_id}, device=1-1)"), "tunnel created")

    # Tunnel frames both ways at once, each compared byte for byte and in order.
    async def stream(src, dst, direction):
        frames = [tunnel.encode() + os.urandom(n - 16) for n in FRAME_SIZES]

        async def send_all():
            for f in frames:
                await src.send(f)

        sender = asyncio.create_task(send_all())
        for i, f in enumerate(frames):
            got = await recv(dst, f"{direction} frame {i}")
            check(isinstance(got, bytes), f"{direction} frame {i}: got text {got[:80]!r}")
            check(got == f, f"{direction} frame {i}: {len(got)} bytes differ from the "
                  f"{len(f)} sent")
        await sender

    await asyncio.gather(stream(use, share, "use->share"), stream(share, use, "share->use"))

    await use.send(json.dumps({"type": "release_device", "target_client": share_id,
                               "bus_id": "1-1"}))
    await expect_text(share, '{"bus_id":"1-1","from_client":"%s","target_client":"%s",'
                      '"type":"release_device"}\n' % (use_id, share_id), "relayed release")
    wait_for_log(args.log, re.escape(f"[hub] tunnel closed: {tunnel}"), "tunnel closed")
    # A frame on the released tunnel goes nowhere: the sharing member's next message after
    # the user's frame has been handled is its own pong.
    await use.send(tunnel.encode() + b"late")
    await sync(use, "after the late frame")
    await sync(share, "no frame after release")

    # Sent in three fragments, it reaches the user as one message.
    released = '{"type":"device_released","bus_id":"1-1"}'
    await share.send([released[:5], released[5:20], released[20:]])
    await expect_text(use, released, "released notice")

    # A WebSocket ping is answered with a pong carrying the same payload.
    pong = await share.ping(b"are you there")
    try:
        await asyncio.wait_for(pong, TIMEOUT)
    except asyncio.TimeoutError:
        raise Failure("no pong for a ping frame")

    # Close 1000: answered with 1000, the departure announced, and no log line for it.
    await use.close(code=1000)
    check(use.close_code == 1000, f"close 1000 answered with {use.close_code}")
    await expect_text(share, '{"type":"client_left","client_id":"%s"}\n' % use_id,
                      "departure notice")
    wait_for_log(args.log, re.escape(f"[hub] client unregistered: id={use_id} "), "1000 leave")
    stray = [l for l in read_logs(args.log) if f"read error from {use_id}" in l]
    check(not stray, f"close 1000 was logged: {stray}")

    # Close 4000 with a reason: answered with 4000 and logged with code and reason.
    await share.close(code=4000, reason="done here")
    check(share.close_code == 4000, f"close 4000 answered with {share.close_code}")
    wait_for_log(args.log, re.escape(f"[relay] read error from {share_id}: "
                                     "websocket: close 4000: done here") + "$", "4000 close")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--log", action="append", required=True)
    ap.add_argument("--cafile")
    ap.add_argument("--origin")
    ap.add_argument("--shard", action="store_true")
    args = ap.parse_args()
    try:
        asyncio.run(session(args))
    except (Failure, OSError, websockets.WebSocketException) as e:
        print(f"python websockets session: FAILED: {e}", file=sys.stderr)
        return 1
    print(f"python websockets {websockets.__version__} session: ok ({args.url})",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
