"""One case of a program test per run, the way ctest calls the scripts:
SCRIPT PROGRAM CASE. Prints PASS or FAIL with the case's name and returns
the exit status: 0, 1, 2 for a bad call, 77 (skip) for a case that needs a
network namespace of its own when this is not root.

Cases that need one run in it: the script re-executes itself under
`unshare --net`, so that everything they build disappears with it. Sinks
started by any case keep their record in a throwaway state directory,
never in /var/lib/nicprobe-sink."""

import os
import subprocess
import sys
import tempfile

SKIP = 77
INSIDE_MARK = "NICPROBE_TEST_NETNS"


class TestFailure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise TestFailure(what)


def run_case(usage, plain_cases, namespace_cases=None):
    """plain_cases and namespace_cases map a case's name to a function of
    the program's absolute path; a failed check raises TestFailure."""
    namespace_cases = namespace_cases or {}
    cases = {**plain_cases, **namespace_cases}
    if len(sys.argv) != 3 or sys.argv[2] not in cases:
        print(usage, file=sys.stderr)
        return 2
    program, case = os.path.abspath(sys.argv[1]), sys.argv[2]
    state = tempfile.TemporaryDirectory(prefix="nicprobe-sink-state.")
    os.environ.setdefault("STATE_DIRECTORY", state.name)
    try:
        if case in namespace_cases and os.environ.get(INSIDE_MARK) != "1":
            return _rerun_in_own_namespace(program, case)
        cases[case](program)
    except TestFailure as failure:
        print(f"FAIL {case}: {failure}")
        return 1
    print(f"PASS {case}")
    return 0


def _rerun_in_own_namespace(program, case):
    if os.geteuid() != 0:
        print(f"SKIP {case}: needs root to create a network namespace")
        return SKIP
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
    if probe.returncode != 0:
        print(f"SKIP {case}: cannot create a network namespace: {probe.stderr!r}")
        return SKIP
    env = dict(os.environ, **{INSIDE_MARK: "1"})
    script = os.path.abspath(sys.argv[0])
    return subprocess.run(["unshare", "--net", sys.executable, script, program, case], env=env).returncode
