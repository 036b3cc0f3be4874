"""Event subscription, peer-to-peer texts, address probe, HTTP tunnel,
LAN scan, talk-back, SIP over TCP and registration of a simulated camera."""
import hashlib
import json
import os
import re
import socket
import struct
import tempfile
import time
import unittest
import wave

from helpers import CameraProcess, Msg, Peer, dtmf_packets, free_udp_pair, offer

CAM_IP = "127.0.0.43"
HTTP_PORT = 8043
SCAN_REPLY_PORT = 54399
REG_PASSWORD = "regpass"


class Registrar:
    """A scripted registrar that asks for digest authentication."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]


class RegistrationTest(unittest.TestCase):
    def test_registration_with_digest(self):
        registrar = Registrar()
        cam = CameraProcess("127.0.0.44", http_port=0, registrar="127.0.0.1:%d" % registrar.port,
                            reg_user="cam1001", reg_password=REG_PASSWORD, reg_expires=120,
                            control_socket=os.path.join(tempfile.gettempdir(), "camsim-44-%d.sock" % os.getpid()))
        try:
            self.check_registration(registrar.sock, cam)
            # the Unix control socket answers too, and only its owner may use it
            path = os.path.join(tempfile.gettempdir(), "camsim-44-%d.sock" % os.getpid())
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            u = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            u.connect(path)
            f = u.makefile("rwb")
            f.write(b'{"cmd": "state"}\n')
            f.flush()
            self.assertEqual(json.loads(f.readline())["registration"], "registered")
            f.close()
            u.close()
        finally:
            cam.stop()
            registrar.sock.close()

    def check_registration(self, reg, cam):
        nonce = "abc123"

        def recv():
            deadline = time.time() + 10
            while time.time() < deadline:
                try:
                    data, src = reg.recvfrom(4096)
                except socket.timeout:
                    continue
                return Msg(data, src)
            self.fail("no REGISTER")

        def answer(m, status, reason, extra=()):
            lines = ["SIP/2.0 %d %s" % (status, reason)] + ["Via: " + v for v in m.h["via"]]
            lines += ["%s: %s" % (k, m.hdr(k)) for k in ("From", "To", "Call-ID", "CSeq")]
            lines += list(extra) + ["Content-Length: 0"]
            reg.sendto(("\r\n".join(lines) + "\r\n\r\n").encode(), m.src)

        first = recv()
        self.assertEqual(first.method, "REGISTER")
        self.assertIsNone(first.hdr("Authorization"))
        answer(first, 401, "Unauthorized",
               ['WWW-Authenticate: Digest realm="test", nonce="%s", qop="auth"' % nonce])
        second = recv()
        while second.hdr("Authorization") is None:      # retransmissions of the first
            second = recv()
        auth = second.hdr("Authorization")
        p = dict(re.findall(r'(\w+)="?([^",]+)"?', auth))
        ha1 = hashlib.md5(("cam1001:test:%s" % REG_PASSWORD).encode()).hexdigest()
        ha2 = hashlib.md5(("REGISTER:%s" % p["uri"]).encode()).hexdigest()
        expect = hashlib.md5(("%s:%s:%s:%s:auth:%s" % (ha1, nonce, p["nc"], p["cnonce"], ha2)).encode()).hexdigest()
        self.assertEqual(p["response"], expect)
        self.assertNotIn(REG_PASSWORD, second.raw.decode())
        answer(second, 200, "OK", ["Expires: 120"])
        for _ in range(50):
            if cam.state()["sip_registered"] == 1:
                break
            time.sleep(0.1)
        self.assertEqual(cam.state()["sip_registered"], 1)
        self.assertNotIn(REG_PASSWORD, cam.output())


class ServicesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cam = CameraProcess(CAM_IP, http_port=HTTP_PORT, scan=1, scan_reply_port=SCAN_REPLY_PORT)

    @classmethod
    def tearDownClass(cls):
        cls.cam.stop()

    def setUp(self):
        self.peer = Peer()

    def tearDown(self):
        self.peer.close()

    # ---------------------------------------------------------------- subscription
    def subscribe(self, call_id, expires=20, event="eps", to_tag=None):
        self.peer.request("SUBSCRIBE", "sip:1001@%s" % CAM_IP, call_id, "sub1", to_tag,
                          extra=["Event: %s" % event, "Expires: %d" % expires,
                                 "Accept: application/eps"], dest=(CAM_IP, 5060))
        return self.peer.wait(lambda m: m.status and "SUBSCRIBE" in m.hdr("CSeq"), 5)

    def notify(self):
        n = self.peer.wait(lambda m: m.method == "NOTIFY", 5)
        self.assertIsNotNone(n, "no NOTIFY")
        self.peer.respond(n, 200, "OK", n.src)
        return n

    def test_eps_subscription_and_events(self):
        self.assertEqual(self.subscribe("s-bad", event="presence").status, 489)
        ok = self.subscribe("s1", event="EPS")          # package name ignores case
        self.assertEqual(ok.status, 200)
        first = self.notify()
        self.assertEqual(first.hdr("Content-Type"), "application/eps")
        self.assertEqual(first.hdr("Event"), "eps")
        self.assertTrue(first.hdr("Subscription-State").startswith("active"))
        lines = first.body.split("\r\n")
        # the first body has every codec and cc field, then the camera's model
        self.assertRegex(lines[0], r"^codec: \d+;\.v_t=96;\.a_t=8;\.CBR=1;\.v_res=4;\.v_kbps=512;"
                                   r"\.v_fps=10;\.v_pfr=10;\.v_q=10$")
        self.assertRegex(lines[1], r"^cc: \d+;\.sip_reg=[01];\.cnt_rx=0;\.cnt_tx=0;\.a_user=$")
        self.assertRegex(lines[2], r"^ep: \d+;\.no=7250;\.hw_v=V2;\.fw_v=")
        self.assertTrue(first.body.endswith("\r\n"))

        seqs = []
        for kind, co_s in (("attention_on", 0), ("attention_off", 2), ("attention_on", 0)):
            self.assertEqual(self.cam.control(cmd="event", kind=kind)["notifies"], 1)
            body = self.notify().body
            m = re.fullmatch(r"sys: (\d+);\.DI=0;\.co_s=(\d+)\r\n", body)
            self.assertIsNotNone(m, body)
            self.assertEqual(int(m.group(2)), co_s)
            seqs.append(int(m.group(1)))
        self.assertEqual(seqs, [seqs[0], seqs[0] + 1, seqs[0] + 2])

        # a talk-back start inside a call names the owner in a cc body
        ap, vp = free_udp_pair(), free_udp_pair()
        call_id, totag = self.call(ap, vp)
        cc = self.notify()             # users connected changed
        self.assertRegex(cc.body, r"^cc: \d+;\.cnt_rx=1\r\n$")
        self.peer.request("MESSAGE", "sip:1001@%s" % CAM_IP, call_id, "ft", totag,
                          body="QD7210.StartAud", ctype="text/plain", dest=(CAM_IP, 5060))
        owner = self.notify()
        self.assertEqual(owner.body.split(";", 1)[1], ".a_user=2001@127.0.0.1\r\n")
        self.assertEqual(self.cam.state()["talkback_owner"], "2001@127.0.0.1")
        self.bye(call_id, totag)
        bodies = [self.notify().body for _ in range(2)]
        self.assertTrue(any(".a_user=\r\n" in b for b in bodies), bodies)

        # a refresh inside the subscription's dialog keeps it, with a NOTIFY without body
        sub_tag = re.search(r"tag=([^;>]+)", ok.hdr("To")).group(1)
        refreshed = self.subscribe("s1", expires=30, to_tag=sub_tag)
        self.assertEqual((refreshed.status, refreshed.hdr("Expires")), (200, "30"))
        n = self.notify()
        self.assertEqual(n.body, "")
        self.assertRegex(n.hdr("Subscription-State"), r"^active;expires=(30|29)$")
        self.assertEqual(len(self.cam.control(cmd="subscriptions")["subscriptions"]), 1)

        # unsubscribe: a final NOTIFY says terminated
        self.assertEqual(self.subscribe("s1", expires=0, to_tag=sub_tag).status, 200)
        self.assertTrue(self.notify().hdr("Subscription-State").startswith("terminated"))
        self.assertEqual(self.cam.control(cmd="subscriptions")["subscriptions"], [])

    def call(self, ap, vp, uri_params="", extra=()):
        call_id = "c-%f" % time.time()
        uri = "sip:1001@%s%s" % (CAM_IP, uri_params)
        _, cseq = self.peer.request("INVITE", uri, call_id, "ft", body=offer("127.0.0.1", ap, vp),
                                    ctype="application/sdp", dest=(CAM_IP, 5060), extra=extra)
        ok = self.peer.wait(lambda m: m.status and m.status >= 200 and "INVITE" in m.hdr("CSeq"), 10)
        self.assertEqual(ok.status, 200)
        totag = re.search(r"tag=([^;>]+)", ok.hdr("To")).group(1)
        self.peer.request("ACK", uri, call_id, "ft", totag, dest=(CAM_IP, 5060), cseq=cseq)
        self.last_ok = ok
        return call_id, totag

    def bye(self, call_id, totag):
        self.peer.request("BYE", "sip:1001@%s" % CAM_IP, call_id, "ft", totag, dest=(CAM_IP, 5060))
        r = self.peer.wait(lambda m: m.status and "BYE" in m.hdr("CSeq"), 5)
        self.assertEqual(r.status, 200)

    # ---------------------------------------------------------------- talk-back, motion
    def test_talkback_audio_is_written_and_motion_event_sent(self):
        ap, vp = free_udp_pair(), free_udp_pair()
        rr = "<sip:127.0.0.1:%d;lr>" % self.peer.port          # as a proxy would add it
        call_id, totag = self.call(ap, vp, extra=["Record-Route: " + rr])
        self.assertEqual(self.last_ok.hdr("Record-Route"), rr)
        cam_audio = int(re.search(r"m=audio (\d+)", self.last_ok.body).group(1))
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        # 10 packets of PCMA silence-ish ramp (0xD5 is A-law zero)
        for i in range(10):
            hdr = struct.pack("!BBHII", 0x80, 0x80 | 8, i + 1, 2000 + i * 480, 7210)
            s.sendto(hdr + bytes([0xD5]) * 480, (CAM_IP, cam_audio))
        s.close()
        wav = None
        for _ in range(50):
            calls = [c for c in self.cam.control(cmd="calls")["calls"] if c["call_id"] == call_id]
            wav = calls[0]["talkback_wav"] if calls else None
            if wav and calls[0]["stats"]["talkback_packets"] == 10:
                break
            time.sleep(0.1)
        self.assertIsNotNone(wav)
        with wave.open(wav) as w:
            self.assertEqual((w.getframerate(), w.getsampwidth(), w.getnframes()), (8000, 2, 4800))
            self.assertEqual(set(w.readframes(4800)[:100]), {8} | {0})  # A-law 0xD5 -> +8
        self.assertEqual(self.cam.control(cmd="event", kind="md")["messages"], 1)
        md = self.peer.wait(lambda m: m.method == "MESSAGE", 5)
        self.assertEqual(md.body, "QD7210.MDEVENT")
        self.assertEqual(md.hdr("Route"), rr)                    # the dialog's route set
        self.assertEqual(md.hdr("Call-ID"), call_id)
        self.bye(call_id, totag)

    # ---------------------------------------------------------------- probes, p2p
    def test_address_probe_on_sip_and_media_ports(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(2)
        port = s.getsockname()[1]
        s.sendto(bytes.fromhex("EFCDDCFE"), (CAM_IP, 5060))
        data = s.recv(100)
        self.assertEqual(len(data), 12)
        marker, ipw, portw = struct.unpack("<III", data)
        self.assertEqual(marker, 0xFEDCCDEF)
        self.assertEqual(socket.inet_ntoa(struct.pack("<I", ipw ^ marker)), "127.0.0.1")
        self.assertEqual((portw & 0xFFFF) ^ 0xCDEF, struct.unpack("<H", struct.pack("!H", port))[0])
        # five bytes starting with the marker are not a probe
        s.sendto(bytes.fromhex("EFCDDCFE00"), (CAM_IP, 5060))
        with self.assertRaises(socket.timeout):
            s.recv(100)
        s.close()

    def test_peer_to_peer_texts(self):
        ap, vp = free_udp_pair(), free_udp_pair()
        call_id = "p2p-%f" % time.time()
        uri = "sip:1001@%s;p2p_dst=%s:5060;qma=1" % (CAM_IP, CAM_IP)
        _, cseq = self.peer.request("INVITE", uri, call_id, "ft", body=offer("127.0.0.1", ap, vp),
                                    ctype="application/sdp", dest=(CAM_IP, 5060))
        r183 = self.peer.wait(lambda m: m.status == 183, 5)
        self.assertEqual(r183.first, "SIP/2.0 183 This is a p2p call.")
        upd = self.peer.wait(lambda m: m.method == "UPDATE", 5)
        self.peer.respond(upd, 200, "OK", upd.src)
        self.assertTrue(upd.body.startswith("<*=?>\r\nuas = fin "))
        f = upd.body.split("uas = ")[1].split()
        self.assertEqual(f[0], "fin")
        self.assertEqual((f[1], f[4], f[5], f[6]), (CAM_IP, CAM_IP, "0", "0"))  # not foreign
        cam_audio, cam_video = int(f[2]), int(f[3])
        # the caller probes the announced media ports and learns its address
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        a.bind(("127.0.0.1", ap))
        a.settimeout(2)
        a.sendto(bytes.fromhex("EFCDDCFE"), (CAM_IP, cam_audio))
        self.assertEqual(len(a.recv(64)), 12)
        a.close()
        totag = re.search(r"tag=([^;>]+)", r183.hdr("To")).group(1)
        self.peer.request("UPDATE", uri, call_id, "ft", totag,
                          body="<*=?>\r\nuac = fin 127.0.0.1 %d 127.0.0.1 %d\r\n\r\n" % (ap, vp),
                          ctype="text/plain", dest=(CAM_IP, 5060))
        ok = self.peer.wait(lambda m: m.status == 200 and "INVITE" in m.hdr("CSeq"), 5)
        self.assertIsNotNone(ok)
        self.assertIn("m=video %d" % cam_video, ok.body)
        self.peer.request("ACK", uri, call_id, "ft", totag, dest=(CAM_IP, 5060), cseq=cseq)
        self.bye(call_id, totag)

        # the caller's failure text ends the call with 486
        call_id = "p2p-err-%f" % time.time()
        self.peer.request("INVITE", uri, call_id, "ft", body=offer("127.0.0.1", ap, vp),
                          ctype="application/sdp", dest=(CAM_IP, 5060))
        r183 = self.peer.wait(lambda m: m.status == 183 and m.hdr("Call-ID") == call_id, 5)
        upd = self.peer.wait(lambda m: m.method == "UPDATE", 5)
        self.peer.respond(upd, 200, "OK", upd.src)
        totag = re.search(r"tag=([^;>]+)", r183.hdr("To")).group(1)
        self.peer.request("UPDATE", uri, call_id, "ft", totag, body="<*=?>\r\nuac = err\r\n\r\n",
                          ctype="text/plain", dest=(CAM_IP, 5060))
        r = self.peer.wait(lambda m: m.status and m.status >= 300 and m.hdr("Call-ID") == call_id, 5)
        self.assertEqual(r.status, 486)

    # ---------------------------------------------------------------- SIP over TCP
    def test_sip_over_tcp_survives_garbage(self):
        c = socket.create_connection((CAM_IP, 5060), timeout=5)
        opts = ("OPTIONS sip:1001@%s SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKt1\r\n"
                "From: <sip:2001@127.0.0.1>;tag=a\r\nTo: <sip:1001@%s>\r\nCall-ID: tcp1\r\n"
                "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n" % (CAM_IP, CAM_IP)).encode()
        c.sendall(opts[:50])               # half a message stays buffered
        time.sleep(0.2)
        c.sendall(opts[50:] + opts.replace(b"t1", b"t2").replace(b"tcp1", b"tcp2"))
        got = b""
        while got.count(b"SIP/2.0 200") < 2:
            got += c.recv(4096)
        c.close()
        # broken requests on UDP and TCP do not stop the camera
        head = ("{m} sip:1001@%s SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK{b}\r\n"
                "From: <sip:2001@127.0.0.1>;tag=a\r\nTo: <sip:1001@%s>\r\nCall-ID: junk{b}\r\n"
                "CSeq: 1 {m}\r\n" % (CAM_IP, CAM_IP))
        broken = [b"\xff\x00garbage\r\n\r\n",
                  b"INVITE sip:x SIP/2.0\r\nCSeq: x\r\n\r\n",
                  head.format(m="INVITE", b=1).encode() + b"Content-Type: application/sdp\r\n"
                  b"Content-Length: 20\r\n\r\nm=video x RTP/AVP zz",
                  head.format(m="INVITE", b=2).encode() + b"Content-Length: 99999\r\n\r\nshort",
                  head.format(m="MESSAGE", b=3).encode() + b"Content-Length: 6\r\n\r\n\xff\xfe(\x00)(",
                  head.format(m="SUBSCRIBE", b=4).encode() + b"Event: eps\r\nExpires: soon\r\n\r\n",
                  head.format(m="BYE", b=5).encode() + b"\r\n",
                  head.format(m="UPDATE", b=6).encode() + b"Content-Length: 12\r\n\r\n<*=?>\r\nuac = ",
                  b"SIP/2.0 200 OK\r\nCSeq: 9 NOTIFY\r\n\r\n",
                  bytes(range(256)) * 8]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for data in broken:
            u.sendto(data, (CAM_IP, 5060))
        u.close()
        c = socket.create_connection((CAM_IP, 5060), timeout=5)
        c.sendall(b"NOT SIP AT ALL\r\n\r\n")
        c.close()
        self.assertTrue(self.cam.control(cmd="state")["ok"])
        self.assertIsNone(self.cam.proc.poll())
        self.peer.request("OPTIONS", "sip:1001@%s" % CAM_IP, "alive", "o", dest=(CAM_IP, 5060))
        self.assertEqual(self.peer.wait(lambda m: m.hdr("Call-ID") == "alive", 5).status, 200)
        self.assertNotIn("Traceback", self.cam.output())

    # ---------------------------------------------------------------- LAN scan
    def test_lan_scan_reply(self):
        lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lst.bind(("127.0.0.1", SCAN_REPLY_PORT))
        lst.listen(4)
        lst.settimeout(5)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        u.sendto(b"anythin", (CAM_IP, 54321))
        conn, addr = lst.accept()
        data = conn.recv(1500)
        conn.close()
        lst.close()
        u.close()
        self.assertEqual(addr[0], CAM_IP)
        phone = data[:32].split(b"\0")[0].decode()
        ip = data[32:].split(b"\0")[0].decode()
        self.assertEqual((phone[:-1], len(phone), ip), ("1001", 5, CAM_IP))

    # ---------------------------------------------------------------- HTTP tunnel
    def open_tunnel(self, cookie):
        g = socket.create_connection((CAM_IP, HTTP_PORT), timeout=5)
        g.sendall(("GET /stream.cgi HTTP/1.0\r\nx-sessioncookie: %s\r\nUser-Agent: StreamClient\r\n"
                   "Accept: application/x-sip-tunnelled\r\nPragma: no-cache\r\n"
                   "Cache-Control: no-cache\r\n\r\n" % cookie).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += g.recv(1)
        self.assertTrue(head.startswith(b"HTTP/1.0 200"))
        p = self.post(cookie)
        return g, p

    def post(self, cookie, path="/stream.cgi"):
        p = socket.create_connection((CAM_IP, HTTP_PORT), timeout=5)
        p.sendall(("POST %s HTTP/1.0\r\nx-sessioncookie: %s\r\nUser-Agent: StreamClient\r\n"
                   "Content-Length: 9999999\r\nExpires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n"
                   % (path, cookie)).encode())
        return p

    @staticmethod
    def frame(kind, dst, src, payload):
        hdr = bytearray(struct.pack("!BBHHH", kind, 0, dst, len(payload), src))
        hdr[1] = (hdr[0] + sum(hdr[2:8])) & 0xFF
        return bytes(hdr) + payload

    @staticmethod
    def read_frame(sock):
        def exact(n):
            b = b""
            while len(b) < n:
                chunk = sock.recv(n - len(b))
                if not chunk:
                    raise EOFError
                b += chunk
            return b
        hdr = exact(8)
        kind, chk, dst, length, src = struct.unpack("!BBHHH", hdr)
        assert chk == (hdr[0] + sum(hdr[2:8])) & 0xFF
        return kind, dst, src, exact(length)

    def test_tunnel_call_media_and_renewal(self):
        # a POST whose cookie has no GET half is refused
        bad = self.post("nosuchcookie")
        self.assertTrue(bad.recv(100).startswith(b"HTTP/1.0 403"))
        bad.close()
        g, p = self.open_tunnel("1a2B3cFOrz")
        try:
            # a frame with a bad check byte is dropped; the next one is read
            bad_frame = bytearray(self.frame(0xFA, 5060, 5061, b"junk"))
            bad_frame[1] ^= 0xFF
            p.sendall(bytes(bad_frame))
            time.sleep(0.3)
            ap, vp = 30000, 30002
            invite = ("INVITE sip:1001@{c} SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bKtun;rport\r\n"
                      "From: <sip:2001@127.0.0.1>;tag=tt\r\nTo: <sip:1001@{c}>\r\nCall-ID: tun1\r\n"
                      "CSeq: 1 INVITE\r\nContact: <sip:2001@127.0.0.1:5061>\r\nContent-Type: application/sdp\r\n"
                      "Content-Length: {n}\r\n\r\n{b}")
            body = offer("127.0.0.1", ap, vp)
            p.sendall(self.frame(0xFA, 5060, 5061, invite.format(c=CAM_IP, n=len(body), b=body).encode()))
            g.settimeout(5)
            status, media = [], []
            ok = None
            while ok is None or len(media) < 20:
                kind, dst, src, payload = self.read_frame(g)
                if kind == 0xFA:
                    self.assertEqual((dst, src), (5061, 5060))
                    m = Msg(payload)
                    status.append(m.status)
                    if m.status == 200:
                        ok = m
                elif kind == 0x80:
                    media.append((dst, payload))
            self.assertEqual(status[0], 100)
            self.assertEqual({d for d, _ in media} - {ap, vp, ap + 1, vp + 1}, set())
            self.assertTrue(any(d == vp and pl[1] & 0x7F == 96 for d, pl in media))
            tag = re.search(r"tag=([^;>]+)", ok.hdr("To")).group(1)
            paths = {c["call_id"]: c["path"] for c in self.cam.control(cmd="calls")["calls"]}
            self.assertEqual(paths["tun1"], "tunnel")
            # the DTMF login travels as media frames to the camera's audio port
            cam_audio = int(re.search(r"m=audio (\d+)", ok.body).group(1))
            for pkt in dtmf_packets("1234#"):
                p.sendall(self.frame(0x80, cam_audio, ap, pkt))
            login = None
            for _ in range(30):
                login = {c["call_id"]: c["login"] for c in self.cam.control(cmd="calls")["calls"]}["tun1"]
                if login != "none":
                    break
                time.sleep(0.1)
            self.assertEqual(login, "ok")
            # the camera asks for a new POST connection; the new one carries the BYE
            self.assertEqual(self.cam.control(cmd="renew")["renewals"], 1)
            while self.read_frame(g)[0] != 0xCA:
                pass
            p2 = self.post("1a2B3cFOrz", "/stream.cgi?ch=2")
            bye = ("BYE sip:1001@{c} SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bKtb\r\n"
                   "From: <sip:2001@127.0.0.1>;tag=tt\r\nTo: <sip:1001@{c}>;tag={t}\r\nCall-ID: tun1\r\n"
                   "CSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n").format(c=CAM_IP, t=tag)
            p2.sendall(self.frame(0xFA, 5060, 5061, bye.encode()))
            while True:
                kind, _, _, payload = self.read_frame(g)
                if kind == 0xFA and Msg(payload).status == 200 and b"BYE" in payload:
                    break
            p2.close()
            tunnels = self.cam.control(cmd="tunnels")["tunnels"]
            t = [x for x in tunnels if x["cookie"] == "1a2B3cFOrz"][0]
            self.assertEqual(t["posts"], 2)
            self.assertEqual(t["frames_in"]["bad"], 1)
        finally:
            g.close()
            p.close()

    def test_control_refuses_bad_requests(self):
        for req in [dict(cmd="behave", refuse_call=200), dict(cmd="behave", reply="weird"),
                    dict(cmd="behave", nonsense=1), dict(cmd="rtp", drop=1.5),
                    dict(cmd="event", kind="nothing"), dict(cmd="nothing")]:
            with self.subTest(req=req):
                ans = self.cam.control(**req)
                self.assertFalse(ans["ok"])
                self.assertTrue(ans["error"])
        self.assertEqual(self.cam.control(cmd="behave")["behaviour"]["refuse_call"], 0)
        s = socket.create_connection((CAM_IP, 7210), timeout=5)
        f = s.makefile("rwb")
        f.write(b"not json\n[1]\n")
        f.flush()
        self.assertFalse(json.loads(f.readline())["ok"])
        self.assertFalse(json.loads(f.readline())["ok"])
        f.close()
        s.close()

    def test_tunnel_refuses_other_paths(self):
        c = socket.create_connection((CAM_IP, HTTP_PORT), timeout=5)
        c.sendall(b"GET /etc/passwd HTTP/1.0\r\nx-sessioncookie: a\r\n\r\n")
        self.assertTrue(c.recv(100).startswith(b"HTTP/1.0 404"))
        c.close()


if __name__ == "__main__":
    unittest.main()
