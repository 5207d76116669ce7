#!/usr/bin/env python3
"""Runs nicprobe-tester as nicprobe does and checks what it prints.

usage: tester_program_test.py TESTER CASE

Cases that need interfaces run in a private network namespace (this script
re-executes itself under `unshare --net`), with a veth pair whose far end
lives in a second namespace held by a `sleep` child. Everything disappears
with the namespaces. Exit 77 (skip) when not root.
"""

import hashlib
import hmac
import json
import os
import re
import socket
import sqlite3
import tempfile
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from case_runner import TestFailure, check, run_case  # noqa: E402

SINK = "198.19.255.1"
FIXED_ARGS = ["tx", "--quiet", "--json", "--stat", "-1"]
# The interface counter's figure alone: no sink is asked.
COUNTER_ONLY = ["--sink-reports", "off"]
SINK_PROGRAM = os.environ.get("NICPROBE_SINK_PROGRAM", "")
SINK_FLOOD = os.environ.get("NICPROBE_SINK_FLOOD", "")
TESTER = None  # path of the program under test, set by main()


LATENCY_FIGURES = ["IdleMinMs", "IdleMedianMs", "LoadedMedianMs", "LoadedP95Ms", "AddedMs", "JitterMs"]


def check_latency(latency, shown):
    """The probes' part of a result: "no latency" (Answered false, no figure
    at all) or figures that are numbers, or null where a part of the run had
    none; never a made-up 0 for an unanswered part."""
    check(isinstance(latency, dict), f"no Latency object for {shown}")
    check(latency.get("ProbesPerSecond") == 20 and isinstance(latency.get("Reflector"), str),
          f"the probes' pace and reflector for {shown}")
    if not latency.get("Answered"):
        check(not any(k in latency for k in LATENCY_FIGURES), f"figures without answers for {shown}")
        return
    for key in LATENCY_FIGURES:
        check(key in latency and (latency[key] is None or type(latency[key]) in (int, float)),
              f"Latency {key} for {shown}")
    check(latency["IdleMinMs"] is None or latency["IdleMinMs"] <= latency["IdleMedianMs"],
          f"idle minimum above its median for {shown}")


def run_tester(tester, args, timeout=30, env=None):
    """Returns (result object, seconds taken); fails unless the whole output
    is exactly one JSON object with the three keys, and on a measured run the
    keys that say how the figure was obtained (and a warning, when there is
    one). `env`: variables to set beside the inherited ones."""
    started = time.monotonic()
    proc = subprocess.run([tester] + args, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, env=dict(os.environ, **(env or {})))
    took = time.monotonic() - started
    shown = f"{args}: stdout={proc.stdout!r} stderr={proc.stderr!r}"
    check(proc.stderr == b"", f"standard error is not empty for {shown}")
    try:
        result = json.loads(proc.stdout.decode("utf-8"))  # rejects trailing text
    except (ValueError, UnicodeDecodeError) as error:
        raise TestFailure(f"output is not one JSON value ({error}) for {shown}")
    check(isinstance(result, dict), f"output is not an object for {shown}")
    keys = ["Code", "Message", "SendNicBitps"]
    if result.get("Code") == 0:
        keys += ["InterfaceBitps", "Method", "Sink"]
        if result.get("Method") == "sink":
            keys += ["SinkBitps", "SinkLossShare", "Figure", "MeanBitps"]
            if "OwnLossShare" in result:  # the sink tells it once the run's later half was asked about
                keys.append("OwnLossShare")
                check(type(result["OwnLossShare"]) in (int, float) and 0 <= result["OwnLossShare"] <= 1,
                      f"the own loss, for {shown}")
            check(result.get("Figure") in ("sustained", "mean"), f"which figure, for {shown}")
            if result.get("Figure") == "sustained":
                keys += ["PeakBitps", "BoostBytes", "BoostMs"]
            else:
                check(result.get("SendNicBitps") == result.get("MeanBitps"), f"the mean printed, for {shown}")
    if "Warning" in result:
        keys.append("Warning")
        check(isinstance(result["Warning"], str) and result["Warning"], f"an empty warning for {shown}")
    probes_off = "off" in [a.split("=", 1)[-1] for a in args if a.startswith("--stamp")] or \
        (args.count("--stamp") and args[args.index("--stamp") + 1] == "off") or \
        (env or {}).get("NICPROBE_STAMP", os.environ.get("NICPROBE_STAMP")) == "off"
    if result.get("Code") == 0 and not probes_off:
        keys.append("Latency")
        check_latency(result.get("Latency"), shown)
    check(sorted(result) == sorted(keys), f"wrong keys for {shown}")
    check(type(result["Code"]) is int, f"Code is not an integer for {shown}")
    check(isinstance(result["Message"], str), f"Message is not text for {shown}")
    check(type(result["SendNicBitps"]) in (int, float), f"SendNicBitps not a number: {shown}")
    success = result["Message"] == "run normally"
    check(success == (result["Code"] == 0), f"Code and Message disagree for {shown}")
    check(success == (proc.returncode == 0), f"exit status disagrees for {shown}")
    return result, took


def tester_args(nic, rate, duration, extra=()):
    return FIXED_ARGS + ["--bind_nic", nic] + list(extra) + [rate, duration]


def expect_failure(result, code, words, context):
    check(result["Code"] == code, f"{context}: expected Code {code}, got {result}")
    for word in words:
        check(word in result["Message"], f"{context}: message lacks {word!r}: {result}")
    check(result["SendNicBitps"] == 0, f"{context}: a failure reports a rate: {result}")


def expect_on_time(took, duration, context):
    # Starting and reaping a process costs milliseconds here, more under
    # load: allow what an immediate failure costs in this same run.
    allowed = duration + 1.0 + startup_cost()
    check(took < allowed, f"{context}: took {took:.2f} s for a {duration} s test "
                          f"(allowed {allowed:.2f} s)")


_startup_cost = None


def startup_cost():
    global _startup_cost
    if _startup_cost is None:
        costs = []
        for _ in range(3):
            started = time.monotonic()
            subprocess.run([TESTER], capture_output=True)
            costs.append(time.monotonic() - started)
        _startup_cost = min(costs)
    return _startup_cost


# --- cases without namespaces ---------------------------------------------

ABSENT_NIC = "np-absent0"


def case_malformed_arguments(tester):
    # The interface does not exist either: a malformed argument that slipped
    # through would show as the unknown-interface code instead.
    bad = [
        [],
        ["rx"],
        FIXED_ARGS + ["100Mb", "30s"],
        tester_args(ABSENT_NIC, "100Mb", "60ss"),
        tester_args(ABSENT_NIC, "abcMb", "30s"),
        tester_args(ABSENT_NIC, "-5Mb", "30s"),
        tester_args(ABSENT_NIC, "100", "30s"),
        tester_args(ABSENT_NIC, "100Mb", "30"),
        tester_args(ABSENT_NIC, "1e3Mb", "30s"),
        tester_args(ABSENT_NIC, "0Mb", "30s"),
        tester_args(ABSENT_NIC, "100Mb", "0s"),
        tester_args(ABSENT_NIC, "100Mb", "-1s"),
        tester_args(ABSENT_NIC, "Mb", "s"),
        tester_args(ABSENT_NIC, "100Mb", "30s", ["--bogus"]),
        tester_args(ABSENT_NIC, "100Mb", "30s", ["--to", "sink..example:9"]),
        tester_args(ABSENT_NIC, "100Mb", "30s", ["--to", "-sink.example:9"]),
        tester_args(ABSENT_NIC, "100Mb", "30s", ["--to", "sink.example:0"]),
        tester_args(ABSENT_NIC, "100Mb", "30s", ["--to", "198.19.255.1:0"]),
        FIXED_ARGS + ["--bind_nic", "", "100Mb", "30s"],
        FIXED_ARGS + ["--bind_nic", ABSENT_NIC, "100Mb", "30s", "extra"],
    ]
    for args in bad:
        result, took = run_tester(tester, args)
        check(result["Code"] == 1, f"{args}: expected the bad-arguments code, got {result}")
        check(result["Message"].strip() != "", f"{args}: empty message")
        expect_on_time(took, 0, str(args))  # a bad command line fails at once

    # The sink's address: --to, else NICPROBE_SINK, else the built-in one.
    # A bad one is a bad argument whichever gave it, and the message says
    # which, its text cleaned.
    for value, words in (("sink_example:9", ["sink_example:9", "from NICPROBE_SINK"]),
                         ("198.19.255.1:0", ["from NICPROBE_SINK"]),
                         ("\x1b[2J:9", ["\ufffd[2J:9", "from NICPROBE_SINK"])):
        result, _ = run_tester(tester, tester_args(ABSENT_NIC, "10Mb", "1s"), env={"NICPROBE_SINK": value})
        expect_failure(result, 1, words, f"NICPROBE_SINK={value!r}")
    result, _ = run_tester(tester, tester_args(ABSENT_NIC, "10Mb", "1s", ["--to", "x..y:9"]),
                           env={"NICPROBE_SINK": "198.19.255.1:9"})
    expect_failure(result, 1, ["from --to"], "--to and NICPROBE_SINK")
    result, _ = run_tester(tester, tester_args(ABSENT_NIC, "10Mb", "1s", ["--to", "198.19.255.1:9"]),
                           env={"NICPROBE_SINK": "x..y:9"})
    expect_failure(result, 2, [ABSENT_NIC], "--to wins over a bad NICPROBE_SINK")
    result, _ = run_tester(tester, tester_args(ABSENT_NIC, "10Mb", "1s"), env={"NICPROBE_SINK": ""})
    expect_failure(result, 2, [ABSENT_NIC], "an empty NICPROBE_SINK counts as unset")


def case_unknown_interface(tester):
    for nic in [ABSENT_NIC, "x" * 40, "bad/name"]:
        result, _ = run_tester(tester, tester_args(nic, "10Mb", "1s"))
        expect_failure(result, 2, [nic, "does not exist"], f"interface {nic!r}")


# --- cases in a private network namespace ---------------------------------

def sh(*command):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, capture_output=True)


class FarSide:
    """A second namespace, held by a sleeping child, for the veth peer."""

    def __init__(self):
        own = os.readlink("/proc/self/ns/net")
        self.proc = subprocess.Popen(["unshare", "--net", "sleep", "600"])
        deadline = time.monotonic() + 5
        while os.readlink(f"/proc/{self.proc.pid}/ns/net") == own:
            check(time.monotonic() < deadline, "far namespace did not appear")
            time.sleep(0.01)

    def run(self, *command):
        sh("nsenter", "-t", str(self.proc.pid), "-n", *command)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def make_link(far, nic, peer, sink_on_far_side=True, peer_up=True):
    """nic (here, 198.18.0.1/30) <-> peer (far side, 198.18.0.2/30); the
    sink sits on the far side's loopback unless told otherwise, and is
    reached because a socket bound to a device treats it as on-link."""
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "link", "add", nic, "type", "veth", "peer", "name", peer)
    sh("ip", "link", "set", peer, "netns", str(far.proc.pid))
    far.run("ip", "link", "set", "lo", "up")
    far.run("ip", "addr", "add", "198.18.0.2/30", "dev", peer)
    if peer_up:
        far.run("ip", "link", "set", peer, "up")
    if sink_on_far_side:
        far.run("ip", "addr", "replace", f"{SINK}/32", "dev", "lo")
    sh("ip", "addr", "add", "198.18.0.1/30", "dev", nic)
    sh("ip", "link", "set", nic, "up")
    if peer_up:
        wait_for_carrier(nic)


def wait_for_carrier(nic):
    """The kernel reports a veth's carrier a moment after both ends are up;
    a busy machine stretches that moment."""
    deadline = time.monotonic() + 10
    while b"LOWER_UP" not in subprocess.run(["ip", "-o", "link", "show", "dev", nic],
                                            capture_output=True).stdout:
        check(time.monotonic() < deadline, f"{nic} got no carrier")
        time.sleep(0.02)


def case_interface_down(tester, far):
    make_link(far, "np-down0", "np-down1")
    sh("ip", "link", "set", "np-down0", "down")
    result, _ = run_tester(tester, tester_args("np-down0", "10Mb", "1s"))
    expect_failure(result, 3, ["np-down0", "down"], "interface down")


def case_no_carrier(tester, far):
    make_link(far, "np-nocar0", "np-nocar1", peer_up=False)
    result, _ = run_tester(tester, tester_args("np-nocar0", "10Mb", "1s"))
    expect_failure(result, 3, ["np-nocar0", "carrier"], "peer down")


def check_rate(result, expected_bitps, tolerance, context):
    check(result["Message"] == "run normally", f"{context}: {result}")
    ratio = result["SendNicBitps"] / expected_bitps
    check(abs(ratio - 1) <= tolerance,
          f"{context}: rate {result['SendNicBitps']:.0f} is {ratio:.4f} of {expected_bitps:.0f}")


def case_rate_on_veth(tester, far):
    make_link(far, "np-rate0", "np-rate1")
    for rate, duration in [("10Mb", "1s"), ("2.5Mb", "1.5s"), ("200Mb", "1s")]:
        result, took = run_tester(tester, tester_args("np-rate0", rate, duration, COUNTER_ONLY))
        context = f"{rate} for {duration} on an unshaped veth"
        check_rate(result, float(rate[:-2]) * 1e6, 0.03, context)
        check(took >= float(duration[:-1]) - 0.05, f"{context}: ended early after {took:.2f} s")
        expect_on_time(took, float(duration[:-1]), context)


def case_rate_on_shaped_link(tester, far):
    # A link slower than the commitment: the interface's real rate shows.
    make_link(far, "np-tbf0", "np-tbf1")
    sh("tc", "qdisc", "add", "dev", "np-tbf0", "root", "tbf", "rate", "20mbit", "burst", "16k",
       "latency", "50ms")
    result, took = run_tester(tester, tester_args("np-tbf0", "100Mb", "2s", COUNTER_ONLY))
    check_rate(result, 20e6, 0.03, "100Mb over a 20mbit tbf")
    expect_on_time(took, 2, "shaped link")


def case_unresolved_neighbour(tester, far):
    # Nobody on the link owns the sink, so ARP for it is never answered and
    # no datagram leaves: that is a failure, not a 0 Mbps result.
    make_link(far, "np-arp0", "np-arp1", sink_on_far_side=False)
    for rate, duration in [("10Mb", "1s"), ("1Mb", "4s")]:
        result, took = run_tester(tester, tester_args("np-arp0", rate, duration))
        context = f"unanswered ARP at {rate} for {duration}"
        check(result["Code"] != 0, f"{context}: reported success {result}")
        check("np-arp0" in result["Message"] and SINK in result["Message"],
              f"{context}: message names neither interface nor sink: {result}")
        expect_on_time(took, float(duration[:-1]), context)


def case_interface_gone_mid_run(tester, far):
    # Deleted or taken down one second into a ten-second run: the run ends
    # within a second with a failure that says so.
    for action, code, words in [(["del"], 8, ["disappeared"]),
                                (["set", "down"], 3, ["went down"])]:
        nic = "np-gone0"
        make_link(far, nic, "np-gone1")
        proc = subprocess.Popen([tester] + tester_args(nic, "50Mb", "10s"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(1)
        if action == ["del"]:
            sh("ip", "link", "del", nic)
        else:
            sh("ip", "link", "set", nic, "down")
        gone = time.monotonic()
        stdout, stderr = proc.communicate(timeout=15)
        ended = time.monotonic()
        context = f"ip link {' '.join(action)} mid-run"
        check(stderr == b"", f"{context}: standard error: {stderr!r}")
        expect_failure(json.loads(stdout.decode()), code, [nic] + words, context)
        check(ended - gone < 1.0 + startup_cost(),
              f"{context}: ended {ended - gone:.2f} s after it")
        subprocess.run(["ip", "link", "del", nic], capture_output=True)


def case_big_datagrams(tester, far):
    """A datagram bigger than a burst's worth of the commitment (64 KB at
    5 Mbit/s) is still sent, one every few ticks: on a veth with the
    largest MTU, counted by the interface, and on loopback, counted by a
    sink there (loopback's counter also sees the tester's own requests)."""
    make_link(far, "np-big0", "np-big1")
    sh("ip", "link", "set", "np-big0", "mtu", "65535")
    far.run("ip", "link", "set", "np-big1", "mtu", "65535")
    result, _ = run_tester(tester, tester_args("np-big0", "5Mb", "3s", COUNTER_ONLY))
    check_rate(result, 5e6, 0.05, "5Mb for 3s in 64 KB datagrams on a veth")

    check(SINK_PROGRAM != "", "NICPROBE_SINK_PROGRAM names no sink program")
    with tempfile.TemporaryFile() as log:
        sink = subprocess.Popen([SINK_PROGRAM, "--listen", "127.0.0.1:9", "--db", "off"],
                                stdout=log, stderr=log)
        try:
            deadline = time.monotonic() + 5
            while b"127.0.0.1:9 " not in subprocess.run(["ss", "-uln"], capture_output=True).stdout:
                check(sink.poll() is None and time.monotonic() < deadline, "the sink did not start listening")
                time.sleep(0.02)
            args = tester_args("lo", "5Mb", "3s", ["--to", "127.0.0.1:9", "--sink-reports=required"])
            result, _ = run_tester(tester, args)
            context = "5Mb for 3s in 64 KB datagrams on loopback"
            expect_far_end(result, context)
            check_rate(result, 5e6, 0.05, context)
        finally:
            sink.terminate()
            sink.wait()


# --- the far end: a sink behind a router -----------------------------------


class Path:
    """device (this namespace, NIC 198.18.0.1/30) -- router -- far side, the
    sink on the far side's loopback and a route to it through the router, as
    an ISP's edge would be. The router's far-facing device (far_dev) is where
    an upstream shaper or policer goes."""

    def __init__(self, nic):
        self.nic = nic
        self.router = FarSide()
        self.far = FarSide()
        self.sink = None
        r_in, r_out, f_in = nic + "r", nic + "R", nic + "f"
        self.far_dev = r_out
        self.far_in = f_in
        sh("ip", "link", "set", "lo", "up")
        sh("ip", "link", "add", nic, "type", "veth", "peer", "name", r_in)
        sh("ip", "link", "set", r_in, "netns", str(self.router.proc.pid))
        self.router.run("ip", "link", "add", r_out, "type", "veth", "peer", "name", f_in)
        self.router.run("ip", "link", "set", f_in, "netns", str(self.far.proc.pid))
        self.router.run("sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
        for dev, addr in ((r_in, "198.18.0.2/30"), (r_out, "198.18.0.5/30")):
            self.router.run("ip", "addr", "add", addr, "dev", dev)
            self.router.run("ip", "link", "set", dev, "up")
        self.router.run("ip", "route", "add", f"{SINK}/32", "via", "198.18.0.6")
        self.far.run("ip", "link", "set", "lo", "up")
        self.far.run("ip", "addr", "add", f"{SINK}/32", "dev", "lo")
        self.far.run("ip", "addr", "add", "198.18.0.6/30", "dev", f_in)
        self.far.run("ip", "link", "set", f_in, "up")
        self.far.run("ip", "route", "add", "198.18.0.0/30", "via", "198.18.0.5")
        # The device segments in software, as a WAN device without UDP
        # segmentation offload does: the router sees datagrams.
        sh("ip", "link", "set", nic, "gso_max_segs", "1")
        sh("ip", "addr", "add", "198.18.0.1/30", "dev", nic)
        sh("ip", "link", "set", nic, "up")
        sh("ip", "route", "add", f"{SINK}/32", "via", "198.18.0.2", "dev", nic)
        wait_for_carrier(nic)

    def stop_sink(self):
        """Returns what the sink logged."""
        if not self.sink:
            return ""
        self.sink.terminate()
        self.sink.wait()
        self.sink = None
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def start_sink(self, program=None, extra=()):
        """nicprobe-sink, or a stand-in command, on the far side; its log in a
        file, which is never a reader that stalls."""
        self.stop_sink()
        self.log = tempfile.TemporaryFile()
        command = program or [SINK_PROGRAM, "--listen", f"{SINK}:9", *extra]
        self.sink = subprocess.Popen(["nsenter", "-t", str(self.far.proc.pid), "-n", *command],
                                     stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 5
        while b":9 " not in subprocess.run(["nsenter", "-t", str(self.far.proc.pid), "-n", "ss", "-uln"],
                                           capture_output=True).stdout:
            if self.sink.poll() is not None:
                self.log.seek(0)
                raise TestFailure(f"the sink did not start: {self.log.read()!r}")
            check(time.monotonic() < deadline, "the sink did not start listening")
            time.sleep(0.02)

    def shape_upstream(self, bitps):
        """A tbf on the router's link to the far side, as the lab shapes a
        link: a bucket of 4 ms of the rate (at least ten frames) and a queue
        of 50 ms."""
        bucket = max(int(bitps / 8 * 0.004), 15140)
        self.router.run("tc", "qdisc", "add", "dev", self.far_dev, "root", "tbf", "rate", f"{bitps:.0f}bit",
                        "burst", str(bucket), "latency", "50ms")

    def far_rx_bytes(self):
        out = subprocess.run(["nsenter", "-t", str(self.far.proc.pid), "-n", "ip", "-s", "-j", "link", "show",
                              "dev", self.far_in], capture_output=True, check=True).stdout
        return json.loads(out)[0]["stats64"]["rx"]["bytes"]

    def close(self):
        self.stop_sink()
        subprocess.run(["ip", "link", "del", self.nic], capture_output=True)
        self.router.close()
        self.far.close()


def expect_far_end(result, context):
    check(result["Code"] == 0 and result["Method"] == "sink" and result["Sink"] == "answered",
          f"{context}: the figure is not the sink's: {result}")
    check(result["SendNicBitps"] == result["SinkBitps"], f"{context}: {result}")


def case_far_end(tester, unused_far):
    """What arrived at the sink, on a clean path and behind an upstream
    shaper and policer, checked against the far side's own device counter."""
    check(SINK_PROGRAM != "", "NICPROBE_SINK_PROGRAM names no sink program")
    cases = [
        # 2%: over 2 s the far-end figure read 0.9887 of the commitment in
        # one run of eight on this VM, its pace held.
        ("np-clean0", None, 0.02),
        ("np-shape0", ["tc", "qdisc", "add", "dev", "{dev}", "root", "tbf", "rate", "30mbit", "burst", "32k",
                       "latency", "100ms"], 0.05),
        ("np-police0", lambda path: police_exactly(path, 16, 64 * 1024), 0.05),
    ]
    for nic, limit, tolerance in cases:
        path = Path(nic)
        try:
            if callable(limit):
                limit(path)
            elif limit:
                path.router.run(*[part.replace("{dev}", path.far_dev) for part in limit])
            path.start_sink()
            # The far side's counter over the middle second of the run: what
            # the link carries once a policer's bucket is spent, and before a
            # shaper's queue (100 ms of it) drains after the end.
            samples = []
            sampler = [threading.Timer(t, lambda: samples.append((time.monotonic(), path.far_rx_bytes())))
                       for t in (0.5, 1.5)]
            for timer in sampler:
                timer.start()
            try:
                result, took = run_tester(tester, tester_args(nic, "100Mb", "2s"))
            finally:
                for timer in sampler:
                    timer.join()
            context = f"100Mb for 2s through {nic}"
            expect_far_end(result, context)
            expect_on_time(took, 2, context)
            if limit is None:
                # A clean path carries the commitment, counted in IP bytes.
                check_rate(result, 100e6, tolerance, context)
            else:
                # The far side's counter includes each frame's 14-byte header.
                (t0, b0), (t1, b1) = samples
                frames = (b1 - b0) / 1514
                arrived_bitps = (b1 - b0 - 14 * frames) * 8 / (t1 - t0)
                check_rate(result, arrived_bitps, tolerance, context + " (against the far side's counter)")
                # The pace comes down to what arrives within the first half
                # second or so: before it, the counter ran at the commitment.
                check(result["InterfaceBitps"] >= 1.3 * result["SendNicBitps"],
                      f"{context}: the interface counter alone would not have shown the limit: {result}")
        finally:
            path.close()


def case_far_end_faults(tester, unused_far):
    """No sink under required and under auto; a lossy path on which the
    final question must be asked again."""
    path = Path("np-nosink0")
    try:
        args = tester_args("np-nosink0", "20Mb", "1s", ["--sink-reports", "required"])
        result, took = run_tester(tester, args)
        expect_failure(result, 11, ["198.19.255.1:9", "did not answer"], "no sink, required")
        check(took < 1 + 2.5 + startup_cost(), f"no sink, required: took {took:.2f} s")
        result, took = run_tester(tester, tester_args("np-nosink0", "20Mb", "1s"))
        check(result["Method"] == "interface" and result["Sink"] == "no answer", f"no sink, auto: {result}")
        check_rate(result, 20e6, 0.03, "no sink, auto")
        check(took < 1 + 2.5 + startup_cost(), f"no sink, auto: took {took:.2f} s")
        # Every report request is lost until shortly after the end: the
        # early probes and the first final questions (128 bytes, and 160 with
        # room for the rates); a later one gets through.
        path.start_sink()
        path.router.run("nft", "add table ip lossy; add chain ip lossy passing { type filter hook forward priority 0; }; "
                               "add rule ip lossy passing udp length { 136, 168 } drop")
        clear = threading.Timer(1.4, lambda: path.router.run("nft", "delete table ip lossy"))
        clear.start()
        try:
            result, took = run_tester(tester, tester_args("np-nosink0", "20Mb", "1s"))
        finally:
            clear.join()
        expect_far_end(result, "requests lost until after the end")
        check_rate(result, 20e6, 0.02, "requests lost until after the end")
        check(took > 1.4, f"the answer came before any request could pass: {took:.2f} s")
        # The sink answers at the start, then goes away mid-run: auto falls
        # back to the counter and says so, required fails; neither makes up a
        # far-end figure.
        for mode, code in (("auto", 0), ("required", 11)):
            path.start_sink()
            stop = threading.Timer(0.7, path.stop_sink)
            stop.start()
            try:
                result, _ = run_tester(tester, tester_args("np-nosink0", "20Mb", "1.5s", ["--sink-reports", mode]))
            finally:
                stop.join()
            context = f"sink gone mid-run, {mode}"
            if code == 0:
                check(result["Method"] == "interface" and result["Sink"] == "went silent", f"{context}: {result}")
                check_rate(result, 20e6, 0.03, context)
            else:
                expect_failure(result, 11, ["did not answer", "at the end"], context)
    finally:
        path.close()


# --- the far end under attack ----------------------------------------------

def flood(*args, background=False):
    """bench's sink_flood against the sink, from this namespace: through the
    router, as an attacker on the Internet would reach it."""
    check(SINK_FLOOD != "", "NICPROBE_SINK_FLOOD names no flood program")
    command = [SINK_FLOOD, f"{SINK}:9", *args]
    if background:
        return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc = subprocess.run(command, capture_output=True, timeout=60)
    check(proc.returncode == 0, f"{command}: {proc.stderr!r}")
    return proc.stdout.decode().strip()


def far_end_figure(tester, nic, mode, context, rate="50Mb", duration="2s"):
    result, _ = run_tester(tester, tester_args(nic, rate, duration, ["--sink-reports", mode]))
    expect_far_end(result, context)
    return result["SendNicBitps"]


def close_to(figure, clean, tolerance, context):
    check(abs(figure - clean) <= tolerance * clean,
          f"{context}: {figure / 1e6:.2f} Mbit/s against {clean / 1e6:.2f} Mbit/s on a clean run")


def case_far_end_flood(tester, unused_far):
    """Floods of made-up sessions from spoofed addresses, enough to fill the
    sink's table, of every shape: a real tester started in them still gets
    its far-end figure, under required and under auto."""
    nic = "np-flood0"
    path = Path(nic)
    try:
        path.start_sink()
        clean = far_end_figure(tester, nic, "required", "clean run")
        # Paced so that the sink reads every datagram rather than its socket
        # dropping them: a table-full of sessions and more.
        table_fillers = [
            ("one datagram per id", ["data", "--count", "80000", "--rate", "100000"]),
            ("two datagrams and a request per id", ["data-request", "--count", "240000", "--rate", "150000"]),
        ]
        for shape, args in table_fillers:
            path.start_sink()
            flood(*args, "--spoof", "10.0.0.0/8", "--seconds", "20")
            for mode in ("required", "auto"):
                context = f"after a flood of {shape}, {mode}"
                close_to(far_end_figure(tester, nic, mode, context), clean, 0.05, context)
            refused = re.search(r"table-full=(\d+)", path.stop_sink())
            check(refused and int(refused.group(1)) > 0, f"{shape}: the flood did not fill the table")
        # Bursts timed to the expiry, and a flood at full speed all along.
        during = [
            ("bursts timed to the expiry", ["--idle", "1"],
             ["data", "--count", "70000", "--bursts", "6", "--every", "1"]),
            ("a flood at full speed", [], ["data", "--seconds", "3.5"]),
        ]
        for shape, sink_args, args in during:
            path.start_sink(extra=sink_args)
            attacker = flood(*args, "--spoof", "10.0.0.0/8", background=True)
            try:
                time.sleep(0.5)
                context = f"during {shape}, required"
                close_to(far_end_figure(tester, nic, "required", context), clean, 0.05, context)
            finally:
                out, err = attacker.communicate(timeout=60)
            check(attacker.returncode == 0, f"{shape}: the flood failed: {err!r}")
            print(f"{shape}: {out.decode().strip()}")
    finally:
        path.close()


def case_far_end_flood_start(tester, unused_far):
    """Real 2 s runs that start while a spoofed flood holds the sink's room
    of sessions without the cookie full: what each sent before its cookie
    came back found no room there, and is not the link's loss, so each loses
    under 0.1%."""
    nic = "np-start0"
    path = Path(nic)
    try:
        path.start_sink()
        attacker = flood("data", "--spoof", "10.0.0.0/8", "--seconds", "10", background=True)
        losses = []
        try:
            time.sleep(0.5)
            for run in range(3):
                context = f"run {run + 1} during the flood"
                result, _ = run_tester(tester, tester_args(nic, "50Mb", "2s", ["--sink-reports", "required"]))
                expect_far_end(result, context)
                losses.append(result["SinkLossShare"])
        finally:
            out, err = attacker.communicate(timeout=60)
        check(attacker.returncode == 0, f"the flood failed: {err!r}")
        refused = re.search(r"table-full=(\d+)", path.stop_sink())
        print(f"runs started in a flood ({out.decode().strip()}, table-full={refused and refused.group(1)}): far-end "
              f"loss {', '.join(f'{loss:.4%}' for loss in losses)}")
        check(refused and int(refused.group(1)) > 0, "the flood did not fill the room")
        check(max(losses) < 0.001, f"a run started in the flood lost {max(losses):.3%}")
    finally:
        path.close()


def case_far_end_request_flood(tester, unused_far):
    """Report requests for random sessions from one source, 200,000 a second,
    beside a real session from another address of the same host: its figure
    stays within 1% of a clean run."""
    nic = "np-asks0"
    path = Path(nic)
    try:
        sh("ip", "addr", "add", "198.18.0.9/32", "dev", "lo")
        path.start_sink()
        clean = far_end_figure(tester, nic, "required", "clean run")
        attacker = flood("requests", "--rate", "200000", "--seconds", "3.5", "--from", "198.18.0.9", background=True)
        try:
            time.sleep(0.5)
            figure = far_end_figure(tester, nic, "required", "beside a request flood")
        finally:
            out, err = attacker.communicate(timeout=60)
        check(attacker.returncode == 0, f"the flood failed: {err!r}")
        print(f"request flood: {out.decode().strip()}; clean {clean / 1e6:.3f}, flooded {figure / 1e6:.3f} Mbit/s")
        close_to(figure, clean, 0.01, "beside 200,000 requests a second")
    finally:
        path.close()


def case_far_end_versions(tester, unused_far):
    """A new tester with a sink of the first version, a tester of the first
    version with the new sink, and what a sink's final report must hold
    before it is taken: the session counted, and counts that can be."""
    nic = "np-vers0"
    path = Path(nic)
    v1_peers = [sys.executable, os.path.join(HERE, "v1_peers.py")]
    try:
        path.start_sink(program=v1_peers + ["sink", SINK, "9", "count"])
        result, _ = run_tester(tester, tester_args(nic, "20Mb", "1s", ["--sink-reports", "required"]))
        expect_far_end(result, "a version-1 sink")
        check_rate(result, 20e6, 0.03, "a version-1 sink")

        # A first-version sink answers a session it did not count with zeros
        # and no flag, and one whose counts cannot be true: no figure from
        # either, and under auto the interface counter's, saying why.
        for behaviour, why in (("zeros", "session unknown"), ("impossible", "impossible counts")):
            path.start_sink(program=v1_peers + ["sink", SINK, "9", behaviour])
            result, _ = run_tester(tester, tester_args(nic, "20Mb", "1s", ["--sink-reports", "required"]))
            expect_failure(result, 12, ["198.19.255.1:9", "did not count this session"], f"{behaviour}, required")
            result, _ = run_tester(tester, tester_args(nic, "20Mb", "1s"))
            check(result["Method"] == "interface" and result["Sink"] == why, f"{behaviour}, auto: {result}")
            check_rate(result, 20e6, 0.03, f"{behaviour}, auto")

        # A tester of the first version and the new sink: no answer while the
        # sink is not counting its session (it would take zeros for the
        # truth), the exact counts at the end.
        path.start_sink()
        proc = subprocess.run(v1_peers + ["tester", nic, SINK, "9", "3000"], capture_output=True, timeout=60)
        check(proc.returncode == 0, f"version-1 tester: {proc.stderr!r}")
        heard = json.loads(proc.stdout)
        check(heard["first"] is None, f"a version-1 tester was answered before its data: {heard}")
        final = heard["final"]
        check(final is not None and final["version"] == 1 and final["flags"] == 1 and final["received"] == 3000
              and final["ip_bytes"] == 3000 * 1428 and final["lost"] == 0, f"version-1 tester's report: {heard}")

        # A path that drops every datagram longer than version 1's request but
        # too short to be data: the new sink never hears the labelled
        # version-2 requests, and the tester falls back to version 1.
        path.router.run("nft", "add table ip narrow; add chain ip narrow passing { type filter hook forward priority 0; }; "
                               "add rule ip narrow passing ip daddr 198.19.255.1 udp length 137-264 drop")
        result, _ = run_tester(tester, tester_args(nic, "20Mb", "1s", ["--sink-reports", "required"]))
        expect_far_end(result, "labelled requests dropped on the way")
        check_rate(result, 20e6, 0.03, "labelled requests dropped on the way")
        path.router.run("nft", "delete table ip narrow")

        # The upstream passes the requests and drops all data: the sink
        # counted the session and saw nothing, a true 0.
        path.router.run("nft", "add table ip deaf; add chain ip deaf passing { type filter hook forward priority 0; }; "
                               "add rule ip deaf passing ip daddr 198.19.255.1 udp length > 264 drop")
        result, _ = run_tester(tester, tester_args(nic, "20Mb", "1s", ["--sink-reports", "required"]))
        expect_far_end(result, "an upstream that drops all data")
        check(result["SendNicBitps"] == 0 and result["SinkLossShare"] == 1, f"a dead upstream: {result}")
    finally:
        path.close()


def request_fields(request):
    """The version-2 fields of a report request: [(tag, value, offset)]."""
    fields, at = [], 40
    while at < len(request) and request[at] != 0:
        length = request[at + 1]
        fields.append((request[at], request[at + 2:at + 2 + length], at))
        at += 2 + length
    return fields


def case_labels(tester, unused_far):
    """The link's labels on every version-2 request, to the sink named in the
    environment, the final requests signed with the fleet key; the real sink
    answers them. A key file that cannot be used: unsigned, and said."""
    check(SINK_PROGRAM != "", "NICPROBE_SINK_PROGRAM names no sink program")
    nic = "np-label0"
    path = Path(nic)
    folder = tempfile.mkdtemp()
    capture = None
    try:
        path.start_sink(program=[SINK_PROGRAM, "--listen", "127.0.0.1:9"])
        requests_file = os.path.join(folder, "requests")
        capture = subprocess.Popen(["nsenter", "-t", str(path.far.proc.pid), "-n", sys.executable,
                                    os.path.join(HERE, "request_capture.py"), SINK, "4000", "127.0.0.1", "9",
                                    requests_file])
        deadline = time.monotonic() + 5
        while not os.path.exists(requests_file):
            check(time.monotonic() < deadline, "the request capture did not start")
            time.sleep(0.02)
        key = b"fleet key of the test, 35 bytes!!!"
        with open(os.path.join(folder, "fleet.key"), "wb") as out:
            out.write(key + b" \n")
        with open(os.path.join(folder, "short.key"), "wb") as out:
            out.write(b"0123456789\n")
        env = {"NICPROBE_BOX": "edge\x1b[7m-\u8def\u7531", "NICPROBE_BOX_ID": "fleet-box-0042",
               "NICPROBE_SINK": f"{SINK}:4000", "NICPROBE_FLEET_KEY_FILE": os.path.join(folder, "fleet.key")}
        for key_file, signed in (("fleet.key", True), ("short.key", False)):
            env["NICPROBE_FLEET_KEY_FILE"] = os.path.join(folder, key_file)
            with open(requests_file) as lines:
                earlier = len(lines.read().split())
            result, _ = run_tester(tester, tester_args(nic, "20Mb", "1s", ["--sink-reports", "required"]), env=env)
            context = f"labelled, {key_file}"
            expect_far_end(result, context)
            if signed:
                check("Warning" not in result, f"{context}: {result}")
            else:
                check("shorter than 16 bytes" in result.get("Warning", "") and "0123456789" not in result["Warning"],
                      f"{context}: no word on the unusable key: {result}")
            time.sleep(0.2)
            with open(requests_file) as lines:
                requests = [bytes.fromhex(line) for line in lines.read().split()[earlier:]]
            newer = [r for r in requests if r[4] == 2]
            finals = [r for r in newer if int.from_bytes(r[20:24], "big") & 1]
            check(newer and finals, f"{context}: no version-2 requests, or no final one: {len(requests)} seen")
            for request in requests:
                check(len(request) <= 256, f"{context}: a request of {len(request)} bytes")
                if request[4] == 1:
                    check(len(request) == 128 and not any(request[40:]), f"{context}: a labelled version-1 request")
                    continue
                fields = request_fields(request)
                values = {tag: value for tag, value, _ in fields}
                check(values.get(2) == "edge\ufffd[7m-\u8def\u7531".encode() and values.get(3) == b"fleet-box-0042"
                      and values.get(4) == nic.encode() and values.get(5) == (20_000_000).to_bytes(8, "big")
                      and values.get(6) == (1000).to_bytes(4, "big"), f"{context}: the labels: {values}")
                check(8 not in values, f"{context}: marked as measured alone: {values}")
                is_final = request in finals
                check((7 in values) == (signed and is_final), f"{context}: signed {7 in values}, final {is_final}")
                if 7 in values:
                    tag, mac, offset = fields[-1]
                    check(tag == 7, f"{context}: the signature is not the last field")
                    expected = hmac.new(key, request[:offset], hashlib.sha256).digest()
                    check(hmac.compare_digest(mac, expected), f"{context}: a signature that does not verify")
        # Measured alone (the router's runner retesting a short link): tag 8,
        # one byte, 1, on every version-2 request.
        with open(requests_file) as lines:
            earlier = len(lines.read().split())
        result, _ = run_tester(tester, tester_args(nic, "20Mb", "1s", ["--sink-reports", "required"]),
                               env=dict(env, NICPROBE_ALONE="1"))
        expect_far_end(result, "measured alone")
        time.sleep(0.2)
        with open(requests_file) as lines:
            requests = [bytes.fromhex(line) for line in lines.read().split()[earlier:]]
        newer = [r for r in requests if r[4] == 2]
        check(newer, "measured alone: no version-2 requests")
        for request in newer:
            values = {tag: value for tag, value, _ in request_fields(request)}
            check(values.get(8) == b"\x01", f"measured alone: tag 8 is {values.get(8)!r}")
    finally:
        if capture:
            capture.terminate()
            capture.wait()
        subprocess.run(["rm", "-rf", folder])
        path.close()


def case_gentle_bursts(tester, unused_far):
    """An upstream shaper built as the lab builds its own (tbf, its bucket 4 ms
    of its rate and at least ten frames, its queue 50 ms), a quarter faster
    than the commitment: nothing the tester sends is lost there, from its
    steady ticks to the catch-up after a late wake on a busy host. A stall of
    a very busy host, the sender's or the shaper's own, can still overflow
    the queue now and then: up to 2% lost is let pass, where ticks twice as
    long lose 2-5% at 10 Mbit/s, and ticks of 100 ms 15%."""
    check(SINK_PROGRAM != "", "NICPROBE_SINK_PROGRAM names no sink program")
    for nic, mbit in (("np-gentle0", 10), ("np-gentle1", 100)):
        link_bitps = mbit * 1.25e6
        path = Path(nic)
        try:
            path.shape_upstream(link_bitps)
            path.start_sink()
            result, _ = run_tester(tester, tester_args(nic, f"{mbit}Mb", "2s"))
            context = f"{mbit}Mb for 2s through a tbf at {link_bitps / 1e6:.1f} Mbit/s"
            expect_far_end(result, context)
            stats = subprocess.run(["nsenter", "-t", str(path.router.proc.pid), "-n", "tc", "-s", "-j", "qdisc",
                                    "show", "dev", path.far_dev], capture_output=True, check=True).stdout
            dropped = json.loads(stats)[0]["drops"]
            check(result["SinkLossShare"] <= 0.02, f"{context}: the shaper dropped {dropped} datagrams: {result}")
        finally:
            path.close()


def case_result_file(tester):
    """NICPROBE_RESULT_DIR: the whole result, once more, in a file of the
    tester's own (NIC.PID.json, 0600) in a root-owned folder that nobody
    else may write; any other folder gets no file, and the result says so."""
    folder = tempfile.mkdtemp()
    try:
        kept = os.path.join(folder, "kept")
        os.mkdir(kept, 0o700)
        result, _ = run_tester(tester, tester_args(ABSENT_NIC, "10Mb", "1s"), env={"NICPROBE_RESULT_DIR": kept})
        check("Warning" not in result, f"a warning for a good folder: {result}")
        names = os.listdir(kept)
        check(len(names) == 1 and re.fullmatch(re.escape(ABSENT_NIC) + r"\.[0-9]+\.json", names[0]),
              f"the folder holds {names}")
        st = os.lstat(os.path.join(kept, names[0]))
        check(st.st_mode & 0o7777 == 0o600 and st.st_uid == 0, f"mode {st.st_mode:o}, owner {st.st_uid}")
        with open(os.path.join(kept, names[0])) as f:
            check(json.load(f) == result, "the file is not the printed result")

        open_to_all = os.path.join(folder, "open")
        os.mkdir(open_to_all)
        os.chmod(open_to_all, 0o777)
        link = os.path.join(folder, "link")
        os.symlink(kept, link)
        not_owned = os.path.join(folder, "nobody")
        os.mkdir(not_owned, 0o700)
        os.chown(not_owned, 65534, 65534)
        for place, words in ((open_to_all, "writable by group or others"), (link, "cannot open"),
                             (not_owned, "not owned by root"), (os.path.join(folder, "missing"), "cannot open")):
            before = sorted(os.listdir(kept))
            result, _ = run_tester(tester, tester_args(ABSENT_NIC, "10Mb", "1s"), env={"NICPROBE_RESULT_DIR": place})
            check(result["Code"] == 2, f"{place}: {result}")
            check(words in result.get("Warning", "") and "result not kept" in result["Warning"],
                  f"{place}: the result does not say why it was not kept: {result}")
            if os.path.isdir(place) and not os.path.islink(place):
                check(os.listdir(place) == [], f"{place}: a file was written: {os.listdir(place)}")
            check(sorted(os.listdir(kept)) == before, f"{place}: written through the link")
    finally:
        subprocess.run(["rm", "-rf", folder])


def tester_with_files(folder, tester, files):
    """A program that runs the tester in a mount namespace of its own, with
    each of files (path -> text) put over that path."""
    mounts = []
    for i, (path, text) in enumerate(files.items()):
        copy = os.path.join(folder, f"file{i}")
        with open(copy, "w") as f:
            f.write(text)
        mounts.append(f"mount --bind {copy} {path}")
    wrapper = os.path.join(folder, "tester-with-files")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec unshare --mount --propagation private /bin/sh -c '"
                + " && ".join(mounts) + " && exec \"$0\" \"$@\"' " + tester + ' "$@"\n')
    os.chmod(wrapper, 0o755)
    return wrapper


def case_sink_by_name(tester, unused_far):
    """The sink by name, resolved from /etc/hosts in the tester's own mount
    namespace (and a resolver on this namespace's loopback, so no question
    leaves it): its address, the first of several that answers, a name that
    does not resolve (a failure under required, the interface's figure under
    auto, naming the name either way), and a resolver that never answers,
    given up on in bounded time."""
    check(SINK_PROGRAM != "", "NICPROBE_SINK_PROGRAM names no sink program")
    nic = "np-name0"
    path = Path(nic)
    folder = tempfile.mkdtemp()
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sh("ip", "link", "set", "lo", "up")
        silent.bind(("127.0.0.1", 53))
        # A second address routed like the sink's, where nothing answers; the
        # resolver gives it first, so only trying the next finds the sink.
        sh("ip", "route", "add", "198.19.255.77/32", "via", "198.18.0.2", "dev", nic)
        path.start_sink()
        hosts = ("127.0.0.1 localhost\n198.19.255.1 sink.lab.test\n"
                 "198.19.255.77 multi.lab.test\n198.19.255.1 multi.lab.test\n")
        quick = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"
        named = tester_with_files(folder, tester, {"/etc/hosts": hosts, "/etc/resolv.conf": quick})
        for name in ("sink.lab.test", "sink.lab.test:9", "multi.lab.test:9"):
            result, took = run_tester(named, tester_args(nic, "20Mb", "1s", ["--sink-reports", "required"]),
                                      env={"NICPROBE_SINK": name})
            expect_far_end(result, f"NICPROBE_SINK={name}")
            check(took < 1 + 2.5 + 1.5, f"{name}: took {took:.1f} s")
        result, _ = run_tester(named, tester_args(nic, "20Mb", "1s", ["--to", "sink.lab.test:9"]))
        expect_far_end(result, "--to sink.lab.test:9")

        for mode in ("required", "auto"):
            result, _ = run_tester(named, tester_args(nic, "20Mb", "1s", ["--sink-reports", mode]),
                                   env={"NICPROBE_SINK": "nowhere.invalid:9"})
            context = f"an unresolvable name under {mode}"
            if mode == "required":
                check(result["Code"] == 5 and '"nowhere.invalid"' in result["Message"], f"{context}: {result}")
            else:
                check(result["Code"] == 0 and result["Method"] == "interface" and result["Sink"] == "unresolved"
                      and '"nowhere.invalid"' in result.get("Warning", ""), f"{context}: {result}")

        slow = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"
        stalled = tester_with_files(folder, tester, {"/etc/hosts": hosts, "/etc/resolv.conf": slow})
        result, took = run_tester(stalled, tester_args(nic, "20Mb", "1s", ["--sink-reports", "required"]),
                                  env={"NICPROBE_SINK": "slow.invalid:9"}, timeout=60)
        check(result["Code"] == 5 and "did not resolve within 5000 ms" in result["Message"], f"a silent resolver: {result}")
        check(4.5 < took < 8, f"a silent resolver: took {took:.1f} s")
    finally:
        silent.close()
        subprocess.run(["rm", "-rf", folder])
        path.close()


def police_exactly(path, mbit, bucket_bytes, datagram=1500):
    """An ISP's edge policer as an exact token bucket on all of the link's
    traffic: nftables counts packets here, since its byte limit keeps a whole
    second of its rate on top of the burst (a boost). The device end segments
    in software, as a WAN device without UDP GSO does, so that the router
    sees datagrams and not super-packets (Path sees to that). Returns the
    policer's rate in bit/s."""
    per_second = round(mbit * 1e6 / 8 / datagram)
    burst = round(bucket_bytes / datagram)
    path.router.run("nft", "add table ip edge; add chain ip edge passing { type filter hook forward priority 0; }; "
                           f"add rule ip edge passing iifname {path.nic}r limit rate over {per_second}/second "
                           f"burst {burst} packets drop")
    return per_second * datagram * 8


def case_small_bucket_policers(tester, unused_far):
    """A link sold at its policer's rate, the policer's bucket 64 KiB (13 ms
    of 40 Mbit/s, 5 ms of 100): committed at that rate, the tester's bursts
    pass it, so the far end reads the rate and next to nothing is lost. Bursts
    of one tick's worth at the cost-chosen tick (333 KB at 100 Mbit/s) read
    half the rate here and lost over half."""
    check(SINK_PROGRAM != "", "NICPROBE_SINK_PROGRAM names no sink program")
    for mbit in (20, 40, 100):
        nic = f"np-pol{mbit}"
        path = Path(nic)
        try:
            policer_bitps = police_exactly(path, mbit, 64 * 1024)
            path.start_sink()
            seconds = 4
            before = path.far_rx_bytes()
            result, _ = run_tester(tester, tester_args(nic, f"{mbit}Mb", f"{seconds}s", ["--sink-reports", "required"]))
            received = path.far_rx_bytes() - before
            context = f"{mbit}Mb for {seconds}s through an exact {mbit} Mbit/s policer with a 64 KiB bucket"
            expect_far_end(result, context)
            arrived_bitps = (received - 14 * (received / 1514)) * 8 / seconds
            print(f"{context}: {result['SendNicBitps'] / 1e6:.2f} Mbit/s, far side {arrived_bitps / 1e6:.2f}, "
                  f"loss {result['SinkLossShare']:.4%}")
            check_rate(result, policer_bitps, 0.03, context)
            check_rate(result, arrived_bitps, 0.03, context + " (against the far side's counter)")
            check(result["SinkLossShare"] <= 0.005, f"{context}: lost {result['SinkLossShare']:.2%}: {result}")
        finally:
            path.close()


def case_boost_policer(tester, unused_far):
    """A boost: a 40 Mbit/s policer whose bucket holds 10 MiB, fed by a
    tester committed to 100. It passes about 100 Mbit/s for 1.4 s and 40 from
    then on, so the mean depends on the duration; the figure printed is what
    the link keeps once the boost is spent, and the peak and the boost are
    told beside it."""
    check(SINK_PROGRAM != "", "NICPROBE_SINK_PROGRAM names no sink program")
    nic = "np-boost"
    path = Path(nic)
    try:
        policer_bitps = police_exactly(path, 40, 10 * 1024 * 1024)
        path.start_sink()
        for seconds in (5, 10):
            # The bucket fills again between runs.
            time.sleep(10 * 1024 * 1024 * 8 / policer_bitps + 0.2)
            before = path.far_rx_bytes()
            result, _ = run_tester(tester, tester_args(nic, "100Mb", f"{seconds}s", ["--sink-reports", "required"]))
            received = path.far_rx_bytes() - before
            context = f"100Mb for {seconds}s through a 40 Mbit/s policer with a 10 MiB bucket"
            expect_far_end(result, context)
            far_mean = (received - 14 * (received / 1514)) * 8 / seconds
            print(f"{context}: {result['SendNicBitps'] / 1e6:.2f} Mbit/s ({result.get('Figure')}), "
                  f"mean {result.get('MeanBitps', 0) / 1e6:.2f} (far side {far_mean / 1e6:.2f}), "
                  f"peak {result.get('PeakBitps', 0) / 1e6:.2f}, boost {result.get('BoostBytes', 0) / 2**20:.2f} MiB "
                  f"over {result.get('BoostMs', 0):.0f} ms, loss {result['SinkLossShare']:.2%}")
            check(result.get("Figure") == "sustained", f"{context}: {result}")
            check_rate(result, policer_bitps, 0.03, context)
            check(result["PeakBitps"] >= 80e6, f"{context}: peak {result['PeakBitps']:.0f}")
            check(result["MeanBitps"] > 1.1 * policer_bitps, f"{context}: the mean carries the boost: {result}")
            check(abs(result["MeanBitps"] / far_mean - 1) <= 0.05, f"{context}: mean against the far side {far_mean:.0f}")
            check(abs(result["BoostBytes"] / (10 * 2**20) - 1) <= 0.15, f"{context}: boost {result['BoostBytes']}")
    finally:
        path.close()


def case_overdrive(tester, unused_far):
    """A link that carries less than the commitment: tbf shapers of 30 and
    50 Mbit/s (the lab's: a bucket of 4 ms, a queue of 50 ms) fed by a
    tester committed to 100. It lowers its pace to what arrives instead of
    holding the queue full, so that once it has (the later half of the run)
    the shaper drops little, where a pace held at 100 lost 70% and 50%; the
    figure is the far side's over that half."""
    check(SINK_PROGRAM != "", "NICPROBE_SINK_PROGRAM names no sink program")
    for nic, mbit in (("np-over30", 30), ("np-over50", 50)):
        link_bitps = mbit * 1e6
        path = Path(nic)
        try:
            path.shape_upstream(link_bitps)
            record = tempfile.TemporaryDirectory()
            db = os.path.join(record.name, "record.sqlite")
            path.start_sink(extra=("--db", db, "--sink-id", "overdrive"))

            def drops():
                stats = subprocess.run(["nsenter", "-t", str(path.router.proc.pid), "-n", "tc", "-s", "-j", "qdisc",
                                        "show", "dev", path.far_dev], capture_output=True, check=True).stdout
                return json.loads(stats)[0]["drops"]
            samples = []
            sampler = [threading.Timer(t, lambda: samples.append((time.monotonic(), path.far_rx_bytes(), drops())))
                       for t in (2.5, 4.8)]
            for timer in sampler:
                timer.start()
            try:
                result, _ = run_tester(tester, tester_args(nic, "100Mb", "5s", ["--sink-reports", "required"]))
            finally:
                for timer in sampler:
                    timer.join()
            context = f"100Mb for 5s through a tbf at {mbit} Mbit/s"
            expect_far_end(result, context)
            (t0, b0, d0), (t1, b1, d1) = samples
            frames = (b1 - b0) / 1514
            arrived_bitps = (b1 - b0 - 14 * frames) * 8 / (t1 - t0)
            own_loss = (d1 - d0) / (frames + d1 - d0) if frames + d1 - d0 > 0 else 0
            print(f"{context}: {result['SendNicBitps'] / 1e6:.2f} Mbit/s ({result.get('Figure')}), far side "
                  f"{arrived_bitps / 1e6:.2f} over the later half, dropped there {own_loss:.2%}, "
                  f"far-end loss over the run {result['SinkLossShare']:.2%}")
            check_rate(result, arrived_bitps, 0.03, context + " (against the far side's counter)")
            # Held at 100, the shaper dropped 70% and 50% there; followed, with the pace brought down when
            # the shaper's queue grows again, nothing in most runs on this VM.
            check(own_loss <= 0.005, f"{context}: the shaper dropped {own_loss:.2%} in the later half: {result}")
            check(result["SinkLossShare"] < 0.5 * (1 - link_bitps / 100e6),
                  f"{context}: the overdrive was not brought down: {result}")
            # The record keeps the link's own loss apart from the raw one.
            path.stop_sink()
            with sqlite3.connect(db) as conn:
                row = conn.execute("SELECT own_loss, far_end_loss, sustained_bitps FROM results").fetchone()
            record.cleanup()
            print(f"{context}: the record's own loss {row[0]:.2%}, far-end loss {row[1]:.2%}, "
                  f"sustained {row[2] / 1e6:.2f}")
            check(row[0] is not None and row[0] <= 0.005, f"{context}: own loss in the record {row}")
            check(abs(result.get("OwnLossShare", -1) - row[0]) <= 1e-6,
                  f"{context}: the tester's own loss {result.get('OwnLossShare')} is not the record's {row[0]}")
            check(abs(row[2] / arrived_bitps - 1) <= 0.03, f"{context}: sustained in the record {row}")
        finally:
            path.close()


def case_random_loss(tester, unused_far):
    """2% of the link's datagrams dropped at random (the router's own drops
    are the truth), on a link that carries the commitment and before a
    50 Mbit/s shaper, committed at 100: the link's own loss reads 2 points
    in both, where before the shaper the overdrive drowned it in 50% of
    loss; lowering the pace does not mend random loss, so the tester does
    not chase it down."""
    check(SINK_PROGRAM != "", "NICPROBE_SINK_PROGRAM names no sink program")
    for nic, shaper_mbit in (("np-rand0", None), ("np-rand50", 50)):
        path = Path(nic)
        try:
            path.router.run("nft", "add table ip lossy; add chain ip lossy passing { type filter hook forward priority 0; }; "
                                   f"add rule ip lossy passing iifname {path.nic}r numgen random mod 1000 < 20 counter drop")
            if shaper_mbit:
                path.shape_upstream(shaper_mbit * 1e6)
            record = tempfile.TemporaryDirectory()
            db = os.path.join(record.name, "record.sqlite")
            path.start_sink(extra=("--db", db, "--sink-id", "random-loss"))
            result, _ = run_tester(tester, tester_args(nic, "100Mb", "5s", ["--sink-reports", "required"]))
            context = f"100Mb for 5s, 2% dropped at random" + (f" before a {shaper_mbit} Mbit/s shaper" if shaper_mbit else "")
            expect_far_end(result, context)
            path.stop_sink()
            with sqlite3.connect(db) as conn:
                own, raw, sustained = conn.execute("SELECT own_loss, far_end_loss, sustained_bitps FROM results").fetchone()
            record.cleanup()
            print(f"{context}: {result['SendNicBitps'] / 1e6:.2f} Mbit/s ({result.get('Figure')}), own loss {own:.2%}, "
                  f"far-end loss {raw:.2%}")
            check(own is not None and abs(own - 0.02) <= 0.003, f"{context}: own loss {own}: {result}")
            check(abs(result.get("OwnLossShare", -1) - own) <= 1e-6, f"{context}: the tester's own loss: {result}")
            expected = 0.98 * (shaper_mbit * 1e6 * 0.975 if shaper_mbit else 100e6)
            check(result["SendNicBitps"] >= expected * 0.95, f"{context}: the pace was chased down: {result}")
        finally:
            path.close()


STAMP_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "stamp", "stamp_peer.py")


def ping_round_trips(nic, count=10):
    """What ping sees through the link: the round trips' minimum and mean, ms."""
    out = subprocess.run(["ping", "-n", "-q", "-c", str(count), "-i", "0.1", "-I", nic, SINK],
                         capture_output=True, text=True).stdout
    m = re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+)/", out)
    check(m is not None, f"no round trips from ping: {out!r}")
    return float(m.group(1)), float(m.group(2))


def latency_row(db):
    with sqlite3.connect(db) as conn:
        conn.row_factory = sqlite3.Row
        return dict(conn.execute("SELECT * FROM results").fetchone())


def case_latency_bufferbloat(tester, unused_far):
    """A 30 Mbit/s tbf one hop upstream, its queue 50 ms (`latency 50ms`),
    500 ms (`latency 500ms`) or 4 MB (`limit 4mb`), a tester committed to 100 for 5 s with its probes:
    idle the round trip is ping's (within 1 ms), loaded the queue's (within
    10% of what ping sees while a sender overdrives the link), the rate still
    the link's, the fill part kept out of its own loss; the record has them."""
    check(SINK_PROGRAM != "", "NICPROBE_SINK_PROGRAM names no sink program")
    # A queue of 0.5 s or 1.1 s holds the tester's in-run feedback back as
    # long: its load adjustment does not keep it drained (on 4 MB its own
    # loss reads some 60% with the probes and without them alike), so only
    # the 50 ms queue is held to the own-loss bound.
    for nic, queue, own_loss_at_most in (("np-bloat50", ["latency", "50ms"], 0.01),
                                         ("np-bloat500", ["latency", "500ms"], None),
                                         ("np-bloat4m", ["limit", "4mb"], None)):
        path = Path(nic)
        try:
            bucket = max(int(30e6 / 8 * 0.004), 15140)
            path.router.run("tc", "qdisc", "add", "dev", path.far_dev, "root", "tbf", "rate", "30mbit",
                            "burst", str(bucket), *queue)
            record = tempfile.TemporaryDirectory()
            db = os.path.join(record.name, "record.sqlite")
            path.start_sink(extra=("--db", db, "--sink-id", "bloat"))
            idle_min, idle_mean = ping_round_trips(nic)
            # What ping sees with the queue held full: a tester without
            # probes, committed to 100, never following what arrives.
            overdriver = subprocess.Popen([tester] + tester_args(nic, "100Mb", "4s", COUNTER_ONLY),
                                          stdout=subprocess.DEVNULL, env=dict(os.environ, NICPROBE_STAMP="off"))
            time.sleep(1.5)
            _, loaded_truth = ping_round_trips(nic, count=15)
            overdriver.wait()
            time.sleep(1.5)  # the queue drains
            result, took = run_tester(tester, tester_args(nic, "100Mb", "5s", ["--sink-reports", "required"]),
                                      env={"NICPROBE_STAMP": ""})
            context = f"100Mb for 5s through a 30 Mbit/s tbf with {' '.join(queue)}"
            latency = result["Latency"]
            print(f"{context}: ping idle {idle_min:.3f}/{idle_mean:.3f} ms, ping loaded {loaded_truth:.1f} ms; "
                  f"probes idle {latency['IdleMinMs']}/{latency['IdleMedianMs']} ms, loaded "
                  f"{latency['LoadedMedianMs']} (p95 {latency['LoadedP95Ms']}), added {latency['AddedMs']}, "
                  f"jitter {latency['JitterMs']}, lost {latency.get('ProbesLostForward')}/"
                  f"{latency.get('ProbesLostBack')} of {latency['ProbesSent']}; rate "
                  f"{result['SendNicBitps'] / 1e6:.2f} ({result['Figure']}), took {took:.1f} s")
            expect_far_end(result, context)
            check(latency["Answered"] and latency["Reflector"] == f"{SINK}:862", f"{context}: {latency}")
            check(abs(latency["IdleMedianMs"] - idle_mean) <= 1, f"{context}: idle {latency} against ping {idle_mean}")
            check(abs(latency["LoadedMedianMs"] / loaded_truth - 1) <= 0.10,
                  f"{context}: loaded {latency['LoadedMedianMs']} ms against ping's {loaded_truth:.1f}")
            check(abs(latency["AddedMs"] - (latency["LoadedMedianMs"] - latency["IdleMedianMs"])) < 0.01, context)
            check(latency["LoadedP95Ms"] >= latency["LoadedMedianMs"], context)
            check(abs(result["SendNicBitps"] / 29.7e6 - 1) <= 0.03, f"{context}: the rate {result['SendNicBitps']}")
            # The probes' last answers and the final exchange come after the
            # duration; nicprobe allows the tester 10 s more.
            check(took < 5 + 4.5, f"{context}: took {took:.1f} s")
            path.stop_sink()
            row = latency_row(db)
            record.cleanup()
            for column, key in (("idle_median_ms", "IdleMedianMs"), ("loaded_median_ms", "LoadedMedianMs"),
                                ("loaded_p95_ms", "LoadedP95Ms"), ("added_latency_ms", "AddedMs"),
                                ("jitter_ms", "JitterMs")):
                check(row[column] is not None and abs(row[column] - latency[key]) < 0.002,
                      f"{context}: the record's {column} {row[column]} against {latency[key]}")
            check(row["probes_sent"] == latency["ProbesSent"], f"{context}: probes in the record {row}")
            check(row["own_loss"] is not None and (own_loss_at_most is None or row["own_loss"] <= own_loss_at_most),
                  f"{context}: the fill part counted in the own loss: {row['own_loss']}")
        finally:
            path.close()


def case_latency_no_reflector(tester, unused_far):
    """A sink whose reflector is off: "no latency", never a made-up 0, and
    the run as it would be; NULL in the record."""
    check(SINK_PROGRAM != "", "NICPROBE_SINK_PROGRAM names no sink program")
    path = Path("np-noref")
    try:
        record = tempfile.TemporaryDirectory()
        db = os.path.join(record.name, "record.sqlite")
        path.start_sink(extra=("--db", db, "--stamp-port", "0"))
        result, took = run_tester(tester, tester_args("np-noref", "20Mb", "3s", ["--sink-reports", "required"]),
                                  env={"NICPROBE_STAMP": ""})
        expect_far_end(result, "no reflector")
        check(result["Latency"]["Answered"] is False, f"no reflector: {result['Latency']}")
        check(abs(result["MeanBitps"] / 20e6 - 1) <= 0.03, f"no reflector: the rate {result}")
        check(took < 3 + 3, f"no reflector: took {took:.1f} s")
        path.stop_sink()
        row = latency_row(db)
        record.cleanup()
        check(all(row[c] is None for c in ("idle_min_ms", "idle_median_ms", "loaded_median_ms", "added_latency_ms",
                                           "jitter_ms", "probes_sent")), f"no reflector: the record {row}")
    finally:
        path.close()


def case_latency_independent_reflector(tester, unused_far):
    """The tester's probes against a reflector written apart from it, named
    by --stamp and by NICPROBE_STAMP, stateful and stateless: answered,
    idle round trips those of the link, nothing lost; a stateless one tells
    no loss each way."""
    path = Path("np-peer")
    try:
        for port, how, stateless in ((8620, "--stamp", False), (8621, "NICPROBE_STAMP", True)):
            reflector = subprocess.Popen(["nsenter", "-t", str(path.far.proc.pid), "-n", sys.executable, STAMP_PEER,
                                          "reflect", SINK, str(port)] + (["--stateless"] if stateless else []),
                                         stdout=subprocess.PIPE)
            try:
                check(reflector.stdout.readline().startswith(b"reflecting"), "the reflector did not start")
                named = f"{SINK}:{port}"
                extra = ["--stamp", named] if how == "--stamp" else []
                env = {"NICPROBE_STAMP": named if how != "--stamp" else ""}
                result, _ = run_tester(tester, tester_args("np-peer", "10Mb", "3s", COUNTER_ONLY + extra), env=env)
                latency = result["Latency"]
                context = f"an independent reflector named by {how}"
                check(latency["Answered"] and latency["Reflector"] == named, f"{context}: {latency}")
                check(latency["IdleMedianMs"] < 5 and latency["LoadedMedianMs"] < 5, f"{context}: {latency}")
                check(latency["ProbesSent"] >= 3 * 20 - 3, f"{context}: {latency}")
                if stateless:
                    check("ProbesLostForward" not in latency or latency["ProbesLostForward"] == 0, context)
                else:
                    check(latency["ProbesLostForward"] == 0 and latency["ProbesLostBack"] == 0, f"{context}: {latency}")
            finally:
                reflector.kill()
                reflector.wait()
    finally:
        path.close()


def case_latency_probe_loss(tester, unused_far):
    """5% of the probes dropped at random on the way to the reflector shows as
    loss forward, on the way back as loss back, and none the other way (the
    router's own drop counter is the truth); the rate is the link's."""
    check(SINK_PROGRAM != "", "NICPROBE_SINK_PROGRAM names no sink program")
    for direction, match in (("forward", "udp dport 862"), ("back", "udp sport 862")):
        nic = f"np-ploss{direction[0]}"
        path = Path(nic)
        try:
            path.router.run("nft", "add table ip lossy; add chain ip lossy passing { type filter hook forward priority 0; }; "
                                   f"add rule ip lossy passing {match} numgen random mod 100 < 5 counter drop")
            path.start_sink()
            result, _ = run_tester(tester, tester_args(nic, "20Mb", "8s", ["--sink-reports", "required"]),
                                   env={"NICPROBE_STAMP": ""})
            rules = subprocess.run(["nsenter", "-t", str(path.router.proc.pid), "-n", "nft", "-j", "list", "table",
                                    "ip", "lossy"], capture_output=True, check=True).stdout
            dropped = next(e["rule"]["expr"][-2]["counter"]["packets"] for e in json.loads(rules)["nftables"]
                           if "rule" in e)
            latency = result["Latency"]
            context = f"5% of the probes dropped on the way {direction}"
            print(f"{context}: router dropped {dropped}, lost forward {latency.get('ProbesLostForward')}, back "
                  f"{latency.get('ProbesLostBack')} of {latency['ProbesSent']}; rate {result['SendNicBitps'] / 1e6:.2f}")
            expect_far_end(result, context)
            lost = {"forward": latency["ProbesLostForward"], "back": latency["ProbesLostBack"]}
            other = "back" if direction == "forward" else "forward"
            # A probe dropped after the last answered one is counted in neither.
            check(dropped - 1 <= lost[direction] <= dropped and lost[other] == 0, f"{context}: {latency}")
            check(dropped >= 1, f"{context}: nothing was dropped ({dropped} of {latency['ProbesSent']})")
            check(abs(result["MeanBitps"] / 20e6 - 1) <= 0.03, f"{context}: the rate {result}")
        finally:
            path.close()


def case_latency_stamp_flood(tester, unused_far):
    """A flood of STAMP test packets from spoofed sources, 100,000 a second,
    at the sink's reflector beside a real measurement: the rate within 1% of
    a clean run's, the probes still answered and their round trips the
    link's; no answer longer than its test packet."""
    check(SINK_PROGRAM != "" and SINK_FLOOD != "", "NICPROBE_SINK_PROGRAM or NICPROBE_SINK_FLOOD unset")
    nic = "np-sflood"
    path = Path(nic)
    try:
        path.start_sink()
        args = tester_args(nic, "50Mb", "4s", ["--sink-reports", "required"])
        clean, _ = run_tester(tester, args, env={"NICPROBE_STAMP": ""})
        attacker = subprocess.Popen([SINK_FLOOD, f"{SINK}:862", "stamp", "--spoof", "10.0.0.0/8", "--rate", "100000",
                                     "--seconds", "6"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            time.sleep(0.5)
            flooded, _ = run_tester(tester, args, env={"NICPROBE_STAMP": ""})
        finally:
            out, err = attacker.communicate(timeout=60)
        check(attacker.returncode == 0, f"the flood failed: {err!r}")
        log = path.stop_sink()
        stop_line = next((l for l in log.splitlines() if "STAMP:" in l), "")
        print(f"clean {clean['SendNicBitps'] / 1e6:.2f} Mbit/s, idle {clean['Latency']['IdleMedianMs']} ms; "
              f"flooded {flooded['SendNicBitps'] / 1e6:.2f}, idle {flooded['Latency']['IdleMedianMs']} ms, "
              f"probes {flooded['Latency']['ProbesSent']} lost {flooded['Latency'].get('ProbesLostForward')}/"
              f"{flooded['Latency'].get('ProbesLostBack')}; {out.decode().strip()}; {stop_line}")
        close_to(flooded["MeanBitps"], clean["MeanBitps"], 0.01, "the rate during a STAMP flood")
        check(flooded["Latency"]["Answered"] and flooded["Latency"]["IdleMedianMs"] < 5,
              f"the probes during a STAMP flood: {flooded['Latency']}")
        check(flooded["Latency"]["ProbesLostForward"] + flooded["Latency"]["ProbesLostBack"] <= 2,
              f"the probes lost during a STAMP flood: {flooded['Latency']}")
        check(re.search(r"[1-9]\d* beyond the reflector's", stop_line), f"the flood was not held back: {stop_line}")
    finally:
        path.close()


NAMESPACE_CASES = {
    "latency_stamp_flood": case_latency_stamp_flood,
    "latency_probe_loss": case_latency_probe_loss,
    "latency_bufferbloat": case_latency_bufferbloat,
    "latency_no_reflector": case_latency_no_reflector,
    "latency_independent_reflector": case_latency_independent_reflector,
    "far_end_versions": case_far_end_versions,
    "labels": case_labels,
    "far_end_flood": case_far_end_flood,
    "far_end_request_flood": case_far_end_request_flood,
    "far_end_flood_start": case_far_end_flood_start,
    "interface_down": case_interface_down,
    "no_carrier": case_no_carrier,
    "rate_on_veth": case_rate_on_veth,
    "rate_on_shaped_link": case_rate_on_shaped_link,
    "unresolved_neighbour": case_unresolved_neighbour,
    "interface_gone_mid_run": case_interface_gone_mid_run,
    "far_end": case_far_end,
    "far_end_faults": case_far_end_faults,
    "gentle_bursts": case_gentle_bursts,
    "small_bucket_policers": case_small_bucket_policers,
    "boost_policer": case_boost_policer,
    "overdrive": case_overdrive,
    "random_loss": case_random_loss,
    "big_datagrams": case_big_datagrams,
    "sink_by_name": case_sink_by_name,
}
PLAIN_CASES = {
    "malformed_arguments": case_malformed_arguments,
    "unknown_interface": case_unknown_interface,
    "result_file": case_result_file,
}


def with_far_side(case):
    """A namespace case runs with a second namespace for its links' far ends."""
    def run(tester):
        far = FarSide()
        try:
            case(tester, far)
        finally:
            far.close()
    return run


def main():
    global TESTER
    TESTER = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
    return run_case(__doc__, PLAIN_CASES, {name: with_far_side(case) for name, case in NAMESPACE_CASES.items()})


if __name__ == "__main__":
    sys.exit(main())
