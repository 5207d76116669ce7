#!/usr/bin/env python3
"""A STAMP Session-Sender and Session-Reflector (RFC 8762, unauthenticated
mode, with RFC 8972's SSID), written from the RFCs for the tests alone: it
shares nothing with nicprobe's own code, so that each side is checked
against an independent reading of the packet layouts.

    stamp_peer.py reflect ADDR PORT [--stateless]   reflects until killed; prints
                                                    "reflecting on PORT" when ready
    stamp_peer.py send ADDR PORT COUNT INTERVAL     sends COUNT probes, prints one
                                                    JSON object of what came back
"""

import json
import socket
import struct
import sys
import time

NTP_UNIX = 2208988800
# Sequence, Timestamp, Error Estimate, then 30 octets MBZ (the SSID in the first two).
SENDER = struct.Struct("!IQHH28x")
# Sequence, Timestamp, Error Estimate, SSID, Receive Timestamp, Session-Sender
# Sequence, Timestamp, Error Estimate, MBZ, Session-Sender TTL, MBZ.
REFLECTOR = struct.Struct("!IQHHQIQH2xB3x")
assert SENDER.size == 44 and REFLECTOR.size == 44
ERROR_ESTIMATE = 0x0001  # not synchronised, NTP, scale 0, multiplier 1


def ntp_now():
    now = time.time()
    seconds = int(now)
    return ((seconds + NTP_UNIX) & 0xFFFFFFFF) << 32 | int((now - seconds) * 2**32)


def ntp_seconds(stamp):
    return (stamp >> 32) + (stamp & 0xFFFFFFFF) / 2**32


def sender_packet(sequence, ssid=0, size=44):
    packet = SENDER.pack(sequence, ntp_now(), ERROR_ESTIMATE, ssid)
    return packet + b"\0" * max(0, size - len(packet))


def parse_reflected(packet):
    (sequence, timestamp, error, ssid, received, s_sequence, s_timestamp, s_error,
     ttl) = REFLECTOR.unpack(packet[:44])
    return {"sequence": sequence, "timestamp": timestamp, "error": error, "ssid": ssid,
            "received": received, "sender_sequence": s_sequence,
            "sender_timestamp": s_timestamp, "sender_error": s_error, "ttl": ttl}


def reflect(address, port, stateful=True):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((address, port))
    level = socket.IPPROTO_IPV6 if family == socket.AF_INET6 else socket.IPPROTO_IP
    option = socket.IPV6_RECVHOPLIMIT if family == socket.AF_INET6 else 12  # IP_RECVTTL
    sock.setsockopt(level, option, 1)
    print(f"reflecting on {sock.getsockname()[1]}", flush=True)
    counters = {}
    while True:
        packet, ancillary, _, peer = sock.recvmsg(2048, 64)
        arrived = ntp_now()
        if len(packet) < 44:
            continue
        ttl = 255
        for cmsg_level, cmsg_type, cmsg_data in ancillary:
            if (cmsg_level, cmsg_type) in ((socket.IPPROTO_IP, socket.IP_TTL), (socket.IPPROTO_IPV6, socket.IPV6_HOPLIMIT)):
                ttl = struct.unpack("i", cmsg_data[:4])[0] & 0xFF
        sequence, timestamp, error, ssid = SENDER.unpack(packet[:44])
        key = (peer[0], peer[1], ssid)
        own = counters.get(key, 0)
        counters[key] = own + 1
        answer = REFLECTOR.pack(own if stateful else sequence, ntp_now(), ERROR_ESTIMATE, ssid,
                                arrived, sequence, timestamp, error, ttl)
        sock.sendto(answer + b"\0" * (len(packet) - len(answer)), peer)


def send(address, port, count, interval, ssid=0):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.connect((address, port))
    sock.setblocking(False)
    sent_at = {}
    answers = []
    start = time.monotonic()
    deadline = start + count * interval + 1.0
    sequence = 0
    while time.monotonic() < deadline:
        now = time.monotonic()
        if sequence < count and now >= start + sequence * interval:
            sent_at[sequence] = now
            sock.send(sender_packet(sequence, ssid))
            sequence += 1
        try:
            packet = sock.recv(2048)
        except BlockingIOError:
            time.sleep(0.001)
            continue
        back = time.monotonic()
        reflected = parse_reflected(packet)
        reflected["size"] = len(packet)
        first = sent_at.get(reflected["sender_sequence"])
        reflected["round_trip_ms"] = None if first is None else (back - first) * 1000
        answers.append(reflected)
    return {"sent": count, "answers": answers}


def main(argv):
    if len(argv) >= 3 and argv[0] == "reflect":
        reflect(argv[1], int(argv[2]), stateful="--stateless" not in argv)
        return 0
    if len(argv) == 5 and argv[0] == "send":
        print(json.dumps(send(argv[1], int(argv[2]), int(argv[3]), float(argv[4]))))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
