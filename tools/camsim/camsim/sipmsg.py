"""A small SIP message model: parse, build, frame on a byte stream."""
import hashlib
import random
import re

COMPACT = {"v": "Via", "f": "From", "t": "To", "i": "Call-ID", "m": "Contact",
           "l": "Content-Length", "c": "Content-Type", "o": "Event",
           "k": "Supported", "s": "Subject", "e": "Content-Encoding"}
MAX_MESSAGE = 65536


class ParseError(Exception):
    pass


class Message:
    def __init__(self):
        self.method = None        # requests
        self.uri = None
        self.status = None        # responses
        self.reason = None
        self.headers = []         # [(name, value)] in order
        self.body = b""

    @property
    def is_request(self):
        return self.method is not None

    def get(self, name, default=None):
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return default

    def get_all(self, name):
        name = name.lower()
        return [v for k, v in self.headers if k.lower() == name]

    def set(self, name, value):
        lname = name.lower()
        for i, (k, _) in enumerate(self.headers):
            if k.lower() == lname:
                self.headers[i] = (name, value)
                return
        self.headers.append((name, value))

    def remove(self, name):
        lname = name.lower()
        self.headers = [(k, v) for k, v in self.headers if k.lower() != lname]

    def cseq(self):
        v = self.get("CSeq", "")
        parts = v.split()
        if len(parts) != 2 or not parts[0].isdigit():
            raise ParseError("bad CSeq")
        return int(parts[0]), parts[1].upper()

    def encode(self):
        if self.is_request:
            first = "%s %s SIP/2.0" % (self.method, self.uri)
        else:
            first = "SIP/2.0 %d %s" % (self.status, self.reason)
        body = self.body if isinstance(self.body, bytes) else self.body.encode()
        lines = [first]
        for k, v in self.headers:
            if k.lower() != "content-length":
                lines.append("%s: %s" % (k, v))
        lines.append("Content-Length: %d" % len(body))
        return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8", "replace") + body


def _canonical(name):
    name = name.strip()
    if len(name) == 1 and name.lower() in COMPACT:
        return COMPACT[name.lower()]
    return name


def parse(data):
    """Parse one whole message (bytes)."""
    if len(data) > MAX_MESSAGE:
        raise ParseError("message too long")
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        head, sep, body = data.partition(b"\n\n")
        if not sep:
            raise ParseError("no end of header")
    try:
        text = head.decode("utf-8")
    except UnicodeDecodeError:
        raise ParseError("header is not UTF-8") from None
    lines = re.split(r"\r?\n", text)
    while lines and not lines[0].strip():
        lines.pop(0)
    if not lines:
        raise ParseError("empty message")
    m = Message()
    first = lines[0].split(" ", 2)
    if first[0] == "SIP/2.0":
        if len(first) < 2 or not first[1].isdigit() or len(first[1]) != 3:
            raise ParseError("bad status line")
        m.status = int(first[1])
        m.reason = first[2] if len(first) > 2 else ""
    else:
        if len(first) != 3 or first[2] != "SIP/2.0" or not re.fullmatch(r"[A-Za-z]+", first[0]):
            raise ParseError("bad request line")
        m.method, m.uri = first[0].upper(), first[1]
    for line in lines[1:]:
        if line[:1] in (" ", "\t") and m.headers:
            k, v = m.headers[-1]
            m.headers[-1] = (k, v + " " + line.strip())
            continue
        if ":" not in line:
            raise ParseError("bad header line")
        k, v = line.split(":", 1)
        m.headers.append((_canonical(k), v.strip()))
    for h in ("Via", "From", "To", "Call-ID", "CSeq"):
        if m.get(h) is None:
            raise ParseError("missing %s" % h)
    m.cseq()
    n = m.get("Content-Length")
    if n is not None:
        if not n.strip().isdigit():
            raise ParseError("bad Content-Length")
        n = int(n)
        if n > len(body):
            raise ParseError("short body")
        body = body[:n]
    m.body = body
    return m


def split_stream(buf):
    """Take whole messages off a stream buffer.  Returns (messages, rest).
    Raises ParseError for a stream that cannot be framed."""
    out = []
    while True:
        while buf[:2] == b"\r\n":
            buf = buf[2:]
        end = buf.find(b"\r\n\r\n")
        if end < 0:
            if len(buf) > MAX_MESSAGE:
                raise ParseError("header too long")
            return out, buf
        head = buf[:end].decode("utf-8", "replace")
        mlen = re.search(r"(?im)^(?:content-length|l)\s*:\s*(\d+)\s*$", head)
        if not mlen:
            raise ParseError("stream message without Content-Length")
        total = end + 4 + int(mlen.group(1))
        if total > MAX_MESSAGE:
            raise ParseError("message too long")
        if len(buf) < total:
            return out, buf
        out.append(buf[:total])
        buf = buf[total:]


def param(value, name):
    """A ;name=value parameter of a header value (None when absent,
    '' when present without a value)."""
    for p in value.split(";")[1:]:
        k, _, v = p.partition("=")
        if k.strip().lower() == name.lower():
            return v.strip().strip('"')
    return None


def tag(value):
    return param(value.split(">")[-1] if ">" in value else value, "tag")


def uri_of(value):
    """The URI inside a name-addr or addr-spec header value."""
    if "<" in value and ">" in value:
        return value[value.index("<") + 1: value.index(">")]
    return value.split(";")[0].strip()


def uri_parts(uri):
    """'sip:user@host:port;params' -> (user, host, port, params dict)."""
    u = uri
    if u.lower().startswith("sips:"):
        u = u[5:]
    elif u.lower().startswith("sip:"):
        u = u[4:]
    u, _, ps = u.partition(";")
    params = {}
    for p in ps.split(";") if ps else []:
        k, _, v = p.partition("=")
        params[k.lower()] = v
    user, _, hostport = u.rpartition("@")
    host, _, port = hostport.partition(":")
    return user, host, int(port) if port.isdigit() else 0, params


def new_tag():
    return "%08x" % random.getrandbits(32)


def new_branch():
    return "z9hG4bK%016x" % random.getrandbits(64)


def response_to(req, status, reason, to_tag=None, src=None):
    r = Message()
    r.status, r.reason = status, reason
    vias = req.get_all("Via")
    if vias and src:
        top = vias[0]
        rport = param(top, "rport")
        if rport is not None and rport == "":
            top = re.sub(r";rport(?=;|$)", ";rport=%d" % src[1], top, count=1)
            top += ";received=%s" % src[0]
        vias = [top] + vias[1:]
    for v in vias:
        r.headers.append(("Via", v))
    r.headers.append(("From", req.get("From")))
    to = req.get("To")
    if to_tag and tag(to) is None and status != 100:
        to += ";tag=%s" % to_tag
    r.headers.append(("To", to))
    r.headers.append(("Call-ID", req.get("Call-ID")))
    r.headers.append(("CSeq", req.get("CSeq")))
    return r


def digest(user, realm, password, method, uri, nonce, qop=None, nc="00000001",
           cnonce=None):
    ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest()
    ha2 = hashlib.md5(("%s:%s" % (method, uri)).encode()).hexdigest()
    if qop:
        return hashlib.md5(("%s:%s:%s:%s:%s:%s" % (ha1, nonce, nc, cnonce, qop, ha2)).encode()).hexdigest()
    return hashlib.md5(("%s:%s:%s" % (ha1, nonce, ha2)).encode()).hexdigest()


def parse_challenge(value):
    scheme, _, rest = value.partition(" ")
    out = {"scheme": scheme}
    for m in re.finditer(r'(\w+)\s*=\s*("([^"]*)"|[^,\s]+)', rest):
        out[m.group(1).lower()] = m.group(3) if m.group(3) is not None else m.group(2)
    return out
