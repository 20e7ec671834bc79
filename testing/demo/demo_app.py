#!/usr/bin/env python3
"""The two local applications of the demo: one sends to its gateway, the other receives what
the peer gateway delivers. Datagrams carry their number; a large message travels as chunk
datagrams (12-byte little-endian header: magic 0x5502, message id, index, count, CRC-32)."""
import argparse
import os
import socket
import struct
import sys
import time
import zlib

MAGIC = 0x5502
HEADER = struct.Struct("<HHHHI")
CHUNK = 64988


def free_ports(n):
    socks = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def chunks(message, msg_id):
    crc = zlib.crc32(message)
    count = max(2, (len(message) + CHUNK - 1) // CHUNK)
    for i in range(count):
        yield HEADER.pack(MAGIC, msg_id, i, count, crc) + message[i * CHUNK:(i + 1) * CHUNK]


class Receiver:
    """Joins what a gateway delivers back into messages."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(0.05)
        self.series = {}
        self.messages = []

    def pump(self):
        try:
            while True:
                d = self.sock.recv(65536)
                self.take(d)
        except socket.timeout:
            pass

    def take(self, d):
        if len(d) < HEADER.size or struct.unpack_from("<H", d)[0] != MAGIC:
            self.messages.append((d, True))
            return
        _, msg_id, index, count, crc = HEADER.unpack_from(d)
        payload = d[HEADER.size:]
        if count == 1:
            self.messages.append((payload, zlib.crc32(payload) == crc))
            return
        parts = self.series.setdefault(msg_id, {})
        parts[index] = payload
        if len(parts) == count:
            whole = b"".join(parts[i] for i in range(count))
            del self.series[msg_id]
            self.messages.append((whole, zlib.crc32(whole) == crc))


def run(args):
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver = Receiver(args.listen)
    sent = []
    for n in range(args.datagrams):
        d = b"datagram %05d " % n + bytes((n + i) % 251 for i in range(args.size - 15))
        sent.append(d)
        sender.sendto(d, ("127.0.0.1", args.to))
        time.sleep(0.002)
        if n % 50 == 0:
            receiver.pump()
    big = os.urandom(args.message_bytes)
    sent.append(big)
    for c in chunks(big, 1):
        sender.sendto(c, ("127.0.0.1", args.to))
        time.sleep(0.001)

    # Each delivered message is saved twice with a disk flush, so a machine busy with its
    # disk is slow here; progress shows that it is moving.
    deadline = time.monotonic() + args.timeout
    next_report = time.monotonic() + 10
    while len(receiver.messages) < len(sent) and time.monotonic() < deadline:
        receiver.pump()
        if time.monotonic() >= next_report:
            print(f"  ... {len(receiver.messages)} of {len(sent)} messages so far", flush=True)
            next_report += 10
    got = receiver.messages
    print(f"sent {args.datagrams} datagrams of {args.size} bytes and one message of "
          f"{args.message_bytes} bytes ({len(list(chunks(big, 1)))} chunk datagrams)")
    print(f"arrived {len(got)} of {len(sent)} messages:")
    for i, (m, ok) in enumerate(got[:3]):
        print(f"  [{i}] {len(m)} bytes: {m[:20]!r}...")
    if len(got) > 4:
        print(f"  ... {len(got) - 4} more ...")
    if got:
        m, ok = got[-1]
        print(f"  [{len(got) - 1}] {len(m)} bytes, CRC-32 {'matches' if ok else 'MISMATCH'}")
    intact = [m for m, _ in got] == sent and all(ok for _, ok in got)
    print("every message arrived intact and in order" if intact else "DELIVERY INCOMPLETE")
    return 0 if intact else 1


def main():
    p = argparse.ArgumentParser(description=__doc__)
    sub = p.add_subparsers(dest="command", required=True)
    fp = sub.add_parser("free-ports")
    fp.add_argument("count", type=int)
    r = sub.add_parser("run")
    r.add_argument("--to", type=int, required=True, help="the sending side's gateway port")
    r.add_argument("--listen", type=int, required=True, help="where the other gateway delivers")
    r.add_argument("--datagrams", type=int, default=500)
    r.add_argument("--size", type=int, default=1000)
    r.add_argument("--message-bytes", type=int, default=5_000_000)
    r.add_argument("--timeout", type=float, default=300)
    args = p.parse_args()
    if args.command == "free-ports":
        print(" ".join(map(str, free_ports(args.count))))
        return 0
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
