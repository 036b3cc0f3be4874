"""The camera's picture and sound: made once per configuration with ffmpeg
and sox, then kept in a cache folder.

Video is cut into RTP payloads by ffmpeg's own RTP output (RFC 3016 for
MPEG-4, RFC 2190 for H.263) and stored as records of
(timestamp offset at 90 kHz, marker bit, payload).
"""
import base64
import logging
import math
import os
import re
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import wave

log = logging.getLogger("camsim.clip")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
CLIP_SECONDS = 10
_gen_lock = threading.Lock()

# The camera's key frames carry a 14-byte prefix in front of the video
# object layer: visual object sequence (profile 1), visual object header
# without identifier, video object start code.
MPEG4_KEY_PREFIX = bytes.fromhex("000001b001" "000001b509" "00000100")


def cache_dir():
    base = os.environ.get("CAMSIM_CACHE")
    if not base and os.environ.get("XDG_CACHE_HOME"):
        base = os.path.join(os.environ["XDG_CACHE_HOME"], "camsim")
    if not base:
        base = os.path.join(tempfile.gettempdir(), "camsim-cache-%d" % os.getuid())
    os.makedirs(base, mode=0o700, exist_ok=True)
    st = os.lstat(base)
    if st.st_uid != os.getuid() or st.st_mode & 0o022 or not stat.S_ISDIR(st.st_mode):
        # someone else could have put clips there for us to send
        raise RuntimeError("clip cache %s is not a private folder of this user" % base)
    return base


def normalize_key_frame(payload):
    """Rewrite the configuration headers at the start of an MPEG-4 key frame
    so that the video object layer starts at byte 14."""
    if not payload.startswith(b"\x00\x00\x01\xb0"):
        return payload
    i = payload.find(b"\x00\x00\x01\x20")
    if i < 0:
        return payload
    return MPEG4_KEY_PREFIX + payload[i:]


# Test pictures a camera may show (ffmpeg's lavfi sources).
PATTERNS = ("testsrc", "testsrc2", "smptebars", "rgbtestsrc", "pal75bars", "mandelbrot")


def _record_file(codec, width, height, fps, gop, bitrate, pattern="testsrc", label=""):
    key = "%s-%dx%d-%d-%d-%d-v2" % (codec, width, height, fps, gop, bitrate)
    if pattern != "testsrc" or label:
        key += "-%s-%s" % (pattern, label.replace(" ", "_"))
    return os.path.join(cache_dir(), "video-%s.rtp" % key)


def _capture_rtp(args, sock):
    """Run ffmpeg with its RTP output aimed at sock; return the datagrams."""
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    packets = []
    sock.settimeout(0.5)
    while True:
        try:
            packets.append(sock.recv(4096))
        except socket.timeout:
            if proc.poll() is not None:
                break
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        raise RuntimeError("ffmpeg failed: %s" % err[-400:])
    return packets


def video_packets(codec, width, height, fps, gop, bitrate=300, pattern="testsrc", label=""):
    """[(ts_offset, marker, payload)] of the clip, made when not cached.  pattern is one of
    PATTERNS; label (letters, digits and blanks) is drawn at the bottom of the picture."""
    if pattern not in PATTERNS:
        raise ValueError("unknown pattern %r" % pattern)
    if not re.fullmatch(r"[A-Za-z0-9 ]*", label):
        raise ValueError("a label is letters, digits and blanks")
    path = _record_file(codec, width, height, fps, gop, bitrate, pattern, label)
    with _gen_lock:
        if not os.path.exists(path):
            _generate(path, codec, width, height, fps, gop, bitrate, pattern, label)
    out = []
    with open(path, "rb") as f:
        data = f.read()
    i = 0
    while i + 9 <= len(data):
        ts, marker, n = struct.unpack_from("!IBI", data, i)
        i += 9
        out.append((ts, marker, data[i:i + n]))
        i += n
    return out


def _generate(path, codec, width, height, fps, gop, bitrate, pattern="testsrc", label=""):
    log.info("making %s clip %dx%d at %d fps (cached in %s)", codec, width,
             height, fps, os.path.dirname(path))
    src = "%s=size=%dx%d:rate=%d" % (pattern, width, height, fps)
    if os.path.exists(FONT):
        src += (",drawtext=fontfile=%s:text='%%{frame_num}':fontsize=%d:"
                "x=8:y=8:box=1:boxcolor=white:fontcolor=black" % (FONT, max(16, height // 6)))
        if label:
            src += (",drawtext=fontfile=%s:text='%s':fontsize=%d:x=(w-tw)/2:y=h-th-10:"
                    "box=1:boxborderw=4:boxcolor=black@0.6:fontcolor=white"
                    % (FONT, label, max(14, height // 8)))
    for attempt in range(3):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]
            args = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"]
            if attempt:
                args += ["-re"]          # slower, for a busy machine
            args += ["-f", "lavfi", "-i", src, "-t", str(CLIP_SECONDS),
                     "-g", str(gop), "-b:v", "%dk" % bitrate, "-an"]
            if codec == "mpeg4":
                args += ["-c:v", "mpeg4", "-bsf:v", "dump_extra",
                         "-payload_type", "96", "-f", "rtp"]
            elif codec == "h264":
                # Constrained Baseline without B pictures, parameter sets before each IDR.
                args += ["-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline",
                         "-bf", "0", "-x264-params", "repeat-headers=1", "-payload_type", "97",
                         "-f", "rtp"]
            else:
                args += ["-c:v", "h263", "-ps", "1000", "-payload_type", "34",
                         "-rtpflags", "rfc2190", "-f", "rtp"]
            args.append("rtp://127.0.0.1:%d?pkt_size=1400&rtcpport=%d" % (port, port + 1))
            packets = _capture_rtp(args, sock)
        finally:
            sock.close()
        seqs = [struct.unpack_from("!H", p, 2)[0] for p in packets if len(p) >= 12]
        if seqs and all(((b - a) & 0xFFFF) == 1 for a, b in zip(seqs, seqs[1:])):
            break
        log.warning("clip capture lost packets, trying again")
    else:
        raise RuntimeError("could not capture the clip without loss")
    first_ts = struct.unpack_from("!I", packets[0], 4)[0]
    tmp = path + ".tmp%d" % os.getpid()
    start_of_frame = True
    with open(tmp, "wb") as f:
        for p in packets:
            ts = (struct.unpack_from("!I", p, 4)[0] - first_ts) & 0xFFFFFFFF
            marker = 1 if p[1] & 0x80 else 0
            cc = p[0] & 0x0F
            payload = p[12 + 4 * cc:]
            if codec == "mpeg4" and start_of_frame:
                payload = normalize_key_frame(payload)
            f.write(struct.pack("!IBI", ts, marker, len(payload)) + payload)
            start_of_frame = bool(marker)
    os.replace(tmp, path)


def h264_parameter_sets(packets):
    """sprop-parameter-sets (base64 SPS,PPS) of an H.264 clip's first STAP-A or single NAL
    parameter sets; "" when it has none."""
    found = {}
    for _, _, payload in packets[:64]:
        if not payload:
            continue
        nals = []
        if payload[0] & 0x1F == 24:
            i = 1
            while i + 2 <= len(payload):
                n = struct.unpack_from("!H", payload, i)[0]
                nals.append(payload[i + 2:i + 2 + n])
                i += 2 + n
        else:
            nals.append(payload)
        for nal in nals:
            if nal and nal[0] & 0x1F in (7, 8):
                found.setdefault(nal[0] & 0x1F, nal)
        if 7 in found and 8 in found:
            return ",".join(base64.b64encode(found[t]).decode() for t in (7, 8))
    return ""


def h264_profile_level_id(sets):
    """profile-level-id (six hex digits) of the SPS in sprop-parameter-sets text."""
    sps = base64.b64decode(sets.split(",")[0]) if sets else b""
    return sps[1:4].hex() if len(sps) >= 4 else "42e01e"


def audio_pcm(kind="tone", tone_hz=440):
    """Four seconds of 8 kHz 16-bit mono sound (little-endian).  The tone alternates between
    tone_hz and 1.5 times it."""
    tone_hz = int(tone_hz)
    name = kind if kind != "tone" or tone_hz == 440 else "tone%d" % tone_hz
    path = os.path.join(cache_dir(), "audio-%s-v1.wav" % name)
    with _gen_lock:
        if not os.path.exists(path):
            tmp = path + ".tmp%d.wav" % os.getpid()
            try:
                if kind == "speech":
                    raw = tmp + ".raw.wav"
                    subprocess.run(["espeak-ng", "-w", raw, "camera simulator"],
                                   check=True, capture_output=True)
                    subprocess.run(["sox", raw, "-r", "8000", "-c", "1", "-b", "16",
                                    tmp, "pad", "0", "2", "trim", "0", "4"],
                                   check=True, capture_output=True)
                    os.unlink(raw)
                else:
                    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16",
                                    tmp, "synth", "0.5", "sine", str(tone_hz), "synth", "0.5",
                                    "sine", str(tone_hz * 3 // 2), "repeat", "3", "vol", "0.3"],
                                   check=True, capture_output=True)
            except (OSError, subprocess.CalledProcessError):
                _python_tone(tmp, tone_hz)
            os.replace(tmp, path)
    with wave.open(path, "rb") as w:
        return w.readframes(w.getnframes())


def _python_tone(path, tone_hz=440):
    samples = [int(9000 * math.sin(2 * math.pi * (tone_hz if (i // 4000) % 2 == 0 else tone_hz * 3 // 2)
                                   * i / 8000))
               for i in range(32000)]
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))
