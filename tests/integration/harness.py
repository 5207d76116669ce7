"""Runs the real nicprobe binary with stand-in programs in a private /tmp.

Every run gets its own mount namespace with a fresh tmpfs on /tmp, so the
host's /tmp/speedtest is never read or written, its own network namespace,
so that a tester fetch can reach no server but the test's own, and a PATH
whose first entry holds the test's stand-in programs. Stand-ins record their
arguments (NUL separated) in a log directory before running the body the test
gave them.

A download run (downloads=[...]) also brings the loopback up, starts download
servers on it before nicprobe, and returns their request logs and a snapshot
of /tmp taken after nicprobe ended.
"""

import atexit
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

# Where everything that a run starts or reads lives. Not under the checkout:
# a checkout in root's 0700 home is out of reach for the unprivileged users
# some tests run as, and one under /tmp is hidden by each run's own /tmp.
STAGE = tempfile.mkdtemp(prefix="nicprobe-test.", dir="/var/tmp")
os.chmod(STAGE, 0o755)
atexit.register(shutil.rmtree, STAGE, ignore_errors=True)
WORK_ROOT = os.path.join(STAGE, "work")
os.mkdir(WORK_ROOT)
os.chmod(WORK_ROOT, 0o755)

_reachable = {}


def reachable(path):
    """A copy of the file at path that every run can reach, whoever it runs
    as and whatever /tmp it has; the same copy for the same path."""
    path = os.path.abspath(path)
    if path not in _reachable:
        directory = os.path.join(STAGE, "files", str(len(_reachable)))
        os.makedirs(directory)
        os.chmod(directory, 0o755)
        os.chmod(os.path.dirname(directory), 0o755)
        _reachable[path] = shutil.copy2(path, directory)
    return _reachable[path]


BUILT_NICPROBE = os.environ.get("NICPROBE", os.path.join(os.path.dirname(__file__), "../../build/nicprobe"))
BUILD_DIR = os.path.dirname(os.path.abspath(BUILT_NICPROBE))
NICPROBE = reachable(BUILT_NICPROBE)
DOWNLOAD_SERVER = reachable(os.path.join(os.path.dirname(__file__), "../../lab/download-server"))

WAITING = "测速中,请等待结果\n"

SANITIZER_SETTINGS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS")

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
    pids: dict = field(default_factory=dict)  # program name -> list of stand-in pids
    requests: list = field(default_factory=list)  # per download server: the requests it logged
    tmp: dict = field(default_factory=dict)  # download runs: name -> TmpEntry, /tmp after the run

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


def download_script(downloads, work, prepare, umask, interrupt=None):
    """Shell lines for a download run: the loopback, the servers (each waited
    for until it listens), the test's own preparation of /tmp, then nicprobe
    as a child, so that the servers can be stopped and /tmp copied out."""
    lines = ["/usr/sbin/ip link set lo up || exit 99", "servers="]
    for i, server_args in enumerate(downloads):
        ready = os.path.join(work, "ready-%d" % i)
        cmd = [sys.executable, DOWNLOAD_SERVER, "--log", os.path.join(work, "requests-%d" % i),
               "--ready-file", ready] + list(server_args)
        lines.append(" ".join(shlex.quote(c) for c in cmd) + " &")
        lines.append('servers="$servers $!"')
        lines.append("n=0; while [ ! -e %s ]; do n=$((n+1)); [ $n -lt 500 ] || exit 99; "
                     "/usr/bin/sleep 0.02; done" % shlex.quote(ready))
    lines.append("(PATH=/usr/sbin:/usr/bin:/bin\n%s\n) >&2 || exit 99" % (prepare or ":"))
    if umask is not None:
        lines.append("umask %03o" % umask)
    if interrupt:
        # (signal, seconds): stop nicprobe that long after the first server
        # logged its first request, whatever a slow (sanitized) start costs.
        first_log = shlex.quote(os.path.join(work, "requests-0"))
        lines += ['"$@" &', "pid=$!",
                  "n=0; while [ ! -s %s ]; do n=$((n+1)); [ $n -lt 1000 ] || break; "
                  "/usr/bin/sleep 0.01; done" % first_log,
                  "/usr/bin/sleep %s" % interrupt[1], "kill -%d $pid" % interrupt[0], "wait $pid"]
    else:
        lines.append('"$@"')
    lines += ["status=$?",
              '[ -z "$servers" ] || { kill $servers; wait; }',
              '/usr/bin/cp -a /tmp/. %s/ || exit 99' % shlex.quote(os.path.join(work, "tmp-after")),
              "exit $status"]
    return "\n".join(lines) + "\n"


def still_running(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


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


@dataclass
class Programs:
    """The stand-ins a run finds: ping and tester bodies (None: the program is
    absent), further programs by name, and the directories searched after the
    stand-ins'."""
    ping: object = SUMMARY_OK
    tester: object = TESTER_OK
    others: dict = field(default_factory=dict)
    path_extra: tuple = ("/usr/bin", "/bin")


class Sandbox:
    """A work folder with the stand-ins and their log, the environment a run
    gets, and the start of its namespace script; removed on leaving."""

    def __init__(self, programs, env):
        self.work = tempfile.mkdtemp(dir=WORK_ROOT)
        self.bin_dir = os.path.join(self.work, "bin")
        self.log_dir = os.path.join(self.work, "log")
        os.mkdir(self.bin_dir)
        os.mkdir(self.log_dir)
        os.mkdir(os.path.join(self.work, "tmp-after"))
        # Some tests run nicprobe, or plant files, as an unprivileged user.
        os.chmod(self.work, 0o755)
        os.chmod(self.log_dir, 0o777)
        if programs.ping is not None:
            write_script(os.path.join(self.bin_dir, "ping"), programs.ping)
        for name, body in programs.others.items():
            write_script(os.path.join(self.bin_dir, name), body)
        tester_path = ""
        if programs.tester is not None:
            tester_path = os.path.join(self.work, "speedtest")
            write_script(tester_path, programs.tester)
        self.env = {
            "PATH": ":".join((self.bin_dir,) + tuple(programs.path_extra)),
            "STANDIN_LOG": self.log_dir,
            "STANDIN_BIN": self.bin_dir,
            "LANG": "C.UTF-8",
        }
        # A sanitizer build's settings must reach the binary under test.
        self.env.update({k: v for k, v in os.environ.items() if k in SANITIZER_SETTINGS})
        self.env.update(env or {})
        self.env["TESTER"] = tester_path

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.work, ignore_errors=True)

    @staticmethod
    def script_start(setup=""):
        return (setup and '(\n' + setup + '\n) >&2 || exit 99\n') + \
            '/usr/bin/mount -t tmpfs -o mode=1777 nicprobe-test /tmp || exit 99\n' \
            '[ -z "$TESTER" ] || /usr/bin/install -m 0755 "$TESTER" /tmp/speedtest || exit 99\n'

    def run(self, script, program, args, timeout, drive=None, own_session=False):
        """Runs the script in new mount and network namespaces with program
        and args as "$@"; returns a Run with what the stand-ins logged."""
        cmd = ["/usr/bin/unshare", "--mount", "--net", "--propagation", "private", "--",
               "/bin/sh", "-c", script, "sh", program or NICPROBE] + list(args)
        proc = subprocess.Popen(cmd, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=own_session)
        try:
            out, err = drive(proc) if drive else proc.communicate(timeout=timeout)
            proc.wait(timeout=timeout)
        finally:
            if proc.poll() is None:
                if own_session:
                    os.killpg(proc.pid, signal.SIGKILL)
                else:
                    proc.kill()
                proc.wait()
        if proc.returncode == 99:
            raise RuntimeError("could not set up the test's namespace: " + err.decode())
        calls = {}
        pids = {}
        for name in sorted(os.listdir(self.log_dir)):
            program_name, pid = name.rsplit(".", 1)
            with open(os.path.join(self.log_dir, name), "rb") as f:
                argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
            calls.setdefault(program_name, []).append(argv)
            pids.setdefault(program_name, []).append(int(pid))
        return Run(out.decode(), err.decode(), proc.returncode, calls, pids)


def run_nicprobe(args, ping=SUMMARY_OK, tester=TESTER_OK, path_extra=("/usr/bin", "/bin"), standins=None,
                 env=None, program=None, setup="", drive=None, stdout_closed=False, timeout=60):
    """Runs nicprobe (or program) with the given arguments. ping/tester are
    stand-in bodies (None: the program is absent); standins maps further
    program names to bodies. The shell lines in setup run first, in the new
    namespaces. drive(proc) may take over the running process (send it
    signals, read part of its output) and returns (stdout, stderr) bytes.
    Returns a Run."""
    with Sandbox(Programs(ping, tester, standins or {}, path_extra), env) as box:
        script = Sandbox.script_start(setup) + ('exec "$@" >&-\n' if stdout_closed else 'exec "$@"\n')
        return box.run(script, program, args, timeout, drive=drive)


def run_with_downloads(args, servers, ping=SUMMARY_OK, tester=TESTER_OK, standins=None, env=None,
                       program=None, prepare="", umask=None, interrupt=None, timeout=60):
    """Like run_nicprobe, with download servers: servers is a list of
    download-server argument lists (possibly empty), started on the run's
    loopback before nicprobe. prepare is shell run as root once /tmp is
    ready, umask nicprobe's file-creation mask, and interrupt a (signal,
    seconds) pair that stops nicprobe that long after its first request.
    nicprobe stays a child of the script, so that the servers can be stopped
    and /tmp copied out: the Run also has the servers' request logs and /tmp
    as nicprobe left it."""
    with Sandbox(Programs(ping, tester, standins or {}), env) as box:
        script = Sandbox.script_start() + download_script(servers, box.work, prepare, umask, interrupt)
        # A session of its own, so that a run that hangs ends with its servers.
        run = box.run(script, program, args, timeout, own_session=True)
        run.requests = [read_request_log(os.path.join(box.work, "requests-%d" % i)) for i in range(len(servers))]
        run.tmp = snapshot_entries(os.path.join(box.work, "tmp-after"))
        return run
