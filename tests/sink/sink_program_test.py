#!/usr/bin/env python3
"""Runs nicprobe-sink on loopback and talks to it as a tester would.

usage: sink_program_test.py SINK CASE

The sink listens on port 0 of loopback addresses (the kernel picks a free
port, which the sink logs), so runs never collide. The case that needs a
second IPv6 address runs in a private network namespace (this script
re-executes itself under `unshare --net`) and skips (77) when not root.

A stalled log reader is a FIFO as the sink's standard error that the test
holds open, reads up to the listening lines, fills, and reads no more.
"""

import itertools
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from case_runner import TestFailure, check, run_case  # noqa: E402

WAIT = 20  # seconds: generous, a sanitizer build starts and runs slowly
STOP_WITHIN = 1.0  # seconds from a stop signal to the sink's end, whatever its log does
STOP_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
SYNC_SESSION = 0x5E55105E551000  # never sent data: its requests only mark a point in the stream
SYNC_NUMBERS = itertools.count(1)

HEADER = struct.Struct(">4sBBHQ")
REPORT = struct.Struct(">4sBBHQIIQQQQQQQQ")
REPORT_FIELDS = ["request", "flags", "received", "ip_bytes", "first", "last", "lost",
                 "reordered", "duplicated", "end"]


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
    """A running sink whose standard error is collected line by line.

    With stalled_log, standard error is a FIFO that is read up to the
    listening lines and then filled and left unread until resume()."""

    def __init__(self, binary, args, expect_listening=True, stalled_log=False):
        self.lines = []
        self.partial = b""
        self.lock = threading.Lock()
        self.folder = None
        if stalled_log:
            self.folder = tempfile.TemporaryDirectory()
            fifo = os.path.join(self.folder.name, "stderr")
            os.mkfifo(fifo)
            self.log = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            sink_end = os.open(fifo, os.O_WRONLY)
            self.proc = subprocess.Popen([binary] + args, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=sink_end)
            os.close(sink_end)
        else:
            self.proc = subprocess.Popen([binary] + args, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.log = self.proc.stderr.fileno()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.ports = {}
        if expect_listening:
            count = sum(1 for a in args if a.startswith("--listen")) or 2
            listening = lambda ls: len([l for l in ls if " listening on " in l]) >= count
            if stalled_log:
                deadline = time.monotonic() + WAIT
                while not listening(self.snapshot()) and time.monotonic() < deadline:
                    if not self._read_some(0.1):
                        break  # the sink has ended: wait_for says how
            else:
                self.reader.start()
            self.wait_for(listening, "listening lines")
            for line in self.snapshot():
                m = re.search(r"listening on (\[[0-9a-f:]+\]|[0-9.]+):(\d+)", line)
                if m:
                    self.ports[m.group(1)] = int(m.group(2))
        elif not stalled_log:
            self.reader.start()
        if stalled_log:
            self._fill(fifo)

    def _read_some(self, timeout):
        """Reads what the log has; False at its end."""
        ready, _, _ = select.select([self.log], [], [], timeout)
        if not ready:
            return True
        try:
            chunk = os.read(self.log, 65536)
        except BlockingIOError:
            return True
        if not chunk:
            return False
        *whole, self.partial = (self.partial + chunk).split(b"\n")
        with self.lock:
            self.lines.extend(raw.decode("utf-8", "replace") for raw in whole)
        return True

    def _read(self):
        while self._read_some(0.1):
            pass

    def _fill(self, fifo):
        """Fills the FIFO through a descriptor of the test's own: the sink's
        stays blocking, as the sink found it."""
        filler = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        try:
            for chunk in [b"filler".ljust(4095, b".") + b"\n", b"\n"]:
                while True:
                    try:
                        os.write(filler, chunk)
                    except BlockingIOError:
                        break
        finally:
            os.close(filler)

    def resume(self):
        """The stalled reader reads again."""
        self.reader.start()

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

    def stop(self, sig=signal.SIGTERM):
        """Sends sig; returns the exit status once the sink has ended."""
        return self.timed_stop(sig)[0]

    def timed_stop(self, sig=signal.SIGTERM):
        """Sends sig; returns the exit status and the seconds until the end."""
        start = time.monotonic()
        self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise TestFailure(f"{sig.name} did not end the sink: {self.snapshot()}")
        seconds = time.monotonic() - start
        if self.reader.is_alive():
            self.reader.join(timeout=WAIT)
        return status, seconds

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.reader.is_alive():
            self.reader.join(timeout=WAIT)  # the log ends with the sink
        if self.folder:
            os.close(self.log)
            self.folder.cleanup()
            self.folder = None


def finished_lines(lines):
    """session id (int) -> dict of the fields of its finished line."""
    out = {}
    for line in lines:
        m = re.search(r"finished session=([0-9a-f]{16}) (.*)$", line)
        if m:
            session = int(m.group(1), 16)
            if session in out:  # not check(): the message would be built for every line
                raise TestFailure(f"session {session:x} finished twice: {lines}")
            out[session] = dict(kv.split("=", 1) for kv in m.group(2).split())
    return out


def unexchanged_summaries(lines):
    """(sessions, sources) of each line that sums up sessions without a
    report exchange."""
    out = []
    for line in lines:
        m = re.fullmatch(r"nicprobe-sink: finished (\d+) sessions? without a report exchange, "
                         r"from (\d+) sources?", line)
        if m:
            out.append((int(m.group(1)), int(m.group(2))))
    return out


def refused_counts(lines):
    out = []
    for line in lines:
        m = re.fullmatch(r"nicprobe-sink: table full \((\d+) sessions\): (\d+) new sessions? "
                         r"refused in the last \d+\.\d s", line)
        if m:
            check(int(m.group(1)) == 65536, f"table size in {line}")
            out.append(int(m.group(2)))
    return out


def dropped_log_lines(lines):
    total = 0
    for line in lines:
        m = re.fullmatch(r"nicprobe-sink: (\d+) log lines? dropped: the log reader fell behind", line)
        if m:
            total += int(m.group(1))
    return total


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


def sync(sock):
    """Returns once the sink has taken everything sent on sock before: the
    answer to a request comes after it, and answers to other requests are
    read and passed over."""
    number = next(SYNC_NUMBERS)
    sock.send(request_v2(SYNC_SESSION, number, 0))  # version 2: answered though not counted
    while True:
        answer = sock.recv(4096)
        if answer[4] != 2:
            continue
        report = parse_report(answer, 2)
        if report["session"] == SYNC_SESSION and report["request"] == number:
            return


def random_sessions(count):
    return [s or 1 for s in struct.unpack(f">{count}Q", os.urandom(8 * count))]


def flood(sock, count, chunk=2000):
    """Junk: one 24-byte data datagram for each of count random session ids,
    in chunks the receive buffer holds."""
    sessions = random_sessions(count)
    for i in range(0, count, chunk):
        for session in sessions[i:i + chunk]:
            sock.send(data(session, 0, 24))
        sync(sock)
    return sessions


def exchanged_sessions(sock, count, chunk=100):
    """count sessions of one datagram each, each asked for its report once;
    in chunks small enough that the answers fit in the receive buffer. Each
    chunk from a loopback address of its own, as if from many routers: the
    sink answers one source only so often."""
    sessions = random_sessions(count)
    host, port = sock.getpeername()[:2]
    for n, i in enumerate(range(0, count, chunk)):
        source = client(socket.AF_INET, host, port, bind=(f"127.{100 + n // 65536}.{n // 256 % 256}.{n % 256 + 1}", 0))
        for session in sessions[i:i + chunk]:
            source.send(data(session, 0, 24))
            source.send(request(session, 1, 1))
        sync(source)
        source.close()
    return sessions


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


def case_stop_signals_log_sessions(binary):
    for sig in STOP_SIGNALS:
        stop_logs_sessions(binary, sig)


def stop_logs_sessions(binary, sig):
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
        check(sink.stop(sig) == 0, f"exit status after {sig.name}")
        finished = finished_lines(sink.snapshot())
        check(sorted(finished) == [0xa1, 0xb2, 0xc3], f"{sig.name}: finished sessions {finished}")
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
        ask(quiet, 0x1d1e, 1, 1)  # a tester's session: logged when it ends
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
        check(ask(quiet, 0x1d1e, 2, 1, version=2)["flags"] == 0, "a finished session is forgotten")
        check(sink.stop() == 0, "exit status after SIGTERM")
        final = finished_lines(sink.snapshot())
        check(final[0xb5]["datagrams"] == str(sequence), f"busy session {final.get(0xb5)}")
    finally:
        sink.kill()


def case_junk_summarised(binary):
    """Sessions that never took part in a report exchange are summed up in
    one line per expiry and at the stop, with their distinct source
    addresses; a tester's session keeps its own line."""
    sink = Sink(binary, ["--listen", "127.0.0.1:0", "--idle", "1"])
    try:
        port = sink.ports["127.0.0.1"]
        sock = client(socket.AF_INET, "127.0.0.1", port)
        junk = flood(sock, 300)
        sock.send(data(0xe1, 0))
        ask(sock, 0xe1, 1, 1)
        sink.wait_for(lambda ls: sum(n for n, _ in unexchanged_summaries(ls)) >= 300 and
                      0xe1 in finished_lines(ls), "the junk's summary and the tester's line")
        lines = sink.snapshot()
        check(sum(n for n, _ in unexchanged_summaries(lines)) == 300, f"summaries {lines}")
        check(all(sources == 1 for _, sources in unexchanged_summaries(lines)), f"one source: {lines}")
        check(not set(junk) & set(finished_lines(lines)), f"junk logged one by one: {lines}")
        check(sink.stop() == 0, "exit status after SIGTERM")
    finally:
        sink.kill()

    # At the stop: what is left, from three addresses, one of them with two ports.
    sink = Sink(binary, ["--listen", "127.0.0.1:0"])
    try:
        port = sink.ports["127.0.0.1"]
        senders = [client(socket.AF_INET, "127.0.0.1", port, bind=(address, 0))
                   for address in ["127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.3"]]
        for sock in senders:
            flood(sock, 25)
        senders[2].send(data(0xe2, 0))
        ask(senders[2], 0xe2, 1, 1)
        check(sink.stop() == 0, "exit status after SIGTERM")
        lines = sink.snapshot()
        check(unexchanged_summaries(lines) == [(100, 3)], f"summary at the stop: {lines}")
        check(list(finished_lines(lines)) == [0xe2], f"finished lines at the stop: {lines}")
    finally:
        sink.kill()


def case_table_full_summarised(binary):
    """A flood that fills the table: one line per interval with the count
    refused, and one summary of the junk instead of 65536 lines."""
    sink = Sink(binary, ["--listen", "127.0.0.1:0"])
    try:
        sock = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
        flood(sock, 65536 + 1000)
        check(sink.stop() == 0, "exit status after SIGTERM")
        lines = sink.snapshot()
        check(sum(refused_counts(lines)) == 1000, f"refused: {refused_counts(lines)}")
        check(drop_counts(lines)["table-full"] == 1000, f"drops: {drop_counts(lines)}")
        check(unexchanged_summaries(lines) == [(65536, 1)], f"summary: {unexchanged_summaries(lines)}")
        check(len(lines) < 10, f"{len(lines)} lines for a flood")
    finally:
        sink.kill()


def case_stalled_log_flood(binary):
    """With the log's reader stalled, three waves of junk, each after the one
    before has expired, then a tester: expiry goes on, the sink counts and
    answers, and SIGTERM still ends it at once, with lines queued. Were
    expiry held up by the log after the first wave, the second and third
    would fill the table."""
    sink = Sink(binary, ["--listen", "127.0.0.1:0", "--idle", "1"], stalled_log=True)
    try:
        sock = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
        sock.send(data(0xf1, 0))
        ask(sock, 0xf1, 1, 1)  # a finished line to write, besides the summaries
        for wave in range(3):
            if wave > 0:
                time.sleep(3.5)  # the idle time, an expiry tick, and room for a slow build
            flood(sock, 40000)
        tester = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
        for sequence in range(10):
            tester.send(data(0xf2, sequence))
        report = ask(tester, 0xf2, 1, 10)
        check(report["flags"] == 1 and report["received"] == 10, f"tester's report {report}")
        # Stopped once the table is nearly empty again: finishing 40000
        # sessions takes a sanitizer build alone the better part of a second.
        time.sleep(3.5)
        status, seconds = sink.timed_stop(signal.SIGTERM)
        check(status == 0, f"exit status {status} after SIGTERM")
        check(seconds < STOP_WITHIN, f"SIGTERM took {seconds:.2f} s with the log stalled")
    finally:
        sink.kill()


def case_stalled_log_signals(binary):
    """Every stop signal ends a sink whose log reader has stalled at once,
    with lines still queued."""
    for sig in STOP_SIGNALS:
        sink = Sink(binary, ["--listen", "127.0.0.1:0"], stalled_log=True)
        try:
            sock = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
            flood(sock, 2000)
            exchanged_sessions(sock, 200)
            status, seconds = sink.timed_stop(sig)
            check(status == 0, f"exit status {status} after {sig.name}")
            check(seconds < STOP_WITHIN, f"{sig.name} took {seconds:.2f} s with the log stalled")
        finally:
            sink.kill()


def case_stalled_log_drops_counted(binary):
    """More finished lines than the log's queue holds while its reader is
    stalled: once the reader reads again, every session is either logged or
    counted in a line that says how many lines were dropped."""
    sessions = 20000  # more than the queue's 16384 lines
    sink = Sink(binary, ["--listen", "127.0.0.1:0", "--idle", "1"], stalled_log=True)
    try:
        sock = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
        exchanged = exchanged_sessions(sock, sessions)
        time.sleep(3.5)  # the idle time, an expiry tick, and room for a slow build
        sink.resume()
        sink.wait_for(lambda ls: len(finished_lines(ls)) + dropped_log_lines(ls) >= sessions,
                      "every finished session logged or counted as dropped")
        lines = sink.snapshot()
        logged = finished_lines(lines)
        check(set(logged) <= set(exchanged), "finished lines of sessions never sent")
        check(len(logged) + dropped_log_lines(lines) == sessions,
              f"{len(logged)} logged and {dropped_log_lines(lines)} dropped of {sessions}")
        check(dropped_log_lines(lines) > 0, "nothing dropped")
        check(sink.stop() == 0, "exit status after SIGTERM")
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


UNVOUCHED = re.compile(r"finished (\d+) version-2 sessions? never vouched for by the cookie, from (\d+) sources?$")


def case_unvouched_summarised(binary):
    """Version-2 sessions that never showed the cookie (a spoofed sender's)
    are summed up in one line per expiry even when their requests were
    answered; a tester's vouched session keeps its own line."""
    sink = Sink(binary, ["--listen", "127.0.0.1:0", "--idle", "1"])
    try:
        sock = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
        spoofed = [0x5000 + i for i in range(500)]
        for session in spoofed:
            sock.send(data_v2(session, 0))
            sock.send(request_v2(session, 1, 1))
        tester, number, cookie = 0xf1, 0, 0
        deadline = time.monotonic() + WAIT
        sock.settimeout(0.5)
        while not cookie and time.monotonic() < deadline:  # asked again as a tester does
            number += 1
            sock.send(request_v2(tester, number, 0))
            try:
                while not cookie:
                    answer = parse_report(sock.recv(512), version=2)
                    if answer["session"] == tester:
                        cookie = answer["cookie"]
            except TimeoutError:
                pass
        check(cookie, "no cookie for the tester")
        sock.send(data_v2(tester, 0, cookie=cookie))
        sock.send(request_v2(tester, number + 1, 1, cookie=cookie))

        def summed(lines):
            return sum(int(m.group(1)) for m in (UNVOUCHED.search(line) for line in lines) if m)

        sink.wait_for(lambda ls: summed(ls) >= 500 and tester in finished_lines(ls), "the summary and the tester")
        lines = sink.snapshot()
        check(summed(lines) == 500, f"summaries: {[line for line in lines if 'vouched' in line]}")
        check(list(finished_lines(lines)) == [tester], f"finished lines {sorted(finished_lines(lines))[:5]}")
        check(sink.stop() == 0, "exit status after SIGTERM")
    finally:
        sink.kill()


NAMESPACE_CASES = {"answer_source_ipv6": case_answer_source_ipv6}
PLAIN_CASES = {
    "report_exchange": case_report_exchange,
    "address_in_use": case_address_in_use,
    "junk_unanswered": case_junk_unanswered,
    "answer_source": case_answer_source,
    "stop_signals_log_sessions": case_stop_signals_log_sessions,
    "idle_expiry": case_idle_expiry,
    "junk_summarised": case_junk_summarised,
    "unvouched_summarised": case_unvouched_summarised,
    "table_full_summarised": case_table_full_summarised,
    "stalled_log_flood": case_stalled_log_flood,
    "stalled_log_signals": case_stalled_log_signals,
    "stalled_log_drops_counted": case_stalled_log_drops_counted,
    "arguments": case_arguments,
}


def main():
    return run_case(__doc__, PLAIN_CASES, NAMESPACE_CASES)


if __name__ == "__main__":
    sys.exit(main())
