#!/bin/bash
# nicprobe-measure on a router of five links in three commitment classes: two
# links of their own (shaped on the device), two behind one shared upstream
# that carries less than both together, and one shaped upstream below its
# commitment. The sink is named in the config and found through the lab's
# /etc/hosts. Every row of the sink's record carries its own link's
# commitment; the retest alone tells the shared upstream (short together,
# fine alone) from the link short by itself. Then the sink is down (its
# port closed): every link is told as the interface's figure only, the run
# fails, and nicprobe's own lines are still all there.
# Usage: e2e_runner.sh PATH-TO-nicprobe-lab PATH-TO-nicprobe-measure PATH-TO-nicprobe-tester PATH-TO-nicprobe-sink PING-TARGET
NICPROBE_LAB=$1
MEASURE=$2
TESTER=$3
SINK=$4
PING_TARGET=$5
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck disable=SC2119 # no tools needed beyond those of every lab
require_lab_host
[[ -x $MEASURE && -x $(dirname "$MEASURE")/nicprobe && -x $TESTER && -x $SINK ]] ||
  fail "build nicprobe-measure, nicprobe, nicprobe-tester and nicprobe-sink first"
start_lab_name run

links=(ppp0:20mbit:0 ppp1:50mbit:0 eth0:0:0:shared-upstream eth1:0:0:shared-upstream
  eth2:30mbit:0:shaper-upstream)
NICPROBE_LAB_SINK=$SINK "$NICPROBE_LAB" up --ping-target "$PING_TARGET" --host sink.lab.test=198.19.255.1 \
  --shared-upstream 60mbit "$LAB" "${links[@]}" || fail "up failed"
record=${NICPROBE_LAB_RUNDIR:-/run/nicprobe-lab}/$LAB/record.sqlite
"$NICPROBE_LAB" exec "$LAB" -- sh -c 'cat >/tmp/speedtest && chmod 0755 /tmp/speedtest' <"$TESTER"

# The named link first, the keyword that also selects it after.
write_config() {  # SINK
  "$NICPROBE_LAB" exec "$LAB" -- sh -c 'cat >/tmp/nicprobe.conf' <<CONF
sink = "$1"
box-name = "runner-box"
box-id = "runner-0001"
duration = 3

[links]
"ppp1" = 50
"allppp" = 20
"eth0,eth1" = 50
"eth2" = 100
CONF
}

run_measure() {
  set +e
  out=$("$NICPROBE_LAB" exec "$LAB" -- "$MEASURE" --config /tmp/nicprobe.conf 2>&1)
  rc=$?
  set -e
  printf '%s\n' "$out"
}

has_line() {  # ERE: a whole line of the last run's output
  grep -Eqx -- "$1" <<<"$out" || fail "no line matching '$1'"
}

# nicprobe's own lines: each link's figure and loss, once each.
check_nicprobe_lines() {
  local nic
  for nic in ppp0 ppp1 eth0 eth1 eth2; do
    [[ $(grep -Ecx "网卡${nic}测速结果:[0-9]+\.[0-9]{2}Mbps" <<<"$out") -eq 1 ]] || fail "no one figure line of nicprobe's for $nic"
    [[ $(grep -Ecx "网卡${nic}丢包率为0%" <<<"$out") -eq 1 ]] || fail "no one loss line of nicprobe's for $nic"
  done
  [[ $(grep -cx '测速中,请等待结果' <<<"$out") -eq 3 ]] || fail "not three nicprobe runs, one per commitment"
}

write_config sink.lab.test:9
run_measure
[[ $rc -eq 0 ]] || fail "nicprobe-measure ended with status $rc, though the sink answered every link"
check_nicprobe_lines
far='[0-9]+\.[0-9]{2} Mbit/s at the far end'
has_line "ppp0: $far, meets its commitment of 20 Mbit/s, far-end loss [0-9.]+%"
has_line "ppp1: $far, meets its commitment of 50 Mbit/s, far-end loss [0-9.]+%"
# Slower than its commitment: the tester's overdrive of the first moments is
# far-end loss, none of it the link's own once the pace came down.
has_line "eth2: $far, short of its commitment of 100 Mbit/s, far-end loss [0-9.]+% \(the link's own loss, once the rate settled: 0\.[0-4][0-9]%\)"
has_line "eth2 alone: $far \(committed 100 Mbit/s\): short alone too: the link itself falls short"
# 60 Mbit/s shared: one of the two at least falls below 45 together, and
# each that did carries its 50 alone.
shared_short=$(grep -Eo '^eth[01]: [0-9.]+ Mbit/s at the far end, short of' <<<"$out" | cut -d: -f1 || true)
[[ -n $shared_short ]] || fail "neither link behind the shared 60 Mbit/s upstream fell short of 50"
for nic in $shared_short; do
  has_line "$nic alone: $far \(committed 50 Mbit/s\): short together, fine alone: the links share an upstream"
done
! grep -q 'alone' <<<"$(grep -E '^(ppp0|ppp1) ' <<<"$out")" || fail "a link that met its commitment was retested"

# Every row its own link's commitment; retested links have a second row,
# measured alone.
rows() {
  "$SINK" history --db "$record" --format csv | tr -d '\r'
}
want_rows=$((5 + 1 + $(wc -w <<<"$shared_short")))
for _ in $(seq 50); do
  [[ $(rows | tail -n +2 | wc -l) -ge $want_rows ]] && break
  sleep 0.1
done
all=$(rows)
printf '%s\n' "$all"
awk -F, -v want="$want_rows" '
  NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  {
    n++
    c = $col["committed_bitps"]; nic = $col["interface"]
    expected = (nic == "ppp0") ? 20e6 : (nic == "eth2") ? 100e6 : 50e6
    if (c != expected) { printf "FAIL: %s committed %s, not %d\n", nic, c, expected; bad = 1 }
    if ($col["box_id"] != "runner-0001") { printf "FAIL: %s has box id %s\n", nic, $col["box_id"]; bad = 1 }
    # Only the retests say they measured their link alone.
    if ($col["measured_alone"] == "true") alone++
    else if ($col["measured_alone"] != "false") { printf "FAIL: %s measured_alone %s\n", nic, $col["measured_alone"]; bad = 1 }
  }
  END {
    if (n != want) { printf "FAIL: %d rows, want %d\n", n, want; exit 1 }
    if (alone != want - 5) { printf "FAIL: %d rows measured alone, want %d\n", alone, want - 5; exit 1 }
    exit bad
  }' <<<"$all" || fail "the record does not hold each link against its own commitment, or the retests as measured alone"

# The sink down: nothing listens where the config points.
write_config 198.19.255.1:4000
run_measure
[[ $rc -eq 1 ]] || fail "nicprobe-measure ended with status $rc with the sink down, not 1"
check_nicprobe_lines
! grep -q '测速异常' <<<"$out" || fail "nicprobe failed a link rather than giving its interface's figure"
for nic in ppp0 ppp1 eth0 eth1 eth2; do
  has_line "$nic: [0-9.]+ Mbit/s from the interface counter only, not the far end \(committed [0-9]+ Mbit/s\): the sink never answered"
done
has_line "some links have no figure from the far end; see the lines above"
echo PASS
