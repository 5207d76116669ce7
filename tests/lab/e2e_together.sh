#!/bin/bash
# Four links through one 100 Mbit/s upstream, committed 100 each and measured
# at once by one nicprobe run: each falls short, and only their sum is true.
# Every row of the record carries the run's id; the sink's API, its links'
# views and /metrics (promtool-clean) name them as one cause, "measured
# together: wan0–wan3 delivered N Mbit/s in total", with N within 3% of what
# the upstream's far end received meanwhile (its device counter, less the
# frames' Ethernet headers, over the later half of the part that carries the load). nicprobe's own lines
# are as they always are.
# Usage: e2e_together.sh PATH-TO-nicprobe-lab PATH-TO-nicprobe PATH-TO-nicprobe-tester PATH-TO-nicprobe-sink PING-TARGET
NICPROBE_LAB=$1
NICPROBE=$2
TESTER=$3
SINK=$4
PING_TARGET=$5
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
require_lab_host curl jq promtool python3
[[ -x $NICPROBE && -x $TESTER && -x $SINK ]] || fail "build nicprobe, nicprobe-tester and nicprobe-sink first"
start_lab_name tog

duration=4   # s: -time
links=(wan0:0:0:shared-upstream wan1:0:0:shared-upstream wan2:0:0:shared-upstream wan3:0:0:shared-upstream)
port=$((20000 + $$ % 20000))
NICPROBE_LAB_SINK=$SINK NICPROBE_LAB_SINK_HTTP=$port "$NICPROBE_LAB" up --ping-target "$PING_TARGET" \
  --shared-upstream 100mbit "$LAB" "${links[@]}" || fail "up failed"
record=${NICPROBE_LAB_RUNDIR:-/run/nicprobe-lab}/$LAB/record.sqlite
"$NICPROBE_LAB" exec "$LAB" -- sh -c 'cat >/tmp/speedtest && chmod 0755 /tmp/speedtest' <"$TESTER"
"$NICPROBE_LAB" exec "$LAB" -- sh -c 'cat >/tmp/nicprobe && chmod 0755 /tmp/nicprobe' <"$NICPROBE"

upstream_rx() {  # "bytes packets" the shared upstream's far end received so far
  "$NICPROBE_LAB" counter "$LAB" far ls rx
}

run_id="together-$$"
out_file=$(mktemp)
# shellcheck disable=SC2154 # status is assigned by the trap itself
trap 'status=$?; rm -f "$out_file"; "$NICPROBE_LAB" down "$LAB" || true; exit $status' EXIT
start=$(upstream_rx)
"$NICPROBE_LAB" exec "$LAB" -- env NICPROBE_BOX=lab-box NICPROBE_BOX_ID=lab-0001 NICPROBE_RUN_ID="$run_id" \
  /tmp/nicprobe -nic wan0,wan1,wan2,wan3 -speed 100 -time "$duration" >"$out_file" 2>&1 &
measured=$!
# The upstream's truth over the later half of the part that carries the
# load: the testers' first second is probes only and their last second
# the fill part, so from 0.9 s after the first megabyte went through, for
# a second.
for _ in $(seq 200); do
  awk -v s="$start" -v n="$(upstream_rx)" 'BEGIN { split(s, a, " "); split(n, b, " "); exit !(b[1] - a[1] > 1e6) }' && break
  sleep 0.02
done
sleep 0.9
before=$(upstream_rx)
t0=$EPOCHREALTIME
sleep 1.0
after=$(upstream_rx)
t1=$EPOCHREALTIME
wait "$measured" || fail "nicprobe ended with status $?: $(cat "$out_file")"
out=$(cat "$out_file")
printf '%s\n' "$out"
truth=$(awk -v b="$before" -v a="$after" -v t0="$t0" -v t1="$t1" 'BEGIN {
  split(b, x, " "); split(a, y, " "); printf "%.0f", ((y[1] - x[1]) - 14 * (y[2] - x[2])) * 8 / (t1 - t0) }')
echo "the upstream's far end: $(awk -v t="$truth" 'BEGIN { printf "%.2f", t / 1e6 }') Mbit/s over the later half"

# nicprobe's own lines, as ever: a figure and a loss line per link.
for nic in wan0 wan1 wan2 wan3; do
  [[ $(grep -Ecx "网卡${nic}测速结果:[0-9]+\.[0-9]{2}Mbps" <<<"$out") -eq 1 ]] || fail "no one figure line of nicprobe's for $nic"
  [[ $(grep -Ecx "网卡${nic}丢包率为0%" <<<"$out") -eq 1 ]] || fail "no one loss line of nicprobe's for $nic"
done
[[ $(grep -cx '测速中,请等待结果' <<<"$out") -eq 1 ]] || fail "not one nicprobe start line"

# Every row carries the run's id: the first 8 bytes of SHA-256 of the name.
want_id=$(printf 'named\n%s' "$run_id" | sha256sum | cut -c1-16)
rows() {
  "$SINK" history --db "$record" --format csv | tr -d '\r'
}
for _ in $(seq 50); do
  [[ $(rows | tail -n +2 | wc -l) -ge 4 ]] && break
  sleep 0.1
done
all=$(rows)
printf '%s\n' "$all"
awk -F, -v want="$want_id" '
  NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  { n++; if (tolower($col["run_id"]) != want) { printf "FAIL: %s run id %s, not %s\n", $col["interface"], $col["run_id"], want; bad = 1 } }
  END { if (n != 4) { printf "FAIL: %d rows, want 4\n", n; exit 1 }; exit bad }' <<<"$all" ||
  fail "the record's rows do not all carry the run's id"

get() {  # PATH: the sink's answer, from the far side's loopback
  "$NICPROBE_LAB" far "$LAB" -- curl -sf --max-time 5 "http://127.0.0.1:$port$1"
}
# The fleet is read at most once a second: wait for a read with every row.
for _ in $(seq 50); do
  overview=$(get /api/overview) && [[ $(jq '.links | length' <<<"$overview") -eq 4 ]] && break
  sleep 0.2
done
metrics=$(get /metrics) || fail "no /metrics"
promtool check metrics <<<"$metrics" || fail "promtool check metrics: $metrics"
wan0=$(get "/api/link?box_id=lab-0001&link=wan0") || fail "no /api/link for wan0"

python3 - "$truth" "$want_id" "$overview" "$metrics" "$wan0" <<'PY' || fail "not named as one cause"
import json, re, sys
truth, run_id, overview, metrics, wan0 = float(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3]), sys.argv[4], json.loads(sys.argv[5])
def check(ok, what):
    if not ok:
        sys.exit(f"FAIL: {what}")
together = [i for i in overview["incidents"] if i["kind"] == "measured_together"]
check(len(together) == 1 and len(overview["incidents"]) == 1, f"one incident, measured together: {overview['incidents']}")
incident = together[0]
m = re.fullmatch(r"measured together: wan0\u2013wan3 delivered ([0-9]+\.[0-9]) Mbit/s in total", incident["group"])
check(m, f"the text: {incident['group']!r}")
said = float(m.group(1)) * 1e6
total = incident["delivered_bitps"]
print(f"named: {incident['group']} (run {incident['run_id']}); the sum {total / 1e6:.2f}, the far end {truth / 1e6:.2f} Mbit/s")
check(abs(total - truth) <= 0.03 * truth, f"the sum {total:.0f} bit/s against the far end's {truth:.0f}")
check(abs(said - total) <= 0.05e6, f"the text's figure {said} against {total}")
check(incident["run_id"] == run_id and incident["box_id"] == "lab-0001", f"the incident's run and box: {incident}")
check(sorted(l["link"] for l in incident["links"]) == ["wan0", "wan1", "wan2", "wan3"], f"its links {incident['links']}")
for link in overview["links"]:
    check(link["state"] == "short" and link["measured_together"] == incident["group"], f"the link row {link}")
check(wan0["measured_together"] == incident["group"], f"/api/link for wan0: {wan0.get('measured_together')}")
def sample(name, labels):
    line = f"{name}{{{labels}}} "
    found = [l for l in metrics.splitlines() if l.startswith(line)]
    check(len(found) == 1, f"/metrics: no one {line!r}")
    return float(found[0][len(line):])
group = 'box_id="lab-0001",box="lab-box",links="wan0\u2013wan3"'
check(abs(sample("nicprobe_measured_together_bytes_per_second", group) * 8 - total) < 1, "/metrics: the sum")
check(sample("nicprobe_measured_together_links", group) == 4, "/metrics: the group's links")
check(sample("nicprobe_incident_links", f'kind="measured_together",group="{incident["group"]}",box_id="lab-0001",box="lab-box"') == 4,
      "/metrics: the incident")
for nic in ("wan0", "wan1", "wan2", "wan3"):
    check(sample("nicprobe_link_measured_together", f'box_id="lab-0001",box="lab-box",link="{nic}"') == 1, f"/metrics: {nic}")
PY

# Four links each behind a shaper of its own, 30/40/25/60 Mbit/s, measured
# at once by testers of one run: each falls short, their sum is steady too,
# but they trade nothing between them: four causes, not one.
"$NICPROBE_LAB" down "$LAB"
NICPROBE_LAB_SINK=$SINK NICPROBE_LAB_SINK_HTTP=$port "$NICPROBE_LAB" up --ping-target "$PING_TARGET" "$LAB" \
  wan0:30mbit:0:shaper-upstream wan1:40mbit:0:shaper-upstream wan2:25mbit:0:shaper-upstream \
  wan3:60mbit:0:shaper-upstream >/dev/null || fail "up of the shaped links failed"
"$NICPROBE_LAB" exec "$LAB" -- sh -c 'cat >/tmp/speedtest && chmod 0755 /tmp/speedtest' <"$TESTER"
# shellcheck disable=SC2016 # the inner shell expands $nic
"$NICPROBE_LAB" exec "$LAB" -- env NICPROBE_BOX=lab-box NICPROBE_BOX_ID=lab-0002 NICPROBE_RUN_ID="apart-$$" sh -c '
  for nic in wan0 wan1 wan2 wan3; do
    /tmp/speedtest tx --quiet --json --stat -1 --bind_nic "$nic" --sink-reports required 100Mb '"${duration}s"' >/dev/null &
  done
  wait' || fail "the testers of the shaped links failed"
for _ in $(seq 50); do
  overview=$(get /api/overview) && [[ $(jq '[.links[] | select(.state == "short")] | length' <<<"$overview") -eq 4 ]] &&
    break
  sleep 0.2
done
jq -e '[.links[] | select(.state == "short")] | length == 4' <<<"$overview" >/dev/null ||
  fail "the four shaped links are not short: $overview"
jq -e '([.incidents[] | select(.kind == "measured_together")] | length == 0) and
       ([.links[] | select(.measured_together != null)] | length == 0)' <<<"$overview" >/dev/null ||
  fail "links behind shapers of their own were named measured together: $(jq -c .incidents <<<"$overview")"
echo "four links behind shapers of their own: four short links, none measured together"
echo PASS
