#!/usr/bin/env python3
"""Runs nicprobe-sink on loopback and talks to it as a tester would.

usage: sink_program_test.py SINK CASE

The sink listens on port 0 of loopback addresses (the kernel picks a free
port, which the sink logs), so runs never collide. The case that needs a
second IPv6 address runs in a private network namespace (this script
re-executes itself under `unshare --net`) and skips (77) when not root.
"""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

SKIP = 77
INSIDE_MARK = "NICPROBE_SINK_TEST_NETNS"
WAIT = 20  # seconds: generous, a sanitizer build starts and runs slowly

HEADER = struct.Struct(">4sBBHQ")
REPORT = struct.Struct(">4sBBHQIIQQQQQQQQ")
REPORT_FIELDS = ["request", "flags", "received", "ip_bytes", "first", "last", "lost",
                 "reordered", "duplicated", "end"]


class TestFailure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise TestFailure(what)


# --- messages, written from the wire format's table ------------------------

def header(kind, session, version=1, reserved=0):
    return HEADER.pack(b"NPSK", version, kind, reserved, session)


def data(session, sequence, size=1400):
    head = header(1, session) + struct.pack(">Q", sequence)
    return head + b"\0" * (size - len(head))


def request(session, number, sent, ip_bytes=0):
    body = header(2, session) + struct.pack(">IIQQ", number, 0, sent, ip_bytes)
    return body + b"\0" * (128 - len(body))


def fields(pairs):
    """Version 2's optional fields: tag, length, value."""
    return b"".join(bytes([tag, len(value)]) + value for tag, value in pairs)


COOKIE = 1


def data_v2(session, sequence, cookie=0, size=1400):
    head = header(1, session, version=2) + struct.pack(">Q", sequence)
    if cookie:
        head += fields([(COOKIE, struct.pack(">Q", cookie))])
    return head + b"\0" + b"\xee" * (size - len(head) - 1)


def request_v2(session, number, sent, ip_bytes=0, flags=0, cookie=0, extra=()):
    body = header(2, session, version=2) + struct.pack(">IIQQ", number, flags, sent, ip_bytes)
    pairs = list(extra) + ([(COOKIE, struct.pack(">Q", cookie))] if cookie else [])
    body += fields(pairs)
    return body + b"\0" * (max(128, len(body)) - len(body))


def parse_report(answer, version=1):
    size = len(answer)
    check(size == REPORT.size if version == 1 else REPORT.size <= size <= 256,
          f"a version-{version} report of {size} bytes: {answer!r}")
    values = REPORT.unpack(answer[:REPORT.size])
    check(values[:4] == (b"NPSK", version, 3, 0), f"bad report header {values[:4]}")
    report = dict(zip(["session"] + REPORT_FIELDS, values[4:]))
    report["cookie"] = 0
    rest = answer[REPORT.size:]
    while rest and rest[0] != 0:
        tag, length = rest[0], rest[1]
        if tag == COOKIE:
            report["cookie"] = struct.unpack(">Q", rest[2:2 + length])[0]
        rest = rest[2 + length:]
    return report


# --- the program under test -------------------------------------------------

class Sink:
    """A running sink whose standard error is collected line by line."""

    def __init__(self, binary, args, expect_listening=True):
        self.proc = subprocess.Popen([binary] + args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.ports = {}
        if expect_listening:
            count = sum(1 for a in args if a.startswith("--listen")) or 2
            self.wait_for(lambda ls: len([l for l in ls if " listening on " in l]) >= count,
                          "listening lines")
            for line in self.snapshot():
                m = re.search(r"listening on (\[[0-9a-f:]+\]|[0-9.]+):(\d+)", line)
                if m:
                    self.ports[m.group(1)] = int(m.group(2))

    def _read(self):
        for raw in self.proc.stderr:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def wait_for(self, predicate, what, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not predicate(self.snapshot()):
            check(self.proc.poll() is None or predicate(self.snapshot()),
                  f"sink exited ({self.proc.returncode}) waiting for {what}: {self.snapshot()}")
            check(time.monotonic() < deadline, f"no {what} after {timeout} s: {self.snapshot()}")
            time.sleep(0.02)

    def stop(self):
        """SIGTERM; returns the exit status once it has ended."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise TestFailure(f"SIGTERM did not end the sink: {self.snapshot()}")
        self.reader.join(timeout=WAIT)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def finished_lines(lines):
    """session id (int) -> dict of the fields of its finished line."""
    out = {}
    for line in lines:
        m = re.search(r"finished session=([0-9a-f]{16}) (.*)$", line)
        if m:
            session = int(m.group(1), 16)
            check(session not in out, f"session {session:x} finished twice: {lines}")
            out[session] = dict(kv.split("=", 1) for kv in m.group(2).split())
    return out


def drop_counts(lines):
    for line in lines:
        if line.startswith("nicprobe-sink: dropped "):
            return {k: int(v) for k, v in (kv.split("=") for kv in line.split()[2:])}
    raise TestFailure(f"no drop line: {lines}")


def client(family, host, port, bind=None):
    sock = socket.socket(family, socket.SOCK_DGRAM)
    if bind:
        sock.bind(bind)
    sock.connect((host, port))
    sock.settimeout(WAIT)
    return sock


def ask(sock, session, number, sent, version=1, **v2):
    """Sends a report request and returns the report."""
    question = request(session, number, sent) if version == 1 else request_v2(session, number, sent, **v2)
    sock.send(question)
    answer = sock.recv(4096)
    check(len(answer) <= len(question), "an answer larger than its request")
    report = parse_report(answer, version)
    check(report["session"] == session and report["request"] == number,
          f"a report for another request: {report}")
    return report


def nothing_more(sock, seconds=0.5):
    sock.settimeout(seconds)
    try:
        extra = sock.recv(4096)
    except socket.timeout:
        return
    raise TestFailure(f"an unexpected datagram came back: {extra!r}")


# --- cases ------------------------------------------------------------------

def case_report_exchange(binary):
    sink = Sink(binary, ["--listen", "127.0.0.1:0", "--listen", "[::1]:0"])
    try:
        for family, host, ip_overhead, session in [(socket.AF_INET, "127.0.0.1", 28, 0x0123456789abcdef),
                                                   (socket.AF_INET6, "[::1]", 48, 0xfedcba9876543210)]:
            sock = client(family, host.strip("[]"), sink.ports[host])
            # 0..99 with 50 lost, 10 and 11 swapped, 20 twice; sent says 102.
            order = [s for s in range(100) if s != 50]
            order[10], order[11] = order[11], order[10]
            order.insert(30, 20)
            for s in order:
                sock.send(data(session, s, 1000))
            report = ask(sock, session, 1, 102)
            expected = {"flags": 1, "received": 99, "ip_bytes": 99 * (1000 + ip_overhead),
                        "lost": 3, "reordered": 1, "duplicated": 1, "end": 100}
            got = {k: report[k] for k in expected}
            check(got == expected, f"{host}: report {got}, expected {expected}")
            check(report["last"] >= report["first"] > 0, f"{host}: arrival times {report}")
            # A later request with the same counts: same figures, its own number.
            again = ask(sock, session, 2, 102)
            check(again["received"] == 99 and again["lost"] == 3, f"{host}: second report {again}")
            # A session the sink never saw: a version-1 tester takes any
            # answer for the truth and gets none; a version-2 one gets zeros,
            # the flag clear, and the cookie that admits its session.
            sock.send(request(session ^ 1, 7, 500))
            nothing_more(sock)
            sock.settimeout(WAIT)
            unknown = ask(sock, session ^ 1, 8, 500, version=2)
            check(all(unknown[k] == 0 for k in REPORT_FIELDS if k != "request"),
                  f"{host}: report for an unknown session {unknown}")
            check(unknown["cookie"] != 0, f"{host}: no cookie in {unknown}")
            # Version 2 from there: data that shows the cookie, then the final
            # request, whose answer has the counts and the same cookie.
            for s in range(10):
                sock.send(data_v2(session ^ 1, s, unknown["cookie"] if s < 5 else 0, 700))
            final = ask(sock, session ^ 1, 9, 10, version=2, flags=1, cookie=unknown["cookie"],
                        extra=[(0x7e, b"a later field")])
            got = {k: final[k] for k in ("flags", "received", "ip_bytes", "lost", "cookie")}
            expected = {"flags": 1, "received": 10, "ip_bytes": 10 * (700 + ip_overhead), "lost": 0,
                        "cookie": unknown["cookie"]}
            check(got == expected, f"{host}: version-2 report {got}, expected {expected}")
            sock.close()
        check(sink.stop() == 0, "exit status after SIGTERM")
    finally:
        sink.kill()


def case_address_in_use(binary):
    first = Sink(binary, ["--listen", "127.0.0.1:0", "--listen", "[::]:0"])
    try:
        v4, v6 = first.ports["127.0.0.1"], first.ports["[::]"]
        for address in [f"127.0.0.1:{v4}", f"0.0.0.0:{v4}", f"[::]:{v6}", f"[::1]:{v6}"]:
            proc = subprocess.run([binary, "--listen", address], stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=WAIT)
            err = proc.stderr.decode()
            check(proc.returncode != 0, f"a second sink on {address} started: {err}")
            check("address in use" in err and address in err,
                  f"second sink on {address}: message {err!r}")
        # [::] takes IPv6 only: IPv4's wildcard on the same port is free.
        beside = Sink(binary, ["--listen", f"0.0.0.0:{v6}"])
        check(beside.stop() == 0, "the IPv4 sink beside [::] did not stop cleanly")
        check(first.stop() == 0, "exit status after SIGTERM")
    finally:
        first.kill()


def case_junk_unanswered(binary):
    sink = Sink(binary, ["--listen", "127.0.0.1:0"])
    try:
        sock = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
        session = 0x5151
        sock.send(data(session, 0))
        good = request(session, 1, 1)
        junk = {
            "magic": [b"GET / HTTP/1.0\r\n\r\n", b"\xff" * 128],
            "short": [b"", b"NPSK\x01\x02"],
            "version": [header(2, session, version=3) + good[16:], header(2, session, version=0) + good[16:]],
            "kind": [header(9, session) + good[16:],
                     header(3, session) + b"\0" * 72],  # a report: nothing the sink takes
            "reserved": [header(2, session, reserved=1) + good[16:], good[:127] + b"\x01"],
            "zero-session": [request(0, 1, 1)],
            "length": [good[:127], good + b"\0", good + b"\0" * 1000, data(session, 1)[:20]],
        }
        for datagrams in junk.values():
            for d in datagrams:
                sock.send(d)
        report = ask(sock, session, 1, 1)  # the first and only answer
        check(report["received"] == 1, f"junk was counted as data: {report}")
        nothing_more(sock)
        check(sink.stop() == 0, "exit status after SIGTERM")
        drops = drop_counts(sink.snapshot())
        for reason, datagrams in junk.items():
            check(drops[reason] == len(datagrams), f"{reason}: {drops[reason]} dropped, "
                                                   f"sent {len(datagrams)}: {drops}")
    finally:
        sink.kill()


def answers_from(binary, wildcard, family, target):
    """The sink listens on the wildcard; a request sent to target must be
    answered from target, which a connected client insists on."""
    sink = Sink(binary, ["--listen", wildcard])
    try:
        port = list(sink.ports.values())[0]
        sock = socket.socket(family, socket.SOCK_DGRAM)
        sock.settimeout(WAIT)
        sock.sendto(data(77, 0), (target, port))
        sock.sendto(request(77, 1, 1), (target, port))
        answer, source = sock.recvfrom(4096)
        check(source[0] == target and source[1] == port,
              f"request to {target}:{port} answered from {source}")
        check(parse_report(answer)["received"] == 1, "report")
        connected = client(family, target, port)
        connected.send(request(77, 2, 1))
        check(parse_report(connected.recv(4096))["request"] == 2, "connected client's report")
        check(sink.stop() == 0, "exit status after SIGTERM")
    finally:
        sink.kill()


def case_answer_source(binary):
    answers_from(binary, "0.0.0.0:0", socket.AF_INET, "127.0.0.2")


def case_answer_source_ipv6(binary):
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "-6", "addr", "add", "fd00:5::2/128", "dev", "lo", "nodad")
    answers_from(binary, "[::]:0", socket.AF_INET6, "fd00:5::2")


def case_sigterm_logs_sessions(binary):
    sink = Sink(binary, ["--listen", "127.0.0.1:0", "--listen", "[::1]:0"])
    try:
        v4 = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
        v6 = client(socket.AF_INET6, "::1", sink.ports["[::1]"])
        # Two halves, the second sent 0.1 s after the first was counted: the
        # arrival window is at least that long.
        for s in range(5):
            v4.send(data(0xa1, s))
        ask(v4, 0xa1, 1, 5)
        time.sleep(0.1)
        for s in range(5, 10):
            v4.send(data(0xa1, s))
        for s in range(20):
            v6.send(data(0xb2, s, 500))
        # A peer whose NAT binding changes mid-run: two source ports, one session.
        # Each source port may be read by another receiving thread, so the
        # first half is known counted before the second is sent.
        moved = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
        for s in range(5):
            v4.send(data(0xc3, s))
        ask(v4, 0xc3, 1, 5)
        for s in range(5, 8):
            moved.send(data(0xc3, s))
        report = ask(moved, 0xc3, 2, 8)
        check(report["received"] == 8, f"rebinding peer's report {report}")
        ask(v6, 0xb2, 1, 20)  # everything queued before it has been counted
        ask(v4, 0xa1, 2, 12)
        check(sink.stop() == 0, "exit status after SIGTERM")
        finished = finished_lines(sink.snapshot())
        check(sorted(finished) == [0xa1, 0xb2, 0xc3], f"finished sessions {finished}")
        expect = {0xa1: ("10", "14280", "2"), 0xb2: ("20", str(20 * 548), "0"),
                  0xc3: ("8", str(8 * 1428), "0")}
        for session, (datagrams, ip_bytes, lost) in expect.items():
            f = finished[session]
            check((f["datagrams"], f["bytes"], f["lost"]) == (datagrams, ip_bytes, lost),
                  f"session {session:x}: {f}")
        check(finished[0xc3]["peer"] == f"127.0.0.1:{moved.getsockname()[1]}",
              f"the rebinding peer's latest address: {finished[0xc3]}")
        check(finished[0xb2]["peer"].startswith("[::1]:"), f"IPv6 peer {finished[0xb2]}")
        rate = re.fullmatch(r"(\d+\.\d\d)Mbit/s", finished[0xa1]["rate"])
        check(rate and 0 < float(rate.group(1)) <= 14280 * 8 / 0.1 / 1e6,
              f"rate over a window of at least 0.1 s: {finished[0xa1]}")
    finally:
        sink.kill()


def case_idle_expiry(binary):
    sink = Sink(binary, ["--listen", "127.0.0.1:0", "--idle", "2"])
    try:
        quiet = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
        busy = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
        quiet.send(data(0x1d1e, 0))
        started = time.monotonic()
        # The busy session keeps sending (a request counts too), never quiet
        # for a tenth of the idle time, for more than twice the idle time.
        sequence = 0
        while time.monotonic() - started < 4.5:
            busy.send(data(0xb5, sequence))
            sequence += 1
            time.sleep(0.2)
            ask(busy, 0xb5, sequence, sequence)
        sink.wait_for(lambda ls: 0x1d1e in finished_lines(ls), "finished line of the idle session")
        check(0xb5 not in finished_lines(sink.snapshot()), "the busy session was finished")
        check(ask(quiet, 0x1d1e, 1, 1, version=2)["flags"] == 0, "a finished session is forgotten")
        check(sink.stop() == 0, "exit status after SIGTERM")
        final = finished_lines(sink.snapshot())
        check(final[0xb5]["datagrams"] == str(sequence), f"busy session {final.get(0xb5)}")
    finally:
        sink.kill()


def case_arguments(binary):
    for args in [["--listen"], ["--listen", "localhost:9"], ["--listen", "::1"],
                 ["--listen", "127.0.0.1:70000"], ["--idle", "0"], ["--bogus"], ["9"]]:
        proc = subprocess.run([binary] + args, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=WAIT)
        err = proc.stderr.decode()
        check(proc.returncode == 2, f"{args}: status {proc.returncode}")
        check(err.startswith("nicprobe-sink: ") and "usage:" in err, f"{args}: message {err!r}")
    proc = subprocess.run([binary, "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=WAIT)
    check(proc.returncode == 0 and b"--listen" in proc.stdout, f"--help: {proc}")


def sh(*command):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, capture_output=True)


NAMESPACE_CASES = {"answer_source_ipv6": case_answer_source_ipv6}
PLAIN_CASES = {
    "report_exchange": case_report_exchange,
    "address_in_use": case_address_in_use,
    "junk_unanswered": case_junk_unanswered,
    "answer_source": case_answer_source,
    "sigterm_logs_sessions": case_sigterm_logs_sessions,
    "idle_expiry": case_idle_expiry,
    "arguments": case_arguments,
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in {**NAMESPACE_CASES, **PLAIN_CASES}:
        print(__doc__, file=sys.stderr)
        return 2
    binary, case = os.path.abspath(sys.argv[1]), sys.argv[2]
    try:
        if case in PLAIN_CASES:
            PLAIN_CASES[case](binary)
        elif os.environ.get(INSIDE_MARK) != "1":
            if os.geteuid() != 0:
                print(f"SKIP {case}: needs root to create a network namespace")
                return SKIP
            probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
            if probe.returncode != 0:
                print(f"SKIP {case}: cannot create a network namespace: {probe.stderr!r}")
                return SKIP
            env = dict(os.environ, **{INSIDE_MARK: "1"})
            return subprocess.run(["unshare", "--net", sys.executable, __file__, binary, case],
                                  env=env).returncode
        else:
            NAMESPACE_CASES[case](binary)
    except TestFailure as failure:
        print(f"FAIL {case}: {failure}")
        return 1
    print(f"PASS {case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
