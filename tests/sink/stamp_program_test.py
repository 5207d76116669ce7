#!/usr/bin/env python3
"""nicprobe-sink's STAMP reflector on loopback, driven by the independent
sender in tests/stamp/stamp_peer.py and by hand-made test packets.

usage: stamp_program_test.py SINK CASE
"""

import os
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "stamp"))
sys.path.insert(0, HERE)
from case_runner import TestFailure, check, run_case  # noqa: E402
import stamp_peer  # noqa: E402
from sink_program_test import Sink, client, ask, parse_report  # noqa: E402

# The reflector's budgets, as the sink states them.
SOURCE_RATE, SOURCE_BURST = 40, 80
SESSION_RATE, SESSION_BURST = 25, 50


def stamp_sink(binary, extra=()):
    sink = Sink(binary, ["--listen", "127.0.0.1:0", "--db", "off", *extra])
    sink.wait_for(lambda lines: any("reflecting STAMP" in l for l in lines), "the reflector's line")
    for line in sink.snapshot():
        m = re.search(r"reflecting STAMP test packets on 127\.0\.0\.1:(\d+)", line)
        if m:
            sink.stamp_port = int(m.group(1))
    return sink


def answers_to(sock, packets, wait=0.5):
    """Sends each packet, then collects what comes back within wait s."""
    for packet in packets:
        sock.send(packet)
    got = []
    sock.settimeout(wait)
    try:
        while True:
            got.append(sock.recv(4096))
    except socket.timeout:
        pass
    return got


def case_interoperates(binary):
    sink = stamp_sink(binary)
    try:
        result = stamp_peer.send("127.0.0.1", sink.stamp_port, 50, 0.01)
        answers = result["answers"]
        check(len(answers) == 50, f"{len(answers)} of 50 probes answered")
        for own, answer in enumerate(sorted(answers, key=lambda a: a["sequence"])):
            check(answer["size"] == 44, f"answer of {answer['size']} octets to a 44-octet probe")
            check(answer["sequence"] == own, f"stateful sequence {answer['sequence']}, expected {own}")
            check(answer["sender_sequence"] == own, f"sender's sequence {answer['sender_sequence']}")
            check(answer["ttl"] == 64, f"TTL {answer['ttl']} (loopback sends 64)")
            check(answer["error"] & 0xFF != 0, "an Error Estimate with multiplier 0")
            sent = stamp_peer.ntp_seconds(answer["sender_timestamp"])
            got = stamp_peer.ntp_seconds(answer["received"])
            out = stamp_peer.ntp_seconds(answer["timestamp"])
            check(0 <= got - sent < 0.5 and 0 <= out - got < 0.1,
                  f"timestamps sent {sent} received {got} answered {out}")
            check(answer["round_trip_ms"] is not None and answer["round_trip_ms"] < 100,
                  f"round trip {answer['round_trip_ms']} ms on loopback")
        check(sink.stop() == 0, "exit status")
        check(any("STAMP: 50 test packets reflected" in l for l in sink.snapshot()), f"stop line {sink.snapshot()}")
    finally:
        sink.kill()


def case_metrics(binary):
    """The reflector's counts in /metrics, promtool-checked."""
    import http.client
    import tempfile
    folder = tempfile.TemporaryDirectory()
    db = os.path.join(folder.name, "record.sqlite")
    sink = Sink(binary, ["--listen", "127.0.0.1:0", "--db", db, "--http", "127.0.0.1:0"])
    try:
        sink.wait_for(lambda lines: any("reflecting STAMP" in l for l in lines) and
                      any(re.search(r"serving .*127\.0\.0\.1:(\d+)", l) for l in lines), "the serving line")
        stamp_port = int(next(re.search(r"reflecting STAMP test packets on 127\.0\.0\.1:(\d+)", l).group(1)
                              for l in sink.snapshot() if "reflecting STAMP" in l))
        http_port = int(next(re.search(r"serving .*127\.0\.0\.1:(\d+)", l).group(1)
                             for l in sink.snapshot() if re.search(r"serving .*127\.0\.0\.1:(\d+)", l)))
        sock = client(socket.AF_INET, "127.0.0.1", stamp_port)
        got = answers_to(sock, [stamp_peer.sender_packet(s) for s in range(5)] + [b"\0" * 20] * 3)
        check(len(got) == 5, f"{len(got)} answers")
        time.sleep(1.5)  # the counts reach /metrics once a second
        conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=20)
        conn.request("GET", "/metrics")
        body = conn.getresponse().read()
        checked = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
        check(checked.returncode == 0, f"promtool: {checked.stdout + checked.stderr!r}")
        text = body.decode()
        for result, count in (("reflected", 5), ("short", 3), ("source-limited", 0)):
            line = f'nicprobe_sink_stamp_packets_total{{result="{result}"}} {count}'
            check(line in text, f"{line} not in {[l for l in text.splitlines() if 'stamp' in l]}")
    finally:
        sink.kill()
        folder.cleanup()


def case_sizes(binary):
    sink = stamp_sink(binary)
    try:
        sock = client(socket.AF_INET, "127.0.0.1", sink.stamp_port)
        for size, expected in [(0, None), (20, None), (43, None), (44, 44), (45, 45), (100, 100),
                               (1472, 1472), (3000, 1472)]:
            got = answers_to(sock, [stamp_peer.sender_packet(7, ssid=3, size=size)[:size] or b""], wait=0.3)
            if expected is None:
                check(got == [], f"a {size}-octet packet got {len(got)} answers")
                continue
            check(len(got) == 1 and len(got[0]) == expected, f"a {size}-octet packet got {[len(g) for g in got]}")
            check(len(got[0]) <= size, "an answer larger than its test packet")
            check(got[0][44:] == b"\0" * (expected - 44), "padding of the answer not zeros")
            parsed = stamp_peer.parse_reflected(got[0])
            check(parsed["ssid"] == 3 and parsed["sender_sequence"] == 7, f"answer {parsed}")
    finally:
        sink.kill()


def case_state_per_sender(binary):
    """Each sender (address, port, SSID) has its own count; the count is the
    reflector's, so a probe lost on the way out shows as a gap between the
    two sequence numbers."""
    sink = stamp_sink(binary)
    try:
        a = client(socket.AF_INET, "127.0.0.1", sink.stamp_port)
        b = client(socket.AF_INET, "127.0.0.1", sink.stamp_port)
        packets = [stamp_peer.sender_packet(s, ssid=1) for s in (0, 1, 5, 6)]  # 2..4 "lost" on the way
        got = [stamp_peer.parse_reflected(p) for p in answers_to(a, packets)]
        check([(g["sender_sequence"], g["sequence"]) for g in got] == [(0, 0), (1, 1), (5, 2), (6, 3)],
              f"one sender's answers {got}")
        other_ssid = [stamp_peer.parse_reflected(p) for p in answers_to(a, [stamp_peer.sender_packet(0, ssid=2)])]
        check([g["sequence"] for g in other_ssid] == [0], f"another SSID's count {other_ssid}")
        other_port = [stamp_peer.parse_reflected(p) for p in answers_to(b, [stamp_peer.sender_packet(9, ssid=1)])]
        check([g["sequence"] for g in other_port] == [0], f"another port's count {other_port}")
    finally:
        sink.kill()


def flood(sock, count):
    """count probes as fast as they go; the answers and the seconds taken."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)  # room for every answer
    start = time.monotonic()
    got = answers_to(sock, [stamp_peer.sender_packet(s) for s in range(count)], wait=0.5)
    return got, time.monotonic() - start


def case_flood_bounded(binary):
    """A flood from 64 sources: each source gets its budget and no more,
    every answer as long as its probe; the reflector still answers a sender
    that keeps to its pace."""
    sink = stamp_sink(binary)
    try:
        worst = 0
        start = time.monotonic()
        sources = []
        for n in range(64):
            source = client(socket.AF_INET, "127.0.0.1", sink.stamp_port, bind=(f"127.9.0.{n + 1}", 0))
            source.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            for s in range(400):
                source.send(stamp_peer.sender_packet(s))
            sources.append(source)
        time.sleep(0.5)
        seconds = time.monotonic() - start
        allowed = SOURCE_BURST + SOURCE_RATE * seconds + 1
        for n, source in enumerate(sources):
            got = answers_to(source, [], wait=0.05)
            check(len(got) <= allowed, f"source {n}: {len(got)} answers in {seconds:.2f} s, at most {allowed:.0f}")
            check(all(len(g) == 44 for g in got), "an answer larger than its test packet")
            worst = max(worst, len(got))
        check(worst >= SOURCE_BURST // 2, f"a source's burst cut to {worst}")
        paced = stamp_peer.send("127.0.0.1", sink.stamp_port, 40, 0.05)
        check(len(paced["answers"]) == 40, f"a paced sender beside the flood: {len(paced['answers'])} of 40")
        sink.stop()
        check(any(re.search(r"STAMP: \d+ test packets reflected; not answered: 0 short, 0 to no unicast address, "
                            r"[1-9]\d* beyond their source's budget", l) for l in sink.snapshot()),
              f"stop line {sink.snapshot()[-3:]}")
    finally:
        sink.kill()


def register_vouched(sock, session):
    """A session vouched for by the cookie, as a tester registers it."""
    cookie = ask(sock, session, 1, 0, version=2)["cookie"]
    check(cookie != 0, "no cookie in the answer")
    ask(sock, session, 2, 0, version=2, cookie=cookie)


def case_vouched_budget(binary):
    """A source that holds vouched sessions (a box behind NAT measuring many
    links) gets a budget per session; one beside it that holds none does not."""
    sink = stamp_sink(binary)
    try:
        port = sink.ports["127.0.0.1"]
        box = "127.9.1.1"
        measuring = client(socket.AF_INET, "127.0.0.1", port, bind=(box, 0))
        for session in range(1, 11):
            register_vouched(measuring, 0x7700 + session)
        time.sleep(0.6)  # the budgets follow the table every 250 ms
        probing = client(socket.AF_INET, "127.0.0.1", sink.stamp_port, bind=(box, 0))
        got, seconds = flood(probing, 400)
        check(len(got) >= min(400, 10 * SESSION_BURST), f"10 vouched sessions' source: {len(got)} of 400 answered")
        stranger = client(socket.AF_INET, "127.0.0.1", sink.stamp_port, bind=("127.9.1.2", 0))
        got, seconds = flood(stranger, 400)
        check(len(got) <= SOURCE_BURST + SOURCE_RATE * seconds + 1,
              f"a source without sessions: {len(got)} answered in {seconds:.2f} s")
    finally:
        sink.kill()


def case_off_and_locked(binary):
    """--stamp-port 0: no reflector. A port given is locked as the
    measurement's is: a second sink on it is refused."""
    off = Sink(binary, ["--listen", "127.0.0.1:0", "--db", "off", "--stamp-port", "0"])
    try:
        check(not any("STAMP" in l for l in off.snapshot()), f"a reflector with --stamp-port 0: {off.snapshot()}")
    finally:
        off.kill()
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    free = probe.getsockname()[1]
    probe.close()
    first = stamp_sink(binary, ["--stamp-port", str(free)])
    try:
        check(first.stamp_port == free, f"reflecting on {first.stamp_port}, asked for {free}")
        second = subprocess.run([binary, "--listen", "127.0.0.1:0", "--db", "off", "--stamp-port", str(free)],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
        err = second.stderr.decode()
        check(second.returncode == 1, f"a second sink on the STAMP port: status {second.returncode}")
        check(f"STAMP: cannot listen on 127.0.0.1:{free}: address in use" in err, f"its complaint {err!r}")
    finally:
        first.kill()


PLAIN_CASES = {
    "interoperates": case_interoperates,
    "sizes": case_sizes,
    "metrics": case_metrics,
    "state_per_sender": case_state_per_sender,
    "flood_bounded": case_flood_bounded,
    "vouched_budget": case_vouched_budget,
    "off_and_locked": case_off_and_locked,
}

if __name__ == "__main__":
    sys.exit(run_case(__doc__, PLAIN_CASES))
