#!/usr/bin/env python3
"""The installed program's places. Laid out as `cmake --install` lays it out (bin/orvane beside
share/orvane/ with the language file and the ring sound) and started without -C from another
folder, orvane keeps its settings and camera book in ~/.config/orvane/ (owner-only), reads the
installed language file, and stores the user's videos folder as the recording path; nothing lands
in the folder it was started from. With -C DIR everything stays in DIR as before.

    test_desktop_places.py <orvane> <data-dir>"""
import configparser
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client_program"))
from client_program import free_udp_port, report, wait_for  # noqa: E402


def ini(path):
    c = configparser.ConfigParser(interpolation=None, strict=False)
    c.optionxform = str
    c.read(path)
    return c


def own_sip_port(settings_path):
    """A settings file that holds only the client's SIP port: a free one, not 5060."""
    os.makedirs(os.path.dirname(settings_path), exist_ok=True)
    with open(settings_path, "w") as f:
        f.write("[SIP]\nSIPCLIENTPORT=%d\n" % free_udp_port())


def run_client(orvane, args, cwd, env, settings_path, failures, what):
    """Starts the client, waits until it has written its interface choice, ends it by SIGTERM."""
    log_path = os.path.join(os.path.dirname(cwd), "orvane-%s.log" % what)
    with open(log_path, "w") as log:
        p = subprocess.Popen([orvane, "--loopback", "--no-tray"] + args, cwd=cwd, env=env,
                             stdout=log, stderr=subprocess.STDOUT)
    try:
        written = wait_for(lambda: os.path.exists(settings_path) and ini(settings_path).has_option("NIC", "ETHR"), 60)
        if not written:
            failures.append("%s: no settings written to %s" % (what, settings_path))
        p.send_signal(signal.SIGTERM)
        code = p.wait(60)
        if code != 0:
            failures.append("%s: orvane ended with %s" % (what, code))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    with open(log_path, errors="replace") as f:
        return f.read()


def main():
    orvane, data = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="orvane-places-")
    failures = []
    try:
        prefix = os.path.join(work, "prefix")
        os.makedirs(os.path.join(prefix, "bin"))
        os.makedirs(os.path.join(prefix, "share", "orvane"))
        exe = os.path.join(prefix, "bin", "orvane")
        try:
            os.link(orvane, exe)
        except OSError:
            shutil.copy2(orvane, exe)
        for f in ("orvane_lang.BIN", "in_coming_call.wav"):
            shutil.copy(os.path.join(data, f), os.path.join(prefix, "share", "orvane", f))
        home = os.path.join(work, "home")
        elsewhere = os.path.join(work, "elsewhere")
        runtime = os.path.join(work, "run")
        for d in (home, elsewhere):
            os.makedirs(d)
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="offscreen")

        # Installed, started from the desktop: no -C.
        config = os.path.join(home, ".config", "orvane")
        settings = os.path.join(config, "general_config.ini")
        own_sip_port(settings)
        os.chmod(config, 0o755)  # made before the client: it must make the folder owner-only
        out = run_client(exe, [], elsewhere, env, settings, failures, "desktop")
        if os.path.isdir(config) and stat.S_IMODE(os.stat(config).st_mode) != 0o700:
            failures.append("desktop: %s is not owner-only" % config)
        lang = os.path.join(prefix, "share", "orvane", "orvane_lang.BIN")
        if "language file " + os.path.realpath(lang) not in out:
            failures.append("desktop: the installed language file was not used")
        if os.path.exists(settings):
            path = ini(settings).get("Recording", "Path", fallback=None)
            videos = os.path.join(home, "Videos")
            if path is None:
                failures.append("desktop: no recording path written")
            elif os.path.realpath(os.path.join(config, path)) != os.path.realpath(videos):
                failures.append("desktop: recording path %r is not %s" % (path, videos))
            elif not os.path.isdir(os.path.join(videos, "OrvaneRec")):
                failures.append("desktop: the recordings folder is not in the videos folder")
        if os.listdir(elsewhere):
            failures.append("desktop: files in the start folder: %s" % os.listdir(elsewhere))

        # -C DIR: as before, everything in DIR, the language file looked for there.
        own = os.path.join(work, "own")
        own_sip_port(os.path.join(own, "general_config.ini"))
        out = run_client(exe, ["-C", own], elsewhere, env, os.path.join(own, "general_config.ini"), failures, "-C")
        if "language file ./orvane_lang.BIN" not in out:
            failures.append("-C: the language file is not the working folder's")
        if ini(os.path.join(own, "general_config.ini")).has_option("Recording", "Path"):
            failures.append("-C: a recording path was written")
        if not os.path.isdir(os.path.join(own, "OrvaneRec")):
            failures.append("-C: the recordings folder is not in DIR")
        if os.listdir(elsewhere):
            failures.append("-C: files in the start folder: %s" % os.listdir(elsewhere))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
