#!/usr/bin/env bash
# Peer-to-peer set-up across two NATs: test_p2p.sh ok|blocked|camera <p2p_peer>.
#   ok       the caller behind the restricted-cone router calls the called side behind the
#            full-cone router; the exchange completes, the caller learns its router's public
#            address for both media, and test datagrams pass both ways through the bindings.
#   blocked  the caller's router drops the probes: the caller gives up after its rounds (about
#            five seconds), sends the failure text and the called side answers 486.
#   camera   a simulated camera behind the full-cone router registers with the lab's Kamailio;
#            the caller behind the restricted-cone router calls its number through Kamailio with
#            the peer-to-peer parameters; the camera's media reach the caller.
# Builds the lab and tears it down whatever happens. Exit 77 (skipped) without root or tools.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
LAB=$HERE/lab.sh
MODE=$1
PEER=$2

. "$HERE/testlib.sh"
# The peers' traces carry the stack's debug lines, which the checks read.
export ORV_DEBUG=1
lab_require ip iptables stund dnsmasq

WORK=$(mktemp -d)
cleanup() {
  [ -n "${CALLED_PID:-}" ] && kill "$CALLED_PID" 2>/dev/null
  "$LAB" down
  rm -rf "$WORK"
}
lab_lock
trap cleanup EXIT INT TERM
"$LAB" up || exit 1

CALLER_KIND=restricted
CALLED_KIND=full
CALLER_IP=$("$LAB" addr "c-$CALLER_KIND")
CALLER_PUB=$("$LAB" addr "r-$CALLER_KIND")
CALLED_IP=$("$LAB" addr "c-$CALLED_KIND")
CALLED_PUB=$("$LAB" addr "r-$CALLED_KIND")

FAILURE_TEXT=$'<*=?>\r\nuac = err\r\n\r\n'
holds() { # holds <what> <exit status of the condition>
  if [ "$2" = 0 ]; then
    printf '  ok    %s\n' "$1"
  else
    printf '  FAIL  %s\n' "$1"
    failures=$((failures + 1))
  fi
}
# Time (ms) of the first line matching a pattern, or empty.
at() { grep -m1 -E "$2" "$1" | cut -d' ' -f1; }
before() { # before <file> <pattern a> <pattern b>: a is seen, b is seen, a first
  local a b
  a=$(at "$1" "$2")
  b=$(at "$1" "$3")
  [ -n "$a" ] && [ -n "$b" ] && [ "$a" -le "$b" ]
}

[ "$MODE" = blocked ] && "$LAB" drop-probes "$CALLER_KIND"

if [ "$MODE" = camera ]; then
  command -v kamailio >/dev/null || { echo "skipped: kamailio missing"; exit 77; }
  command -v ffmpeg >/dev/null || { echo "skipped: ffmpeg missing"; exit 77; }
  "$LAB" sip || exit 1
  CAM_IP=$("$LAB" camera "$CALLED_KIND" cam1 --phone 2001 --registrar sip --codec h263 --http-port 0 --scan off) || exit 1
  registered=1
  for _ in $(seq 50); do
    "$LAB" sip-contacts | grep -q 'AoR: 2001' && { registered=0; break; }
    sleep 0.2
  done
  holds "camera $CAM_IP registered with the lab's Kamailio" "$registered"
  received=$(kamcmd -s unix:/run/orvlab/kamailio.ctl ul.dump | sed -n 's/.*Received: sip:\([0-9.]*\):.*/\1/p' | head -1)
  holds "its contact is reached at the router's address ($received)" "$([ "$received" = "$CALLED_PUB" ]; echo $?)"
  "$LAB" exec "c-$CALLER_KIND" "$PEER" caller --ip "$CALLER_IP" --public "$CALLER_PUB" --to "$CALLED_PUB" \
    --user 2001 --server "$("$LAB" addr sip)" --seconds 30 --talk 3 >"$WORK/caller.log" 2>"$WORK/caller.trace"
  echo "--- caller ($CALLER_KIND, $CALLER_IP behind $CALLER_PUB) through Kamailio"
  cat "$WORK/caller.log"
  C=$WORK/caller.log
  # The worker can pass through the probing state between two polls of the peer: the round
  # count of the finished exchange shows that it probed.
  line=$(grep -m1 ' P2P 6 ' "$C")
  audio=$(sed -n 's/.* audio=\([^ ]*\) .*/\1/p' <<<"$line")
  counts_c=$(grep ' COUNTS ' "$C")
  holds "caller probes, then finishes" "$(r=$(sed -n 's/.* rounds=\([0-9]*\).*/\1/p' <<<"$line"); [ "${r:-0}" -ge 1 ]; echo $?)"
  holds "learnt audio address $audio is the router's $CALLER_PUB" "$([ "${audio%%:*}" = "$CALLER_PUB" ]; echo $?)"
  holds "caller connected after the exchange" "$(before "$C" ' P2P 6 ' ' CONNECTED$'; echo $?)"
  holds "camera's audio reaches the caller ($counts_c)" \
    "$([ "$(sed -n 's/.* audio rx=\([0-9]*\).*/\1/p' <<<"$counts_c")" -gt 0 ]; echo $?)"
  holds "camera's video reaches the caller" \
    "$([ "$(sed -n 's/.* video rx=\([0-9]*\).*/\1/p' <<<"$counts_c")" -gt 0 ]; echo $?)"
  [ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
  echo "all checks passed"
  exit 0
fi

ORV_SIP_TRACE=1 "$LAB" exec "c-$CALLED_KIND" "$PEER" called --ip "$CALLED_IP" --public "$CALLED_PUB" \
  --seconds 40 >"$WORK/called.log" 2>"$WORK/called.trace" &
CALLED_PID=$!
for _ in $(seq 100); do
  grep -q READY "$WORK/called.log" && break
  sleep 0.1
done
"$LAB" exec "c-$CALLER_KIND" "$PEER" caller --ip "$CALLER_IP" --public "$CALLER_PUB" --to "$CALLED_PUB" \
  --seconds 30 --talk 2 >"$WORK/caller.log" 2>"$WORK/caller.trace"
wait "$CALLED_PID"
CALLED_PID=

echo "--- caller ($CALLER_KIND, $CALLER_IP behind $CALLER_PUB)"
cat "$WORK/caller.log"
echo "--- called ($CALLED_KIND, $CALLED_IP behind $CALLED_PUB)"
cat "$WORK/called.log"
C=$WORK/caller.log
D=$WORK/called.log

case $MODE in
  ok)
    line=$(grep -m1 ' P2P 6 ' "$C")
    audio=$(sed -n 's/.* audio=\([^ ]*\) .*/\1/p' <<<"$line")
    video=$(sed -n 's/.* video=\([^ ]*\) .*/\1/p' <<<"$line")
    holds "caller probes, then finishes" "$(r=$(sed -n 's/.* rounds=\([0-9]*\).*/\1/p' <<<"$line"); [ "${r:-0}" -ge 1 ]; echo $?)"
    holds "learnt audio address $audio is the router's $CALLER_PUB" "$([ "${audio%%:*}" = "$CALLER_PUB" ]; echo $?)"
    holds "learnt video address $video is the router's $CALLER_PUB" "$([ "${video%%:*}" = "$CALLER_PUB" ]; echo $?)"
    holds "called side sends audio to the learnt address" "$(grep -q " REMOTE audio $audio\$" "$D"; echo $?)"
    holds "called side sends video to the learnt address" "$(grep -q " REMOTE video $video\$" "$D"; echo $?)"
    holds "incoming notice only after the result" "$(before "$D" ' INCOMING$' ' INCOMING_AFTER$'; echo $?)"
    holds "caller connected after the exchange" "$(before "$C" ' P2P 6 ' ' CONNECTED$'; echo $?)"
    holds "called side connected" "$(grep -q ' CONNECTED$' "$D"; echo $?)"
    counts_c=$(grep ' COUNTS ' "$C")
    counts_d=$(grep ' COUNTS ' "$D")
    rx() { sed -n "s/.* $2 rx=\([0-9]*\).*/\1/p" <<<"$1"; }
    holds "caller receives audio through its NAT ($counts_c)" "$([ "$(rx "$counts_c" audio)" -gt 0 ]; echo $?)"
    holds "caller receives video through its NAT" "$([ "$(rx "$counts_c" video)" -gt 0 ]; echo $?)"
    holds "called side receives audio ($counts_d)" "$([ "$(rx "$counts_d" audio)" -gt 0 ]; echo $?)"
    holds "called side receives video" "$([ "$(rx "$counts_d" video)" -gt 0 ]; echo $?)"
    holds "no failure" "$(! grep -qE ' P2P 7 | REJECT ' "$C"; echo $?)"
    ;;
  blocked)
    t5=$(at "$C" ' P2P 5 ')
    t7=$(at "$C" ' P2P 7 ')
    holds "caller probes, then fails" "$(before "$C" ' P2P 5 ' ' P2P 7 '; echo $?)"
    # Rounds a second apart: at least three seconds, and well under a generous bound.
    holds "gave up after $((${t7:-0} - ${t5:-0})) ms (3000..15000)" \
      "$([ -n "$t5" ] && [ -n "$t7" ] && [ $((t7 - t5)) -ge 3000 ] && [ $((t7 - t5)) -le 15000 ]; echo $?)"
    holds "caller timed out" "$(grep -q 'p2pUAC timeout' "$WORK/caller.trace"; echo $?)"
    # The trace leaves bodies out; the failure text is the only 20-byte one of the exchange.
    n=${#FAILURE_TEXT}
    holds "the failure text ($n bytes) reached the called side" \
      "$(grep -q "^\[$n-byte body not logged\]" "$WORK/called.trace"; echo $?)"
    holds "called side rejects" "$(grep -q ' DISCONNECTED Reject incoming call$' "$D"; echo $?)"
    holds "caller gets 486 after failing" "$(before "$C" ' P2P 7 ' ' REJECT 486 '; echo $?)"
    holds "no incoming notice, no connection" "$(! grep -qE ' INCOMING_AFTER$| CONNECTED$' "$D" "$C"; echo $?)"
    ;;
  *)
    echo "unknown mode $MODE"
    exit 2
    ;;
esac
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
