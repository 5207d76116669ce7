#!/usr/bin/env python3
"""Stands between a tester and a sink and writes down every report request.

usage: request_capture.py LISTEN_ADDR LISTEN_PORT SINK_ADDR SINK_PORT OUT

Every datagram from a tester goes on to the sink, and every answer back to
the tester that asked; each datagram whose kind byte says report request is
also written to OUT, one hex line each, as it arrived.
"""

import select
import socket
import sys


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.bind((sys.argv[1], int(sys.argv[2])))
    sink = (sys.argv[3], int(sys.argv[4]))
    upstream = {}  # tester's address -> its socket towards the sink
    out = open(sys.argv[5], "w", encoding="ascii")
    while True:
        readable, _, _ = select.select([listen] + list(upstream.values()), [], [])
        for sock in readable:
            datagram, peer = sock.recvfrom(65536)
            if sock is listen:
                if len(datagram) > 5 and datagram[:4] == b"NPSK" and datagram[5] == 2:
                    out.write(datagram.hex() + "\n")
                    out.flush()
                if peer not in upstream:
                    upstream[peer] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    upstream[peer].connect(sink)
                upstream[peer].send(datagram)
            else:
                tester = next(address for address, own in upstream.items() if own is sock)
                listen.sendto(datagram, tester)


if __name__ == "__main__":
    sys.exit(main())
