#!/usr/bin/env python3
"""Send one request to a camera's control interface and print the answer.

  camsimctl.py 127.0.0.11 state
  camsimctl.py 127.0.0.11 event kind=attention_on
  camsimctl.py 127.0.0.11 rtp drop=0.1 reorder=0.05
  camsimctl.py --socket /tmp/cam1.sock calls
"""
import argparse
import json
import socket
import sys


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("address", nargs="?", help="the camera's IP address (TCP control port)")
    p.add_argument("cmd")
    p.add_argument("args", nargs="*", help="key=value; values are read as JSON when they parse")
    p.add_argument("--port", type=int, default=7210)
    p.add_argument("--socket", help="Unix control socket instead of TCP")
    a = p.parse_args()
    req = {"cmd": a.cmd}
    for kv in a.args:
        k, sep, v = kv.partition("=")
        if not sep:
            p.error("arguments are key=value")
        try:
            req[k] = json.loads(v)
        except ValueError:
            req[k] = v
    if a.socket:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(a.socket)
    elif a.address:
        s = socket.create_connection((a.address, a.port), timeout=10)
    else:
        p.error("give the camera's address or --socket")
    with s, s.makefile("rwb") as f:
        f.write((json.dumps(req) + "\n").encode())
        f.flush()
        ans = json.loads(f.readline())
    print(json.dumps(ans, indent=1))
    return 0 if ans.get("ok") else 1


if __name__ == "__main__":
    sys.exit(main())
