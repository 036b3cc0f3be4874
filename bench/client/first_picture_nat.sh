#!/usr/bin/env bash
# Refresh to first picture behind NAT, in the network lab (tests/lab/lab.sh):
#   first_picture_nat.sh <bench_client_first_picture> [rounds]
# The client runs in orvlab-c-portrestricted (port-restricted router) with STUN on the lab's
# stund and an account on the lab's Kamailio; the camera is camsim behind the full-cone router
# (MPEG-4 CIF at 10 fps, key frame every 10 pictures, streaming all the time), with the lab's
# STUN server, registered with Kamailio. The book has it in mode 2 (through the SIP server) with
# its NAT flag set. Needs root (network namespaces): prints "skipped (needs root)" otherwise.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
LAB=$SRC/tests/lab/lab.sh
BENCH=$1
ROUNDS=${2:-8}
PHONE=2501
PASSWORD=1234
GOP=10

if [ "$(id -u)" != 0 ]; then
  echo "skipped (needs root)"
  exit 0
fi
for tool in ip iptables stund dnsmasq kamailio ffmpeg python3; do
  command -v "$tool" >/dev/null || { echo "skipped ($tool missing)"; exit 0; }
done

. "$SRC/tests/lab/testlib.sh"
lab_lock
SECRET=$(mktemp /tmp/first-picture-nat.XXXXXX)  # mode 0600: the lab's SIP password for the client
cleanup() {
  "$LAB" down >/dev/null 2>&1
  rm -f "$SECRET"
}
trap cleanup EXIT INT TERM

"$LAB" up >/dev/null || exit 1
"$LAB" sip >/dev/null || exit 1
"$LAB" sip-password >"$SECRET" || exit 1
stun=$("$LAB" addr stun)
"$LAB" camera full benchcam --registrar sip --phone "$PHONE" --password "$PASSWORD" --live-stream on \
  --gop "$GOP" --fps 10 --stun-server "$stun:3478" --http-port 0 --scan false >/dev/null || exit 1
registered=0
for _ in $(seq 100); do
  "$LAB" sip-contacts 2>/dev/null | grep -q "AoR: $PHONE\$" && { registered=1; break; }
  sleep 0.1
done
[ "$registered" = 1 ] || { echo "the camera did not register with the lab's SIP server" >&2; exit 1; }
"$LAB" exec c-portrestricted "$BENCH" nat "$("$LAB" addr c-portrestricted)" "$("$LAB" addr sip)" "$SECRET" "$stun" \
  "$PHONE" "$PASSWORD" "$GOP" "$ROUNDS"
