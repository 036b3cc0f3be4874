"""What the tests that run the shipped client program share: waiting on a condition, free ports,
an Xvfb display, simulated camera processes, the client's working folder, and the end of a run.

A test script imports it after putting this folder on its path:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client_program"))
    import client_program
"""
import os
import signal
import socket
import subprocess
import time


def wait_for(pred, seconds):
    """Polls pred until it holds or seconds have passed; returns pred's last answer."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb(width=1024, height=720):
    """An Xvfb server on a display it picks itself: (process, ":N"), or (process, None) when it
    did not say which display it took."""
    rfd, wfd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "%dx%dx24" % (width, height),
                             "-nolisten", "tcp"], pass_fds=(wfd,), stderr=subprocess.DEVNULL)
    os.close(wfd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(rfd, 16)
        if not chunk:
            break
        number += chunk
    os.close(rfd)
    number = number.decode().strip()
    return xvfb, (":" + number if number else None)


def start_camera(camsim, ip, phone, password, state_dir, extra=()):
    """One simulated camera with its state and output (out.log) in state_dir (made here); no web
    port and no scan answers."""
    os.makedirs(state_dir)
    with open(os.path.join(state_dir, "out.log"), "w") as out:
        return subprocess.Popen(["python3", camsim, "--ip", ip, "--phone", phone, "--password", password,
                                 "--state-dir", state_dir, "--http-port", "0", "--scan", "off"] + list(extra),
                                stdout=out, stderr=subprocess.STDOUT)


def camera_ready(state_dir, seconds=120):
    return wait_for(lambda: os.path.exists(os.path.join(state_dir, "ready")), seconds)


def write_client_folder(folder, group, cameras, phone, sip_port):
    """The client's working folder: the camera book with one group of cameras, each
    (ip, phone, password), named "Cam 1", "Cam 2"...; settings without SIP server and STUN, on
    the loopback interface, with the client's phone number and SIP port."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "group_list"), "w") as f:
        f.write("[%s]\nadded=1\n" % group)
        for n, (ip, cam_phone, password) in enumerate(cameras, 1):
            f.write("%s@%s@Cam %d@5060@1@%s@0@8080=reserve\n" % (cam_phone, ip, n, password))
    with open(os.path.join(folder, "general_config.ini"), "w") as f:
        f.write("[SIP]\nSIPON=0\nSTUNON=0\nPHONE=%s\nSIPCLIENTPORT=%d\n[NIC]\nETHR=lo\n" % (phone, sip_port))


def end_processes(procs, seconds=10):
    """SIGTERM to each process still running (last started first), then waits; kills one that
    does not end within seconds."""
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in reversed(procs):
        try:
            p.wait(seconds)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def report(failures):
    """Prints each failure; the exit status of the test."""
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0
