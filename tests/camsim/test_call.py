"""A scripted SIP peer calls one simulated camera: SDP answer, video that
ffmpeg decodes, audio, commands and replies, state file, DTMF login."""
import os
import re
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from helpers import CameraProcess, Peer, dtmf_packets, free_udp_pair, offer
from camsim import media as camsim_media

CAM_IP = "127.0.0.41"


def ffmpeg_receiver(port, pt, enc, frames):
    sdp = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=cam\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=video %d RTP/AVP %d\r\na=rtpmap:%d %s/90000\r\n" % (port, pt, pt, enc))
    f = tempfile.NamedTemporaryFile("w", suffix=".sdp", delete=False)
    f.write(sdp)
    f.close()
    proc = subprocess.Popen(
        ["ffmpeg", "-hide_banner", "-nostdin", "-protocol_whitelist", "file,udp,rtp",
         "-i", f.name, "-frames:v", str(frames), "-vf", "showinfo", "-f", "null", "-"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.8)                 # let ffmpeg bind its port
    return proc, f.name


def decoded_frames(proc, sdp_path):
    try:
        _, err = proc.communicate(timeout=40)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    os.unlink(sdp_path)
    sizes = re.findall(r"n:\s*\d+.*? s:(\d+x\d+)", err)
    sums = re.findall(r"checksum:([0-9A-F]+)", err)
    return sizes, sums


class CallBase(unittest.TestCase):
    cam_args = {}
    ip = CAM_IP

    @classmethod
    def setUpClass(cls):
        cls.cam = CameraProcess(cls.ip, **cls.cam_args)

    @classmethod
    def tearDownClass(cls):
        cls.cam.stop()

    def setUp(self):
        self.peer = Peer()
        self.cam.control(cmd="behave", refuse_call=0, command_response="normal", reply="normal")
        self.cam.control(cmd="rtp", drop=0, reorder=0)
        self.cam.control(cmd="video", on=True)

    def tearDown(self):
        self.peer.close()

    def invite(self, ap, vp, vfmts="96 34", expect=200, call_id=None, video_lines=""):
        call_id = call_id or "call-%f" % time.time()
        uri = "sip:1001@%s" % self.ip
        body = offer("127.0.0.1", ap, vp, vfmts) + video_lines
        branch, cseq = self.peer.request("INVITE", uri, call_id, "ft1", body=body,
                                         ctype="application/sdp", dest=(self.ip, 5060))
        final = self.peer.wait(lambda m: m.status and m.status >= 200, 15)
        self.assertIsNotNone(final, "no final answer to INVITE")
        self.assertEqual(final.status, expect, final.first)
        totag = re.search(r"tag=([^;>]+)", final.hdr("To") or "")
        if expect == 200:
            self.peer.request("ACK", uri, call_id, "ft1", totag.group(1), dest=(self.ip, 5060),
                              cseq=cseq)
        return call_id, final, totag.group(1) if totag else None

    def bye(self, call_id, totag):
        self.peer.request("BYE", "sip:1001@%s" % self.ip, call_id, "ft1", totag, dest=(self.ip, 5060))
        r = self.peer.wait(lambda m: m.status and "BYE" in (m.hdr("CSeq") or ""), 5)
        self.assertEqual(r.status, 200)

    def command(self, call_id, totag, text, expect=200, timeout=5):
        self.peer.request("MESSAGE", "sip:1001@%s" % self.ip, call_id, "ft1", totag,
                          body=text, ctype="text/plain", dest=(self.ip, 5060))
        r = self.peer.wait(lambda m: m.status and "MESSAGE" in (m.hdr("CSeq") or ""), timeout)
        if expect is None:
            self.assertIsNone(r)
            return None
        self.assertIsNotNone(r, "no response to " + text)
        self.assertEqual(r.status, expect)
        return r

    def reply(self, timeout=5):
        m = self.peer.wait(lambda m: m.method == "MESSAGE", timeout)
        if m is not None:
            self.peer.respond(m, 200, "OK", m.src)
        return m


class MpegCallTest(CallBase):
    def test_call_video_audio_commands_login(self):
        ap, vp = free_udp_pair(), free_udp_pair()
        ff, sdp_path = ffmpeg_receiver(vp, 96, "MP4V-ES", 25)
        asock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        asock.bind(("127.0.0.1", ap))
        asock.settimeout(3)
        rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtcp.bind(("127.0.0.1", ap + 1))
        rtcp.settimeout(4)
        try:
            call_id, ok, totag = self.invite(ap, vp)
            # the answer matches the offer: audio first, then video, camera's codecs
            answer = ok.body
            self.assertEqual(ok.hdr("Content-Type"), "application/sdp")
            self.assertIn("c=IN IP4 %s" % self.ip, answer)
            m_lines = re.findall(r"m=(\w+) (\d+) RTP/AVP ([\d ]+)", answer)
            self.assertEqual([m[0] for m in m_lines], ["audio", "video"])
            self.assertEqual(m_lines[0][2].split(), ["8", "101"])
            self.assertEqual(m_lines[1][2].split(), ["96"])
            self.assertIn("a=rtpmap:96 MP4V-ES/90000", answer)
            cam_audio = int(m_lines[0][1])

            # audio: PCMA packets, and an RTCP sender report
            data, _ = asock.recvfrom(2048)
            self.assertEqual(data[1] & 0x7F, 8)
            self.assertEqual(len(data), 12 + 160)
            sr, _ = rtcp.recvfrom(2048)
            self.assertEqual(sr[1], 200)

            # a query gets its response and a reply MESSAGE built from the state
            self.command(call_id, totag, "QD7210.Query.color")
            r = self.reply()
            self.assertEqual(r.body, "QD7210.Reply.Q.color(50,50,50,50,0,1,0,0,0,)")
            self.assertEqual(r.hdr("Call-ID"), call_id)

            # a Set changes the state file, and the next query shows it
            self.command(call_id, totag, "QD7210.Set.color(10,20,30,40,0,0,3,1,1)")
            color = self.cam.state()["color"]
            self.assertEqual((color["brightness"], color["white_balance"], color["frequency"]), (10, 3, 1))
            self.command(call_id, totag, "QD7210.Query.color")
            self.assertEqual(self.reply().body, "QD7210.Reply.Q.color(10,20,30,40,0,0,3,1,1,)")
            self.command(call_id, totag, "QD7210.Set.color(1,2)", expect=400)
            self.assertEqual(self.cam.state()["color"]["brightness"], 10)

            # DTMF login: a wrong password is reported as such, the right one accepted
            for p in dtmf_packets("99#"):
                asock.sendto(p, (self.ip, cam_audio))
            self.assertTrue(self._wait_login("wrong password"))
            for p in dtmf_packets("1234#", seq=100, ts=9000):
                asock.sendto(p, (self.ip, cam_audio))
            self.assertTrue(self._wait_login("ok"))
            self.assertEqual(self.cam.state()["login"]["attempts"], 2)
            self.assertNotIn("1234", self.cam.output())

            sizes, sums = decoded_frames(ff, sdp_path)
            self.assertGreaterEqual(len(sizes), 25, "ffmpeg decoded too few frames")
            self.assertEqual(set(sizes), {"352x288"})
            self.assertGreater(len(set(sums)), 20, "frames should differ (running counter)")
            self.bye(call_id, totag)
            self.assertEqual(self.cam.control(cmd="calls")["calls"], [])
        finally:
            if ff.poll() is None:
                ff.kill()
            asock.close()
            rtcp.close()

    def test_commands_are_counted_without_secrets(self):
        ap, vp = free_udp_pair(), free_udp_pair()
        call_id, _, totag = self.invite(ap, vp)
        before = self.cam.control(cmd="state")["commands"]["count"]
        self.command(call_id, totag, "QD7210.Set.PTZ.Preset(1,3,Gate)")
        self.command(call_id, totag, "QD7210.Query.PTZ.Preset(0,)")
        names = self.reply().body
        self.assertTrue(names.startswith("QD7210.Reply.Query.PTZ.Preset(0,,,Gate,"), names)
        self.command(call_id, totag, "QD7210.Set.ftp(host,user,s3cret)")
        st = self.cam.control(cmd="state")
        self.assertEqual(st["commands"]["count"], before + 3)
        self.assertEqual(st["commands"]["last"], "QD7210.Set.ftp(<3 arguments>)")
        self.assertEqual(st["state"]["ftp"]["password"], "s3cret")
        self.command(call_id, totag, "QD7210.Bogus", expect=400)   # refused, still received
        self.assertEqual(self.cam.control(cmd="state")["commands"]["count"], before + 4)
        self.bye(call_id, totag)

    @staticmethod
    def flush(sock):
        sock.settimeout(0.05)
        try:
            while True:
                sock.recvfrom(2048)
        except socket.timeout:
            pass
        sock.settimeout(3)

    def test_set_video_changes_the_next_call(self):
        ap, vp = free_udp_pair(), free_udp_pair()
        call_id, _, totag = self.invite(ap, vp)
        self.peer.request("SUBSCRIBE", "sip:1001@%s" % self.ip, "sv-sub", "s1",
                          extra=["Event: eps", "Expires: 30"], dest=(self.ip, 5060))
        self.assertEqual(self.peer.wait(lambda m: m.status and "SUBSCRIBE" in m.hdr("CSeq")).status, 200)
        first = self.peer.wait(lambda m: m.method == "NOTIFY")
        self.peer.respond(first, 200, "OK", first.src)
        try:
            self.command(call_id, totag, "QD7210.Set.video(1,1,256,12,12,30)")
            notify = self.peer.wait(lambda m: m.method == "NOTIFY")
            self.peer.respond(notify, 200, "OK", notify.src)
            self.assertRegex(notify.body, r"^codec: \d+;\.v_res=1;\.v_kbps=256;\.v_fps=12;\.v_q=12\r\n$")
            self.bye(call_id, totag)
            self.assertTrue(self._wait_stream(176))
            ap, vp = free_udp_pair(), free_udp_pair()
            ff, sdp_path = ffmpeg_receiver(vp, 96, "MP4V-ES", 10)
            call_id, _, totag = self.invite(ap, vp)
            sizes, _ = decoded_frames(ff, sdp_path)
            self.assertEqual(set(sizes), {"176x144"})
            self.assertGreaterEqual(len(sizes), 10)
        finally:
            self.command(call_id, totag, "QD7210.Set.video(4,1,512,10,10,75)")
            self.bye(call_id, totag)
            self.peer.request("SUBSCRIBE", "sip:1001@%s" % self.ip, "sv-sub", "s1",
                              extra=["Event: eps", "Expires: 0"], dest=(self.ip, 5060))
            self.assertTrue(self._wait_stream(352))

    def _wait_stream(self, width):
        for _ in range(300):
            st = self.cam.control(cmd="state")["stream"]
            if st["ready"] and st["width"] == width:
                return True
            time.sleep(0.1)
        return False

    def _wait_login(self, result):
        for _ in range(50):
            if self.cam.state()["login"]["result"] == result:
                return True
            time.sleep(0.1)
        return False

    def test_key_frame_layout_and_rtp(self):
        ap, vp = free_udp_pair(), free_udp_pair()
        vs = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        vs.bind(("127.0.0.1", vp))
        vs.settimeout(3)
        try:
            call_id, _, totag = self.invite(ap, vp, vfmts="96")
            pkts = [vs.recvfrom(2048)[0] for _ in range(60)]
            seqs = [struct.unpack_from("!H", p, 2)[0] for p in pkts]
            self.assertTrue(all((b - a) & 0xFFFF == 1 for a, b in zip(seqs, seqs[1:])))
            self.assertTrue(all(p[1] & 0x7F == 96 for p in pkts))
            starts = [pkts[0]] + [b for a, b in zip(pkts, pkts[1:]) if a[1] & 0x80]
            keys = [p[12:] for p in starts if p[12:16] == b"\x00\x00\x01\xb0"]
            self.assertGreaterEqual(len(keys), 2)
            for k in keys:
                self.assertEqual(k[14:18], b"\x00\x00\x01\x20", "VOL must start at byte 14")
                self.assertEqual(k[5:9], b"\x00\x00\x01\xb5")
            # a picture's packets share one timestamp; 10 fps -> 9000 ticks apart
            ts = sorted({struct.unpack_from("!I", p, 4)[0] for p in pkts})
            self.assertEqual({(b - a) & 0xFFFFFFFF for a, b in zip(ts, ts[1:])}, {9000})

            # misbehaviour: a share of the packets dropped shows as sequence gaps
            self.cam.control(cmd="rtp", drop=0.3)
            while True:                          # flush what is queued
                try:
                    vs.settimeout(0.05)
                    vs.recvfrom(2048)
                except socket.timeout:
                    break
            vs.settimeout(3)
            seqs = [struct.unpack_from("!H", vs.recvfrom(2048)[0], 2)[0] for _ in range(60)]
            gaps = sum(1 for a, b in zip(seqs, seqs[1:]) if (b - a) & 0xFFFF != 1)
            self.assertGreater(gaps, 3)
            self.cam.control(cmd="rtp", drop=0, reorder=0.3)
            self.flush(vs)
            seqs = [struct.unpack_from("!H", vs.recvfrom(2048)[0], 2)[0] for _ in range(60)]
            backwards = sum(1 for a, b in zip(seqs, seqs[1:]) if (b - a) & 0xFFFF > 0x8000)
            self.assertGreater(backwards, 2)
            self.assertEqual(len(set(seqs)), 60)                 # reordered, none lost
            self.cam.control(cmd="rtp", reorder=0)
            self.cam.control(cmd="video", on=False)
            time.sleep(0.3)
            while True:
                try:
                    vs.settimeout(0.05)
                    vs.recvfrom(2048)
                except socket.timeout:
                    break
            vs.settimeout(1.5)
            with self.assertRaises(socket.timeout):
                vs.recvfrom(2048)
            self.bye(call_id, totag)
        finally:
            vs.close()

    def test_misbehaving_camera(self):
        self.cam.control(cmd="behave", refuse_call=486)
        self.invite(free_udp_pair(), free_udp_pair(), expect=486)
        self.cam.control(cmd="behave", refuse_call=0)
        ap, vp = free_udp_pair(), free_udp_pair()
        call_id, _, totag = self.invite(ap, vp)
        # CANCEL before the answer: 200 for the CANCEL, 487 for the INVITE
        self.cam.control(cmd="behave", ring_delay=3)
        cid = "cancel-%f" % time.time()
        uri = "sip:1001@%s" % self.ip
        branch, cseq = self.peer.request("INVITE", uri, cid, "fc", body=offer("127.0.0.1", 20000, 20002),
                                         ctype="application/sdp", dest=(self.ip, 5060))
        self.assertIsNotNone(self.peer.wait(lambda m: m.status == 180 and m.hdr("Call-ID") == cid, 5))
        self.peer.request("CANCEL", uri, cid, "fc", dest=(self.ip, 5060), cseq=cseq, branch=branch)
        finals = [self.peer.wait(lambda m: m.status and m.status >= 200 and m.hdr("Call-ID") == cid, 5)
                  for _ in range(2)]
        self.assertEqual(sorted((m.status, m.hdr("CSeq").split()[1]) for m in finals),
                         [(200, "CANCEL"), (487, "INVITE")])
        self.cam.control(cmd="behave", ring_delay=0)
        self.assertFalse(any(c["call_id"] == cid for c in self.cam.control(cmd="calls")["calls"]))

        # commands answered never, late, and with a malformed reply
        self.cam.control(cmd="behave", command_response="never")
        self.command(call_id, totag, "QD7210.Query.INFO", expect=None, timeout=2)
        self.assertIsNone(self.reply(timeout=1))
        self.cam.control(cmd="behave", command_response="late", delay=1.5)
        t0 = time.time()
        branch, cseq = self.peer.request("MESSAGE", "sip:1001@%s" % self.ip, call_id, "ft1", totag,
                                         body="QD7210.Set.DO", ctype="text/plain", dest=(self.ip, 5060))
        time.sleep(0.5)                   # the peer retransmits: carried out once
        self.peer.request("MESSAGE", "sip:1001@%s" % self.ip, call_id, "ft1", totag, body="QD7210.Set.DO",
                          ctype="text/plain", dest=(self.ip, 5060), cseq=cseq, branch=branch)
        r = self.peer.wait(lambda m: m.status and "MESSAGE" in (m.hdr("CSeq") or ""), 5)
        self.assertEqual(r.status, 200)
        self.assertGreater(time.time() - t0, 1.3)
        self.assertEqual(self.cam.state()["do_count"], 1)
        self.command(call_id, totag, "QD7210.Query.INFO", timeout=5)
        self.assertTrue(self.reply().body.startswith("QD7210.Reply.Query.INFO(0,"))
        self.cam.control(cmd="behave", command_response="normal", reply="malformed")
        self.command(call_id, totag, "QD7210.Query.VideoParam")
        body = self.reply().body
        self.assertTrue(body.startswith("QD7210.Reply.Q.Video("))
        self.assertFalse(body.endswith(",)"))
        self.cam.control(cmd="behave", reply="normal")
        # the camera hangs up on request
        self.assertEqual(self.cam.control(cmd="hangup")["ended"], 1)
        bye = self.peer.wait(lambda m: m.method == "BYE", 5)
        self.assertIsNotNone(bye)
        self.assertEqual(bye.hdr("Call-ID"), call_id)


class H263CallTest(CallBase):
    ip = "127.0.0.42"
    cam_args = {"codec": "h263", "width": 176, "height": 144, "audio": "g729", "phone": "1001",
                "require_login": 1, "bad_login": "hangup"}

    def test_h263_video_decodes(self):
        ap, vp = free_udp_pair(), free_udp_pair()
        ff, sdp_path = ffmpeg_receiver(vp, 34, "H263", 15)
        try:
            call_id, ok, totag = self.invite(ap, vp)
            self.assertRegex(ok.body, r"m=video \d+ RTP/AVP 34\r\n")
            self.assertRegex(ok.body, r"m=audio \d+ RTP/AVP 18 101\r\n")
            self.assertIn("a=rtpmap:18 G729/8000", ok.body)
            cam_audio = int(re.search(r"m=audio (\d+)", ok.body).group(1))
            asock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            asock.bind(("127.0.0.1", ap))
            asock.settimeout(3)
            try:
                data, _ = asock.recvfrom(2048)
                self.assertEqual((data[1] & 0x7F, len(data)), (18, 12 + 20))   # two G.729 frames
                # this camera takes commands only after the DTMF login
                self.command(call_id, totag, "QD7210.Query.INFO", expect=403)
                for p in dtmf_packets("1234#"):
                    asock.sendto(p, (self.ip, cam_audio))
                time.sleep(0.5)
                self.command(call_id, totag, "QD7210.Query.INFO")
                self.assertTrue(self.reply().body.startswith("QD7210.Reply.Query.INFO("))
                self.command(call_id, totag, "QD7210.Set.video(7,1,512,10,10,75)", expect=400)
            finally:
                asock.close()
            sizes, _ = decoded_frames(ff, sdp_path)
            self.assertGreaterEqual(len(sizes), 15)
            self.assertEqual(set(sizes), {"176x144"})
            self.bye(call_id, totag)
        finally:
            if ff.poll() is None:
                ff.kill()

    def test_wrong_password_ends_the_call(self):
        ap, vp = free_udp_pair(), free_udp_pair()
        call_id, ok, totag = self.invite(ap, vp)
        cam_audio = int(re.search(r"m=audio (\d+)", ok.body).group(1))
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for p in dtmf_packets("0#"):
            s.sendto(p, (self.ip, cam_audio))
        s.close()
        bye = self.peer.wait(lambda m: m.method == "BYE", 5)
        self.assertIsNotNone(bye)
        self.assertEqual(bye.hdr("Call-ID"), call_id)
        self.peer.respond(bye, 200, "OK", bye.src)
        self.assertEqual(self.cam.state()["login"]["result"], "wrong password")

    def test_offer_without_h263_is_not_acceptable(self):
        # audio alone is fine: the video line is answered with port 0
        call_id, ok, totag = self.invite(free_udp_pair(), free_udp_pair(), vfmts="96")
        self.assertRegex(ok.body, r"m=video 0 ")
        self.bye(call_id, totag)
        call_id = "nomedia-%f" % time.time()
        body = ("v=0\r\no=p 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                "m=video 20000 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n")
        self.peer.request("INVITE", "sip:1001@%s" % self.ip, call_id, "x", body=body,
                          ctype="application/sdp", dest=(self.ip, 5060))
        r = self.peer.wait(lambda m: m.status and m.status >= 200, 5)
        self.assertEqual(r.status, 488)




class H264CallTest(CallBase):
    """A camera in H.264 mode answers the offer's packetization-mode 1 payload type with its
    parameter sets, and sends what ffmpeg decodes."""
    ip = "127.0.0.48"
    cam_args = {"codec": "h264", "gop": 100}     # a key frame every 10 s
    H264_LINES = ("a=rtpmap:98 H264/90000\r\na=fmtp:98 profile-level-id=42e01f;packetization-mode=0\r\n"
                  "a=rtpmap:97 H264/90000\r\na=fmtp:97 profile-level-id=42e01f;packetization-mode=1\r\n")

    def test_answers_h264_and_sends_decodable_video(self):
        ap, vp = free_udp_pair(), free_udp_pair()
        ff, sdp_path = ffmpeg_receiver(vp, 97, "H264", 30)
        try:
            call_id, ok, totag = self.invite(ap, vp, vfmts="96 34 98 97", video_lines=self.H264_LINES)
            answer = ok.body
            m_lines = re.findall(r"m=(\w+) (\d+) RTP/AVP ([\d ]+)", answer)
            self.assertEqual(m_lines[1][2].split(), ["97"], answer)
            self.assertIn("a=rtpmap:97 H264/90000", answer)
            fmtp = re.search(r"a=fmtp:97 (\S+)", answer).group(1)
            params = dict(p.partition("=")[::2] for p in fmtp.split(";"))
            self.assertEqual(params["packetization-mode"], "1")
            self.assertEqual(params["profile-level-id"][:2].lower(), "42")   # baseline
            self.assertEqual(len(params["sprop-parameter-sets"].split(",")), 2)
            self.assertIn("a=rtcp-fb:97 nack pli", answer)
            sizes, _ = decoded_frames(ff, sdp_path)
            self.assertGreaterEqual(len(sizes), 30)
            self.assertEqual(set(sizes), {"352x288"})
            self.bye(call_id, totag)
        finally:
            if ff.poll() is None:
                ff.kill()
                ff.wait()

    def test_picture_loss_indication_brings_the_next_key_frame_at_once(self):
        ap, vp = free_udp_pair(), free_udp_pair()
        video = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        video.bind(("127.0.0.1", vp))
        video.settimeout(3)
        rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtcp.bind(("127.0.0.1", vp + 1))
        try:
            call_id, ok, totag = self.invite(ap, vp, vfmts="97", video_lines=self.H264_LINES)
            cam_video = int(re.findall(r"m=video (\d+)", ok.body)[0])
            # The call starts with the clip's first key frame; then only P pictures for 10 s.
            first, _ = video.recvfrom(2048)
            self.assertTrue(camsim_media.starts_h264_key_frame(first[12:]))
            data = first
            while not data[1] & 0x80:           # the rest of the key frame
                data, _ = video.recvfrom(2048)
            for _ in range(40):
                data, _ = video.recvfrom(2048)
                self.assertFalse(camsim_media.starts_h264_key_frame(data[12:]))
            ssrc = first[8:12]
            rr = struct.pack("!BBHI", 0x80, 201, 1, 7210)
            pli = struct.pack("!BBHI", 0x81, 206, 2, 7210) + ssrc
            rtcp.sendto(rr + pli, (self.ip, cam_video + 1))
            deadline = time.time() + 3         # well before the clip's own next key frame
            key = False
            while not key and time.time() < deadline:
                data, _ = video.recvfrom(2048)
                key = camsim_media.starts_h264_key_frame(data[12:])
            self.assertTrue(key, "no key frame after the request")
            stats = [c["stats"] for c in self.cam.control(cmd="calls")["calls"] if c["call_id"] == call_id]
            self.assertEqual(stats[0]["key_frame_requests"], 1)
            self.bye(call_id, totag)
        finally:
            video.close()
            rtcp.close()

    def test_an_offer_without_h264_mode_1_is_refused(self):
        ap, vp = free_udp_pair(), free_udp_pair()
        call_id, ok, totag = self.invite(
            ap, vp, vfmts="96 98", video_lines="a=rtpmap:98 H264/90000\r\na=fmtp:98 packetization-mode=0\r\n")
        # The sound is taken; the video, which this camera cannot send, is refused with port 0.
        m_lines = re.findall(r"m=(\w+) (\d+) RTP/AVP ([\d ]+)", ok.body)
        self.assertEqual(m_lines[1][:2], ("video", "0"), ok.body)
        self.bye(call_id, totag)


class StunResponder(threading.Thread):
    """Answers binding requests as a NAT's STUN server would see them: every source port
    shifted by 1000 on the public address 198.51.100.21."""

    def __init__(self, ip):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((ip, 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.running = True
        self.start()

    def run(self):
        while self.running:
            try:
                data, src = self.sock.recvfrom(2048)
            except OSError:
                continue
            if len(data) < 20 or struct.unpack_from("!H", data)[0] != 0x0001:
                continue
            attr = struct.pack("!HHBBH4s", 0x0001, 8, 0, 1, src[1] + 1000, socket.inet_aton("198.51.100.21"))
            self.sock.sendto(struct.pack("!HH", 0x0101, len(attr)) + data[4:20] + attr, src)

    def close(self):
        self.running = False
        self.join()
        self.sock.close()


class BehindNatTest(CallBase):
    """With a STUN server the camera answers with its public mappings and the LAN address
    beside them, and sends where the client's datagrams come from."""
    ip = "127.0.0.45"

    @classmethod
    def setUpClass(cls):
        cls.stun = StunResponder("127.0.0.46")
        cls.cam_args = {"stun_server": "127.0.0.46:%d" % cls.stun.port}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.stun.close()

    def test_public_mapping_in_the_answer_and_symmetric_rtp(self):
        ap, vp = free_udp_pair(), free_udp_pair()
        call_id, final, totag = self.invite(ap, vp)
        body = final.body
        self.assertIn("c=IN IP4 198.51.100.21\r\n", body)
        lan = {m: int(p) for m, p in
               re.findall(r"m=(audio|video) \d+.*?a=inside-nat:127\.0\.0\.45 (\d+)", body, re.S)}
        public = {m: int(p) for m, p in re.findall(r"m=(audio|video) (\d+) ", body)}
        self.assertEqual(set(lan), {"audio", "video"}, body)
        for kind in ("audio", "video"):
            self.assertEqual(public[kind], lan[kind] + 1000, body)
        # The client's datagram from another port than its SDP's: the video follows it there.
        moved = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        moved.bind(("127.0.0.1", 0))
        moved.settimeout(5)
        moved.sendto(b"kzr", (self.ip, lan["video"]))
        data, src = moved.recvfrom(2048)
        self.assertEqual(src, (self.ip, lan["video"]))
        self.assertEqual(data[0] >> 6, 2, "RTP")
        moved.close()
        self.bye(call_id, totag)


if __name__ == "__main__":
    unittest.main()
