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
import time

CAM_IP, CAM_PHONE, CAM_PASSWORD = "127.0.6.10", "1610", "6161"
CASES = {"term": signal.SIGTERM, "int": signal.SIGINT, "hup": signal.SIGHUP, "display": None}
CRASH_MARKS = ("Segmentation fault", "AddressSanitizer", "runtime error:", "terminate called",
               "LeakSanitizer", "Aborted")


def wait_for(pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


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


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb():
    rfd, wfd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1024x720x24", "-nolisten", "tcp"],
                            pass_fds=(wfd,), stderr=subprocess.DEVNULL)
    os.close(wfd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(rfd, 16)
        if not chunk:
            break
        number += chunk
    os.close(rfd)
    return xvfb, ":" + number.decode().strip()


def run_case(name, orvane, work, failures):
    client = os.path.join(work, "client-" + name)
    os.makedirs(client)
    with open(os.path.join(client, "group_list"), "w") as f:
        f.write("[Exit]\nadded=1\n%s@%s@Cam@5060@1@%s@0@8080=reserve\n" % (CAM_PHONE, CAM_IP, CAM_PASSWORD))
    with open(os.path.join(client, "general_config.ini"), "w") as f:
        f.write("[SIP]\nSIPON=0\nSTUNON=0\nPHONE=2610\nSIPCLIENTPORT=%d\n[NIC]\nETHR=lo\n" % free_udp_port())
    runtime = os.path.join(work, "run-" + name)
    os.makedirs(runtime, mode=0o700)
    xvfb, display = start_xvfb()
    if display == ":":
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
        os.makedirs(d)
        with open(os.path.join(d, "out.log"), "w") as out:
            cam = subprocess.Popen(["python3", camsim, "--ip", CAM_IP, "--phone", CAM_PHONE, "--password",
                                    CAM_PASSWORD, "--state-dir", d, "--http-port", "0", "--scan", "off",
                                    "--model", "7250"], stdout=out, stderr=subprocess.STDOUT)
        if not wait_for(lambda: os.path.exists(os.path.join(d, "ready")), 120):
            print("the camera did not come up")
            return 1
        for name in names:
            run_case(name, orvane, work, failures)
    finally:
        if cam and cam.poll() is None:
            cam.send_signal(signal.SIGTERM)
            try:
                cam.wait(10)
            except subprocess.TimeoutExpired:
                cam.kill()
        if os.environ.get("ORV_KEEP"):
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
