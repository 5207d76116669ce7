#!/usr/bin/env python3
"""nicprobe-sink --http under attack, against a real sink and record: slow
senders and slow readers, password guesses, many query arguments, a record
that is slow to read or gone. The attackers use loopback addresses of their
own (127.0.1.0/24 and up), in a network namespace of the case's own, so
per-address limits apply to them as to hosts.

usage: http_attack_test.py SINK CASE
"""

import base64
import os
import random
import re
import selectors
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_server  # noqa: E402
from http_test import COLUMNS, NOW_MS, Served, make_record, promtool, samples, tls_files  # noqa: E402
from sink_program_test import WAIT, check, run_case  # noqa: E402

MINUTE = 60_000


def own_loopback():
    """The namespace of the case's own starts with its loopback down."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def add_links(db, count, rows_each=1, version=2, delivered=95e6, prefix="bulk"):
    """count more links, rows_each rows apiece, the newest a minute ago."""
    with sqlite3.connect(db) as conn:
        session = 1 << 50 | version << 44 | count
        values = []
        for link in range(count):
            box_id = f"{prefix}{link}" if version == 2 else ""
            peer = f"10.{link >> 16 & 255}.{link >> 8 & 255}.{link & 255}:4000"
            for age in reversed(range(rows_each)):  # oldest first, as sinks write them
                session += 1
                end = NOW_MS - MINUTE - age * 10 * MINUTE
                values.append(["synth", session, end - 2000, end, f"box {prefix}{link}" if version == 2 else "",
                               box_id, "eth0" if version == 2 else "", 100_000_000, 2000, 100, 142_800, 100,
                               142_800, 0, 0, 0, delivered, 0.0, peer, version, 0, "final", 0])
        conn.executemany(f"INSERT INTO results ({','.join(COLUMNS)}) VALUES ({','.join('?' * len(COLUMNS))})",
                         values)


def timed_get(served, path, **kwargs):
    start = time.monotonic()
    status, headers, body = served.get(path, **kwargs)
    return status, time.monotonic() - start, body


class RealClient(threading.Thread):
    """Asks for a page every 0.3 s until told to stop; keeps each answer's time."""

    def __init__(self, served, path="/api/overview", **kwargs):
        super().__init__(daemon=True)
        self.served, self.path, self.kwargs = served, path, kwargs
        self.answers = []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                status, took, _ = timed_get(self.served, self.path, **self.kwargs)
            except OSError as error:
                status, took = repr(error), WAIT
            self.answers.append((status, took))
            self.done.wait(0.3)

    def finish(self):
        self.done.set()
        self.join(WAIT)
        return self.answers


def case_slowloris(binary):
    """300 connections from 10 addresses, a header byte every 2-4 s: each is
    cut 10 s after its first byte, and a real client is answered within 2 s
    throughout."""
    own_loopback()
    with tempfile.TemporaryDirectory() as folder:
        db = make_record(binary, folder)
        served = Served(binary, db)
        selector = selectors.DefaultSelector()
        opened = {}
        try:
            real = RealClient(served)
            real.start()
            for i in range(300):
                sock = socket.create_connection(("127.0.0.1", served.port), timeout=WAIT,
                                                source_address=(f"127.0.1.{1 + i % 10}", 0))
                sock.sendall(b"GET /api/overview HTTP/1.1\r\nHost: x\r\n")
                sock.setblocking(False)
                opened[sock] = [time.monotonic(), time.monotonic() + random.uniform(2, 4), None]
                selector.register(sock, selectors.EVENT_READ)
            end = time.monotonic() + 14
            while time.monotonic() < end:
                for key, _ in selector.select(timeout=0.1):
                    try:
                        chunk = key.fileobj.recv(4096)
                    except OSError:
                        chunk = b""
                    if not chunk:
                        opened[key.fileobj][2] = time.monotonic()
                        selector.unregister(key.fileobj)
                now = time.monotonic()
                for sock, state in opened.items():
                    if state[2] is None and now >= state[1]:
                        try:
                            sock.send(b"X")
                        except OSError:
                            pass
                        state[1] = now + random.uniform(2, 4)
            answers = real.finish()
            served.stop()
        finally:
            for sock in opened:
                sock.close()
            served.close()
    lived = [state[2] - state[0] if state[2] else None for state in opened.values()]
    held = [t for t in lived if t is None or t > 11.5]
    check(not held, f"{len(held)} of 300 slow connections lived past 11.5 s: {sorted(map(str, held))[:5]}")
    slow = [a for a in answers if a[0] != 200 or a[1] > 2]
    check(len(answers) >= 20 and not slow, f"real client: {len(answers)} answers, slow or failed: {slow[:5]}")
    print(f"slowloris: 300 connections cut after {min(lived):.1f}..{max(lived):.1f} s; real client "
          f"{len(answers)} answers, slowest {max(a[1] for a in answers):.3f} s")


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="utf-8") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def case_slow_readers(binary):
    """250 connections that ask for a big overview and read nothing: the body
    is shared, so the sink grows by much less than 250 copies of it."""
    own_loopback()
    with tempfile.TemporaryDirectory() as folder:
        db = make_record(binary, folder)
        add_links(db, 4000)
        served = Served(binary, db)
        readers = []
        try:
            status, _, body = served.get("/api/overview")
            check(status == 200, f"overview: {status}")
            size = len(body)
            time.sleep(1.5)
            before = rss_kib(served.sink.proc.pid)
            for i in range(250):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.bind((f"127.0.2.{1 + i % 10}", 0))
                sock.settimeout(WAIT)
                sock.connect(("127.0.0.1", served.port))
                sock.sendall(b"GET /api/overview HTTP/1.1\r\nHost: x\r\n\r\n")
                readers.append(sock)
            time.sleep(3)  # past a refresh of the fleet: new bodies, the old ones still being sent
            during = rss_kib(served.sink.proc.pid)
            status, took, _ = timed_get(served, "/api/overview")
            check(status == 200 and took < 2, f"a real client beside the slow readers: {status} in {took:.2f} s")
            alive = sum(1 for sock in readers if sock.recv(1, socket.MSG_PEEK))
            served.stop()
        finally:
            for sock in readers:
                sock.close()
            served.close()
    growth = (during - before) / 1024
    copies = 250 * size / 2**20
    print(f"slow readers: overview {size / 1024:.0f} KiB, 250 readers ({alive} connected): RSS {before / 1024:.0f}"
          f" -> {during / 1024:.0f} MiB (+{growth:.1f} MiB; 250 copies would be {copies:.0f} MiB)")
    check(alive == 250, f"{alive} of 250 slow readers still connected")
    # Shared, not copied: a tenth of what 250 copies would take, at most (the
    # bodies of two reads of the fleet in their codings, the fleet behind
    # them, 250 threads' stacks and buffers; +51 MiB for an overview of
    # 2.5 MiB on this VM).
    check(growth < copies / 10, f"the sink grew by {growth:.1f} MiB under 250 slow readers ({copies:.0f} MiB for copies)")


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}


def case_password_guesses(binary):
    """Guesses from 20 addresses as fast as they are answered: a right
    password, known or new, is answered within 1 s throughout, and the
    guesses are throttled."""
    own_loopback()
    with tempfile.TemporaryDirectory() as folder:
        db = make_record(binary, folder)
        cert, key, users = tls_files(folder, [("ops", "right horse"), ("late", "battery staple")])
        served = Served(binary, db, "--http-tls-cert", cert, "--http-tls-key", key, "--http-users", users)
        context = ssl.create_default_context(cafile=cert)
        stop = threading.Event()
        guesses = []

        def guess(source):
            n = 0
            while not stop.is_set():
                n += 1
                try:
                    status = served.get("/metrics", headers=basic("ops", f"guess {n}"), context=context,
                                        source=source)[0]
                except OSError:
                    status = 0
                guesses.append(status)

        try:
            status, took, _ = timed_get(served, "/metrics", headers=basic("ops", "right horse"), context=context)
            check(status == 200, f"right password before the guesses: {status}")
            threads = [threading.Thread(target=guess, args=(f"127.0.3.{1 + i % 20}",), daemon=True)
                       for i in range(40)]
            start = time.monotonic()
            for thread in threads:
                thread.start()
            time.sleep(2)
            right = RealClient(served, "/metrics", headers=basic("ops", "right horse"), context=context)
            right.start()
            time.sleep(3)
            late = timed_get(served, "/metrics", headers=basic("late", "battery staple"), context=context)
            time.sleep(3)
            answers = right.finish()
            stop.set()
            for thread in threads:
                thread.join(WAIT)
            seconds = time.monotonic() - start
            wrong = timed_get(served, "/metrics", headers=basic("ops", "wrong"), context=context)
            served.stop()
        finally:
            stop.set()
            served.close()
    slow = [a for a in answers if a[0] != 200 or a[1] > 1]
    print(f"password guesses: {len(guesses)} in {seconds:.1f} s from 20 addresses ({len(guesses) / seconds:.0f}/s, "
          f"statuses {sorted(set(guesses))}); right password {len(answers)} answers, slowest "
          f"{max(a[1] for a in answers):.3f} s; a new right password {late[1]:.3f} s")
    check(all(status == 401 for status in guesses), f"a guess answered otherwise: {sorted(set(guesses))}")
    check(len(answers) >= 10 and not slow, f"right password during the guesses: slow or failed {slow[:5]}")
    check(late[0] == 200 and late[1] < 1, f"a right password not seen before: {late[0]} in {late[1]:.3f} s")
    check(wrong[0] == 401, f"a wrong password from a source that did not guess: {wrong[0]}")


def case_many_arguments(binary):
    """700 query arguments: 414 at once, not a held connection; 60 are fine."""
    with tempfile.TemporaryDirectory() as folder:
        db = make_record(binary, folder)
        served = Served(binary, db)
        try:
            results = {}
            for count in (60, 700, 5000):
                query = "&".join(f"a{i}=1" for i in range(count))
                start = time.monotonic()
                status, _, body = served.get(f"/api/overview?{query}")
                results[count] = (status, time.monotonic() - start, body)
            status, _, _ = served.get("/api/link?box_id=c1&link=eth0&" + "&".join(f"x{i}=1" for i in range(70)))
            served.stop()
        finally:
            served.close()
    check(results[60][0] == 200, f"60 arguments: {results[60][:2]}")
    for count in (700, 5000):
        got, took, body = results[count]
        # Past 32 KiB, the URL is too long for libmicrohttpd itself, which says so.
        check(got == 414 and took < 1 and (count > 1000 or b"too many query arguments" in body),
              f"{count} arguments: {got} in {took:.2f} s: {body[:100]!r}")
    check(status == 414, f"a link's series with 72 arguments: {status}")


def leaks(body, server):
    """What of the database's address a body gives away."""
    text = body.decode(errors="replace")
    found = [word for word in (server.socket_dir, "postgresql:", "host=", "port=", f"{server.port}", "user=")
             if word in text]
    if re.search(r"(?<![\w-])nicprobe(?![\w-])", text):
        found.append("the user name")
    return found


def case_postgres_stopped(binary):
    """PostgreSQL stopped under a running sink: no body names the database,
    /metrics answers 200 with the sink's counters and says the record is
    unavailable, and the stop still takes under a second."""
    if not pg_server.available():
        print("SKIP postgres_stopped: no PostgreSQL binaries")
        sys.exit(77)
    with pg_server.PgServer() as server:
        served = Served(binary, server.url)
        try:
            status, _, _ = served.get("/api/overview")
            check(status == 200, f"overview with the server up: {status}")
            server.stop()
            deadline = time.monotonic() + WAIT
            while served.get("/api/overview")[0] == 200 and time.monotonic() < deadline:
                time.sleep(0.3)
            bodies = {}
            for path in ("/api/overview", "/api/retired", "/api/link?box_id=c1&link=eth0", "/metrics", "/nope"):
                bodies[path] = served.get(path)
            status, seconds = served.sink.timed_stop()
            log = "\n".join(served.sink.snapshot())
        finally:
            served.close()
            if not pg_server.running(server.data):
                server.start()
    for path, (code, _, body) in bodies.items():
        check(not leaks(body, server), f"{path} ({code}) gives away {leaks(body, server)}: {body[:300]!r}")
    check(bodies["/api/overview"][0] == 503 and b"the record is unavailable" in bodies["/api/overview"][2],
          f"overview: {bodies['/api/overview'][:1]} {bodies['/api/overview'][2][:200]!r}")
    code, headers, metrics = bodies["/metrics"]
    check(code == 200, f"/metrics with the record gone: {code}")
    said = promtool(metrics)
    check(said[0] == 0, f"promtool: {said[1]}")
    check(samples(metrics.decode(), "nicprobe_sink_record_readable") == {"": 0}, "record_readable 0")
    check("nicprobe_sink_record_rows_written_total" in metrics.decode(), "the sink's counters")
    check("cannot read the record" in log, f"the details go to the log: {log[-1500:]}")
    check(status == 0 and seconds < 1, f"stop with the server down: status {status} in {seconds:.2f} s")
    print(f"postgres stopped: bodies clean, /metrics 200, stop in {seconds:.3f} s")


def case_postgres_stop_mid_read(binary):
    """A fleet read that waits on PostgreSQL (another session holds the
    results table locked): pages are answered meanwhile, SIGTERM ends the
    sink within a second, and the server is told to cancel the query."""
    if not pg_server.available():
        print("SKIP postgres_stop_mid_read: no PostgreSQL binaries")
        sys.exit(77)
    with pg_server.PgServer() as server:
        psql = [pg_server.binary("psql"), "-X", "-q", "-h", server.socket_dir, "-p", str(server.port), "-U",
                pg_server.ADMIN_ROLE, "-d", "nicprobe"]
        locker = subprocess.Popen(psql, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
        served = None
        try:
            served = Served(binary, server.url)
            locker.stdin.write("BEGIN; LOCK TABLE results IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(60);\n")
            locker.stdin.flush()
            time.sleep(1)
            overview = timed_get(served, "/api/overview")
            page = timed_get(served, "/")
            status, seconds = served.sink.timed_stop()
        finally:
            if served:
                served.close()
            locker.kill()
            locker.wait()
        time.sleep(0.5)
        with open(os.path.join(server.base, "server.log"), encoding="utf-8", errors="replace") as log:
            cancelled = "canceling statement due to user request" in log.read()
    print(f"postgres read held by a lock: overview {overview[0]} in {overview[1]:.2f} s, / in {page[1]:.3f} s; "
          f"SIGTERM {seconds:.3f} s; query cancelled: {cancelled}")
    check(overview[0] == 503 and overview[1] < 2, f"overview while the read waits: {overview[:2]}")
    check(page[0] == 200 and page[1] < 0.5, f"a page while the read waits: {page[:2]}")
    check(status == 0 and seconds < 1, f"SIGTERM during the read: status {status} after {seconds:.2f} s")
    check(cancelled, "the server never heard of a cancel")


def case_stop_mid_read(binary):
    """A large record (1000 short version-1 links of 1000 rows each): pages
    are answered at once while the fleet is read, the fleet's within the
    first read's wait, and SIGTERM during the read ends the sink within a
    second."""
    with tempfile.TemporaryDirectory() as folder:
        db = make_record(binary, folder)
        add_links(db, 1000, rows_each=1000, version=1, delivered=1e6, prefix="v1-")
        served = Served(binary, db)
        try:
            first = timed_get(served, "/api/overview")
            page = timed_get(served, "/")
            metrics = timed_get(served, "/metrics")
            status, seconds = served.sink.timed_stop()
        finally:
            served.close()
    print(f"slow read: overview {first[0]} in {first[1]:.2f} s, / in {page[1]:.3f} s, /metrics {metrics[0]} in "
          f"{metrics[1]:.2f} s; SIGTERM mid-read: {seconds:.3f} s")
    # The fleet's read costs links now, not rows: it may end before the
    # first wait does. The stop in the middle of a read that a query holds up
    # is postgres_stop_mid_read's.
    check(first[0] in (200, 503), f"the first overview: {first[:2]}")
    check(page[0] == 200 and page[1] < 0.5, f"a page during the slow read: {page[:2]}")
    check(first[1] < 2 and metrics[1] < 2 and metrics[0] == 200, f"fleet answers during the read {first[:2]}, "
          f"{metrics[:2]}")
    check(status == 0 and seconds < 1, f"SIGTERM during the read: status {status} after {seconds:.2f} s")


CASES = {"many_arguments": case_many_arguments, "postgres_stopped": case_postgres_stopped,
         "stop_mid_read": case_stop_mid_read, "postgres_stop_mid_read": case_postgres_stop_mid_read}
FLOODS = {"slowloris": case_slowloris, "slow_readers": case_slow_readers, "password_guesses": case_password_guesses}


def main():
    return run_case(__doc__, CASES, FLOODS)


if __name__ == "__main__":
    sys.exit(main())
