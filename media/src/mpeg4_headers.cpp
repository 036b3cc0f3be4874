/*
 * Reads just enough of an MPEG-4 Part 2 stream to tell a key frame from other pictures and to find
 * the picture size. The functions keep no state: a caller locates the video object layer header
 * with findVol and passes the bytes from that offset on to readVolHeader.
 */
#include "media/mpeg4_headers.h"

#include "media/bit_reader.h"

namespace orv::media {
namespace {

// Reads four bytes unchecked, so the caller must have made sure they exist.
bool isVolStart(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && (p[3] & 0xF0) == 0x20; }

}  // namespace

bool mpeg4IsKeyFrame(const uint8_t* p, size_t n) {
  if (n < 4 || p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
  if (p[3] == 0xB0) return true;
  // After the picture start code the top two bits give the coding type, and 0 is intra; the fifth
  // byte must therefore be present.
  return p[3] == 0xB6 && n >= 5 && (p[4] >> 6) == 0;
}

VolSize readVolHeader(const uint8_t* p, size_t n) {
  BitReader b(p, n);
  b.skip(32);  // start code
  b.skip(1);   // random accessible
  b.skip(8);   // object type
  int verid = 1;
  if (b.get(1)) {
    verid = static_cast<int>(b.get(4));
    b.skip(3);
  }
  if (b.get(4) == 15) b.skip(16);  // extended pixel aspect ratio
  if (b.get(1)) {                  // control parameters
    b.skip(2);                     // chroma format
    b.skip(1);                     // low delay
    if (b.get(1)) {                // VBV parameters
      b.skip(15 + 1);
      b.skip(15 + 1);
      b.skip(15 + 1);
      b.skip(3);
      b.skip(11 + 1);
      b.skip(15 + 1);
    }
  }
  const uint32_t shape = b.get(2);
  if (shape == 3 && verid != 1) b.skip(4);
  b.skip(1);
  const uint32_t resolution = b.get(16);
  b.skip(1);
  if (b.get(1)) {
    // The field skipped here is just wide enough for values below the resolution, and at least one
    // bit: 30 gives 5 bits, because 16 is too small and 32 is enough.
    int bits = 1;
    while (bits < 16 && (1u << bits) < resolution) ++bits;
    b.skip(bits);
  }
  VolSize size;
  if (shape != 0) return size;
  b.skip(1);
  const int w = static_cast<int>(b.get(13));
  b.skip(1);
  const int h = static_cast<int>(b.get(13));
  // A header cut short yields the default VolSize rather than numbers read past its end.
  if (b.overrun()) return size;
  size.width = w;
  size.height = h;
  return size;
}

long findVol(const uint8_t* p, size_t n) {
  if (n >= 18 && isVolStart(p + 14)) return 14;
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    if (p[i + 3] == 0xB6) break;  // the picture itself: no VOL before it
    if ((p[i + 3] & 0xF0) == 0x20) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace orv::media
