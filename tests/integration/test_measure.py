"""nicprobe-measure, the router's runner, over the real nicprobe with stand-in
testers, pings and ifconfig: the config file's links and commitments, the
runs it makes of them, what it tells and its exit status."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILT_NICPROBE, STAGE, WAITING, require_root, run_nicprobe

BUILT_MEASURE = os.environ.get("NICPROBE_MEASURE", os.path.join(os.path.dirname(BUILT_NICPROBE), "nicprobe-measure"))

# nicprobe-measure runs the nicprobe beside it: both in one folder every run reaches.
PROGRAMS = os.path.join(STAGE, "measure-programs")
os.makedirs(PROGRAMS, exist_ok=True)
os.chmod(PROGRAMS, 0o755)
MEASURE = shutil.copy2(BUILT_MEASURE, PROGRAMS)
shutil.copy2(BUILT_NICPROBE, os.path.join(PROGRAMS, "nicprobe"))

IFCONFIG = """cat <<'EOF'
eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500
ppp0: flags=4305<UP,POINTOPOINT,RUNNING,NOARP,MULTICAST>  mtu 1492
ppp1: flags=4305<UP,POINTOPOINT,RUNNING,NOARP,MULTICAST>  mtu 1492
ppp2: flags=4305<UP,POINTOPOINT,RUNNING,NOARP,MULTICAST>  mtu 1492
eth100: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500
EOF
"""

# The tester as nicprobe runs it ($7 the interface, $8 the rate): the rate
# per interface (RATE_<name> in Mbit/s, else the commitment), the far end's
# figure unless the interface is listed in INTERFACE_ONLY (its far-end loss
# LOSS_<name>, else 0, and the link's own OWN_LOSS_<name> when set), a copy of the
# result where NICPROBE_RESULT_DIR says, and what it was handed, logged by
# the envlog stand-in. Measured alone it carries its whole commitment.
TESTER = r"""nic=$7; rate=${8%Mb}
name=$(printf '%s' "$nic" | /usr/bin/tr -c 'A-Za-z0-9' _)
eval "r=\${RATE_$name:-$rate}; loss=\${LOSS_$name:-0}; own=\${OWN_LOSS_$name-}"
[ "${NICPROBE_ALONE-}" = 1 ] && r=$rate
bits=$(/usr/bin/awk -v r="$r" 'BEGIN { printf "%d", r * 1000000 }')
case " ${INTERFACE_ONLY-} " in
  *" $nic "*) tail=',"Method":"interface","Sink":"no answer","InterfaceBitps":'$bits'}' ;;
  *) tail=',"Method":"sink","Sink":"answered","InterfaceBitps":'$bits',"SinkBitps":'$bits',"SinkLossShare":'$loss
     [ -n "$own" ] && tail=$tail',"OwnLossShare":'$own
     tail=$tail'}' ;;
esac
out='{"Code":0,"Message":"run normally","SendNicBitps":'$bits$tail
"$STANDIN_BIN/envlog" "$nic" "$NICPROBE_RUN_ID" "${NICPROBE_SINK-}" "${NICPROBE_BOX-}" "${NICPROBE_BOX_ID-}" \
  "${NICPROBE_ALONE-}" "${NICPROBE_RESULT_DIR-}"
if [ -n "${NICPROBE_RESULT_DIR-}" ]; then printf '%s\n' "$out" > "$NICPROBE_RESULT_DIR/$nic.$$.json"; fi
printf '%s\n' "$out"
"""

STANDINS = {"ifconfig": IFCONFIG, "envlog": ""}


def measure(config, env=None, ifconfig=IFCONFIG, args=None, program=None):
    """Runs nicprobe-measure (or program, handed the same arguments) on
    config (the file's text; None: no file). Returns the Run and the path."""
    folder = tempfile.mkdtemp(dir=STAGE)
    os.chmod(folder, 0o755)
    path = os.path.join(folder, "nicprobe.conf")
    if config is not None:
        with open(path, "w") as f:
            f.write(config)
    try:
        run = run_nicprobe(args if args is not None else ["--config", path], tester=TESTER,
                           standins=dict(STANDINS, ifconfig=ifconfig), env=env, program=program or MEASURE,
                           timeout=120)
        return run, path
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def tester_runs(run):
    """(interface, rate, duration) of each tester run, in order."""
    return sorted((c[6], c[7], c[8]) for c in run.calls.get("speedtest", []))


def alone(run):
    """The interfaces measured alone."""
    return sorted(c[0] for c in run.calls.get("envlog", []) if c[5] == "1")


class Links(unittest.TestCase):
    def setUp(self):
        require_root(self)

    def test_each_link_at_its_own_commitment_a_written_name_beating_a_keyword_in_either_order(self):
        for config in ('[links]\n"ppp1" = 50\n"allppp" = 100\n"eth0.100,eth0.200" = 20\n',
                       '[links]\n"allppp" = 100\n"eth0.100,eth0.200" = 20\n"ppp1" = 50\n'):
            with self.subTest(config=config):
                run, _ = measure("duration = 5\n" + config)
                self.assertEqual(run.status, 0, run.stdout + run.stderr)
                self.assertEqual(tester_runs(run), [("eth0.100", "20Mb", "5s"), ("eth0.200", "20Mb", "5s"),
                                                    ("ppp0", "100Mb", "5s"), ("ppp1", "50Mb", "5s"),
                                                    ("ppp2", "100Mb", "5s")])
                self.assertEqual(alone(run), [])
                # One nicprobe per commitment, each line of theirs unchanged.
                lines = run.lines()
                self.assertEqual(lines.count(WAITING), 3)
                for nic, mbps in (("ppp0", "100"), ("ppp1", "50"), ("eth0.100", "20")):
                    self.assertIn("网卡%s测速结果:%s.00Mbps\n" % (nic, mbps), lines)
                    self.assertIn("网卡%s丢包率为0%%\n" % nic, lines)
                    self.assertIn("%s: %s.00 Mbit/s at the far end, meets its commitment of %s Mbit/s, "
                                  "far-end loss 0.00%%\n" % (nic, mbps, mbps), lines)

    def test_one_run_id_and_the_files_settings_for_every_tester(self):
        run, _ = measure('sink = "sink.example.net:9"\nbox-name = "branch-042"\nbox-id = "b042"\n'
                         'ping-target = "ping.example.net"\nduration = 3\n'
                         '[links]\n"ppp0" = 100\n"ppp1" = 50\n"eth0" = 12.5\n')
        self.assertEqual(run.status, 0, run.stdout + run.stderr)
        logged = run.calls["envlog"]
        self.assertEqual(sorted(c[0] for c in logged), ["eth0", "ppp0", "ppp1"])
        run_ids = {c[1] for c in logged}
        self.assertEqual(len(run_ids), 1, logged)
        self.assertRegex(next(iter(run_ids)), r"^[0-9a-f]{32}$")
        self.assertEqual({tuple(c[2:5]) for c in logged}, {("sink.example.net:9", "branch-042", "b042")})
        self.assertEqual({c[0] for c in run.calls["ping"]}, {"ping.example.net"})
        self.assertIn(("eth0", "12.5Mb", "3s"), tester_runs(run))
        again, _ = measure('duration = 3\n[links]\n"ppp0" = 100\n')
        self.assertNotIn(again.calls["envlog"][0][1], run_ids, "each run has an id of its own")

    def test_a_link_without_the_far_ends_figure_is_told_and_fails_the_run(self):
        run, _ = measure('duration = 3\n[links]\n"ppp0,ppp1" = 100\n', env={"INTERFACE_ONLY": "ppp1"})
        self.assertEqual(run.status, 1)
        lines = run.lines()
        self.assertIn("ppp0: 100.00 Mbit/s at the far end, meets its commitment of 100 Mbit/s, far-end loss 0.00%\n",
                      lines)
        self.assertIn("ppp1: 100.00 Mbit/s from the interface counter only, not the far end (committed 100 Mbit/s): "
                      "the sink never answered\n", lines)
        self.assertIn("网卡ppp1测速结果:100.00Mbps\n", lines, "nicprobe's own line is unchanged")
        self.assertEqual(lines[-1], "some links have no figure from the far end; see the lines above\n")

    def test_the_links_own_loss_is_told_beside_an_overdriven_far_end_loss(self):
        config = 'duration = 3\n[links]\n"ppp0,ppp1" = 100\n'
        env = {"RATE_ppp0": "30", "LOSS_ppp0": "0.7012", "OWN_LOSS_ppp0": "0.0004",
               "LOSS_ppp1": "0.02", "OWN_LOSS_ppp1": "0.02"}
        run, _ = measure(config, env=env)
        lines = run.lines()
        self.assertIn("ppp0: 30.00 Mbit/s at the far end, short of its commitment of 100 Mbit/s, far-end loss 70.12% "
                      "(the link's own loss, once the rate settled: 0.04%)\n", lines)
        self.assertIn("ppp1: 100.00 Mbit/s at the far end, meets its commitment of 100 Mbit/s, far-end loss 2.00%\n",
                      lines, "the same loss is told once")

    def test_short_links_are_measured_again_alone(self):
        config = 'duration = 3\n[links]\n"ppp0,ppp1,ppp2" = 100\n'
        env = {"RATE_ppp1": "30", "RATE_ppp2": "89"}
        run, _ = measure(config, env=env)
        self.assertEqual(run.status, 0, run.stdout + run.stderr)
        self.assertEqual(alone(run), ["ppp1", "ppp2"], "below 90% of the commitment: 89 is, 100 is not")
        self.assertEqual(len({c[1] for c in run.calls["envlog"]}), 1, "the retest keeps the run id")
        self.assertIn("ppp1: 30.00 Mbit/s at the far end, short of its commitment of 100 Mbit/s, far-end loss 0.00%\n",
                      run.lines())
        self.assertIn("ppp1 alone: 100.00 Mbit/s at the far end (committed 100 Mbit/s): "
                      "short together, fine alone: the links share an upstream\n", run.lines())
        # The retest is the tester alone, as nicprobe runs it, without a ping.
        self.assertEqual(len(run.calls["ping"]), 6)
        self.assertEqual(tester_runs(run).count(("ppp1", "100Mb", "3s")), 2)

        off, _ = measure('retest-short = false\n' + config, env=env)
        self.assertEqual(alone(off), [])
        self.assertEqual(off.status, 0)

        ifconfig = "cat <<'EOF'\n" + "".join("ppp%d: flags=4305<UP,RUNNING>  mtu 1492\n" % i for i in range(12)) + \
            "EOF\n"
        run, _ = measure('duration = 1\n[links]\n"allppp" = 100\n', ifconfig=ifconfig,
                         env={"RATE_ppp%d" % i: "10" for i in range(12)})
        self.assertEqual(len(alone(run)), 10)
        self.assertIn("12 links fell short; retesting the first 10 alone\n", run.lines())

    def test_the_textfile_for_node_exporter(self):
        # The file is read back inside the run's own /tmp, after the runner.
        folder = tempfile.mkdtemp(dir=STAGE)
        os.chmod(folder, 0o755)
        wrapper = os.path.join(folder, "measure-then-show")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\n/usr/bin/mkdir -p /tmp/prom\n"%s" "$@"\nstatus=$?\necho "--- textfile ---"\n'
                    '/usr/bin/cat /tmp/prom/nicprobe.prom\n'
                    '[ "$(/usr/bin/ls -A /tmp/prom)" = nicprobe.prom ] && echo "--- nothing else there ---"\n'
                    'exit $status\n' % MEASURE)
        os.chmod(wrapper, 0o755)
        try:
            run, _ = measure('duration = 3\ntextfile-dir = "/tmp/prom"\n[links]\n"ppp0" = 100\n"ppp1" = 50\n',
                             env={"INTERFACE_ONLY": "ppp1", "RATE_ppp0": "40"}, program=wrapper)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        self.assertEqual(run.status, 1, run.stdout + run.stderr)
        text, rest = run.stdout.split("--- textfile ---\n", 1)[1].split("--- nothing else there ---\n")
        self.assertEqual(rest, "")
        check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        for sample in ('nicprobe_link_rate_bytes_per_second{interface="ppp0"} 5000000',
                       'nicprobe_link_rate_bytes_per_second{interface="ppp1"} 6250000',
                       'nicprobe_link_far_end{interface="ppp0"} 1', 'nicprobe_link_far_end{interface="ppp1"} 0',
                       'nicprobe_link_far_end_loss_ratio{interface="ppp0"} 0',
                       'nicprobe_link_commitment_bytes_per_second{interface="ppp1"} 6250000',
                       'nicprobe_link_alone_rate_bytes_per_second{interface="ppp0"} 12500000'):
            self.assertIn(sample + "\n", text)
        self.assertNotIn('nicprobe_link_far_end_loss_ratio{interface="ppp1"}', text)
        self.assertRegex(text, r"\nnicprobe_last_run_timestamp_seconds [0-9]{10}\n")


class BadConfig(unittest.TestCase):
    def setUp(self):
        require_root(self)

    def test_a_mistake_is_told_with_file_line_and_key_and_nothing_is_measured(self):
        cases = [  # the file, what standard error says after "nicprobe-measure: PATH"
            ('sink = "a:9"\nspeed = 100\n', r':2: key "speed": unknown key'),
            ('[links]\n"ppp0" = "fast"\n', r':2: key "ppp0": the commitment must be a number of Mbit/s'),
            ('[links]\n"ppp0" = 0\n', r':2: key "ppp0": the commitment must be between 0\.001 and 1000000 Mbit/s'),
            ('[links]\n"ppp0" = -5\n', r':2: key "ppp0": the commitment must be between'),
            ('[links]\n"ppp0" = 2e6\n', r':2: key "ppp0": the commitment must be between'),
            ('[links]\n"ppp0" = 100\n"ppp1,ppp0" = 50\n', r':3: key "ppp1,ppp0": names ppp0, which line 2 names too'),
            ('[links]\n"ppp0" = 100\n"ppp0" = 50\n', r':3: .*ppp0'),
            ('[links]\n"eth 0" = 100\n', r':2: key "eth 0": "eth 0" is neither a group keyword nor an interface name'),
            ('[links]\n"ppp0,,ppp1" = 100\n', r':2: key "ppp0,,ppp1": "" is neither'),
            ('[links]\n"ppp0;reboot" = 100\n', r':2: key "ppp0;reboot": "ppp0;reboot" is neither'),
            ('duration = "10"\n', r':1: key "duration": expected whole seconds from 1 to 600'),
            ('duration = 0\n', r':1: key "duration": expected whole seconds'),
            ('retest-short = "yes"\n', r':1: key "retest-short": expected true or false'),
            ('textfile-dir = "prom"\n', r':1: key "textfile-dir": expected an absolute path'),
            ('sink = "a\\u001b[2J"\n', r':1: key "sink": holds control characters'),
            ('links = 3\n', r':1: key "links": expected a table'),
            ('[links\n', r':1: '),
            ('[links]\n"alleth" = 10\n"allvireth" = 20\n',
             r':3: key "allvireth" selects eth100, which "alleth" on line 2 selects too'),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                run, path = measure(text)
                self.assertEqual(run.status, 2, run.stdout + run.stderr)
                self.assertRegex(run.stderr, "^nicprobe-measure: " + re.escape(path) + expected)
                self.assertTrue(run.stderr.endswith("; nothing measured\n"), run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertNotIn("speedtest", run.calls)
                self.assertNotIn("ping", run.calls)

    def test_an_unreadable_file(self):
        run, path = measure(None)
        self.assertEqual(run.status, 2)
        self.assertEqual(run.stderr,
                         "nicprobe-measure: %s: cannot open: No such file or directory; nothing measured\n" % path)
        run, _ = measure(None, args=["--config", "/"])
        self.assertEqual(run.status, 2)
        self.assertEqual(run.stderr, "nicprobe-measure: /: cannot read: Is a directory; nothing measured\n")

    def test_a_file_that_names_no_links_measures_nothing_and_says_so(self):
        for text in ("", "[links]\n", '[links]\n"allmvi" = 100\n'):
            with self.subTest(text=text):
                run, path = measure(text)
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(run.stdout,
                                 path + " names no links (or its keywords select none); nothing to measure\n")
                self.assertNotIn("speedtest", run.calls)


if __name__ == "__main__":
    unittest.main()
