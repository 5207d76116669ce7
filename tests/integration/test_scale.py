"""Many interfaces at once: open-file limits, descriptor hygiene, reaping,
and children that cannot be started."""

import os
import shutil
import tempfile
import unittest

from harness import BUILD_DIR, NICPROBE, WORK_ROOT, Executable, require_root, run_nicprobe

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

    def test_children_that_cannot_start_become_error_lines(self):
        # An unprivileged user at its process limit: threads and children
        # alike fail to start, and every measurement still reports.
        names = ["n%d" % i for i in range(10)]
        # LeakSanitizer needs a thread of its own at exit, which the process
        # limit denies it; every other run of a sanitized build checks leaks.
        env = {}
        if "ASAN_OPTIONS" in os.environ:
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"
        run = run_nicprobe(
            ["--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit", "--nproc=3",
             NICPROBE, "-nic", ",".join(names), "-speed", "1"],
            program="/usr/bin/setpriv", env=env)
        self.assertEqual(run.status, 0)
        lines = run.lines()[1:]
        self.assertEqual(len(lines), 2 * len(names))
        failed = 0
        for nic in names:
            speed = [l for l in lines if l.startswith("网卡%s测速" % nic)]
            loss = [l for l in lines if l.startswith("网卡%s丢包率为" % nic)]
            self.assertEqual(len(speed), 1, nic)
            self.assertEqual(len(loss), 1, nic)
            self.assertIn(speed[0], ("网卡%s测速结果:95.50Mbps\n" % nic,
                                     "网卡%s测速异常,错误原因:unexpected end of JSON input\n" % nic))
            self.assertIn(loss[0], ("网卡%s丢包率为0%%\n" % nic, "网卡%s丢包率为\n" % nic))
            failed += speed[0].endswith("input\n") + loss[0].endswith("为\n")
        self.assertGreater(failed, 0)


if __name__ == "__main__":
    unittest.main()
