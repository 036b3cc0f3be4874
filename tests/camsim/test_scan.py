"""The LAN scan responder answers a scan sent to the loopback network's broadcast address, as the
client sends it on the loopback interface (the demo), and several cameras all answer it."""
import socket
import unittest

from helpers import CameraProcess


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ScanOnLoopbackTest(unittest.TestCase):
    def test_cameras_answer_the_loopback_broadcast(self):
        scan_port, reply_port = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_STREAM)
        cams = [CameraProcess(ip, "--scan", "1", phone=phone, scan_port=scan_port, scan_reply_port=reply_port,
                              http_port=0)
                for ip, phone in (("127.0.6.21", "1621"), ("127.0.6.22", "1622"))]
        try:
            listener = socket.socket()
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("127.0.0.1", reply_port))
            listener.listen(5)
            listener.settimeout(5)
            req = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            req.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            req.bind(("127.0.0.1", 0))
            req.sendto(b"anythin", ("127.255.255.255", scan_port))
            got = {}
            for _ in cams:
                c, _ = listener.accept()
                with c:
                    data = c.recv(1500)
                got[data[32:].split(b"\0")[0].decode()] = data[:32].split(b"\0")[0]
            self.assertEqual(got, {"127.0.6.21": b"1621\n", "127.0.6.22": b"1622\n"})
            req.close()
            listener.close()
        finally:
            for c in cams:
                c.stop()


if __name__ == "__main__":
    unittest.main()
