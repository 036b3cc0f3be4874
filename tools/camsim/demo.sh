#!/bin/bash
# Four simulated cameras on 127.0.0.11 to 127.0.0.14 for the demo, plus the
# camera book and settings the client needs to show them.
#
#   tools/camsim/demo.sh DIR      writes DIR/group_list and DIR/general_config.ini,
#                                 keeps camera state and logs in DIR/camsim-<ip>/,
#                                 runs until Ctrl-C or SIGTERM.
set -u
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:-}
if [ -z "$dir" ]; then
  echo "usage: $0 DIR   (the client's working folder)" >&2
  exit 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# ip phone password model codec size fps audio name picture tone(Hz)
# Each camera shows its own test picture with its name and model drawn in, and its own tone.
cameras=(
  "127.0.0.11 1011 1111 7210 mpeg4 352x288 10 pcma Door testsrc 440"
  "127.0.0.12 1012 2222 7250 mpeg4 352x288 10 pcmu Hall smptebars 550"
  "127.0.0.13 1013 3333 7211 h263 176x144 10 g729 Yard rgbtestsrc 660"
  "127.0.0.14 1014 4444 7230 mpeg4 352x288 8 pcma PTZ mandelbrot 880"
)

book="$dir/group_list"
if [ -f "$book" ] && grep -qi '^\[Camsim Demo\]' "$book"; then
  echo "camera book $book already has the group \"Camsim Demo\"; left as it is"
else
  {
    echo "[Camsim Demo]"
    echo "added=1"
    for c in "${cameras[@]}"; do
      set -- $c
      # Phone@IP@Name@Port@Mode@Password@stun@Http Server Port
      echo "$2@$1@$9@5060@1@$3@0@8080=reserve"
    done
  } >> "$book"
  echo "camera book: group \"Camsim Demo\" written to $book"
fi
if [ ! -f "$dir/general_config.ini" ]; then
  cat > "$dir/general_config.ini" <<INI
[SIP]
SIPON=0
STUNON=0
PHONE=2001
SIPCLIENTPORT=5060
[NIC]
ETHR=lo
INI
  echo "settings: $dir/general_config.ini (loopback interface, no SIP server, no STUN)"
fi

pids=()
stop() {
  trap - INT TERM
  echo "stopping cameras"
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  exit 0
}
trap stop INT TERM

for c in "${cameras[@]}"; do
  set -- $c
  python3 "$here/camsim.py" --ip "$1" --phone "$2" --password "$3" --model "$4" \
    --codec "$5" --width "${6%x*}" --height "${6#*x}" --fps "$7" --audio "$8" \
    --http-port 8080 --state-dir "$dir/camsim-$1" \
    --pattern "${10}" --label "$9 $4" --tone-hz "${11}" \
    --mac "02:00:00:00:00:${1##*.}" 2>>"$dir/camsim-$1.err" &
  pids+=($!)
  echo "camera $2 \"$9\" ($4, $5 $6, $8, ${10}) on $1: state in $dir/camsim-$1/state.json"
done
echo "running; Ctrl-C stops all cameras"
wait
