"""HTTP tunnel on the camera's web port.

The client opens "GET /stream.cgi" (camera to client) and
"POST /stream.cgi" (client to camera) tied together by the
"x-sessioncookie" header.  Both byte streams carry frames:

  type(1) check(1) dst port(2) length(2) src port(2) payload

type 0xFA SIP message, 0x80 media packet, 0xCA renewal; the check byte is
the 8-bit sum of bytes 0 and 2..7.  The POST response is good for 9999999
bytes; when fewer than 100000 remain the camera asks for a new POST
connection ("/stream.cgi?ch=2", same cookie) with a renewal frame.
"""
import logging
import socket
import struct
import threading

log = logging.getLogger("camsim.tunnel")
SIP, MEDIA, RENEW = 0xFA, 0x80, 0xCA
MAX_PAYLOAD = 1585
POST_BUDGET = 9999999
RENEW_BELOW = 100000
MAX_HEAD = 8192
MAX_SESSIONS = 32


def check_byte(hdr):
    return (hdr[0] + sum(hdr[2:8])) & 0xFF


def frame(kind, dst, src, payload):
    hdr = bytearray(struct.pack("!BBHHH", kind, 0, dst, len(payload), src))
    hdr[1] = check_byte(hdr)
    return bytes(hdr) + payload


class Session:
    def __init__(self, server, cookie):
        self.server, self.cookie = server, cookie
        self.get_sock = None
        self.lock = threading.Lock()
        self.budget = POST_BUDGET
        self.renew_sent = False
        self.client_sip_port = 5060
        self.posts = 0
        self.frames_in = {SIP: 0, MEDIA: 0, RENEW: 0, "bad": 0}
        self.closed = False
        self.peer_ip = "127.0.0.1"

    def send_frame(self, kind, dst, src, payload):
        if len(payload) >= MAX_PAYLOAD:
            log.warning("tunnel %s: payload of %d bytes too long, not sent", self.cookie[:8], len(payload))
            return False
        with self.lock:
            s = self.get_sock
            if s is None:
                return False
            try:
                s.sendall(frame(kind, dst, src, payload))
                return True
            except OSError as e:
                log.info("tunnel %s: GET connection failed: %s", self.cookie[:8], e)
                self.get_sock = None
                try:
                    s.close()
                except OSError:
                    pass
                return False

    def request_renewal(self):
        log.info("tunnel %s: asking the client to renew its POST connection", self.cookie[:8])
        self.renew_sent = True
        return self.send_frame(RENEW, 0, 0, b"\x01")

    # media transport interface (see media.UdpOut)
    def send(self, sock, data, port):
        try:
            src = sock.getsockname()[1]
        except OSError:
            return
        self.send_frame(MEDIA, port, src, data)


class TunnelPath:
    """Where SIP that came through a tunnel goes back."""
    kind = "tunnel"
    via_proto = "UDP"

    def __init__(self, session, client_port, local_port):
        self.session, self.client_port, self.local_port = session, client_port, local_port

    def send(self, data):
        return self.session.send_frame(SIP, self.client_port, self.local_port, data)

    def describe(self):
        return "tunnel %s" % self.session.cookie[:8]


class TunnelServer:
    def __init__(self, cam, ip, port):
        self.cam = cam
        self.sessions = {}
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((ip, port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True, name="tunnel-accept").start()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
        with self.lock:
            for s in self.sessions.values():
                with s.lock:
                    if s.get_sock:
                        try:
                            s.get_sock.close()
                        except OSError:
                            pass

    def _accept(self):
        while True:
            try:
                conn, addr = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn, addr), daemon=True,
                             name="tunnel-conn").start()

    def renew_all(self):
        with self.lock:
            sessions = list(self.sessions.values())
        return sum(1 for s in sessions if s.request_renewal())

    def _read_head(self, conn):
        data = b""
        conn.settimeout(10)
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(1024)
            if not chunk:
                return None, b""
            data += chunk
            if len(data) > MAX_HEAD:
                return None, b""
        head, _, rest = data.partition(b"\r\n\r\n")
        return head.decode("latin-1"), rest

    def _serve(self, conn, addr):
        try:
            head, rest = self._read_head(conn)
        except OSError:
            conn.close()
            return
        if head is None:
            conn.close()
            return
        lines = head.split("\r\n")
        parts = lines[0].split()
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        if len(parts) != 3 or parts[1].split("?")[0] != "/stream.cgi":
            self._http_error(conn, "404 Not Found")
            log.info("tunnel: %s asked for %r, refused", addr[0], parts[1] if len(parts) > 1 else "")
            return
        cookie = headers.get("x-sessioncookie", "")
        if not cookie or len(cookie) > 128:
            self._http_error(conn, "400 Bad Request")
            return
        method = parts[0].upper()
        if method == "GET":
            self._get(conn, addr, cookie)
        elif method == "POST":
            self._post(conn, addr, cookie, rest, parts[1])
        else:
            self._http_error(conn, "405 Method Not Allowed")

    @staticmethod
    def _http_error(conn, status):
        try:
            conn.sendall(("HTTP/1.0 %s\r\nContent-Length: 0\r\n\r\n" % status).encode())
        except OSError:
            pass
        conn.close()

    def _get(self, conn, addr, cookie):
        with self.lock:
            s = self.sessions.get(cookie)
            if s is None:
                if len(self.sessions) >= MAX_SESSIONS:
                    self._drop_dead_sessions()
                if len(self.sessions) >= MAX_SESSIONS:
                    self._http_error(conn, "503 Service Unavailable")
                    return
                s = self.sessions[cookie] = Session(self, cookie)
        conn.settimeout(None)
        try:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.sendall(b"HTTP/1.0 200 OK\r\nServer: camsim\r\n"
                         b"Content-Type: application/x-sip-tunnelled\r\n"
                         b"Cache-Control: no-cache\r\nPragma: no-cache\r\n\r\n")
        except OSError:
            conn.close()
            return
        with s.lock:
            old, s.get_sock = s.get_sock, conn
        if old:
            old.close()
        log.info("tunnel %s: GET connection from %s:%d", cookie[:8], *addr)
        # The client sends nothing more here; wait for the end.
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        with s.lock:
            if s.get_sock is conn:
                s.get_sock = None
        conn.close()
        log.info("tunnel %s: GET connection closed", cookie[:8])

    def _drop_dead_sessions(self):
        for k in [k for k, s in self.sessions.items() if s.get_sock is None]:
            del self.sessions[k]

    def _post(self, conn, addr, cookie, rest, path):
        with self.lock:
            s = self.sessions.get(cookie)
        if s is None:
            log.info("tunnel: POST from %s:%d with an unknown cookie, refused", *addr)
            self._http_error(conn, "403 Forbidden")
            return
        s.posts += 1
        s.peer_ip = addr[0]
        s.budget = POST_BUDGET - len(rest)
        s.renew_sent = False
        log.info("tunnel %s: POST connection %s from %s:%d", cookie[:8], path, *addr)
        conn.settimeout(None)
        buf = bytearray(rest)
        try:
            while True:
                while len(buf) >= 8:
                    hdr = bytes(buf[:8])
                    kind, chk, dst, length, src = struct.unpack("!BBHHH", hdr)
                    if chk != check_byte(hdr):
                        s.frames_in["bad"] += 1
                        log.warning("tunnel %s: frame with a bad check byte, dropping what is buffered", cookie[:8])
                        buf.clear()
                        self._drain(conn)
                        break
                    if length >= MAX_PAYLOAD:
                        s.frames_in["bad"] += 1
                        log.warning("tunnel %s: frame of %d bytes too long, dropped", cookie[:8], length)
                        if len(buf) < 8 + length:
                            need = 8 + length - len(buf)
                            buf.clear()
                            self._skip(conn, need)
                        else:
                            del buf[:8 + length]
                        continue
                    if len(buf) < 8 + length:
                        break
                    payload = bytes(buf[8:8 + length])
                    del buf[:8 + length]
                    try:
                        self._frame(s, kind, dst, src, payload)
                    except Exception:        # a bad frame must not end the tunnel
                        log.exception("tunnel %s: frame handling failed", cookie[:8])
                data = conn.recv(65536)
                if not data:
                    break
                buf += data
                s.budget -= len(data)
                if s.budget < RENEW_BELOW and not s.renew_sent:
                    s.request_renewal()
        except OSError:
            pass
        conn.close()
        log.info("tunnel %s: POST connection closed", cookie[:8])

    @staticmethod
    def _drain(conn):
        conn.setblocking(False)
        try:
            while conn.recv(1600):
                pass
        except (BlockingIOError, OSError):
            pass
        conn.setblocking(True)

    @staticmethod
    def _skip(conn, n):
        while n > 0:
            d = conn.recv(min(n, 65536))
            if not d:
                return
            n -= len(d)

    def _frame(self, s, kind, dst, src, payload):
        if kind == SIP:
            s.frames_in[SIP] += 1
            s.client_sip_port = src
            self.cam.sip_received(payload, TunnelPath(s, src, dst or 5060),
                                  (s.peer_ip, src))
        elif kind == MEDIA:
            s.frames_in[MEDIA] += 1
            self.cam.tunnel_media(dst, payload, s)
        elif kind == RENEW:
            s.frames_in[RENEW] += 1
            log.info("tunnel %s: the client reports its GET budget is low", s.cookie[:8])
        else:
            s.frames_in["bad"] += 1
            log.warning("tunnel %s: unknown frame type 0x%02x dropped", s.cookie[:8], kind)
