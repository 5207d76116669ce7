#!/bin/bash
# nicprobe over links limited upstream, twice, as two boxes (NICPROBE_BOX and
# NICPROBE_BOX_ID differ): the lab's sink keeps one row per box and link, and
# each row agrees with the far side's own device counter over its session:
# the IP bytes it counted within 3% of what the device received (less the
# frames' Ethernet headers; on the policed link the device reads up to 2%
# below what the sink counted, on the shaped one 0.05% above, from the
# pings), delivered bit/s within 5% of those bytes over the send duration; its labels are the box's, its commitment the rate
# nicprobe gave the tester.
# Usage: e2e_record.sh PATH-TO-nicprobe-lab PATH-TO-nicprobe PATH-TO-nicprobe-tester PATH-TO-nicprobe-sink PING-TARGET
NICPROBE_LAB=$1
NICPROBE=$2
TESTER=$3
SINK=$4
PING_TARGET=$5
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck disable=SC2119 # no tools needed beyond those of every lab
require_lab_host
[[ -x $NICPROBE && -x $TESTER && -x $SINK ]] || fail "build nicprobe, nicprobe-tester and nicprobe-sink first"
start_lab_name rec

speed=100     # Mbit/s: nicprobe's -speed, the commitment the tester reports
duration=2    # s: -time
# The tester's idle part (min(1 s, a quarter of the run), its latency
# probes only) sends no data: the data go for the rest.
sending=$(awk -v d="$duration" 'BEGIN { print d - (d / 4 < 1 ? d / 4 : 1) }')
links=(ppp0:30mbit:0:shaper-upstream ppp1:40mbit:0:policer-upstream:64k)
boxes=("edge-a:box-a-0001" "edge-b:box-b-0002")
NICPROBE_LAB_SINK=$SINK "$NICPROBE_LAB" up --ping-target "$PING_TARGET" "$LAB" "${links[@]}" || fail "up failed"
record=${NICPROBE_LAB_RUNDIR:-/run/nicprobe-lab}/$LAB/record.sqlite

"$NICPROBE_LAB" exec "$LAB" -- sh -c 'cat >/tmp/speedtest && chmod 0755 /tmp/speedtest' <"$TESTER"
"$NICPROBE_LAB" exec "$LAB" -- sh -c 'cat >/tmp/nicprobe && chmod 0755 /tmp/nicprobe' <"$NICPROBE"

far_rx() {  # LINK -> "bytes packets" the far side's device of that link received
  "$NICPROBE_LAB" counter "$LAB" far "l${1#ppp}" rx
}

# Each box's run, and what each link's far device received during it: "box
# id link IP-bytes".
declare -a counted
for entry in "${boxes[@]}"; do
  IFS=: read -r box box_id <<<"$entry"
  declare -A before=()
  for l in "${links[@]}"; do before[${l%%:*}]=$(far_rx "${l%%:*}"); done
  set +e
  out=$("$NICPROBE_LAB" exec "$LAB" -- env NICPROBE_BOX="$box" NICPROBE_BOX_ID="$box_id" \
    /tmp/nicprobe -nic allppp -speed "$speed" -time "$duration" 2>&1)
  rc=$?
  set -e
  printf '%s\n' "$out"
  [[ $rc -eq 0 ]] || fail "nicprobe as $box ended with status $rc"
  for l in "${links[@]}"; do
    nic=${l%%:*}
    ip_bytes=$(awk -v b="${before[$nic]}" -v a="$(far_rx "$nic")" 'BEGIN {
      split(b, x, " "); split(a, y, " "); printf "%d", (y[1] - x[1]) - 14 * (y[2] - x[2]) }')
    counted+=("$box $box_id $nic $ip_bytes")
  done
done

# The sink writes a row as a session's final request is answered: wait for
# all of them.
rows() {
  "$SINK" history --db "$record" --format csv | tr -d '\r'
}
want_rows=$((${#boxes[@]} * ${#links[@]}))
for _ in $(seq 50); do
  [[ $(rows | tail -n +2 | wc -l) -ge $want_rows ]] && break
  sleep 0.1
done
all=$(rows)
printf '%s\n' "$all"
[[ $(tail -n +2 <<<"$all" | wc -l) -eq $want_rows ]] || fail "want $want_rows rows in the record"

for entry in "${counted[@]}"; do
  read -r box box_id nic ip_bytes <<<"$entry"
  awk -F, -v box="$box" -v id="$box_id" -v nic="$nic" -v far="$ip_bytes" -v committed=$((speed * 1000000)) \
    -v sending="$sending" '
    NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    $col["box_id"] == id && $col["interface"] == nic {
      found++
      if ($col["box_name"] != box) why = why " box name " $col["box_name"]
      if ($col["committed_bitps"] != committed) why = why " committed " $col["committed_bitps"]
      got = $col["ip_bytes_received"]
      if (got < 0.97 * far || got > 1.03 * far) why = why " IP bytes " got " of " far " the device received"
      want_rate = far * 8 / sending
      rate = $col["delivered_bitps"]
      if (rate < 0.95 * want_rate || rate > 1.05 * want_rate) why = why sprintf(" delivered %.0f of %.0f bit/s", rate, want_rate)
    }
    END {
      if (found != 1) { printf "FAIL: %s %s: %d rows\n", id, nic, found; exit 1 }
      if (why != "") { printf "FAIL: %s %s:%s\n", id, nic, why; exit 1 }
      printf "%s (%s) %s: %.2f Mbit/s delivered of %d committed, %d IP bytes (device: %d) ok\n",
        box, id, nic, rate / 1e6, committed / 1e6, got, far
    }' <<<"$all" || fail "the record disagrees with the far side's device counter"
done
echo PASS
