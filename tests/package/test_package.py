#!/usr/bin/env python3
"""The Debian package as a user gets it.

CPack builds the .deb from this build folder. Its control data and file list are checked: the
dependencies, the programs, the manual pages (compressed, readable), the AppStream metainfo
(validated when appstreamcli is there), the licence, the desktop entries. Then, in a mount
namespace of the test's own, a copy-on-write overlay of the running system (a fresh root whose
writes land on a tmpfs and vanish with the namespace) takes the package with `dpkg -i`,
dependencies satisfied by the system's own packages. There:

- the postinst gave the frame helper cap_net_raw, and nothing else holds a capability;
- the installed client, run by `nobody` (setpriv) with a fresh HOME and QT_QPA_PLATFORM=offscreen,
  starts, uses the installed language file, shows the Japanese menus its settings ask for
  (printed by --debug), ends on SIGTERM with 0, and has written nothing outside its XDG places,
  its recordings folder and its runtime folder (every write of the run is in the overlay's
  upper layer, so nothing escapes the comparison);
- `dpkg -r` removes every file it installed.

    test_package.py --build DIR --cpack CPACK --prefix PREFIX --libdir LIBDIR --version V
                    --data DATA-DIR --lsan-suppressions FILE

Exit 77 (skipped) without root: the overlay, chroot and dpkg need it."""
import argparse
import gzip
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "client_program"))
from client_program import free_udp_port, report, wait_for  # noqa: E402

SKIP = 77
NOBODY = 65534
JAPANESE = 6  # [Language] lang of the Japanese menus
MENU_TEXTS = (0, 22, 29, 53, 60)  # File, View, Setting, Window, Help
PROGRAMS = ("orvane", "lanseek", "orvane-trigger")
# Packages the programs cannot run without, whichever way dpkg-shlibdeps spells their versions.
REQUIRED_DEPENDS = ("libqt6widgets6", "qt6-qpa-plugins", "libbcg729-0", "libavcodec59",
                    "libpcap0.8", "libcap2-bin")
USER_HOME = "home/orvane-user"
USER_RUNTIME = "run/orvane-user"
# Below HOME: where the client may write (XDG places and the default recordings folder).
USER_PLACES = (".config", ".local/share", ".cache", ".local/state", "Videos")


def run(cmd, failures, what, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if p.returncode != 0:
        failures.append("%s: %s ended with %d: %s" % (what, " ".join(cmd[:3]), p.returncode,
                                                      (p.stdout + p.stderr).strip()[-800:]))
    return p


def japanese_menu_line(data):
    texts = {}
    with open(os.path.join(data, "lang", "ja.txt"), encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                number, text = line.rstrip("\n").split("\t", 1)
                texts[int(number)] = text
    return "language %d: %s" % (JAPANESE, " | ".join(texts[n] for n in MENU_TEXTS))


# ---- the package file --------------------------------------------------------------------------

def build_package(args, out_dir, failures):
    # gzip and no stripping: a quicker pack of the test build; what goes in is the same.
    run([args.cpack, "--config", os.path.join(args.build, "CPackConfig.cmake"), "-G", "DEB", "-B", out_dir,
         "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=gzip", "-D", "CPACK_STRIP_FILES=OFF"],
        failures, "cpack", cwd=args.build)
    debs = [f for f in os.listdir(out_dir) if f.endswith(".deb")] if os.path.isdir(out_dir) else []
    if len(debs) != 1:
        failures.append("cpack: wanted one .deb in %s, found %s" % (out_dir, debs))
        return None
    return os.path.join(out_dir, debs[0])


def check_package_file(deb, args, failures):
    field = lambda name: subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True).stdout.strip()
    if field("Package") != "orvane" or field("Version") != args.version:
        failures.append("control: package %r version %r" % (field("Package"), field("Version")))
    depends = {d.strip().split(" ")[0] for d in field("Depends").split(",")}
    missing = [d for d in REQUIRED_DEPENDS if d not in depends]
    if missing:
        failures.append("control: Depends lacks %s (has %s)" % (missing, sorted(depends)))

    files = run(["dpkg-deb", "-c", deb], failures, "contents").stdout
    paths = {line.split()[5].lstrip(".") for line in files.splitlines() if len(line.split()) >= 6}
    prefix = args.prefix.rstrip("/")
    wanted = ["%s/bin/%s" % (prefix, p) for p in PROGRAMS]
    wanted += ["%s/share/man/man1/%s.1.gz" % (prefix, p) for p in PROGRAMS]
    wanted += ["%s/%s/ubix-l2helper" % (prefix, args.libdir), "%s/%s/libubix.so.1" % (prefix, args.libdir)]
    wanted += ["%s/share/%s" % (prefix, f) for f in (
        "orvane/orvane_lang.BIN", "orvane/in_coming_call.wav", "applications/orvane.desktop",
        "applications/lanseek.desktop", "icons/hicolor/scalable/apps/orvane.svg", "metainfo/orvane.metainfo.xml",
        "doc/orvane/copyright", "doc/orvane/CHANGELOG.md")]
    for w in wanted:
        if w not in paths:
            failures.append("contents: %s missing" % w)
    # Only the prefix and the folders on the way to it.
    outside = [p for p in paths if not (p.rstrip("/") + "/").startswith(prefix + "/")
               and not (prefix + "/").startswith(p.rstrip("/") + "/")]
    if outside:
        failures.append("contents: files outside %s: %s" % (prefix, outside[:10]))

    tree = tempfile.mkdtemp(prefix="orvane-deb-")
    try:
        run(["dpkg-deb", "-x", deb, tree], failures, "extract")
        share = os.path.join(tree, prefix.lstrip("/"), "share")
        for p in PROGRAMS:
            page = os.path.join(share, "man", "man1", p + ".1.gz")
            if os.path.exists(page):
                with gzip.open(page, "rt") as f:
                    text = f.read()
                if not text.startswith(".TH %s 1" % p.upper().replace("-", "\\-")) or args.version not in text:
                    failures.append("man page %s: no title line with the version" % p)
        copyright_file = os.path.join(share, "doc", "orvane", "copyright")
        if os.path.exists(copyright_file):
            with open(copyright_file) as f:
                head = f.read(400)
            if "GNU GENERAL PUBLIC LICENSE" not in head or "Version 3" not in head:
                failures.append("copyright: not the GPL version 3")
        metainfo = os.path.join(share, "metainfo", "orvane.metainfo.xml")
        if os.path.exists(metainfo):
            with open(metainfo) as f:
                if 'release version="%s"' % args.version not in f.read():
                    failures.append("metainfo: no release entry for %s" % args.version)
            if shutil.which("appstreamcli"):
                # The id is the desktop entry's name, not a reverse domain name: a hint, not a fault.
                run(["appstreamcli", "validate", "--no-net", "--override=cid-desktopapp-is-not-rdns=info", metainfo],
                    failures, "metainfo")
            else:
                print("NOTE appstreamcli not installed: metainfo not validated")
    finally:
        shutil.rmtree(tree, ignore_errors=True)


# ---- installed into a fresh root ---------------------------------------------------------------

def snapshot(upper):
    """Every entry of the overlay's upper layer: path -> (is a folder, mtime, size)."""
    out = {}
    for root, dirs, files in os.walk(upper):
        for name in dirs + files:
            full = os.path.join(root, name)
            st = os.lstat(full)
            out[os.path.relpath(full, upper)] = (stat.S_ISDIR(st.st_mode), st.st_mtime_ns, st.st_size)
    return out


def allowed_write(path):
    """A path the user's client may create or change: inside its places or its runtime folder, or
    a folder on the way to one."""
    roots = [os.path.join(USER_HOME, p) for p in USER_PLACES] + [USER_RUNTIME]
    return any(path == r or path.startswith(r + "/") or r.startswith(path + "/") for r in roots)


def run_client_as_user(root, upper, args, failures):
    home = os.path.join(root, USER_HOME)
    runtime = os.path.join(root, USER_RUNTIME)
    config = os.path.join(home, ".config", "orvane")
    os.makedirs(config)
    os.makedirs(runtime)
    settings = os.path.join(config, "general_config.ini")
    with open(settings, "w") as f:
        f.write("[SIP]\nSIPCLIENTPORT=%d\n[Language]\nlang=%d\n" % (free_udp_port(), JAPANESE))
    for top, dirs, files in os.walk(os.path.join(root, "home", "orvane-user")):
        for name in [top] + [os.path.join(top, n) for n in dirs + files]:
            os.chown(name, NOBODY, NOBODY)
    os.chown(runtime, NOBODY, NOBODY)
    os.chmod(runtime, 0o700)
    os.chmod(config, 0o700)
    shutil.copy(args.lsan_suppressions, os.path.join(root, "etc", "orvane-test-lsan.supp"))
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin", "HOME": "/" + USER_HOME, "XDG_RUNTIME_DIR": "/" + USER_RUNTIME,
           "QT_QPA_PLATFORM": "offscreen", "LANG": "C.UTF-8",
           "LSAN_OPTIONS": "suppressions=/etc/orvane-test-lsan.supp"}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]

    before = snapshot(upper)
    log_path = os.path.join(os.path.dirname(upper), "client.log")
    program = os.path.join(args.prefix, "bin", "orvane")
    with open(log_path, "w") as log:
        p = subprocess.Popen(["chroot", root, "setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                              "--clear-groups", "--", program, "--debug", "--loopback", "--no-tray"],
                             env=env, stdout=log, stderr=subprocess.STDOUT)

    def output():
        with open(log_path, errors="replace") as f:
            return f.read()

    try:
        if not wait_for(lambda: "language %d: " % JAPANESE in output() or p.poll() is not None, 120):
            failures.append("user: the client showed no menus within 120 s")
        if p.poll() is not None:
            failures.append("user: the client ended by itself with %s" % p.returncode)
        p.send_signal(signal.SIGTERM)
        code = p.wait(60)
        if code != 0:
            failures.append("user: the client ended with %s after SIGTERM" % code)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    after = snapshot(upper)
    out = output()

    installed_lang = os.path.join(args.prefix, "share", "orvane", "orvane_lang.BIN")
    if "language file " + installed_lang not in out:
        failures.append("user: the installed language file %s was not used:\n%s" % (installed_lang, out[-1500:]))
    wanted = japanese_menu_line(args.data)
    if wanted not in out:
        shown = [line for line in out.splitlines() if re.search(r"language \d+: ", line)]
        failures.append("user: not the Japanese menus (wanted %r, saw %r)" % (wanted, shown))
    written = sorted(path for path, entry in after.items()
                     if before.get(path) != entry and not (entry[0] and path in before))
    stray = [path for path in written if not allowed_write(path)]
    if stray:
        failures.append("user: written outside the client's places: %s" % stray[:20])
    if not any(path.startswith(os.path.join(USER_HOME, ".config", "orvane") + "/") for path in written):
        failures.append("user: the client wrote nothing in its settings folder (is the comparison blind?)")


def inside_namespace(args):
    """Runs in a private mount namespace: the overlay root, the install, the client, the removal."""
    failures = []
    work = args.inside
    ns = os.path.join(work, "ns")
    os.makedirs(ns)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", ns], check=True)
    upper, scratch, root = (os.path.join(ns, d) for d in ("upper", "work", "root"))
    for d in (upper, scratch, root):
        os.makedirs(d)
    mount = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                            "lowerdir=/,upperdir=%s,workdir=%s" % (upper, scratch), root],
                           capture_output=True, text=True)
    if mount.returncode != 0:
        print("SKIP no overlay mount over / here: %s" % mount.stderr.strip())
        return SKIP
    for d in ("proc", "sys", "dev"):
        subprocess.run(["mount", "--rbind", "/" + d, os.path.join(root, d)], check=True)

    shutil.copy(args.deb, os.path.join(root, "var", "cache", "orvane-test.deb"))
    dpkg_env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    install = run(["chroot", root, "dpkg", "-i", "/var/cache/orvane-test.deb"], failures, "dpkg -i", env=dpkg_env)
    if install.returncode != 0:
        return report(failures)
    listed = subprocess.run(["chroot", root, "dpkg", "-L", "orvane"], capture_output=True, text=True).stdout.split()
    package_files = [f for f in listed if os.path.isfile(os.path.join(root, f.lstrip("/")))]

    helper = os.path.join(args.prefix, args.libdir, "ubix-l2helper")
    caps = run(["chroot", root, "getcap", "-r", args.prefix], failures, "getcap").stdout
    with_caps = {line.split()[0]: " ".join(line.split()[1:]) for line in caps.splitlines() if line.strip()}
    if with_caps.get(helper) not in ("cap_net_raw=ep", "= cap_net_raw+ep"):
        failures.append("postinst: the helper's capability is %r (wanted cap_net_raw=ep)" % with_caps.get(helper))
    others = {f: c for f, c in with_caps.items() if f != helper and f in listed}
    if others:
        failures.append("postinst: other files of the package hold capabilities: %s" % others)
    # Each installed program starts from where it was put (lanseek finds the private libubix by
    # its run path).
    for program in PROGRAMS:
        version = run(["chroot", root, os.path.join(args.prefix, "bin", program), "--version"], failures,
                      program + " --version")
        if version.stdout != "%s %s\n" % (program, args.version):
            failures.append("installed %s --version printed %r" % (program, version.stdout))

    run_client_as_user(root, upper, args, failures)

    run(["chroot", root, "dpkg", "-r", "orvane"], failures, "dpkg -r", env=dpkg_env)
    left = [f for f in package_files if os.path.lexists(os.path.join(root, f.lstrip("/")))]
    if left:
        failures.append("dpkg -r: files left behind: %s" % left[:10])
    return report(failures)


def main():
    ap = argparse.ArgumentParser()
    for name in ("--build", "--cpack", "--prefix", "--libdir", "--version", "--data", "--lsan-suppressions",
                 "--inside", "--deb"):
        ap.add_argument(name)
    args = ap.parse_args()
    if args.inside:
        return inside_namespace(args)
    if os.geteuid() != 0:
        print("SKIP test_package needs root: dpkg, chroot and an overlay mount of the system")
        return SKIP
    failures = []
    for tool in ("dpkg", "dpkg-deb", "dpkg-shlibdeps", "unshare", "chroot", "setpriv", "getcap"):
        if not shutil.which(tool):
            failures.append("%s is not installed (scripts/setup --tests installs it)" % tool)
    if failures:
        return report(failures)
    work = tempfile.mkdtemp(prefix="orvane-package-")
    try:
        deb = build_package(args, os.path.join(work, "deb"), failures)
        if deb is None:
            return report(failures)
        check_package_file(deb, args, failures)
        inside = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", sys.executable,
                                 os.path.abspath(__file__), "--inside", work, "--deb", deb] +
                                [a for name in ("prefix", "libdir", "version", "data", "lsan_suppressions")
                                 for a in ("--" + name.replace("_", "-"), getattr(args, name))])
        if inside.returncode == SKIP:
            return SKIP
        if inside.returncode != 0:
            failures.append("the installed package (above)")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
