"""G.711 A-law and mu-law, and G.729 through the system's bcg729 library."""
import ctypes
import ctypes.util
import struct


def _alaw_encode_sample(s):
    s >>= 3                      # 13-bit domain
    if s >= 0:
        mask = 0xD5
    else:
        mask = 0x55
        s = -s - 1
    seg_end = [0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF]
    seg = 0
    while seg < 8 and s > seg_end[seg]:
        seg += 1
    if seg >= 8:
        return 0x7F ^ mask
    aval = seg << 4
    aval |= (s >> 1) & 0xF if seg < 2 else (s >> seg) & 0xF
    return aval ^ mask


def _alaw_decode_byte(a):
    a ^= 0x55
    t = (a & 0xF) << 4
    seg = (a & 0x70) >> 4
    if seg == 0:
        t += 8
    elif seg == 1:
        t += 0x108
    else:
        t = (t + 0x108) << (seg - 1)
    return t if a & 0x80 else -t


def _ulaw_encode_sample(s):
    s >>= 2                      # 14-bit domain
    if s < 0:
        s, mask = -s, 0x7F
    else:
        mask = 0xFF
    s = min(s, 8159) + 33
    seg_end = [0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF]
    seg = 0
    while seg < 8 and s > seg_end[seg]:
        seg += 1
    if seg >= 8:
        return 0x7F ^ mask
    return ((seg << 4) | ((s >> (seg + 1)) & 0xF)) ^ mask


def _ulaw_decode_byte(u):
    u = ~u & 0xFF
    t = ((u & 0xF) << 3) + 0x84
    t <<= (u & 0x70) >> 4
    return (0x84 - t) if u & 0x80 else (t - 0x84)


ALAW_DEC = [_alaw_decode_byte(i) for i in range(256)]
ULAW_DEC = [_ulaw_decode_byte(i) for i in range(256)]
ALAW_ENC = bytes(_alaw_encode_sample(s) for s in range(-32768, 32768))
ULAW_ENC = bytes(_ulaw_encode_sample(s) for s in range(-32768, 32768))


def pcm_to_g711(pcm, pt):
    table = ALAW_ENC if pt == 8 else ULAW_ENC
    n = len(pcm) // 2
    return bytes(table[s + 32768] for s in struct.unpack("<%dh" % n, pcm[: n * 2]))


def g711_to_pcm(data, pt):
    table = ALAW_DEC if pt == 8 else ULAW_DEC
    return struct.pack("<%dh" % len(data), *(table[b] for b in data))


class G729:
    """Encoder and decoder channels of bcg729 (10-byte frames of 80 samples)."""

    def __init__(self):
        name = ctypes.util.find_library("bcg729") or "libbcg729.so.0"
        self.lib = ctypes.CDLL(name)
        self.lib.initBcg729EncoderChannel.restype = ctypes.c_void_p
        self.lib.initBcg729EncoderChannel.argtypes = [ctypes.c_uint8]
        self.lib.initBcg729DecoderChannel.restype = ctypes.c_void_p
        self.lib.bcg729Encoder.argtypes = [ctypes.c_void_p, ctypes.c_void_p,
                                           ctypes.c_void_p, ctypes.c_void_p]
        self.lib.bcg729Decoder.argtypes = [ctypes.c_void_p, ctypes.c_void_p,
                                           ctypes.c_uint8, ctypes.c_uint8,
                                           ctypes.c_uint8, ctypes.c_uint8,
                                           ctypes.c_void_p]
        self.lib.closeBcg729EncoderChannel.argtypes = [ctypes.c_void_p]
        self.lib.closeBcg729DecoderChannel.argtypes = [ctypes.c_void_p]
        self.enc = self.lib.initBcg729EncoderChannel(0)
        self.dec = self.lib.initBcg729DecoderChannel()

    def encode(self, pcm):
        out = bytearray()
        for i in range(0, len(pcm) - 159, 160):
            frame = (ctypes.c_int16 * 80).from_buffer_copy(pcm[i:i + 160])
            bits = (ctypes.c_uint8 * 10)()
            n = ctypes.c_uint8(0)
            self.lib.bcg729Encoder(self.enc, frame, bits, ctypes.byref(n))
            out += bytes(bits)[: n.value]
        return bytes(out)

    def decode(self, data):
        out = bytearray()
        for i in range(0, len(data) - 9, 10):
            bits = (ctypes.c_uint8 * 10).from_buffer_copy(data[i:i + 10])
            pcm = (ctypes.c_int16 * 80)()
            self.lib.bcg729Decoder(self.dec, bits, 10, 0, 0, 0, pcm)
            out += bytes(pcm)
        return bytes(out)

    def close(self):
        if self.enc:
            self.lib.closeBcg729EncoderChannel(self.enc)
            self.enc = None
        if self.dec:
            self.lib.closeBcg729DecoderChannel(self.dec)
            self.dec = None


def encode(pcm, pt, g729=None):
    if pt in (0, 8):
        return pcm_to_g711(pcm, pt)
    if pt == 18 and g729:
        return g729.encode(pcm)
    return b""


def decode(data, pt, g729=None):
    if pt in (0, 8):
        return g711_to_pcm(data, pt)
    if pt == 18 and g729:
        return g729.decode(data)
    return b""
