#!/usr/bin/env python3
"""The fleet pages in a real browser: headless Chromium, driven through
chromedriver, loads them from a real nicprobe-sink --http whose record holds
sessions that sink counted plus a synthesised year.

usage: browser_test.py SINK CASE

The browser runs in Asia/Kolkata (UTC+05:30, no daylight saving time), so
that a time shown in UTC by mistake cannot pass for the browser's own.
Exits 77 (skipped) only when the browser cannot start.
"""

import csv
import datetime
import io
import json
import os
import random
import re
import socket
import sqlite3
import struct
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from debian_python import use_debian_python_for  # noqa: E402

use_debian_python_for("selenium")

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import NoAlertPresentException, WebDriverException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet_record  # noqa: E402
from fleet_record import DAY_MS, HOSTILE, HOUR_MS  # noqa: E402
from sink_program_test import Sink, TestFailure, check  # noqa: E402

ZONE = "Asia/Kolkata"
ZONE_OFFSET = datetime.timedelta(hours=5, minutes=30)
WAIT = 30
YEAR_BOX, YEAR_ID = "year-box", "0" * 31 + "1"
SHARED = [("alpha", "a" * 32), ("bravo", "b" * 32), ("charlie", "c" * 32)]


def build_record(sink_binary, db, now):
    """Real sessions, then a synthesised fleet around them:
    - a year of one link (year-box ppp0), every 5 minutes;
    - three boxes behind one /24 whose ppp0 turned short within the same
      hour, after a week of good results: one incident;
    - a box with two short links: fewer than three, so no incident;
    - a box named like markup, with an interface named like a script;
    - a silent link (a last result 2 days ago) and a retired one (20 days)."""
    fleet_record.real_sessions(sink_binary, db, [("lab-a", "1" * 32, "ppp0", 100_000_000),
                                                 ("lab-a", "1" * 32, "ppp1", 50_000_000),
                                                 ("lab-b", "2" * 32, "ppp0", 0)])
    writer = fleet_record.Writer(db, sink_binary)
    writer.series(YEAR_BOX, YEAR_ID, "ppp0", now - 400 * DAY_MS, now - 5 * 60 * 1000, 5 * 60 * 1000, 100_000_000,
                  fleet_record.evening_dip(100_000_000), lambda t: 0.02 if (t // DAY_MS) % 30 == 0 else 0.0)
    for number, (box, box_id) in enumerate(SHARED):
        peer = f"198.51.100.{number + 1}:40000"
        turned = now - 3 * HOUR_MS + number * 10 * 60 * 1000
        writer.series(box, box_id, "ppp0", now - 7 * DAY_MS, turned, 2 * HOUR_MS, 100_000_000,
                      lambda t: 97_000_000, peer=peer)
        writer.series(box, box_id, "ppp0", turned, now - 10 * 60 * 1000, HOUR_MS, 100_000_000,
                      lambda t: 20_000_000, peer=peer)
        writer.row(box, box_id, "ppp1", now - HOUR_MS, 100_000_000, 99_000_000, peer=peer)
    for link in ("ppp0", "ppp1"):
        writer.series("lonely", "d" * 32, link, now - 2 * DAY_MS, now - HOUR_MS, 3 * HOUR_MS, 40_000_000,
                      lambda t: 30_000_000, peer="203.0.113.7:40000")
    writer.row(HOSTILE, "e" * 32, "eth0<script>alert(2)</script>", now - 2 * HOUR_MS, 100_000_000, 95_000_000,
               loss=0.05)
    writer.row("quiet", "9" * 32, "ppp0", now - 2 * DAY_MS, 20_000_000, 19_500_000)
    writer.row("gone", "8" * 32, "ppp0", now - 20 * DAY_MS, 20_000_000, 19_500_000)
    writer.finish(now)
    # The probes' figures on two latest rows: a little latency under load,
    # and a second of it (bloated, beside the link's silence).
    with sqlite3.connect(db) as conn:
        for box_id, idle, loaded in (("e" * 32, 0.06, 5.46), ("9" * 32, 0.05, 1105.05)):
            conn.execute("UPDATE results SET idle_median_ms = ?, loaded_median_ms = ?, added_latency_ms = ? "
                         "WHERE box_id = ? AND start_ms = (SELECT max(start_ms) FROM results WHERE box_id = ?)",
                         (idle, loaded, loaded - idle, box_id, box_id))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Fleet:
    """The record, the sink serving it, and the browser."""

    def __init__(self, sink_binary, build=None):
        self.folder = tempfile.TemporaryDirectory()
        self.db = os.path.join(self.folder.name, "record.sqlite")
        self.now = fleet_record.now_ms()
        (build or build_record)(sink_binary, self.db, self.now)
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.sink = Sink(sink_binary, ["--listen", "127.0.0.1:0", "--db", self.db, "--sink-id", "page-sink",
                                       "--http", f"127.0.0.1:{self.port}"])
        self.wait_for_http()
        self.driver = start_browser()

    def wait_for_http(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        raise TestFailure(f"the sink's pages never listened: {self.sink.snapshot()}")

    def close(self):
        try:
            self.driver.quit()
        finally:
            self.sink.kill()
            self.folder.cleanup()

    def open(self, path):
        self.driver.get(self.base + path)
        return self.wait_rendered()

    def wait_rendered(self):
        WebDriverWait(self.driver, WAIT).until(
            lambda d: d.execute_script("return document.body.dataset.rendered === 'yes'"))
        status = self.driver.find_element(By.ID, "status")
        return status.text

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def rows(self, sql, *args):
        with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True) as conn:
            conn.row_factory = sqlite3.Row
            return [dict(r) for r in conn.execute(sql, args)]

    def fetch(self, path):
        with urllib.request.urlopen(self.base + path, timeout=WAIT) as response:
            return response.read().decode()


def start_browser():
    os.environ["TZ"] = ZONE  # chromedriver hands its environment to the browser
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,1000", "--lang=en-US"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        return webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)
    except (WebDriverException, OSError) as error:
        print(f"SKIP: headless Chromium does not start here: {error}")
        sys.exit(77)


# --- what the page shows, as Python reads it --------------------------------

UNITS = {"Gbit/s": 1e9, "Mbit/s": 1e6, "kbit/s": 1e3, "bit/s": 1}


def parse_rate(text):
    """'94.3 Mbit/s' -> (94.3e6, the half unit of its last digit)."""
    if text == "not told":
        return 0.0, 0.0
    figure, unit = text.split(" ")
    decimals = len(figure.split(".")[1]) if "." in figure else 0
    return float(figure) * UNITS[unit], 0.5 * 10 ** -decimals * UNITS[unit]


def parse_percent(text):
    if text == "–":
        return None, 0.0
    figure = text.rstrip(" %")
    decimals = len(figure.split(".")[1]) if "." in figure else 0
    return float(figure) / 100, 0.5 * 10 ** -decimals / 100


def near(shown, want, what):
    value, half_step = shown
    check(abs(value - want) <= half_step * 1.0001, f"{what}: the page shows {value}, the database {want}")


def local_text(unix_ms):
    """The page's own format, en-US, 24 hours: 12/15/2026, 17:21."""
    t = datetime.datetime.fromtimestamp(unix_ms / 1000, datetime.timezone.utc) + ZONE_OFFSET
    return t.strftime("%m/%d/%Y, %H:%M")


def latest_rows(fleet):
    """The latest row of every (box id, interface), as the database has it."""
    got = fleet.rows("SELECT * FROM results r WHERE start_ms = (SELECT max(start_ms) FROM results s "
                     "WHERE s.box_id = r.box_id AND s.interface = r.interface)")
    return {(r["box_id"], r["interface"]): r for r in got}


def state_of(row, now):
    if now - row["end_ms"] > 26 * HOUR_MS:
        return "silent"
    short = (row["committed_bitps"] > 0 and row["delivered_bitps"] < 0.9 * row["committed_bitps"]) or \
        row["far_end_loss"] > 0.01
    return "short" if short else "ok"


TABLE_ROWS = """
const rows = [];
for (const body of document.getElementById('links').tBodies) {
  const group = body.rows[0].cells[0].textContent;
  for (const row of Array.from(body.rows).slice(1)) {
    const link = row.querySelector('th a');
    const params = new URL(link.href).searchParams;
    rows.push({group: group, box_id: params.get('box_id'), link: params.get('link'), name: link.textContent,
               cells: Array.from(row.cells).slice(1).map((c) => (c.querySelector('.badge') || c).textContent),
               since: row.querySelector('.since') ? row.querySelector('.since').textContent : null,
               time: row.querySelector('time') ? row.querySelector('time').dateTime : null});
  }
}
return rows;
"""


# --- cases --------------------------------------------------------------------

def case_overview_figures(fleet):
    """Every link's row on the page equals its latest row in the database; the
    counts are the states' counts; times are in the browser's zone."""
    fleet.open("/")
    want = {key: row for key, row in latest_rows(fleet).items() if fleet.now - row["end_ms"] <= 14 * DAY_MS}
    shown = {(r["box_id"], r["link"]): r for r in fleet.js(TABLE_ROWS)}
    check(set(shown) == set(want), f"links shown {sorted(shown)}, want {sorted(want)}")
    counts = {"ok": 0, "short": 0, "silent": 0}
    for key, row in want.items():
        page = shown[key]
        state, committed, delivered, share, loss, added, when = page["cells"]
        what = f"{key[0][:8]} {key[1]}"
        check(page["name"] == row["interface"], f"{what}: named {page['name']!r}")
        check(page["group"].startswith(row["box_name"]), f"{what}: grouped under {page['group']!r}")
        check(state == state_of(row, fleet.now), f"{what}: state {state}, want {state_of(row, fleet.now)}")
        counts[state_of(row, fleet.now)] += 1
        # Every short or silent link says since when, in an incident or not.
        bad = state_of(row, fleet.now) in ("short", "silent")
        check((page["since"] is not None) == bad and (not bad or page["since"].startswith(" since ")),
              f"{what}: {state} with since {page['since']!r}")
        near(parse_rate(committed), row["committed_bitps"], f"{what} committed")
        near(parse_rate(delivered), row["delivered_bitps"], f"{what} delivered")
        if row["committed_bitps"]:
            near(parse_percent(share), row["delivered_bitps"] / row["committed_bitps"], f"{what} share")
        else:
            check(share == "–", f"{what}: a share without a commitment: {share!r}")
        near(parse_percent(loss), row["far_end_loss"], f"{what} loss")
        want_added = ("no latency" if row["added_latency_ms"] is None else "bloated" if row["added_latency_ms"] > 100
                      else f"+{row['added_latency_ms']:.1f} ms")
        check(added == want_added, f"{what}: added under load {added!r}, want {want_added!r}")
        check(when == local_text(row["end_ms"]), f"{what}: shown at {when!r}, want {local_text(row['end_ms'])}")
    shown_counts = fleet.js("return Array.from(document.querySelectorAll('#counts li')).map("
                            "(li) => [li.querySelector('.count-label').textContent, "
                            "Number(li.querySelector('.count-figure').textContent)])")
    check(dict(shown_counts) == counts, f"counts {shown_counts}, want {counts}")
    zone = fleet.driver.find_element(By.ID, "zone").text
    # ICU may name the zone by its older alias.
    check(zone in (f"Times in {ZONE} (UTC+05:30)", "Times in Asia/Calcutta (UTC+05:30)"), f"zone line {zone!r}")
    # The table sorts: by delivered, highest first on the second click.
    header = fleet.driver.find_element(By.CSS_SELECTOR, "th[data-key=delivered_bitps] button")
    header.click()
    header.click()
    delivered = [parse_rate(r["cells"][2])[0] for r in fleet.js(TABLE_ROWS)]
    first_of_each = []
    for r in fleet.js(TABLE_ROWS):
        if r["group"] not in [g for g, _ in first_of_each]:
            first_of_each.append((r["group"], parse_rate(r["cells"][2])[0]))
    check([v for _, v in first_of_each] == sorted((v for _, v in first_of_each), reverse=True),
          f"groups not in descending order of delivered: {first_of_each}")
    check(len(delivered) == len(want), "sorting lost rows")
    # And filters: by text, then by state.
    fleet.driver.find_element(By.ID, "filter").send_keys("alpha")
    WebDriverWait(fleet.driver, WAIT).until(lambda d: len(fleet.js(TABLE_ROWS)) == 2)
    fleet.driver.find_element(By.ID, "filter").clear()
    fleet.js("const s = document.getElementById('state'); s.value = 'short'; s.dispatchEvent(new Event('change'))")
    fleet.js("document.getElementById('filter').dispatchEvent(new Event('input'))")
    WebDriverWait(fleet.driver, WAIT).until(
        lambda d: sorted(r["cells"][0] for r in fleet.js(TABLE_ROWS)) == ["short"] * counts["short"])


def case_hostile_label(fleet):
    """A box named like markup shows as text, on every page, and runs nothing."""
    box_id = "e" * 32
    link = "eth0<script>alert(2)</script>"
    for path in ("/", "/link?" + urllib.parse.urlencode({"box_id": box_id, "link": link})):
        fleet.open(path)
        try:
            text = fleet.driver.switch_to.alert.text
            raise TestFailure(f"{path}: an alert ran: {text!r}")
        except NoAlertPresentException:
            pass
        check(fleet.js("return document.querySelectorAll('img, main script').length") == 0,
              f"{path}: an element came out of a label")
        body = fleet.driver.find_element(By.TAG_NAME, "body").text
        check(HOSTILE in body, f"{path}: the box's name is not shown as text")
        check(link in body, f"{path}: the interface's name is not shown as text")
    for entry in fleet.driver.get_log("browser"):
        check("Content Security Policy" not in entry["message"], f"the page broke its own policy: {entry}")


def case_shared_incident(fleet):
    """Three boxes behind one /24 that turned short within the hour are one
    incident naming their network; two short links of one box are not."""
    fleet.open("/")
    incidents = fleet.js("""
      return Array.from(document.querySelectorAll('#incidents > li')).map((li) => ({
        title: li.querySelector('.incident-title').textContent,
        links: Array.from(li.querySelectorAll('a')).map((a) => a.textContent)}))""")
    check(len(incidents) == 1, f"want one incident, got {incidents}")
    incident = incidents[0]
    check("198.51.100.0/24" in incident["title"], f"incident does not name the network: {incident['title']!r}")
    check(sorted(incident["links"]) == sorted(f"{box} · ppp0" for box, _ in SHARED), f"incident {incident}")
    alone = fleet.js("return Array.from(document.querySelectorAll('#lone a')).map((a) => a.textContent)")
    check(not any(box in text for text in alone for box, _ in SHARED), f"incident links listed alone: {alone}")
    check({"lonely · ppp0", "lonely · ppp1"} <= set(alone), f"short links outside incidents not listed: {alone}")


def case_retested_alone(fleet):
    """A router retests alone the links that fell short together: a link fine
    alone is told as sharing an upstream, one short alone as short by itself;
    a link not retested says neither."""
    # The latest rows of a good link (quiet's is 2 days old: silent, so
    # year-box's) and of a short one (lonely ppp0), as their retests.
    with sqlite3.connect(fleet.db) as conn:
        for box_id, link in ((YEAR_ID, "ppp0"), ("d" * 32, "ppp0")):
            conn.execute("UPDATE results SET measured_alone = 1 WHERE box_id = ? AND interface = ? AND end_ms = "
                         "(SELECT max(end_ms) FROM results WHERE box_id = ? AND interface = ?)",
                         (box_id, link, box_id, link))
    time.sleep(1.2)  # the pages' fleet is read at most once a second
    fleet.open("/")
    notes = {(r["box_id"], r["link"]): r["note"] for r in fleet.js(
        TABLE_ROWS.replace("name: link.textContent,",
                           "name: link.textContent, note: (row.querySelector('th .alone') || {}).textContent || '',"))}
    check(notes[(YEAR_ID, "ppp0")] == "short together, fine alone: a shared upstream", f"year-box ppp0: {notes}")
    check(notes[("d" * 32, "ppp0")] == "short alone too", f"lonely ppp0: {notes}")
    check(notes[("d" * 32, "ppp1")] == "", f"a link not retested has a note: {notes}")
    check(sum(1 for note in notes.values() if note) == 2, f"notes on links not retested: {notes}")


TOGETHER_BOX, TOGETHER_ID = HOSTILE + ' "&shared', "7" * 32


def build_together(sink_binary, db, now):
    """A box (named like markup) whose four links went through one upstream
    of 99.1 Mbit/s at once, committed 100 each: every one short, their
    sub-intervals (200 ms) trading the upstream between them; and a box
    with one link short on its own."""
    fleet_record.real_sessions(sink_binary, db, [("real-box", "f" * 32, "ppp0", 100_000_000)])
    writer = fleet_record.Writer(db, sink_binary)
    start = (now - 30 * 60 * 1000) // 200 * 200
    for link in range(4):
        writer.row(TOGETHER_BOX, TOGETHER_ID, f"wan{link}", start, 100_000_000, 99.1e6 / 4)
    writer.row("lonely", "d" * 32, "ppp0", start, 100_000_000, 30e6)
    writer.finish(now)
    draws = random.Random(30)
    weights = [1.0] * 4
    series = [b""] * 4
    for bucket in range(50):
        weights = [min(5.0, max(0.2, w * (1 + 0.08 * draws.uniform(-1, 1)))) for w in weights]
        carried = 99.1e6 * 0.2 / 8 * (1 + 0.004 * draws.uniform(-1, 1))
        for link in range(4):
            ip_bytes = int(carried * weights[link] / sum(weights) * (0.5 if bucket in (0, 49) else 1))
            series[link] += struct.pack(">II", ip_bytes, ip_bytes // 1428 + 1)
    with sqlite3.connect(db) as conn:
        for link in range(4):
            conn.execute("UPDATE results SET run_id = 12345, arrivals = ?, arrivals_start_ms = ?, "
                         "arrivals_bucket_ms = 200 WHERE box_id = ? AND interface = ?",
                         (series[link], start, TOGETHER_ID, f"wan{link}"))


def case_measured_together(fleet):
    """Four links of one box measured together through one upstream are one
    line among the incidents, its text the sink's, every label as text; each
    of the four says so in the table, and none is listed as short alone."""
    fleet.open("/")
    told = [i["group"] for i in json.loads(fleet.fetch("/api/overview"))["incidents"]]
    check(len(told) == 1 and re.fullmatch(r"measured together: wan0\u2013wan3 delivered 99\.[01] Mbit/s in total",
                                          told[0]), f"the sink's incidents: {told}")
    want = told[0]
    incidents = fleet.js("""
      return Array.from(document.querySelectorAll('#incidents > li')).map((li) => ({
        title: li.querySelector('.incident-title').textContent,
        links: Array.from(li.querySelectorAll('a')).map((a) => a.textContent)}))""")
    check(len(incidents) == 1, f"want one incident, got {incidents}")
    title = incidents[0]["title"]
    check(title.startswith(f"Box {TOGETHER_BOX}: {want}, since "), f"the line: {title!r}")
    check(sorted(incidents[0]["links"]) == [f"{TOGETHER_BOX} · wan{n}" for n in range(4)], f"its links {incidents}")
    check(fleet.js("return document.querySelectorAll('img, main script').length") == 0,
          "an element came out of a label")
    alone = fleet.js("return Array.from(document.querySelectorAll('#lone a')).map((a) => a.textContent)")
    check("lonely · ppp0" in alone and not any(TOGETHER_BOX in text for text in alone),
          f"short links listed alone: {alone}")
    notes = {(r["box_id"], r["link"]): r["note"] for r in fleet.js(
        TABLE_ROWS.replace("name: link.textContent,",
                           "name: link.textContent, note: (row.querySelector('th .together') || {}).textContent || '',"))}
    for n in range(4):
        check(notes[(TOGETHER_ID, f"wan{n}")] == want, f"wan{n}'s note: {notes}")
    check(notes[("d" * 32, "ppp0")] == "", f"a link short alone has a note: {notes}")
    for box_id, link, shown in ((TOGETHER_ID, "wan2", want), ("d" * 32, "ppp0", "")):
        fleet.open("/link?" + urllib.parse.urlencode({"box_id": box_id, "link": link}))
        said = fleet.js("const p = document.getElementById('together'); return p.hidden ? '' : p.textContent")
        check(said == shown, f"{link}'s history page says {said!r}")
    check(fleet.js("return document.querySelectorAll('img, main script').length") == 0,
          "an element came out of a label on the history page")


case_measured_together.record = build_together


def history_datasets(fleet):
    return fleet.js("""
      const rate = Chart.getChart(document.getElementById('rate-chart'));
      const loss = Chart.getChart(document.getElementById('loss-chart'));
      return {rate: rate.data.datasets.map((d) => d.data.length), loss: loss.data.datasets.map((d) => d.data.length),
              resolution: document.getElementById('resolution').textContent};""")


def painted_pixels(fleet, canvas_id):
    return fleet.js("""
      const canvas = document.getElementById(arguments[0]);
      const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let painted = 0;
      for (let i = 3; i < pixels.length; i += 4) if (pixels[i] !== 0) painted++;
      return painted;""", canvas_id)


def year_link_path(span=None):
    query = {"box_id": YEAR_ID, "link": "ppp0"}
    if span:
        query["since"] = span
    return "/link?" + urllib.parse.urlencode(query)


def raw_rows_between(fleet, since_ms, until_ms):
    return fleet.rows("SELECT * FROM results WHERE box_id = ? AND interface = 'ppp0' AND start_ms >= ? "
                      "AND start_ms < ? ORDER BY start_ms", YEAR_ID, since_ms, until_ms)


def shown_range(fleet):
    api = json.loads(fleet.fetch("/api/link?" + fleet.driver.current_url.split("?", 1)[1]))
    return api, iso_ms(api["since"]), iso_ms(api["until"])


def iso_ms(text):
    return int(datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp() * 1000)


def case_history_chart(fleet):
    """One link's week: both charts drawn, delivered and committed above, loss
    beneath, one point per result; the presets query again (the zoom)."""
    fleet.open(year_link_path())
    datasets = history_datasets(fleet)
    _, since, until = shown_range(fleet)
    raw = raw_rows_between(fleet, since, until)
    check(len(raw) > 1000, f"a week of 5-minute results should be there, {len(raw)}")
    check(datasets["rate"] == [len(raw), len(raw)], f"rate chart datasets {datasets['rate']}, want 2 x {len(raw)}")
    check(datasets["loss"] == [len(raw)], f"loss chart datasets {datasets['loss']}")
    check("every result" in datasets["resolution"], f"resolution {datasets['resolution']!r}")
    for canvas in ("rate-chart", "loss-chart"):
        check(painted_pixels(fleet, canvas) > 1000, f"{canvas} is blank")
    first = fleet.js("return Chart.getChart(document.getElementById('rate-chart')).data.datasets[0].data[0]")
    # The API's times may be whole seconds.
    check(abs(first["x"] - raw[0]["start_ms"]) < 1000, f"first point at {first['x']}, row at {raw[0]['start_ms']}")
    check(abs(first["y"] - raw[0]["delivered_bitps"] / 1e6) < 1e-6, f"first point {first}, row {raw[0]}")
    # A range that starts in the last minutes of an hour, before that hour's
    # first result: its raw rows still cover it, so it is drawn from them.
    hour = (fleet.now - 2 * DAY_MS) // HOUR_MS * HOUR_MS
    since = fleet.rows("SELECT max(start_ms) AS t FROM results WHERE box_id = ? AND start_ms < ?", YEAR_ID,
                       hour)[0]["t"] // 1000 * 1000 + 1000
    since_iso = datetime.datetime.fromtimestamp(since / 1000, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    until_iso = datetime.datetime.fromtimestamp((since + DAY_MS) / 1000, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")
    fleet.open("/link?" + urllib.parse.urlencode({"box_id": YEAR_ID, "link": "ppp0", "since": since_iso,
                                                   "until": until_iso}))
    datasets = history_datasets(fleet)
    day = raw_rows_between(fleet, since, since + DAY_MS)
    check("every result" in datasets["resolution"] and datasets["rate"] == [len(day), len(day)],
          f"a day from {since_iso}: {datasets}, want {len(day)} raw points")
    fleet.driver.find_element(By.CSS_SELECTOR, "button[data-span='1d']").click()
    fleet.wait_rendered()
    check("since=1d" in fleet.driver.current_url, f"the preset did not query again: {fleet.driver.current_url}")
    _, since, until = shown_range(fleet)
    day = raw_rows_between(fleet, since, until)
    check(history_datasets(fleet)["rate"] == [len(day), len(day)], f"1 d: {history_datasets(fleet)}, {len(day)}")

    # The probes' round trips beneath: none in these rows, so no chart and
    # no made-up 0; then every tenth of the day's results with probes, a
    # point at each of them and a gap between.
    latency = "return [document.getElementById('latency-caption').textContent, " \
              "document.getElementById('latency-box').hidden]"
    check(fleet.js(latency) == ["No latency: no result in this range had answered probes.", True],
          f"latency without probes: {fleet.js(latency)}")
    probed = day[::10]
    with sqlite3.connect(fleet.db, timeout=10) as conn:
        for n, row in enumerate(probed):
            conn.execute("UPDATE results SET idle_median_ms = ?, loaded_median_ms = ? WHERE sink_id = ? AND "
                         "session_id = ?", (0.05 + n / 1000, 52.6 + n, row["sink_id"], row["session_id"]))
    conn.close()
    fleet.driver.refresh()
    fleet.wait_rendered()
    check(fleet.js(latency) == ["Round trip, idle and under load (ms)", False], f"latency: {fleet.js(latency)}")
    drawn = fleet.js("""
      const chart = Chart.getChart(document.getElementById('latency-chart'));
      return chart.data.datasets.map((d) => [d.label, d.data.filter((p) => p.y !== null).map((p) => [p.x, p.y])]);""")
    check([label for label, _ in drawn] == ["Under load (median)", "Idle (median)"], f"latency datasets {drawn}")
    want_loaded = [[row["start_ms"], 52.6 + n] for n, row in enumerate(probed)]
    check([[round(x / 1000), round(y, 6)] for x, y in drawn[0][1]] ==
          [[round(x / 1000), round(y, 6)] for x, y in want_loaded], f"loaded points {drawn[0][1][:3]}...")
    check(len(drawn[1][1]) == len(probed), f"idle points {len(drawn[1][1])}, want {len(probed)}")
    check(painted_pixels(fleet, "latency-chart") > 100, "the latency chart is blank")
    csv_text = fleet.fetch("/api/link.csv?" + fleet.driver.current_url.split("?", 1)[1])
    csv_text = csv_text.decode() if isinstance(csv_text, bytes) else csv_text
    lines = csv_text.strip().splitlines()
    check(lines[0].endswith(",idle_ms,loaded_ms") and sum(1 for line in lines[1:] if not line.endswith(",,"))
          == len(probed), f"the CSV's round trips: {lines[0]}, {lines[1:3]}")


def case_long_range_hourly(fleet):
    """400 days hold more raw rows than a chart draws: the page says hourly and
    draws the rollups, one point per hour, no more than about 10,000."""
    fleet.open(year_link_path())
    fleet.driver.find_element(By.CSS_SELECTOR, "button[data-span='400d']").click()
    fleet.wait_rendered()
    datasets = history_datasets(fleet)
    check("hourly" in datasets["resolution"], f"resolution {datasets['resolution']!r}")
    api, since, until = shown_range(fleet)
    hours = fleet.rows("SELECT * FROM hourly WHERE box_id = ? AND interface = 'ppp0' AND hour_ms >= ? "
                       "AND hour_ms < ?", YEAR_ID, since - since % HOUR_MS, until)
    check(9000 <= datasets["rate"][0] <= 10_000, f"{datasets['rate'][0]} points for 400 days")
    check(abs(datasets["rate"][0] - len(hours)) <= 1, f"{datasets['rate'][0]} points, {len(hours)} hourly rows")
    check(painted_pixels(fleet, "rate-chart") > 1000, "the 400-day chart is blank")


def case_export_range(fleet):
    """The CSV and JSON links give exactly the rows of the range shown."""
    fleet.open(year_link_path("1d"))
    _, since, until = shown_range(fleet)
    want = raw_rows_between(fleet, since, until)
    csv_href = fleet.driver.find_element(By.ID, "csv").get_attribute("href")
    json_href = fleet.driver.find_element(By.ID, "json").get_attribute("href")
    table = list(csv.DictReader(io.StringIO(fleet.fetch(csv_href[len(fleet.base):]))))
    check(len(table) == len(want), f"CSV has {len(table)} rows, the range {len(want)}")
    document = json.loads(fleet.fetch(json_href[len(fleet.base):]))
    check(len(document["points"]) == len(want), f"JSON has {len(document['points'])} points, the range {len(want)}")
    for exported, row in zip(document["points"], want):
        check(abs(exported["delivered_bitps"] - row["delivered_bitps"]) < 1e-3, f"JSON {exported} vs {row}")
    first_csv = table[0]
    check(abs(float(first_csv["delivered_bitps"]) - want[0]["delivered_bitps"]) < 1e-3, f"CSV {first_csv}")


def case_retired(fleet):
    """A link silent for longer than the retire time is on the retired page only."""
    fleet.open("/retired")
    retired = [(r["box_id"], r["link"]) for r in fleet.js(TABLE_ROWS)]
    check(retired == [("8" * 32, "ppp0")], f"retired {retired}")
    fleet.open("/")
    check(("8" * 32, "ppp0") not in [(r["box_id"], r["link"]) for r in fleet.js(TABLE_ROWS)],
          "a retired link on the overview")


def build_bad_day(sink_binary, db, now):
    """10,000 links of 2,500 boxes, 2,500 of them short within the hour: 200
    boxes with every link short (200 incidents), 1,700 short links alone."""
    fleet_record.real_sessions(sink_binary, db, [("real-box", "f" * 32, "ppp0", 100_000_000)])
    writer = fleet_record.Writer(db, sink_binary)
    for box in range(2500):
        for link in range(4):
            short = box < 200 or (box >= 500 and link == 0 and box < 2200)
            writer.row(f"shop-{box}", f"{box:032x}", f"ppp{link}", now - 30 * 60 * 1000 - box * 100,
                       100_000_000, 40e6 if short else 97e6, peer=f"10.{box // 256}.{box % 256}.1:40000")
    writer.finish(now)


def case_bad_day(fleet):
    """2,500 of 10,000 links short: one line an incident, one screen of them at
    most with the count of the rest, the table in view; a line opens on a click."""
    fleet.driver.set_window_size(1280, 900)
    fleet.open("/")
    height = fleet.js("return window.innerHeight")
    attention = fleet.js("const r = document.getElementById('attention').getBoundingClientRect();"
                         "return [r.top, r.bottom];")
    check(attention[1] - attention[0] <= height, f"the incidents take {attention} of a {height} px screen")
    table_top = fleet.js("return document.getElementById('links').getBoundingClientRect().top")
    check(table_top < height, f"the table starts at {table_top} px, below a screen of {height}")
    lines = fleet.js("return Array.from(document.querySelectorAll('#incidents > li')).map((li) => li.textContent)")
    check(any("more incidents" in line for line in lines), f"no count of the incidents left out: {lines[-2:]}")
    more = next(line for line in lines if "more incidents" in line)
    shown = len(lines) - 1
    # 200 boxes, and the name prefix "shop" they all share.
    check(f"and {201 - shown} more incidents" in more, f"incidents left out: {more!r} after {shown}")
    summary = fleet.driver.find_element(By.CSS_SELECTOR, "#incidents details summary")
    check("4 links" in summary.text and "since" in summary.text, f"an incident's line: {summary.text!r}")
    drawn = "return document.querySelector('#incidents details .incident-links a').checkVisibility()"
    check(not fleet.js(drawn), "an incident's links show before a click")
    summary.click()
    check(fleet.js(drawn), "an incident's links do not show after a click")


case_bad_day.record = build_bad_day
def natural(text):
    """Names as people count them: ppp2 before ppp10."""
    return [(0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"(\d+)", text) if part]


def by_box(row):
    return (natural(row["box_name"]), row["box_id"], natural(row["interface"]))


def table_keys(fleet):
    return [(r["box_id"], r["link"]) for r in fleet.js(TABLE_ROWS)]


def wait_table(fleet, before):
    """Waits for a table drawn after the one numbered `before`; its time in ms."""
    WebDriverWait(fleet.driver, WAIT).until(lambda d: fleet.js("return document.body.dataset.table") != before)
    return fleet.js("const m = performance.getEntriesByName('nicprobe-table'); return m[m.length - 1].startTime")


def act(fleet, script, *args):
    """Runs script, which makes the table ask again; the table's keys once it
    is drawn, and the milliseconds from the script to the drawing."""
    before = fleet.js("return document.body.dataset.table")
    started = fleet.js("const t = performance.now();" + script + "; return t;", *args)
    drawn = wait_table(fleet, before)
    return table_keys(fleet), drawn - started


def case_paging(fleet):
    """10,000 links: the overview asks the sink for one page at a time (never
    every link), pages forward and back, filters by text and by state and sorts
    there, each answer in bounded time."""
    fleet.open("/")
    latest = [row for row in latest_rows(fleet).values() if fleet.now - row["end_ms"] <= 14 * DAY_MS]
    check(len(latest) == 10_001, f"{len(latest)} links in the record")
    in_order = [(r["box_id"], r["interface"]) for r in sorted(latest, key=by_box)]
    painted = fleet.js("return performance.getEntriesByName('nicprobe-rendered')[0].startTime")
    check(painted < 10_000, f"the overview took {painted:.0f} ms to draw")
    check(table_keys(fleet) == in_order[:100], f"the first page: {table_keys(fleet)[:5]}, want {in_order[:5]}")
    shown = fleet.driver.find_element(By.ID, "shown").text
    check(shown == "links 1–100 of 10001", f"the count shown: {shown!r}")
    check(fleet.js("return document.getElementById('previous').disabled"), "Previous on the first page")

    keys, _ = act(fleet, "document.getElementById('next').click()")
    check(keys == in_order[100:200], f"the second page: {keys[:3]}, want {in_order[100:103]}")
    check(fleet.driver.find_element(By.ID, "shown").text == "links 101–200 of 10001", "the second page's count")
    keys, _ = act(fleet, "document.getElementById('previous').click()")
    check(keys == in_order[:100], "back to the first page")

    # Typing: one question once the keys stop, the answer only what matches.
    fleet.js("document.getElementById('next').click()")
    filter_box = fleet.driver.find_element(By.ID, "filter")
    before = fleet.js("return document.body.dataset.table")
    filter_box.send_keys("SHOP-123")
    wait_table(fleet, before)
    WebDriverWait(fleet.driver, WAIT).until(
        lambda d: fleet.driver.find_element(By.ID, "shown").text == "44 links")
    matching = [key for key, row in zip(in_order, sorted(latest, key=by_box))
                if "shop-123" in (row["box_name"] + "\0" + row["box_id"] + "\0" + row["interface"]).lower()]
    check(table_keys(fleet) == matching, f"filtered from the second page: {table_keys(fleet)[:3]}, want {matching[:3]}")
    keys, took = act(fleet, "const f = document.getElementById('filter'); f.value = arguments[0];"
                            "f.dispatchEvent(new Event('input'))", "shop-2499")
    check(keys == [("9c3".rjust(32, "0"), f"ppp{n}") for n in range(4)], f"one box's links: {keys}")
    check(took < 5000, f"a filter answered in {took:.0f} ms")

    keys, took = act(fleet, "const f = document.getElementById('filter'); f.value = '';"
                            "f.dispatchEvent(new Event('input'));"
                            "const s = document.getElementById('state'); s.value = 'short';"
                            "s.dispatchEvent(new Event('change'))")
    short = [key for key, row in zip(in_order, sorted(latest, key=by_box)) if state_of(row, fleet.now) == "short"]
    check(keys == short[:100], f"short links: {keys[:3]}, want {short[:3]}")
    check(fleet.driver.find_element(By.ID, "shown").text == f"links 1–100 of {len(short)}", "the count of short")
    check(took < 5000, f"a state answered in {took:.0f} ms")

    # Sorted by the sink: most delivered first on the second click.
    header = "document.querySelector('th[data-key=delivered_bitps] button').click()"
    act(fleet, header)
    keys, _ = act(fleet, header)
    most = [(r["box_id"], r["interface"]) for r in sorted(
        (r for r in latest if state_of(r, fleet.now) == "short"), key=lambda r: (-r["delivered_bitps"], by_box(r)))]
    check(set(keys) == set(most[:100]), "short links, most delivered first")
    check(fleet.js("return document.querySelector('th[data-key=delivered_bitps]').getAttribute('aria-sort')") ==
          "descending", "the sorted column says so")

    # Never the whole fleet at once: every answer was a page.
    asked = fleet.js("return performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/overview'))"
                     ".map((e) => [e.name, e.decodedBodySize])")
    check(asked and all("limit=100" in name and size < 400_000 for name, size in asked),
          f"answers larger than a page: {[a for a in asked if 'limit=100' not in a[0] or a[1] >= 400_000][:3]}")


case_paging.record = build_bad_day
CELLS_OVERLAPPING = """
const found = [];
const rows = Array.from(document.querySelectorAll('#links tbody tr:not(.group)')).slice(0, 200);
for (const row of rows) {
  const boxes = Array.from(row.cells).map((c) => c.getBoundingClientRect());
  boxes.forEach((a, i) => {
    if (a.right > window.innerWidth + 0.5 || a.left < -0.5) found.push([row.cells[i].textContent, 'off screen']);
    boxes.slice(i + 1).forEach((b, k) => {
      const x = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const y = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (x > 0.5 && y > 0.5) found.push([row.cells[i].textContent, row.cells[i + 1 + k].textContent]);
    });
  });
}
return [rows.length, found.slice(0, 5)];
"""


def case_narrow(fleet):
    """At 390 px, as on a phone: no cell over another, none off the screen,
    no page wider than the screen."""
    fleet.driver.set_window_size(390, 844)
    fleet.open("/")
    width = fleet.js("return window.innerWidth")
    check(width <= 400, f"the window is {width} px wide")
    page_width = fleet.js("return document.documentElement.scrollWidth")
    check(page_width <= width, f"the page is {page_width} px wide on a screen of {width}")
    rows, overlapping = fleet.js(CELLS_OVERLAPPING)
    check(rows > 10, f"only {rows} rows to look at")
    check(not overlapping, f"cells over each other or off the screen: {overlapping}")


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


def main():
    binary, case = sys.argv[1], sys.argv[2]
    if case not in CASES:
        sys.exit(f"unknown case {case}; known: {', '.join(CASES)}")
    fleet = Fleet(binary, getattr(CASES[case], "record", None))
    try:
        CASES[case](fleet)
    except TestFailure as failure:
        print(f"FAIL: {failure}\nsink log:\n" + "\n".join(fleet.sink.snapshot()[-30:]))
        return 1
    finally:
        fleet.close()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
