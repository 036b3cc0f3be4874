/*
 * Converts between 16-bit linear samples and G.711 A-law and mu-law bytes by table lookup. The
 * four functions at the top work out one code or one sample with shifts, and the Tables
 * constructor runs them over the whole index range. tables() builds that object on first use; from
 * then on the single-sample and block functions just index into it.
 */
#include "media/g711.h"

#include <array>

namespace orv::media {
namespace {

// Segment encoders of the recommendation, used once to fill the tables.
uint8_t alawCompress(int x) {
  // 12-bit magnitude; negative values use the one's complement.
  int ix = x < 0 ? (~x) >> 4 : x >> 4;
  // Shifts until the value lies in 16..31 and counts the segment in exp. For x = 1000, ix is 62;
  // one shift leaves 31 with exp 2, then 31 - 16 + (2 << 4) = 47, and the sign bit and XOR make it
  // 0xFA. alawExpand turns 0xFA into 1008.
  if (ix > 15) {
    int exp = 1;
    while (ix > 16 + 15) {
      ix >>= 1;
      ++exp;
    }
    ix -= 16;
    ix += exp << 4;
  }
  if (x >= 0) ix |= 0x80;
  return static_cast<uint8_t>(ix ^ 0x55);
}

uint8_t ulawCompress(int x) {
  // 14-bit domain with bias 33, clipped at 8159 + 33.
  int absno = x < 0 ? ((~x) >> 2) + 33 : (x >> 2) + 33;
  // Unclipped, the largest input gives 8191 + 33 = 8224, which would count up to segment 9 and
  // make high negative.
  if (absno > 0x1FFF) absno = 0x1FFF;
  int i = absno >> 6;
  int segno = 1;
  while (i != 0) {
    ++segno;
    i >>= 1;
  }
  int high = 0x8 - segno;
  int low = 0xF - ((absno >> segno) & 0xF);
  int out = (high << 4) | low;
  if (x >= 0) out |= 0x80;
  return static_cast<uint8_t>(out);
}

int alawExpand(uint8_t code) {
  int ix = code ^ 0x55;
  int mant = ix & 0x0F;
  int exp = (ix & 0x70) >> 4;
  int v = exp > 0 ? ((mant << 4) + 0x108) << (exp - 1) : (mant << 4) + 8;
  return (ix & 0x80) ? v : -v;
}

int ulawExpand(uint8_t code) {
  int sign = code < 0x80 ? -1 : 1;
  int mant = ~code;
  int exp = (mant >> 4) & 0x07;
  int segment = exp + 1;
  mant &= 0x0F;
  int step = 4 << segment;
  return sign * ((0x80 << exp) + step * mant + step / 2 - 4 * 33);
}

struct Tables {
  std::array<uint8_t, 4096> alawEnc{};    // index: (pcm >> 4) + 2048
  std::array<uint8_t, 16384> ulawEnc{};   // index: (pcm >> 2) + 8192
  std::array<int16_t, 256> alawDec{};
  std::array<int16_t, 256> ulawDec{};
  Tables() {
    for (int i = 0; i < 4096; ++i) alawEnc[i] = alawCompress((i - 2048) << 4);
    for (int i = 0; i < 16384; ++i) ulawEnc[i] = ulawCompress((i - 8192) << 2);
    for (int c = 0; c < 256; ++c) {
      alawDec[c] = static_cast<int16_t>(alawExpand(static_cast<uint8_t>(c)));
      ulawDec[c] = static_cast<int16_t>(ulawExpand(static_cast<uint8_t>(c)));
    }
  }
};

const Tables& tables() {
  // A function-local static is built once, even when several threads make the first call together.
  static const Tables t;
  return t;
}

}  // namespace

uint8_t linearToAlaw(int16_t pcm) { return tables().alawEnc[(pcm >> 4) + 2048]; }
uint8_t linearToUlaw(int16_t pcm) { return tables().ulawEnc[(pcm >> 2) + 8192]; }
int16_t alawToLinear(uint8_t code) { return tables().alawDec[code]; }
int16_t ulawToLinear(uint8_t code) { return tables().ulawDec[code]; }

void alawEncode(const int16_t* pcm, size_t n, uint8_t* out) {
  const auto& t = tables().alawEnc;
  for (size_t i = 0; i < n; ++i) out[i] = t[(pcm[i] >> 4) + 2048];
}
void ulawEncode(const int16_t* pcm, size_t n, uint8_t* out) {
  const auto& t = tables().ulawEnc;
  for (size_t i = 0; i < n; ++i) out[i] = t[(pcm[i] >> 2) + 8192];
}
void alawDecode(const uint8_t* in, size_t n, int16_t* pcm) {
  const auto& t = tables().alawDec;
  for (size_t i = 0; i < n; ++i) pcm[i] = t[in[i]];
}
void ulawDecode(const uint8_t* in, size_t n, int16_t* pcm) {
  const auto& t = tables().ulawDec;
  for (size_t i = 0; i < n; ++i) pcm[i] = t[in[i]];
}

}  // namespace orv::media
