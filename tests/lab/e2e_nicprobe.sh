#!/bin/bash
# nicprobe, unchanged, over five emulated links found through "allppp": every
# bandwidth line within 5% of its link's rate (for the two whose limit sits
# upstream, of what the far side's own device counter received) and every
# loss line exactly the link's loss.
# Usage: e2e_nicprobe.sh PATH-TO-nicprobe-lab PATH-TO-nicprobe PATH-TO-nicprobe-tester PING-TARGET
NICPROBE_LAB=$1
NICPROBE=$2
TESTER=$3
PING_TARGET=$4
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck disable=SC2119 # no tools needed beyond those of every lab
require_lab_host
[[ -x $NICPROBE && -x $TESTER ]] || fail "build nicprobe and nicprobe-tester first"
start_lab_name e2e

# interface, shaped rate (Mbit/s), loss (%), where the rate is limited
links=(ppp0:20:0 ppp1:50:10 ppp2:100:20 ppp3:30:0:shaper-upstream ppp4:40:10:policer-upstream:64k)
specs=()
for l in "${links[@]}"; do
  IFS=: read -r nic rate loss place <<<"$l"
  specs+=("$nic:${rate}mbit:$loss${place:+:$place}")
done
"$NICPROBE_LAB" up --ping-target "$PING_TARGET" "$LAB" "${specs[@]}" || fail "up failed"

# -time 2: the bandwidth tests end while the 4-count probe pings (about 3 s)
# still run, so the 30-count runs see the links' own loss and not loss under load.
set +e
# Both programs go in through standard input: the host's /tmp, where a build
# directory may live, is hidden inside the lab.
"$NICPROBE_LAB" exec "$LAB" -- sh -c 'cat >/tmp/speedtest && chmod 0755 /tmp/speedtest' <"$TESTER"
"$NICPROBE_LAB" exec "$LAB" -- sh -c 'cat >/tmp/nicprobe && chmod 0755 /tmp/nicprobe' <"$NICPROBE"
# What the far side's device of each upstream link received: "bytes packets".
far_rx() {
  "$NICPROBE_LAB" counter "$LAB" far "l${1#ppp}" rx
}
declare -A before
for nic in ppp3 ppp4; do before[$nic]=$(far_rx "$nic"); done
out=$("$NICPROBE_LAB" exec "$LAB" -- /tmp/nicprobe -nic allppp -speed 200 -time 2 2>&1)
rc=$?
set -e
printf '%s\n' "$out"
[[ $rc -eq 0 ]] || fail "nicprobe ended with status $rc"
[[ $(head -n1 <<<"$out") == "测速中,请等待结果" ]] || fail "no waiting message first"
[[ $(wc -l <<<"$out") -eq 11 ]] || fail "want the waiting message and 10 result lines"

for l in "${links[@]}"; do
  IFS=: read -r nic rate loss place <<<"$l"
  if [[ -n $place ]]; then
    # IP bytes (frames less their 14-byte header) over the 1.5 s of the 2 s
    # test that carry data: the first half second is the tester's idle part
    # (its latency probes only).
    rate=$(awk -v b="${before[$nic]}" -v a="$(far_rx "$nic")" 'BEGIN {
      split(b, x, " "); split(a, y, " "); printf "%.2f", ((y[1] - x[1]) - 14 * (y[2] - x[2])) * 8 / 1.5 / 1e6 }')
  fi
  mbps=$(sed -n "s/^网卡${nic}测速结果:\([0-9.]*\)Mbps\$/\1/p" <<<"$out")
  [[ -n $mbps ]] || fail "$nic: no bandwidth result line"
  awk -v m="$mbps" -v r="$rate" 'BEGIN { exit !(m >= r * 0.95 && m <= r * 1.05) }' ||
    fail "$nic: measured $mbps Mbps through a $rate Mbit/s link (more than 5% off)"
  grep -qx "网卡${nic}丢包率为${loss}%" <<<"$out" ||
    fail "$nic: want the loss line 网卡${nic}丢包率为${loss}%"
  echo "$nic: $mbps Mbps of $rate, loss $loss% ok"
done
echo PASS
