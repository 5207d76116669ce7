"""Runs the real nicprobe binary with stand-in programs in a private /tmp.

Every run gets its own mount namespace with a fresh tmpfs on /tmp, so the
host's /tmp/speedtest is never read or written, its own network namespace
(only its loopback, brought up), so nothing it fetches can reach another
machine or another test's server, and a PATH whose first entry holds the
test's stand-in programs. Stand-ins record their arguments (NUL separated) in
a log directory before running the body the test gave them.

A run may start download servers inside its namespace before nicprobe; their
request logs and a snapshot of /tmp taken after nicprobe ended come back with
the result.
"""

import json
import os
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field

NICPROBE = os.environ.get("NICPROBE", os.path.join(os.path.dirname(__file__), "../../build/nicprobe"))
WORK_ROOT = os.environ.get("NICPROBE_TEST_WORKDIR", os.path.join(os.path.dirname(NICPROBE), "test-work"))
DOWNLOAD_SERVER = os.path.join(os.path.dirname(__file__), "../../lab/download-server")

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
    requests: list = field(default_factory=list)  # per server: the requests it logged
    tmp: dict = field(default_factory=dict)  # name -> TmpEntry, /tmp after the run

    def lines(self):
        return self.stdout.splitlines(keepends=True)


@dataclass
class TmpEntry:
    mode: int  # permission bits
    uid: int
    link: str = None  # the target, for a symbolic link
    data: bytes = None  # the content, for a regular file


def snapshot_entries(directory):
    entries = {}
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        st = os.lstat(path)
        entry = TmpEntry(stat.S_IMODE(st.st_mode), st.st_uid)
        if stat.S_ISLNK(st.st_mode):
            entry.link = os.readlink(path)
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                entry.data = f.read()
        entries[name] = entry
    return entries


def read_request_log(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f]


def write_script(path, body, mode=0o755):
    with open(path, "w") as f:
        f.write(PROLOGUE + body)
    os.chmod(path, mode)


def server_start_script(servers, work):
    """Shell lines that start each download server in the background and wait
    until it listens."""
    lines = ["servers="]
    for i, server_args in enumerate(servers):
        ready = os.path.join(work, "ready-%d" % i)
        cmd = [sys.executable, DOWNLOAD_SERVER, "--log", os.path.join(work, "requests-%d" % i),
               "--ready-file", ready] + list(server_args)
        lines.append(" ".join(shlex.quote(c) for c in cmd) + " &")
        lines.append('servers="$servers $!"')
        lines.append("n=0; while [ ! -e %s ]; do n=$((n+1)); [ $n -lt 500 ] || exit 99; "
                     "/usr/bin/sleep 0.02; done" % shlex.quote(ready))
    return "\n".join(lines) + "\n"


def run_nicprobe(args, ping=SUMMARY_OK, tester=TESTER_OK, path_extra=("/usr/bin", "/bin"),
                 env=None, timeout=60, program=None, servers=(), prepare="", umask=None):
    """Runs nicprobe with the given arguments. ping/tester are stand-in bodies
    (None: the program is absent). servers: argument lists for download
    servers started in the run's network namespace. prepare: shell lines run
    as root after /tmp is set up. umask: nicprobe's file-creation mask.
    Returns a Run."""
    os.makedirs(WORK_ROOT, exist_ok=True)
    work = tempfile.mkdtemp(dir=WORK_ROOT)
    try:
        bin_dir = os.path.join(work, "bin")
        log_dir = os.path.join(work, "log")
        snapshot = os.path.join(work, "tmp-after")
        os.mkdir(bin_dir)
        os.mkdir(log_dir)
        os.mkdir(snapshot)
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
                '/usr/sbin/ip link set lo up || exit 99\n' \
                '[ -z "$TESTER" ] || /usr/bin/install -m 0755 "$TESTER" /tmp/speedtest || exit 99\n' \
                + server_start_script(servers, work) + \
                '(PATH=/usr/sbin:/usr/bin:/bin\n' + prepare + '\n) || exit 99\n' \
                + ('umask %03o\n' % umask if umask is not None else '') + \
                '"$@"\nstatus=$?\n' \
                '[ -z "$servers" ] || { kill $servers; wait; }\n' \
                '/usr/bin/cp -a /tmp/. "$SNAPSHOT"/ || exit 99\n' \
                'exit $status\n'
        cmd = ["/usr/bin/unshare", "--mount", "--net", "--propagation", "private", "--",
               "/bin/sh", "-c", setup, "sh", program or NICPROBE] + list(args)
        # A session of its own, so that a run that hangs is ended with its servers.
        proc = subprocess.Popen(cmd, env=dict(run_env, TESTER=tester_path, SNAPSHOT=snapshot),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise
        if proc.returncode == 99:
            raise RuntimeError("could not set up the private /tmp: " + err.decode())
        calls = {}
        for name in sorted(os.listdir(log_dir)):
            program_name = name.rsplit(".", 1)[0]
            with open(os.path.join(log_dir, name), "rb") as f:
                argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
            calls.setdefault(program_name, []).append(argv)
        requests = [read_request_log(os.path.join(work, "requests-%d" % i)) for i in range(len(servers))]
        return Run(out.decode(), err.decode(), proc.returncode, calls, requests, snapshot_entries(snapshot))
    finally:
        shutil.rmtree(work, ignore_errors=True)
