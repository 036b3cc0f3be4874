"""Sound coding and key-frame preparation of the simulator."""
import math
import struct
import unittest

import helpers  # noqa: F401
from camsim import audio, clip


class G711Test(unittest.TestCase):
    def test_reference_values(self):
        # (linear sample, A-law byte, mu-law byte) from the G.711 tables
        table = [(0, 0xD5, 0xFF), (-1, 0x55, 0x7E), (32767, 0xAA, 0x80), (-32768, 0x2A, 0x00),
                 (1000, 0xFA, 0xCE), (-1000, 0x7A, 0x4E)]
        for sample, a, u in table:
            with self.subTest(sample=sample):
                pcm = struct.pack("<h", sample)
                self.assertEqual(audio.encode(pcm, 8), bytes([a]))
                self.assertEqual(audio.encode(pcm, 0), bytes([u]))
        self.assertEqual(struct.unpack("<3h", audio.decode(bytes([0xD5, 0xAA, 0x2A]), 8)), (8, 32256, -32256))
        self.assertEqual(struct.unpack("<3h", audio.decode(bytes([0xFF, 0x80, 0x00]), 0)), (0, 32124, -32124))

    def test_round_trip_error_stays_within_one_step(self):
        samples = list(range(-32768, 32768, 97))
        pcm = struct.pack("<%dh" % len(samples), *samples)
        for pt in (0, 8):
            back = struct.unpack("<%dh" % len(samples), audio.decode(audio.encode(pcm, pt), pt))
            for s, b in zip(samples, back):
                self.assertLessEqual(abs(s - b), max(16, abs(s) // 16), (pt, s, b))


class G729Test(unittest.TestCase):
    def test_sine_survives_encode_and_decode(self):
        try:
            codec = audio.G729()
        except OSError:
            self.skipTest("bcg729 is not installed")
        n = 8000
        samples = [int(8000 * math.sin(2 * math.pi * 400 * i / 8000)) for i in range(n)]
        coded = codec.encode(struct.pack("<%dh" % n, *samples))
        self.assertEqual(len(coded), n // 80 * 10)          # 10 bytes per 10 ms
        out = struct.unpack("<%dh" % n, codec.decode(coded))
        rms = lambda xs: math.sqrt(sum(x * x for x in xs) / len(xs))
        ratio = rms(out[2000:]) / rms(samples[2000:])
        self.assertGreater(ratio, 0.5)
        self.assertLess(ratio, 2.0)
        codec.close()


class KeyFrameTest(unittest.TestCase):
    def test_configuration_prefix_is_rewritten_so_vol_starts_at_14(self):
        # as ffmpeg writes it: VOS, visual object with identifier (6 bytes), VO, VOL
        ff = bytes.fromhex("000001b001" "000001b58913" "00000100" "0000012000c48d88")
        out = clip.normalize_key_frame(ff + b"rest")
        self.assertEqual(out[:14], bytes.fromhex("000001b001000001b50900000100"))
        self.assertEqual(out[14:], bytes.fromhex("0000012000c48d88") + b"rest")
        # a P picture and a key frame without VOL stay as they are
        p = bytes.fromhex("000001b6512345")
        self.assertEqual(clip.normalize_key_frame(p), p)
        novol = bytes.fromhex("000001b001000001b6")
        self.assertEqual(clip.normalize_key_frame(novol), novol)


class PictureTest(unittest.TestCase):
    def test_patterns_and_labels_make_different_clips(self):
        # Tiny clips, cached like any other: another pattern or another label is another picture.
        args = ("h263", 128, 96, 5, 5)
        plain = clip.video_packets(*args)
        bars = clip.video_packets(*args, pattern="smptebars", label="Hall 7250")
        labelled = clip.video_packets(*args, label="Door 7210")
        first = lambda packets: b"".join(p for _, _, p in packets[:4])
        self.assertNotEqual(first(plain), first(bars))
        self.assertNotEqual(first(plain), first(labelled))
        for bad in ({"pattern": "movie=/etc/passwd"}, {"label": "a'b"}, {"label": "x:y=1"}):
            with self.subTest(bad=bad):
                with self.assertRaises(ValueError):
                    clip.video_packets(*args, **bad)

    def test_tone_follows_its_frequency(self):
        def zero_crossings(pcm):
            s = struct.unpack("<%dh" % (len(pcm) // 2), pcm)[:4000]      # the first half second
            return sum(1 for a, b in zip(s, s[1:]) if (a < 0) != (b < 0))
        low, high = clip.audio_pcm("tone", 440), clip.audio_pcm("tone", 880)
        self.assertAlmostEqual(zero_crossings(low) / 440, zero_crossings(high) / 880, delta=0.1)
        self.assertGreater(zero_crossings(high), 1.8 * zero_crossings(low))


if __name__ == "__main__":
    unittest.main()
