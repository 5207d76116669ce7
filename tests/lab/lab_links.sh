#!/bin/bash
# A built lab behaves as the links it was given: names, addresses, resolution of
# the ping target, exact loss over any 30 replies, shaped rates, a private /tmp;
# and down removes every trace of it.
# Usage: lab_links.sh PATH-TO-nicprobe-lab
NICPROBE_LAB=$1
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
require_lab_host iperf3 ifconfig getent
start_lab_name links

TARGET="lab-target.example"
"$NICPROBE_LAB" up --ping-target "$TARGET" --host dl.example=127.0.0.1 "$LAB" \
  ppp0:20mbit:0 ppp1:50mbit:10 eth0.100::20 pppoe-wan4sr0:0:50 mvi0::100 ppp2:20mbit:0:policer-upstream:64k ||
  fail "up failed"

echo "== interfaces and addresses"
ifc=$("$NICPROBE_LAB" exec "$LAB" -- ifconfig)
for nic in ppp0 ppp1 eth0.100 pppoe-wan4sr0 mvi0; do
  grep -q "^$nic: flags=.*UP" <<<"$ifc" || fail "ifconfig in the lab does not show $nic up:"$'\n'"$ifc"
done
grep -q "inet 198.18.0.5 " <<<"$ifc" || fail "ppp1 lacks its address 198.18.0.5"

echo "== name resolution"
[[ $("$NICPROBE_LAB" exec "$LAB" -- getent hosts "$TARGET") == "198.19.255.1"*"$TARGET" ]] ||
  fail "$TARGET does not resolve to the sink inside the lab"
[[ $("$NICPROBE_LAB" exec "$LAB" -- getent hosts dl.example) == "127.0.0.1"*dl.example ]] ||
  fail "--host entry missing inside the lab"
! getent hosts "$TARGET" >/dev/null || fail "$TARGET resolves outside the lab too"

echo "== exact loss, whatever the counter's position when a run starts"
# Table: interface, expected loss of every 30-count run. Each link first sees a
# 4-count probe (as nicprobe sends), then 30, then 7 more, then 30 again.
declare -A want=([ppp0]=0% [ppp1]=10% [eth0.100]=20% [pppoe-wan4sr0]=50% [mvi0]=100%)
outdir=$(mktemp -d)
# shellcheck disable=SC2154 # status is assigned by the trap itself
trap 'status=$?; rm -rf "$outdir"; "$NICPROBE_LAB" down "$LAB" || true; exit $status' EXIT
for nic in "${!want[@]}"; do
  # shellcheck disable=SC2016 # a script for the inner bash, which expands it
  "$NICPROBE_LAB" exec "$LAB" -- bash -c '
    p() { ping -I "$1" -c "$2" -i 0.02 -W 2 "$3" | grep "packet loss"; }
    p "$1" 4 "$2" >/dev/null; p "$1" 30 "$2"; p "$1" 7 "$2" >/dev/null; p "$1" 30 "$2"' \
    _ "$nic" "$TARGET" >"$outdir/$nic" 2>&1 &
done
wait
for nic in "${!want[@]}"; do
  got=$(awk '{print $6}' "$outdir/$nic" | sort -u)
  [[ $(wc -l <"$outdir/$nic") -eq 2 && $got == "${want[$nic]}" ]] ||
    fail "$nic: want ${want[$nic]} loss in both 30-count runs, ping said:"$'\n'"$(cat "$outdir/$nic")"
  echo "$nic ${want[$nic]} ok"
done

echo "== shaped rates (iperf3 committed above the link's rate)"
"$NICPROBE_LAB" far "$LAB" -- iperf3 -s -B 198.19.255.1 >/dev/null 2>&1 &
sleep 0.5
for case in ppp0:20 ppp1:50; do
  nic=${case%%:*} rate=${case#*:}
  got=$(measure_tx_mbits "$LAB" "$nic" iperf3 -c 198.19.255.1 -u -b 200M -t 4 --bind-dev "$nic")
  echo "$nic: $got Mbit/s on tx_bytes (link $rate)"
  awk -v g="$got" -v r="$rate" 'BEGIN { exit !(g > r * 0.98 && g < r * 1.02) }' ||
    fail "$nic sent $got Mbit/s through a $rate Mbit/s link"
done

echo "== a policer is an exact token bucket, not a boost"
# 20 Mbit/s in packets of the MTU is 1667 a second, the bucket 64 KiB of them
# 44. A sender at five times the rate for 2 s gets 2 s of the rate and the
# bucket through; an nftables byte limit would let a whole second more pass.
for dev in ppp0 ppp2; do
  "$NICPROBE_LAB" exec "$LAB" -- ip -d -j link show dev "$dev" | grep -q '"gso_max_segs":1' ||
    fail "$dev does not segment in software (gso_max_segs 1)"
done
read -r _ before < <("$NICPROBE_LAB" counter "$LAB" far l5 rx)
"$NICPROBE_LAB" exec "$LAB" -- iperf3 -c 198.19.255.1 -u -b 100M -t 2 --bind-dev ppp2 >/dev/null 2>&1 ||
  fail "iperf3 through the policer failed"
read -r _ after < <("$NICPROBE_LAB" counter "$LAB" far l5 rx)
passed=$((after - before))
expected=$((1667 * 2 + 44))
echo "ppp2: $passed packets through a 20 Mbit/s policer with a 64 KiB bucket in 2 s (want about $expected)"
((passed >= expected * 97 / 100 && passed <= expected * 103 / 100)) ||
  fail "ppp2's policer let $passed packets through in 2 s, not about $expected"

echo "== private /tmp"
marker=nicprobe-lab-test-$$
# Empty but for the way to this checkout, which stays visible when it lies
# under /tmp (a clone made with mktemp -d, say).
checkout=$(cd "$(dirname "$NICPROBE_LAB")/.." && pwd -P)
way=
[[ $checkout != /tmp/* ]] || { way=${checkout#/tmp/}; way=${way%%/*}; }
"$NICPROBE_LAB" exec "$LAB" -- sh -c "[ \"\$(ls -A /tmp)\" = '$way' ] && touch /tmp/$marker" ||
  fail "the lab's /tmp held more than '$way', or was not writable"
"$NICPROBE_LAB" exec "$LAB" -- test -x "$checkout/lab/nicprobe-lab" ||
  fail "the lab's own checkout $checkout cannot be seen in the lab"
[[ ! -e /tmp/$marker ]] || fail "a file written to the lab's /tmp appeared in the host's /tmp"
"$NICPROBE_LAB" exec "$LAB" -- test -e "/tmp/$marker" || fail "the lab's /tmp did not keep its file"
[[ $("$NICPROBE_LAB" exec "$LAB" -- findmnt -n -o FSTYPE --target /tmp) == tmpfs ]] ||
  fail "the lab's /tmp is not a tmpfs"

echo "== exit status passes through exec"
set +e
"$NICPROBE_LAB" exec "$LAB" -- sh -c 'exit 7'
rc=$?
set -e
[[ $rc -eq 7 ]] || fail "exec returned $rc for a command that exited 7"

echo "== up again replaces the lab; down removes everything, twice"
"$NICPROBE_LAB" up "$LAB" eth1:10mbit:0 b0:40mbit:0:policer-upstream:10m || fail "second up failed"
# A bucket of seconds of its rate is named for what it is; the default is not.
shown=$("$NICPROBE_LAB" show "$LAB")
grep -q '^b0 .*(bucket 10m: a boost, 2.1 s of its rate)$' <<<"$shown" || fail "the boost is not named: $shown"
ifc=$("$NICPROBE_LAB" exec "$LAB" -- ifconfig -a)
if ! grep -q '^eth1:' <<<"$ifc" || grep -q '^ppp0:' <<<"$ifc"; then
  fail "second up did not replace the links:"$'\n'"$ifc"
fi
"$NICPROBE_LAB" exec "$LAB" -- test ! -e "/tmp/$marker" || fail "second up kept the old /tmp"
"$NICPROBE_LAB" far "$LAB" -- sleep 300 &
sleeper=$!
sleep 0.3
"$NICPROBE_LAB" down "$LAB" || fail "down failed"
"$NICPROBE_LAB" down "$LAB" || fail "down of a removed lab failed"
! ip netns list | grep -q "nplab-$LAB-" || fail "namespaces left behind"
[[ ! -e ${NICPROBE_LAB_RUNDIR:-/run/nicprobe-lab}/$LAB ]] || fail "state left behind"
wait "$sleeper" 2>/dev/null || true
! kill -0 "$sleeper" 2>/dev/null || fail "down left a process of the lab running"
echo PASS
