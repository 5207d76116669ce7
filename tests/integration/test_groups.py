"""Group keywords: every interface of a kind, read from ifconfig's output."""

import os
import unittest

from harness import WAITING, reachable, require_root, run_nicprobe

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")


def ifconfig_printing(fixture):
    return 'cat "%s"\n' % reachable(os.path.join(FIXTURES, fixture))


def measured_names(run):
    """The names the tester ran for; each also must have had both pings."""
    tested = sorted(c[6] for c in run.calls.get("speedtest", []))
    pinged = sorted(c[2] for c in run.calls.get("ping", []))
    assert pinged == sorted(tested * 2), (tested, pinged)
    return tested


class GroupKeywords(unittest.TestCase):
    def setUp(self):
        require_root(self)

    def test_keywords_select_their_kind_from_both_layouts(self):
        cases = [
            ("ifconfig-current.txt", "allppp", ["ppp0", "ppp1"]),
            ("ifconfig-current.txt", "allmvi", ["mvi0"]),
            # veth1 carries "eth1:"; eth0.100 has a dot after the digits; the
            # alias eth0:1 loses every colon.
            ("ifconfig-current.txt", "alleth", ["eth0", "eth01", "eth100", "veth1"]),
            # "." matches any character: eth100 and the alias match too.
            ("ifconfig-current.txt", "allvireth", ["eth0.100", "eth01", "eth100"]),
            ("ifconfig-older.txt", "allwan4sr", ["pppoe-wan4sr0", "pppoe-wan4sr12"]),
        ]
        for fixture, keyword, names in cases:
            with self.subTest(keyword=keyword, fixture=fixture):
                run = run_nicprobe(["-nic", keyword, "-speed", "10"],
                                   standins={"ifconfig": ifconfig_printing(fixture)})
                self.assertEqual(run.status, 0)
                self.assertEqual(measured_names(run), sorted(names))
                self.assertEqual(len(run.lines()), 1 + 2 * len(names))
                self.assertEqual(len(run.calls["ifconfig"]), 1)

    def test_no_interface_of_the_kind_prints_nothing_more(self):
        for fixture, keyword in [("ifconfig-current.txt", "allwan4sr"), ("ifconfig-older.txt", "allppp")]:
            with self.subTest(keyword=keyword):
                run = run_nicprobe(["-nic", keyword, "-speed", "10"],
                                   standins={"ifconfig": ifconfig_printing(fixture)})
                self.assertEqual((run.stdout, run.status), (WAITING, 0))
                self.assertNotIn("speedtest", run.calls)

    def test_values_that_are_not_exactly_a_keyword_are_names(self):
        for value, names in [("ALLPPP", ["ALLPPP"]), ("allppp ", ["allppp "]),
                             ("allppp,eth0", ["allppp", "eth0"]), ("xallppp", ["xallppp"])]:
            with self.subTest(value=value):
                run = run_nicprobe(["-nic", value, "-speed", "10"],
                                   standins={"ifconfig": ifconfig_printing("ifconfig-current.txt")})
                self.assertEqual(measured_names(run), sorted(names))
                self.assertNotIn("ifconfig", run.calls)

    def test_missing_ifconfig_becomes_a_name_that_reports_its_failures(self):
        run = run_nicprobe(["-nic", "allppp", "-speed", "10"], tester='printf "{}"')
        self.assertEqual(run.status, 0)
        names = measured_names(run)
        self.assertEqual(len(names), 1)
        self.assertIn("ifconfig", names[0])
        self.assertIn("not found", names[0])
        self.assertIn("网卡%s测速异常,错误原因:\n" % names[0], run.lines())


class RealIfconfig(unittest.TestCase):
    def test_real_ifconfig_in_a_private_network(self):
        require_root(self)
        if not os.path.exists("/usr/sbin/ifconfig") and not os.path.exists("/sbin/ifconfig"):
            self.skipTest("net-tools' ifconfig is not installed")
        # veth pairs, since dummy and VLAN links need modules that are not
        # everywhere; an interface's name is free. Peers are named to match
        # no keyword.
        names = ("ppp0", "ppp1", "eth0", "eth0.100", "mvi0")
        setup = "set -e\n" + "\n".join(
            "/usr/sbin/ip link add %s type veth peer name peer%d\n/usr/sbin/ip link set %s up" % (n, i, n)
            for i, n in enumerate(names))
        expected = {"allppp": ["ppp0", "ppp1"], "alleth": ["eth0"], "allvireth": ["eth0.100"],
                    "allmvi": ["mvi0"], "allwan4sr": []}
        for keyword, names in expected.items():
            with self.subTest(keyword=keyword):
                try:
                    run = run_nicprobe(["-nic", keyword, "-speed", "10"], setup=setup,
                                       path_extra=("/usr/bin", "/bin", "/usr/sbin", "/sbin"))
                except RuntimeError as e:
                    self.skipTest("cannot build a network namespace here: %s" % e)
                self.assertEqual(run.status, 0)
                self.assertEqual(measured_names(run), names)


if __name__ == "__main__":
    unittest.main()
