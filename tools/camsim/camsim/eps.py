"""Bodies of the "eps" event package ("application/eps").

A body is one line per kind, "codec: N", "cc: N" or "sys: N" followed by
";name=value" pairs of the fields whose mark bit is set, each line ended by
CR LF.  N is the kind's own 16-bit sequence number.  The camera also sends
an "ep" line with its model and versions.
"""
import threading

CONTENT_TYPE = "application/eps"

# (body name, type, mark bit) per kind, in the order fields are written.
CODEC = [(".v_t", "u", 0x1), (".a_t", "u", 0x2), (".CBR", "b", 0x4),
         (".v_res", "u", 0x8), (".v_kbps", "u", 0x10), (".v_fps", "u", 0x20),
         (".v_pfr", "u", 0x40), (".v_q", "u", 0x80)]
SYS = [(".reboot_user", "s", 0x1), (".DI", "u", 0x2), (".co_s", "d", 0x4)]
CC = [(".sip_reg", "d", 0x1), (".cnt_rx", "u", 0x2), (".cnt_tx", "u", 0x4),
      (".a_user", "s", 0x8)]
KINDS = {"codec": CODEC, "sys": SYS, "cc": CC}
ENCODE_ORDER = ["codec", "cc", "sys"]
ALL_MARKS = {"codec": 0xFF, "sys": 0x7, "cc": 0xF}


class Sequence:
    """The three per-kind sequence counters (16-bit, wrapping)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._n = {"codec": 0, "sys": 0, "cc": 0}

    def next(self, kind):
        with self._lock:
            self._n[kind] = (self._n[kind] + 1) & 0xFFFF
            return self._n[kind]


def _fmt(kind, value):
    if kind == "u":
        return "%u" % (int(value) & 0xFFFFFFFF)
    if kind == "d":
        v = int(value) & 0xFFFFFFFF
        return "%d" % (v - (1 << 32) if v & 0x80000000 else v)
    if kind == "b":
        return "1" if value else "0"
    return "" if value is None else str(value)


def encode(info, marks, seq):
    """info: {name: value}; marks: {kind: bits}.  Returns the body text."""
    out = []
    for kind in ENCODE_ORDER:
        bits = marks.get(kind, 0)
        if not bits:
            continue
        line = "%s: %u" % (kind, seq.next(kind))
        for name, typ, bit in KINDS[kind]:
            if bits & bit:
                pair = ";%s=%s" % (name, _fmt(typ, info.get(name, "")))
                line += pair[:200]
        out.append(line + "\r\n")
    return "".join(out)


def encode_ep(model, hw, fw, n):
    return "ep: %u;.no=%s;.hw_v=%s;.fw_v=%s\r\n" % (n, model, hw, fw)


def decode(body):
    """Body text -> list of (element, value, [(name, value)]).  Lines that
    do not have the element form are skipped."""
    out = []
    for line in body.replace("\r\n", "\n").split("\n"):
        if not line.strip():
            continue
        parts = line.split(";")
        head = parts[0]
        if ":" not in head:
            continue
        elem, value = head.split(":", 1)
        params = []
        for p in parts[1:]:
            if "=" in p:
                k, v = p.split("=", 1)
            else:
                k, v = p, ""
            params.append((k.strip(), v.strip()))
        out.append((elem.strip(), value.strip(), params))
    return out
