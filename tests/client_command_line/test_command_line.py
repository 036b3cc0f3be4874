#!/usr/bin/env python3
"""The programs' command lines, and what orvane says before its first window when it cannot
have one: each case is a command and an environment against the exit code and a text the
program must print.

    test_command_line.py <orvane> <version> <lanseek> <orvane-trigger>

--help and --version run without any display: a program that tried to open its window there
would abort instead of printing. The case without a network interface runs in a network
namespace of its own that holds only loopback (root only; skipped otherwise)."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client_program"))
from client_program import free_udp_port, report, wait_for  # noqa: E402

NO_DISPLAY = "no display"
MENU_LANGUAGE_LINE = re.compile(r"language \d+: ")  # "language 0: File | View | ..."
OFFSCREEN = "offscreen"


def environment(home, display):
    """display: NO_DISPLAY, OFFSCREEN, or a dict of display variables to set."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("XDG_") and k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "ORV_DEBUG")}
    env["HOME"] = home
    if display == OFFSCREEN:
        env["QT_QPA_PLATFORM"] = "offscreen"
    elif isinstance(display, dict):
        env.update(display)
    return env


def run_case(case, env, failures):
    name, command, code, stream, text = case
    try:
        p = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        failures.append("%s: still running after 60 s" % name)
        return
    out = p.stdout if stream == "stdout" else p.stderr
    if p.returncode != code:
        failures.append("%s: exit code %s, wanted %s (stderr: %s)" % (name, p.returncode, code, p.stderr.strip()[-400:]))
    if text not in out:
        failures.append("%s: %r not on %s: %r" % (name, text, stream, out[-400:]))


def debug_switch(orvane, work, env, failures):
    """--debug turns on the informational lines (the menu language's line among them) that a
    start without it does not print."""
    for args, wanted in (([], False), (["--debug"], True)):
        folder = os.path.join(work, "debug-%s" % wanted)
        os.makedirs(folder)
        with open(os.path.join(folder, "general_config.ini"), "w") as f:
            f.write("[SIP]\nSIPCLIENTPORT=%d\n" % free_udp_port())
        log_path = os.path.join(work, "debug-%s.log" % wanted)
        with open(log_path, "w") as log:
            p = subprocess.Popen([orvane, "-C", folder, "--loopback", "--no-tray"] + args, env=env,
                                 stdout=log, stderr=subprocess.STDOUT)
        try:
            def started():
                with open(log_path, errors="replace") as f:
                    return "working folder" in f.read()
            if not wait_for(started, 60):
                failures.append("debug %s: the client did not start" % args)
            # The language line comes with the window, after the start line.
            if wanted:
                wait_for(lambda: MENU_LANGUAGE_LINE.search(open(log_path, errors="replace").read()), 60)
            p.send_signal(signal.SIGTERM)
            p.wait(60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        with open(log_path, errors="replace") as f:
            shown = MENU_LANGUAGE_LINE.search(f.read()) is not None
        if shown != wanted:
            failures.append("debug %s: the menu language's line %s" % (args, "missing" if wanted else "printed"))


def main():
    orvane, version, lanseek, trigger = sys.argv[1:5]
    work = tempfile.mkdtemp(prefix="orvane-cmdline-")
    failures = []
    try:
        home = os.path.join(work, "home")
        os.makedirs(home)
        cases = [
            # name, command, exit code, stream, text, display
            ("orvane --version", [orvane, "--version"], 0, "stdout", "orvane %s\n" % version, NO_DISPLAY),
            ("orvane --help", [orvane, "--help"], 0, "stdout", "--debug", NO_DISPLAY),
            ("orvane -h", [orvane, "-h"], 0, "stdout", "-C <DIR>", NO_DISPLAY),
            ("orvane unknown option", [orvane, "--colour"], 2, "stderr", "Unknown option 'colour'", OFFSCREEN),
            ("orvane -C without DIR", [orvane, "-C"], 2, "stderr", "Missing value after '-C'", OFFSCREEN),
            ("orvane stray argument", [orvane, "cam1"], 2, "stderr", "unexpected argument 'cam1'", OFFSCREEN),
            ("orvane without display", [orvane, "-C", home], 3, "stderr", "no display to open the window on",
             NO_DISPLAY),
            ("orvane, X11 asked for without DISPLAY", [orvane, "-C", home], 3, "stderr", "no display to open",
             {"QT_QPA_PLATFORM": "xcb", "WAYLAND_DISPLAY": "wayland-0"}),
            ("orvane, Wayland or X11 asked for, neither there", [orvane, "-C", home], 3, "stderr",
             "no display to open", {"QT_QPA_PLATFORM": "wayland;xcb"}),
            ("orvane -platform xcb without DISPLAY", [orvane, "-platform", "xcb", "-C", home], 3, "stderr",
             "no display to open", {"QT_QPA_PLATFORM": "offscreen"}),
            ("orvane -platform offscreen, Qt's option kept", [orvane, "-platform", "offscreen", "--version"], 0,
             "stdout", "orvane %s\n" % version, NO_DISPLAY),
            ("lanseek --help", [lanseek, "--help"], 0, "stdout", "-C <DIR>", NO_DISPLAY),
            ("lanseek --version", [lanseek, "--version"], 0, "stdout", "lanseek %s\n" % version, NO_DISPLAY),
            ("lanseek unknown option", [lanseek, "--colour"], 2, "stderr", "Unknown option 'colour'", NO_DISPLAY),
            ("orvane-trigger --version", [trigger, "--version"], 0, "stdout", "orvane-trigger %s\n" % version,
             NO_DISPLAY),
            ("orvane-trigger --help", [trigger, "--help"], 0, "stdout", "--until EPOCH", NO_DISPLAY),
        ]
        if os.geteuid() == 0 and shutil.which("unshare"):
            cases.append(("orvane without interface",
                          ["unshare", "--net", "--", orvane, "-C", home, "--no-tray"], 4, "stderr",
                          "No usable network interface", OFFSCREEN))
        else:
            print("SKIP orvane without interface: needs root for a network namespace")
        for case in cases:
            run_case(case[:5], environment(home, case[5]), failures)
        debug_switch(orvane, work, environment(home, OFFSCREEN), failures)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
