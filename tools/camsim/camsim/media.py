"""RTP and RTCP of one call: video and audio out, DTMF login and talk-back in.

One thread per call sends and receives.  Video packets come from the clip;
their pacing follows the RTP timestamps, every packet of one picture is
sent back to back.
"""
import hmac
import logging
import os
import random
import select
import socket
import struct
import threading
import time
import wave

from . import audio, stun

log = logging.getLogger("camsim.media")
PROBE_MARKER = 0xFEDCCDEF
PROBE = struct.pack("<I", PROBE_MARKER)
DTMF_CHARS = "0123456789*#ABCD"
NTP_OFFSET = 2208988800
STUN_REFRESH_S = 20.0
NAT_WAIT_S = 2.0


def probe_reply(ip, port):
    """The 12-byte answer to an address probe from ip:port."""
    ipword = struct.unpack("<I", socket.inet_aton(ip))[0]
    portword = struct.unpack("<H", struct.pack("!H", port))[0]
    return struct.pack("<III", PROBE_MARKER, ipword ^ PROBE_MARKER,
                       portword ^ PROBE_MARKER)


class Faults:
    """Misbehaviour switches shared by all calls of a camera."""

    def __init__(self):
        self.video_stopped = False
        self.audio_stopped = False
        self.drop = 0.0
        self.reorder = 0.0


def allocate_pair(ip, start):
    """Two UDP sockets on an even port P and P+1 of ip."""
    port = start & ~1
    for _ in range(500):
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            a.bind((ip, port))
            b.bind((ip, port + 1))
            return a, b, port
        except OSError:
            a.close()
            b.close()
            port += 2
    raise OSError("no free media ports on %s" % ip)


class UdpOut:
    def __init__(self, ip):
        self.ip = ip
        self.peer = {}              # socket -> (address, port) its datagrams came from

    def send(self, sock, data, port):
        dest = self.peer.get(sock, (self.ip, port))
        try:
            sock.sendto(data, dest)
        except OSError as e:
            log.debug("send to %s:%d failed: %s", dest[0], dest[1], e)


class MediaSession(threading.Thread):
    def __init__(self, cam, call, audio_pair, video_pair):
        super().__init__(daemon=True, name="media-%s" % call.call_id[:8])
        self.cam, self.call = cam, call
        self.a_rtp, self.a_rtcp, self.a_port = audio_pair
        self.v_rtp, self.v_rtcp, self.v_port = video_pair
        self.out = None             # UdpOut or a tunnel session
        self.remote_audio = None    # port numbers at the client
        self.remote_video = None
        self.audio_pt = None
        self.video_pt = None
        self.te_pt = 101
        self.clip = []
        self.pcm = b""
        self._stop = threading.Event()
        self.stats = {"video_packets": 0, "audio_packets": 0, "rtcp_sent": 0,
                      "dtmf_digits": 0, "talkback_packets": 0, "dropped": 0,
                      "probes_answered": 0, "key_frame_requests": 0}
        # An RTCP picture loss indication arrived: the next picture sent is the clip's next key
        # frame (H.264 only: its key frames can be found in the packets).
        self.key_frame_wanted = False
        self.v_ssrc = random.getrandbits(32)
        self.a_ssrc = random.getrandbits(32)
        self.v_seq = random.getrandbits(16)
        self.a_seq = random.getrandbits(16)
        self.v_ts0 = random.getrandbits(32)
        self.a_ts0 = random.getrandbits(32)
        self.v_octets = self.a_octets = 0
        self._digits = ""
        self._last_event_ts = None
        self._g729 = None
        self._wav = None
        self.wav_path = None
        self.held_back = None
        self.sending = False        # set once the call is answered
        self.stun_server = None     # (address, port) behind NAT: refresh and symmetric RTP
        self.stun_next = 0.0

    # ---- life
    def stop(self):
        self._stop.set()

    def close(self):
        for s in (self.a_rtp, self.a_rtcp, self.v_rtp, self.v_rtcp):
            try:
                s.close()
            except OSError:
                pass
        if self._wav:
            self._wav.close()
            self._wav = None
        if self._g729:
            self._g729.close()

    def run(self):
        try:
            self._loop()
        except Exception:                       # a bad peer must not end us
            log.exception("media thread of call %s failed", self.call.call_id)
        finally:
            self.close()

    def _g729c(self):
        if self._g729 is None:
            try:
                self._g729 = audio.G729()
            except OSError as e:
                log.warning("G.729 not available: %s", e)
                self._g729 = False
        return self._g729 or None

    def _loop(self):
        start = time.monotonic()
        stamps = sorted({ts for ts, _, _ in self.clip})
        step = stamps[1] - stamps[0] if len(stamps) > 1 else 9000
        clip_len = (stamps[-1] + step) if stamps else 0
        vi, vloop = 0, 0
        a_next = start
        a_pos = 0
        rtcp_next = start + 1.0
        socks = [self.a_rtp, self.a_rtcp, self.v_rtp, self.v_rtcp]
        faults = self.cam.faults
        # live_stream: the encoder runs all the time, so a call joins the clip where the wall
        # clock stands (usually between key frames), not at its first picture.
        live = bool(self.cam.cfg.get("live_stream")) and clip_len > 0
        answered_at = None
        while not self._stop.is_set():
            now = time.monotonic()
            if self.sending and answered_at is None:
                answered_at = now
            # Behind NAT the first packets would meet the client's NAT before the client's own
            # packets opened it: wait for the client's first datagram (at most NAT_WAIT_S).
            held = (self.stun_server is not None and isinstance(self.out, UdpOut) and not self.out.peer
                    and answered_at is not None and now - answered_at < NAT_WAIT_S)
            # video: every packet whose time has come
            if not self.sending or held:
                v_due = a_next = now + 0.05
                start = now
            elif self.clip and self.remote_video and self.video_pt is not None:
                if live:
                    live = False
                    offset = int(time.time() * 90000) % clip_len
                    vi = next((i for i, p in enumerate(self.clip) if p[0] >= offset), 0)
                    start = now - self.clip[vi][0] / 90000.0
                    a_next = now
                if self.key_frame_wanted:
                    self.key_frame_wanted = False
                    vi, vloop, start = self._skip_to_key_frame(vi, vloop, start, now, clip_len)
                while True:
                    ts, marker, payload = self.clip[vi]
                    t_rtp = vloop * clip_len + ts
                    due = start + t_rtp / 90000.0
                    if due > now:
                        break
                    if not faults.video_stopped:
                        self._send_video(t_rtp, marker, payload, faults)
                    vi += 1
                    if vi == len(self.clip):
                        vi, vloop = 0, vloop + 1
                v_due = start + (vloop * clip_len + self.clip[vi][0]) / 90000.0
            else:
                v_due = now + 0.5
            # audio: 20 ms packets
            if not self.sending or held:
                pass
            elif self.remote_audio and self.audio_pt is not None and self.pcm:
                while a_next <= now:
                    chunk = self.pcm[a_pos:a_pos + 320]
                    if len(chunk) < 320:
                        a_pos, chunk = 0, self.pcm[:320]
                    a_pos += 320
                    if not faults.audio_stopped:
                        self._send_audio(chunk, int((a_next - start) * 8000))
                    a_next += 0.02
            else:
                a_next = now + 0.5
            if now >= rtcp_next and self.sending:
                self._send_reports(now - start)
                rtcp_next = now + 5.0
            if self.stun_server and now >= self.stun_next:
                for s in socks:
                    stun.refresh(s, self.stun_server)
                self.stun_next = now + STUN_REFRESH_S
            wait = max(0.0, min(v_due, a_next, rtcp_next) - time.monotonic())
            try:
                ready, _, _ = select.select(socks, [], [], min(wait, 0.2))
            except (OSError, ValueError):
                return
            for s in ready:
                try:
                    data, src = s.recvfrom(2048)
                except OSError:
                    continue
                self.received(data, src, s)

    # ---- sending
    def _send_video(self, t_rtp, marker, payload, faults):
        if faults.drop and random.random() < faults.drop:
            self.v_seq = (self.v_seq + 1) & 0xFFFF
            self.stats["dropped"] += 1
            return
        hdr = struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | self.video_pt,
                          self.v_seq, (self.v_ts0 + t_rtp) & 0xFFFFFFFF, self.v_ssrc)
        self.v_seq = (self.v_seq + 1) & 0xFFFF
        pkt = hdr + payload
        if faults.reorder and self.held_back is None and not marker and random.random() < faults.reorder:
            self.held_back = pkt            # goes out after the next one
            return
        self.out.send(self.v_rtp, pkt, self.remote_video)
        self.stats["video_packets"] += 1
        self.v_octets += len(payload)
        if self.held_back is not None:
            self.out.send(self.v_rtp, self.held_back, self.remote_video)
            self.stats["video_packets"] += 1
            self.held_back = None

    def _send_audio(self, pcm, ts):
        payload = audio.encode(pcm, self.audio_pt, self._g729c())
        if not payload:
            return
        hdr = struct.pack("!BBHII", 0x80, self.audio_pt, self.a_seq,
                          (self.a_ts0 + ts) & 0xFFFFFFFF, self.a_ssrc)
        self.a_seq = (self.a_seq + 1) & 0xFFFF
        self.out.send(self.a_rtp, hdr + payload, self.remote_audio)
        self.stats["audio_packets"] += 1
        self.a_octets += len(payload)

    def _sr(self, ssrc, rtp_ts, packets, octets):
        now = time.time() + NTP_OFFSET
        sec = int(now)
        frac = int((now - sec) * (1 << 32)) & 0xFFFFFFFF
        sr = struct.pack("!BBHIIIIII", 0x80, 200, 6, ssrc, sec, frac,
                         rtp_ts & 0xFFFFFFFF, packets, octets & 0xFFFFFFFF)
        cname = ("camsim@%s" % self.cam.cfg["ip"]).encode()
        item = bytes([1, len(cname)]) + cname + b"\x00"
        item += b"\x00" * ((4 - (len(item) + 4) % 4) % 4)
        sdes = struct.pack("!BBHI", 0x81, 202, (len(item) + 4) // 4, ssrc) + item
        return sr + sdes

    def _send_reports(self, elapsed):
        if self.remote_video and self.video_pt is not None:
            self.out.send(self.v_rtcp, self._sr(self.v_ssrc, self.v_ts0 + int(elapsed * 90000),
                                                self.stats["video_packets"], self.v_octets),
                          self.remote_video + 1)
            self.stats["rtcp_sent"] += 1
        if self.remote_audio and self.audio_pt is not None:
            self.out.send(self.a_rtcp, self._sr(self.a_ssrc, self.a_ts0 + int(elapsed * 8000),
                                                self.stats["audio_packets"], self.a_octets),
                          self.remote_audio + 1)
            self.stats["rtcp_sent"] += 1

    # ---- receiving
    def received(self, data, src, sock, via_tunnel=False):
        """A datagram for one of our media ports (also from the tunnel)."""
        if (self.stun_server and not via_tunnel and src != self.stun_server
                and isinstance(self.out, UdpOut) and self.cam.allowed(src[0])
                and (data == b"kzr" or (len(data) >= 12 and data[0] >> 6 == 2))):
            # Behind NAT: send to where the client's packets come from (symmetric RTP).
            if self.out.peer.get(sock) != src:
                log.info("media of call %s now goes to %s:%d", self.call.call_id, src[0], src[1])
                self.out.peer[sock] = src
        if len(data) == 4 and data == PROBE and not via_tunnel:
            sock.sendto(probe_reply(*src), src)
            self.stats["probes_answered"] += 1
            return
        if sock is self.v_rtcp and not via_tunnel and is_picture_loss_indication(data):
            self.stats["key_frame_requests"] += 1
            self.key_frame_wanted = True
            return
        if sock is not self.a_rtp or len(data) < 12 or data[0] >> 6 != 2:
            return                  # keep-alives, RTCP, video port traffic
        pt = data[1] & 0x7F
        cc = data[0] & 0x0F
        off = 12 + 4 * cc
        if data[0] & 0x10 and len(data) >= off + 4:
            off += 4 + 4 * struct.unpack_from("!H", data, off + 2)[0]
        payload = data[off:]
        if data[0] & 0x20 and payload:
            payload = payload[:-payload[-1]] if payload[-1] <= len(payload) else b""
        ts = struct.unpack_from("!I", data, 4)[0]
        if pt == self.te_pt or pt == 101:
            self._dtmf(payload, ts)
        elif pt in (0, 8, 18):
            self._talkback(payload, pt)

    def _skip_to_key_frame(self, vi, vloop, start, now, clip_len):
        """Where to go on from for a key frame request: the first packet of the clip's next
        H.264 key frame (from the current picture's end on), due now."""
        n = len(self.clip)
        i = vi
        if i > 0 and not self.clip[i - 1][1]:
            while i < vi + n and not self.clip[i % n][1]:
                i += 1                  # the rest of the picture being sent
            i += 1
        for k in range(i, i + n):
            if starts_h264_key_frame(self.clip[k % n][2]):
                loops = vloop + k // n
                k %= n
                start = now - (loops * clip_len + self.clip[k][0]) / 90000.0
                return k, loops, start
        return vi, vloop, start

    def _dtmf(self, payload, ts):
        if len(payload) < 4:
            return
        if ts == self._last_event_ts:
            return                  # the rest of an event already counted
        self._last_event_ts = ts
        event = payload[0]
        if event >= len(DTMF_CHARS):
            return
        ch = DTMF_CHARS[event]
        self.stats["dtmf_digits"] += 1
        if ch == "#":
            digits, self._digits = self._digits, ""
            ok = hmac.compare_digest(digits.encode(), self.cam.state.password.encode())
            self.cam.login_result(self.call, ok, len(digits))
        elif len(self._digits) < 64:
            self._digits += ch

    def _talkback(self, payload, pt):
        pcm = audio.decode(payload, pt, self._g729c() if pt == 18 else None)
        if not pcm:
            return
        if self._wav is None:
            self.wav_path = os.path.join(self.cam.cfg["state_dir"],
                                         "talkback-%s.wav" % self.call.call_id_safe)
            self._wav = wave.open(self.wav_path, "wb")
            self._wav.setnchannels(1)
            self._wav.setsampwidth(2)
            self._wav.setframerate(8000)
            log.info("talk-back audio from the client goes to %s", self.wav_path)
        self._wav.writeframes(pcm)
        self.stats["talkback_packets"] += 1


def is_picture_loss_indication(data):
    """Whether an RTCP compound packet holds a picture loss indication (RFC 4585: payload-
    specific feedback, format 1)."""
    i = 0
    while i + 4 <= len(data):
        if data[i] >> 6 != 2:
            return False
        if data[i + 1] == 206 and data[i] & 0x1F == 1:
            return True
        i += 4 * (struct.unpack_from("!H", data, i + 2)[0] + 1)
    return False


def starts_h264_key_frame(payload):
    """Whether an RFC 6184 payload begins an H.264 key frame: an SPS or IDR NAL unit, alone, first
    in a STAP-A, or as the first FU-A fragment."""
    if not payload:
        return False
    t = payload[0] & 0x1F
    if t in (5, 7):
        return True
    if t == 24 and len(payload) >= 4:
        return payload[3] & 0x1F in (5, 7)
    if t == 28 and len(payload) >= 2:
        return bool(payload[1] & 0x80) and payload[1] & 0x1F in (5, 7)
    return False
