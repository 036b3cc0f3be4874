"""Command line: python3 -m camsim [options] (see docs/camsim.md)."""
import argparse
import collections
import json
import logging
import os
import re
import signal
import sys
import threading

from . import camera, clip, control, lan

DEFAULTS = {
    "phone": "1001", "password": "1234", "ip": "127.0.0.11", "sip_port": 5060,
    "http_port": 8080, "model": "7250", "hw_version": "", "hw_rev": "V2",
    "fw_version": "1.0.0", "camera_id": "", "codec": "mpeg4", "width": 352,
    "height": 288, "fps": 10, "gop": 10, "audio": "pcma", "sound": "tone",
    "mac": "02:00:00:00:72:10", "state_dir": "", "control_port": 7210,
    "control_socket": "", "l2_interface": "", "scan_port": 54321,
    "scan_reply_port": 54321, "scan": True, "registrar": "", "domain": "",
    "reg_user": "", "reg_password": "", "reg_expires": 3600,
    "allow_nets": ["127.0.0.0/8"], "bad_login": "report", "require_login": False, "user_agent": "camsim",
    "log_file": "", "keep_state": False, "hostname": "camsim", "live_stream": False,
    "pattern": "testsrc", "label": "", "tone_hz": 440, "stun_server": "",
}
H263_SIZES = {(128, 96), (176, 144), (352, 288), (704, 576), (1408, 1152)}


def parse_args(argv):
    p = argparse.ArgumentParser(prog="camsim", description="A simulated SIP camera.")
    p.add_argument("--config", help="JSON file with any of the settings below")
    for k, v in DEFAULTS.items():
        opt = "--" + k.replace("_", "-")
        if isinstance(v, bool):
            p.add_argument(opt, dest=k, type=lambda s: s.lower() in ("1", "yes", "true", "on"), default=None)
        elif isinstance(v, list):
            p.add_argument(opt, dest=k, action="append", default=None)
        else:
            p.add_argument(opt, dest=k, type=type(v), default=None)
    a = p.parse_args(argv)
    cfg = dict(DEFAULTS)
    if a.config:
        with open(a.config, encoding="utf-8") as f:
            extra = json.load(f)
        unknown = set(extra) - set(DEFAULTS)
        if unknown:
            p.error("unknown settings in %s: %s" % (a.config, ", ".join(sorted(unknown))))
        cfg.update(extra)
    for k in DEFAULTS:
        v = getattr(a, k)
        if v is not None:
            cfg[k] = v
    return p, cfg


def check(p, cfg):
    if cfg["pattern"] not in clip.PATTERNS:
        p.error("pattern is one of " + ", ".join(clip.PATTERNS))
    if not re.fullmatch(r"[A-Za-z0-9 ]{0,24}", cfg["label"]):
        p.error("label is up to 24 letters, digits and blanks")
    if not 100 <= cfg["tone_hz"] <= 2500:
        p.error("tone-hz is 100 to 2500")
    if cfg["codec"] not in ("mpeg4", "h263", "h264"):
        p.error("codec is mpeg4, h263 or h264")
    if cfg["audio"] not in ("pcma", "pcmu", "g729"):
        p.error("audio is pcma, pcmu or g729")
    if cfg["codec"] == "h263" and (cfg["width"], cfg["height"]) not in H263_SIZES:
        p.error("H.263 needs a standard picture size (176x144, 352x288, ...)")
    if cfg["width"] % 2 or cfg["height"] % 2 or not 16 <= cfg["width"] <= 1920:
        p.error("bad picture size")
    if not 1 <= cfg["fps"] <= 30:
        p.error("frame rate is 1 to 30")
    if cfg["bad_login"] not in ("report", "hangup"):
        p.error("bad-login is report or hangup")
    if not cfg["hw_version"]:
        cfg["hw_version"] = "QD_%s_%s" % (cfg["model"], cfg["hw_rev"])
    if not cfg["camera_id"]:
        cfg["camera_id"] = "CAMSIM%s" % cfg["phone"]
    if not cfg["state_dir"]:
        cfg["state_dir"] = os.path.join(os.getcwd(), "camsim-%s" % cfg["ip"])
    try:
        mac = bytes.fromhex(cfg["mac"].replace(":", "").replace("-", ""))
        assert len(mac) == 6
    except (ValueError, AssertionError):
        p.error("mac is six hexadecimal bytes")
    return mac


class Ring(logging.Handler):
    def __init__(self, ring):
        super().__init__()
        self.ring = ring

    def emit(self, record):
        self.ring.append(self.format(record))


def main(argv=None):
    p, cfg = parse_args(sys.argv[1:] if argv is None else argv)
    mac = check(p, cfg)
    os.makedirs(cfg["state_dir"], exist_ok=True)
    fmt = logging.Formatter("%(asctime)s camsim[" + cfg["ip"] + "] %(levelname)s %(message)s")
    root = logging.getLogger()
    root.setLevel(logging.INFO)
    handlers = [logging.StreamHandler(sys.stderr),
                logging.FileHandler(cfg["log_file"] or os.path.join(cfg["state_dir"], "camsim.log"))]
    ring = collections.deque(maxlen=500)
    handlers.append(Ring(ring))
    for h in handlers:
        h.setFormatter(fmt)
        root.addHandler(h)
    stop = threading.Event()
    try:
        cam = camera.Camera(cfg)
    except OSError as e:
        logging.error("cannot open the camera's sockets on %s: %s", cfg["ip"], e)
        return 2
    try:
        cam.prepare_media()
    except (OSError, RuntimeError) as e:
        logging.error("cannot make the camera's clip: %s", e)
        return 2
    ctl = control.ControlServer(cam, cfg["ip"], cfg["control_port"], cfg["control_socket"] or None, stop, ring)
    scan = lan.ScanResponder(cam) if cfg["scan"] else None
    cam.l2 = None
    if cfg["l2_interface"]:
        try:
            cam.l2 = lan.L2Responder(cam, cfg["l2_interface"], mac)
        except OSError as e:
            logging.error("layer-2 responder on %s: %s", cfg["l2_interface"], e)
            return 2
    cam.start()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    with open(os.path.join(cfg["state_dir"], "ready"), "w") as f:
        f.write("%d\n" % os.getpid())
    while not stop.wait(0.5):
        pass
    logging.info("stopping")
    ctl.close()
    if scan:
        scan.close()
    if cam.l2:
        cam.l2.close()
    cam.close()
    try:
        os.unlink(os.path.join(cfg["state_dir"], "ready"))
    except OSError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
