#!/usr/bin/env python3
"""A PostgreSQL server of a test's own: started for it, removed after it.

usage:
  pg_server.py run [--timeout SECONDS] [--durable] -- COMMAND [ARG...]
      starts a server, runs COMMAND with the server's address in its
      environment, then stops the server and removes its files, whatever
      COMMAND did; exits with COMMAND's status. The server skips fsync (its
      data is thrown away) unless --durable asks for a production server's
      durability, as a measurement of write rates needs
  pg_server.py stop DATA     stops the server of a run (its data directory)
  pg_server.py start DATA    starts it again

Debian's binaries (/usr/lib/postgresql/15/bin, or PG_BINDIR) run as the
`postgres` user when this runs as root, since initdb refuses root. Data and
socket live in a fresh mktemp folder under /tmp owned by that user, never in
the checkout (which may sit in root's 0700 home). The server listens on its
own Unix socket only, on a free port number, so the cluster Debian's package
may run on port 5432 is never involved.

The environment COMMAND gets:
  NICPROBE_PG_URL          database "nicprobe", role "nicprobe" (a superuser, trust)
  NICPROBE_PG_SOCKET       the socket's folder
  NICPROBE_PG_PORT         the port (it names the socket)
  NICPROBE_PG_DATA         the data folder, for `stop` and `start`
  NICPROBE_PG_FIXTURE      this script; NICPROBE_PG_PYTHON the Python running it
  NICPROBE_PG_PASSWORD_ROLE, NICPROBE_PG_PASSWORD
                           a role that must give its password (scram-sha-256),
                           owner of a database of the same name

Exits 77 (a skipped test) when the PostgreSQL binaries are missing.

From Python: `with PgServer() as server:` gives server.url, server.env(),
server.stop() and server.start().
"""

import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

SKIP = 77
BINDIR = os.environ.get("PG_BINDIR", "/usr/lib/postgresql/15/bin")
ADMIN_ROLE = "nicprobe"
PASSWORD_ROLE = "nicprobe_pw"


def binary(name):
    return os.path.join(BINDIR, name)


def available():
    if not all(os.access(binary(name), os.X_OK) for name in ("initdb", "pg_ctl", "postgres", "psql")):
        return False
    if os.geteuid() == 0:
        try:
            pwd.getpwnam("postgres")
        except KeyError:
            return False
    return True


def as_server_user(argv):
    """initdb and pg_ctl refuse root: as root they run as `postgres` (from
    the root folder, since the caller's may be closed to that user)."""
    if os.geteuid() == 0:
        return ["runuser", "-u", "postgres", "--"] + argv
    return argv


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def pg_ctl(data, *arguments):
    log = os.path.join(os.path.dirname(data), "server.log")
    subprocess.run(as_server_user([binary("pg_ctl"), "-D", data, "-l", log, "-w", "-t", "60", *arguments]),
                   check=True, stdout=subprocess.DEVNULL, cwd="/")


def stop(data):
    pg_ctl(data, "-m", "fast", "stop")


def start(data):
    pg_ctl(data, "start")


def running(data):
    return os.path.exists(os.path.join(data, "postmaster.pid"))


class PgServer:
    def __init__(self, durable=False):
        self.durable = durable
        self.base = None
        self.data = None
        self.socket_dir = None
        self.port = None
        self.password = secrets.token_hex(16)

    def __enter__(self):
        try:
            self._create()
        except BaseException:
            self.remove()
            raise
        return self

    def __exit__(self, *_):
        self.remove()

    def _create(self):
        self.base = tempfile.mkdtemp(prefix="nicprobe-pg.", dir="/tmp")
        self.data = os.path.join(self.base, "data")
        self.socket_dir = os.path.join(self.base, "socket")
        os.mkdir(self.socket_dir)
        if os.geteuid() == 0:
            user = pwd.getpwnam("postgres")
            for path in (self.base, self.socket_dir):
                os.chown(path, user.pw_uid, user.pw_gid)
        os.chmod(self.base, 0o755)  # the test's own user reaches the socket
        subprocess.run(as_server_user([binary("initdb"), "-D", self.data, "-U", ADMIN_ROLE, "-A", "trust",
                                       "-E", "UTF8", "--no-locale", "--no-sync"]),
                       check=True, stdout=subprocess.DEVNULL, cwd="/")
        self.port = free_port()
        with open(os.path.join(self.data, "postgresql.conf"), "a", encoding="utf-8") as conf:
            conf.write(f"\nlisten_addresses = ''\nport = {self.port}\n"
                       f"unix_socket_directories = '{self.socket_dir}'\n")
            if not self.durable:
                conf.write("fsync = off\n")
        with open(os.path.join(self.data, "pg_hba.conf"), "w", encoding="utf-8") as hba:
            hba.write(f"local all {PASSWORD_ROLE} scram-sha-256\nlocal all all trust\n")
        start(self.data)
        # The password goes through psql's standard input, never its command line.
        setup = (f"CREATE DATABASE nicprobe;\n"
                 f"CREATE ROLE {PASSWORD_ROLE} LOGIN PASSWORD '{self.password}';\n"
                 f"CREATE DATABASE {PASSWORD_ROLE} OWNER {PASSWORD_ROLE};\n")
        subprocess.run([binary("psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.socket_dir,
                        "-p", str(self.port), "-U", ADMIN_ROLE, "-d", "postgres", "-f", "-"],
                       input=setup, text=True, check=True, stdout=subprocess.DEVNULL)

    @property
    def url(self):
        return self.url_of("nicprobe", ADMIN_ROLE)

    def url_of(self, database, role):
        return f"postgresql:///{database}?host={self.socket_dir}&port={self.port}&user={role}"

    def env(self):
        return {
            "NICPROBE_PG_URL": self.url,
            "NICPROBE_PG_SOCKET": self.socket_dir,
            "NICPROBE_PG_PORT": str(self.port),
            "NICPROBE_PG_DATA": self.data,
            "NICPROBE_PG_FIXTURE": os.path.abspath(__file__),
            "NICPROBE_PG_PYTHON": sys.executable,
            "NICPROBE_PG_PASSWORD_ROLE": PASSWORD_ROLE,
            "NICPROBE_PG_PASSWORD": self.password,
        }

    def stop(self):
        stop(self.data)

    def start(self):
        start(self.data)

    def remove(self):
        if self.base is None:
            return
        if self.data and running(self.data):
            subprocess.run(as_server_user([binary("pg_ctl"), "-D", self.data, "-m", "immediate", "-w", "stop"]),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False, cwd="/")
        shutil.rmtree(self.base, ignore_errors=True)
        self.base = None


def run(argv):
    timeout = None
    durable = False
    while argv[:1] in (["--timeout"], ["--durable"]):
        if argv[0] == "--durable":
            durable = True
            argv = argv[1:]
        else:
            timeout = float(argv[1])
            argv = argv[2:]
    if argv[:1] == ["--"]:
        argv = argv[1:]
    if not argv:
        print("pg_server.py run: no command given", file=sys.stderr)
        return 2
    if not available():
        print(f"pg_server.py: no PostgreSQL binaries in {BINDIR} (or no postgres user): skipped",
              file=sys.stderr)
        return SKIP

    # A stop signal still removes the server: it becomes an exception here.
    def interrupted(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, interrupted)
    with PgServer(durable) as server:
        child = subprocess.Popen(argv, env={**os.environ, **server.env()})
        try:
            return child.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            print(f"pg_server.py: {argv[0]} still running after {timeout:g} s: killed", file=sys.stderr)
            child.kill()
            child.wait()
            return 1
        except KeyboardInterrupt:
            child.kill()
            child.wait()
            return 1


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "run":
        return run(sys.argv[2:])
    if len(sys.argv) == 3 and sys.argv[1] in ("stop", "start"):
        (stop if sys.argv[1] == "stop" else start)(sys.argv[2])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
