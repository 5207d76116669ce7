"""The live status line: shown on a terminal, erased around report lines,
absent for scripts."""

import re
import unittest

from harness import NICPROBE, TESTER_OK, require_root, run_nicprobe

ERASE = "\r\x1b[K"
STATUS = re.compile(r"已用\d+秒(,预计剩余\d+秒|,即将完成)?,已完成\d+/\d+项测量")


class StatusLine(unittest.TestCase):
    def setUp(self):
        require_root(self)

    def test_on_a_terminal_the_status_comes_and_goes(self):
        tester = "sleep 2\n" + TESTER_OK
        # script(1) gives nicprobe a pseudo-terminal for both streams.
        command = NICPROBE + " -nic eth0,eth1 -speed 10 -time 45"
        run = run_nicprobe(["-qfec", command, "/dev/null"], tester=tester, program="/usr/bin/script")
        self.assertEqual(run.status, 0)
        screen = run.stdout.replace("\r\n", "\n")
        self.assertIsNotNone(STATUS.search(screen))
        self.assertIn("已用0秒,预计剩余45秒,已完成", screen)
        # Every report line starts on a cleared line, and nothing of the
        # status is left after the last erase.
        for line in ("网卡eth0测速结果:95.50Mbps\n", "网卡eth1丢包率为0%\n"):
            self.assertIn(ERASE + line, screen)
        self.assertTrue(screen.endswith(ERASE), repr(screen[-200:]))

    def test_not_a_terminal_no_status(self):
        run = run_nicprobe(["-nic", "eth0", "-speed", "10"])
        self.assertEqual(run.stderr, "")
        self.assertNotIn("\x1b", run.stdout)


if __name__ == "__main__":
    unittest.main()
