#!/usr/bin/env python3
"""Ending the shipped program from outside: SIGTERM, SIGINT, SIGHUP and a lost X display each end
orvane the way File > Exit does. A simulated camera (127.0.6.10) is called and subscribed; after
the client ends, the camera has seen its BYE and its unsubscription, the client ended without a
crash (no sanitizer report, no fatal signal) and with status 0 (signals) or 1 (lost display).

    test_exit.py <orvane> <camsim.py> [case...]     cases: term int hup display

Exit 77 (skipped) without Xvfb."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client_program"))
from client_program import (camera_ready, end_processes, free_udp_port, report, start_camera,  # noqa: E402
                            start_xvfb, wait_for, write_client_folder)

CAM_IP, CAM_PHONE, CAM_PASSWORD = "127.0.6.10", "1610", "6161"
CASES = {"term": signal.SIGTERM, "int": signal.SIGINT, "hup": signal.SIGHUP, "display": None}
CRASH_MARKS = ("Segmentation fault", "AddressSanitizer", "runtime error:", "terminate called",
               "LeakSanitizer", "Aborted")


def control(cmd):
    with socket.create_connection((CAM_IP, 7210), timeout=5) as s:
        s.sendall((json.dumps({"cmd": cmd}) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


def run_case(name, orvane, work, failures):
    client = os.path.join(work, "client-" + name)
    write_client_folder(client, "Exit", [(CAM_IP, CAM_PHONE, CAM_PASSWORD)], "2610", free_udp_port())
    runtime = os.path.join(work, "run-" + name)
    os.makedirs(runtime, mode=0o700)
    xvfb, display = start_xvfb()
    if display is None:
        xvfb.kill()
        xvfb.wait()
        failures.append("%s: Xvfb did not start" % name)
        return
    env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="xcb",
               LSAN_OPTIONS="suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp"))
    log_path = os.path.join(work, "orvane-%s.log" % name)
    with open(log_path, "w") as log:
        orv = subprocess.Popen([orvane, "-C", client, "--loopback", "--group", "Exit", "--no-tray"], env=env,
                               stdout=log, stderr=subprocess.STDOUT)
    try:
        def live():
            calls = control("calls")["calls"]
            subs = control("subscriptions")["subscriptions"]
            return any(c["state"] == "confirmed" for c in calls) and len(subs) > 0
        if not wait_for(live, 60):
            failures.append("%s: the camera was not called and subscribed" % name)
            return
        sig = CASES[name]
        if sig is None:
            xvfb.kill()                     # the display goes away under the running client
        else:
            orv.send_signal(sig)
        try:
            code = orv.wait(60)
        except subprocess.TimeoutExpired:
            failures.append("%s: orvane did not end" % name)
            return
        want = 1 if sig is None else 0
        if code != want:
            failures.append("%s: orvane ended with %s, want %d" % (name, code, want))
        with open(log_path, errors="replace") as f:
            out = f.read()
        for mark in CRASH_MARKS:
            if mark in out:
                failures.append("%s: the output says %r" % (name, mark))
        if not wait_for(lambda: not control("calls")["calls"], 10):
            failures.append("%s: the camera's call was not ended" % name)
        if not wait_for(lambda: not control("subscriptions")["subscriptions"], 10):
            failures.append("%s: the camera's subscription was not released" % name)
        print("%-8s status %s" % (name, code))
    finally:
        for p in (orv, xvfb):
            if p.poll() is None:
                p.kill()
                p.wait()
        if any(f.startswith(name + ":") for f in failures):
            with open(log_path, errors="replace") as f:
                text = f.read()
            # The first report names the fault; the end shows how the run ended.
            first = min([i for i in (text.find("==ERROR"), text.find("runtime error:")) if i >= 0] or [len(text)])
            print("orvane log of %s:\n%s\n...\n%s" % (name, text[first:first + 6000], text[-1500:]))


def main():
    orvane, camsim = sys.argv[1], sys.argv[2]
    names = sys.argv[3:] or list(CASES)
    if not shutil.which("Xvfb"):
        print("skipped: Xvfb missing")
        return 77
    work = tempfile.mkdtemp(prefix="orvane-exit-")
    failures = []
    cam = None
    try:
        d = os.path.join(work, "cam")
        cam = start_camera(camsim, CAM_IP, CAM_PHONE, CAM_PASSWORD, d, ["--model", "7250"])
        if not camera_ready(d):
            print("the camera did not come up")
            return 1
        for name in names:
            run_case(name, orvane, work, failures)
    finally:
        if cam:
            end_processes([cam])
        if os.environ.get("ORV_KEEP"):
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
