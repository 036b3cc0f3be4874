"""LAN scan responder (UDP 54321, reply by TCP) and the layer-2 discovery
responder (raw Ethernet frames of type 0x7210 on one named interface)."""
import logging
import socket
import struct
import subprocess
import threading
import time

log = logging.getLogger("camsim.lan")
SCAN_PORT = 54321
SCAN_REQUEST = b"anythin"


def scan_record(phone, ip):
    """Phone number plus one trailing character in 32 bytes, then the IP."""
    head = (phone + "\n").encode()[:31]
    return head + b"\0" * (32 - len(head)) + ip.encode() + b"\0"


def subnet_broadcast(ip):
    """The broadcast address of the network the camera's address is on: 127.255.255.255 for a
    loopback address, else the "brd" of the interface holding it (empty when unknown)."""
    if ip.startswith("127."):
        return "127.255.255.255"
    try:
        out = subprocess.run(["ip", "-4", "-o", "addr", "show"], capture_output=True, text=True,
                             timeout=5).stdout
    except (OSError, subprocess.SubprocessError):
        return ""
    for line in out.splitlines():
        words = line.split()
        if "inet" in words and words[words.index("inet") + 1].split("/")[0] == ip and "brd" in words:
            return words[words.index("brd") + 1]
    return ""


class ScanResponder:
    """Hears a scan sent to the camera's own address, to its network's broadcast address (the
    client scans on its chosen interface) or to 255.255.255.255."""
    def __init__(self, cam):
        self.cam = cam
        self.socks = []
        self.last = {}
        ip = cam.cfg["ip"]
        addrs = [ip]
        for a in (subnet_broadcast(ip), "255.255.255.255"):
            if a and a not in addrs:
                addrs.append(a)
        for addr in addrs:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((addr, cam.cfg["scan_port"]))
            except OSError as e:
                log.info("scan responder cannot listen on %s: %s", addr, e)
                s.close()
                continue
            self.socks.append(s)
            threading.Thread(target=self._loop, args=(s,), daemon=True, name="scan").start()

    def close(self):
        for s in self.socks:
            s.close()

    def _loop(self, s):
        while True:
            try:
                data, addr = s.recvfrom(2048)
            except OSError:
                return
            if not data.startswith(SCAN_REQUEST):
                continue
            if not self.cam.allowed(addr[0]):
                log.info("scan request from %s ignored (outside the allowed networks)", addr[0])
                continue
            now = time.monotonic()
            if now - self.last.get(addr, 0) < 0.5:
                continue              # one answer per request burst
            self.last[addr] = now
            threading.Thread(target=self._reply, args=(addr[0],), daemon=True).start()

    def _reply(self, ip):
        cfg = self.cam.cfg
        port = cfg["scan_reply_port"]
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.settimeout(3)
        try:
            c.bind((cfg["ip"], 0))
            c.connect((ip, port))
            c.sendall(scan_record(cfg["phone"], cfg["ip"]))
            log.info("scan request from %s answered by TCP", ip)
            self.cam.note("scan", to=ip)
        except OSError as e:
            log.info("scan reply to %s:%d failed: %s", ip, port, e)
        finally:
            c.close()


# ---- layer 2
ETHERTYPE = 0x7210
FRAME_LEN = 336
KIND_SCAN, KIND_SCAN_REPLY, KIND_SET_NET, KIND_ACCEPTED, KIND_REFUSED, KIND_SET_PASSWORD = 0, 1, 2, 3, 4, 5


def _ip(b):
    return socket.inet_ntoa(b)


def _aton(text):
    try:
        return socket.inet_aton(text)
    except OSError:
        return b"\0\0\0\0"


def _text(b):
    return b.split(b"\0", 1)[0].decode("latin-1")


def _field(text, n):
    return text.encode("latin-1", "replace")[:n].ljust(n, b"\0")


def parse_frame(f):
    f = f[:FRAME_LEN].ljust(FRAME_LEN, b"\0")
    return {
        "dst": f[0:6], "src": f[6:12], "type": struct.unpack_from("!H", f, 12)[0],
        "set": f[14], "kind": f[15], "ip": _ip(f[16:20]), "netmask": _ip(f[20:24]),
        "gateway": _ip(f[24:28]), "dns1": _ip(f[28:32]), "dns2": _ip(f[32:36]),
        "http_port": struct.unpack_from("!H", f, 36)[0], "rtsp_port": struct.unpack_from("!H", f, 38)[0],
        "sip_port": struct.unpack_from("!H", f, 40)[0], "model_no": struct.unpack_from("!H", f, 42)[0],
        "sip_contact_url": _text(f[44:108]), "hostname": _text(f[108:128]),
        "stream_mode": struct.unpack_from("!I", f, 128)[0], "pppoe_username": _text(f[132:196]),
        "pppoe_password": _text(f[197:261]), "info_version": f[262:266],
        "password_enable_le": struct.unpack_from("<H", f, 266)[0],
        "password_enable_be": struct.unpack_from("!H", f, 266)[0], "password": _text(f[268:332]),
    }


def build_reply(kind, mac, dst, d):
    """A camera frame (scan reply or set accepted) from the camera's settings.
    Secrets (PPPoE and monitor passwords) are not sent."""
    net, l2 = d["net"], d["l2"]
    f = bytearray(FRAME_LEN)
    f[0:6], f[6:12] = dst, mac
    struct.pack_into("!H", f, 12, ETHERTYPE)
    f[15] = kind
    if kind != KIND_REFUSED:
        f[16:20] = _aton(net["ip"])
        f[20:24] = _aton(net["netmask"])
        f[24:28] = _aton(net["gateway"])
        f[28:32] = _aton(net["dns1"])
        f[32:36] = _aton(net["dns2"])
        struct.pack_into("!HHHH", f, 36, l2["http_port"], l2["rtsp_port"], l2["sip_port"], int(net["mode"]))
        f[44:108] = _field("sip:%s@%s" % (d["phone"], net["ip"]), 64)
        f[108:128] = _field(l2["hostname"], 20)
        struct.pack_into("!I", f, 128, l2["stream_mode"])
        f[132:196] = _field(net["pppoe_user"], 64)
        f[262:266] = bytes([1, 2, 0, 0])
        struct.pack_into("!H", f, 266, l2["monitor_password_enable"])
    return bytes(f)


def apply_set(fr, d, state_password_setter):
    """Apply a set request to the settings d; returns an error text or None."""
    if fr["kind"] == KIND_SET_NET:
        mode = fr["model_no"]
        if mode not in (0, 1, 2):
            return "unknown addressing mode %d" % mode
        if mode == 0:
            ip = fr["ip"]
            if ip in ("0.0.0.0", "255.255.255.255"):
                return "static address %s is not usable" % ip
            mask = struct.unpack("!I", socket.inet_aton(fr["netmask"]))[0]
            if mask == 0 or (mask | (mask - 1)) & 0xFFFFFFFF != 0xFFFFFFFF:
                return "netmask %s is not valid" % fr["netmask"]
        net, l2 = d["net"], d["l2"]
        net.update(mode=str(mode), ip=fr["ip"], netmask=fr["netmask"], gateway=fr["gateway"],
                   dns1=fr["dns1"], dns2=fr["dns2"] if fr["dns2"] != "0.0.0.0" else "",
                   pppoe_user=fr["pppoe_username"], pppoe_password=fr["pppoe_password"])
        for k in ("http_port", "rtsp_port", "sip_port"):
            if fr[k]:
                l2[k] = fr[k]
        l2["hostname"] = fr["hostname"] or l2["hostname"]
        l2["stream_mode"] = fr["stream_mode"]
        return None
    if fr["kind"] == KIND_SET_PASSWORD:
        enable = fr["password_enable_le"]
        if enable > 1:
            return "password switch %d is not 0 or 1" % enable
        if enable and not fr["password"]:
            return "empty monitor password"
        d["l2"]["monitor_password_enable"] = enable
        state_password_setter(fr["password"] if enable else "")
        return None
    return "not a set request"


class L2Responder:
    def __init__(self, cam, ifname, mac):
        self.cam, self.ifname, self.mac = cam, ifname, mac
        self.refuse = False
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETHERTYPE))
        self.sock.bind((ifname, ETHERTYPE))
        threading.Thread(target=self._loop, daemon=True, name="l2").start()
        log.info("layer-2 responder on %s as %s", ifname, mac.hex(":"))

    def close(self):
        self.sock.close()

    def _loop(self):
        while True:
            try:
                f = self.sock.recv(2048)
            except OSError:
                return
            try:
                self._frame(f)
            except Exception:
                log.exception("layer-2 frame handling failed")

    def _frame(self, f):
        if len(f) < 16 or f[12:14] != b"\x72\x10":
            return
        fr = parse_frame(f)
        if fr["src"] == self.mac:
            return
        kind = fr["kind"]
        if kind == KIND_SCAN and fr["dst"] in (b"\xff" * 6, self.mac):
            self._send(build_reply(KIND_SCAN_REPLY, self.mac, fr["src"], self.cam.state.snapshot()))
            log.info("layer-2 scan from %s answered", fr["src"].hex(":"))
            self.cam.note("l2", what="scan")
        elif kind in (KIND_SET_NET, KIND_SET_PASSWORD) and fr["dst"] == self.mac:
            err = "refused (as told)" if self.refuse else None
            if err is None:
                with self.cam.lock:
                    def work(d):
                        return apply_set(fr, d, self._set_password)
                    err = self.cam.state.update(work)
            if err:
                log.info("layer-2 set from %s refused: %s", fr["src"].hex(":"), err)
                self._send(build_reply(KIND_REFUSED, self.mac, fr["src"], self.cam.state.snapshot()))
            else:
                log.info("layer-2 set (kind %d) from %s applied", kind, fr["src"].hex(":"))
                self._send(build_reply(KIND_ACCEPTED, self.mac, fr["src"], self.cam.state.snapshot()))
            self.cam.note("l2", what="set", set_kind=kind, error=err)

    def _set_password(self, pw):
        self.cam.state.password = pw

    def _send(self, frame):
        self.sock.send(frame)
