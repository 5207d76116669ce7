#!/usr/bin/env python3
"""nicprobe-sink's record under a flood of spoofed sessions, in a network
namespace of the case's own: the sink listens on 198.18.0.1:9, and bench's
sink_flood sends made-up version-1 sessions (two data datagrams and a
report request each) from random addresses of 10.0.0.0/8.

usage: spoofed_rows_test.py SINK CASE   (NICPROBE_SINK_FLOOD: the flood program)
"""

import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_test import COLUMNS, NOW_MS, Served, make_record  # noqa: E402
from sink_program_test import WAIT, Sink, check, run_case  # noqa: E402

SINK_FLOOD = os.environ.get("NICPROBE_SINK_FLOOD", "")
SINK_ADDRESS = "198.18.0.1"
DAY = 86_400_000


def own_network():
    """Loopback up, the sink's address on it, and a way back to the spoofed
    sources (their answers go nowhere, as on the Internet)."""
    for command in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", f"{SINK_ADDRESS}/32", "dev", "lo"],
                    ["ip", "route", "add", "10.0.0.0/8", "dev", "lo"]):
        subprocess.run(command, check=True)


def flood(*args):
    """The attacker, in the background."""
    check(SINK_FLOOD != "", "NICPROBE_SINK_FLOOD names no flood program")
    return subprocess.Popen([SINK_FLOOD, f"{SINK_ADDRESS}:9", "data-request", "--spoof", "10.0.0.0/8", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(attacker):
    out, err = attacker.communicate(timeout=WAIT * 3)
    check(attacker.returncode == 0, f"the flood failed: {err!r}")
    return out.decode().strip()


def add_spoofed_rows(db, count, age_ms):
    """count short version-1 links of one row each, as a spoofed flood
    leaves them, the newest age_ms ago."""
    with sqlite3.connect(db) as conn:
        values = []
        for i in range(count):
            end = NOW_MS - age_ms - i
            peer = f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}:{1024 + i % 60000}"
            values.append(["spoof", (age_ms << 20) + i, end - 100, end, "", "", "", 0, 0, 2, 56, 2, 56, 0, 0, 0,
                           4480.0, 0.0, peer, 1, 0, "expired", 0])
        conn.executemany(f"INSERT INTO results ({','.join(COLUMNS)}) VALUES ({','.join('?' * len(COLUMNS))})",
                         values)


def rss_mib(pid):
    with open(f"/proc/{pid}/status", encoding="utf-8") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024


def sql_count(db, sql):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as conn:
        return conn.execute(sql).fetchone()[0]


def parse_utc(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=None)


class Poller(threading.Thread):
    """Asks for a page of the overview every 0.3 s: each answer's status,
    time, and how old the fleet it was made from was."""

    def __init__(self, served):
        super().__init__(daemon=True)
        self.served = served
        self.answers = []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            start = time.monotonic()
            try:
                status, _, body = self.served.get("/api/overview?limit=1")
                took = time.monotonic() - start
                now = datetime.utcnow()
                age = (now - parse_utc(json.loads(body)["now"])).total_seconds() if status == 200 else None
            except OSError as error:
                status, took, age = repr(error), WAIT, None
            self.answers.append((status, took, age))
            self.done.wait(0.3)

    def finish(self):
        self.done.set()
        self.join(WAIT)
        return self.answers


def case_spoofed_version1(binary):
    """A record that spoofed floods left with 45,000 short version-1 links
    of one row each (15,000 of them past the raw retention, which the sink
    prunes as it starts) and a flood of 30,000 more sessions in 15 s: the
    first overview of 30,000 links within the fleet-scale goal, a fleet never more than 2.5 s old throughout, the
    old rows gone, and SIGTERM within a second."""
    own_network()
    with tempfile.TemporaryDirectory() as folder:
        db = make_record(binary, folder)
        add_spoofed_rows(db, 15000, 40 * DAY)
        add_spoofed_rows(db, 30000, 60_000)
        before = sql_count(db, "SELECT count(*) FROM results")
        served = Served(binary, db, "--listen", f"{SINK_ADDRESS}:9")
        poller = None
        try:
            start = time.monotonic()
            status, _, body = served.get("/api/overview")
            first = time.monotonic() - start
            check(status == 200, f"the first overview: {status}")
            links = len(json.loads(body)["links"])
            retired = len(json.loads(served.get("/api/retired")[2])["links"])
            poller = Poller(served)
            poller.start()
            attacker = flood("--count", "90000", "--rate", "6000", "--seconds", "20")
            memory = []
            while attacker.poll() is None:
                memory.append(rss_mib(served.sink.proc.pid))
                time.sleep(0.5)
            sent = finish(attacker)
            time.sleep(2)  # the last sessions expire
            answers = poller.finish()
            start = time.monotonic()
            status, _, body = served.get("/api/overview")
            last = time.monotonic() - start
            after_links = len(json.loads(body)["links"])
            stop_status, seconds = served.sink.timed_stop()
            log = served.sink.snapshot()
        finally:
            if poller:
                poller.done.set()
            served.close()
        old = sql_count(db, f"SELECT count(*) FROM results WHERE sink_id = 'spoof' AND start_ms < {NOW_MS - 35 * DAY}")
        rows = sql_count(db, "SELECT count(*) FROM results")
        spoofed_rows = sql_count(db, "SELECT count(*) FROM results WHERE sink_id = 'test-sink'")
    slow = [a for a in answers if a[0] != 200 or a[1] > 2 or a[2] is None or a[2] > 2.5]
    ages = [a[2] for a in answers if a[2] is not None]
    print(f"spoofed version-1 flood: {sent}; record {before} rows ({links} links, {retired} retired) -> {rows} rows, "
          f"{spoofed_rows} from the flood ({after_links} links); first overview {first:.3f} s, last {last:.3f} s; "
          f"{len(answers)} pages during the flood, slowest {max(a[1] for a in answers):.3f} s, fleet at most "
          f"{max(ages):.2f} s old; sink RSS at most {max(memory):.0f} MiB; SIGTERM {seconds:.3f} s")
    check(links + retired >= 30000, f"the first read holds {links} links and {retired} retired")
    check(first < 1, f"the first overview of {links} links took {first:.2f} s")
    check(len(answers) >= 20 and not slow, f"pages during the flood: slow, failed or stale {slow[:5]}")
    check(old == 0, f"{old} rows past the retention still there")
    check(stop_status == 0 and seconds < 1, f"SIGTERM: status {stop_status} after {seconds:.2f} s: {log[-5:]}")
    return spoofed_rows, log


def case_size_cap_flood(binary):
    """--max-db-mib 5 --idle 5 under a spoofed flood at full speed for 30 s:
    the sessions beyond the budget of unsigned rows are counted in /metrics,
    not kept, and the file stays within its cap throughout."""
    own_network()
    cap = 5 << 20
    with tempfile.TemporaryDirectory() as folder:
        db = os.path.join(folder, "record.sqlite")
        served = Served(binary, db, "--listen", f"{SINK_ADDRESS}:9", "--idle", "5", "--max-db-mib", "5")
        sizes = []
        try:
            attacker = flood("--seconds", "30")
            memory = []
            while attacker.poll() is None:
                sizes.append((os.path.getsize(db), os.path.getsize(db + "-wal") if os.path.exists(db + "-wal") else 0))
                memory.append(rss_mib(served.sink.proc.pid))
                time.sleep(0.5)
            sent = finish(attacker)
            time.sleep(7)  # the last sessions expire and are written
            sizes.append((os.path.getsize(db), os.path.getsize(db + "-wal") if os.path.exists(db + "-wal") else 0))
            status, _, metrics = served.get("/metrics")
            stop_status, seconds = served.sink.timed_stop()
            log = served.sink.snapshot()
        finally:
            served.close()
        rows = sql_count(db, "SELECT count(*) FROM results")
        size = os.path.getsize(db)
    over = re.search(r"^nicprobe_sink_unsigned_sessions_over_budget_total (\d+)", metrics.decode(), re.M)
    stopped = next((line for line in log if "rows written" in line), "")
    print(f"size cap flood: {sent}; {rows} rows kept, {over.group(1) if over else '?'} sessions over the budget; "
          f"file at most {max(s[0] for s in sizes) / 2**20:.2f} MiB (log at most {max(s[1] for s in sizes) / 2**20:.2f}"
          f" MiB), {size / 2**20:.2f} MiB at the end; sink RSS at most {max(memory):.0f} MiB; SIGTERM {seconds:.3f} s; "
          f"{stopped}")
    check(status == 200 and over and int(over.group(1)) > 10 * rows, f"/metrics over the budget: {over}")
    check(rows <= 4096 + 64, f"{rows} rows kept from a flood of unsigned sessions")
    check(max(s[0] + s[1] for s in sizes) <= cap and size <= cap,
          f"the file and its log grew to {max(s[0] + s[1] for s in sizes)} bytes")
    check("over the budget, not kept" in stopped, f"the stop line: {stopped}")
    check(stop_status == 0 and seconds < 1, f"SIGTERM: status {stop_status} after {seconds:.2f} s")


FLOODS = {"spoofed_version1": case_spoofed_version1, "size_cap_flood": case_size_cap_flood}


def main():
    return run_case(__doc__, {}, FLOODS)


if __name__ == "__main__":
    sys.exit(main())
