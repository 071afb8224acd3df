#!/usr/bin/python3
"""Groups behind the sharding proxy: the members of each group meet on one relay, and many
groups spread over every relay.

    shard_check.py --url wss://127.0.0.1:PORT/ws --cafile ca.pem --log A.log --log B.log ...

Opens GROUPS groups of two members at once, each member with the group's token ?g=...; in
every group the first member must hear the second join (so both reached the same relay), and
the relays' logs must show both registrations on one relay and groups on every relay.

With --stop PID (the last relay's process), that relay is then stopped: the connections of
its groups must end, the groups on the other relays must stay connected, and the stopped
relay's groups, reconnecting, must meet again on one of the remaining relays. All
connections are then closed with code 1000.
"""

import argparse
import asyncio
import hashlib
import json
import os
import re
import secrets
import signal
import ssl
import sys
import time

import websockets

GROUPS = 60
TIMEOUT = 10.0


def group_token(key):
    return hashlib.sha256(key.encode()).hexdigest()[:16]


async def member(url, ctx, key, mode, cid):
    ws = await websockets.connect(f"{url}?g={group_token(key)}", ssl=ctx,
                                  open_timeout=TIMEOUT)
    await ws.send(json.dumps({"type": "register", "hash": key, "mode": mode,
                              "client_id": cid, "name": ""}))
    await ws.send('{"type":"ping"}')
    got = await asyncio.wait_for(ws.recv(), TIMEOUT)
    if got != '{"type":"pong"}\n':
        raise AssertionError(f"{cid}: got {got!r} for its ping")
    return ws


async def group(url, ctx, run, i):
    # Fixed keys, so that the spread over the relays is the same on every run.
    key = f"shard-check-group-{i}"
    share_id, use_id = f"shard-{run}-{i}-share", f"shard-{run}-{i}-use"
    share = await member(url, ctx, key, "share", share_id)
    use = await member(url, ctx, key, "use", use_id)
    joined = await asyncio.wait_for(share.recv(), TIMEOUT)
    want = '{"type":"client_joined","client_id":"%s","mode":"use","name":""}\n' % use_id
    if joined != want:
        raise AssertionError(f"group {i}: got {joined!r}, want {want!r}")
    return share_id, use_id, [share, use]


def relay_of(logs, cid):
    """The index of the relay whose log shows `cid` registering, waiting for the line."""
    rx = re.compile(r"\[hub\] client registered: id=%s " % re.escape(cid))
    deadline = time.monotonic() + TIMEOUT
    while True:
        found = [n for n, p in enumerate(logs) if rx.search(open(p, errors="replace").read())]
        if found or time.monotonic() > deadline:
            if len(found) != 1:
                raise AssertionError(f"{cid} registered on relays {found}")
            return found[0]
        time.sleep(0.05)


def placement(logs, groups):
    """The relay of each group, checking that both members are on it."""
    where = []
    for share_id, use_id, _ in groups:
        a, b = relay_of(logs, share_id), relay_of(logs, use_id)
        if a != b:
            raise AssertionError(f"{share_id} on relay {a}, {use_id} on relay {b}")
        where.append(a)
    return where


async def still_open(ws, what):
    await ws.send('{"type":"ping"}')
    got = await asyncio.wait_for(ws.recv(), TIMEOUT)
    if got != '{"type":"pong"}\n':
        raise AssertionError(f"{what}: got {got!r} for its ping")


async def main_async(args):
    ctx = ssl.create_default_context(cafile=args.cafile)
    run = secrets.token_hex(3)
    groups = await asyncio.gather(*(group(args.url, ctx, run, i) for i in range(GROUPS)))
    where = placement(args.log, groups)
    per_relay = [where.count(n) for n in range(len(args.log))]
    if min(per_relay) == 0:
        raise AssertionError(f"groups per relay: {per_relay}")
    opened = [ws for _, _, pair in groups for ws in pair]

    if args.stop:
        last = len(args.log) - 1
        os.kill(args.stop, signal.SIGTERM)
        moved = [i for i in range(GROUPS) if where[i] == last]
        for i in moved:
            for ws in groups[i][2]:
                try:
                    await asyncio.wait_for(ws.wait_closed(), TIMEOUT)
                except asyncio.TimeoutError:
                    raise AssertionError(f"group {i}: open after its relay stopped")
        await asyncio.gather(*(still_open(ws, f"group {i}") for i in range(GROUPS)
                               if where[i] != last for ws in groups[i][2]))
        again = await asyncio.gather(*(group(args.url, ctx, run + "-again", i) for i in moved))
        now = placement(args.log, again)
        if last in now:
            raise AssertionError("a group reconnected to the stopped relay")
        opened += [ws for _, _, pair in again for ws in pair]
        print(f"shard check: {len(moved)} groups of the stopped relay met again on "
              f"{sorted(set(now))}; the other {GROUPS - len(moved)} stayed connected",
              file=sys.stderr)

    await asyncio.gather(*(ws.close(code=1000) for ws in opened))
    return per_relay


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--cafile", required=True)
    ap.add_argument("--log", action="append", required=True)
    ap.add_argument("--stop", type=int, help="process id of the relay of the last --log")
    args = ap.parse_args()
    try:
        per_relay = asyncio.run(main_async(args))
    except (AssertionError, OSError, asyncio.TimeoutError, websockets.WebSocketException) as e:
        print(f"shard check: FAILED: {e!r}", file=sys.stderr)
        return 1
    print(f"shard check: ok, {GROUPS} groups, each on one relay; per relay {per_relay}",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
