#!/usr/bin/env bash
# The client in the network lab: test_client_lab.sh scan|tunnel|cone <client_lab_probe>.
#   scan    client and two simulated cameras on one segment (behind the full-cone router, on its
#           inside bridge): the broadcast scan finds both, and not a third camera behind another
#           router; the side panel's automatic scan writes both to the book and loads them.
#   tunnel  a camera behind the port-restricted NAT with only its web port forwarded: the client
#           on the public side reaches it through its HTTP tunnel (mode 0) and decodes its video.
#   cone    a camera behind the full-cone NAT: the client on the public side calls the router's
#           public address directly (mode 1) and decodes the video the camera sends out.
#   stun    the client behind the full-cone NAT with STUN and a SIP account on Kamailio (public
#           side): start-up detection finds the cone and its mapping; when the router's mapping
#           changes, the keep-alive learns the new one and the client registers again from it
#           (Kamailio accepts a registration from the new mapping).
# Builds the lab with tests/lab/lab.sh, and tears it down (cameras included) whatever happens.
# Exit 77 (skipped) without root or without the tools.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
LAB=$SRC/tests/lab/lab.sh
CAMSIM=$SRC/tools/camsim/camsim.py
MODE=$1
PROBE=$2

. "$SRC/tests/lab/testlib.sh"
lab_require ip iptables stund dnsmasq python3 ffmpeg

lab_lock
WORK=$(mktemp -d /tmp/client-lab.XXXXXX)
cleanup() {
  "$LAB" down
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
"$LAB" up || exit 1


# camera <namespace> <address> <phone> <allowed network> [camsim options...]: starts a simulated
# camera in the namespace (the lab's teardown ends it) and waits until it answers.
camera() {
  local space=$1 ip=$2 phone=$3 net=$4
  shift 4
  local dir=$WORK/cam-$ip
  mkdir -p "$dir"
  "$LAB" exec "$space" python3 "$CAMSIM" --ip "$ip" --phone "$phone" --password 1234 \
    --state-dir "$dir" --allow-nets "$net" "$@" >"$dir/out.log" 2>&1 &
  for _ in $(seq 900); do
    [ -e "$dir/ready" ] && return 0
    sleep 0.1
  done
  echo "camera $ip did not come up:"
  cat "$dir/out.log"
  return 1
}

# events <namespace> <camera address>: the camera's calls and logins, one "<kind> <value>" a line.
events() {
  "$LAB" exec "$1" python3 "$SRC/tools/camsim/camsimctl.py" "$2" events | python3 -c '
import json, sys
for e in json.load(sys.stdin).get("events", []):
    if e.get("kind") == "call": print("call", e.get("state"))
    if e.get("kind") == "login": print("login", e.get("ok"))
'
}

case $MODE in
  scan)
    cam1=$("$LAB" add-host full scan1 2>/dev/null) || exit 1
    cam2=$("$LAB" add-host full scan2 2>/dev/null) || exit 1
    far=$("$LAB" add-host restricted scan3 2>/dev/null) || exit 1
    camera h-scan1 "$cam1" 2101 10.99.1.0/24 --http-port 0 || exit 1
    camera h-scan2 "$cam2" 2102 10.99.1.0/24 --http-port 0 || exit 1
    camera h-scan3 "$far" 2103 10.99.2.0/24 --http-port 0 || exit 1
    out=$("$LAB" exec c-full "$PROBE" scan 3000)
    echo "$out"
    check "camera on the segment ($cam1)" "$(grep -c "^found 2101 $cam1\$" <<<"$out")" 1
    check "camera on the segment ($cam2)" "$(grep -c "^found 2102 $cam2\$" <<<"$out")" 1
    check "camera behind another router" "$(grep -c "2103" <<<"$out")" 0
    # The side panel's automatic scan: the same two cameras in the book's "Auto Scan" group and
    # loaded into the camera table.
    out=$("$LAB" exec c-full "$PROBE" autoscan "$WORK")
    echo "$out"
    check "automatic scan loads ($cam1)" "$(grep -c "^loaded 2101 $cam1\$" <<<"$out")" 1
    check "automatic scan loads ($cam2)" "$(grep -c "^loaded 2102 $cam2\$" <<<"$out")" 1
    check "automatic scan loads nothing else" "$(grep -c "^loaded" <<<"$out")" 2
    check "book: Auto Scan group" "$(grep -c "^2101@$cam1@\|^2102@$cam2@" "$WORK/group_list")" 2
    ;;
  tunnel)
    cam=$("$LAB" add-host portrestricted tun1 2>/dev/null) || exit 1
    pub=$("$LAB" addr r-portrestricted)
    "$LAB" exec r-portrestricted iptables -t nat -A PREROUTING -i wan0 -p tcp --dport 8080 \
      -j DNAT --to-destination "$cam:8080" || exit 1
    camera h-tun1 "$cam" 2201 10.99.3.0/24 --http-port 8080 || exit 1
    client=$("$LAB" addr c-open)
    out=$("$LAB" exec c-open "$PROBE" call 0 "$pub" 5060 8080 2201 1234 "$client" 30)
    rc=$?
    echo "$out"
    check "video through the tunnel" "$rc" 0
    check "picture size" "$(sed -n 's/^pictures [0-9]* //p' <<<"$out")" 352x288
    happened=$(events h-tun1 "$cam")
    echo "$happened"
    check "camera: call connected" "$(grep -c '^call connected' <<<"$happened")" 1
    check "camera: DTMF login through the tunnel" "$(grep -c '^login True' <<<"$happened")" 1
    ;;
  cone)
    cam=$("$LAB" addr c-full)
    pub=$("$LAB" addr r-full)
    camera c-full "$cam" 2301 198.51.100.0/24 --http-port 0 || exit 1
    client=$("$LAB" addr c-open)
    out=$("$LAB" exec c-open "$PROBE" call 1 "$pub" 5060 0 2301 1234 "$client" 30)
    rc=$?
    echo "$out"
    check "video through the full-cone NAT" "$rc" 0
    check "picture size" "$(sed -n 's/^pictures [0-9]* //p' <<<"$out")" 352x288
    happened=$(events c-full "$cam")
    echo "$happened"
    check "camera: call connected" "$(grep -c '^call connected' <<<"$happened")" 1
    # The camera's contact and media addresses are its private ones: what the client sends to
    # them (ACK, DTMF login) cannot leave the public segment, so the login is not checked here.
    ;;
  stun)
    command -v kamailio >/dev/null || { echo "skipped: kamailio missing"; exit 77; }
    stun=$("$LAB" addr stun)
    pub=$("$LAB" addr r-full)
    client=$("$LAB" addr c-full)
    sed -e "s/LISTEN_ADDR/$stun:5060/" -e s/CLIENT_USER/9000/ -e s/CLIENT_PASSWORD/client-secret/ \
      -e s/CAMERA_USER/1999/ -e s/CAMERA_PASSWORD/unused-secret/ \
      "$SRC/tests/client_window/kamailio.cfg" >"$WORK/kamailio.cfg"
    "$LAB" exec stun kamailio -f "$WORK/kamailio.cfg" -n 1 -D -E -Y "$WORK" >"$WORK/kamailio.log" 2>&1 &
    for _ in $(seq 100); do
      grep -q "SO_RCVBUF is finally" "$WORK/kamailio.log" && break
      sleep 0.1
    done
    "$LAB" exec c-full "$PROBE" stun "$client" "$stun" "$stun" 3 "$WORK/changed" 40 >"$WORK/probe.out" 2>&1 &
    probe=$!
    for _ in $(seq 200); do
      grep -q "^registered" "$WORK/probe.out" && break
      sleep 0.1
    done
    check "detected at start-up" "$(sed -n 's/^nat //p' "$WORK/probe.out")" "0 $pub:5060"
    check "registered" "$(grep -c '^registered' "$WORK/probe.out")" 1
    # The router maps to other ports from now on, and forgets its mappings after one idle second.
    "$LAB" exec r-full iptables -t nat -R POSTROUTING 1 -o wan0 -p udp -j SNAT --to-source "$pub:40000-40100"
    "$LAB" exec r-full sysctl -qw net.netfilter.nf_conntrack_udp_timeout=1 \
      net.netfilter.nf_conntrack_udp_timeout_stream=1
    touch "$WORK/changed"
    wait "$probe"
    rc=$?
    cat "$WORK/probe.out"
    grep "REGISTERED" "$WORK/kamailio.log" | sed "s/.*REGISTERED/REGISTERED/"
    check "new mapping learnt" "$rc" 0
    newport=$(sed -n "s/^mapped $pub:\([0-9]*\)\$/\1/p" "$WORK/probe.out" | tail -1)
    [ -n "$newport" ] && [ "$newport" -ge 40000 ] && [ "$newport" -le 40100 ] &&
      check "new mapping in the router's new range" yes yes || check "new mapping in the router's new range" "'$newport'" 40000-40100
    # A registration (not only the un-registration) from the new mapping.
    # A registration (not only the un-registration) from the new mapping.
    fresh=$(grep -c "REGISTERED 9000 from $pub:${newport:-none} expires 600\$" "$WORK/kamailio.log")
    [ "$fresh" -ge 1 ] && check "REGISTER from the new mapping" yes yes || check "REGISTER from the new mapping" "$fresh" ">= 1"
    ;;
  *)
    echo "usage: test_client_lab.sh scan|tunnel|cone|stun <client_lab_probe>"
    exit 2
    ;;
esac
[ "$failures" -eq 0 ]
