"""Control interface: JSON lines over TCP (on the camera's address) or a
Unix socket.  One request object per line, one answer object per line:
{"ok": true, ...} or {"ok": false, "error": "..."}."""
import json
import logging
import os
import socket
import threading

log = logging.getLogger("camsim.control")
BEHAVIOUR_KEYS = {"refuse_call": int, "command_response": str, "reply": str,
                  "delay": float, "ring_delay": float, "refuse_subscribe": int}
CHOICES = {"command_response": ("normal", "late", "never"), "reply": ("normal", "none", "malformed")}


class ControlServer:
    def __init__(self, cam, ip=None, port=0, unix_path=None, stop=None, log_ring=None):
        self.cam, self.stop_event, self.log_ring = cam, stop, log_ring
        self.socks = []
        self.unix_path = unix_path
        if port:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((ip, port))
            s.listen(8)
            self.socks.append(s)
        if unix_path:
            if os.path.exists(unix_path):
                os.unlink(unix_path)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(unix_path)
            os.chmod(unix_path, 0o600)
            s.listen(8)
            self.socks.append(s)
        for s in self.socks:
            threading.Thread(target=self._accept, args=(s,), daemon=True, name="control").start()

    def close(self):
        for s in self.socks:
            try:
                s.close()
            except OSError:
                pass
        if self.unix_path:
            try:
                os.unlink(self.unix_path)
            except OSError:
                pass

    def _accept(self, s):
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        f = conn.makefile("rwb")
        try:
            for line in f:
                if len(line) > 65536:
                    break
                try:
                    req = json.loads(line)
                    if not isinstance(req, dict):
                        raise ValueError("a request is a JSON object")
                    ans = self.handle(req)
                except Exception as e:      # a bad request must not end the camera
                    ans = {"ok": False, "error": str(e)}
                f.write((json.dumps(ans) + "\n").encode())
                f.flush()
        except OSError:
            pass
        finally:
            try:
                f.close()
                conn.close()
            except OSError:
                pass

    def handle(self, req):
        cam = self.cam
        cmd = req.get("cmd")
        with cam.lock:
            if cmd == "state":
                return {"ok": True, "state": cam.state.snapshot(), "registration": cam.reg["state"],
                        "stream": {"codec": cam.cfg["codec"], "width": cam.cfg["width"],
                                   "height": cam.cfg["height"], "fps": cam.cfg["fps"],
                                   "ready": cam.video_ready.is_set()},
                        "commands": {"count": cam.command_count, "last": cam.last_command}}
            if cmd == "calls":
                return {"ok": True, "calls": cam.calls_view()}
            if cmd == "subscriptions":
                return {"ok": True, "subscriptions": [
                    {"call_id": s.call_id, "subscriber": s.remote_user, "renewals": s.renewals}
                    for s in cam.subs.values()]}
            if cmd == "events":
                return {"ok": True, "events": list(cam.events)}
            if cmd == "log":
                return {"ok": True, "log": list(self.log_ring or [])}
            if cmd == "event":
                return dict(ok=True, **cam.event(req.get("kind"), req.get("value")))
            if cmd == "video":
                cam.faults.video_stopped = not bool(req.get("on", True))
                return {"ok": True, "video_on": not cam.faults.video_stopped}
            if cmd == "audio":
                cam.faults.audio_stopped = not bool(req.get("on", True))
                return {"ok": True, "audio_on": not cam.faults.audio_stopped}
            if cmd == "rtp":
                for k in ("drop", "reorder"):
                    if k in req:
                        v = float(req[k])
                        if not 0.0 <= v <= 1.0:
                            raise ValueError("%s is a share between 0 and 1" % k)
                        setattr(cam.faults, k, v)
                return {"ok": True, "drop": cam.faults.drop, "reorder": cam.faults.reorder}
            if cmd == "behave":
                for k, v in req.items():
                    if k == "cmd":
                        continue
                    if k not in BEHAVIOUR_KEYS:
                        raise ValueError("unknown behaviour %r" % k)
                    v = BEHAVIOUR_KEYS[k](v)
                    if k in CHOICES and v not in CHOICES[k]:
                        raise ValueError("%s is one of %s" % (k, ", ".join(CHOICES[k])))
                    if k.startswith("refuse_") and v and not 300 <= v <= 699:
                        raise ValueError("%s is 0 or a status code from 300 to 699" % k)
                    if k in ("delay", "ring_delay") and not 0 <= v <= 60:
                        raise ValueError("%s is 0 to 60 seconds" % k)
                    cam.behaviour[k] = v
                log.info("behaviour now %s", cam.behaviour)
                return {"ok": True, "behaviour": dict(cam.behaviour)}
            if cmd == "l2":
                if getattr(cam, "l2", None) is None:
                    raise ValueError("no layer-2 responder running")
                cam.l2.refuse = bool(req.get("refuse", False))
                return {"ok": True, "refuse": cam.l2.refuse}
            if cmd == "hangup":
                return {"ok": True, "ended": cam.hangup_all()}
            if cmd == "renew":
                if not cam.tunnel:
                    raise ValueError("no web port")
                return {"ok": True, "renewals": cam.tunnel.renew_all()}
            if cmd == "tunnels":
                if not cam.tunnel:
                    return {"ok": True, "tunnels": []}
                return {"ok": True, "tunnels": [
                    {"cookie": s.cookie, "get": s.get_sock is not None, "posts": s.posts,
                     "frames_in": {str(k): v for k, v in s.frames_in.items()}}
                    for s in cam.tunnel.sessions.values()]}
            if cmd == "quit":
                if self.stop_event:
                    self.stop_event.set()
                return {"ok": True}
        raise ValueError("unknown command %r" % cmd)
