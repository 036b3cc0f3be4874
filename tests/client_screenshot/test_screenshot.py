#!/usr/bin/env python3
"""The shipped program under Xvfb: orvane starts with a group of four simulated cameras
(127.0.0.125 to .128; the client on the loopback interface, SIP port 5139) and the screen,
grabbed twice with ffmpeg, shows four lit tiles whose pictures move.

    test_screenshot.py <orvane> <camsim.py>

Exit 77 (skipped) without Xvfb or ffmpeg. ORV_SCREENSHOT=<file.png> keeps the first grab."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client_program"))
from client_program import (camera_ready, end_processes, report, start_camera, start_xvfb,  # noqa: E402
                            wait_for, write_client_folder)

W, H = 1024, 720                      # the screen: the main window's size, so it sits at 0,0
HEADER, FOOTER, PANEL = 46, 24, 150   # the window's header, footer and side panel
CAMERAS = [("127.0.0.125", "1125", "1111", ["--model", "7210"]),
           ("127.0.0.126", "1126", "2222", ["--model", "7250", "--audio", "pcmu"]),
           ("127.0.0.127", "1127", "3333", ["--model", "7211", "--codec", "h263",
                                            "--width", "176", "--height", "144", "--audio", "g729"]),
           ("127.0.0.128", "1128", "4444", ["--model", "7230"])]


def grab(display, path):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "%dx%d" % (W, H),
                    "-i", display, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", path], check=True)
    with open(path, "rb") as f:
        data = f.read()
    if len(data) != W * H * 3:
        raise RuntimeError("grab of %d bytes" % len(data))
    return data


def region_stats(a, b, x0, y0, x1, y1):
    """Share of lit pixels in a and share of pixels that differ between a and b."""
    lit = diff = n = 0
    for y in range(y0, y1):
        row = (y * W) * 3
        for x in range(x0, x1, 2):
            i = row + x * 3
            pa, pb = a[i:i + 3], b[i:i + 3]
            n += 1
            if pa[0] + pa[1] + pa[2] > 150:   # above the empty tile's dark gradient
                lit += 1
            if pa != pb:
                diff += 1
    return lit / n, diff / n


def main():
    orvane, camsim = sys.argv[1], sys.argv[2]
    for tool in ("Xvfb", "ffmpeg"):
        if not shutil.which(tool):
            print("skipped: %s missing" % tool)
            return 77
    work = tempfile.mkdtemp(prefix="orvane-screenshot-")
    procs = []
    failures = []
    try:
        runtime = os.path.join(work, "run")
        os.makedirs(runtime, mode=0o700)
        for ip, phone, password, extra in CAMERAS:
            procs.append(start_camera(camsim, ip, phone, password, os.path.join(work, "cam-" + ip), extra))
        for ip, *_ in CAMERAS:
            if not camera_ready(os.path.join(work, "cam-" + ip)):
                print("camera %s did not come up" % ip)
                return 1
        client = os.path.join(work, "client")
        write_client_folder(client, "Screen", [c[:3] for c in CAMERAS], "2001", 5139)

        xvfb, display = start_xvfb(W, H)
        procs.append(xvfb)
        if display is None:
            print("Xvfb did not start")
            return 1

        env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="xcb")
        log = open(os.path.join(work, "orvane.log"), "w")
        orv = subprocess.Popen([orvane, "-C", client, "--loopback", "--group", "Screen", "--no-tray"], env=env,
                               stdout=log, stderr=subprocess.STDOUT)
        procs.append(orv)

        # Four calls at the cameras, then pictures on the screen.
        def calls_up():
            n = 0
            for ip, *_ in CAMERAS:
                with open(os.path.join(work, "cam-" + ip, "out.log")) as f:
                    n += "confirmed by ACK" in f.read()
            return n == 4
        if not wait_for(calls_up, 60):
            failures.append("the four cameras were not all called")
        time.sleep(3)
        a = grab(display, os.path.join(work, "a.rgb"))
        if os.environ.get("ORV_SCREENSHOT"):        # keep a PNG of the screen for a human
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
                            "-video_size", "%dx%d" % (W, H), "-i", os.path.join(work, "a.rgb"),
                            os.environ["ORV_SCREENSHOT"]], check=False)
        time.sleep(1.5)
        b = grab(display, os.path.join(work, "b.rgb"))
        if orv.poll() is not None:
            failures.append("orvane ended with %s" % orv.returncode)
        # The four cells of the grid: the middle half of each quarter of the video area.
        vw, vh = W - PANEL, H - HEADER - FOOTER
        for i, (cx, cy) in enumerate([(0, 0), (1, 0), (0, 1), (1, 1)]):
            x0 = cx * vw // 2 + vw // 8
            y0 = HEADER + cy * vh // 2 + vh // 8
            lit, changed = region_stats(a, b, x0, y0, x0 + vw // 4, y0 + vh // 4)
            print("tile %d: lit %.2f, changed %.3f" % (i + 1, lit, changed))
            if lit < 0.3:
                failures.append("tile %d is black" % (i + 1))
            if changed < 0.001:
                failures.append("tile %d stands still" % (i + 1))
    finally:
        end_processes(procs)
        if failures:
            log_path = os.path.join(work, "orvane.log")
            if os.path.exists(log_path):
                with open(log_path) as f:
                    print("orvane log (end):\n" + f.read()[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
