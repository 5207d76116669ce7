"""Provisioning of the tester: trusting an existing one, fetching, verifying
and installing a missing one, and every way a fetch can go wrong. Each run has
its own /tmp and its own loopback, with the download servers it asks for."""

import os
import signal
import unittest

from harness import BUILD_DIR, TESTER_OK, WAITING, reachable, require_root, run_with_downloads

HERE = os.path.dirname(__file__)
# Built with the digest of the stand-in tester below, so these tests control
# what a verified tester does.
TEST_DIGEST = reachable(os.environ.get("NICPROBE_TEST_DIGEST", os.path.join(BUILD_DIR, "tests/nicprobe-test-digest")))
BUILT_TESTER = os.environ.get("NICPROBE_BUILT_TESTER", "")
BUILT_TESTER = BUILT_TESTER and reachable(BUILT_TESTER)
VERSION = os.environ.get("NICPROBE_VERSION", "")
STANDIN = reachable(os.path.join(HERE, "standin-tester"))
with open(STANDIN, "rb") as f:
    STANDIN_BYTES = f.read()

URL = "http://127.0.0.1:8088/speedtest"
ARGS = ["-nic", "eth0", "-speed", "10"]
FETCHED_LINE = "网卡eth0测速结果:42.00Mbps\n"  # 42: the stand-in saw no inherited socket
UNWRITTEN_LINE = "网卡{}测速异常,错误原因:the fetched tester could not be written to /tmp/speedtest: {}\n"
LOSS_LINE = "网卡eth0丢包率为0%\n"


def serve(*extra, port=8088, file=STANDIN):
    return ["--file", file, "--port", str(port)] + list(extra)


PROXY = ["--proxy", "--port", "3128"]


def fetch(args=ARGS, servers=(serve(),), **kw):
    """A run of the test build with no tester in /tmp."""
    return run_with_downloads(args, servers, tester=None, program=TEST_DIGEST, **kw)


class ExistingTester(unittest.TestCase):
    def setUp(self):
        require_root(self)

    def test_a_trusted_tester_is_run_without_any_request(self):
        link = "mv /tmp/speedtest /tmp/real && ln -s /tmp/real /tmp/speedtest\n"
        for prepare in ("", link, "chown 0:65534 /tmp/speedtest"):
            with self.subTest(prepare=prepare):
                run = run_with_downloads(ARGS, [serve()], prepare=prepare)
                self.assertEqual(run.status, 0)
                self.assertEqual(run.stderr, "")
                self.assertEqual(run.requests, [[]])
                self.assertIn("网卡eth0测速结果:95.50Mbps\n", run.lines())

    def test_a_tester_that_another_user_could_have_changed_is_refused(self):
        link = "mv /tmp/speedtest /tmp/real && ln -s /tmp/real /tmp/speedtest\n"
        cases = [
            ("chown 65534 /tmp/speedtest",
             "it is owned by uid 65534, neither root nor the user running nicprobe"),
            ("chmod 0775 /tmp/speedtest", "it is writable by group or others (mode 0775)"),
            ("chmod 0757 /tmp/speedtest", "it is writable by group or others (mode 0757)"),
            (link + "chown 65534 /tmp/real",
             "its link target /tmp/real is owned by uid 65534, neither root nor the user running nicprobe"),
            (link + "chmod 0777 /tmp/real",
             "its link target /tmp/real is writable by group or others (mode 0777)"),
            (link + "chown -h 65534 /tmp/speedtest",
             "it is a symbolic link owned by uid 65534, neither root nor the user running nicprobe"),
            ("chmod 0777 /tmp", "the directory /tmp on the way is writable by group or others and not sticky (mode 0777)"),
            ("rm /tmp/speedtest && chmod 0777 /tmp",
             "the directory /tmp on the way is writable by group or others and not sticky (mode 0777)"),
            ("mkdir /tmp/d && chmod 0777 /tmp/d && mv /tmp/speedtest /tmp/d/ && ln -s d/speedtest /tmp/speedtest",
             "the directory /tmp/d on the way is writable by group or others and not sticky (mode 0777)"),
            ("rm /tmp/speedtest && ln -s speedtest /tmp/speedtest",
             "the status of /tmp/speedtest cannot be read: Too many levels of symbolic links"),
            ("rm /tmp/speedtest && ln -s /etc/passwd/x /tmp/speedtest",
             "the status of /etc/passwd/x cannot be read: Not a directory"),
        ]
        for prepare, reason in cases:
            with self.subTest(prepare=prepare):
                run = run_with_downloads(ARGS, [serve()], prepare=prepare)
                self.assertEqual(run.status, 2)
                self.assertEqual(run.stdout, WAITING)
                self.assertEqual(run.stderr, "nicprobe: refusing to run the tester /tmp/speedtest: " + reason + "\n")
                self.assertEqual(run.calls, {})
                self.assertEqual(run.requests, [[]])

    def test_options_that_end_the_run_early_fetch_nothing(self):
        for args in (["-x"], ["-nic", "eth0", "-speed"], ["-h"], [], ["-nic", "eth0"]):
            with self.subTest(args=args):
                run = fetch(args)
                self.assertEqual(run.requests, [[]])
                self.assertEqual(run.tmp, {})


class Fetch(unittest.TestCase):
    def setUp(self):
        require_root(self)

    def assertInstalled(self, run, mode=0o755):
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.stderr, "")
        # Exactly the tester: no private file left beside it.
        self.assertEqual(sorted(run.tmp), ["speedtest"])
        tester = run.tmp["speedtest"]
        self.assertIsNone(tester.link)
        self.assertEqual(tester.data, STANDIN_BYTES)
        self.assertEqual((tester.mode, tester.uid), (mode, 0))
        self.assertCountEqual(run.lines(), [WAITING, FETCHED_LINE, LOSS_LINE])

    def test_a_missing_tester_is_fetched_verified_and_run(self):
        for umask, mode in ((0o022, 0o755), (0o027, 0o750)):
            with self.subTest(umask=oct(umask)):
                run = fetch(umask=umask)
                self.assertInstalled(run, mode)
                self.assertEqual(run.calls["speedtest"],
                                 [["tx", "--quiet", "--json", "--stat", "-1", "--bind_nic", "eth0", "10Mb", "30s"]])
                [request] = run.requests[0]
                self.assertEqual((request["method"], request["target"], request["version"]),
                                 ("GET", "/speedtest", "HTTP/1.1"))
                self.assertEqual(request["headers"]["User-Agent"], "nicprobe/" + VERSION)
                self.assertEqual(request["headers"]["Accept-Encoding"], "gzip")

    def test_redirects_and_gzip_still_deliver_the_tester(self):
        for extra, requests in ((["--gzip"], 1), (["--redirects", "3"], 4), (["--redirects", "10"], 11)):
            with self.subTest(server=extra):
                run = fetch(servers=[serve(*extra)])
                self.assertInstalled(run)
                self.assertEqual(len(run.requests[0]), requests)

    def test_a_failed_fetch_ends_the_run_and_writes_nothing(self):
        cases = [
            ([serve("--error-page", "404")], "the body does not match the tester's expected digest"),
            ([serve("--error-page", "404")], "HTTP status 404"),
            ([], "Couldn't connect to server"),
            ([serve("--redirects", "11")], "Maximum (10) redirects followed"),
            ([serve("--truncate")], "transfer closed with 1000 bytes remaining to read"),
            ([serve("--corrupt-gzip")], "does not match the tester's expected digest"),
            ([serve("--stall", "30")], "Operation too slow"),
            ([serve(file=reachable(os.path.join(HERE, "harness.py")))], "does not match the tester's expected digest"),
            # The test build takes at most 1 MiB, for at most 6 s.
            ([serve("--endless")], "the body is larger than the 1048576 bytes a tester may have"),
            ([serve("--gzip-bomb")], "the body is larger than the 1048576 bytes a tester may have"),
            ([serve("--trickle", "8192")], "Operation timed out"),
        ]
        for servers, reason in cases:
            with self.subTest(servers=servers, reason=reason):
                run = fetch(servers=servers)
                self.assertEqual(run.status, 2)
                self.assertEqual(run.stdout, WAITING)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertTrue(run.stderr.startswith("nicprobe: "), run.stderr)
                self.assertIn(URL, run.stderr)
                self.assertIn(reason, run.stderr)
                self.assertEqual(run.calls, {})
                self.assertEqual(run.tmp, {})

    def test_an_interrupted_fetch_leaves_nothing_behind(self):
        # Half the body has arrived when the operator presses Ctrl-C (the
        # test build gives up on a stalled transfer only after 2 s).
        run = fetch(servers=[serve("--stall", "30")], interrupt=(signal.SIGINT, 0.5))
        self.assertEqual(run.status, 128 + signal.SIGINT)
        self.assertEqual(run.stdout, WAITING)
        self.assertEqual(run.tmp, {})

    def test_a_dangling_link_is_replaced_not_followed(self):
        for owner in ("0", "65534"):
            with self.subTest(link_owner=owner):
                run = fetch(prepare="ln -s /tmp/nowhere /tmp/speedtest && chown -h %s /tmp/speedtest" % owner)
                self.assertInstalled(run)
                self.assertNotIn("nowhere", run.tmp)

    def test_proxy_from_the_environment(self):
        proxy = "http://127.0.0.1:3128"
        cases = [
            ({"HTTP_PROXY": proxy}, True),
            ({"http_proxy": "127.0.0.1:3128"}, True),
            ({"HTTP_PROXY": proxy, "NO_PROXY": "127.0.0.1"}, False),
            ({"http_proxy": proxy, "no_proxy": "localhost,127.0.0.1"}, False),
            # Names this download does not use, though libcurl alone would.
            ({"ALL_PROXY": proxy, "all_proxy": proxy, "https_proxy": proxy}, False),
        ]
        for env, proxied in cases:
            with self.subTest(env=env):
                run = fetch(servers=[serve(), PROXY], env=env)
                self.assertInstalled(run)
                origin, via_proxy = run.requests
                self.assertEqual(len(origin), 1)
                self.assertEqual([r["target"] for r in via_proxy], [URL] if proxied else [])

    def test_an_unwritable_tmp_lets_the_run_go_on_with_a_warning(self):
        full = "mount -o remount,size=64k /tmp && { dd if=/dev/zero of=/tmp/fill bs=4k 2>/dev/null; true; }"
        cases = [
            ("mount -o remount,ro /tmp", serve(), "Read-only file system", set()),
            # The private file is created, then the first write fails.
            (full, serve(), "No space left on device", {"fill"}),
            # The transfer stops at the first failed write: an endless body
            # would otherwise run into the deadline.
            (full, serve("--endless"), "No space left on device", {"fill"}),
        ]
        for prepare, server, reason, left in cases:
            with self.subTest(reason=reason, server=server):
                run = fetch(prepare=prepare, servers=[server])
                self.assertEqual(run.status, 0)
                self.assertEqual(run.stderr, "nicprobe: warning: could not write the fetched tester to "
                                             "/tmp/speedtest: " + reason + "; the bandwidth tests cannot run it\n")
                self.assertCountEqual(run.lines(), [WAITING, UNWRITTEN_LINE.format("eth0", reason), LOSS_LINE])
                self.assertEqual(set(run.tmp), left)

    def test_the_real_nicprobe_verifies_the_tester_built_alongside(self):
        if not BUILT_TESTER:
            self.skipTest("this build has no nicprobe-tester whose digest nicprobe expects")
        with open(BUILT_TESTER, "rb") as f:
            built = f.read()
        # Only empty names: nothing runs the tester, the fetch alone is tested.
        run = run_with_downloads(["-nic", ",", "-speed", "1"], [serve(file=BUILT_TESTER)], tester=None)
        self.assertEqual((run.status, run.stderr), (0, ""))
        self.assertEqual(run.tmp["speedtest"].data, built)


# Runs its arguments as the unprivileged user that plants programs.
AS_USER = "setpriv --reuid=65534 --regid=65534 --clear-groups "
# Lists ppp0, for the group keyword allppp. It runs after the tester was
# checked or fetched and before any tester starts: the moment an attacker
# waits for. The swap it is given runs as the unprivileged user first.
IFCONFIG = '{ %s sh -c "$SWAP"; } >/dev/null 2>&1\necho "ppp0: flags=4305<UP,RUNNING>  mtu 1492"\n' % AS_USER
# The planted program: the log of its start (under the name speedtest) is
# how a test sees that it ran.
PLANT = AS_USER + 'cp "$STANDIN_BIN/planted" /tmp/plant\n'


class PlantedTester(unittest.TestCase):
    """A local user plants a program of their own where root will start the
    tester. Each swap is made deterministic: the user acts in the group
    keyword's ifconfig, after the check or fetch and before any tester."""

    def setUp(self):
        require_root(self)

    def test_a_planted_program_is_never_started(self):
        full = "mount -o remount,size=64k /tmp && { dd if=/dev/zero of=/tmp/fill bs=4k 2>/dev/null; true; }\n"
        # The user waits for the private download file, then puts a directory
        # in the tester's way while the body is still on its way (the server
        # pauses 1 s half way).
        in_the_way = (AS_USER + "sh -c 'for i in $(seq 1000); do ls /tmp/.speedtest.* && exec mkdir /tmp/speedtest; "
                      "sleep 0.01; done' >/dev/null 2>&1 &\n")
        cases = [
            # (attack, prepare, server, swap, status, stderr, bandwidth line)
            ("full /tmp", PLANT + full, serve(), "mv /tmp/plant /tmp/speedtest", 0,
             "nicprobe: warning: could not write the fetched tester to /tmp/speedtest: No space left on device; "
             "the bandwidth tests cannot run it\n",
             UNWRITTEN_LINE.format("ppp0", "No space left on device")),
            ("directory in the way", PLANT + in_the_way, serve("--stall", "1"),
             "rmdir /tmp/speedtest && mv /tmp/plant /tmp/speedtest", 0,
             "nicprobe: warning: could not write the fetched tester to /tmp/speedtest: Is a directory; "
             "the bandwidth tests cannot run it\n",
             UNWRITTEN_LINE.format("ppp0", "Is a directory")),
            ("looping link", PLANT + AS_USER + "ln -s speedtest /tmp/speedtest\n", serve(),
             "mv /tmp/plant /tmp/speedtest", 2,
             "nicprobe: refusing to run the tester /tmp/speedtest: the status of /tmp/speedtest cannot be read: "
             "Too many levels of symbolic links\n", None),
            ("link through a file", PLANT + AS_USER + "ln -s /etc/passwd/x /tmp/speedtest\n", serve(),
             "mv /tmp/plant /tmp/speedtest", 2,
             "nicprobe: refusing to run the tester /tmp/speedtest: the status of /etc/passwd/x cannot be read: "
             "Not a directory\n", None),
        ]
        for attack, prepare, server, swap, status, stderr, line in cases:
            with self.subTest(attack=attack):
                run = fetch(["-nic", "allppp", "-speed", "10"], servers=[server], prepare=prepare,
                            standins={"ifconfig": IFCONFIG, "planted": TESTER_OK}, env={"SWAP": swap})
                self.assertNotIn("speedtest", run.calls, "the planted program ran as the tester")
                self.assertEqual((run.status, run.stderr), (status, stderr))
                if line:
                    self.assertIn(line, run.lines())
                    # The swap did happen: the planted program stood there.
                    self.assertEqual(run.tmp["speedtest"].uid, 65534)


if __name__ == "__main__":
    unittest.main()
