"""Test fixtures: a camera process and an independent, scripted SIP peer."""
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CAMSIM = os.path.join(ROOT, "tools", "camsim", "camsim.py")
sys.path.insert(0, os.path.join(ROOT, "tools", "camsim"))


class CameraProcess:
    def __init__(self, ip, *args, **opts):
        self.ip = ip
        self.dir = tempfile.mkdtemp(prefix="camsim-test-")
        self.state_path = os.path.join(self.dir, "state.json")
        self.control_port = 7210
        argv = [sys.executable, CAMSIM, "--ip", ip, "--state-dir", self.dir,
                "--control-port", str(self.control_port), "--scan", "0"]
        for k, v in opts.items():
            argv += ["--" + k.replace("_", "-"), str(v)]
        argv += list(args)
        self.log = open(os.path.join(self.dir, "stderr.txt"), "w")
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while not os.path.exists(os.path.join(self.dir, "ready")):
            if self.proc.poll() is not None or time.time() > deadline:
                self.stop()
                raise RuntimeError("camera did not start:\n" + self.output())
            time.sleep(0.1)
        self._ctl = None

    def output(self):
        with open(os.path.join(self.dir, "stderr.txt")) as f:
            return f.read()

    def control(self, **req):
        if self._ctl is None:
            self._sock = socket.create_connection((self.ip, self.control_port), timeout=10)
            self._ctl = self._sock.makefile("rwb")
        self._ctl.write((json.dumps(req) + "\n").encode())
        self._ctl.flush()
        return json.loads(self._ctl.readline())

    def state(self):
        with open(self.state_path) as f:
            return json.load(f)

    def stop(self):
        if self._ctl:
            self._ctl.close()
            self._sock.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def parse(data):
    """Minimal SIP reader of the test side: (first line, {header: [values]}, body)."""
    head, _, body = data.decode("utf-8", "replace").partition("\r\n\r\n")
    lines = head.split("\r\n")
    hdrs = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        hdrs.setdefault(k.strip().lower(), []).append(v.strip())
    return lines[0], hdrs, body


class Msg:
    def __init__(self, data, src=None):
        self.raw = data
        self.first, self.h, self.body = parse(data)
        self.src = src

    def hdr(self, name):
        v = self.h.get(name.lower())
        return v[0] if v else None

    @property
    def status(self):
        m = re.match(r"SIP/2.0 (\d{3})", self.first)
        return int(m.group(1)) if m else None

    @property
    def method(self):
        return None if self.first.startswith("SIP/2.0") else self.first.split()[0]


class Peer:
    """A SIP user agent on loopback written for these tests only."""

    def __init__(self, ip="127.0.0.1", phone="2001"):
        self.ip, self.phone = ip, phone
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((ip, 0))
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(0.2)
        self.inbox = []
        self.cseq = 1

    def close(self):
        self.sock.close()

    def request(self, method, uri, call_id, from_tag, to_tag=None, body="", ctype=None,
                extra=(), dest=None, cseq=None, branch=None):
        if cseq is None:
            self.cseq += 1
            cseq = self.cseq
        branch = branch or "z9hG4bK%x" % random.getrandbits(40)
        to_uri = uri.split(";")[0]
        lines = ["%s %s SIP/2.0" % (method, uri),
                 "Via: SIP/2.0/UDP %s:%d;branch=%s;rport" % (self.ip, self.port, branch),
                 "Max-Forwards: 70",
                 "From: <sip:%s@%s>;tag=%s" % (self.phone, self.ip, from_tag),
                 "To: <%s>%s" % (to_uri, ";tag=" + to_tag if to_tag else ""),
                 "Call-ID: %s" % call_id, "CSeq: %d %s" % (cseq, method),
                 "Contact: <sip:%s@%s:%d>" % (self.phone, self.ip, self.port)]
        lines += list(extra)
        b = body.encode() if isinstance(body, str) else body
        if b:
            lines.append("Content-Type: %s" % ctype)
        lines.append("Content-Length: %d" % len(b))
        data = ("\r\n".join(lines) + "\r\n\r\n").encode() + b
        self.sock.sendto(data, dest)
        return branch, cseq

    def respond(self, req, status, reason, dest):
        lines = ["SIP/2.0 %d %s" % (status, reason)]
        for v in req.h.get("via", []):
            lines.append("Via: " + v)
        for k in ("From", "To", "Call-ID", "CSeq"):
            lines.append("%s: %s" % (k, req.hdr(k)))
        lines.append("Content-Length: 0")
        self.sock.sendto(("\r\n".join(lines) + "\r\n\r\n").encode(), dest)

    def wait(self, pred, timeout=10.0):
        """The first message (kept or new) for which pred holds."""
        deadline = time.time() + timeout
        while True:
            for m in self.inbox:
                if pred(m):
                    self.inbox.remove(m)
                    return m
            if time.time() > deadline:
                return None
            try:
                data, src = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            self.inbox.append(Msg(data, src))


def free_udp_pair(ip="127.0.0.1"):
    """An even port P with P and P+1 free on ip."""
    for _ in range(100):
        p = random.randrange(20000, 30000, 2)
        ok = True
        for q in (p, p + 1):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind((ip, q))
            except OSError:
                ok = False
            s.close()
        if ok:
            return p
    raise RuntimeError("no free ports")


def offer(ip, audio_port, video_port, video_fmts="96 34", audio_fmts="8 0 18 101"):
    return ("v=0\r\no=peer 1 1 IN IP4 {ip}\r\ns=-\r\nc=IN IP4 {ip}\r\nt=0 0\r\n"
            "m=audio {ap} RTP/AVP {af}\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
            "a=rtpmap:18 G729/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
            "m=video {vp} RTP/AVP {vf}\r\na=rtpmap:96 MP4V-ES/90000\r\na=rtpmap:34 H263/90000\r\n"
            ).format(ip=ip, ap=audio_port, vp=video_port, af=audio_fmts, vf=video_fmts)


def dtmf_packets(text, seq=1, ts=1000, pt=101):
    """RFC 4733 events for each character: 5 updates then 3 end packets."""
    out = []
    chars = "0123456789*#ABCD"
    for ch in text:
        if ch not in chars:
            continue
        ev = chars.index(ch)
        for i, dur in enumerate([160, 320, 480, 640, 800, 960, 960, 960]):
            end = 0x80 if i >= 5 else 0
            vol = 0 if end else 10
            hdr = bytes([0x80, (0x80 if i == 0 else 0) | pt]) + seq.to_bytes(2, "big") + \
                ts.to_bytes(4, "big") + (7210).to_bytes(4, "big")
            out.append(hdr + bytes([ev, end | vol]) + dur.to_bytes(2, "big"))
            seq += 1
        ts += 160
    return out
