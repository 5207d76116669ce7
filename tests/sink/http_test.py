#!/usr/bin/env python3
"""nicprobe-sink --http: the record's JSON API, /metrics and the server's
limits, against a real sink whose SQLite record holds counted sessions and
rows synthesised with Python's sqlite3 before the start.

usage: http_test.py SINK CASE
"""

import base64
import gzip
import http.client
import json
import os
import re
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import zlib
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sink_program_test import WAIT, Sink, check, client, run_case  # noqa: E402
from sink_record_test import labels, rows, run_session  # noqa: E402

HOSTILE_BOX = '<img src=x onerror=alert(1)>"\\ \u00e9'
HOSTILE_LINK = 'eth"0\n</script>'
SERVING = re.compile(r"serving the record's pages on (https?)://127\.0\.0\.1:(\d+)")
NOW_MS = int(time.time() * 1000)
MINUTE, HOUR, DAY = 60_000, 3_600_000, 86_400_000
COMMITTED = 100_000_000

COLUMNS = ["sink_id", "session_id", "start_ms", "end_ms", "box_name", "box_id", "interface", "committed_bitps",
           "send_duration_ms", "datagrams_sent", "ip_bytes_sent", "datagrams_received", "ip_bytes_received", "lost",
           "reordered", "duplicated", "delivered_bitps", "far_end_loss", "peer", "protocol_version",
           "authenticated", "ending", "partial"]

# (box id, box name, interface, peer, end ms ago, delivered bit/s, far-end loss)
LINKS = [
    ("c1", "core", "eth0", "192.0.2.10:4000", 5 * MINUTE, 95e6, 0.0),
    ("c1", "core", "eth1", "192.0.2.11:4000", 5 * MINUTE, 97.5e6, 0.002),
    # One box, three links short within the hour, on networks of their own.
    ("e9", "edge-9", "wan0", "203.0.113.1:1", 40 * MINUTE, 20e6, 0.0),
    ("e9", "edge-9", "wan1", "203.0.114.1:1", 20 * MINUTE, 30e6, 0.0),
    ("e9", "edge-9", "wan2", "203.0.115.1:1", 10 * MINUTE, 95e6, 0.05),
    # Three boxes behind one /24 turning short.
    ("a1", "alpha", "wan0", "198.51.100.1:5", 30 * MINUTE, 10e6, 0.0),
    ("b1", "beta", "wan0", "198.51.100.2:5", 25 * MINUTE, 10e6, 0.0),
    ("g1", "gamma", "wan0", "198.51.100.3:5", 15 * MINUTE, 10e6, 0.0),
    ("o1", "old-1", "eth0", "192.0.2.20:1", 30 * HOUR, 95e6, 0.0),  # silent
    ("r1", "gone", "eth0", "192.0.2.21:1", 20 * DAY, 95e6, 0.0),  # retired
    ("h1", HOSTILE_BOX, HOSTILE_LINK, "192.0.2.22:1", 5 * MINUTE, 95e6, 0.0),
    ("", "", "", "192.0.2.30:61000", 5 * MINUTE, 90e6, 0.0),  # version 1
]
HISTORY_POINTS = 30  # c1/eth0: a row every 4 hours before its latest


def synthesise(db):
    """The links above, a history for c1/eth0 and hourly rollups from long ago."""
    with sqlite3.connect(db) as conn:
        session = 1 << 40
        for box_id, name, link, peer, ago, delivered, loss in LINKS:
            ends = [NOW_MS - ago]
            if (box_id, link) == ("c1", "eth0"):
                ends += [NOW_MS - ago - (i + 1) * 4 * HOUR for i in range(HISTORY_POINTS - 1)]
            for end in ends:
                session += 1
                values = ["synth", session, end - 10_000, end, name, box_id, link, COMMITTED, 10_000, 1000,
                          1_428_000, 1000, 1_428_000, int(loss * 1000), 0, 0, delivered, loss, peer,
                          2 if box_id else 1, 0, "final", 0]
                conn.execute(f"INSERT INTO results ({','.join(COLUMNS)}) VALUES ({','.join('?' * len(COLUMNS))})",
                             values)
        for day in range(100, 110):
            hour = (NOW_MS - day * DAY) // HOUR * HOUR
            conn.execute("INSERT INTO hourly (box_id, interface, hour_ms, box_name, results, committed_bitps, "
                         "delivered_min, delivered_mean, delivered_max, datagrams_sent, datagrams_lost) "
                         "VALUES ('c1', 'eth0', ?, 'core', 2, ?, 80e6, 85e6, 90e6, 2000, 4)", (hour, COMMITTED))


def make_record(binary, folder):
    """A record file made by the sink itself, then given the synthesised rows."""
    db = os.path.join(folder, "record.sqlite")
    sink = Sink(binary, ["--listen", "127.0.0.1:0", "--db", db, "--sink-id", "test-sink"])
    check(sink.stop() == 0, f"sink did not stop cleanly: {sink.snapshot()}")
    sink.kill()
    synthesise(db)
    return db


class Served:
    """A sink serving the record over HTTP on a port the kernel picked."""

    def __init__(self, binary, db, *extra):
        self.sink = Sink(binary, ["--listen", "127.0.0.1:0", "--idle", "1", "--db", db, "--sink-id", "test-sink",
                                  "--http", "127.0.0.1:0", *extra])
        self.sink.wait_for(lambda ls: any(SERVING.search(line) for line in ls), "the serving line")
        match = next(SERVING.search(line) for line in self.sink.snapshot() if SERVING.search(line))
        self.scheme, self.port = match.group(1), int(match.group(2))

    def get(self, path, method="GET", headers=None, context=None, source="127.0.0.1"):
        if self.scheme == "https":
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=WAIT, context=context,
                                               source_address=(source, 0))
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT, source_address=(source, 0))
        conn.request(method, path, headers=headers or {})
        response = conn.getresponse()
        body = response.read()
        conn.close()
        return response.status, dict(response.getheaders()), body

    def json(self, path):
        status, headers, body = self.get(path)
        check(status == 200, f"{path}: status {status}: {body[:300]!r}")
        check(headers["Content-Type"].startswith("application/json"), f"{path}: {headers['Content-Type']}")
        return json.loads(body)

    def stop(self):
        check(self.sink.stop() == 0, f"sink status {self.sink.proc.returncode}: {self.sink.snapshot()}")

    def close(self):
        self.sink.kill()


def iso(ms):
    return datetime.fromtimestamp(ms / 1000, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + f"{ms % 1000:03d}Z"


def latest_rows(record):
    """Each link's latest row, straight from the file, keyed as the API keys it."""
    latest = {}
    for row in record.values():
        box_id = row["box_id"] or "v1:" + row["peer"].rsplit(":", 1)[0].strip("[]")
        key = (box_id, row["interface"])
        if key not in latest or row["start_ms"] > latest[key]["start_ms"]:
            latest[key] = row
    return latest


def case_api(binary):
    """The API's figures are the database's; states and incidents follow the rules."""
    with tempfile.TemporaryDirectory() as folder:
        db = make_record(binary, folder)
        served = Served(binary, db)
        try:
            # Real sessions from two boxes, through the sink's own counting.
            sock = client(socket.AF_INET, "127.0.0.1", served.sink.ports["127.0.0.1"])
            run_session(sock, 0x2001, pairs=labels(box="lab-a", box_id="la", link="ppp0"))
            run_session(sock, 0x2002, pairs=labels(box="lab-b", box_id="lb", link="ppp1", committed=1000))
            deadline = time.monotonic() + WAIT
            while not {0x2001, 0x2002} <= set(rows(db)) and time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(1.1)  # past the overview's one-second cache
            overview = served.json("/api/overview")
            retired = served.json("/api/retired")
            history = served.json("/api/link?box_id=c1&link=eth0&since=7d")
            csv_status, csv_headers, csv_body = served.get("/api/link.csv?box_id=c1&link=eth0&since=7d")
            long_range = served.json("/api/link?box_id=c1&link=eth0&since=400d")
            version1 = served.json("/api/link?box_id=v1:192.0.2.30&link=")
            missing = served.get("/api/link?box_id=nobody&link=eth0")[0]
            bad_time = served.get("/api/link?box_id=c1&link=eth0&since=yesterday")[0]
            pages = {path: served.json("/api/overview?" + path) for path in (
                "state=short&sort=delivered_share&limit=2", "q=EDGE", "offset=1&limit=1",
                "sort=delivered_share&order=desc&limit=3", "state=silent")}
            refused = {path: served.get("/api/overview?" + path)[0] for path in (
                "limit=x", "limit=10001", "offset=-1", "sort=peer", "order=up", "state=retired")}
            served.stop()
        finally:
            served.close()
        record = rows(db)
    check_api(record, overview, retired, history, (csv_status, csv_headers, csv_body), long_range, version1,
              missing, bad_time)
    check_pages(overview, pages, refused)


def check_pages(overview, pages, refused):
    """Pages of the overview: filtered, sorted, sliced, with the count of all that matched."""
    every = overview["links"]
    short = sorted((link for link in every if link["state"] == "short"), key=lambda link: link["delivered_share"])
    page = pages["state=short&sort=delivered_share&limit=2"]
    check(page["total"] == len(short) and [l["delivered_share"] for l in page["links"]] ==
          [l["delivered_share"] for l in short[:2]], f"short links, least delivered first: {page['links']}")
    check(page["counts"] == overview["counts"], "a page's counts")
    check(page["incident_count"] == len(overview["incidents"]), f"a page's count of incidents: {page}")
    for shown, whole in zip(page["incidents"], overview["incidents"]):
        check({k: v for k, v in shown.items() if k not in ("links", "link_count", "box_count")} ==
              {k: v for k, v in whole.items() if k != "links"} and shown["links"] == whole["links"][:50] and
              shown["link_count"] == len(whole["links"]) and
              shown["box_count"] == len({link["box_id"] for link in whole["links"]}),
              f"a page's incident {shown}, the overview's {whole}")
    check(len(page["incidents"]) == min(10, len(overview["incidents"])), "a page's incidents")
    gathered = {(link["box_id"], link["link"]) for incident in overview["incidents"] for link in incident["links"]}
    alone = [link for link in every if link["state"] in ("short", "silent") and
             (link["box_id"], link["link"]) not in gathered]
    check(page["alone"]["count"] == len(alone) and
          [(l["box_id"], l["link"], l["bad_since"]) for l in page["alone"]["links"]] ==
          [(l["box_id"], l["link"], l["bad_since"]) for l in alone[:10]],
          f"short or silent links outside incidents: {page['alone']}, want {alone}")
    edge = pages["q=EDGE"]
    check(sorted(l["link"] for l in edge["links"]) == ["wan0", "wan1", "wan2"] and edge["total"] == 3,
          f"found by text, any case: {edge['links']}")
    check(pages["offset=1&limit=1"]["total"] == len(every) and len(pages["offset=1&limit=1"]["links"]) == 1,
          "one link from the second")
    desc = [l["delivered_share"] for l in pages["sort=delivered_share&order=desc&limit=3"]["links"]]
    check(desc == sorted(desc, reverse=True) and desc[0] == max(l["delivered_share"] for l in every
                                                                if l["delivered_share"] is not None),
          f"most delivered first: {desc}")
    check([l["box_id"] for l in pages["state=silent"]["links"]] == ["o1"], "silent links")
    check(all(status == 400 for status in refused.values()), f"bad page parameters: {refused}")


def check_api(record, overview, retired, history, csv, long_range, version1, missing, bad_time):
    csv_status, csv_headers, csv_body = csv
    database = latest_rows(record)
    links = {(link["box_id"], link["link"]): link for link in overview["links"]}
    shown = set(links) | {(link["box_id"], link["link"]) for link in retired["links"]}
    check(shown == set(database), f"links shown {sorted(shown)} != in the record {sorted(database)}")
    for key, link in links.items():
        row = database[key]
        expected = {"committed_bitps": row["committed_bitps"], "delivered_bitps": row["delivered_bitps"],
                    "far_end_loss": row["far_end_loss"], "last_result": iso(row["end_ms"]),
                    "sink_id": row["sink_id"],
                    "delivered_share": row["delivered_bitps"] / row["committed_bitps"]}
        got = {k: link[k] for k in expected}
        check(got == expected, f"{key}: API {got} != database {expected}")
        check(all(isinstance(link[k], (int, float)) for k in ("committed_bitps", "delivered_bitps")),
              f"numbers as numbers: {link}")
    check(links[("h1", HOSTILE_LINK)]["box"] == HOSTILE_BOX, f"hostile label {links.get(('h1', HOSTILE_LINK))}")
    check(links[("v1:192.0.2.30", "")]["box"] == "(version 1) 192.0.2.30", "version-1 box")
    check(links[("la", "ppp0")]["box"] == "lab-a" and links[("lb", "ppp1")]["box"] == "lab-b", "counted sessions")

    states = {key: link["state"] for key, link in links.items()}
    want_states = {("c1", "eth0"): "ok", ("o1", "eth0"): "silent", ("e9", "wan2"): "short", ("a1", "wan0"): "short",
                   ("la", "ppp0"): "short", ("lb", "ppp1"): "ok"}  # la: 20 KB in 3 s of 100 Mbit/s
    check({k: states[k] for k in want_states} == want_states, f"states {states}")
    check([link["box_id"] for link in retired["links"]] == ["r1"], f"retired {retired}")
    counts = {state: sum(1 for s in states.values() if s == state) for state in ("ok", "short", "silent")}
    check(overview["counts"] == counts, f"counts {overview['counts']} != {counts}")
    check(overview["silent_after_s"] == 26 * 3600 and overview["retire_after_s"] == 14 * 86400, "settings")
    incidents = {(i["kind"], i["group"]): sorted(f"{l['box_id']}/{l['link']}" for l in i["links"])
                 for i in overview["incidents"]}
    want_incidents = {("box", "edge-9"): ["e9/wan0", "e9/wan1", "e9/wan2"],
                      ("network", "198.51.100.0/24"): ["a1/wan0", "b1/wan0", "g1/wan0"]}
    check(incidents == want_incidents, f"incidents {incidents}")
    bad_since = {key: link["bad_since"] for key, link in links.items() if key in want_states}
    check(bad_since == {("c1", "eth0"): None, ("lb", "ppp1"): None, ("e9", "wan2"): iso(NOW_MS - 10 * MINUTE),
                        ("a1", "wan0"): iso(NOW_MS - 30 * MINUTE), ("o1", "eth0"): iso(NOW_MS - 30 * HOUR + 26 * HOUR),
                        ("la", "ppp0"): links[("la", "ppp0")]["last_result"]},
          f"since when each bad link is bad: {bad_since}")
    since = {(i["kind"], i["group"]): i["since"] for i in overview["incidents"]}
    check(since[("box", "edge-9")] == iso(NOW_MS - 40 * MINUTE), f"incident start {since}")

    # One link's history: the database's rows in the range, raw.
    in_range = sorted((r for r in record.values() if (r["box_id"], r["interface"]) == ("c1", "eth0")
                       and r["start_ms"] >= NOW_MS - 7 * DAY - 5000), key=lambda r: r["start_ms"])
    check(history["resolution"] == "raw" and history["box"] == "core", f"history {history['resolution']}")
    got_points = [(p["t"], p["delivered_bitps"], p["committed_bitps"]) for p in history["points"]]
    want_points = [(iso(r["start_ms"]), r["delivered_bitps"], r["committed_bitps"]) for r in in_range]
    check(got_points == want_points, f"history points {got_points[:3]} != {want_points[:3]}")
    check(csv_status == 200 and csv_headers["Content-Type"].startswith("text/csv"), "CSV export")
    csv_lines = csv_body.decode().strip().split("\r\n")
    check(csv_lines[0].startswith("t,committed_bitps,delivered_bitps") and len(csv_lines) == len(want_points) + 1,
          f"CSV has {len(csv_lines)} lines for {len(want_points)} points")
    check("attachment" in csv_headers.get("Content-Disposition", ""), "CSV is a download")
    check(long_range["resolution"] == "hourly" and len(long_range["points"]) >= 10,
          f"a range reaching past the raw rows comes from the rollups: {long_range['resolution']}")
    check(len(version1["points"]) == 1 and version1["box"] == "(version 1) 192.0.2.30", f"v1 {version1}")
    check((missing, bad_time) == (404, 400), f"unknown link {missing}, bad time {bad_time}")


def promtool(text):
    result = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True)
    return result.returncode, (result.stdout + result.stderr).decode()


def samples(text, name):
    found = {}
    for line in text.splitlines():
        if line.startswith(name + "{") or line.startswith(name + " "):
            labels_text, _, value = line.rpartition(" ")
            found[labels_text[len(name):]] = float(value)
    return found


def case_metrics(binary):
    """/metrics passes promtool; its per-link figures are the database's; the cap holds."""
    with tempfile.TemporaryDirectory() as folder:
        db = make_record(binary, folder)
        served = Served(binary, db)
        try:
            status, headers, body = served.get("/metrics")
            served.stop()
        finally:
            served.close()
        capped = Served(binary, db, "--metrics-links", "3", "--metrics-boxes", "2")
        try:
            capped_body = capped.get("/metrics")[2].decode()
        finally:
            capped.close()
    text = body.decode()
    check(status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4"), f"metrics {headers}")
    code, said = promtool(body)
    check(code == 0, f"promtool check metrics: {said}\n{text[:2000]}")
    delivered = samples(text, "nicprobe_link_delivered_bytes_per_second")
    check(delivered['{box_id="c1",box="core",link="eth0"}'] == 95e6 / 8, f"delivered {delivered}")
    hostile = '{box_id="h1",box="<img src=x onerror=alert(1)>\\"\\\\ \u00e9",link="eth\\"0\\n</script>"}'
    check(hostile in delivered, f"hostile labels escaped: {[k for k in delivered if 'h1' in k]}")
    check(not any("r1" in k for k in delivered), "retired links leave the per-link metrics")
    check(len(delivered) == len(LINKS) - 1, f"{len(delivered)} links in the metrics")
    boxes = samples(text, "nicprobe_box_links")
    check(boxes['{box_id="e9",box="edge-9",state="short"}'] == 3, f"box links {boxes}")
    incidents = samples(text, "nicprobe_incident_links")
    check(incidents == {'{kind="box",group="edge-9"}': 3, '{kind="network",group="198.51.100.0/24"}': 3},
          f"incidents {incidents}")
    check(samples(text, "nicprobe_metrics_links_capped") == {"": 0}, "not capped")
    check(samples(capped_body, "nicprobe_metrics_links_capped") == {"": 1}, "capped")
    # Past the caps the worst stay: silent before short, then the lowest
    # share of the commitment (a1, b1 and g1 deliver 10%, e9's links more).
    kept = samples(capped_body, "nicprobe_link_last_result_timestamp_seconds")
    check(sorted(kept) == ['{box_id="a1",box="alpha",link="wan0"}', '{box_id="b1",box="beta",link="wan0"}',
                           '{box_id="o1",box="old-1",link="eth0"}'], f"links kept past the cap: {sorted(kept)}")
    kept_boxes = {labels.split('box="')[1].split('"')[0] for labels in samples(capped_body, "nicprobe_box_links")}
    check(kept_boxes == {"old-1", "edge-9"}, f"boxes kept past the cap: {kept_boxes}")
    check(samples(capped_body, "nicprobe_metrics_boxes_capped") == {"": 1}, "boxes capped")
    check(samples(text, "nicprobe_metrics_boxes_capped") == {"": 0}, "boxes not capped")
    check(promtool(capped_body.encode())[0] == 0, "capped metrics pass promtool")
    for name in ("nicprobe_sink_record_rows_written_total", "nicprobe_sink_sessions_refused_total"):
        check(name in text, f"{name} in the metrics")


def case_latency(binary):
    """The probes' figures of each link's latest row in the API and in
    /metrics (promtool-checked): round trips in seconds where a row has
    them and no sample where it has none, the bloated flag beside the state
    past --bloat-after and not below it."""
    with tempfile.TemporaryDirectory() as folder:
        db = make_record(binary, folder)
        figures = {("c1", "eth0"): (0.05, 0.06, 55.0, 57.0), ("c1", "eth1"): (0.04, 0.05, 1105.0, 1110.0)}
        with sqlite3.connect(db) as conn:
            for (box_id, link), (idle_min, idle, loaded, p95) in figures.items():
                conn.execute("UPDATE results SET idle_min_ms = ?, idle_median_ms = ?, loaded_median_ms = ?, "
                             "loaded_p95_ms = ?, added_latency_ms = ?, jitter_ms = 0.4, probes_sent = 100, "
                             "probes_lost_forward = 1, probes_lost_back = 2 WHERE box_id = ? AND interface = ? "
                             "AND start_ms = (SELECT max(start_ms) FROM results WHERE box_id = ? AND interface = ?)",
                             (idle_min, idle, loaded, p95, loaded - idle, box_id, link, box_id, link))
        for extra, bloated_links in (((), {"eth1"}), (("--bloat-after", "2000"), set())):
            served = Served(binary, db, *extra)
            try:
                text = served.get("/metrics")[2].decode()
                overview = served.json("/api/overview")
            finally:
                served.close()
            code, said = promtool(text.encode())
            check(code == 0, f"promtool check metrics: {said}")
            idle = samples(text, "nicprobe_link_idle_round_trip_seconds")
            loaded = samples(text, "nicprobe_link_loaded_round_trip_seconds")
            check(idle == {'{box_id="c1",box="core",link="eth0"}': 0.06 / 1000,
                           '{box_id="c1",box="core",link="eth1"}': 0.05 / 1000}, f"idle round trips {idle}")
            check(loaded == {'{box_id="c1",box="core",link="eth0"}': 55.0 / 1000,
                             '{box_id="c1",box="core",link="eth1"}': 1105.0 / 1000}, f"loaded round trips {loaded}")
            bloated = samples(text, "nicprobe_link_bloated")
            check(len(bloated) == len(LINKS) - 1, f"a bloated flag for every link: {bloated}")
            check({k for k, v in bloated.items() if v == 1} ==
                  {f'{{box_id="c1",box="core",link="{link}"}}' for link in bloated_links}, f"bloated {bloated}")
            links = {(l["box_id"], l["link"]): l for l in overview["links"]}
            for key, (idle_min, idle_ms, loaded_ms, p95) in figures.items():
                row = links[key]
                check(row["added_latency_ms"] == loaded_ms - idle_ms and row["loaded_p95_ms"] == p95 and
                      row["probes_lost_back"] == 2, f"the API's {key}: {row}")
                check(row["bloated"] == (key[1] in bloated_links) and row["state"] in ("ok", "short"),
                      f"bloated beside the state: {row}")
            check(links[("a1", "wan0")]["added_latency_ms"] is None and links[("a1", "wan0")]["bloated"] is False,
                  f"a link without latency: {links[('a1', 'wan0')]}")


def raw_status(port, payload, source="127.0.0.1"):
    """Sends bytes as they are and returns the status line's code (0: closed without one)."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT, source_address=(source, 0)) as sock:
        try:
            sock.sendall(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = b""
        try:
            while b"\r\n" not in answer:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                answer += chunk
        except ConnectionResetError:
            pass
    match = re.match(rb"HTTP/1\.1 (\d+)", answer)
    return int(match.group(1)) if match else 0


def case_bad_requests(binary):
    """Clear statuses for bad requests; slow clients do not hold the server."""
    with tempfile.TemporaryDirectory() as folder:
        db = make_record(binary, folder)
        served = Served(binary, db)
        slow = []
        try:
            big = "a" * 64 * 1024
            cases = [  # (what, request bytes, statuses that are right)
                ("unknown path", b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", {404}),
                ("POST", b"POST /api/overview HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", {405}),
                ("PUT", b"PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", {405}),
                ("DELETE", b"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", {405}),
                ("a GET with a body", b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", {413}),
                ("oversized URL", f"GET /api/overview?x={big} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), {414}),
                ("oversized header", f"GET / HTTP/1.1\r\nHost: x\r\nX-Big: {big}\r\n\r\n".encode(), {431}),
                ("HEAD", b"HEAD /api/overview HTTP/1.1\r\nHost: x\r\n\r\n", {200}),
            ]
            for what, payload, want in cases:
                got = raw_status(served.port, payload)
                check(got in want, f"{what}: status {got}, want {want}")
            status, headers, _ = served.get("/", method="POST")
            check(status == 405 and headers.get("Allow") == "GET, HEAD", f"405 without Allow: {headers}")
            for path in ("/", "/api/overview", "/nope", "/static/chart.js", "/metrics"):
                status, headers, _ = served.get(path)
                check("script-src 'self'" in headers.get("Content-Security-Policy", "")
                      and headers.get("X-Content-Type-Options") == "nosniff", f"{path}: headers {headers}")
            # A slow client from another address opens many connections and
            # never finishes a request; a normal client is still served.
            for _ in range(100):
                try:
                    sock = socket.create_connection(("127.0.0.1", served.port), timeout=2,
                                                    source_address=("127.0.0.2", 0))
                    sock.sendall(b"GET /api/overview HTTP/1.1\r\nHost: x\r\nX-Slow: ")
                    slow.append(sock)
                except OSError:
                    break
            start = time.monotonic()
            status = served.get("/api/overview")[0]
            took = time.monotonic() - start
            check(status == 200 and took < 2, f"normal client during the slow one: {status} in {took:.2f} s")
            held = sum(1 for sock in slow if still_open(sock))
            check(held <= 32, f"the slow client holds {held} connections")
            served.stop()
        finally:
            for sock in slow:
                sock.close()
            served.close()


def still_open(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def tls_files(folder, users, header=""):
    """A self-signed certificate for 127.0.0.1 and a password file of the
    (user, password) pairs, hashed as crypt(3) does: (cert, key, users)."""
    cert, key, users_file = (os.path.join(folder, name) for name in ("cert.pem", "key.pem", "users"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    with open(users_file, "w") as out:
        out.write(header)
        for user, password in users:
            hashed = subprocess.run(["openssl", "passwd", "-6", password], check=True, capture_output=True,
                                    text=True).stdout.strip()
            out.write(f"{user}:{hashed}\n")
    return cert, key, users_file


def case_tls(binary):
    """TLS with basic authentication; a password file without TLS is refused at start."""
    with tempfile.TemporaryDirectory() as folder:
        db = make_record(binary, folder)
        cert, key, users = tls_files(folder, [("ops", "right horse")], header="# operators\n")

        refused = subprocess.run([binary, "--listen", "127.0.0.1:0", "--db", db, "--http", "127.0.0.1:0",
                                  "--http-users", users], capture_output=True, text=True, timeout=WAIT)
        check(refused.returncode != 0 and "needs TLS" in refused.stderr, f"users without TLS: {refused.stderr}")

        served = Served(binary, db, "--http-tls-cert", cert, "--http-tls-key", key, "--http-users", users)
        try:
            check(served.scheme == "https", "served over TLS")
            context = ssl.create_default_context(cafile=cert)

            def basic(user, password):
                return {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}

            for what, headers, want in [("right password", basic("ops", "right horse"), 200),
                                        ("wrong password", basic("ops", "wrong horse"), 401),
                                        ("unknown user", basic("eve", "right horse"), 401),
                                        ("no password", {}, 401)]:
                status, answer_headers, _ = served.get("/api/overview", headers=headers, context=context)
                check(status == want, f"{what}: status {status}, want {want}")
                if want == 401:
                    check("Basic" in answer_headers.get("WWW-Authenticate", ""), f"{what}: {answer_headers}")
            plain = raw_status(served.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            check(plain != 200, f"plain HTTP to the TLS port: {plain}")
            served.stop()
        finally:
            served.close()



def case_compressed(binary):
    """gzip or deflate when asked for (q=0 refuses one), the same bytes once
    undone; identity otherwise; the small answers as they are."""
    with tempfile.TemporaryDirectory() as folder:
        served = Served(binary, make_record(binary, folder))
        try:
            for path in ("/api/overview", "/metrics", "/"):
                status, headers, plain = served.get(path)
                check(status == 200 and "Content-Encoding" not in headers, f"{path} unasked: {headers}")
                check("Accept-Encoding" in headers.get("Vary", ""), f"{path}: Vary {headers.get('Vary')}")
                for asked, coding, undo in [("gzip", "gzip", gzip.decompress),
                                            ("deflate", "deflate", zlib.decompress),
                                            ("gzip;q=0, deflate", "deflate", zlib.decompress),
                                            ("br, GZIP;q=0.5", "gzip", gzip.decompress)]:
                    status, headers, body = served.get(path, headers={"Accept-Encoding": asked})
                    check(status == 200 and headers.get("Content-Encoding") == coding,
                          f"{path} with {asked!r}: {status} {headers}")
                    check(undo(body) == plain, f"{path} with {asked!r}: not the same bytes once undone")
                    check(len(body) < len(plain), f"{path} with {asked!r}: {len(body)} of {len(plain)} bytes")
                for asked in ("br", "gzip;q=0", "identity"):
                    status, headers, body = served.get(path, headers={"Accept-Encoding": asked})
                    check("Content-Encoding" not in headers and body == plain, f"{path} with {asked!r}: {headers}")
            status, headers, body = served.get("/api/link?box_id=nobody&link=x", headers={"Accept-Encoding": "gzip"})
            check("Content-Encoding" not in headers, f"a short answer compressed: {status} {headers} {body!r}")
        finally:
            served.close()


def case_record_unavailable(binary):
    """A damaged record: the sink serves all the same; the API says the record
    is unavailable and why, /metrics says so (promtool clean)."""
    with tempfile.TemporaryDirectory() as folder:
        corrupt = os.path.join(folder, "record.sqlite")
        with open(corrupt, "wb") as f:
            f.write(os.urandom(8192))
        served = Served(binary, corrupt)
        try:
            status, _, body = served.get("/api/overview")
            check(status == 503 and b"unavailable" in body, f"overview of a damaged record: {status} {body[:300]!r}")
            status, _, metrics = served.get("/metrics")
            check(status == 200 and promtool(metrics)[0] == 0, f"metrics: {status} {promtool(metrics)}")
            check(samples(metrics.decode(), "nicprobe_sink_record_kept") == {"": 1}, "record kept")
            check(samples(metrics.decode(), "nicprobe_sink_record_available") == {"": 0}, "record unavailable")
        finally:
            served.close()

CASES = {"api": case_api, "metrics": case_metrics, "latency": case_latency, "bad_requests": case_bad_requests, "tls": case_tls,
         "compressed": case_compressed, "record_unavailable": case_record_unavailable}


def main():
    return run_case(__doc__, CASES)


if __name__ == "__main__":
    sys.exit(main())
