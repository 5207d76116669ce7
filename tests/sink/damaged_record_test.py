#!/usr/bin/env python3
"""nicprobe-sink on a record that fails under it: a corrupt file, a folder
that cannot be written, a disk that fills, a PostgreSQL server stopped. A
tester's sessions run back to back throughout, and each must get its
far-end figure; while the record takes no rows /metrics, /api/record and the
overview say so and why; the damaged file is never written; once the
record can take rows again it does, without a restart, and every session
answered has its row.

usage: damaged_record_test.py SINK CASE

The cases that mount (a read-only bind mount, a small tmpfs) re-execute
this script under `unshare --mount`, so that nothing they mount outlives
them, and skip (77) when not root: only a mount stops root from writing.
The PostgreSQL case skips (77) without the server's binaries.
"""

import calendar
import contextlib
import hashlib
import json
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from debian_python import use_debian_python_for  # noqa: E402

# The page's cases use the browser: re-executed now, a sink of a case half
# done would be left running.
use_debian_python_for("selenium")

import pg_server  # noqa: E402
from sink_program_test import WAIT, Sink, TestFailure, check, client  # noqa: E402
from sink_record_test import pg_count, run_session  # noqa: E402

INSIDE_MARK = "NICPROBE_DAMAGED_TEST_MOUNTNS"
SKIP = 77


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tester(threading.Thread):
    """Sessions one after the other, each checked for its far-end figure."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = client(socket.AF_INET, "127.0.0.1", port)
        self.sock.settimeout(5)
        self.answered = []
        self.failures = []
        self.stopping = threading.Event()

    def run(self):
        session = 0x6A000001
        while not self.stopping.is_set():
            try:
                run_session(self.sock, session)
                self.answered.append(session)
            except (TestFailure, OSError) as failure:
                self.failures.append(f"session {session:#x}: {failure}")
            session += 1
            time.sleep(0.05)

    def answered_since(self, count):
        """Waits for `count` more sessions answered from now."""
        want = len(self.answered) + count
        deadline = time.monotonic() + WAIT
        while len(self.answered) < want:
            check(not self.failures, f"a session went unanswered: {self.failures[:3]}")
            check(time.monotonic() < deadline, f"only {len(self.answered)} sessions answered, want {want}")
            time.sleep(0.05)

    def finish(self):
        self.stopping.set()
        self.join(timeout=WAIT)
        check(not self.failures, f"sessions went unanswered: {self.failures[:3]}")
        return set(self.answered)


class Served:
    """The sink, its pages, and the tester."""

    def __init__(self, binary, db):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.sink = Sink(binary, ["--listen", "127.0.0.1:0", "--idle", "1", "--db", db, "--sink-id", "damaged",
                                  "--http", f"127.0.0.1:{self.port}"])
        self.tester = Tester(self.sink.ports["127.0.0.1"])
        self.tester.start()

    def get(self, path):
        try:
            with urllib.request.urlopen(self.base + path, timeout=WAIT) as response:
                return response.status, response.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    def record(self):
        status, body = self.get("/api/record")
        check(status == 200, f"/api/record: {status} {body}")
        return json.loads(body)

    def metrics(self):
        status, body = self.get("/metrics")
        check(status == 200, f"/metrics: {status}")
        done = subprocess.run(["promtool", "check", "metrics"], input=body.encode(), capture_output=True)
        check(done.returncode == 0, f"promtool check metrics: {done.stdout.decode()} {done.stderr.decode()}")
        series = {}
        for line in body.splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                series[name] = float(value)
        return series

    def wait(self, predicate, what):
        deadline = time.monotonic() + WAIT * 2
        while True:
            got = predicate()
            if got:
                return got
            check(time.monotonic() < deadline, f"no {what}; log: {self.sink.snapshot()[-8:]}")
            time.sleep(0.2)

    def close(self):
        self.tester.stopping.set()
        self.sink.kill()


def check_unavailable(served, reason, readable, overview_page):
    """What the sink says while the record takes no rows."""
    state = served.wait(lambda: (lambda r: r if not r["available"] else None)(served.record()),
                        "/api/record saying the record is unavailable")
    check(state["reason"] == reason and state["why"] and state["kept"], f"/api/record: {state}")
    since = calendar.timegm(time.strptime(state["since"][:19], "%Y-%m-%dT%H:%M:%S"))
    check(abs(since - time.time()) < 600, f"unavailable since {state['since']}")
    check(state["rows_dropped_meanwhile"] == 0, f"rows dropped with room in the queue: {state}")
    series = served.metrics()
    check(series["nicprobe_sink_record_available"] == 0, "/metrics: the record available")
    check(series.get(f'nicprobe_sink_record_unavailable_reason{{reason="{reason}"}}') == 1,
          f"/metrics: no reason {reason}: {[k for k in series if 'reason' in k]}")
    check(abs(series["nicprobe_sink_record_unavailable_since_seconds"] - since) < 2, "/metrics: since when")  # to the second
    check(series["nicprobe_sink_record_rows_dropped_while_unavailable"] == 0, "/metrics: dropped meanwhile")
    status, _ = served.get("/api/overview?limit=1")
    check(status == (200 if readable else 503), f"/api/overview answered {status} (readable: {readable})")
    if overview_page:
        shown = overview_banner(served)
        check(state["why"] in shown and "0 rows dropped meanwhile" in shown, f"the overview says {shown!r}")


def check_available(served):
    # The pages' reader tries again on its own time, a few seconds after the writer.
    served.wait(lambda: (lambda r: r["available"] and r["readable"])(served.record()),
                "/api/record saying the record takes rows and reads again")
    series = served.metrics()
    check(series["nicprobe_sink_record_available"] == 1, "/metrics: the record still unavailable")
    check(not any(k.startswith("nicprobe_sink_record_unavailable_reason") for k in series),
          "/metrics: a reason while the record takes rows")
    check(series["nicprobe_sink_record_unavailable_since_seconds"] == 0, "/metrics: unavailable since")


def overview_banner(served):
    """The overview's line about the record, as headless Chromium shows it."""
    import browser_test  # only the cases that look at the page need the browser
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    driver = browser_test.start_browser()
    try:
        driver.get(served.base + "/")
        WebDriverWait(driver, WAIT).until(lambda d: d.execute_script(
            "return document.body.dataset.rendered === 'yes' && document.body.dataset.recordState === 'yes'"))
        line = driver.find_element(By.ID, "record-state")
        return line.text if line.is_displayed() else ""
    finally:
        driver.quit()


def sqlite_rows(db):
    # Closed at once: an open connection would hold the folder's mount busy.
    with contextlib.closing(sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)) as conn:
        return {r[0] & (2**64 - 1) for r in conn.execute("SELECT session_id FROM results")}


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def run_damaged(binary, db, damage, mend, reason, readable, rows, overview_page=True):
    """The sink on db, record healthy first unless damage() is None; then
    damage(), the checks while unavailable, mend(), and every answered
    session's row in the record, written without a restart."""
    served = Served(binary, db)
    try:
        if damage is not None:
            served.tester.answered_since(2)
            served.wait(lambda: len(rows()) >= 2, "rows while the record was healthy")
            damage(served)
        check_unavailable(served, reason, readable, overview_page)
        served.tester.answered_since(3)  # answered while the record takes no rows
        check(any("cannot write" in line or "unavailable" in line for line in served.sink.snapshot()),
              f"no log line about the record: {served.sink.snapshot()[-5:]}")
        mend(served)
        check_available(served)
        served.tester.answered_since(2)
        answered = served.tester.finish()
        served.wait(lambda: answered <= rows(), "a row for every session answered")
        check(served.sink.stop() == 0, f"sink status {served.sink.proc.returncode}")
        check(answered <= rows(), f"sessions without a row: {sorted(answered - rows())[:5]}")
        return served.sink.snapshot()
    finally:
        served.close()


def case_corrupt_file(binary, base):
    """Junk where the record should be: left exactly as it is until the
    operator moves it aside; then the sink makes a new record there."""
    db = os.path.join(base, "record.sqlite")
    with open(db, "wb") as f:
        f.write(os.urandom(16384))
    before = digest(db)
    moved = os.path.join(base, "moved-aside.sqlite")

    def mend(served):
        check(digest(db) == before, "the corrupt file was written")
        check(sorted(os.listdir(base)) == ["record.sqlite"], f"files beside it: {os.listdir(base)}")
        os.rename(db, moved)

    run_damaged(binary, db, None, mend, "damaged", False, lambda: sqlite_rows(db) if os.path.exists(db) else set())
    check(digest(moved) == before, "the corrupt file was changed")


def case_readonly_folder(binary, base):
    """The record's folder read-only from the start (a bind mount remounted
    read-only: root ignores mode bits), then writable again."""
    source, folder = os.path.join(base, "source"), os.path.join(base, "record")
    os.mkdir(source)
    os.mkdir(folder)
    mount("--bind", source, folder)
    db = os.path.join(folder, "record.sqlite")
    # A record with rows, written by a sink that has stopped.
    run_damaged_free(binary, db)
    mount("-o", "remount,bind,ro", folder)
    entries = sorted(os.listdir(folder))
    before = digest(db)

    def mend(served):
        check(sorted(os.listdir(folder)) == entries, f"files appeared on a read-only mount: {os.listdir(folder)}")
        check(digest(db) == before, "the record changed on a read-only mount")
        mount("-o", "remount,bind,rw", folder)

    log = run_damaged(binary, db, None, mend, "read-only", True, lambda: sqlite_rows(db))
    check(any("writing again" in line for line in log), f"no line that it writes again: {log[-5:]}")


def run_damaged_free(binary, db):
    """A sink that writes a few rows to db and stops."""
    served = Served(binary, db)
    try:
        served.tester.answered_since(2)
        answered = served.tester.finish()
        served.wait(lambda: answered <= sqlite_rows(db), "the first rows")
        check(served.sink.stop() == 0, f"sink status {served.sink.proc.returncode}")
    finally:
        served.close()


def case_disk_full(binary, base):
    """The disk fills under the sink, then frees."""
    folder = os.path.join(base, "record")
    os.mkdir(folder)
    mount("-t", "tmpfs", "-o", "size=2m,mode=0750", "tmpfs", folder)
    db = os.path.join(folder, "record.sqlite")
    filler = os.path.join(folder, "filler")

    def fill(served):
        with open(filler, "wb", buffering=0) as out:
            try:
                while True:
                    out.write(b"\0" * 4096)
            except OSError:
                pass

    def free(served):
        os.unlink(filler)

    log = run_damaged(binary, db, fill, free, "full", True, lambda: sqlite_rows(db))
    check(any("writing again" in line for line in log), f"no line that it writes again: {log[-5:]}")
    with contextlib.closing(sqlite3.connect(f"file:{db}?mode=ro", uri=True)) as conn:
        check(conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok", "the record is damaged")


def case_postgres_stopped(binary, base):
    """The PostgreSQL server stopped under the sink, then started again."""
    if not pg_server.available():
        print("SKIP postgres_stopped: no PostgreSQL binaries")
        return SKIP
    with pg_server.PgServer() as server:
        def rows():
            try:
                return {session & (2**64 - 1) for session in pg_sessions(server)}
            except subprocess.CalledProcessError:
                return set()
        log = run_damaged(binary, server.url, lambda served: server.stop(), lambda served: server.start(),
                          "unreachable", False, rows)
        count, distinct = pg_count(server)
        check(count == distinct, f"rows written twice: {count} rows of {distinct} sessions")
        check(any("writing again" in line for line in log), f"no line that it writes again: {log[-5:]}")
    return 0


def pg_sessions(server):
    out = subprocess.run([pg_server.binary("psql"), "-X", "-At", "-d", server.url, "-c",
                          "SELECT session_id FROM results"], capture_output=True, text=True, check=True)
    return [int(line) for line in out.stdout.split()]


CASES = {
    "corrupt_file": (case_corrupt_file, False),
    "readonly_folder": (case_readonly_folder, True),
    "disk_full": (case_disk_full, True),
    "postgres_stopped": (case_postgres_stopped, False),
}


def main():
    binary, name = sys.argv[1:3]
    run, mounts = CASES[name]
    if mounts and os.environ.get(INSIDE_MARK) != "1":
        if os.geteuid() != 0:
            print(f"{name}: needs root for its mounts; skipped")
            return SKIP
        env = dict(os.environ, **{INSIDE_MARK: "1"})
        return subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), *sys.argv[1:]], env=env).returncode
    base = tempfile.mkdtemp(prefix="nicprobe-damaged-")
    try:
        status = run(binary, base) or 0
    except TestFailure as failure:
        print(f"{name}: FAILED: {failure}")
        return 1
    finally:
        if mounts:
            subprocess.run(["umount", "-R", "-q"] + [os.path.join(base, d) for d in os.listdir(base)
                                                    if os.path.ismount(os.path.join(base, d))])
        subprocess.run(["rm", "-rf", base])
    if status == SKIP:
        return SKIP
    print(f"{name}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
