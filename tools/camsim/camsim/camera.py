"""One simulated camera: its SIP user agent and everything around it.

Threads: the UDP receiver, the TCP listener and one reader per TCP
connection, the tunnel server's threads, one media thread per call, the
scheduler (retransmissions, delayed answers, expiry), the control server
and the LAN responders.  All SIP state (calls, subscriptions, transactions)
is guarded by `Camera.lock`.
"""
import heapq
import ipaddress
import itertools
import logging
import os
import random
import socket
import threading
import time

from . import clip, eps, media, sdp, sipmsg, stun, texts
from .tunnel import TunnelServer

log = logging.getLogger("camsim")
P2P_MARKER = "<*=?>\r\n"
T1 = 0.5
NAT_REGISTER_REFRESH_S = 20   # behind NAT: register again at least this often
MAX_CALLS = 4


class Scheduler(threading.Thread):
    """Runs callbacks at a time; each under the camera lock."""

    def __init__(self, lock):
        super().__init__(daemon=True, name="scheduler")
        self._heap, self._cv, self._lock = [], threading.Condition(), lock
        self._n = itertools.count()
        self.running = True

    def at(self, delay, fn, *args):
        with self._cv:
            heapq.heappush(self._heap, (time.monotonic() + delay, next(self._n), fn, args))
            self._cv.notify()

    def stop(self):
        with self._cv:
            self.running = False
            self._cv.notify()

    def run(self):
        while True:
            with self._cv:
                while self.running and (not self._heap or self._heap[0][0] > time.monotonic()):
                    self._cv.wait(self._heap[0][0] - time.monotonic() if self._heap else None)
                if not self.running:
                    return
                _, _, fn, args = heapq.heappop(self._heap)
            try:
                with self._lock:
                    fn(*args)
            except Exception:
                log.exception("scheduled task failed")


class UdpPath:
    kind = "udp"
    via_proto = "UDP"

    def __init__(self, sock, addr):
        self.sock, self.addr = sock, addr

    def send(self, data):
        try:
            self.sock.sendto(data, self.addr)
            return True
        except OSError as e:
            log.info("UDP send to %s:%d failed: %s", self.addr[0], self.addr[1], e)
            return False

    def describe(self):
        return "udp %s:%d" % self.addr


class TcpPath:
    kind = "tcp"
    via_proto = "TCP"

    def __init__(self, conn, addr):
        self.conn, self.addr = conn, addr
        self.lock = threading.Lock()

    def send(self, data):
        with self.lock:
            try:
                self.conn.sendall(data)
                return True
            except OSError as e:
                log.info("TCP send to %s:%d failed: %s", self.addr[0], self.addr[1], e)
                return False

    def describe(self):
        return "tcp %s:%d" % self.addr


class Dialog:
    """What the camera needs to send requests inside a dialog."""

    def __init__(self, req, path, local_tag):
        self.call_id = req.get("Call-ID")
        self.call_id_safe = "".join(c for c in self.call_id if c.isalnum())[:32] or "call"
        self.local_tag = local_tag
        to = req.get("To")
        self.local = to if sipmsg.tag(to) else "%s;tag=%s" % (to, local_tag)
        self.remote = req.get("From")
        contact = req.get("Contact")
        self.target = sipmsg.uri_of(contact) if contact else sipmsg.uri_of(self.remote)
        self.path = path
        self.route = req.get_all("Record-Route")     # the route set, in order
        self.cseq = random.randint(1, 5000)
        user, host, _, _ = sipmsg.uri_parts(sipmsg.uri_of(self.remote))
        self.remote_user, self.remote_host = user, host


class Call(Dialog):
    def __init__(self, req, path, local_tag):
        super().__init__(req, path, local_tag)
        self.invite = req
        self.state = "early"          # early, confirmed, ended
        self.session = None
        self.answer = None
        self.ok = None                # 200 OK bytes until ACK
        self.p2p = None
        self.login = "none"
        self.started = time.time()


class Subscription(Dialog):
    def __init__(self, req, path, local_tag, expires):
        super().__init__(req, path, local_tag)
        self.expires_at = time.monotonic() + expires
        self.first_sent = False
        self.active = True
        self.renewals = 0  # refreshing SUBSCRIBEs taken before the subscription lapsed


class Camera:
    def __init__(self, cfg):
        self.cfg = cfg
        self.lock = threading.RLock()
        os.makedirs(cfg["state_dir"], exist_ok=True)
        self.state = texts.CameraState(cfg, os.path.join(cfg["state_dir"], "state.json"))
        self.faults = media.Faults()
        self.behaviour = {"refuse_call": 0, "command_response": "normal",
                          "reply": "normal", "delay": 2.0, "ring_delay": 0.0,
                          "refuse_subscribe": 0}
        self.calls = {}
        self.subs = {}
        self.cache = {}               # (branch, method) -> (time, response bytes, path)
        self.pending = {}             # (call-id, cseq) -> client transaction
        self.seq = eps.Sequence()
        self.attention = 2
        self.reboot_user = ""
        self.events = []              # recent happenings, for the control interface
        self.command_count = 0        # "QD7210." commands received in MESSAGE requests
        self.last_command = ""        # the last of them, secrets left out
        self.allow = [ipaddress.ip_network(n) for n in cfg["allow_nets"]]
        self.sched = Scheduler(self.lock)
        self.sched.start()
        self.clip = []
        self.pcm = b""
        self.video_ready = threading.Event()
        self.video_ready.set()
        self.reg = {"state": "off"}
        self._media_port = 7000 + 100 * (int(cfg["ip"].split(".")[-1]) % 50)
        self.closing = False
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.udp.bind((cfg["ip"], cfg["sip_port"]))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((cfg["ip"], cfg["sip_port"]))
        self.tcp.listen(16)
        self.tunnel = TunnelServer(self, cfg["ip"], cfg["http_port"]) if cfg["http_port"] else None

    # ------------------------------------------------------------ start/stop
    def prepare_media(self):
        c = self.cfg
        self.clip = clip.video_packets(c["codec"], c["width"], c["height"], c["fps"], c["gop"],
                                       pattern=c.get("pattern", "testsrc"), label=c.get("label", ""))
        self.pcm = clip.audio_pcm(c["sound"], c.get("tone_hz", 440))
        log.info("clip ready: %d video packets, %d ms of sound", len(self.clip), len(self.pcm) // 16)

    def start(self):
        threading.Thread(target=self._udp_loop, daemon=True, name="sip-udp").start()
        threading.Thread(target=self._tcp_accept, daemon=True, name="sip-tcp").start()
        self.sched.at(1.0, self._expire_subs)
        if self.cfg.get("registrar"):
            with self.lock:
                self.register()
        log.info("camera %s (model %s, %s %dx%d, audio %s) listening on %s:%d, web port %s",
                 self.cfg["phone"], self.cfg["model"], self.cfg["codec"], self.cfg["width"],
                 self.cfg["height"], self.cfg["audio"], self.cfg["ip"], self.cfg["sip_port"],
                 self.cfg["http_port"] or "off")

    def close(self):
        with self.lock:
            self.closing = True
            for call in list(self.calls.values()):
                if call.state == "confirmed":
                    self._send_request(call, "BYE")
                self._end_call(call, "camera shutting down")
        self.sched.stop()
        for s in (self.udp, self.tcp):
            try:
                s.close()
            except OSError:
                pass
        if self.tunnel:
            self.tunnel.close()

    def note(self, kind, **info):
        info.update(kind=kind, time=time.time())
        self.events.append(info)
        del self.events[:-200]

    def allowed(self, ip):
        try:
            a = ipaddress.ip_address(ip)
        except ValueError:
            return False
        return any(a in n for n in self.allow)

    # ------------------------------------------------------------ transport
    def _udp_loop(self):
        while True:
            try:
                data, addr = self.udp.recvfrom(65535)
            except OSError:
                if self.closing:
                    return
                continue
            if len(data) == 4 and data == media.PROBE:
                log.info("address probe from %s:%d answered", *addr)
                try:
                    self.udp.sendto(media.probe_reply(*addr), addr)
                except OSError:
                    pass
                continue
            if data.strip(b"\r\n\0 ") in (b"", b"alive"):
                continue              # keep-alives
            self.sip_received(data, UdpPath(self.udp, addr), addr)

    def _tcp_accept(self):
        while True:
            try:
                conn, addr = self.tcp.accept()
            except OSError:
                if self.closing:
                    return
                continue
            threading.Thread(target=self._tcp_conn, args=(conn, addr), daemon=True,
                             name="sip-tcp-conn").start()

    def _tcp_conn(self, conn, addr):
        path = TcpPath(conn, addr)
        buf = b""
        log.info("SIP TCP connection from %s:%d", *addr)
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                buf += data
                try:
                    msgs, buf = sipmsg.split_stream(buf)
                except sipmsg.ParseError as e:
                    log.warning("SIP TCP stream from %s:%d unreadable (%s), closing", addr[0], addr[1], e)
                    break
                for m in msgs:
                    self.sip_received(m, path, addr)
        except OSError:
            pass
        conn.close()

    def sip_received(self, data, path, src):
        try:
            msg = sipmsg.parse(data)
        except sipmsg.ParseError as e:
            log.warning("unreadable SIP message from %s (%s), %d bytes ignored", path.describe(), e, len(data))
            self.note("bad_sip", reason=str(e))
            return
        with self.lock:
            try:
                if msg.is_request:
                    self._request(msg, path, src)
                else:
                    self._response(msg)
            except Exception:
                log.exception("failed on a %s from %s", msg.method or msg.status, path.describe())

    def _respond(self, req, path, src, status, reason, to_tag=None, headers=(), body=b"",
                 ctype=None, cache=True):
        r = sipmsg.response_to(req, status, reason, to_tag, src if path.kind == "udp" else None)
        if status != 100:
            for rr in req.get_all("Record-Route"):
                r.headers.append(("Record-Route", rr))
            r.headers.append(("Contact", self.contact()))
        r.headers.append(("User-Agent", self.cfg["user_agent"]))
        r.headers.extend(headers)
        if body:
            r.headers.append(("Content-Type", ctype))
            r.body = body if isinstance(body, bytes) else body.encode()
        data = r.encode()
        path.send(data)
        branch = sipmsg.param(req.get("Via", ""), "branch")
        if cache and branch and req.method != "ACK":
            self.cache[(branch, req.method)] = (time.monotonic(), data, path)
        return data

    def contact(self):
        return "<sip:%s@%s:%d>" % (self.cfg["phone"], self.cfg["ip"], self.cfg["sip_port"])

    def _new_request(self, dlg, method, body=b"", ctype=None, headers=()):
        dlg.cseq += 1
        m = sipmsg.Message()
        m.method, m.uri = method, dlg.target
        m.headers = [("Via", "SIP/2.0/%s %s:%d;branch=%s;rport" % (
            dlg.path.via_proto, self.cfg["ip"], self.cfg["sip_port"], sipmsg.new_branch())),
            ("Max-Forwards", "70"), ("From", dlg.local), ("To", dlg.remote),
            ("Call-ID", dlg.call_id), ("CSeq", "%d %s" % (dlg.cseq, method)),
            ("Contact", self.contact()), ("User-Agent", self.cfg["user_agent"])]
        for r in getattr(dlg, "route", []):
            m.headers.append(("Route", r))
        m.headers.extend(headers)
        if body:
            m.headers.append(("Content-Type", ctype))
            m.body = body if isinstance(body, bytes) else body.encode()
        return m

    def _send_request(self, dlg, method, body=b"", ctype=None, headers=(), on_response=None):
        m = self._new_request(dlg, method, body, ctype, headers)
        self._transmit(m, dlg.path, on_response)
        return m

    def _transmit(self, m, path, on_response=None):
        data = m.encode()
        key = (m.get("Call-ID"), m.cseq()[0], m.method)
        tx = {"data": data, "path": path, "on_response": on_response, "tries": 0, "done": False}
        self.pending[key] = tx
        path.send(data)
        if path.kind == "udp":
            self.sched.at(T1, self._retransmit, key, T1)
        else:
            self.sched.at(32 * T1, self._timeout, key)

    def _retransmit(self, key, interval):
        tx = self.pending.get(key)
        if not tx or tx["done"]:
            return
        tx["tries"] += 1
        if tx["tries"] > 6:
            self._timeout(key)
            return
        tx["path"].send(tx["data"])
        self.sched.at(min(interval * 2, 4.0), self._retransmit, key, min(interval * 2, 4.0))

    def _timeout(self, key):
        tx = self.pending.pop(key, None)
        if tx and not tx["done"]:
            log.info("no response to our %s (Call-ID %s)", key[2], key[0])
            if tx["on_response"]:
                tx["on_response"](None)

    def _response(self, msg):
        try:
            num, method = msg.cseq()
        except sipmsg.ParseError:
            return
        key = (msg.get("Call-ID"), num, method)
        tx = self.pending.get(key)
        if not tx:
            return
        if msg.status < 200:
            return
        tx["done"] = True
        del self.pending[key]
        log.info("%s answered %d %s", method, msg.status, msg.reason)
        if tx["on_response"]:
            tx["on_response"](msg)

    # ------------------------------------------------------------ requests
    def _request(self, req, path, src):
        now = time.monotonic()
        for k in [k for k, v in self.cache.items() if now - v[0] > 32]:
            del self.cache[k]
        branch = sipmsg.param(req.get("Via", ""), "branch")
        hit = self.cache.get((branch, req.method)) if branch else None
        if hit:
            if hit[1] is not None:        # None: still being worked on
                path.send(hit[1])
            return
        handler = getattr(self, "_on_" + req.method.lower(), None)
        if req.method in ("ACK",):
            self._on_ack(req, path, src)
            return
        if handler is None:
            self._respond(req, path, src, 405, "Method Not Allowed", sipmsg.new_tag(),
                          headers=[("Allow", "INVITE, ACK, BYE, CANCEL, MESSAGE, SUBSCRIBE, UPDATE, OPTIONS, INFO")])
            return
        handler(req, path, src)

    def _on_options(self, req, path, src):
        self._respond(req, path, src, 200, "OK", sipmsg.new_tag(),
                      headers=[("Allow", "INVITE, ACK, BYE, CANCEL, MESSAGE, SUBSCRIBE, UPDATE, OPTIONS, INFO")])

    def _on_info(self, req, path, src):
        self._respond(req, path, src, 200, "OK", sipmsg.new_tag())

    def _find_dialog(self, req):
        cid = req.get("Call-ID")
        ttag = sipmsg.tag(req.get("To", ""))
        for table in (self.calls, self.subs):
            d = table.get(cid)
            if d and (ttag is None or ttag == d.local_tag):
                return d
        return None

    # ---- INVITE
    def _on_invite(self, req, path, src):
        cid = req.get("Call-ID")
        existing = self.calls.get(cid)
        if existing and sipmsg.tag(req.get("To", "")) == existing.local_tag:
            self._reinvite(existing, req, path, src)
            return
        if existing:
            return                        # a retransmission we already handle
        caller = sipmsg.uri_of(req.get("From", ""))
        refuse = self.behaviour["refuse_call"]
        if refuse:
            log.info("call from %s refused with %d (as told)", caller, refuse)
            self.note("call_refused", code=refuse)
            self._respond(req, path, src, refuse, "Busy Here" if refuse == 486 else "Refused", sipmsg.new_tag())
            return
        if sum(1 for c in self.calls.values() if c.state != "ended") >= MAX_CALLS:
            log.info("call from %s refused: %d calls already", caller, MAX_CALLS)
            self._respond(req, path, src, 486, "Busy Here", sipmsg.new_tag())
            return
        ctype = (req.get("Content-Type") or "").split(";")[0].strip().lower()
        if not req.body or ctype != "application/sdp":
            log.info("INVITE from %s without an SDP offer refused", caller)
            self._respond(req, path, src, 488, "Not Acceptable Here", sipmsg.new_tag())
            return
        call = Call(req, path, sipmsg.new_tag())
        try:
            answer = self._make_answer(call, req.body.decode("utf-8", "replace"), src)
        except OSError as e:
            log.warning("no media ports: %s", e)
            self._respond(req, path, src, 500, "Server Internal Error", call.local_tag)
            return
        if answer is None:
            log.info("offer from %s has nothing the camera can send", caller)
            self._respond(req, path, src, 488, "Not Acceptable Here", call.local_tag)
            call.session.close()
            return
        call.answer = answer
        self.calls[cid] = call
        log.info("INVITE from %s over %s: video pt %s to port %s, audio pt %s to port %s",
                 caller, path.describe(), call.session.video_pt, call.session.remote_video,
                 call.session.audio_pt, call.session.remote_audio)
        self._respond(req, path, src, 100, "Trying")
        call.session.start()
        p2p = sipmsg.uri_parts(req.uri)[3].get("p2p_dst")
        if p2p is not None:
            self._p2p_start(call, req, path, src, p2p)
            return
        self._respond(req, path, src, 180, "Ringing", call.local_tag)
        delay = self.behaviour["ring_delay"]
        if delay > 0:
            self.sched.at(delay, self._answer, call, src)
        else:
            self._answer(call, src)

    def _make_answer(self, call, offer, src):
        conn, medias = sdp.parse(offer)
        apair = media.allocate_pair(self.cfg["ip"], self._next_port())
        vpair = media.allocate_pair(self.cfg["ip"], self._next_port())
        s = media.MediaSession(self, call, apair, vpair)
        call.session = s
        s.clip, s.pcm = self.clip, self.pcm
        public = self._public_media(s) if call.path.kind != "tunnel" else None
        sdp_ip = public["ip"] if public else self.cfg["ip"]

        def nat_lines(rtp, rtcp, local_port):
            # Our public ports in the SDP, the LAN ones beside them.
            if not public:
                return local_port, []
            lines = []
            if public[rtcp][1] != public[rtp][1] + 1:
                lines.append("rtcp:%d IN IP4 %s" % (public[rtcp][1], sdp_ip))
            lines.append("inside-nat:%s %d" % (self.cfg["ip"], local_port))
            return public[rtp][1], lines
        sections = []
        usable = False
        for m in medias:
            if m.kind == "audio" and m.port and s.audio_pt is None:
                pt, te = sdp.choose_audio(m, {"pcma": "PCMA", "pcmu": "PCMU", "g729": "G729"}[self.cfg["audio"]])
                if pt is not None:
                    s.audio_pt = pt
                    s.te_pt = te if te is not None else 101
                    s.remote_audio = m.port
                    dest = m.conn or conn or src[0]
                    pts = [pt] + ([te] if te is not None else [])
                    maps = ["rtpmap:%d %s/8000" % (pt, {0: "PCMU", 8: "PCMA", 18: "G729"}.get(pt, sdp.encoding(m, pt)))]
                    if pt == 18:
                        maps.append("fmtp:18 annexb=no")
                    if te is not None:
                        maps += ["rtpmap:%d telephone-event/8000" % te, "fmtp:%d 0-15" % te]
                    port, extra = nat_lines(s.a_rtp, s.a_rtcp, s.a_port)
                    sections.append(("audio", port, pts, maps + extra, "sendrecv"))
                    s.audio_dest = dest
                    usable = True
                    continue
            if m.kind == "video" and m.port and s.video_pt is None:
                pt = sdp.choose_video(m, self.cfg["codec"])
                if pt is not None:
                    s.video_pt = pt
                    s.remote_video = m.port
                    s.video_dest = m.conn or conn or src[0]
                    if self.cfg["codec"] == "mpeg4":
                        maps = ["rtpmap:%d MP4V-ES/90000" % pt, "fmtp:%d profile-level-id=1" % pt]
                    elif self.cfg["codec"] == "h264":
                        sets = clip.h264_parameter_sets(self.clip or [])
                        params = ("profile-level-id=%s;packetization-mode=1"
                                  % clip.h264_profile_level_id(sets))
                        if sets:
                            params += ";sprop-parameter-sets=" + sets
                        # Key frame requests are answered with the clip's next key frame.
                        maps = ["rtpmap:%d H264/90000" % pt, "fmtp:%d %s" % (pt, params),
                                "rtcp-fb:%d nack pli" % pt]
                    else:
                        maps = ["rtpmap:34 H263/90000"]
                    port, extra = nat_lines(s.v_rtp, s.v_rtcp, s.v_port)
                    sections.append(("video", port, [pt], maps + extra, "sendonly"))
                    usable = True
                    continue
            sections.append((m.kind, 0, m.fmts[:1] or [0], [], None))
        if not usable:
            return None
        dest = getattr(s, "video_dest", None) or getattr(s, "audio_dest", None)
        if call.path.kind == "tunnel":
            s.out = call.path.session
        else:
            if dest and not self.allowed(dest):
                log.warning("media address %s is outside the allowed networks; media goes to %s", dest, src[0])
                dest = src[0]
            s.out = media.UdpOut(dest or src[0])
        return sdp.answer(sdp_ip, random.randint(1, 1 << 30), 1, sections)

    def _public_media(self, s):
        """With a STUN server: the public mapping of each media socket, learnt from
        the socket itself, or None (the answer then names the LAN address)."""
        if not self.cfg.get("stun_server"):
            return None
        try:
            server = stun.parse_server(self.cfg["stun_server"])
        except (OSError, ValueError) as e:
            log.warning("STUN server %s: %s", self.cfg["stun_server"], e)
            return None
        found = {}
        for sock in (s.a_rtp, s.a_rtcp, s.v_rtp, s.v_rtcp):
            got = stun.mapping(sock, server)
            if not got:
                return None
            found[sock] = got
        found["ip"] = found[s.a_rtp][0]
        s.stun_server = server
        s.stun_next = time.monotonic() + media.STUN_REFRESH_S
        log.info("media behind NAT: audio %s:%d, video %s:%d", found[s.a_rtp][0], found[s.a_rtp][1],
                 found[s.v_rtp][0], found[s.v_rtp][1])
        return found

    def _next_port(self):
        p = self._media_port
        self._media_port += 2
        if self._media_port > 60000:
            self._media_port = 7000
        return p

    def _answer(self, call, src):
        if call.state != "early" or call.call_id not in self.calls:
            return
        data = self._respond(call.invite, call.path, src, 200, "OK", call.local_tag,
                             body=call.answer, ctype="application/sdp")
        call.ok = data
        call.state = "confirmed"
        call.session.sending = True
        self._users_changed()
        self.note("call", state="connected", call_id=call.call_id, caller=call.remote_user)
        if call.path.kind == "udp":
            self.sched.at(T1, self._resend_ok, call, T1)

    def _resend_ok(self, call, interval):
        if call.ok is None or call.state == "ended":
            return
        if interval > 32 * T1:
            log.info("no ACK for call %s, ending it", call.call_id)
            self._send_request(call, "BYE")
            self._end_call(call, "no ACK")
            return
        call.path.send(call.ok)
        self.sched.at(min(interval * 2, 4.0), self._resend_ok, call, interval * 2)

    def _reinvite(self, call, req, path, src):
        self._respond(req, path, src, 200, "OK", call.local_tag, body=call.answer,
                      ctype="application/sdp")

    def _on_ack(self, req, path, src):
        call = self.calls.get(req.get("Call-ID"))
        if call and call.ok is not None:
            call.ok = None
            log.info("call %s confirmed by ACK", call.call_id)

    def _on_cancel(self, req, path, src):
        call = self.calls.get(req.get("Call-ID"))
        branch = sipmsg.param(req.get("Via", ""), "branch")
        if not call or sipmsg.param(call.invite.get("Via", ""), "branch") != branch:
            self._respond(req, path, src, 481, "Call/Transaction Does Not Exist", sipmsg.new_tag())
            return
        self._respond(req, path, src, 200, "OK", call.local_tag)
        if call.state == "early":
            self._respond(call.invite, call.path, src, 487, "Request Terminated", call.local_tag)
            self._end_call(call, "cancelled")

    def _on_bye(self, req, path, src):
        call = self.calls.get(req.get("Call-ID"))
        if not call:
            self._respond(req, path, src, 481, "Call/Transaction Does Not Exist", sipmsg.new_tag())
            return
        self._respond(req, path, src, 200, "OK", call.local_tag)
        self._end_call(call, "BYE from the client")

    def _end_call(self, call, why):
        if call.state == "ended":
            return
        was_up = call.state == "confirmed"
        call.state = "ended"
        call.ok = None
        if call.session:
            call.session.stop()
        self.calls.pop(call.call_id, None)
        log.info("call %s ended: %s", call.call_id, why)
        self.note("call", state="ended", call_id=call.call_id, why=why)
        owner = self.state["talkback_owner"]
        if owner and owner == "%s@%s" % (call.remote_user, call.remote_host):
            self.set_talkback_owner("")
        if was_up:
            self._users_changed()

    def _users_changed(self):
        n = sum(1 for c in self.calls.values() if c.state == "confirmed")
        self.state.update(lambda d: d.__setitem__("users_connected", n))
        self.notify_all({"cc": 0x2})

    # ---- peer-to-peer texts
    def _p2p_start(self, call, req, path, src, dst):
        host, _, port = dst.partition(":")
        port = int(port) if port.isdigit() else 5060
        foreign = host != self.cfg["ip"] or port != self.cfg["sip_port"]
        call.p2p = {"state": 2, "src": src}
        self._respond(req, path, src, 183, "This is a p2p call.", call.local_tag)
        s = call.session
        text = "%suas = fin %s %d %d %s %d %d\r\n\r\n" % (
            P2P_MARKER, self.cfg["ip"], s.a_port, s.v_port, self.cfg["ip"],
            s.a_port if foreign else 0, s.v_port if foreign else 0)
        log.info("peer-to-peer call: announcing media ports %d/%d", s.a_port, s.v_port)
        self._send_request(call, "UPDATE", text, "text/plain")
        self.sched.at(10.0, self._p2p_timeout, call)

    def _p2p_timeout(self, call):
        if call.state == "early" and call.p2p and call.p2p["state"] == 2:
            log.info("peer-to-peer call %s: no result from the caller", call.call_id)
            self._respond(call.invite, call.path, call.p2p["src"], 486, "Busy Here", call.local_tag)
            self._end_call(call, "peer-to-peer set-up timed out")

    def _on_update(self, req, path, src):
        call = self.calls.get(req.get("Call-ID"))
        if not call:
            self._respond(req, path, src, 481, "Call/Transaction Does Not Exist", sipmsg.new_tag())
            return
        self._respond(req, path, src, 200, "OK", call.local_tag)
        body = req.body.decode("latin-1")
        if not body.startswith(P2P_MARKER) or not call.p2p or call.p2p["state"] != 2:
            return
        i = body.find("uac = ")
        fields = body[i:].split() if i >= 0 else []
        # "uac = fin <audio ip> <audio port> <video ip> <video port>"
        if len(fields) >= 7 and fields[2] == "fin":
            a_ip, v_ip = fields[3], fields[5]
            try:
                a_port, v_port = int(fields[4]), int(fields[6])
            except ValueError:
                a_port = v_port = -1
            ok = all(ip == "~" or self.allowed(ip) for ip in (a_ip, v_ip)) and a_port >= 0
            if ok:
                s = call.session
                if a_ip != "~" and s.audio_pt is not None and a_port:
                    s.remote_audio = a_port
                if v_ip != "~" and s.video_pt is not None and v_port:
                    s.remote_video = v_port
                if call.path.kind != "tunnel":
                    s.out = media.UdpOut(v_ip if v_ip != "~" else a_ip)
                call.p2p["state"] = 3
                log.info("peer-to-peer call: caller's public media %s:%d / %s:%d", a_ip, a_port, v_ip, v_port)
                self._answer(call, call.p2p["src"])
                return
        log.info("peer-to-peer call %s failed on the caller's side", call.call_id)
        call.p2p["state"] = 4
        self._respond(call.invite, call.path, call.p2p["src"], 486, "Busy Here", call.local_tag)
        self._end_call(call, "peer-to-peer set-up failed")

    # ---- MESSAGE: commands
    def _on_message(self, req, path, src):
        mode = self.behaviour["command_response"]
        text = req.body.decode("latin-1").strip("\0\r\n ")
        dlg = self._find_dialog(req)
        if dlg is not None:
            dlg.path = path               # the client may have opened a new connection
        log.info("command from %s: %s", sipmsg.uri_of(req.get("From", "")), texts.loggable(text))
        with self.lock:
            self.command_count += 1
            self.last_command = texts.loggable(text)
        branch = sipmsg.param(req.get("Via", ""), "branch")
        if branch and mode in ("never", "late"):
            # retransmissions of this request are ignored meanwhile
            self.cache[(branch, req.method)] = (time.monotonic(), None, path)
        if mode == "never":
            log.info("command left unanswered (as told)")
            self.note("command", text=texts.loggable(text), answered=False)
            return
        if mode == "late":
            self.sched.at(self.behaviour["delay"], self._command, req, path, src, dlg, text)
        else:
            self._command(req, path, src, dlg, text)

    def _command(self, req, path, src, dlg, text):
        tag = dlg.local_tag if dlg else sipmsg.new_tag()
        if self.cfg["require_login"] and self.state.password and \
                not (isinstance(dlg, Call) and dlg.login == "ok"):
            log.info("command refused: no DTMF login on this call")
            self.note("command", text=texts.loggable(text), ok=False, error="not logged in")
            self._respond(req, path, src, 403, "Forbidden", tag)
            return
        problem = self._video_change_problem(text)
        if problem:
            log.info("command refused: %s", problem)
            self.note("command", text=texts.loggable(text), ok=False, error=problem)
            self._respond(req, path, src, 400, "Bad Command", tag)
            return
        before = self.state["video"]
        out = texts.handle_command(text, self.state)
        self.note("command", text=texts.loggable(text), ok=out.ok, error=out.error)
        if not out.ok:
            log.info("command refused: %s", out.error)
            self._respond(req, path, src, 400, "Bad Command", dlg.local_tag if dlg else sipmsg.new_tag())
            return
        self._respond(req, path, src, 200, "OK", dlg.local_tag if dlg else sipmsg.new_tag())
        if out.action == "start_audio":
            user, host, _, _ = sipmsg.uri_parts(sipmsg.uri_of(req.get("From", "")))
            self.set_talkback_owner("%s@%s" % (user, host))
        elif out.action == "end_audio":
            self.set_talkback_owner("")
        elif out.action == "do":
            log.info("digital output triggered")
        if text.lower().startswith("qd7210.set.video"):
            self._video_changed(before, self.state["video"])
        if out.reply:
            reply = out.reply
            mode = self.behaviour["reply"]
            if mode == "none":
                log.info("reply withheld (as told)")
                return
            if mode == "malformed":
                reply = texts.malformed(reply)
            log.info("reply: %s", reply.split("(")[0])
            target = dlg if isinstance(dlg, Call) else Dialog(req, path, sipmsg.new_tag())
            if target is not dlg:
                target.call_id = "%x@%s" % (random.getrandbits(48), self.cfg["ip"])
                target.local = "<sip:%s@%s>;tag=%s" % (self.cfg["phone"], self.cfg["ip"], target.local_tag)
                target.remote = req.get("From")
            self._send_request(target, "MESSAGE", reply, "text/plain")

    def _video_change_problem(self, text):
        """Set.video asks for a size this camera's codec cannot send?"""
        try:
            name, args = texts.split_command(text)
        except texts.CommandError:
            return None
        if name != "qd7210.set.video" or not args or self.cfg["codec"] != "h263":
            return None
        if args[0].strip() not in ("1", "4"):
            return "H.263 sends QCIF or CIF only"
        return None

    def _video_changed(self, before, after):
        """New video settings: codec fields go to the subscribers; a new size or
        frame rate makes a new clip, used by the calls that follow."""
        marks = 0
        for key, bit in (("resolution", 0x8), ("bitrate", 0x10), ("framerate", 0x20),
                         ("quality", 0x80), ("mode", 0x4)):
            if before[key] != after[key]:
                marks |= bit
        if marks:
            self.notify_all({"codec": marks})
        if before["resolution"] == after["resolution"] and before["framerate"] == after["framerate"]:
            return
        width, height = texts.RESOLUTIONS[after["resolution"]]
        fps = max(1, min(30, after["framerate"]))
        self.video_ready = threading.Event()

        def make(ready=self.video_ready):
            try:
                packets = clip.video_packets(self.cfg["codec"], width, height, fps, self.cfg["gop"],
                                             pattern=self.cfg.get("pattern", "testsrc"),
                                             label=self.cfg.get("label", ""))
            except (OSError, RuntimeError) as e:
                log.warning("new clip %dx%d at %d fps failed: %s", width, height, fps, e)
                ready.set()
                return
            with self.lock:
                self.clip = packets
                self.cfg.update(width=width, height=height, fps=fps)
            log.info("calls from now on get %dx%d at %d fps", width, height, fps)
            ready.set()
        threading.Thread(target=make, daemon=True, name="clip").start()

    def send_text(self, text):
        """A camera-initiated MESSAGE (motion event) to every connected client,
        or to the address the motion settings name when no call is up."""
        sent = 0
        for call in list(self.calls.values()):
            if call.state == "confirmed":
                self._send_request(call, "MESSAGE", text, "text/plain")
                sent += 1
        if sent == 0:
            md = self.state["md"]
            ip, phone = md["notify_ip"], md["notify_phone"]
            if ip and self.allowed(ip):
                d = Dialog.__new__(Dialog)
                d.call_id = "%x@%s" % (random.getrandbits(48), self.cfg["ip"])
                d.local_tag = sipmsg.new_tag()
                d.local = "<sip:%s@%s>;tag=%s" % (self.cfg["phone"], self.cfg["ip"], d.local_tag)
                d.remote = d.target = "sip:%s@%s:5060" % (phone, ip)
                d.remote = "<%s>" % d.target
                d.path = UdpPath(self.udp, (ip, 5060))
                d.cseq = 1
                self._send_request(d, "MESSAGE", text, "text/plain")
                sent += 1
        return sent

    # ---- SUBSCRIBE / NOTIFY ("eps")
    def _on_subscribe(self, req, path, src):
        event = (req.get("Event") or "").split(";")[0].strip()
        if event.lower() != "eps":
            self._respond(req, path, src, 489, "Bad Event", sipmsg.new_tag(), headers=[("Allow-Events", "eps")])
            return
        if self.behaviour["refuse_subscribe"]:
            code = self.behaviour["refuse_subscribe"]
            self._respond(req, path, src, code, "Forbidden" if code == 403 else "Refused", sipmsg.new_tag())
            return
        exp = req.get("Expires")
        expires = int(exp) if exp and exp.strip().isdigit() else 60
        expires = min(expires, 3600)
        sub = self.subs.get(req.get("Call-ID"))
        if sub and sipmsg.tag(req.get("To", "")) not in (None, sub.local_tag):
            sub = None
        if expires == 0:
            if sub:
                self._respond(req, path, src, 200, "OK", sub.local_tag, headers=[("Expires", "0")])
                self._notify(sub, terminated="noresource")
                self.subs.pop(sub.call_id, None)
            else:
                self._respond(req, path, src, 200, "OK", sipmsg.new_tag(), headers=[("Expires", "0")])
            return
        if sub is None:
            sub = Subscription(req, path, sipmsg.new_tag(), expires)
            self.subs[sub.call_id] = sub
            log.info("subscription to eps from %s for %d s", sipmsg.uri_of(req.get("From", "")), expires)
        else:
            sub.expires_at = time.monotonic() + expires
            sub.path = path
            sub.renewals += 1
            log.info("subscription %s renewed for %d s", sub.call_id, expires)
        self._respond(req, path, src, 200, "OK", sub.local_tag, headers=[("Expires", str(expires)),
                                                                          ("Event", "eps")])
        self._notify(sub)

    def eps_info(self):
        d = self.state.snapshot()
        v = d["video"]
        return {".v_t": {"mpeg4": 96, "h263": 34, "h264": 97}[self.cfg["codec"]],
                ".a_t": {"pcmu": 0, "pcma": 8, "g729": 18}[self.cfg["audio"]],
                ".CBR": v["mode"] == 1, ".v_res": v["resolution"], ".v_kbps": v["bitrate"],
                ".v_fps": v["framerate"], ".v_pfr": self.cfg["gop"], ".v_q": v["quality"],
                ".reboot_user": self.reboot_user, ".DI": d["di_state"], ".co_s": self.attention,
                ".sip_reg": d["sip_registered"], ".cnt_rx": d["users_connected"], ".cnt_tx": 0,
                ".a_user": d["talkback_owner"]}

    def _notify(self, sub, marks=None, terminated=None):
        if not sub.first_sent:
            marks = dict(marks or {})
            marks["codec"] = marks.get("codec", 0) | eps.ALL_MARKS["codec"]
            marks["cc"] = marks.get("cc", 0) | eps.ALL_MARKS["cc"]
        body = eps.encode(self.eps_info(), marks or {}, self.seq)
        if not sub.first_sent:
            body += eps.encode_ep(self.cfg["model"], self.cfg["hw_rev"], self.cfg["fw_version"], 1)
            sub.first_sent = True
        if terminated:
            state = "terminated;reason=%s" % terminated
        else:
            state = "active;expires=%d" % max(0, int(sub.expires_at - time.monotonic()))

        def on_resp(r, sub=sub):
            if r is None or r.status in (481, 408):
                log.info("subscription %s gone at the client (%s)", sub.call_id,
                         r.status if r is not None else "no response")
                self.subs.pop(sub.call_id, None)
        self._send_request(sub, "NOTIFY", body.encode() if body else b"", eps.CONTENT_TYPE if body else None,
                           headers=[("Event", "eps"), ("Subscription-State", state)], on_response=on_resp)
        return body

    def notify_all(self, marks):
        bodies = []
        for sub in list(self.subs.values()):
            bodies.append(self._notify(sub, marks))
        return bodies

    def _expire_subs(self):
        now = time.monotonic()
        for sub in list(self.subs.values()):
            if sub.expires_at <= now:
                log.info("subscription %s expired", sub.call_id)
                self._notify(sub, terminated="timeout")
                self.subs.pop(sub.call_id, None)
        if not self.closing:
            self.sched.at(1.0, self._expire_subs)

    # ---- events
    def set_talkback_owner(self, owner):
        if self.state["talkback_owner"] == owner:
            return
        self.state.update(lambda d: d.__setitem__("talkback_owner", owner))
        log.info("talk-back owner is now %s", owner or "nobody")
        self.notify_all({"cc": 0x8})

    def event(self, kind, value=None):
        """Events a test triggers.  Returns a short account of what was sent."""
        if kind == "md":
            return {"messages": self.send_text("QD7210.MDEVENT")}
        if kind in ("attention_on", "attention_off"):
            self.attention = 0 if kind == "attention_on" else 2
            return {"notifies": len(self.notify_all({"sys": 0x6}))}
        if kind == "di":
            v = int(value or 0)
            self.state.update(lambda d: d.__setitem__("di_state", v))
            return {"notifies": len(self.notify_all({"sys": 0x2}))}
        if kind == "reboot":
            self.reboot_user = str(value or "admin").replace(";", "").replace("\r", "").replace("\n", "")
            return {"notifies": len(self.notify_all({"sys": 0x1}))}
        if kind == "talkback_owner":
            self.set_talkback_owner(str(value or ""))
            return {"notifies": len(self.subs)}
        if kind == "codec":
            return {"notifies": len(self.notify_all({"codec": 0xFF}))}
        raise ValueError("unknown event %r" % kind)

    def hangup_all(self):
        n = 0
        for call in list(self.calls.values()):
            if call.state == "confirmed":
                self._send_request(call, "BYE")
                n += 1
            self._end_call(call, "hung up by the camera")
        return n

    # ---- login and media from the tunnel
    def login_result(self, call, ok, ndigits):
        with self.lock:
            call.login = "ok" if ok else "wrong password"
            self.state.update(lambda d: d["login"].update(
                result=call.login, attempts=d["login"]["attempts"] + 1))
            self.note("login", ok=ok, call_id=call.call_id)
            if ok:
                log.info("DTMF login of call %s accepted", call.call_id)
                return
            log.warning("DTMF login of call %s refused: wrong password (%d digits)", call.call_id, ndigits)
            if self.cfg["bad_login"] == "hangup" and call.state == "confirmed":
                self._send_request(call, "BYE")
                self._end_call(call, "wrong password")

    def tunnel_media(self, dst_port, payload, session):
        with self.lock:
            for call in self.calls.values():
                s = call.session
                if s and dst_port in (s.a_port, s.v_port):
                    sock = s.a_rtp if dst_port == s.a_port else s.v_rtp
                    break
            else:
                return
        s.received(payload, None, sock, via_tunnel=True)

    # ---- registration
    def register(self, auth=None, expires=None):
        host, _, port = self.cfg["registrar"].partition(":")
        port = int(port or 5060)
        if not self.allowed(host):
            log.warning("registrar %s is outside the allowed networks; not registering", host)
            return
        domain = self.cfg.get("domain") or host
        user = self.cfg.get("reg_user") or self.cfg["phone"]
        if not hasattr(self, "_reg_dlg"):
            d = Dialog.__new__(Dialog)
            d.call_id = "%x@%s" % (random.getrandbits(48), self.cfg["ip"])
            d.local_tag = sipmsg.new_tag()
            d.local = "<sip:%s@%s>;tag=%s" % (user, domain, d.local_tag)
            d.remote = "<sip:%s@%s>" % (user, domain)
            d.target = "sip:%s" % domain
            d.path = UdpPath(self.udp, (host, port))
            d.cseq = 0
            self._reg_dlg = d
        exp = self.cfg["reg_expires"] if expires is None else expires
        headers = [("Expires", str(exp))]
        if auth:
            headers.append(auth)
        self.reg["state"] = "trying"
        self._send_request(self._reg_dlg, "REGISTER", headers=headers,
                           on_response=lambda r: self._register_answered(r, auth is not None, exp))

    def _register_answered(self, r, had_auth, exp):
        if r is None:
            self.reg["state"] = "no response"
            self._set_registered(0)
            self.sched.at(30, self.register)
            return
        if r.status in (401, 407) and not had_auth:
            ch = sipmsg.parse_challenge(r.get("WWW-Authenticate" if r.status == 401 else "Proxy-Authenticate", ""))
            user = self.cfg.get("reg_user") or self.cfg["phone"]
            uri = self._reg_dlg.target
            qop = "auth" if "auth" in ch.get("qop", "").split(",") else None
            cnonce = "%08x" % random.getrandbits(32)
            resp = sipmsg.digest(user, ch.get("realm", ""), self.cfg.get("reg_password", ""), "REGISTER",
                                 uri, ch.get("nonce", ""), qop, "00000001", cnonce)
            value = 'Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s", algorithm=MD5' % (
                user, ch.get("realm", ""), ch.get("nonce", ""), uri, resp)
            if qop:
                value += ', qop=auth, nc=00000001, cnonce="%s"' % cnonce
            if ch.get("opaque"):
                value += ', opaque="%s"' % ch["opaque"]
            self.register(("Authorization" if r.status == 401 else "Proxy-Authorization", value), exp)
            return
        if 200 <= r.status < 300:
            granted = exp
            m = r.get("Expires")
            if m and m.isdigit():
                granted = int(m)
            self.reg["state"] = "registered" if exp else "off"
            self._set_registered(1 if exp else 0)
            log.info("registered with %s for %d s", self.cfg["registrar"], granted)
            if exp:
                refresh = max(granted // 2, 5)
                if self.cfg.get("stun_server"):
                    refresh = min(refresh, NAT_REGISTER_REFRESH_S)  # keeps the NAT's binding open
                self.sched.at(refresh, self.register)
        else:
            self.reg["state"] = "failed %d" % r.status
            log.warning("registration failed: %d %s", r.status, r.reason)
            self._set_registered(0)
            self.sched.at(60, self.register)

    def _set_registered(self, v):
        if self.state["sip_registered"] != v:
            self.state.update(lambda d: d.__setitem__("sip_registered", v))
            self.notify_all({"cc": 0x1})

    # ---- control view
    def calls_view(self):
        out = []
        for c in self.calls.values():
            s = c.session
            out.append({"call_id": c.call_id, "state": c.state, "caller": "%s@%s" % (c.remote_user, c.remote_host),
                        "path": c.path.kind, "login": c.login,
                        "audio_port": s.a_port if s else None, "video_port": s.v_port if s else None,
                        "audio_pt": s.audio_pt if s else None, "video_pt": s.video_pt if s else None,
                        "remote_audio": s.remote_audio if s else None,
                        "remote_video": s.remote_video if s else None,
                        "talkback_wav": s.wav_path if s else None,
                        "stats": dict(s.stats) if s else {}})
        return out
