#!/bin/bash
# up leaves nothing behind when it refuses its arguments, when a step fails
# half-way, and when it is interrupted (Ctrl-C or TERM) half-way.
# Usage: lab_cleanup.sh PATH-TO-nicprobe-lab
NICPROBE_LAB=$1
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
require_lab_host perl
start_lab_name cleanup
rundir=${NICPROBE_LAB_RUNDIR:-/run/nicprobe-lab}
scratch=$(mktemp -d)
# shellcheck disable=SC2154 # status is assigned by the trap itself
trap 'status=$?; rm -rf "$scratch"; "$NICPROBE_LAB" down "$LAB" || true; exit $status' EXIT

assert_no_trace() {
  ! ip netns list | grep -q "nplab-$LAB-" || fail "$1: namespaces left behind: $(ip netns list | grep "nplab-$LAB-")"
  [[ ! -e $rundir/$LAB ]] || fail "$1: state directory left behind"
}

echo "== refused arguments (nothing is built)"
bad_args=(
  "ppp0:20mbps:0"            # not a tc unit
  "ppp0:20mbit:101"          # more than all
  "ppp0:20mbit:-1"
  "ppp0:20mbit:5:extra"
  "averyveryverylongname0"   # over 15 characters
  "ppp0 ppp0"                # the same interface twice
  "ppp0/1"
  ""                         # no link at all
)
for args in "${bad_args[@]}"; do
  # shellcheck disable=SC2086 # the table's cells are word lists
  if out=$("$NICPROBE_LAB" up "$LAB" $args 2>&1); then
    fail "up accepted '$args'"
  fi
  [[ -n $out ]] || fail "up refused '$args' without saying why"
  assert_no_trace "refused '$args'"
done
"$NICPROBE_LAB" up "bad/name" ppp0 2>/dev/null && fail "up accepted the lab name bad/name"

# A tc that fails, or that hangs until the run is interrupted, stops up after
# both namespaces exist.
mkdir "$scratch/fail" "$scratch/hang"
printf '#!/bin/sh\necho "tc: simulated failure" >&2\nexit 2\n' >"$scratch/fail/tc"
printf '#!/bin/sh\ntouch "%s/hanging"\nexec sleep 30\n' "$scratch" >"$scratch/hang/tc"
chmod +x "$scratch/fail/tc" "$scratch/hang/tc"

echo "== a step that fails half-way"
if PATH=$scratch/fail:$PATH "$NICPROBE_LAB" up "$LAB" ppp0:20mbit:10 ppp1 2>"$scratch/err"; then
  fail "up succeeded although tc failed"
fi
grep -q "simulated failure" "$scratch/err" || fail "up hid the failing step's message"
assert_no_trace "failed tc"

echo "== interrupted half-way"
for sig in INT TERM; do
  rm -f "$scratch/hanging"
  # A background job of a script starts with SIGINT ignored; give up the
  # default disposition a terminal's Ctrl-C would meet, in a process group of its own.
  # shellcheck disable=SC2016 # Perl code, for perl to expand
  PATH=$scratch/hang:$PATH setsid perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die' \
    "$NICPROBE_LAB" up "$LAB" ppp0:20mbit:10 ppp1 2>/dev/null &
  pid=$!
  for ((i = 0; i < 100; i++)); do
    [[ ! -e $scratch/hanging ]] || break
    sleep 0.05
  done
  [[ -e $scratch/hanging ]] || fail "up never reached tc"
  ip netns list | grep -q "nplab-$LAB-dut" || fail "namespaces not built before tc ran"
  kill "-$sig" -- "-$pid"
  set +e
  wait "$pid"
  rc=$?
  set -e
  [[ $rc -ne 0 ]] || fail "interrupted up ended with status 0"
  assert_no_trace "SIG$sig"
  echo "SIG$sig: status $rc, nothing left"
done
echo PASS
