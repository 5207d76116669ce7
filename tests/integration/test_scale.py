"""Many interfaces at once: open-file limits, descriptor hygiene, reaping,
and children that cannot be started for want of descriptors or processes."""

import os
import shutil
import tempfile
import time
import unittest

from harness import BUILD_DIR, NICPROBE, WAITING, WORK_ROOT, Executable, require_root, run_nicprobe

STANDIN = os.environ.get("NICPROBE_STANDIN", os.path.join(BUILD_DIR, "tests", "standin"))

# Waits until every other stand-in of the run has ended, then lists the
# children of nicprobe other than itself (ended ones not yet reaped would
# show). It gives reaping up to five seconds on a busy machine.
WATCHER = """if [ "$7" = watcher ]; then
  while [ "$(cat /tmp/ended 2>/dev/null | wc -c)" -lt "$EXPECTED_ENDS" ]; do sleep 0.05; done
  for try in $(seq 100); do
    others=$(cat /proc/$PPID/task/*/children | tr ' ' '\\n' | grep -vx "$$" | tr '\\n' ' ')
    [ -z "$others" ] && break
    sleep 0.05
  done
  printf '{"Message":"others: %s"}' "$others"
  exit
fi
printf '{"Code":0,"Message":"run normally","SendNicBitps":1000000}'
printf x >> /tmp/ended
"""
PING_THAT_ENDS = 'echo "$5 packets transmitted, $5 received, 0% packet loss"\nprintf x >> /tmp/ended\n'


class ManyInterfaces(unittest.TestCase):
    def setUp(self):
        require_root(self)
        self.dir = tempfile.mkdtemp(dir=WORK_ROOT)
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        os.mkfifo(os.path.join(self.dir, "barrier"))

    def test_a_thousand_interfaces_under_the_default_open_file_limit(self):
        # 2000 tasks hold 3000 pipes at once, past the soft limit of 1024 that
        # nicprobe is started with; descriptor 7 is left open by its parent.
        n = 1000
        names = ["ppp%d" % i for i in range(n)]
        run = run_nicprobe(
            ["-c", 'exec 7</dev/null; exec /usr/bin/prlimit --nofile=1024: "$@"', "sh", NICPROBE,
             "-nic", ",".join(names), "-speed", "10"],
            program="/bin/sh", ping=Executable(STANDIN), tester=Executable(STANDIN),
            env={"STANDIN_DIR": self.dir, "STANDIN_COUNT": str(2 * n), "STANDIN_NOFILE": "1024"},
            timeout=300)
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stderr, "")
        seen = "fds 0 1 2 nofile 1024"
        expected = {"网卡%s测速异常,错误原因:%s %s\n" % (nic, nic, seen) for nic in names}
        expected |= {"网卡%s丢包率为%s %s\n" % (nic, nic, seen) for nic in names}
        lines = run.lines()[1:]
        self.assertEqual(len(lines), 2 * n)
        self.assertEqual(set(lines) ^ expected, set())
        # Every stand-in had ended by the time nicprobe did.
        with open(os.path.join(self.dir, "ended")) as f:
            self.assertEqual(len(f.read()), 3 * n)

    def test_ended_children_are_reaped_while_the_run_goes_on(self):
        names = ["n%d" % i for i in range(30)] + ["watcher"]
        run = run_nicprobe(["-nic", ",".join(names), "-speed", "1"], tester=WATCHER,
                           ping=PING_THAT_ENDS, env={"EXPECTED_ENDS": str(3 * len(names) - 1)})
        self.assertEqual(run.status, 0)
        self.assertIn("网卡watcher测速异常,错误原因:others: \n", run.lines())
        self.assertEqual(len(run.lines()), 1 + 2 * len(names))


class Shortages(unittest.TestCase):
    """Descriptors, processes or threads that our own running children and
    threads hold: a measurement that finds none waits for them, and only
    gives up when nothing of ours is left to free any."""

    def setUp(self):
        require_root(self)
        self.dir = tempfile.mkdtemp(dir=WORK_ROOT)
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        # The stand-ins count their arrivals and ends here, also as another user.
        os.chmod(self.dir, 0o777)
        os.mkfifo(os.path.join(self.dir, "barrier"))

    def standin_env(self, hold):
        # No stand-in waits for the others: under these limits they cannot
        # all run at once. Each tester holds its pipe and process for `hold` s.
        return dict(no_leak_check(), STANDIN_DIR=self.dir, STANDIN_COUNT="1", STANDIN_NOFILE="1024",
                    STANDIN_HOLD=hold)

    def assert_every_line_real(self, run, names):
        self.assertEqual((run.status, run.stderr), (0, ""))
        seen = "fds 0 1 2 nofile 1024"
        expected = ["网卡%s测速异常,错误原因:%s %s\n" % (nic, nic, seen) for nic in names]
        expected += ["网卡%s丢包率为%s %s\n" % (nic, nic, seen) for nic in names]
        self.assertEqual(run.lines()[0], WAITING)
        self.assertCountEqual(run.lines()[1:], expected)

    def test_a_thousand_interfaces_under_a_hard_open_file_limit(self):
        # Three descriptors an interface, and the testers hold theirs for a
        # second: far from all 1000 fit under 1024 at once.
        names = ["ppp%d" % i for i in range(1000)]
        run = run_nicprobe(
            ["--nofile=1024:1024", NICPROBE, "-nic", ",".join(names), "-speed", "10"],
            program="/usr/bin/prlimit", ping=Executable(STANDIN), tester=Executable(STANDIN),
            env=self.standin_env("1"), timeout=300)
        self.assert_every_line_real(run, names)

    def test_a_user_at_its_process_limit(self):
        # 20 interfaces are 40 task threads and up to 40 children against a
        # limit of 30 processes for the user (threads count): a uid of its
        # own, so that nothing else counts against it.
        names = ["n%d" % i for i in range(20)]
        run = run_nicprobe(
            ["--reuid=64999", "--regid=64999", "--clear-groups", "/usr/bin/prlimit", "--nproc=30",
             "--nofile=1024", NICPROBE, "-nic", ",".join(names), "-speed", "1"],
            program="/usr/bin/setpriv", ping=Executable(STANDIN), tester=Executable(STANDIN),
            env=self.standin_env("0.5"))
        self.assert_every_line_real(run, names)

    def test_what_can_never_be_had_is_named_promptly(self):
        # Nothing of nicprobe's own runs that could free anything: every
        # line says why, after a short retry.
        cases = [
            # One spare descriptor: no pipe can ever be opened.
            (["/usr/bin/prlimit", "--nofile=4:4"], "Too many open files"),
            # A user whose one process is nicprobe: no thread, no child (a uid
            # of its own).
            (["/usr/bin/setpriv", "--reuid=64998", "--regid=64998", "--clear-groups", "/usr/bin/prlimit",
              "--nproc=1"], "Resource temporarily unavailable"),
        ]
        names = ["a", "b", "c"]
        for limit, reason in cases:
            with self.subTest(reason):
                if reason == "Too many open files" and UBSAN_NEEDS_A_PIPE:
                    self.skipTest("the sanitizer itself needs a pipe here")
                start = time.monotonic()
                run = run_nicprobe(limit[1:] + [NICPROBE, "-nic", ",".join(names), "-speed", "1"],
                                   program=limit[0], env=no_leak_check())
                elapsed = time.monotonic() - start
                self.assertEqual((run.status, run.stderr), (0, ""))
                expected = ["网卡%s测速异常,错误原因:%s\n" % (nic, reason) for nic in names]
                expected += ["网卡%s丢包率为%s\n" % (nic, reason) for nic in names]
                self.assertCountEqual(run.lines()[1:], expected)
                self.assertEqual(run.calls, {})
                self.assertLess(elapsed, 5)


def no_leak_check():
    """LeakSanitizer needs a thread of its own at exit, which a process limit
    may deny it; every other run of a sanitized build checks leaks."""
    if "ASAN_OPTIONS" in os.environ:
        return {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"}
    return {}


# UndefinedBehaviorSanitizer checks a virtual call the first time it meets a
# type by writing the object's memory into a pipe; without a descriptor to
# spare it reports a sound object as one with an "invalid vptr".
UBSAN_NEEDS_A_PIPE = "UBSAN_OPTIONS" in os.environ
