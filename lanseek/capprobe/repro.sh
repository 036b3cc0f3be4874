#!/usr/bin/env bash
# Shows why lanseek must not carry file capabilities: a Qt program with capabilities still loads
# plugins named by the environment (Qt refuses only setuid programs), so any local user who may
# run it runs code of their own with those capabilities.
#
#   repro.sh PROGRAM [CAPS]     (root; CAPS default "cap_net_raw,cap_net_admin=eip", "" for none)
#
# Builds capprobe.cpp as a Qt platform plugin, copies PROGRAM (any Qt program, e.g.
# build/test/lanseek/lanseek) to a scratch folder, gives the copy CAPS, runs it as "nobody" with
# QT_QPA_PLATFORM=capprobe and prints the effective capabilities the plugin ran with.
# CapEff 0000000000003000 = CAP_NET_ADMIN and CAP_NET_RAW in the hands of the plugin.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prog=$(realpath "$1")
caps=${2-cap_net_raw,cap_net_admin=eip}
work=$(mktemp -d /tmp/capprobe-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/plugins" "$work/out"
chmod 755 "$work"
chmod 777 "$work/out"
/usr/lib/qt6/libexec/moc -I"$here" "$here/capprobe.cpp" -o "$work/capprobe.moc"
g++ -fPIC -shared -I"$work" -I"$here" $(pkg-config --cflags Qt6Core) "$here/capprobe.cpp" \
    -o "$work/plugins/libcapprobe.so" $(pkg-config --libs Qt6Core)
cp "$prog" "$work/program"
[ -n "$caps" ] && setcap "$caps" "$work/program"
echo "program capabilities: $(getcap "$work/program" || true)"
setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env QT_QPA_PLATFORM_PLUGIN_PATH="$work/plugins" QT_QPA_PLATFORM=capprobe CAPPROBE_OUT="$work/out/result" \
    "$work/program" || true
echo "the plugin ran with:"
cat "$work/out/result"
