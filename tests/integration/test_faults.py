"""Faults around nicprobe: misbehaving children, a reader that goes away,
signals from an operator or a script. The run always ends, intact lines stay
intact, and no child outlives it."""

import os
import signal
import time
import unittest

from harness import NICPROBE, SUMMARY_OK, TESTER_OK, WAITING, require_root, run_nicprobe, still_running

SLEEPER = "exec sleep 60\n"


def assert_no_child_left(case, run):
    for program, pids in run.pids.items():
        for pid in pids:
            case.assertFalse(still_running(pid), "%s (pid %d) outlived the run" % (program, pid))


class MisbehavingChildren(unittest.TestCase):
    def setUp(self):
        require_root(self)

    def test_children_that_print_or_run_without_end_are_stopped(self):
        # Every way a child can keep a measurement from ending, each on an
        # interface of its own in one run of -time 1: the tester gets 1 + 10 s,
        # the 4-echo probe 4 + 10 + 5 s. Everything they left in their process
        # groups ends with them.
        tester = """case "$7" in
          yes) exec yes ;;
          huge) head -c 52428800 /dev/zero | tr "\\\\0" x ;;
          sleeper) exec sleep 600 ;;
          stopped) kill -STOP $$ ;;
          daemon) sleep 600 & : > "$STANDIN_LOG/helper.$!"; %s ;;
          *) %s ;;
        esac
        """ % (TESTER_OK, TESTER_OK)
        ping = """case "$3" in
          pyes) exec yes ;;
          psleep) exec sleep 600 ;;
          *) %s ;;
        esac
        """ % SUMMARY_OK
        start = time.monotonic()
        run = run_nicprobe(["-nic", "yes,huge,sleeper,stopped,daemon,pyes,psleep", "-speed", "10", "-time", "1"],
                           tester=tester, ping=ping)
        elapsed = time.monotonic() - start
        self.assertEqual((run.status, run.stderr), (0, ""))
        too_much = "the tester printed more than 262144 bytes and was stopped; its output was dropped"
        too_long = "the tester was still running 11 s after its start and was stopped"
        self.assertCountEqual(run.lines()[1:], [
            "网卡yes测速异常,错误原因:%s\n" % too_much,
            "网卡huge测速异常,错误原因:%s\n" % too_much,
            "网卡sleeper测速异常,错误原因:%s\n" % too_long,
            "网卡stopped测速异常,错误原因:%s\n" % too_long,
            "网卡daemon测速异常,错误原因:%s\n" % too_long,
            "网卡pyes测速结果:95.50Mbps\n",
            "网卡psleep测速结果:95.50Mbps\n",
            "网卡pyes丢包率为ping printed more than 262144 bytes and was stopped; its output was dropped\n",
            "网卡psleep丢包率为ping was still running 19 s after its start and was stopped\n",
        ] + ["网卡%s丢包率为0%%\n" % n for n in ("yes", "huge", "sleeper", "stopped", "daemon")])
        self.assertLess(elapsed, 40)
        self.assertIn("helper", run.pids)
        assert_no_child_left(self, run)

    def test_tester_whose_own_child_holds_the_output_open(self):
        # The result counts only once everything the tester started is done.
        tester = '(sleep 1; printf \' \') &\n' + TESTER_OK
        run = run_nicprobe(["-nic", "eth0", "-speed", "10"], tester=tester)
        self.assertEqual(run.status, 0)
        self.assertIn("网卡eth0测速结果:95.50Mbps\n", run.lines())

    def test_missing_shell_for_a_group_keyword(self):
        # Without bash the group yields one empty name: nothing to measure.
        run = run_nicprobe(["-nic", "allppp", "-speed", "10"], path_extra=())
        self.assertEqual((run.stdout, run.status), (WAITING, 0))
        self.assertEqual(run.calls, {})


class EarlyEnd(unittest.TestCase):
    def setUp(self):
        require_root(self)

    def test_stop_signals_end_every_child(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                def drive(proc):
                    time.sleep(1.0)
                    proc.send_signal(sig)
                    return proc.communicate(timeout=10)
                started = time.monotonic()
                run = run_nicprobe(["-nic", "eth0,eth1,eth2", "-speed", "10"], tester=SLEEPER,
                                   ping=SLEEPER, drive=drive)
                self.assertLess(time.monotonic() - started, 8)
                self.assertEqual(run.status, 128 + sig)
                self.assertEqual(run.stdout, WAITING)
                self.assertEqual(len(run.pids["speedtest"]), 3)
                assert_no_child_left(self, run)

    def test_an_early_end_while_measurements_wait_for_descriptors(self):
        # Nine spare descriptors: a few measurements hold them with children
        # that sleep, the others wait in the queue. None of those starts once
        # the end began, and the run ends at once.
        sleeper = 'printf "%s\\0" "$(date +%s.%N)" > "$STANDIN_LOG/started.$$"\n' + SLEEPER
        names = ["eth%d" % i for i in range(8)]
        signalled = []

        def drive(proc):
            time.sleep(1.5)
            signalled.append(time.time())
            proc.send_signal(signal.SIGTERM)
            return proc.communicate(timeout=10)

        run = run_nicprobe(["--nofile=12:12", NICPROBE, "-nic", ",".join(names), "-speed", "10"],
                           program="/usr/bin/prlimit", tester=sleeper, ping=sleeper, drive=drive)
        self.assertLess(time.time() - signalled[0], 5)
        self.assertEqual((run.status, run.stdout), (128 + signal.SIGTERM, WAITING))
        started = run.calls["started"]
        self.assertLess(len(started), 2 * len(names))
        for (when,) in started:
            self.assertLess(float(when), signalled[0])
        assert_no_child_left(self, run)

    def test_a_child_that_ignores_sigterm_is_killed(self):
        stubborn = "trap '' TERM\nwhile :; do sleep 1; done\n"
        def drive(proc):
            time.sleep(1.0)
            proc.send_signal(signal.SIGTERM)
            return proc.communicate(timeout=15)
        run = run_nicprobe(["-nic", "eth0", "-speed", "10"], tester=stubborn, ping=SLEEPER, drive=drive)
        self.assertEqual(run.status, 128 + signal.SIGTERM)
        assert_no_child_left(self, run)

    def test_reader_that_goes_away(self):
        # Like `nicprobe ... | head -n 1`: the first report reaches the
        # reader, the next write finds the pipe gone.
        def drive(proc):
            first = proc.stdout.readline()
            proc.stdout.close()
            err = proc.stderr.read()
            proc.stderr.close()
            return first, err
        started = time.monotonic()
        run = run_nicprobe(["-nic", "eth0,eth1", "-speed", "10"], tester=TESTER_OK,
                           ping="case \"$3\" in eth1) exec sleep 60;; esac\n" + SUMMARY_OK, drive=drive)
        self.assertLess(time.monotonic() - started, 8)
        self.assertEqual(run.status, 128 + signal.SIGPIPE)
        self.assertEqual(run.stderr, "")
        assert_no_child_left(self, run)

    def test_closed_standard_output(self):
        started = time.monotonic()
        run = run_nicprobe(["-nic", "eth0", "-speed", "10"], tester=SLEEPER, ping=SLEEPER,
                           stdout_closed=True)
        self.assertLess(time.monotonic() - started, 8)
        self.assertEqual(run.status, 1)
        self.assertIn("cannot write standard output", run.stderr)
        assert_no_child_left(self, run)


if __name__ == "__main__":
    unittest.main()
