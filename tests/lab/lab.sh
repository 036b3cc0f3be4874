#!/usr/bin/env bash
# Network lab: network namespaces joined by veth pairs and one bridge, with NAT routers of every
# kind, a STUN server with two addresses and two ports, and a DNS server with SRV records.
# Everything lives in namespaces named orvlab-*; nothing is routed out of the machine.
#
#   lab.sh up                       build the lab (tears down a previous one first)
#   lab.sh down                     remove everything the lab created
#   lab.sh status                   list the lab's namespaces and processes
#   lab.sh exec <ns> <cmd...>       run a command in orvlab-<ns> (with the lab's resolv.conf)
#   lab.sh add-host <kind> <name>   add a host orvlab-h-<name> behind router <kind> (cameras,
#                                   registrar peers); prints its address
#   lab.sh addr <ns>                print the main address of orvlab-<ns>
#   lab.sh sip                      start Kamailio (registrar, proxy) on the public segment
#   lab.sh sip-password             print the lab's SIP password (every user has it)
#   lab.sh sip-contacts             list the registered contacts
#   lab.sh camera <kind> <name> [camsim options...]
#                                   run a simulated camera orvlab-h-<name> behind router <kind>
#                                   (inbound translation of the router then points at it);
#                                   prints its address. --registrar sip registers it with
#                                   Kamailio as its phone number with the lab's password
#   lab.sh drop-probes <kind>       router <kind> drops the 4-byte address probes (and their
#                                   12-byte replies) of peer-to-peer set-up; pass-probes undoes it
#
# "Public" side: 198.51.100.0/24 on the bridge in orvlab-wan. Private sides: 10.99.<n>.0/24.
# Needs root, iproute2, iptables, stund (stun-server) and dnsmasq.
set -euo pipefail

PREFIX=orvlab
STATE=/run/orvlab
STUN1=198.51.100.10
STUN2=198.51.100.11
DNS=198.51.100.53
DOMAIN=lab.test

# kind  index  public address(es)   (the client of a kind is orvlab-c-<kind> at 10.99.<index>.2)
KINDS=(full restricted portrestricted symmetric sym1ip onlyone firewall blocked)
declare -A INDEX=([full]=1 [restricted]=2 [portrestricted]=3 [symmetric]=4 [sym1ip]=5 [onlyone]=6 [firewall]=7 [blocked]=8)
declare -A PUB=([full]=198.51.100.21 [restricted]=198.51.100.22 [portrestricted]=198.51.100.23
                [symmetric]=198.51.100.24 [sym1ip]=198.51.100.25 [onlyone]=198.51.100.26
                [firewall]=198.51.100.27 [blocked]=198.51.100.28)
SYM_PUB2=198.51.100.34     # the symmetric router's second public address
SIP_ADDR=198.51.100.60     # Kamailio (lab.sh sip)
OPEN_ADDR=198.51.100.40    # orvlab-c-open sits on the public segment itself
FW_NET=203.0.113           # the firewall's inside network: public addresses, routed, not translated

ns() { ip netns exec "$PREFIX-$1" "${@:2}"; }

die() {
  echo "lab: $*" >&2
  exit 1
}

need_root() { [ "$(id -u)" = 0 ] || die "needs root"; }

# Joins namespace $1 to the bridge with interface $2 inside it; the bridge end is named $3.
to_bridge() {
  ip link add "$3" type veth peer name "$2" netns "$PREFIX-$1"
  ip link set "$3" netns "$PREFIX-wan"
  ns wan ip link set "$3" master br0 up
  ns "$1" ip link set "$2" up
}

new_ns() {
  ip netns add "$PREFIX-$1"
  ns "$1" ip link set lo up
  mkdir -p "/etc/netns/$PREFIX-$1"
  printf 'nameserver %s\nsearch %s\n' "$DNS" "$DOMAIN" >"/etc/netns/$PREFIX-$1/resolv.conf"
}

# Runs a daemon in a namespace and remembers its pid for teardown.
spawn() {
  local name=$1 space=$2
  shift 2
  ip netns exec "$PREFIX-$space" "$@" >"$STATE/$name.log" 2>&1 9>&- &
  echo $! >"$STATE/$name.pid"
}

router() {
  local kind=$1 n=${INDEX[$1]} pub=${PUB[$1]}
  new_ns "r-$kind"
  to_bridge "r-$kind" wan0 "w-$n"
  ns "r-$kind" ip addr add "$pub/24" dev wan0
  ns "r-$kind" sysctl -qw net.ipv4.ip_forward=1
  ip link add lan0 netns "$PREFIX-r-$kind" type veth peer name lan0 netns "$PREFIX-c-$kind"
  ns "r-$kind" ip link set lan0 up
  ns "c-$kind" ip link set lan0 up
  local inside
  if [ "$kind" = firewall ]; then
    inside=$FW_NET
  else
    inside=10.99.$n
  fi
  ns "r-$kind" ip addr add "$inside.1/24" dev lan0
  ns "c-$kind" ip addr add "$inside.2/24" dev lan0
  ns "c-$kind" ip route add default via "$inside.1"
  local ipt=(ip netns exec "$PREFIX-r-$kind" iptables)
  # Unsolicited datagrams to the router itself are dropped, as a home router does: answered with
  # an ICMP error they would leave a connection-tracking entry behind that makes the router map
  # the next outgoing flow of that address pair to another port.
  "${ipt[@]}" -A INPUT -i wan0 -p udp -j DROP
  case $kind in
    full) # endpoint-independent mapping and filtering: every inbound datagram goes to the client
      "${ipt[@]}" -t nat -A POSTROUTING -o wan0 -j SNAT --to-source "$pub"
      "${ipt[@]}" -t nat -A PREROUTING -i wan0 -p udp -j DNAT --to-destination "$inside.2"
      ;;
    restricted) # inbound from any port of an address the client has sent to
      "${ipt[@]}" -t nat -A POSTROUTING -o wan0 -j SNAT --to-source "$pub"
      "${ipt[@]}" -A FORWARD -i lan0 -o wan0 -m recent --name orvpeers --rdest --set -j ACCEPT
      "${ipt[@]}" -t nat -A PREROUTING -i wan0 -p udp -m recent --name orvpeers --rsource --rcheck \
        -j DNAT --to-destination "$inside.2"
      ;;
    portrestricted) # conntrack alone: only the exact address and port answer
      "${ipt[@]}" -t nat -A POSTROUTING -o wan0 -j SNAT --to-source "$pub"
      ;;
    symmetric) # a new mapping per destination: another public address (and a random port)
      ns "r-$kind" ip addr add "$SYM_PUB2/24" dev wan0
      "${ipt[@]}" -t nat -A POSTROUTING -o wan0 -d "$STUN2" -j SNAT --to-source "$SYM_PUB2" --random-fully
      "${ipt[@]}" -t nat -A POSTROUTING -o wan0 -j SNAT --to-source "$pub" --random-fully
      ;;
    sym1ip) # a new port per destination, one public address
      "${ipt[@]}" -t nat -A POSTROUTING -o wan0 -j MASQUERADE --random-fully
      ;;
    onlyone) # the server's second address cannot be reached from here
      "${ipt[@]}" -t nat -A POSTROUTING -o wan0 -j SNAT --to-source "$pub"
      "${ipt[@]}" -A FORWARD -d "$STUN2" -j DROP
      "${ipt[@]}" -A FORWARD -s "$STUN2" -j DROP
      ;;
    firewall) # no translation; only answers to what went out come in
      "${ipt[@]}" -A FORWARD -i lan0 -j ACCEPT
      "${ipt[@]}" -A FORWARD -i wan0 -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
      "${ipt[@]}" -A FORWARD -i wan0 -j DROP
      ;;
    blocked) # UDP does not pass
      "${ipt[@]}" -t nat -A POSTROUTING -o wan0 -j SNAT --to-source "$pub"
      "${ipt[@]}" -A FORWARD -p udp -j DROP
      ;;
  esac
}

up() {
  need_root
  down >/dev/null 2>&1 || true
  mkdir -p "$STATE"
  new_ns wan
  ns wan ip link add br0 type bridge
  ns wan ip link set br0 up

  new_ns stun
  to_bridge stun wan0 w-stun
  ns stun ip addr add "$STUN1/24" dev wan0
  ns stun ip addr add "$STUN2/24" dev wan0
  ns stun ip route add "$FW_NET.0/24" via "${PUB[firewall]}"

  new_ns dns
  to_bridge dns wan0 w-dns
  ns dns ip addr add "$DNS/24" dev wan0

  new_ns c-open
  to_bridge c-open wan0 w-open
  ns c-open ip addr add "$OPEN_ADDR/24" dev wan0

  for kind in "${KINDS[@]}"; do
    new_ns "c-$kind"
    router "$kind"
  done
  # The firewall's inside network is public and routed: the public side knows the way there.
  ns c-open ip route add "$FW_NET.0/24" via "${PUB[firewall]}"
  for kind in "${KINDS[@]}"; do
    [ "$kind" = firewall ] || ns "r-$kind" ip route add "$FW_NET.0/24" via "${PUB[firewall]}"
  done

  spawn stund stun stund -h "$STUN1" -a "$STUN2" -p 3478 -o 3479
  spawn dnsmasq dns dnsmasq --keep-in-foreground --no-resolv --no-hosts --conf-file=/dev/null \
    --listen-address="$DNS" --bind-interfaces --pid-file= --user=root --local="/$DOMAIN/" \
    --srv-host="_stun._udp.$DOMAIN,stun.$DOMAIN,3478,10,10" \
    --srv-host="_stun.$DOMAIN,stun2.$DOMAIN,3479,10,10" --host-record="stun.$DOMAIN,$STUN1" --host-record="stun2.$DOMAIN,$STUN2" --log-queries \
    --log-facility=-
  # Wait until both answer on their sockets.
  for _ in $(seq 50); do
    if ns stun ss -lun | grep -q "$STUN1:3478" && ns dns ss -lun | grep -q "$DNS:53"; then
      return 0
    fi
    sleep 0.1
  done
  die "stund or dnsmasq did not start (see $STATE/*.log)"
}

down() {
  local pids=()
  if [ -d "$STATE" ]; then
    for p in "$STATE"/*.pid; do
      [ -e "$p" ] && pids+=("$(cat "$p")")
    done
  fi
  local spaces
  spaces=$(ip netns list | awk '{print $1}' | grep "^$PREFIX-" || true)
  for space in $spaces; do
    pids+=($(ip netns pids "$space" 2>/dev/null))
  done
  [ ${#pids[@]} -gt 0 ] && { kill "${pids[@]}" 2>/dev/null || true; }
  # Daemons are gone when down returns: wait for them, then force what is left.
  for _ in $(seq 30); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for space in $spaces; do
    ip netns del "$space" 2>/dev/null || true
    rm -rf "/etc/netns/$space"
  done
  rm -rf "$STATE"
  return 0
}

status() {
  ip netns list | grep "^$PREFIX-" || echo "lab is down"
  if [ -d "$STATE" ]; then
    for p in "$STATE"/*.pid; do
      [ -e "$p" ] && echo "$(basename "$p" .pid): pid $(cat "$p")"
    done
  fi
}

addr() {
  case $1 in
    stun) echo "$STUN1" ;;
    sip) echo "$SIP_ADDR" ;;
    dns) echo "$DNS" ;;
    c-open) echo "$OPEN_ADDR" ;;
    c-firewall) echo "$FW_NET.2" ;;
    c-*) echo "10.99.${INDEX[${1#c-}]}.2" ;;
    r-*) echo "${PUB[${1#r-}]}" ;;
    h-*) cat "$STATE/$1.addr" ;;
    *) die "no address for $1" ;;
  esac
}

# A further host behind a router, for simulated cameras and SIP peers.
add_host() {
  local kind=$1 name=$2 exposed=${3:-} n=${INDEX[$1]:-}
  [ -n "$n" ] || die "unknown router kind $kind"
  local count
  count=$(find "$STATE" -name 'h-*.addr' | wc -l)
  local host=$((10 + count))
  local inside=10.99.$n
  [ "$kind" = firewall ] && inside=$FW_NET
  new_ns "h-$name"
  ns "r-$kind" ip link add "l$host" type veth peer name lan0 netns "$PREFIX-h-$name"
  # The router's inside becomes a bridge so that the client and the hosts share it.
  if ! ns "r-$kind" ip link show br-lan >/dev/null 2>&1; then
    ns "r-$kind" ip link add br-lan type bridge
    ns "r-$kind" ip addr del "$inside.1/24" dev lan0
    ns "r-$kind" ip link set lan0 master br-lan
    ns "r-$kind" ip addr add "$inside.1/24" dev br-lan
    ns "r-$kind" ip link set br-lan up
    [ -z "$exposed" ] && ns "r-$kind" iptables -t nat -L PREROUTING -n | grep -q DNAT &&
      echo "lab: note: inbound translation of $kind still points at its client" >&2
  fi
  ns "r-$kind" ip link set "l$host" master br-lan up
  ns "h-$name" ip link set lan0 up
  ns "h-$name" ip addr add "$inside.$host/24" dev lan0
  ns "h-$name" ip route add default via "$inside.1"
  echo "$inside.$host" >"$STATE/h-$name.addr"
  echo "$inside.$host"
}

sip_password() {
  [ -s "$STATE/sip.password" ] || die "the SIP server is not running (lab.sh sip)"
  cat "$STATE/sip.password"
}

# Kamailio on the public segment. The password is LAB_SIP_PASSWORD or a fresh random one, kept
# in the state folder (mode 0600) for the tests.
sip() {
  need_root
  [ -d "$STATE" ] || die "the lab is down"
  command -v kamailio >/dev/null || die "kamailio is not installed"
  local here password
  here=$(cd "$(dirname "$0")" && pwd)
  password=${LAB_SIP_PASSWORD:-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')}
  [[ $password =~ ^[A-Za-z0-9._-]+$ ]] || die "LAB_SIP_PASSWORD: letters, digits, '.', '_', '-' only"
  (umask 077 && printf '%s\n' "$password" >"$STATE/sip.password")
  mkdir -p "$STATE/kamailio"
  (umask 077 && sed -e "s/LAB_SIP_ADDR/$SIP_ADDR/g" -e "s/LAB_SIP_PASSWORD/$password/g" \
    -e "s|LAB_STATE_DIR|$STATE|g" "$here/kamailio.cfg" >"$STATE/kamailio.cfg")
  if ! ip netns list | grep -q "^$PREFIX-sip\b"; then
    new_ns sip
    to_bridge sip wan0 w-sip
    ns sip ip addr add "$SIP_ADDR/24" dev wan0
    ns sip ip route add "$FW_NET.0/24" via "${PUB[firewall]}"
  fi
  spawn kamailio sip kamailio -f "$STATE/kamailio.cfg" -n 1 -D -E -Y "$STATE/kamailio"
  for _ in $(seq 50); do
    ns sip ss -lun | grep -q "$SIP_ADDR:5060" && return 0
    sleep 0.1
  done
  die "kamailio did not start (see $STATE/kamailio.log)"
}

sip_contacts() {
  [ -S "$STATE/kamailio.ctl" ] || die "the SIP server is not running (lab.sh sip)"
  kamcmd -s "unix:$STATE/kamailio.ctl" ul.dump brief
}

# The router's inbound translation (full, restricted) goes to another inside address. Each DNAT
# rule is replaced by its number (deleting a rule with a "recent" match by its text fails).
expose() {
  local kind=$1 addr=$2 rule num=0
  local words
  ns "r-$kind" iptables -t nat -S PREROUTING | { grep -- '^-A ' || true; } | while read -r rule; do
    num=$((num + 1))
    case $rule in *"-j DNAT"*) ;; *) continue ;; esac
    # The rule is a list of words as iptables printed them.
    local spec="${rule#-A PREROUTING }"
    read -ra words <<<"${spec% --to-destination *} --to-destination $addr"
    ns "r-$kind" iptables -t nat -R PREROUTING "$num" "${words[@]}"
  done
}

# A simulated camera behind a router. Extra options go to camsim; "--registrar sip" becomes the
# lab's Kamailio with the lab's password.
camera() {
  need_root
  local kind=$1 name=$2
  shift 2
  local here addr dir
  here=$(cd "$(dirname "$0")" && pwd)
  addr=$(add_host "$kind" "$name" exposed) || exit 1
  expose "$kind" "$addr"
  dir=$STATE/cam-$name
  mkdir -p "$dir"
  local args=() register=0
  while [ $# -gt 0 ]; do
    if [ "$1" = --registrar ] && [ "${2:-}" = sip ]; then
      register=1
      shift 2
      continue
    fi
    args+=("$1")
    shift
  done
  if [ "$register" = 1 ]; then
    # The password goes in a file of mode 0600, not on the command line.
    (umask 077 && printf '{"registrar": "%s:5060", "domain": "lab.test", "reg_password": "%s"}\n' \
      "$SIP_ADDR" "$(sip_password)" >"$dir/config.json")
    args=(--config "$dir/config.json" "${args[@]}")
  fi
  spawn "cam-$name" "h-$name" python3 "$here/../../tools/camsim/camsim.py" --ip "$addr" --state-dir "$dir" \
    --allow-nets 127.0.0.0/8 --allow-nets 10.99.0.0/16 --allow-nets 198.51.100.0/24 \
    --allow-nets "$FW_NET.0/24" "${args[@]}"
  # The first start of a picture configuration makes its clip with ffmpeg first.
  for _ in $(seq 900); do
    [ -s "$dir/ready" ] && { echo "$addr"; return 0; }
    kill -0 "$(cat "$STATE/cam-$name.pid")" 2>/dev/null || break
    sleep 0.1
  done
  die "camera $name did not start (see $STATE/cam-$name.log)"
}

# Address probes are UDP datagrams of 4 bytes (IP length 32), their replies 12 bytes (40).
probe_rules() {
  local op=$1 kind=$2
  [ -n "${INDEX[$kind]:-}" ] || die "unknown router kind $kind"
  for len in 32 40; do
    ns "r-$kind" iptables "$op" FORWARD -p udp -m length --length "$len" -j DROP
  done
}

cmd=${1:-}
shift || true
case $cmd in
  up) up ;;
  down) down ;;
  status) status ;;
  exec) need_root; space=$1; shift; ns "$space" "$@" ;;
  add-host) need_root; add_host "$@" ;;
  addr) addr "$1" ;;
  sip) sip ;;
  sip-password) sip_password ;;
  sip-contacts) sip_contacts ;;
  camera) camera "$@" ;;
  drop-probes) need_root; probe_rules -I "$1" ;;
  pass-probes) need_root; probe_rules -D "$1" ;;
  *) sed -n '2,25p' "$0"; exit 2 ;;
esac
