#!/usr/bin/env python3
"""The installed program's places. Laid out as `cmake --install` lays it out (bin/orvane beside
share/orvane/ with the language file and the ring sound) and started without -C from another
folder, orvane keeps its settings and camera book in ~/.config/orvane/ (owner-only), the list of
recordings in ~/.local/share/orvane/, the motion-area picture in ~/.cache/orvane/ and its log in
~/.local/state/orvane/ (an older version's files in ~/.config/orvane/ are moved there), reads the
installed language file, and stores the user's videos folder as the recording path; nothing lands
in the folder it was started from. With -C DIR everything stays in DIR as before. Started without
a sound card (ALSA's default card one that does not exist), it prints a few lines, not the sound
systems' probing.

Installed by root and run by an ordinary user (nobody, through setpriv, when the test runs as root;
otherwise the user itself with read-only installed files), the client shows the installed
language file's Japanese menu texts.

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


def own_sip_port(settings_path, extra=""):
    """A settings file that holds only the client's SIP port: a free one, not 5060."""
    os.makedirs(os.path.dirname(settings_path), exist_ok=True)
    with open(settings_path, "w") as f:
        f.write("[SIP]\nSIPCLIENTPORT=%d\n%s" % (free_udp_port(), extra))


def run_client(orvane, args, cwd, env, settings_path, failures, what, runner=()):
    """Starts the client, waits until it has written its interface choice, ends it by SIGTERM."""
    log_path = os.path.join(os.path.dirname(cwd), "orvane-%s.log" % what)
    with open(log_path, "w") as log:
        p = subprocess.Popen(list(runner) + [orvane, "--loopback", "--no-tray"] + args, cwd=cwd, env=env,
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
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and k != "ORV_DEBUG"}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="offscreen")
        # No sound card: the system's ALSA configuration with its default card one that does not
        # exist, so every device probed is missing (as on a machine without sound). A file with
        # no devices at all is no use: PortAudio's ALSA back-end stops the program on an assertion.
        if os.path.exists(SYSTEM_ALSA_CONF):
            null_alsa = os.path.join(work, "alsa-no-card.conf")
            with open(null_alsa, "w") as f:
                f.write("<%s>\ndefaults.ctl.card 99\ndefaults.pcm.card 99\n" % SYSTEM_ALSA_CONF)
            env["ALSA_CONFIG_PATH"] = null_alsa

        # Installed, started from the desktop: no -C.
        config = os.path.join(home, ".config", "orvane")
        settings = os.path.join(config, "general_config.ini")
        own_sip_port(settings)
        os.chmod(config, 0o755)  # made before the client: it must make the folder owner-only
        # An older version's files in the configuration folder: moved to their places once.
        with open(os.path.join(config, "rec.dat"), "w"):
            pass
        with open(os.path.join(config, "mdshot.bmp"), "wb") as f:
            f.write(b"BM old area picture")
        out = run_client(exe, [], elsewhere, env, settings, failures, "desktop")
        moved = {"rec.dat": os.path.join(home, ".local", "share", "orvane", "rec.dat"),
                 "mdshot.bmp": os.path.join(home, ".cache", "orvane", "mdshot.bmp")}
        for name, place in moved.items():
            if os.path.exists(os.path.join(config, name)) or not os.path.exists(place):
                failures.append("desktop: %s was not moved to %s" % (name, place))
        if not os.path.exists(os.path.join(config, ".moved-to-base-folders")):
            failures.append("desktop: the moves were not marked as done")
        log_file = os.path.join(home, ".local", "state", "orvane", "orvane.log")
        if not os.path.exists(log_file) or os.path.getsize(log_file) == 0:
            failures.append("desktop: no log file %s" % log_file)
        if os.path.isdir(config) and stat.S_IMODE(os.stat(config).st_mode) != 0o700:
            failures.append("desktop: %s is not owner-only" % config)
        printed = [line for line in out.splitlines() if line.strip()]
        if len(printed) > MAX_START_LINES:
            failures.append("desktop: %d lines at a start without sound card:\n  %s"
                            % (len(printed), "\n  ".join(printed[:40])))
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
        if not os.path.exists(os.path.join(own, "orvane.log")):
            failures.append("-C: the log file is not in DIR")
        if ini(os.path.join(own, "general_config.ini")).has_option("Recording", "Path"):
            failures.append("-C: a recording path was written")
        if not os.path.isdir(os.path.join(own, "OrvaneRec")):
            failures.append("-C: the recordings folder is not in DIR")
        if os.listdir(elsewhere):
            failures.append("-C: files in the start folder: %s" % os.listdir(elsewhere))

        installed_by_root_run_by_user(prefix, exe, data, work, env, failures)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report(failures)


SYSTEM_ALSA_CONF = "/usr/share/alsa/alsa.conf"
NOBODY = 65534
MAX_START_LINES = 8  # what the client itself says from start to end (six lines); no probing
MENU_TEXTS = (0, 22, 29, 53, 60)  # File, View, Setting, Window, Help


def japanese_texts(data):
    texts = {}
    with open(os.path.join(data, "lang", "ja.txt"), encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                number, text = line.rstrip("\n").split("\t", 1)
                texts[int(number)] = text
    return texts


def installed_by_root_run_by_user(prefix, exe, data, work, env, failures):
    """The installed files belong to root (or, for a test that is not root, are read-only): the
    client of an ordinary user reads the language file all the same and shows its Japanese menus."""
    share = os.path.join(prefix, "share", "orvane")
    for f in os.listdir(share):
        os.chmod(os.path.join(share, f), 0o644 if os.geteuid() == 0 else 0o444)
    user = os.path.join(work, "user")
    home = os.path.join(user, "home")
    elsewhere = os.path.join(user, "elsewhere")
    runtime = os.path.join(user, "run")
    for d in (home, elsewhere, runtime):
        os.makedirs(d)
    settings = os.path.join(home, ".config", "orvane", "general_config.ini")
    own_sip_port(settings, "[Language]\nlang=6\n")
    runner = ()
    if os.geteuid() == 0:
        if not shutil.which("setpriv"):
            failures.append("user: setpriv missing")
            return
        for d in (work, prefix, os.path.join(prefix, "bin"), os.path.join(prefix, "share"), share, user):
            os.chmod(d, 0o755)
        for root, dirs, files in os.walk(user):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, NOBODY, NOBODY)
        runner = ("setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--")
    os.chmod(runtime, 0o700)
    user_env = dict(env, HOME=home, XDG_RUNTIME_DIR=runtime, ORV_DEBUG="1")
    supp = os.environ.get("LSAN_OPTIONS", "")
    if "suppressions=" in supp:  # a copy the user can read
        src = supp.split("suppressions=", 1)[1].split(":", 1)[0]
        copy = os.path.join(user, "lsan.supp")
        shutil.copy(src, copy)
        os.chmod(copy, 0o644)
        user_env["LSAN_OPTIONS"] = supp.replace(src, copy)
    out = run_client(exe, [], elsewhere, user_env, settings, failures, "user", runner)
    ja = japanese_texts(data)
    wanted = "language 6: " + " | ".join(ja[n] for n in MENU_TEXTS)
    if wanted not in out:
        shown = [l for l in out.splitlines() if "language " in l]
        failures.append("user: the menus are not the installed Japanese ones (wanted %r, saw %r)" % (wanted, shown))
    if "cannot be read" in out:
        failures.append("user: the language file was reported unreadable")


if __name__ == "__main__":
    sys.exit(main())
