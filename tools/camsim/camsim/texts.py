"""Camera settings, the "QD7210." command texts and their replies.

`CameraState` holds every setting a camera reports and keeps it in a JSON
file that tests read.  `handle_command` takes one MESSAGE body and returns
what the camera does with it: the reply text (or none), whether the command
was understood, and whether the state changed.
"""
import copy
import json
import os
import tempfile
import threading

PREFIX = "QD7210."

# Resolution codes of Set.video and their picture sizes.
RESOLUTIONS = {1: (176, 144), 4: (352, 288), 7: (640, 480), 10: (720, 576)}


def resolution_code(width, height):
    for code, size in RESOLUTIONS.items():
        if size == (width, height):
            return code
    return 4


def default_settings(cfg):
    """The factory settings of a camera built from its configuration."""
    return {
        "phone": cfg["phone"],
        "model": cfg["model"],
        "hw_version": cfg["hw_version"],
        "fw_version": cfg["fw_version"],
        "camera_id": cfg["camera_id"],
        "current_ip": cfg["ip"],
        "sip_registered": 0,
        "users_connected": 0,
        "video": {"resolution": resolution_code(cfg["width"], cfg["height"]),
                  "mode": 1, "bitrate": 512, "framerate": cfg["fps"],
                  "quality": 10, "sixth": 75},
        "color": {"brightness": 50, "contrast": 50, "saturation": 50,
                  "hue": 50, "reserved": 0, "auto_exposure": 1,
                  "white_balance": 0, "rotation": 0, "frequency": 0},
        "net": {"mode": "0", "ip": cfg["ip"], "netmask": "255.0.0.0",
                "gateway": "127.0.0.1", "dns1": "127.0.0.1", "dns2": "",
                "pppoe_user": "", "pppoe_password": ""},
        "md": {"sens": [20, 20, 10], "five": 5,
               "areas": [[0, 0, 0, 0, 0], [0, 0, 0, 0, 0], [0, 0, 0, 0, 0]],
               "notify_ip": "", "notify_phone": "", "one": 1,
               "invoke_do": 0, "send_mail": 0, "send_ftp": 0},
        "di": {"enable": 0, "trigger": 0, "text1": "", "text2": "",
               "invoke_do": 0, "one": 1, "send_mail": 0, "send_ftp": 0,
               "output_type": 0},
        "di_state": 0,
        "do_count": 0,
        "ftp": {"server": "", "user": "", "password": ""},
        "smtp": {"server": "", "user": "", "password": "", "from": "",
                 "to": "", "to2": "", "to3": "", "subject": "", "message": ""},
        "ptz": {"pan": 0, "tilt": 0, "zoom": 0, "focus_count": 0,
                "last_turn": [0, 0], "autopan": 0, "cruise_running": 0,
                "presets": [{"name": "", "pan": 0, "tilt": 0, "zoom": 0}
                            for _ in range(16)],
                "cruises": [{"dwell": "", "steps": [0] * 16}
                            for _ in range(5)]},
        "talkback_owner": "",
        "audio_running": 0,
        "login": {"result": "none", "attempts": 0},
        "l2": {"hostname": cfg.get("hostname", "camsim"), "stream_mode": 0,
               "http_port": cfg["http_port"], "rtsp_port": 554,
               "sip_port": cfg["sip_port"], "monitor_password_enable":
               1 if cfg["password"] else 0},
    }


class CameraState:
    """Settings of one camera, written to a JSON file after every change."""

    def __init__(self, cfg, path=None):
        self._lock = threading.RLock()
        self.path = path
        self.password = cfg["password"]
        self.data = default_settings(cfg)
        self._defaults_color = copy.deepcopy(self.data["color"])
        if path and os.path.exists(path) and cfg.get("keep_state"):
            try:
                with open(path, encoding="utf-8") as f:
                    self.data.update(json.load(f))
            except (OSError, ValueError):
                pass
        self.save()

    def __getitem__(self, key):
        with self._lock:
            return self.data[key]

    def snapshot(self):
        with self._lock:
            return copy.deepcopy(self.data)

    def update(self, fn):
        """Run fn(data) under the lock, then save."""
        with self._lock:
            result = fn(self.data)
            self.save()
            return result

    def save(self):
        if not self.path:
            return
        with self._lock:
            text = json.dumps(self.data, indent=1, sort_keys=True)
        d = os.path.dirname(os.path.abspath(self.path))
        fd, tmp = tempfile.mkstemp(prefix=".state", dir=d)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, self.path)

    def reset_color(self):
        self.update(lambda d: d.__setitem__(
            "color", copy.deepcopy(self._defaults_color)))


class CommandError(Exception):
    pass


def split_command(text):
    """'QD7210.Set.x(a,b,)' -> ('qd7210.set.x', ['a', 'b', '']); no list -> None."""
    text = text.strip("\r\n\0 ")
    if "(" not in text:
        return text.lower(), None
    name, rest = text.split("(", 1)
    if not rest.endswith(")"):
        raise CommandError("missing closing parenthesis")
    return name.lower(), rest[:-1].split(",")


def reply(name, fields):
    """Reply syntax: every field is followed by a comma, the last one too."""
    return PREFIX + name + "(" + "".join("%s," % f for f in fields) + ")"


def _ints(args, n, name):
    if len(args) != n:
        raise CommandError("%s takes %d arguments, got %d" % (name, n, len(args)))
    try:
        return [int(a) for a in args]
    except ValueError:
        raise CommandError("%s: arguments must be numbers" % name) from None


def _int(text, name):
    try:
        return int(text)
    except ValueError:
        raise CommandError("%s: %r is not a number" % (name, text)) from None


def _count(args, n, name):
    if len(args) != n:
        raise CommandError("%s takes %d arguments, got %d" % (name, n, len(args)))


VIDEO_KEYS = ["resolution", "mode", "bitrate", "framerate", "quality", "sixth"]
COLOR_KEYS = ["brightness", "contrast", "saturation", "hue", "reserved",
              "auto_exposure", "white_balance", "rotation", "frequency"]
NET_KEYS = ["mode", "ip", "netmask", "gateway", "dns1", "dns2", "pppoe_user",
            "pppoe_password"]
DI_KEYS = ["enable", "trigger", "text1", "text2", "invoke_do", "one",
           "send_mail", "send_ftp", "output_type"]
FTP_KEYS = ["server", "user", "password"]
SMTP_KEYS = ["server", "user", "password", "from", "to", "to2", "to3",
             "subject", "message"]

# Commands whose arguments hold a secret: logged by name only.
SECRET_COMMANDS = {"qd7210.set.net", "qd7210.set.ftp", "qd7210.set.smtp"}

# Keypad directions of Set.PTZ.Turn as (pan, tilt) steps; 5 is home.
TURN_STEPS = {7: (-1, 1), 8: (0, 1), 9: (1, 1), 4: (-1, 0), 6: (1, 0),
              1: (-1, -1), 2: (0, -1), 3: (1, -1)}


def md_fields(md):
    f = list(md["sens"]) + [md["five"]]
    for area in md["areas"]:
        f += area
    f += [md["notify_ip"], md["notify_phone"], md["one"], md["invoke_do"],
          md["send_mail"], md["send_ftp"]]
    return f


def info_reply(d):
    return reply("Reply.Query.INFO", [d["sip_registered"], d["fw_version"],
                                      d["users_connected"], 0,
                                      d["hw_version"], d["camera_id"]])


def query_reply(name, args, d):
    """Reply text of a query, or None for an unknown query."""
    if name == "qd7210.query.info":
        return info_reply(d)
    if name == "qd7210.query.videoparam":
        return reply("Reply.Q.Video", [d["video"][k] for k in VIDEO_KEYS])
    if name == "qd7210.query.color":
        return reply("Reply.Q.color", [d["color"][k] for k in COLOR_KEYS])
    if name == "qd7210.query.net":
        return reply("Reply.Query.net",
                     [d["net"][k] for k in NET_KEYS] + [d["current_ip"]])
    if name == "qd7210.query.md":
        return reply("Reply.Query.MD", md_fields(d["md"]))
    if name == "qd7210.query.di":
        return reply("Reply.Query.DI", [d["di"][k] for k in DI_KEYS])
    if name == "qd7210.query.ftp":
        return reply("Reply.Query.ftp", [d["ftp"][k] for k in FTP_KEYS])
    if name == "qd7210.query.smtp":
        return reply("Reply.Query.smtp", [d["smtp"][k] for k in SMTP_KEYS])
    if name == "qd7210.query.ptz.preset":
        kind = _int(args[0], "Query.PTZ.Preset") if args and args[0] else 0
        names = [p["name"] for p in d["ptz"]["presets"]]
        if kind == 1:
            n = _int(args[1], "Query.PTZ.Preset") if len(args) > 1 else 1
            if not 1 <= n <= 16:
                raise CommandError("preset number out of range")
            return reply("Reply.Query.PTZ.Preset", [1, names[n - 1]])
        return reply("Reply.Query.PTZ.Preset", [0] + names)
    if name == "qd7210.query.ptz.cruise":
        if not args or len(args) != 2:
            raise CommandError("Query.PTZ.Cruise takes 2 arguments")
        path = _int(args[1], "Query.PTZ.Cruise")
        if not 1 <= path <= 5:
            raise CommandError("cruise path out of range")
        c = d["ptz"]["cruises"][path - 1]
        steps = [str(s) if s else "" for s in c["steps"]]
        count = sum(1 for s in c["steps"] if s)
        return reply("Reply.Query.PTZ.Cruise", [1, path, c["dwell"], count] + steps)
    return None


def _set(name, args, d, state):
    """Apply a Set/Reset command to d (under the state lock)."""
    if name == "qd7210.set.video":
        v = _ints(args, 6, "Set.video")
        if v[0] not in RESOLUTIONS:
            raise CommandError("unknown resolution code %d" % v[0])
        d["video"] = dict(zip(VIDEO_KEYS, v))
    elif name == "qd7210.set.color":
        d["color"] = dict(zip(COLOR_KEYS, _ints(args, 9, "Set.color")))
    elif name == "qd7210.reset.color":
        d["color"] = copy.deepcopy(state._defaults_color)
    elif name == "qd7210.set.net":
        _count(args, 8, "Set.net")
        if args[0] not in ("0", "1", "2"):
            raise CommandError("unknown network mode %r" % args[0])
        d["net"] = dict(zip(NET_KEYS, args))
    elif name == "qd7210.set.md":
        _count(args, 25, "Set.MD")
        n = [_int(a, "Set.MD") for i, a in enumerate(args) if i not in (19, 20)]
        d["md"] = {"sens": n[0:3], "five": n[3],
                   "areas": [n[4:9], n[9:14], n[14:19]],
                   "notify_ip": args[19], "notify_phone": args[20],
                   "one": n[19], "invoke_do": n[20], "send_mail": n[21],
                   "send_ftp": n[22]}
    elif name == "qd7210.set.di":
        _count(args, 9, "Set.DI")
        vals = [a if i in (2, 3) else _int(a, "Set.DI") for i, a in enumerate(args)]
        d["di"] = dict(zip(DI_KEYS, vals))
    elif name == "qd7210.set.ftp":
        _count(args, 3, "Set.ftp")
        d["ftp"] = dict(zip(FTP_KEYS, args))
    elif name == "qd7210.set.smtp":
        _count(args, 9, "Set.smtp")
        d["smtp"] = dict(zip(SMTP_KEYS, args))
    elif name == "qd7210.set.do":
        d["do_count"] += 1
    elif name == "qd7210.set.ptz.turn":
        direction, speed = _ints(args, 2, "Set.PTZ.Turn")
        if direction == 5:
            d["ptz"]["pan"] = d["ptz"]["tilt"] = 0
        elif direction in TURN_STEPS:
            dp, dt = TURN_STEPS[direction]
            d["ptz"]["pan"] += dp * max(speed, 1)
            d["ptz"]["tilt"] += dt * max(speed, 1)
        else:
            raise CommandError("unknown direction %d" % direction)
        d["ptz"]["last_turn"] = [direction, speed]
    elif name == "qd7210.set.ptz.zoom":
        (z,) = _ints(args, 1, "Set.PTZ.Zoom")
        if z == 1:
            d["ptz"]["zoom"] += 1
        elif z == 0:
            d["ptz"]["zoom"] -= 1
        elif z == 2:          # the preset dialog's third button: back to wide
            d["ptz"]["zoom"] = 0
        else:
            raise CommandError("unknown zoom %d" % z)
    elif name == "qd7210.set.ptz.onepushaf":
        if args not in (None, [""]):
            raise CommandError("Set.PTZ.OnePushAF takes no arguments")
        d["ptz"]["focus_count"] += 1
    elif name == "qd7210.set.ptz.preset":
        _count(args, 3, "Set.PTZ.Preset")
        op, n = _int(args[0], "Set.PTZ.Preset"), _int(args[1], "Set.PTZ.Preset")
        if not 1 <= n <= 16 or op not in (0, 1):
            raise CommandError("bad preset command")
        p = d["ptz"]["presets"][n - 1]
        if op == 0:
            d["ptz"].update(pan=p["pan"], tilt=p["tilt"], zoom=p["zoom"])
        else:
            p.update(name=args[2], pan=d["ptz"]["pan"], tilt=d["ptz"]["tilt"],
                     zoom=d["ptz"]["zoom"])
    elif name == "qd7210.set.ptz.cruise":
        op = _int(args[0], "Set.PTZ.Cruise") if args else -1
        if op in (0, 1):
            _count(args, 19, "Set.PTZ.Cruise")
        if op == 0:
            d["ptz"]["cruise_running"] = 0
        elif op == 1:
            path = _int(args[2], "Set.PTZ.Cruise")
            if not 1 <= path <= 5:
                raise CommandError("cruise path out of range")
            d["ptz"]["cruise_running"] = path
        elif op == 2:
            _count(args, 20, "Set.PTZ.Cruise")
            path = _int(args[2], "Set.PTZ.Cruise")
            if not 1 <= path <= 5:
                raise CommandError("cruise path out of range")
            steps = [_int(a, "Set.PTZ.Cruise") for a in args[4:20]]
            if any(not 0 <= s <= 16 for s in steps):
                raise CommandError("preset number out of range")
            d["ptz"]["cruises"][path - 1] = {"dwell": args[1], "steps": steps}
        else:
            raise CommandError("unknown cruise operation %d" % op)
    elif name == "qd7210.set.ptz.autopan":
        on, _ = _ints(args, 2, "Set.PTZ.AutoPan")
        d["ptz"]["autopan"] = 1 if on else 0
    else:
        return False
    return True


class Outcome:
    """What a command did: reply text, understood or not, state changed."""

    def __init__(self, reply_text=None, ok=True, changed=False, error=None,
                 action=None):
        self.reply = reply_text
        self.ok = ok
        self.changed = changed
        self.error = error
        self.action = action      # "start_audio", "end_audio", "do" or None


def loggable(text):
    """The command as it may appear in a log: secrets left out."""
    try:
        name, args = split_command(text)
    except CommandError:
        return text[:40] + "..."
    if name in SECRET_COMMANDS:
        return "%s(<%d arguments>)" % (text.split("(", 1)[0], len(args or []))
    return text


def handle_command(text, state):
    """Carry out one command text against a CameraState."""
    try:
        name, args = split_command(text)
        if not name.startswith(PREFIX.lower()):
            return Outcome(ok=False, error="not a camera command")
        if name == "qd7210.startaud":
            state.update(lambda d: d.__setitem__("audio_running", 1))
            return Outcome(changed=True, action="start_audio")
        if name == "qd7210.endaud":
            state.update(lambda d: d.__setitem__("audio_running", 0))
            return Outcome(changed=True, action="end_audio")
        if name.startswith("qd7210.query."):
            text = query_reply(name, args, state.snapshot())
            if text is None:
                return Outcome(ok=False, error="unknown query")
            return Outcome(reply_text=text)
        with state._lock:
            work = copy.deepcopy(state.data)
            if not _set(name, args if args is not None else [], work, state):
                return Outcome(ok=False, error="unknown command")
            state.data = work
            state.save()
        return Outcome(changed=True,
                       action="do" if name == "qd7210.set.do" else None)
    except CommandError as e:
        return Outcome(ok=False, error=str(e))


def malformed(text):
    """A broken form of a reply, for tests of the client's reader."""
    if "(" not in text:
        return text + "(,"
    name, rest = text.split("(", 1)
    fields = rest[:-1].split(",")
    broken = ["x%sy" % f if f.lstrip("-").isdigit() else f for f in fields]
    return name + "(" + ",".join(broken[: max(1, len(broken) // 2)])
