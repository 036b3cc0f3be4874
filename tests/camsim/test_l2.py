"""Layer-2 discovery responder on a veth pair inside a network namespace
made by the test: scan reply, set accepted (and applied), set refused."""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from helpers import CAMSIM

CAM_MAC = bytes.fromhex("020000007210")
PC_MAC = bytes.fromhex("02000000aaaa")

# Runs inside the namespace: send one frame on "pc0", print the 0x7210
# frames that come back within a second, as hex, one JSON list.
EXCHANGE = r"""
import json, socket, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x7210))
s.bind(("pc0", 0x7210))
s.settimeout(0.2)
s.send(bytes.fromhex(sys.argv[1]))
out, end = [], time.time() + 1.0
while time.time() < end:
    try:
        f = s.recv(2048)
    except socket.timeout:
        continue
    if f[6:12] != bytes.fromhex(sys.argv[1])[6:12]:
        out.append(f.hex())
print(json.dumps(out))
"""


# The client's LAN scan: one broadcast datagram from port 54321, replies by TCP.
BROADCAST_SCAN = r"""
import json, socket
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("10.77.0.1", 54321))
l.listen(5)
l.settimeout(5)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
u.bind(("10.77.0.1", 54321))
u.sendto(b"anythin", ("255.255.255.255", 54321))
c, a = l.accept()
print(json.dumps([a[0], c.recv(1500).hex()]))
"""


def frame(kind, dst, set_flag=0, **f):
    b = bytearray(336)
    b[0:6], b[6:12] = dst, PC_MAC
    b[12:14] = b"\x72\x10"
    b[14], b[15] = set_flag, kind
    for off, key in ((16, "ip"), (20, "netmask"), (24, "gateway"), (28, "dns1"), (32, "dns2")):
        if key in f:
            b[off:off + 4] = socket.inet_aton(f[key])
    struct.pack_into("!HHHH", b, 36, f.get("http_port", 0), f.get("rtsp_port", 0),
                     f.get("sip_port", 0), f.get("mode", 0))
    b[108:128] = f.get("hostname", "").encode().ljust(20, b"\0")
    struct.pack_into("<H", b, 266, f.get("pw_enable", 0))
    b[268:332] = f.get("password", "").encode().ljust(64, b"\0")
    return bytes(b)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip"), "needs root and iproute2")
class Layer2Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = "camsim-l2-%d" % os.getpid()
        cls.dir = tempfile.mkdtemp(prefix="camsim-l2-")
        for cmd in (["ip", "netns", "add", cls.ns],
                    ["ip", "-n", cls.ns, "link", "set", "lo", "up"],
                    ["ip", "-n", cls.ns, "link", "add", "pc0", "type", "veth", "peer", "name", "cam0"],
                    ["ip", "-n", cls.ns, "link", "set", "pc0", "up"],
                    ["ip", "-n", cls.ns, "link", "set", "cam0", "up"],
                    ["ip", "-n", cls.ns, "addr", "add", "10.77.0.1/24", "dev", "pc0"],
                    ["ip", "-n", cls.ns, "addr", "add", "10.77.0.2/24", "dev", "cam0"],
                    ["ip", "-n", cls.ns, "route", "add", "default", "via", "10.77.0.2", "dev", "pc0"]):
            subprocess.run(cmd, check=True)
        cls.log = open(os.path.join(cls.dir, "out.txt"), "w")
        cls.proc = subprocess.Popen(
            ["ip", "netns", "exec", cls.ns, sys.executable, CAMSIM, "--ip", "127.0.0.11",
             "--state-dir", cls.dir, "--l2-interface", "cam0", "--mac", CAM_MAC.hex(":"),
             "--http-port", "0", "--hostname", "cam-l2",
             "--allow-nets", "127.0.0.0/8", "--allow-nets", "10.77.0.0/24"],
            stdout=cls.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while not os.path.exists(os.path.join(cls.dir, "ready")):
            if cls.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError(open(os.path.join(cls.dir, "out.txt")).read())
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        cls.log.close()
        subprocess.run(["ip", "netns", "del", cls.ns], check=False)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def exchange(self, f):
        out = subprocess.run(["ip", "netns", "exec", self.ns, sys.executable, "-c", EXCHANGE, f.hex()],
                             check=True, capture_output=True, text=True).stdout
        return [bytes.fromhex(h) for h in json.loads(out)]

    def state(self):
        with open(os.path.join(self.dir, "state.json")) as fh:
            return json.load(fh)

    def test_scan_then_sets(self):
        (reply,) = self.exchange(frame(0, b"\xff" * 6))
        self.assertEqual(len(reply), 336)
        self.assertEqual((reply[0:6], reply[6:12], reply[12:14], reply[15]), (PC_MAC, CAM_MAC, b"\x72\x10", 1))
        self.assertEqual(socket.inet_ntoa(reply[16:20]), "127.0.0.11")
        self.assertEqual(struct.unpack_from("!H", reply, 40)[0], 5060)
        self.assertEqual(reply[108:128].rstrip(b"\0"), b"cam-l2")
        self.assertEqual(reply[262:265], b"\x01\x02\x00")
        self.assertEqual(reply[268:332], b"\0" * 64)        # no password on the wire

        # a network set is applied and answered with the new settings
        (acc,) = self.exchange(frame(2, CAM_MAC, 1, ip="192.168.0.100", netmask="255.255.255.0",
                                     gateway="192.168.0.1", dns1="192.168.0.1", http_port=80, mode=0))
        self.assertEqual(acc[15], 3)
        self.assertEqual(acc[16:20], bytes.fromhex("C0A80064"))
        self.assertEqual(acc[36:38], b"\x00\x50")
        net = self.state()["net"]
        self.assertEqual((net["ip"], net["netmask"], net["mode"]), ("192.168.0.100", "255.255.255.0", "0"))
        self.assertEqual(self.state()["l2"]["http_port"], 80)

        # refused: a bad netmask, an unknown addressing mode; nothing changes
        for bad in (dict(ip="10.0.0.2", netmask="255.0.255.0", mode=0), dict(ip="10.0.0.2", mode=7)):
            (ref,) = self.exchange(frame(2, CAM_MAC, 1, **bad))
            self.assertEqual(ref[15], 4)
        self.assertEqual(self.state()["net"]["ip"], "192.168.0.100")

        # a password set (switch written low byte first) is accepted
        (pw,) = self.exchange(frame(5, CAM_MAC, 1, pw_enable=1, password="5678"))
        self.assertEqual(pw[15], 3)
        self.assertEqual(struct.unpack_from("!H", pw, 266)[0], 1)
        self.assertEqual(self.state()["l2"]["monitor_password_enable"], 1)
        self.assertNotIn("5678", json.dumps(self.state()))

        # a set for another camera gets no answer
        self.assertEqual(self.exchange(frame(2, bytes.fromhex("020000000001"), 1, ip="10.0.0.9")), [])

    def test_broadcast_lan_scan(self):
        out = subprocess.run(["ip", "netns", "exec", self.ns, sys.executable, "-c", BROADCAST_SCAN],
                             check=True, capture_output=True, text=True, timeout=30).stdout
        src, data = json.loads(out)
        data = bytes.fromhex(data)
        self.assertEqual(src, "127.0.0.11")
        self.assertEqual(data[:32].split(b"\0")[0], b"1001\n")
        self.assertEqual(data[32:].split(b"\0")[0], b"127.0.0.11")


if __name__ == "__main__":
    unittest.main()
