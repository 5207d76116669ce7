#!/usr/bin/env python3
"""nicprobe-sink keeping its record: a real SQLite file, read back with
Python's own sqlite3 module.

usage: sink_record_test.py SINK CASE

Sessions are driven as a version-2 tester drives them: a registration
request that earns the cookie, data that shows it, and a final request that
carries the link's labels and, with a fleet key, its signature.
"""

import hashlib
import hmac
import os
import random
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_server  # noqa: E402
from sink_program_test import (COOKIE, WAIT, Sink, ask, check, client, data,  # noqa: E402
                               data_v2, fields, header, parse_report, request_v2, run_case)

BOX_NAME, BOX_ID, INTERFACE, COMMITTED, DURATION, SIGNATURE = 2, 3, 4, 5, 6, 7
KEY = b"a fleet key of more than sixteen bytes"
HOSTILE = "<script>alert(1)</script>'; DROP TABLE results; --\x1b[31m"


def labels(box="router-a", box_id="0123456789abcdef0123456789abcdef", link="ppp0", committed=100_000_000,
           duration_ms=3000):
    return [(BOX_NAME, box.encode("utf-8", "surrogateescape")), (BOX_ID, box_id.encode()),
            (INTERFACE, link.encode()), (COMMITTED, struct.pack(">Q", committed)),
            (DURATION, struct.pack(">I", duration_ms))]


def final_request(session, number, sent, ip_bytes, cookie, pairs, key=None):
    """A final request; with a key its last field signs every byte before it."""
    body = header(2, session, version=2) + struct.pack(">IIQQ", number, 1, sent, ip_bytes)
    body += fields(list(pairs) + [(COOKIE, struct.pack(">Q", cookie))])
    if key:
        body += bytes([SIGNATURE, 32]) + hmac.new(key, body, hashlib.sha256).digest()
    return body + b"\0" * (max(128, len(body)) - len(body))


def register(sock, session, pairs):
    """The cookie, then a registration that shows it: the session is being
    counted and has taken part in a report exchange. Returns the cookie."""
    cookie = ask(sock, session, 1, 0, version=2)["cookie"]
    check(cookie != 0, "no cookie in the answer about an unknown session")
    report = ask(sock, session, 2, 0, version=2, cookie=cookie, extra=pairs)
    check(report["flags"] & 1, f"registration not counted: {report}")
    return cookie


def run_session(sock, session, datagrams=20, size=1000, pairs=None, key=None, finals=1):
    """Registration, data, then the final request, finals times."""
    pairs = labels() if pairs is None else pairs
    cookie = register(sock, session, pairs)
    for s in range(datagrams):
        sock.send(data_v2(session, s, cookie, size))
    for i in range(finals):
        question = final_request(session, 3 + i, datagrams, datagrams * (size + 28), cookie, pairs, key)
        sock.send(question)
        answer = parse_report(sock.recv(4096), version=2)
        check(answer["received"] == datagrams, f"final answer {answer}")


def rows(db):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as conn:
        conn.row_factory = sqlite3.Row
        return {r["session_id"] & (2**64 - 1): dict(r) for r in conn.execute("SELECT * FROM results")}


def start(binary, folder, *extra, env=None):
    db = os.path.join(folder, "record.sqlite")
    sink = Sink(binary, ["--listen", "127.0.0.1:0", "--idle", "1", "--db", db, "--sink-id", "test-sink",
                         *extra])
    return sink, db


def stop(sink):
    check(sink.stop() == 0, f"sink status {sink.proc.returncode}: {sink.snapshot()}")


def case_rows(binary):
    """Each way a session ends gives one row that says so; junk gives none."""
    with tempfile.TemporaryDirectory() as folder:
        sink, db = start(binary, folder)
        try:
            sock = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
            run_session(sock, 0x1001, finals=3)  # repeats of the final write nothing more
            run_session(sock, 0x1002, pairs=labels(box=HOSTILE + "\x00\x07", link="eth1\x01"))
            run_session(sock, 0x1003, pairs=labels(box=b"\xff\xfe ok".decode("utf-8", "surrogateescape")))
            # Exchanged, then idle without a final request: expired.
            register(sock, 0x1004, labels(link="ppp4"))
            # Version 1: no names, no final flag; it expires.
            for s in range(5):
                sock.send(data(0x1005, s, 500))
            ask(sock, 0x1005, 1, 5)
            # Junk: data of made-up sessions, and requests that never registered one.
            junk = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
            for _ in range(300):
                junk.send(data(random.getrandbits(63) | 1, 0, 100))
                junk.send(request_v2(random.getrandbits(63) | 1, 1, 0, flags=1))
            deadline = time.monotonic() + WAIT
            while len(rows(db)) < 5 and time.monotonic() < deadline:
                time.sleep(0.2)
            # In flight at the stop: sink stopped.
            register(sock, 0x1006, labels(link="ppp6"))
            stop(sink)
        finally:
            sink.kill()
        got = rows(db)
        check(set(got) == {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006}, f"rows for {sorted(map(hex, got))}")
        first = got[0x1001]
        expected = {"box_name": "router-a", "box_id": "0123456789abcdef0123456789abcdef", "interface": "ppp0",
                    "committed_bitps": 100_000_000, "send_duration_ms": 3000, "datagrams_sent": 20,
                    "datagrams_received": 20, "ip_bytes_received": 20 * 1028, "lost": 0, "ending": "final",
                    "protocol_version": 2, "authenticated": 0, "partial": 0, "sink_id": "test-sink",
                    "peer": f"127.0.0.1:{sock.getsockname()[1]}"}
        check({k: first[k] for k in expected} == expected, f"row {first}")
        # The sink's bytes over the longer of its window and the 3 s sent.
        check(abs(first["delivered_bitps"] - 20 * 1028 * 8 / 3) < 1, f"delivered {first['delivered_bitps']}")
        check(first["end_ms"] >= first["start_ms"] > (time.time() - 600) * 1000, f"times {first}")
        hostile = got[0x1002]
        check(hostile["box_name"] == HOSTILE.replace("\x1b", "\ufffd") + "\ufffd\ufffd",
              f"hostile label kept as {hostile['box_name']!r}")
        check(hostile["interface"] == "eth1\ufffd", f"interface {hostile['interface']!r}")
        check(got[0x1003]["box_name"] == "\ufffd\ufffd ok", f"invalid UTF-8 kept as {got[0x1003]['box_name']!r}")
        check(got[0x1004]["ending"] == "expired" and got[0x1004]["partial"] == 1, f"expired {got[0x1004]}")
        v1 = got[0x1005]
        check((v1["protocol_version"], v1["box_name"], v1["interface"], v1["datagrams_received"]) == (1, "", "", 5),
              f"version-1 row {v1}")
        check(got[0x1006]["ending"] == "sink stopped", f"stopped {got[0x1006]}")


def case_fleet_key(binary):
    """Signed rows say so; with --require-key only they are kept."""
    with tempfile.TemporaryDirectory() as folder:
        key_file = os.path.join(folder, "fleet.key")
        with open(key_file, "wb") as f:
            f.write(KEY + b"\n")
        for required in (False, True):
            sink, db = start(binary, folder, "--fleet-key", key_file, *(["--require-key"] if required else []))
            try:
                sock = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
                base = 0x2000 if not required else 0x3000
                run_session(sock, base + 1, key=KEY)
                run_session(sock, base + 2, key=b"the wrong key, also long enough")
                run_session(sock, base + 3)
                stop(sink)
            finally:
                sink.kill()
            got = rows(db)
            log = "\n".join(sink.snapshot())
            check(KEY.decode() not in log, "the key in the log")
            if not required:
                check({s: got[s]["authenticated"] for s in (base + 1, base + 2, base + 3)}
                      == {base + 1: 1, base + 2: 0, base + 3: 0}, f"authenticated {got}")
            else:
                check(base + 1 in got and base + 2 not in got and base + 3 not in got,
                      f"--require-key kept {sorted(map(hex, got))}")
                check("2 unsigned sessions kept out" in log, f"no count of the unsigned: {log}")


def case_bad_files(binary):
    """A bad key file stops the start with words that name the file. A corrupt
    record does not: the sink counts and answers testers, says why the record
    is unavailable, never writes to the file, and takes the record up once
    the file is gone, without a restart."""
    with tempfile.TemporaryDirectory() as folder:
        corrupt = os.path.join(folder, "corrupt.sqlite")
        junk = os.urandom(8192)
        with open(corrupt, "wb") as f:
            f.write(junk)
        short_key = os.path.join(folder, "short.key")
        with open(short_key, "wb") as f:
            f.write(b"short\n")
        db = os.path.join(folder, "ok.sqlite")
        sink = Sink(binary, ["--listen", "127.0.0.1:0", "--idle", "1", "--db", corrupt, "--sink-id", "t",
                             "--http", "127.0.0.1:0"])
        try:
            sink.wait_for(lambda ls: any(corrupt in l and "unavailable" in l for l in ls),
                          "a line that the record is unavailable, naming the file")
            sock = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
            sessions = iter(range(0x5001, 0x5100))
            for _ in range(3):  # each gets its far-end figure
                run_session(sock, next(sessions))
            sink.wait_for(lambda ls: any("cannot write" in l for l in ls), "a line that the record cannot write")
            with open(corrupt, "rb") as f:
                check(f.read() == junk, "the corrupt file was changed while the sink ran")
            check(sorted(os.listdir(folder)) == ["corrupt.sqlite", "short.key"], f"files: {os.listdir(folder)}")
            os.remove(corrupt)  # the operator moves it aside: the sink takes the path up
            for _ in range(2):
                run_session(sock, next(sessions))
            wait_until(lambda: os.path.exists(corrupt) and len(rows(corrupt)) >= 2, "rows in the new record")
            run_session(sock, next(sessions))
            wait_until(lambda: len(rows(corrupt)) >= 3, "a row written without a restart")
            stop(sink)
        finally:
            sink.kill()
        for leftover in (corrupt + "-wal", corrupt + "-shm"):  # the new record's, for the cases below
            if os.path.exists(leftover):
                os.remove(leftover)
        with open(corrupt, "wb") as f:
            f.write(junk)
        for args, words in [(["--db", db, "--fleet-key", short_key], short_key),
                            (["--db", db, "--fleet-key", os.path.join(folder, "none")], "none"),
                            (["--db", db, "--require-key"], "--require-key needs the fleet's key")]:
            env = {k: v for k, v in os.environ.items() if k != "NICPROBE_FLEET_KEY_FILE"}
            proc = subprocess.run([binary, "--listen", "127.0.0.1:0", "--sink-id", "t", *args],
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT, env=env)
            err = proc.stderr.decode(errors="replace")
            check(proc.returncode != 0 and words in err, f"{args}: status {proc.returncode}, {err!r}")
            check(b"short" not in proc.stderr or "short.key" in err, "a key's bytes in the log")
        with open(corrupt, "rb") as f:
            check(f.read() == junk, "the corrupt file was changed")
        check(sorted(os.listdir(folder)) == ["corrupt.sqlite", "short.key"], f"files left: {os.listdir(folder)}")


def pg_count(server, what="count(*), count(DISTINCT session_id)"):
    out = subprocess.run([pg_server.binary("psql"), "-X", "-At", "-d", server.url, "-c",
                          f"SELECT {what} FROM results"], capture_output=True, text=True, check=True)
    return tuple(int(x) for x in out.stdout.strip().split("|"))


def case_postgres_restart(binary):
    """A PostgreSQL server stopped mid-run and started again: the sink goes on
    counting and answering, and every row arrives exactly once."""
    if not pg_server.available():
        print("SKIP postgres_restart: no PostgreSQL binaries")
        sys.exit(77)
    with pg_server.PgServer() as server:
        sink = Sink(binary, ["--listen", "127.0.0.1:0", "--idle", "30", "--db", server.url,
                             "--sink-id", "pg-sink"])
        try:
            sock = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
            sessions = iter(range(0x4001, 0x4100))
            for _ in range(3):
                run_session(sock, next(sessions))
            wait_until(lambda: pg_count(server)[0] == 3, "the first 3 rows in PostgreSQL")
            server.stop()
            for _ in range(3):  # answered while the database is away
                run_session(sock, next(sessions))
            sink.wait_for(lambda ls: any("cannot write" in l for l in ls), "a line that the record cannot write")
            server.start()
            for _ in range(2):
                run_session(sock, next(sessions))
            wait_until(lambda: pg_count(server) == (8, 8), "all 8 rows, once each")
            stop(sink)
        finally:
            sink.kill()
        check(pg_count(server) == (8, 8), f"rows after the stop: {pg_count(server)}")
        check(any("writing again" in l for l in sink.snapshot()), f"no line that it writes again: {sink.snapshot()}")


def wait_until(predicate, what, timeout=WAIT * 3):
    deadline = time.monotonic() + timeout
    while not predicate():
        check(time.monotonic() < deadline, f"no {what} after {timeout} s")
        time.sleep(0.2)


CASES = {"rows": case_rows, "fleet_key": case_fleet_key, "bad_files": case_bad_files,
         "postgres_restart": case_postgres_restart}


def main():
    return run_case(__doc__, CASES)


if __name__ == "__main__":
    sys.exit(main())
