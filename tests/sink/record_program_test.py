#!/usr/bin/env python3
"""The record's writer on file systems that fail under it, and
`nicprobe-sink history` read back as a person, a spreadsheet and a script
would read it.

usage: record_program_test.py HELPER SINK CASE

HELPER is record_helper (a record writer driven from standard input), SINK
the nicprobe-sink program. The cases that mount (a read-only bind mount, a
full tmpfs) re-execute this script under `unshare --mount`, so that nothing
they mount outlives them, and skip (77) when not root: only a mount stops
root from writing, since root ignores mode bits.
"""

import csv
import io
import json
import os
import queue
import random
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from case_runner import SKIP, TestFailure, check  # noqa: E402

INSIDE_MARK = "NICPROBE_RECORD_TEST_MOUNTNS"
WAIT = 20  # seconds
HOUR_MS = 3600 * 1000
DAY_MS = 24 * HOUR_MS
REPLACEMENT = "\ufffd"


def now_ms():
    return int(time.time() * 1000)


RUNNING = []  # helpers to end when a case fails, so that their mounts can go


class Helper:
    """One record_helper process: a RecordWriter on PATH."""

    def __init__(self, binary, path, max_rows=None):
        args = [binary, path] + ([str(max_rows)] if max_rows else [])
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        RUNNING.append(self.proc)
        self.answers = queue.Queue()
        self.logs = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        self.first = self.answers.get(timeout=WAIT)

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if line.startswith("log "):
                with self.lock:
                    self.logs.append(line[4:])
            else:
                self.answers.put(line)

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.answers.get(timeout=WAIT)

    def counts(self):
        words = self.ask("counts").split()[1:]
        return {key: int(value) for key, value in (word.split("=") for word in words)}

    def wait_counts(self, what, condition):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            counts = self.counts()
            if condition(counts):
                return counts
            time.sleep(0.05)
        raise TestFailure(f"{what}: counts stay {self.counts()}; log: {self.log_text()}")

    def log_text(self):
        with self.lock:
            return "\n".join(self.logs)

    def wait_log(self, words):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if words in self.log_text():
                return
            time.sleep(0.05)
        raise TestFailure(f"no log line with {words!r}; log: {self.log_text()}")

    def stop(self, ms=2000):
        answer = self.ask(f"stop {ms}")
        self.proc.wait(timeout=WAIT)
        return dict(word.split("=") for word in answer.split()[1:])


def history(sink, *args):
    done = subprocess.run([sink, "history", *args], capture_output=True, timeout=WAIT)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


def history_rows(sink, path, *args):
    status, out, err = history(sink, "--db", path, "--format", "json", *args)
    check(status == 0, f"history {args}: status {status}: {err}")
    return json.loads(out)


def mount(*args):
    subprocess.run(["mount", *args], check=True)


# --- the file system fails under the writer ------------------------------------

def case_readonly_folder(helper, sink, base):
    source, folder = os.path.join(base, "source"), os.path.join(base, "record")
    os.mkdir(source)
    os.mkdir(folder)
    mount("--bind", source, folder)
    path = os.path.join(folder, "record.sqlite")
    writer = Helper(helper, path)
    check(writer.first == "ready", writer.first)
    writer.ask("offer 10")
    writer.wait_counts("first rows", lambda c: c["written"] == 10)
    writer.stop()

    mount("-o", "remount,bind,ro", folder)
    entries = sorted(os.listdir(folder))
    # A record that exists and one still to be made: neither may stop the
    # writer from starting, both wait for the file system.
    writer = Helper(helper, path, 50)
    check(writer.first == "ready", f"open on a read-only folder: {writer.first}")
    later_path = os.path.join(folder, "later.sqlite")
    later = Helper(helper, later_path)
    check(later.first == "ready", f"new file on a read-only folder: {later.first}")
    later.ask("offer 5")
    writer.ask("offer 30")
    writer.wait_log("cannot write")
    check("read-only" in writer.log_text(), writer.log_text())
    writer.ask("offer 40")
    counts = writer.counts()
    check(counts == {"written": 0, "dropped": 20, "waiting": 50}, f"while read-only: {counts}")
    writer.wait_log("50 rows waiting, 20 dropped")
    check(sorted(os.listdir(folder)) == entries, "files appeared on a read-only mount")

    mount("-o", "remount,bind,rw", folder)
    writer.wait_counts("after the remount", lambda c: c["written"] == 50 and c["waiting"] == 0)
    writer.wait_log("writing again; 20 rows dropped")
    later.wait_counts("the new file", lambda c: c["written"] == 5)
    check(writer.stop()["lost"] == "0", "rows lost at the stop")
    later.stop()
    check(len(history_rows(sink, path)) == 60, "rows in the record")
    check(len(history_rows(sink, later_path)) == 5, "rows in the new record")


def fill(folder):
    """Fills the file system of folder; returns the filler's path."""
    filler = os.path.join(folder, "filler")
    with open(filler, "wb", buffering=0) as out:
        try:
            while True:
                out.write(b"\0" * 4096)
        except OSError:
            pass
    return filler


def case_disk_full(helper, sink, base):
    folder = os.path.join(base, "record")
    os.mkdir(folder)
    mount("-t", "tmpfs", "-o", "size=1m,mode=0750", "tmpfs", folder)
    path = os.path.join(folder, "record.sqlite")
    writer = Helper(helper, path, 200)
    check(writer.first == "ready", writer.first)
    writer.ask("offer 10")
    writer.wait_counts("first rows", lambda c: c["written"] == 10)
    filler = fill(folder)
    writer.ask("offer 150")
    writer.wait_log("cannot write")
    check("full" in writer.log_text(), writer.log_text())
    writer.ask("offer 100")
    counts = writer.counts()
    check(counts["written"] == 10 and counts["dropped"] == 50 and counts["waiting"] == 200,
          f"while full: {counts}")
    os.unlink(filler)
    writer.wait_counts("after space came back", lambda c: c["written"] == 210 and c["waiting"] == 0)
    writer.wait_log("writing again; 50 rows dropped")
    writer.stop()
    check(len(history_rows(sink, path)) == 210, "rows in the record")


# --- history -------------------------------------------------------------------

def write_rows(helper, path, rows):
    writer = Helper(helper, path)
    check(writer.first == "ready", writer.first)
    for row in rows:
        writer.ask("row " + json.dumps(row))
    check(writer.stop()["lost"] == "0", "rows lost")


def case_history_formats(helper, sink, base):
    path = os.path.join(base, "record.sqlite")
    start = now_ms() - HOUR_MS
    rows = [
        {"box_name": "edge, \"north\"", "box_id": "b1", "interface": "ppp0", "start_ms": start,
         "end_ms": start + 10000, "committed_bitps": 100000000, "delivered_bitps": 29871234.5,
         "far_end_loss": 0.0125, "datagrams_sent": 4000, "lost": 50, "authenticated": True},
        {"box_name": "", "box_id": "", "interface": "", "start_ms": start + 60000, "end_ms": start + 70000,
         "committed_bitps": 0, "delivered_bitps": 5e6, "far_end_loss": 0.0, "protocol_version": 1,
         "ending": "expired"},
        {"box_name": "edge-2", "box_id": "b2", "interface": "eth1\nx", "start_ms": start + 120000,
         "end_ms": start + 130000, "committed_bitps": 50000000, "delivered_bitps": 49e6,
         "ending": "sink stopped", "partial": True},
        # A boost's mean meets the commitment, what the link keeps does not;
        # the tester's overdrive is loss on the way, none of it the link's.
        {"box_name": "edge-3", "box_id": "b3", "interface": "ppp3", "start_ms": start + 180000,
         "end_ms": start + 190000, "committed_bitps": 50000000, "delivered_bitps": 56e6,
         "sustained_bitps": 40e6, "far_end_loss": 0.2, "own_loss": 0.002, "rates_told": True,
         "idle_median_ms": 0.08, "loaded_median_ms": 52.63},
    ]
    write_rows(helper, path, rows)
    newest_first = list(reversed(rows))

    parsed = history_rows(sink, path)
    check(len(parsed) == 4, f"json rows: {parsed}")
    boosted = parsed.pop(0)
    check(boosted["delivered_share"] == 0.8 and boosted["short"] is True and boosted["delivered_bitps"] == 56e6
          and boosted["sustained_bitps"] == 40e6 and boosted["far_end_loss"] == 0.2 and boosted["own_loss"] == 0.002,
          f"json of a boost: {boosted}")
    newest_first.pop(0)
    for want, got in zip(newest_first, parsed):
        check(got["box_name"] == want["box_name"].replace("\n", REPLACEMENT), f"json box: {got}")
        check(isinstance(got["committed_bitps"], int) and got["committed_bitps"] == want["committed_bitps"],
              f"json committed: {got}")
        check(isinstance(got["delivered_bitps"], float) and got["delivered_bitps"] == want["delivered_bitps"],
              f"json delivered: {got}")
        end = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(want["end_ms"] // 1000))
        check(got["end"] == f"{end}.{want['end_ms'] % 1000:03d}Z", f"json end: {got['end']}")
    check(parsed[2]["delivered_share"] == 29871234.5 / 100000000 and parsed[2]["short"] is True,
          f"json share: {parsed[2]}")
    check(parsed[1]["delivered_share"] is None and parsed[1]["ending"] == "expired", f"json: {parsed[1]}")
    check(parsed[0]["partial"] is True and parsed[0]["ending"] == "sink stopped", f"json: {parsed[0]}")

    status, out, err = history(sink, "--db", path, "--format", "csv")
    check(status == 0, err)
    table = list(csv.DictReader(io.StringIO(out.decode("utf-8"), newline="")))
    check(len(table) == 4, f"csv rows: {out!r}")
    table.pop(0)
    check(table[2]["box_name"] == 'edge, "north"', f"csv quoting: {table[2]}")
    check(table[0]["interface"] == "eth1" + REPLACEMENT + "x", f"csv label: {table[0]}")
    check(int(table[2]["committed_bitps"]) == 100000000 and float(table[2]["delivered_bitps"]) == 29871234.5,
          f"csv numbers: {table[2]}")
    check(table[1]["delivered_share"] == "", f"csv share without a commitment: {table[1]}")
    check([row["session"] for row in table] == [row["session"] for row in parsed], "csv and json differ")


    status, out, err = history(sink, "--db", path)
    check(status == 0, err)
    lines = out.decode("utf-8").splitlines()
    check(len(lines) == 5 and "committed Mbit/s" in lines[0] and "delivered Mbit/s" in lines[0], out)
    check(lines[1].split()[4:11] == ["50.0", "40.0", "80.0", "0.20", "0.1", "52.6", "final"] and "short" in lines[1],
          f"the table of a boost: {lines[1]}")
    check("idle ms" in lines[0] and "loaded ms" in lines[0] and lines[2].split()[8:10] == ["-", "-"],
          f"the table without probes: {lines[0]} / {lines[2]}")
    del lines[1]
    check("100.0" in lines[3] and "29.9" in lines[3] and "1.25" in lines[3] and "short" in lines[3], lines[3])
    check("version 1: no names" in lines[2], lines[2])
    # Unsigned rows are marked only beside signed ones.
    check("unauthenticated" in lines[1] and "unauthenticated" not in lines[3], out)
    check("partial" in lines[1], lines[1])


def case_history_labels(helper, sink, base):
    path = os.path.join(base, "record.sqlite")
    controls = ["1b5b33316d", "c29b", "9b", "07", "7f", "ff", "0d0a", "e280ae"]
    rows = [{"box_name_hex": f"61{c}62", "box_id": f"id{n}", "interface_hex": f"{c}"}
            for n, c in enumerate(controls)]
    rows.append({"box_name": "x" * 10240, "box_id": "long", "interface": "<script>alert(1)</script>"})
    rows.append({"box_name": "'; DROP TABLE results; --", "box_id": "sql"})
    write_rows(helper, path, rows)
    for form in ["table", "csv", "json"]:
        status, out, err = history(sink, "--db", path, "--format", form)
        check(status == 0, f"{form}: {err}")
        for bad in [b"\x1b", b"\x9b", b"\x07", b"\x7f", b"\xff"]:
            check(bad not in out, f"{form}: {bad!r} reached the terminal")
        text = out.decode("utf-8")  # valid UTF-8 throughout
        check(REPLACEMENT in text, f"{form}: nothing replaced")
        check("<script>alert(1)</script>" in text and "'; DROP TABLE results; --" in text, f"{form}: labels")
        if form == "table":
            check(max(len(line) for line in text.splitlines()) < 400, "table: a 10 KB label in full")
        else:
            check("x" * 10240 in text, f"{form}: the long label cut")
    check(len(history_rows(sink, path, "--box", "'; DROP TABLE results; --")) == 1, "quotes as a name")
    check(len(history_rows(sink, path)) == len(rows), "rows after the quotes")


def case_history_filters(helper, sink, base):
    path = os.path.join(base, "record.sqlite")
    now = now_ms()
    rows = [
        {"box_name": "north", "box_id": "n1", "interface": "eth0", "start_ms": now - 3 * HOUR_MS},
        {"box_name": "north", "box_id": "n1", "interface": "ppp0", "start_ms": now - 2 * DAY_MS,
         "delivered_bitps": 30e6},
        {"box_name": "south", "box_id": "s1", "interface": "eth0", "start_ms": now - 10 * DAY_MS,
         "far_end_loss": 0.05},
    ]
    for row in rows:
        row["end_ms"] = row["start_ms"] + 10000
    write_rows(helper, path, rows)
    ten_days_back = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime((now - 10 * DAY_MS) // 1000))
    cases = [
        ([], ["eth0", "ppp0", "eth0"]),
        (["--since", "24h"], ["eth0"]),
        (["--since", "7d"], ["eth0", "ppp0"]),
        (["--until", "24h"], ["ppp0", "eth0"]),
        (["--since", "3d", "--until", "1h"], ["eth0", "ppp0"]),
        (["--since", ten_days_back + "+01:00", "--until", "1d"], ["ppp0", "eth0"]),
        (["--box", "north"], ["eth0", "ppp0"]),
        (["--box", "s1"], ["eth0"]),
        (["--box", "n1", "--link", "ppp0"], ["ppp0"]),
        (["--short"], ["ppp0", "eth0"]),
        (["--box", "nobody"], []),
    ]
    for args, want in cases:
        got = [row["interface"] for row in history_rows(sink, path, *args)]
        check(got == want, f"{args}: {got}, not {want}")
    status, out, _ = history(sink, "--db", path, "--box", "nobody")
    check(status == 0 and b"no results" in out, out)


def case_history_arguments(helper, sink, base):
    path = os.path.join(base, "record.sqlite")
    write_rows(helper, path, [{"box_name": "one"}])
    junk = os.path.join(base, "junk.sqlite")
    with open(junk, "wb") as out:
        out.write(random.Random(7).randbytes(4096))
    missing = os.path.join(base, "missing.sqlite")
    cases = [
        (["--bogus"], 2, "unknown option '--bogus'"),
        (["stray"], 2, "unknown option 'stray'"),
        (["--format", "xml"], 2, "table, csv or json"),
        (["--format"], 2, "--format needs a value"),
        (["--box="], 2, "--box needs a value"),
        (["--since", "yesterday"], 2, "neither a time"),
        (["--since", "2026-02-30"], 2, "neither a time"),
        (["--since", "1h", "--until", "2h"], 2, "--since must be before --until"),
        (["--short=yes"], 2, "--short takes no value"),
        (["--db", missing], 1, missing + ": no such file"),
        (["--db", junk], 1, junk + ": not an SQLite database"),
        (["--db", base], 1, base + ": not a regular file"),
        # A server that is not there: a socket folder that does not exist, so
        # nothing leaves the host.
        (["--db", "postgresql:///record?host=/nonexistent/nicprobe"], 1, "cannot connect"),
    ]
    for args, want_status, words in cases:
        if "--db" not in args:
            args = ["--db", path] + args
        before = sorted(os.listdir(base))
        status, out, err = history(sink, *args)
        check(status == want_status, f"{args}: status {status}, not {want_status}: {err}")
        check(words in err, f"{args}: {err!r} does not say {words!r}")
        check(out == b"", f"{args}: printed {out!r}")
        if want_status == 2:
            check("usage: nicprobe-sink history" in err, f"{args}: no usage")
        check(sorted(os.listdir(base)) == before, f"{args}: files changed")
    status, out, _ = history(sink, "--help")
    check(status == 0 and b"usage: nicprobe-sink history" in out, "--help")
    status, out, err = history(sink, "--db=" + path, "--format=csv")
    check(status == 0 and out.count(b"\r\n") == 2, f"--name=value: {status} {err} {out!r}")


def case_history_csv_formulas(helper, sink, base):
    """Labels that a spreadsheet would run as formulas come out of CSV as
    text (a leading '), and as they are in JSON; numbers stay numbers."""
    path = os.path.join(base, "record.sqlite")
    start = now_ms() - HOUR_MS
    hostile = [("=1+1", "+cmd|' /C calc'!A0", "@SUM(A1)"), ("-2+3", "\t=1", "=HYPERLINK(\"x\",\"y\")")]
    rows = [{"box_id": box_id, "box_name": name, "interface": link, "start_ms": start + i * 60000,
             "end_ms": start + i * 60000 + 10000, "committed_bitps": 100000000, "delivered_bitps": 5e6}
            for i, (box_id, name, link) in enumerate(hostile)]
    write_rows(helper, path, rows)
    status, out, err = history(sink, "--db", path, "--format", "csv")
    check(status == 0, err)
    table = list(reversed(list(csv.DictReader(io.StringIO(out.decode("utf-8"), newline="")))))
    for (box_id, name, link), row in zip(hostile, table):
        shown_name = name.replace("\t", REPLACEMENT)
        want = {"box_id": "'" + box_id, "box_name": "'" + shown_name if shown_name[0] in "=+-@" else shown_name,
                "interface": "'" + link if link[0] in "=+-@" else link.replace("\t", REPLACEMENT)}
        got = {key: row[key] for key in want}
        check(got == want, f"csv cells {got} != {want}")
        check(float(row["delivered_bitps"]) == 5e6 and row["committed_bitps"] == "100000000", f"numbers: {row}")
    parsed = list(reversed(history_rows(sink, path)))
    check([row["box_id"] for row in parsed] == [box_id for box_id, _, _ in hostile], f"json: {parsed}")


CASES = {
    "readonly_folder": (case_readonly_folder, True),
    "disk_full": (case_disk_full, True),
    "history_formats": (case_history_formats, False),
    "history_csv_formulas": (case_history_csv_formulas, False),
    "history_labels": (case_history_labels, False),
    "history_filters": (case_history_filters, False),
    "history_arguments": (case_history_arguments, False),
}


def main():
    helper, sink, name = sys.argv[1:4]
    run, mounts = CASES[name]
    if mounts and os.environ.get(INSIDE_MARK) != "1":
        if os.geteuid() != 0:
            print(f"{name}: needs root for its mounts; skipped")
            return SKIP
        env = dict(os.environ, **{INSIDE_MARK: "1"})
        return subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), *sys.argv[1:]], env=env).returncode
    base = tempfile.mkdtemp(prefix="nicprobe-record-")
    try:
        run(helper, sink, base)
    except TestFailure as failure:
        print(f"{name}: FAILED: {failure}")
        return 1
    finally:
        for proc in RUNNING:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if mounts:
            subprocess.run(["umount", "-R", "-q"] + [os.path.join(base, d) for d in os.listdir(base)
                                                    if os.path.ismount(os.path.join(base, d))])
        subprocess.run(["rm", "-rf", base])
    print(f"{name}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
