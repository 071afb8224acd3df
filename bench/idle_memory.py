#!/usr/bin/env python3
"""Resident memory of the relay per idle registered client, by size of the registration fields.

Starts the relay binary on a free loopback port; for each size, registers N clients, each in a
group of its own, whose hash, client_id and name together hold that many bytes (a quarter each
in hash and client_id, the rest in name), confirms each registration with a JSON ping, lets the
connections go idle, and reads VmRSS from /proc/PID/status. Prints one Markdown table row per
size: the growth of VmRSS per client; that growth less the growth per client for a registration
of 16 bytes of fields (the connection itself: its thread, buffers and share of malloc arenas),
measured first with the same number of clients; and that difference divided by the size of the
fields. The relay is restarted for each size.

    bench/idle_memory.py build/release/tolvane [--clients 100] [--sizes 1024,65536,1048576]
"""
import argparse
import base64
import os
import re
import socket
import struct
import subprocess
import sys
import time

READ_LIMIT = 1048576


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_relay(binary):
    for _ in range(5):
        port = free_port()
        p = subprocess.Popen([binary, "-addr", "127.0.0.1", "-port", str(port)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env={})
        line = p.stderr.readline().decode()
        if "starting on" not in line:
            p.kill()
            continue
        line = p.stderr.readline().decode()  # "[relay] starting on ..."
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                # The log is not read further; drain it so the relay never blocks on it.
                subprocess.Popen(["cat"], stdin=p.stderr, stdout=subprocess.DEVNULL)
                return p, port
            except OSError:
                time.sleep(0.05)
        p.kill()
    raise RuntimeError("relay did not start")


def frame(opcode, payload):
    key = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    mask = (key * (n // 4 + 1))[:n]
    body = (int.from_bytes(payload, "big") ^ int.from_bytes(mask, "big")).to_bytes(n, "big")
    return head + key + body


def read_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise RuntimeError("connection closed")
        out += chunk
    return out


def read_message(s):
    b0, b1 = read_exact(s, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", read_exact(s, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", read_exact(s, 8))[0]
    return b0 & 0x0F, read_exact(s, n)


def connect(port, hash_, cid, name):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    if b" 101 " not in head.split(b"\r\n")[0]:
        raise RuntimeError("handshake refused: " + head.decode(errors="replace"))
    reg = ('{"type":"register","hash":"%s","mode":"share","client_id":"%s","name":"%s"}'
           % (hash_, cid, name)).encode()
    assert len(reg) <= READ_LIMIT, len(reg)
    s.sendall(frame(1, reg))
    s.sendall(frame(1, b'{"type":"ping"}'))
    while True:
        op, data = read_message(s)
        if op == 1 and data == b'{"type":"pong"}\n':
            return s


def fields(size, i):
    """hash, client_id and name holding `size` bytes together, unique to client `i`."""
    tag = "%06d" % i
    quarter = max(size // 4, len(tag) + 1)
    hash_ = (tag + "h" * quarter)[:quarter]
    cid = (tag + "c" * quarter)[:quarter]
    name = "n" * max(size - 2 * quarter, 0)
    return hash_, cid, name


def measure(binary, size, clients, idle):
    relay, port = start_relay(binary)
    try:
        time.sleep(idle)
        before = rss_kib(relay.pid)
        socks = []
        for i in range(clients):
            socks.append(connect(port, *fields(size, i)))
        # Connections give back their idle memory after 1 s without a message.
        time.sleep(idle)
        after = rss_kib(relay.pid)
        for s in socks:
            s.close()
        return before, after
    finally:
        relay.kill()
        relay.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--clients", type=int, default=100)
    ap.add_argument("--sizes", default="1024,65536,1048448")
    ap.add_argument("--idle", type=float, default=3.0, help="seconds to wait before reading")
    a = ap.parse_args()
    print("| fields (bytes) | clients | VmRSS before (KiB) | after (KiB) | per client (KiB) "
          "| beyond the connection (KiB) | beyond the connection / fields |")
    print("|---|---|---|---|---|---|---|")
    base = None
    for size in [16] + [int(x) for x in a.sizes.split(",")]:
        before, after = measure(a.binary, size, a.clients, a.idle)
        per = (after - before) / a.clients
        if base is None:
            base = per
        extra = per - base
        print(f"| {size} | {a.clients} | {before} | {after} | {per:.0f} | {extra:.0f} | "
              f"{extra * 1024 / size:.2f} |", flush=True)


if __name__ == "__main__":
    sys.exit(main())
