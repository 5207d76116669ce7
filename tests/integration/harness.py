"""Runs the real nicprobe binary with stand-in programs in a private /tmp.

Every run gets its own mount namespace with a fresh tmpfs on /tmp, so the
host's /tmp/speedtest is never read or written, and a PATH whose first entry
holds the test's stand-in programs. Stand-ins record their arguments (NUL
separated) in a log directory before running the body the test gave them.
"""

import os
import shutil
import subprocess
import tempfile
import unittest
from dataclasses import dataclass, field

NICPROBE = os.environ.get("NICPROBE", os.path.join(os.path.dirname(__file__), "../../build/nicprobe"))
WORK_ROOT = os.environ.get("NICPROBE_TEST_WORKDIR", os.path.join(os.path.dirname(NICPROBE), "test-work"))

WAITING = "测速中,请等待结果\n"

# Records the stand-in's arguments, then runs the test's body. Only shell
# builtins here: some tests run with a PATH that holds nothing else.
PROLOGUE = """#!/bin/sh
for a in "$@"; do printf '%s\\0' "$a"; done > "$STANDIN_LOG/${0##*/}.$$"
"""

SUMMARY_OK = 'echo "PING $1 (198.19.255.1) from 198.18.0.2 $3: 56(84) bytes of data."\n' \
             'echo "64 bytes from 198.19.255.1: icmp_seq=1 ttl=64 time=0.05 ms"\n' \
             'echo\necho "--- $1 ping statistics ---"\n' \
             'echo "$5 packets transmitted, $5 received, 0% packet loss, time 3004ms"\n' \
             'echo "rtt min/avg/max/mdev = 0.040/0.050/0.060/0.010 ms"\n'

TESTER_OK = 'printf \'{"Code":0,"Message":"run normally","SendNicBitps":95500000}\'\n'


def require_root(case: unittest.TestCase):
    if os.geteuid() != 0:
        case.skipTest("needs root for a private /tmp (unshare --mount)")


@dataclass
class Run:
    stdout: str
    stderr: str
    status: int
    calls: dict = field(default_factory=dict)  # program name -> list of argv lists

    def lines(self):
        return self.stdout.splitlines(keepends=True)


@dataclass
class Executable:
    """A ready-made stand-in program, copied in place of a script body."""
    path: str


def write_script(path, body, mode=0o755):
    if isinstance(body, Executable):
        shutil.copy(body.path, path)
    else:
        with open(path, "w") as f:
            f.write(PROLOGUE + body)
    os.chmod(path, mode)


def run_nicprobe(args, ping=SUMMARY_OK, tester=TESTER_OK, path_extra=("/usr/bin", "/bin"),
                 env=None, timeout=60, program=None):
    """Runs nicprobe with the given arguments. ping/tester are stand-in bodies
    (None: the program is absent). Returns a Run."""
    os.makedirs(WORK_ROOT, exist_ok=True)
    work = tempfile.mkdtemp(dir=WORK_ROOT)
    try:
        bin_dir = os.path.join(work, "bin")
        log_dir = os.path.join(work, "log")
        os.mkdir(bin_dir)
        os.mkdir(log_dir)
        # Some tests run nicprobe under an unprivileged user.
        os.chmod(work, 0o755)
        os.chmod(log_dir, 0o777)
        if ping is not None:
            write_script(os.path.join(bin_dir, "ping"), ping)
        tester_path = ""
        if tester is not None:
            tester_path = os.path.join(work, "speedtest")
            write_script(tester_path, tester)
        run_env = {
            "PATH": ":".join((bin_dir,) + tuple(path_extra)),
            "STANDIN_LOG": log_dir,
            "LANG": "C.UTF-8",
        }
        run_env.update(env or {})
        setup = '/usr/bin/mount -t tmpfs -o mode=1777 nicprobe-test /tmp || exit 99\n' \
                '[ -z "$TESTER" ] || /usr/bin/install -m 0755 "$TESTER" /tmp/speedtest || exit 99\n' \
                'exec "$@"\n'
        cmd = ["/usr/bin/unshare", "--mount", "--propagation", "private", "--",
               "/bin/sh", "-c", setup, "sh", program or NICPROBE] + list(args)
        proc = subprocess.run(cmd, env=dict(run_env, TESTER=tester_path), capture_output=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)
        if proc.returncode == 99:
            raise RuntimeError("could not set up the private /tmp: " + proc.stderr.decode())
        calls = {}
        for name in sorted(os.listdir(log_dir)):
            program_name = name.rsplit(".", 1)[0]
            with open(os.path.join(log_dir, name), "rb") as f:
                argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
            calls.setdefault(program_name, []).append(argv)
        return Run(proc.stdout.decode(), proc.stderr.decode(), proc.returncode, calls)
    finally:
        shutil.rmtree(work, ignore_errors=True)
