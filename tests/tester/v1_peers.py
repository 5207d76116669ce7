#!/usr/bin/env python3
"""A tester and a sink of the wire format's first version, as deployed before
version 2: the peers a new tester and a new sink must keep working with.

usage: v1_peers.py sink ADDR PORT [count|zeros|impossible]
       v1_peers.py tester NIC ADDR PORT DATAGRAMS

The sink counts version-1 data and answers version-1 requests; a datagram of
any other version is junk to it. "zeros" answers every request as it answered
a session it did not count (zeros, no flag), "impossible" with more received
than sent. The tester asks before its first data, sends DATAGRAMS data
datagrams out of NIC at about 20 Mbit/s, then asks for the final counts up to
8 times, and prints what it heard as JSON.
"""

import json
import socket
import struct
import sys
import time

HEADER = struct.Struct(">4sBBHQ")
REPORT = struct.Struct(">4sBBHQIIQQQQQQQQ")
KNOWN = 1


def header(kind, session):
    return HEADER.pack(b"NPSK", 1, kind, 0, session)


def request(session, number, sent, ip_bytes):
    body = header(2, session) + struct.pack(">IIQQ", number, 0, sent, ip_bytes)
    return body + b"\0" * (128 - len(body))


def report(session, number, flags, counts):
    received, ip_bytes, first, last, lost, end = counts
    return REPORT.pack(b"NPSK", 1, 3, 0, session, number, flags, received, ip_bytes, first, last, lost, 0, 0, end)


def sink(address, port, behaviour):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    sessions = {}  # id -> [distinct sequences, ip bytes, first ns, last ns]
    while True:
        datagram, peer = sock.recvfrom(2048)
        if len(datagram) < 16:
            continue
        magic, version, kind, reserved, session = HEADER.unpack(datagram[:16])
        if magic != b"NPSK" or version != 1 or reserved != 0 or session == 0:
            continue
        now = time.monotonic_ns()
        if kind == 1 and len(datagram) >= 24:
            sequence = struct.unpack(">Q", datagram[16:24])[0]
            seen = sessions.setdefault(session, [set(), 0, now, now])
            if sequence not in seen[0]:
                seen[0].add(sequence)
                seen[1] += len(datagram) + 28
            seen[3] = now
        elif kind == 2 and len(datagram) == 128:
            number, _, sent, ip_sent = struct.unpack(">IIQQ", datagram[16:40])
            seen = sessions.get(session)
            if behaviour == "zeros" or seen is None:
                answer = report(session, number, 0, (0, 0, 0, 0, 0, 0))
            elif behaviour == "impossible":
                answer = report(session, number, KNOWN, (sent + 10, ip_sent * 2, seen[2], seen[3], 0, sent + 10))
            else:
                end = max(seen[0]) + 1
                received = len(seen[0])
                answer = report(session, number, KNOWN,
                                (received, seen[1], seen[2], seen[3], max(sent, end) - received, end))
            sock.sendto(answer, peer)


def tester(nic, address, port, datagrams):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, nic.encode())
    sock.connect((address, port))
    session = int.from_bytes(struct.pack(">Q", time.monotonic_ns() | 1), "big")
    heard = []

    def ask(number, sent, wait):
        sock.send(request(session, number, sent, sent * 1428))
        sock.settimeout(wait)
        try:
            answer = sock.recv(4096)
        except socket.timeout:
            return None
        values = REPORT.unpack(answer) if len(answer) == REPORT.size else None
        return None if values is None else dict(zip(
            ["magic", "version", "kind", "reserved", "session", "request", "flags", "received", "ip_bytes",
             "first", "last", "lost", "reordered", "duplicated", "end"], values))

    first = ask(1, 0, 0.3)
    payload = b"\0" * (1400 - 24)
    for sequence in range(datagrams):
        sock.send(header(1, session) + struct.pack(">Q", sequence) + payload)
        if sequence % 32 == 31:
            time.sleep(0.018)  # about 20 Mbit/s
    final = None
    for attempt in range(8):
        final = ask(2 + attempt, datagrams, 0.25)
        if final:
            break
    for value in (first, final):
        if value:
            value.pop("magic")
    heard = {"first": first, "final": final, "sent": datagrams}
    print(json.dumps(heard))


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "sink":
        sink(sys.argv[2], int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else "count")
    elif len(sys.argv) == 6 and sys.argv[1] == "tester":
        tester(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
