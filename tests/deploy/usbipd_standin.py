#!/usr/bin/python3
"""A stand-in for usbipd that exports one USB stick: it answers OP_REQ_DEVLIST with that
device and OP_REQ_IMPORT of its bus id with the device, then holds the connection, taking
whatever comes, until the other end closes it; an import of another bus id gets status 4
(no such device). Listens on 127.0.0.1:PORT, one thread per connection, and prints "ready"
once it accepts.

    usbipd_standin.py PORT
"""

import socket
import struct
import sys
import threading

VERSION = 0x0111
BUSID = b"1-1"


def device():
    """The 312-byte usbip_usb_device of the stick: bus 1, device 2, high speed."""
    return struct.pack(
        ">256s32sIIIHHHBBBBBB",
        b"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1", BUSID,
        1, 2, 3,                 # busnum, devnum, speed (USB_SPEED_HIGH)
        0x0781, 0x5567, 0x0100,  # idVendor, idProduct, bcdDevice
        0, 0, 0,                 # class, subclass, protocol: per interface
        1, 1, 1)                 # bConfigurationValue, bNumConfigurations, bNumInterfaces


def read_exactly(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def serve(conn):
    with conn:
        head = read_exactly(conn, 8)
        if head is None:
            return
        version, code, _ = struct.unpack(">HHI", head)
        if version != VERSION:
            return
        if code == 0x8005:  # OP_REQ_DEVLIST
            conn.sendall(struct.pack(">HHII", VERSION, 0x0005, 0, 1) + device() +
                         bytes([0x08, 0x06, 0x50, 0]))  # mass storage, SCSI, bulk-only
        elif code == 0x8003:  # OP_REQ_IMPORT
            busid = read_exactly(conn, 32)
            if busid is None:
                return
            if busid.rstrip(b"\0") != BUSID:
                conn.sendall(struct.pack(">HHI", VERSION, 0x0003, 4))
                return
            conn.sendall(struct.pack(">HHI", VERSION, 0x0003, 0) + device())
            while conn.recv(65536):
                pass


def main():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", int(sys.argv[1])))
    srv.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
