#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for SECONDS (default 600), or only the
# harnesses named on the command line. Corpora live in tests/fuzz/corpus-<name> (not committed);
# seeds in tests/fuzz/seeds/<name> are copied in first.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SECONDS_EACH=${SECONDS_EACH:-600}
BUILD=$ROOT/build/fuzz
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DORV_FUZZ=ON -DORV_GUI=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$(nproc)"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for b in "$BUILD"/tests/fuzz/fuzz_*; do names+=("$(basename "$b")"); done
fi
for n in "${names[@]}"; do
  corpus=$ROOT/tests/fuzz/corpus-$n
  mkdir -p "$corpus"
  [ -d "$ROOT/tests/fuzz/seeds/$n" ] && cp -n "$ROOT/tests/fuzz/seeds/$n"/* "$corpus"/ 2>/dev/null || true
  echo "== $n for ${SECONDS_EACH}s"
  "$BUILD/tests/fuzz/$n" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -artifact_prefix="$ROOT/tests/fuzz/crash-$n-" "$corpus"
done
