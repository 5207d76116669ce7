"""The command line, the run driver and both measurements, end to end with
stand-in ping and tester programs."""

import os
import unittest

import tempfile

from harness import (NICPROBE, SUMMARY_OK, TESTER_OK, WAITING, WORK_ROOT, require_root, run_nicprobe, run_with_downloads,
                     write_script)

PING_TARGET = os.environ.get("NICPROBE_PING_TARGET", "www.baidu.com")
USAGE = ("Usage of {}:\n"
         "  -nic string\n    \t默认网卡eth0\n"
         "  -speed string\n    \t承诺带宽\n"
         "  -time string\n    \t测试时长\n")

# Answers with a rate that names the interface, so lines can be told apart.
TESTER_BY_NIC = """case "$7" in
  eth0) r=95500000 ;; eth1) r=12345678 ;; *) r=1000000 ;;
esac
printf '{"Code":0,"Message":"run normally","SendNicBitps":%s}\\n' "$r"
"""


class CommandLine(unittest.TestCase):
    def setUp(self):
        require_root(self)

    def test_parameter_errors_start_nothing(self):
        for args in ([], ["-nic", "eth0"], ["-speed", "100"], ["-nic", "eth0", "-speed="],
                     ["eth0", "-nic", "eth1", "-speed", "10"], ["-nic=", "-speed", "1"]):
            with self.subTest(args=args):
                run = run_nicprobe(args)
                self.assertEqual(run.stdout, WAITING + "参数有误\n")
                self.assertEqual(run.stderr, "")
                self.assertEqual(run.status, 0)
                self.assertEqual(run.calls, {})

    def test_option_errors_and_help(self):
        cases = [
            (["-x"], "flag provided but not defined: -x\n", 2),
            (["-nic", "eth0", "-speed"], "flag needs an argument: -speed\n", 2),
            (["---nic", "eth0"], "bad flag syntax: ---nic\n", 2),
            (["-=x"], "bad flag syntax: -=x\n", 2),
            (["-h"], "", 0),
            (["--help", "-x"], "", 0),
        ]
        for args, first_line, status in cases:
            with self.subTest(args=args):
                run = run_nicprobe(args)
                self.assertEqual(run.stdout, WAITING)
                self.assertEqual(run.stderr, first_line + USAGE.format(NICPROBE))
                self.assertEqual(run.status, status)
                self.assertEqual(run.calls, {})


class Measurements(unittest.TestCase):
    def setUp(self):
        require_root(self)

    def test_two_interfaces_four_lines_and_exact_command_lines(self):
        run = run_nicprobe(["-nic", "eth0,eth1", "-speed", "100", "-time", "60"], tester=TESTER_BY_NIC)
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stderr, "")
        self.assertEqual(run.lines()[0], WAITING)
        self.assertCountEqual(run.lines()[1:], [
            "网卡eth0测速结果:95.50Mbps\n", "网卡eth1测速结果:12.35Mbps\n",
            "网卡eth0丢包率为0%\n", "网卡eth1丢包率为0%\n"])
        self.assertCountEqual(run.calls["speedtest"], [
            ["tx", "--quiet", "--json", "--stat", "-1", "--bind_nic", nic, "100Mb", "60s"]
            for nic in ("eth0", "eth1")])
        self.assertCountEqual(run.calls["ping"], [
            [PING_TARGET, "-I", nic, "-c", count] for nic in ("eth0", "eth1") for count in ("4", "30")])

    def test_the_ping_target_from_the_environment_or_the_builds_when_it_is_no_host(self):
        cases = [  # value, the host pinged, what standard error says
            ("ping.fleet.example", "ping.fleet.example", ""),
            ("2001:db8::1", "2001:db8::1", ""),
            ("192.0.2.7", "192.0.2.7", ""),
        ] + [(bad, PING_TARGET, "nicprobe: NICPROBE_PING_TARGET is not a host name or an address; pinging "
              + PING_TARGET + " instead\n")
             for bad in ("-f", "-I eth9", "a b", "host\tname", "x\x01y", "", "a" * 254, "x;reboot")]
        for value, pinged, stderr in cases:
            with self.subTest(value=value):
                run = run_nicprobe(["-nic", "eth0", "-speed", "100", "-time", "5"],
                                   env={"NICPROBE_PING_TARGET": value})
                self.assertEqual(run.status, 0)
                self.assertEqual(run.stderr, stderr)
                self.assertCountEqual(run.lines(), [WAITING, "网卡eth0测速结果:95.50Mbps\n", "网卡eth0丢包率为0%\n"])
                self.assertEqual(sorted(c[0] for c in run.calls["ping"]), [pinged, pinged])

    def test_names_are_passed_unchanged_and_never_through_a_shell(self):
        names = ["a b", "$(touch /tmp/pwned)", "x;y", "q'\"", "new\nline", " eth1", "-I"]
        probe_file = 'if [ -e /tmp/pwned ]; then echo PWNED >&2; fi\n'
        run = run_nicprobe(["-nic", ",".join(names), "-speed", "7", "-time", "60s"],
                           ping=probe_file + SUMMARY_OK, tester=probe_file + TESTER_OK)
        self.assertEqual(run.status, 0)
        self.assertNotIn("PWNED", run.stdout + run.stderr)
        self.assertCountEqual([c[6] for c in run.calls["speedtest"]], names)
        self.assertEqual({c[8] for c in run.calls["speedtest"]}, {"60ss"})
        self.assertEqual({c[7] for c in run.calls["speedtest"]}, {"7Mb"})
        self.assertCountEqual([c[2] for c in run.calls["ping"]], names * 2)
        for name in names:
            self.assertIn("网卡" + name + "测速结果:95.50Mbps\n", run.stdout)
            self.assertIn("网卡" + name + "丢包率为0%\n", run.stdout)

    def test_empty_names_start_nothing_and_print_nothing(self):
        run = run_nicprobe(["-nic", "eth0,,eth1,", "-speed", "10"])
        self.assertEqual(run.status, 0)
        self.assertEqual(len(run.lines()), 1 + 4)
        self.assertEqual(len(run.calls["speedtest"]), 2)
        self.assertEqual({c[8] for c in run.calls["speedtest"]}, {"30s"})

    def test_tester_failures_become_error_lines(self):
        cases = [
            ("", "unexpected end of JSON input"),
            ("echo 'segfault at 0'", "invalid character 's' looking for beginning of value"),
            ('printf \'{"Code":3,"Message":"bind failed"}\'', "bind failed"),
            ('printf \'{"Code":0,"Message":"run normally","SendNicBitps":1}\\ndone\\n\'',
             "invalid character 'd' after top-level value"),
            ('printf null', ""),
            ("kill -9 $$", "unexpected end of JSON input"),
        ]
        for tester, reason in cases:
            with self.subTest(tester=tester):
                run = run_nicprobe(["-nic", "eth0", "-speed", "10"], tester=tester)
                self.assertEqual(run.status, 0)
                self.assertIn("网卡eth0测速异常,错误原因:" + reason + "\n", run.lines())
                self.assertIn("网卡eth0丢包率为0%\n", run.lines())

    def test_a_tester_that_cannot_start_becomes_an_error_line(self):
        # A directory is trusted (root's, not writable by others) but cannot run.
        run = run_with_downloads(["-nic", "eth0", "-speed", "10"], [], tester=None,
                                 prepare="mkdir -m 0755 /tmp/speedtest")
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stderr, "")
        self.assertIn("网卡eth0测速异常,错误原因:unexpected end of JSON input\n", run.lines())

    def test_loss_is_read_from_every_summary_form(self):
        forms = [
            ("$5 packets transmitted, 27 received, 10% packet loss, time 29040ms", "10%"),
            ("$5 packets transmitted, 27 packets received, 10% packet loss", "10%"),
            ("$5 packets transmitted, 12 received, +8 duplicates, +8 errors, 40% packet loss, time 1067ms", "40%"),
            ("$5 packets transmitted, 0 received, +3 errors, 100% packet loss, time 412ms", "100%"),
            ("$5 packets transmitted, 27 packets received, 2 duplicates, 10% packet loss", "10%"),
        ]
        for summary, loss in forms:
            with self.subTest(summary=summary):
                ping = 'echo "PING x"\necho "--- x ping statistics ---"\necho "%s"\n' % summary
                run = run_nicprobe(["-nic", "eth0", "-speed", "10"], ping=ping)
                self.assertIn("网卡eth0丢包率为" + loss + "\n", run.lines())

    def test_ping_complaints_stand_in_the_loss_line(self):
        cases = [
            ('echo "ping: SO_BINDTODEVICE $3: No such device" >&2; exit 2',
             "网卡eth0丢包率为ping: SO_BINDTODEVICE eth0: No such device\n"),
            ('printf "no line feed" >&2', "网卡eth0丢包率为no line feed\n"),
            ("exit 1", "网卡eth0丢包率为\n"),
        ]
        for ping, line in cases:
            with self.subTest(ping=ping):
                run = run_nicprobe(["-nic", "eth0", "-speed", "10"], ping=ping)
                self.assertEqual(run.status, 0)
                self.assertIn(line, run.lines())
                self.assertEqual(len(run.lines()), 3)

    def test_missing_ping_still_ends_every_line(self):
        run = run_nicprobe(["-nic", "eth0,eth1", "-speed", "10"], ping=None, path_extra=())
        self.assertEqual(run.status, 0)
        self.assertCountEqual(run.lines()[1:], [
            "网卡eth0测速结果:95.50Mbps\n", "网卡eth1测速结果:95.50Mbps\n",
            "网卡eth0丢包率为\n", "网卡eth1丢包率为\n"])

    def test_long_lines_of_concurrent_tasks_never_mix(self):
        # Messages far beyond the 4 KiB a pipe writes atomically.
        long_message = 'm=$(printf "%0200000d" 0)\nprintf \'{"Message":"%s %s"}\' "$7" "$m"\n'
        names = ["n%d" % i for i in range(40)]
        run = run_nicprobe(["-nic", ",".join(names), "-speed", "1"], tester=long_message)
        self.assertEqual(run.status, 0)
        lines = run.lines()[1:]
        self.assertEqual(len(lines), 80)
        pad = "0" * 200000
        expected = {"网卡%s测速异常,错误原因:%s %s\n" % (n, n, pad) for n in names}
        expected |= {"网卡%s丢包率为0%%\n" % n for n in names}
        self.assertEqual(set(lines), expected)

    def test_the_current_directory_is_never_searched(self):
        # The working directory holds programs of the names nicprobe and its
        # group pipeline look up; PATH has empty and relative entries before
        # the directory that holds the real stand-ins.
        here = tempfile.mkdtemp(dir=WORK_ROOT)
        real = tempfile.mkdtemp(dir=WORK_ROOT)
        os.makedirs(os.path.join(here, "bin"))
        for directory in (here, os.path.join(here, "bin")):
            for name in ("ping", "bash", "ifconfig", "grep"):
                with open(os.path.join(directory, name), "w") as f:
                    f.write('#!/bin/sh\n: > "$STANDIN_LOG/planted-${0##*/}.$$"\n')
                os.chmod(os.path.join(directory, name), 0o755)
        write_script(os.path.join(real, "ping"), SUMMARY_OK)
        write_script(os.path.join(real, "ifconfig"), 'echo "ppp0: flags=4305<UP,RUNNING>  mtu 1492"\n')
        for path in ("", ":", "bin:."):
            with self.subTest(path_before_the_programs=path):
                run = run_nicprobe(["-c", 'cd "$0" && exec "$@"', here, NICPROBE, "-nic", "allppp", "-speed", "10"],
                                   program="/bin/sh", ping=None, path_extra=(path, real, "/usr/bin", "/bin"))
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual([p for p in run.calls if p.startswith("planted")], [])
                self.assertCountEqual(run.lines()[1:], ["网卡ppp0测速结果:95.50Mbps\n", "网卡ppp0丢包率为0%\n"])


if __name__ == "__main__":
    unittest.main()
