#!/bin/bash
# nicprobe, unchanged, over three emulated links found through "allppp": every
# bandwidth line within 5% of its link's rate and every loss line exactly the
# link's loss.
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

# interface, shaped rate (Mbit/s), loss (%)
links=(ppp0:20:0 ppp1:50:10 ppp2:100:20)
specs=()
for l in "${links[@]}"; do
  IFS=: read -r nic rate loss <<<"$l"
  specs+=("$nic:${rate}mbit:$loss")
done
"$NICPROBE_LAB" up --ping-target "$PING_TARGET" "$LAB" "${specs[@]}" || fail "up failed"

# -time 2: the bandwidth tests end while the 4-count probe pings (about 3 s)
# still run, so the 30-count runs see the links' own loss and not loss under load.
set +e
# Both programs go in through standard input: the host's /tmp, where a build
# directory may live, is hidden inside the lab.
"$NICPROBE_LAB" exec "$LAB" -- sh -c 'cat >/tmp/speedtest && chmod 0755 /tmp/speedtest' <"$TESTER"
"$NICPROBE_LAB" exec "$LAB" -- sh -c 'cat >/tmp/nicprobe && chmod 0755 /tmp/nicprobe' <"$NICPROBE"
out=$("$NICPROBE_LAB" exec "$LAB" -- /tmp/nicprobe -nic allppp -speed 200 -time 2 2>&1)
rc=$?
set -e
printf '%s\n' "$out"
[[ $rc -eq 0 ]] || fail "nicprobe ended with status $rc"
[[ $(head -n1 <<<"$out") == "测速中,请等待结果" ]] || fail "no waiting message first"
[[ $(wc -l <<<"$out") -eq 7 ]] || fail "want the waiting message and 6 result lines"

for l in "${links[@]}"; do
  IFS=: read -r nic rate loss <<<"$l"
  mbps=$(sed -n "s/^网卡${nic}测速结果:\([0-9.]*\)Mbps\$/\1/p" <<<"$out")
  [[ -n $mbps ]] || fail "$nic: no bandwidth result line"
  awk -v m="$mbps" -v r="$rate" 'BEGIN { exit !(m >= r * 0.95 && m <= r * 1.05) }' ||
    fail "$nic: measured $mbps Mbps through a $rate Mbit/s link (more than 5% off)"
  grep -qx "网卡${nic}丢包率为${loss}%" <<<"$out" ||
    fail "$nic: want the loss line 网卡${nic}丢包率为${loss}%"
  echo "$nic: $mbps Mbps of $rate, loss $loss% ok"
done
echo PASS
