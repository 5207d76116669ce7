#!/usr/bin/env python3
"""A sink's record as the fleet pages see it: real sessions counted by a
real nicprobe-sink, then synthesised rows written beside them with Python's
own sqlite3 module, shaped as the sink keeps them (raw rows for the last
35 days, hourly rollups for 400).

As a program it writes a record for the figures in bench/:
  fleet_record.py SINK DB fleet LINKS     LINKS links, a few results each
  fleet_record.py SINK DB year            one link with 400 days of results
"""

import os
import random
import socket
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sink_program_test import Sink, client, check  # noqa: E402
from sink_record_test import labels, run_session  # noqa: E402

HOUR_MS = 3600 * 1000
DAY_MS = 24 * HOUR_MS
RAW_KEEP_MS = 35 * DAY_MS  # the sink's default --keep-days
HOSTILE = "<img src=x onerror=alert(1)>"

COLUMNS = ("sink_id", "session_id", "start_ms", "end_ms", "box_name", "box_id", "interface", "committed_bitps",
           "send_duration_ms", "datagrams_sent", "ip_bytes_sent", "datagrams_received", "ip_bytes_received",
           "lost", "reordered", "duplicated", "delivered_bitps", "far_end_loss", "peer", "protocol_version",
           "authenticated", "ending", "partial")
INSERT = f"INSERT INTO results ({', '.join(COLUMNS)}) VALUES ({', '.join('?' * len(COLUMNS))})"


def now_ms():
    return int(time.time() * 1000)


def real_sessions(sink_binary, db, sessions):
    """Counts each (box, box_id, link, committed) session through a real sink
    on loopback, which writes the rows; returns when the sink has stopped."""
    sink = Sink(sink_binary, ["--listen", "127.0.0.1:0", "--idle", "1", "--db", db, "--sink-id", "real-sink"])
    try:
        sock = client(socket.AF_INET, "127.0.0.1", sink.ports["127.0.0.1"])
        for number, (box, box_id, link, committed) in enumerate(sessions):
            run_session(sock, 0x5000 + number, datagrams=40, pairs=labels(box, box_id, link, committed))
        check(sink.stop() == 0, f"sink status {sink.proc.returncode}: {sink.snapshot()}")
    finally:
        sink.kill()


def kept_as_the_sink_keeps_it(db, now):
    """True once every hour before now's is rolled up and no raw row is older
    than the sink keeps raw rows."""
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
    try:
        too_old = conn.execute("SELECT count(*) FROM results WHERE start_ms < ?", (now - RAW_KEEP_MS,)).fetchone()[0]
        latest = conn.execute("SELECT box_id, interface, start_ms - start_ms % ? FROM results WHERE start_ms < ? "
                              "ORDER BY start_ms DESC LIMIT 1", (HOUR_MS, now - now % HOUR_MS)).fetchone()
        rolled_up = latest is None or conn.execute(
            "SELECT count(*) FROM hourly WHERE box_id = ? AND interface = ? AND hour_ms = ?", latest).fetchone()[0]
        return too_old == 0 and bool(rolled_up)
    finally:
        conn.close()


def upkeep_by_the_sink(sink_binary, db, now):
    """Lets a real sink's upkeep roll up every finished hour and prune the
    raw rows it keeps no longer, as it would have over the record's life.
    Its rollups start again from the oldest row."""
    with sqlite3.connect(db) as conn:
        conn.execute("DELETE FROM hourly")
    conn.close()
    sink = Sink(sink_binary, ["--listen", "127.0.0.1:0", "--db", db, "--sink-id", "upkeep-sink"])
    try:
        deadline = time.monotonic() + 120
        while not kept_as_the_sink_keeps_it(db, now):
            check(time.monotonic() < deadline, f"the sink's upkeep did not catch up: {sink.snapshot()}")
            time.sleep(0.1)
        check(sink.stop() == 0, f"sink status {sink.proc.returncode}: {sink.snapshot()}")
    finally:
        sink.kill()


class Writer:
    """Synthesised rows, each a 10-second session as a version-2 tester reports it."""

    def __init__(self, db, sink_binary):
        self.db = db
        self.sink_binary = sink_binary
        self.conn = sqlite3.connect(db)
        self.session = 1 << 40
        self.rows = []

    def row(self, box, box_id, link, start_ms, committed, delivered, loss=0.0, peer="192.0.2.10:40000"):
        duration_ms = 10_000
        sent = max(1, int(committed * duration_ms / 1000 / 8 / 1400)) if committed else 1000
        lost = int(round(sent * loss))
        received = sent - lost
        self.session += 1
        self.rows.append(("synth-sink", self.session, start_ms, start_ms + duration_ms, box, box_id, link, committed,
                          duration_ms, sent, sent * 1428, received, received * 1428, lost, 0, 0, float(delivered),
                          lost / sent, peer, 2, 0, "final", 0))
        if len(self.rows) >= 20_000:
            self.flush()

    def series(self, box, box_id, link, since_ms, until_ms, every_ms, committed, delivered_at, loss_at=None,
               peer="192.0.2.10:40000"):
        """Results every every_ms in [since_ms, until_ms); delivered_at(t) and loss_at(t) give the figures."""
        t = since_ms
        while t < until_ms:
            self.row(box, box_id, link, t, committed, delivered_at(t), loss_at(t) if loss_at else 0.0, peer)
            t += every_ms

    def flush(self):
        with self.conn:
            self.conn.executemany(INSERT, self.rows)
        self.rows = []

    def finish(self, now):
        """Writes what is left, then has the sink's upkeep shape the record."""
        self.flush()
        self.conn.close()
        upkeep_by_the_sink(self.sink_binary, self.db, now)


def evening_dip(committed):
    """Full rate by day, throttled to 60% in the evening, with a little noise."""
    rng = random.Random(7)

    def delivered(t):
        hour = (t // HOUR_MS) % 24
        share = 0.6 if 18 <= hour < 23 else 0.97
        return committed * (share + rng.uniform(-0.02, 0.02))
    return delivered


def write_fleet(sink_binary, db, links, now):
    """LINKS links over LINKS/4 boxes, three results each over the last day."""
    writer = Writer(db, sink_binary)
    rng = random.Random(3)
    for number in range(links):
        box = number // 4
        committed = rng.choice([50_000_000, 100_000_000, 300_000_000])
        share = rng.choice([0.98, 0.97, 0.95, 0.7])
        for k in range(3):
            writer.row(f"edge-{box // 50}-{box}", f"{box:032x}", f"ppp{number % 4}",
                       now - (k + 1) * 8 * HOUR_MS - rng.randint(0, HOUR_MS), committed, committed * share,
                       peer=f"10.{box // 256 % 256}.{box % 256}.1:40000")
    writer.finish(now)


def write_year(sink_binary, db, now, box="year-box", box_id="0" * 31 + "1", link="ppp0"):
    """One link measured every 5 minutes for 400 days: its last 35 days hold
    more raw rows than a chart draws, so long ranges come from the rollups."""
    writer = Writer(db, sink_binary)
    writer.series(box, box_id, link, now - 400 * DAY_MS, now - 5 * 60 * 1000, 5 * 60 * 1000, 100_000_000,
                  evening_dip(100_000_000), lambda t: 0.02 if (t // DAY_MS) % 30 == 0 else 0.0)
    writer.finish(now)


def main():
    sink, db, what = sys.argv[1:4]
    if os.path.exists(db):
        sys.exit(f"{db} exists already")
    real_sessions(sink, db, [("real-box", "f" * 32, "ppp0", 100_000_000)])
    if what == "fleet":
        write_fleet(sink, db, int(sys.argv[4]), now_ms())
    elif what == "year":
        write_year(sink, db, now_ms())
    else:
        sys.exit(f"unknown record kind {what}")


if __name__ == "__main__":
    main()
