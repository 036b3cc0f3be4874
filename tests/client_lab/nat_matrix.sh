#!/usr/bin/env bash
# The client behind each NAT of the lab calling a camera behind each NAT, in mode 1 (peer to peer,
# the camera's NAT flag on, STUN), mode 2 (through the lab's Kamailio, NAT flag and STUN) and
# mode 0 (the HTTP tunnel to the camera's forwarded web port):
#   nat_matrix.sh <client_lab_probe>
# The client is client_lab_probe "cell": the endpoint, media and session code orvane runs (the
# same Endpoint, MediaReceiver and VideoChannel), headless. The camera is camsim with the lab's
# STUN server, registered with Kamailio, requiring its DTMF login before it answers commands;
# each camera router forwards the camera's SIP port (UDP 5060) and web port (TCP 8080), as a user
# does for a camera called directly.
#
# A covered cell passes when the client decodes moving pictures (10), receives the camera's sound
# (50 datagrams), gets the answer to a settings query (which the camera gives only after a
# DTMF login) and the camera logged that login. A cell the method cannot cover (the table in
# `expected`) passes when the call does not show pictures, so that the table stays true, and the
# client told the user so ("no media through the NATs": the text its camera view shows).
#
# ORV_NAT_MATRIX=full runs every cell (about 30 minutes); by default a subset runs: each mode,
# each client-side NAT kind at least once; ORV_NAT_MATRIX="<client> <camera> <mode>; ..." runs
# those cells. The table of the last full run is in docs/net.md.
# Exit 77 (skipped) without root or without the tools.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
LAB=$SRC/tests/lab/lab.sh
CAMSIM=$SRC/tools/camsim/camsim.py
PROBE=$1
SCOPE=${ORV_NAT_MATRIX:-subset}
STUN=198.51.100.10
SIP=198.51.100.60
KINDS=(full restricted portrestricted symmetric firewall open)
declare -A PHONE=([full]=2401 [restricted]=2402 [portrestricted]=2403 [symmetric]=2404 [firewall]=2405 [open]=2406)

. "$SRC/tests/lab/testlib.sh"
lab_require ip iptables stund dnsmasq python3 ffmpeg kamailio

# The subset: "<client> <camera> <mode>".
SUBSET=("portrestricted full 2" "portrestricted full 1" "portrestricted full 0"
        "full portrestricted 2" "restricted symmetric 2" "symmetric full 1"
        "firewall restricted 2" "open firewall 1" "portrestricted symmetric 2")

# expected <client kind> <camera kind> <mode>: "ok", or why the method cannot cover the cell.
expected() {
  local client=$1 cam=$2 mode=$3
  strict() { [ "$1" = portrestricted ] || [ "$1" = firewall ]; }
  if [ "$mode" = 0 ]; then
    echo ok
  elif [ "$cam" = symmetric ] && strict "$client"; then
    echo "camera behind symmetric NAT sends from a port no STUN answer names; the client's port-dependent filter drops it (needs a relay)"
  elif [ "$client" = symmetric ] && [ "$cam" != full ] && [ "$cam" != open ]; then
    echo "client behind symmetric NAT (STUN unusable, its public address unknown) and a camera whose NAT lets in only what it sent to: neither side's first datagram gets through (needs a relay)"
  else
    echo ok
  fi
}

selected() {
  [ "$SCOPE" = full ] && return 0
  local cell list=("${SUBSET[@]}")
  # ORV_NAT_MATRIX="client camera mode; ...": those cells only.
  [ "$SCOPE" != subset ] && IFS=';' read -ra list <<<"$SCOPE"
  for cell in "${list[@]}"; do
    read -r cell <<<"$cell"
    [ "$cell" = "$1 $2 $3" ] && return 0
  done
  return 1
}

lab_lock
WORK=$(mktemp -d /tmp/nat-matrix.XXXXXX)
cleanup() {
  "$LAB" down
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# The camera's public address as the client dials it, after forwarding its ports there.
start_camera() {
  local kind=$1 phone=${PHONE[$1]} addr pub
  local opts=(--phone "$phone" --password 1234 --require-login true --stun-server "$STUN:3478" --http-port 8080
              --scan false)
  if [ "$kind" = open ]; then
    addr=$("$LAB" addr c-open)
    mkdir -p "$WORK/cam-open"
    (umask 077 && printf '{"registrar": "%s:5060", "domain": "lab.test", "reg_password": "%s"}\n' \
      "$SIP" "$("$LAB" sip-password)" >"$WORK/cam-open/config.json")
    "$LAB" exec c-open python3 "$CAMSIM" --config "$WORK/cam-open/config.json" --ip "$addr" \
      --state-dir "$WORK/cam-open" --allow-nets 10.99.0.0/16 --allow-nets 198.51.100.0/24 \
      --allow-nets 203.0.113.0/24 "${opts[@]}" >"$WORK/cam-open.log" 2>&1 &
    for _ in $(seq 900); do [ -e "$WORK/cam-open/ready" ] && break; sleep 0.1; done
    CAM_NS=c-open
    CAM_ADDR=$addr
    CAM_TARGET=$addr
    return 0
  fi
  addr=$("$LAB" camera "$kind" "cam$kind" --registrar sip "${opts[@]}") || return 1
  CAM_NS=h-cam$kind
  CAM_ADDR=$addr
  if [ "$kind" = firewall ]; then
    "$LAB" exec r-firewall iptables -I FORWARD -i wan0 -d "$addr" -p udp --dport 5060 -j ACCEPT
    "$LAB" exec r-firewall iptables -I FORWARD -i wan0 -d "$addr" -p tcp --dport 8080 -j ACCEPT
    CAM_TARGET=$addr
  else
    "$LAB" exec "r-$kind" iptables -t nat -I PREROUTING -i wan0 -p udp --dport 5060 -j DNAT --to-destination "$addr:5060"
    "$LAB" exec "r-$kind" iptables -t nat -I PREROUTING -i wan0 -p tcp --dport 8080 -j DNAT --to-destination "$addr:8080"
    CAM_TARGET=$("$LAB" addr "r-$kind")
  fi
}

logins() {
  "$LAB" exec "$CAM_NS" python3 "$SRC/tools/camsim/camsimctl.py" "$CAM_ADDR" events 2>/dev/null |
    python3 -c 'import json, sys; print(sum(1 for e in json.load(sys.stdin).get("events", []) if e.get("kind") == "login" and e.get("ok")))' 2>/dev/null || echo 0
}

ROWS=()
for cam in "${KINDS[@]}"; do
  cells=()
  for client in "${KINDS[@]}"; do
    [ "$client" = "$cam" ] && continue  # one router of each kind: the two would share its LAN
    for mode in 1 2 0; do selected "$client" "$cam" "$mode" && cells+=("$client $mode"); done
  done
  [ ${#cells[@]} -eq 0 ] && continue
  "$LAB" up >/dev/null || exit 1
  "$LAB" sip >/dev/null || exit 1
  password=$("$LAB" sip-password)
  start_camera "$cam" || { check "camera behind $cam" down up; continue; }
  for _ in $(seq 100); do "$LAB" sip-contacts 2>/dev/null | grep -q "AoR: ${PHONE[$cam]}$" && break; sleep 0.1; done
  for cell in "${cells[@]}"; do
    read -r client mode <<<"$cell"
    want=$(expected "$client" "$cam" "$mode")
    before=$(logins)
    space=c-$client
    out=$("$LAB" exec "$space" "$PROBE" cell "$mode" "$CAM_TARGET" 5060 8080 "${PHONE[$cam]}" 1234 \
      "$("$LAB" addr "$space")" "$STUN" "$SIP" "$password" "$([ "$want" = ok ] && echo 25 || echo 12)" 2>&1)
    rc=$?
    after=$(logins)
    pictures=$(sed -n 's/^pictures \([0-9]*\) .*/\1/p' <<<"$out")
    audio=$(sed -n 's/^audio //p' <<<"$out")
    reply=$(sed -n 's/^reply //p' <<<"$out")
    told=$(grep -c '^no media through the NATs' <<<"$out")
    login=$((after - before))
    got="pictures ${pictures:-0}, audio ${audio:-0}, reply ${reply%%(*}, login $login, told $told"
    if [ "$want" = ok ]; then
      result=$([ "$rc" = 0 ] && [ "$login" -ge 1 ] && echo ok || echo FAIL)
      check "client $client, camera $cam, mode $mode" "$result" ok
    else
      if [ "${pictures:-0}" -ge 10 ]; then
        result="covered after all"
      elif [ "$told" -ge 1 ]; then
        result="not covered"
      else
        result="user not told"
      fi
      check "client $client, camera $cam, mode $mode" "$result" "not covered"
    fi
    [ "$result" = ok ] || [ "$result" = "not covered" ] || echo "$out" | sed 's/^/    /'
    ROWS+=("| $client | $cam | $mode | $result | $got |")
  done
  "$LAB" down >/dev/null
done
echo
echo "| client behind | camera behind | mode | result | seen |"
echo "|---|---|---|---|---|"
printf '%s\n' "${ROWS[@]}"
[ "$failures" -eq 0 ]
