# shellcheck shell=bash
# Shared by the lab tests: skipping where a lab cannot be built, a lab name of
# this run's own, and removal of that lab however the test ends.
set -euo pipefail

skip() {
  echo "SKIP: $*"
  exit 77
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Skips (exit 77) unless this process can build network namespaces with tc and
# nftables, the tools named as arguments are installed, and it runs as root.
require_lab_host() {
  [[ $EUID -eq 0 ]] || skip "needs root to build network namespaces"
  local tool
  for tool in ip tc nft ping mount "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  unshare --net true 2>/dev/null || skip "network namespaces cannot be made here"
}

# LAB: a name no other test run uses; the lab is removed when the test exits.
start_lab_name() {
  LAB="t$1-$$"
  # shellcheck disable=SC2154 # status is assigned by the trap itself
  trap 'status=$?; "$NICPROBE_LAB" down "$LAB" || true; exit $status' EXIT
}

# Rate in Mbit/s at which interface $2 of lab $1 transmitted during the middle
# of a run of command $3...: sampled from 1 s after its start for 2 s, so that
# start-up and the shaper's initial burst stay out of the figure.
measure_tx_mbits() {
  local lab=$1 nic=$2
  shift 2
  # shellcheck disable=SC2016 # a script for the inner bash, which expands it
  "$NICPROBE_LAB" exec "$lab" -- bash -c '
    f=/sys/class/net/$1/statistics/tx_bytes
    shift
    "$@" >/dev/null 2>&1 &
    sleep 1
    a=$(<"$f"); t0=$EPOCHREALTIME
    sleep 2
    b=$(<"$f"); t1=$EPOCHREALTIME
    wait
    awk -v a="$a" -v b="$b" -v t0="$t0" -v t1="$t1" "BEGIN { printf \"%.3f\n\", (b - a) * 8 / (t1 - t0) / 1e6 }"' \
    nicprobe-lab-measure "$nic" "$@"
}
