"""SDP offers as the client sends them, and the camera's answer."""


class Media:
    def __init__(self, kind, port, proto, fmts):
        self.kind, self.port, self.proto, self.fmts = kind, port, proto, fmts
        self.rtpmap = {}          # pt -> "NAME/rate"
        self.conn = None
        self.rtcp_port = None
        self.attrs = []


def parse(text):
    """Returns (session connection address, [Media])."""
    conn, media = None, []
    for raw in text.replace("\r\n", "\n").split("\n"):
        line = raw.strip()
        if len(line) < 2 or line[1] != "=":
            continue
        key, val = line[0], line[2:]
        if key == "c":
            parts = val.split()
            addr = parts[2].split("/")[0] if len(parts) >= 3 else None
            if media:
                media[-1].conn = addr
            else:
                conn = addr
        elif key == "m":
            parts = val.split()
            if len(parts) < 3:
                continue
            try:
                port = int(parts[1].split("/")[0])
                fmts = [int(f) for f in parts[3:] if f.isdigit()]
            except ValueError:
                continue
            media.append(Media(parts[0].lower(), port, parts[2], fmts))
        elif key == "a" and media:
            m = media[-1]
            m.attrs.append(val)
            if val.startswith("rtpmap:"):
                pt, _, enc = val[7:].partition(" ")
                if pt.isdigit():
                    m.rtpmap[int(pt)] = enc.strip()
            elif val.startswith("rtcp:"):
                p = val[5:].split()[0]
                if p.isdigit():
                    m.rtcp_port = int(p)
    for m in media:
        if m.conn is None:
            m.conn = conn
    return conn, media


STATIC_AUDIO = {0: "PCMU", 8: "PCMA", 18: "G729"}


def encoding(m, pt):
    enc = m.rtpmap.get(pt)
    if enc:
        return enc.split("/")[0].upper()
    if pt in STATIC_AUDIO:
        return STATIC_AUDIO[pt]
    if pt == 34:
        return "H263"
    if pt in (96, 99):             # the cameras' numbers for MPEG-4 video
        return "MP4V-ES"
    return ""


def choose_audio(m, preferred):
    """The payload type to send, the camera's own codec first; and the
    telephone-event payload type (None when not offered)."""
    names = {encoding(m, pt): pt for pt in reversed(m.fmts)}
    te = names.get("TELEPHONE-EVENT")
    if preferred in names:
        return names[preferred], te
    for pt in m.fmts:
        if encoding(m, pt) in STATIC_AUDIO.values():
            return pt, te
    return None, te


VIDEO_ENCODINGS = {"mpeg4": "MP4V-ES", "h263": "H263", "h264": "H264"}


def fmtp(m, pt):
    """The parameters of a=fmtp:<pt> as a dict (names in lower case)."""
    for a in m.attrs:
        if a.startswith("fmtp:%d " % pt):
            items = (i.strip().partition("=") for i in a.split(" ", 1)[1].split(";"))
            return {k.lower(): v for k, _, v in items if k}
    return {}


def choose_video(m, codec):
    """The offered payload type of the camera's codec; for H.264 one whose packetization
    mode is 1 (the clip has STAP-A and FU-A packets)."""
    want = VIDEO_ENCODINGS[codec]
    for pt in m.fmts:
        if encoding(m, pt) != want:
            continue
        if codec == "h264" and fmtp(m, pt).get("packetization-mode", "0") != "1":
            continue
        return pt
    return None


def answer(ip, sess_id, version, sections):
    """sections: list of (kind, port, pt list, rtpmap lines, direction)."""
    lines = ["v=0", "o=camsim %d %d IN IP4 %s" % (sess_id, version, ip),
             "s=camsim", "c=IN IP4 %s" % ip, "t=0 0"]
    for kind, port, pts, maps, direction in sections:
        lines.append("m=%s %d RTP/AVP %s" % (kind, port, " ".join(str(p) for p in pts) or "0"))
        lines += ["a=" + a for a in maps]
        if port and direction:
            lines.append("a=" + direction)
    return "\r\n".join(lines) + "\r\n"
