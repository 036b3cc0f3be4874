#!/usr/bin/env bash
# Lab tests: test_lab.sh nat|dns|updown <netlab_probe>. Builds the lab, runs the check and tears
# the lab down again whatever happens. Exit 77 (skipped) without root or without the tools.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
LAB=$HERE/lab.sh
MODE=$1
PROBE=$2

. "$HERE/testlib.sh"
lab_require ip iptables stund stun dnsmasq

lab_lock
trap '"$LAB" down' EXIT INT TERM
"$LAB" up || exit 1

case $MODE in
  nat)
    # kind : our NatType : words expected in the Debian stun client's verdict
    cases="full:0:Independent_Mapping,_Independent_Filter
restricted:1:Independent_Mapping
portrestricted:2:Independent_Mapping,_Port_Dependent_Filter
symmetric:3:Dependent_Mapping
sym1ip:2:Dependent_Mapping
onlyone:6:Independent_Mapping
firewall:7:Firewall
blocked:5:Blocked
open:4:Open"
    printf '%-16s %-6s %-24s %s\n' path ours mapped "stun client"
    for c in $cases; do
      kind=${c%%:*}
      rest=${c#*:}
      want=${rest%%:*}
      words=${rest#*:}
      words=${words//_/ }
      local_ip=$("$LAB" addr "c-$kind")
      ours=$("$LAB" exec "c-$kind" "$PROBE" nat 198.51.100.10 3478 "$local_ip" 100)
      theirs=$("$LAB" exec "c-$kind" stun 198.51.100.10 2>&1 | sed -n 's/^Primary: //p' | tr -d '\t')
      type=$(sed -n 's/^type=\([0-9]*\).*/\1/p' <<<"$ours")
      mapped=$(sed -n 's/.*mapped=//p' <<<"$ours")
      printf '%-16s %-6s %-24s %s\n' "$kind" "$type" "$mapped" "$theirs"
      check "$kind: our type" "$type" "$want"
      case $theirs in
        *"$words"*) check "$kind: stun client" yes yes ;;
        *) check "$kind: stun client says '$words'" "$theirs" "$words" ;;
      esac
      # Behind a NAT the mapped address is the router's public one.
      case $kind in
        full | restricted | portrestricted | sym1ip | onlyone | symmetric)
          check "$kind: mapped address" "${mapped%%:*}" "$("$LAB" addr "r-$kind")" ;;
        *) check "$kind: no mapped address" "$mapped" "0.0.0.0:0" ;;
      esac
    done
    # The public address of one socket, from behind the port-restricted NAT and from a blocked path.
    q=$("$LAB" exec c-portrestricted "$PROBE" quick 198.51.100.10 3478 "$("$LAB" addr c-portrestricted)" 50)
    check "quick detection behind NAT" "$(sed 's/mapped=\([0-9.]*\):.*/\1/' <<<"$q")" "answered=1 198.51.100.23"
    q=$("$LAB" exec c-blocked "$PROBE" quick 198.51.100.10 3478 "$("$LAB" addr c-blocked)" 20)
    check "quick detection on a blocked path" "$q" "answered=0 mapped=0.0.0.0:0"
    ;;
  dns)
    # The namespace's resolv.conf names the lab's dnsmasq, so targets resolve through it as well.
    out=$("$LAB" exec c-full "$PROBE" srv 198.51.100.53 _stun._udp.lab.test)
    check "SRV through the NAT" "$out" "rc=0 target=stun.lab.test addr=198.51.100.10 port=3478"
    out=$("$LAB" exec c-full "$PROBE" srv 198.51.100.53 _stun lab.test)
    check "name without dot gets the domain" "$out" "rc=0 target=stun2.lab.test addr=198.51.100.11 port=3479"
    out=$("$LAB" exec c-open "$PROBE" srv 198.51.100.53 _sip._udp.lab.test)
    check "unknown service (NXDOMAIN)" "$out" "rc=-2 target= addr=0.0.0.0 port=0"
    out=$("$LAB" exec c-blocked "$PROBE" srv 198.51.100.53 _stun._udp.lab.test)
    check "DNS over a blocked path" "${out%% *}" "rc=-2"
    ;;
  updown)
    n=$(ip netns list | grep -c '^orvlab-')
    check "namespaces after up" "$([ "$n" -ge 19 ] && echo many)" many
    host=$("$LAB" add-host portrestricted cam1)
    check "extra host behind a NAT" "$host" "10.99.3.10"
    out=$("$LAB" exec h-cam1 "$PROBE" quick 198.51.100.10 3478 "$host" 50)
    check "extra host reaches the STUN server" "$(sed 's/mapped=\([0-9.]*\):.*/\1/' <<<"$out")" "answered=1 198.51.100.23"
    # The lab's own daemons: the pids it recorded and every process in its namespaces (other
    # tests run stund and dnsmasq of their own at the same time; those are not ours to count).
    ours=$(cat /run/orvlab/*.pid 2>/dev/null
      for space in $(ip netns list | awk '{print $1}' | grep '^orvlab-'); do ip netns pids "$space"; done)
    check "lab daemons recorded" "$([ -n "$ours" ] && echo yes)" yes
    "$LAB" down
    check "namespaces after down" "$(ip netns list | grep -c '^orvlab-')" 0
    check "resolv.conf copies after down" "$(ls -d /etc/netns/orvlab-* 2>/dev/null | wc -l)" 0
    alive=0
    for pid in $ours; do kill -0 "$pid" 2>/dev/null && alive=$((alive + 1)); done
    check "lab daemons after down" "$alive" 0
    ;;
  *)
    echo "unknown mode $MODE"
    exit 2
    ;;
esac
[ "$failures" = 0 ]
