#!/usr/bin/env bash
# Makes docs/lanseek/*.png: a namespace pair with a veth link, the camera simulator's layer-2
# responder on the far end, and lanseek_shots driving the window offscreen. Needs root.
#   lanseek/shots/make-shots.sh BUILD_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/test}
NS=orvubshot$$
STATE=$(mktemp -d /tmp/orvub-shots-XXXXXX)
cleanup() {
  [ -n "${SIM:-}" ] && kill "$SIM" 2>/dev/null && wait "$SIM" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  ip netns del "${NS}c" 2>/dev/null || true
  rm -rf "$STATE"
}
trap cleanup EXIT
ip netns add "$NS"
ip netns add "${NS}c"
ip -n "$NS" link set lo up
ip -n "${NS}c" link set lo up
ip -n "$NS" link add pc0 type veth peer name cam0 netns "${NS}c"
ip -n "$NS" addr add 10.231.1.1/24 dev pc0
ip -n "${NS}c" addr add 10.231.1.2/24 dev cam0
ip -n "$NS" link set pc0 up
ip -n "${NS}c" link set cam0 up
ip netns exec "${NS}c" python3 "$ROOT/tools/camsim/camsim.py" --ip 10.231.1.2 --state-dir "$STATE" \
  --l2-interface cam0 --mac 02:00:00:00:72:10 --http-port 0 --allow-nets 10.231.1.0/24 >/dev/null 2>&1 &
SIM=$!
for _ in $(seq 600); do [ -e "$STATE/ready" ] && break; sleep 0.1; done
mkdir -p "$ROOT/docs/lanseek"
ORV_REGISTRY_FILE=$STATE/registry.ini QT_QPA_PLATFORM=offscreen \
  ip netns exec "$NS" "$BUILD/lanseek/lanseek_shots" "$ROOT/docs/lanseek" 020000007210
