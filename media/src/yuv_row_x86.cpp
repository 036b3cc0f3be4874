// SSE2 and AVX2 rows of the BGRA conversion. They compute the same integers as the table row:
// (Y-16)*9535, (U-128)*16531, (U-128)*3203, (V-128)*6660, (V-128)*13074, summed, >>13 and
// clamped, so the bytes are identical.
#include <immintrin.h>

#include "media/yuv_convert.h"

namespace orv::media {
namespace {

inline __m128i pairConst(int16_t a, int16_t b) {
  return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16) |
                                             static_cast<uint16_t>(a)));
}

// Eight pixels: y, u, v hold eight 16-bit values each (chroma already repeated per pixel).
// Returns the 8 results of each component as 16-bit lanes.
inline void eightPixels(__m128i y, __m128i u, __m128i v, __m128i& r, __m128i& g, __m128i& b) {
  const __m128i kR = pairConst(9535, 13074), kB = pairConst(9535, 16531);
  const __m128i kG = pairConst(9535, -3203), kVg = pairConst(6660, 0);
  const __m128i zero = _mm_setzero_si128();
  __m128i r0 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(y, v), kR), 13);
  __m128i r1 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(y, v), kR), 13);
  __m128i b0 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(y, u), kB), 13);
  __m128i b1 = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(y, u), kB), 13);
  __m128i g0 = _mm_sub_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(y, u), kG),
                             _mm_madd_epi16(_mm_unpacklo_epi16(v, zero), kVg));
  __m128i g1 = _mm_sub_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(y, u), kG),
                             _mm_madd_epi16(_mm_unpackhi_epi16(v, zero), kVg));
  r = _mm_packs_epi32(r0, r1);
  g = _mm_packs_epi32(_mm_srai_epi32(g0, 13), _mm_srai_epi32(g1, 13));
  b = _mm_packs_epi32(b0, b1);
}

}  // namespace

void bgraRowSse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i c16 = _mm_set1_epi16(16), c128 = _mm_set1_epi16(128);
  const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    __m128i uu = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2));
    __m128i vv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2));
    uu = _mm_sub_epi16(_mm_unpacklo_epi8(uu, zero), c128);
    vv = _mm_sub_epi16(_mm_unpacklo_epi8(vv, zero), c128);
    __m128i ylo = _mm_sub_epi16(_mm_unpacklo_epi8(yy, zero), c16);
    __m128i yhi = _mm_sub_epi16(_mm_unpackhi_epi8(yy, zero), c16);
    __m128i r0, g0, b0, r1, g1, b1;
    eightPixels(ylo, _mm_unpacklo_epi16(uu, uu), _mm_unpacklo_epi16(vv, vv), r0, g0, b0);
    eightPixels(yhi, _mm_unpackhi_epi16(uu, uu), _mm_unpackhi_epi16(vv, vv), r1, g1, b1);
    __m128i r = _mm_packus_epi16(r0, r1), g = _mm_packus_epi16(g0, g1), b = _mm_packus_epi16(b0, b1);
    __m128i bgLo = _mm_unpacklo_epi8(b, g), bgHi = _mm_unpackhi_epi8(b, g);
    __m128i raLo = _mm_unpacklo_epi8(r, alpha), raHi = _mm_unpackhi_epi8(r, alpha);
    __m128i* d = reinterpret_cast<__m128i*>(dst + x * 4);
    _mm_storeu_si128(d + 0, _mm_unpacklo_epi16(bgLo, raLo));
    _mm_storeu_si128(d + 1, _mm_unpackhi_epi16(bgLo, raLo));
    _mm_storeu_si128(d + 2, _mm_unpacklo_epi16(bgHi, raHi));
    _mm_storeu_si128(d + 3, _mm_unpackhi_epi16(bgHi, raHi));
  }
  if (x < width) bgraRowC(y + x, u + x / 2, v + x / 2, dst + x * 4, width - x);
}

namespace {

__attribute__((target("avx2"))) inline __m256i pairConst256(int16_t a, int16_t b) {
  return _mm256_set1_epi32(static_cast<int32_t>(
      (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16) | static_cast<uint16_t>(a)));
}

// Sixteen pixels in order: y, u, v hold 16-bit values (chroma repeated per pixel).
__attribute__((target("avx2"))) inline void sixteenPixels(__m256i y, __m256i u, __m256i v, __m256i& r,
                                                          __m256i& g, __m256i& b) {
  const __m256i kR = pairConst256(9535, 13074), kB = pairConst256(9535, 16531);
  const __m256i kG = pairConst256(9535, -3203), kVg = pairConst256(6660, 0);
  const __m256i zero = _mm256_setzero_si256();
  __m256i r0 = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(y, v), kR), 13);
  __m256i r1 = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(y, v), kR), 13);
  __m256i b0 = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(y, u), kB), 13);
  __m256i b1 = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(y, u), kB), 13);
  __m256i g0 = _mm256_sub_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(y, u), kG),
                                _mm256_madd_epi16(_mm256_unpacklo_epi16(v, zero), kVg));
  __m256i g1 = _mm256_sub_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(y, u), kG),
                                _mm256_madd_epi16(_mm256_unpackhi_epi16(v, zero), kVg));
  // unpacklo/hi and packs both work per 128-bit lane, so the pixel order comes back intact.
  r = _mm256_packs_epi32(r0, r1);
  g = _mm256_packs_epi32(_mm256_srai_epi32(g0, 13), _mm256_srai_epi32(g1, 13));
  b = _mm256_packs_epi32(b0, b1);
}

__attribute__((target("avx2"))) inline void storeSixteen(__m256i r, __m256i g, __m256i b, uint8_t* dst) {
  const __m256i alpha = _mm256_set1_epi16(0xFF);
  // Per lane: B0..7 G0..7 and R0..7 A0..7 (lane 1 holds pixels 8..15).
  __m256i bg = _mm256_packus_epi16(b, g);
  __m256i ra = _mm256_packus_epi16(r, alpha);
  const __m256i inter = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,
                                         0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  bg = _mm256_shuffle_epi8(bg, inter);
  ra = _mm256_shuffle_epi8(ra, inter);
  __m256i lo = _mm256_unpacklo_epi16(bg, ra);  // pixels 0..3 | 8..11
  __m256i hi = _mm256_unpackhi_epi16(bg, ra);  // pixels 4..7 | 12..15
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
}

}  // namespace

__attribute__((target("avx2"))) void bgraRowAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                 uint8_t* dst, int width) {
  const __m256i c16 = _mm256_set1_epi16(16), c128 = _mm256_set1_epi16(128);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    __m128i uu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2));
    __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2));
    // Repeat each chroma byte for its two pixels, then widen: lanes line up with the Y pixels.
    __m256i uA = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(uu, uu)), c128);
    __m256i uB = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(uu, uu)), c128);
    __m256i vA = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(vv, vv)), c128);
    __m256i vB = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(vv, vv)), c128);
    __m256i yA = _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x))), c16);
    __m256i yB = _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x + 16))), c16);
    __m256i r, g, b;
    sixteenPixels(yA, uA, vA, r, g, b);
    storeSixteen(r, g, b, dst + x * 4);
    sixteenPixels(yB, uB, vB, r, g, b);
    storeSixteen(r, g, b, dst + x * 4 + 64);
  }
  if (x < width) bgraRowSse2(y + x, u + x / 2, v + x / 2, dst + x * 4, width - x);
}

namespace {

// Two rows that share one chroma row: the chroma terms are computed once, at chroma resolution,
// for both. Per 32 pixels of a row: groups A..D of 8 pixels hold [0..3|16..19], [4..7|20..23],
// [8..11|24..27], [12..15|28..31] (lane-wise order); packs and packus put them back in order.
struct ChromaTerms {
  __m256i cr[4], cg[4], cb[4];
};

__attribute__((target("avx2"))) inline void rowOf32(const uint8_t* y, const ChromaTerms& c, uint8_t* dst) {
  const __m256i zero = _mm256_setzero_si256(), c16 = _mm256_set1_epi16(16);
  const __m256i kY = pairConst256(9535, 0);
  const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xFF));
  __m256i yy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
  __m256i ylo = _mm256_sub_epi16(_mm256_unpacklo_epi8(yy, zero), c16);
  __m256i yhi = _mm256_sub_epi16(_mm256_unpackhi_epi8(yy, zero), c16);
  __m256i yt[4] = {_mm256_madd_epi16(_mm256_unpacklo_epi16(ylo, zero), kY),
                   _mm256_madd_epi16(_mm256_unpackhi_epi16(ylo, zero), kY),
                   _mm256_madd_epi16(_mm256_unpacklo_epi16(yhi, zero), kY),
                   _mm256_madd_epi16(_mm256_unpackhi_epi16(yhi, zero), kY)};
  __m256i r[4], g[4], b[4];
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_srai_epi32(_mm256_add_epi32(yt[i], c.cr[i]), 13);
    g[i] = _mm256_srai_epi32(_mm256_sub_epi32(yt[i], c.cg[i]), 13);
    b[i] = _mm256_srai_epi32(_mm256_add_epi32(yt[i], c.cb[i]), 13);
  }
  __m256i r8 = _mm256_packus_epi16(_mm256_packs_epi32(r[0], r[1]), _mm256_packs_epi32(r[2], r[3]));
  __m256i g8 = _mm256_packus_epi16(_mm256_packs_epi32(g[0], g[1]), _mm256_packs_epi32(g[2], g[3]));
  __m256i b8 = _mm256_packus_epi16(_mm256_packs_epi32(b[0], b[1]), _mm256_packs_epi32(b[2], b[3]));
  __m256i bgLo = _mm256_unpacklo_epi8(b8, g8), bgHi = _mm256_unpackhi_epi8(b8, g8);
  __m256i raLo = _mm256_unpacklo_epi8(r8, alpha), raHi = _mm256_unpackhi_epi8(r8, alpha);
  __m256i p0 = _mm256_unpacklo_epi16(bgLo, raLo), p1 = _mm256_unpackhi_epi16(bgLo, raLo);
  __m256i p2 = _mm256_unpacklo_epi16(bgHi, raHi), p3 = _mm256_unpackhi_epi16(bgHi, raHi);
  auto* d = reinterpret_cast<__m256i*>(dst);
  _mm256_storeu_si256(d + 0, _mm256_permute2x128_si256(p0, p1, 0x20));
  _mm256_storeu_si256(d + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
  _mm256_storeu_si256(d + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
  _mm256_storeu_si256(d + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}

}  // namespace

__attribute__((target("avx2"))) void bgraTwoRowsAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                                     const uint8_t* v, uint8_t* d0, uint8_t* d1, int width) {
  const __m256i c128 = _mm256_set1_epi16(128);
  const __m256i kCb = pairConst256(16531, 0), kCr = pairConst256(0, 13074), kCg = pairConst256(3203, 6660);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i u16 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2))), c128);
    __m256i v16 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2))), c128);
    __m256i uvLo = _mm256_unpacklo_epi16(u16, v16);  // chroma 0..3 | 8..11
    __m256i uvHi = _mm256_unpackhi_epi16(u16, v16);  // chroma 4..7 | 12..15
    ChromaTerms c;
    const __m256i terms[3][2] = {{_mm256_madd_epi16(uvLo, kCr), _mm256_madd_epi16(uvHi, kCr)},
                                 {_mm256_madd_epi16(uvLo, kCg), _mm256_madd_epi16(uvHi, kCg)},
                                 {_mm256_madd_epi16(uvLo, kCb), _mm256_madd_epi16(uvHi, kCb)}};
    __m256i* outs[3] = {c.cr, c.cg, c.cb};
    for (int k = 0; k < 3; ++k) {
      outs[k][0] = _mm256_unpacklo_epi32(terms[k][0], terms[k][0]);
      outs[k][1] = _mm256_unpackhi_epi32(terms[k][0], terms[k][0]);
      outs[k][2] = _mm256_unpacklo_epi32(terms[k][1], terms[k][1]);
      outs[k][3] = _mm256_unpackhi_epi32(terms[k][1], terms[k][1]);
    }
    rowOf32(y0 + x, c, d0 + x * 4);
    rowOf32(y1 + x, c, d1 + x * 4);
  }
  if (x < width) {
    bgraRowSse2(y0 + x, u + x / 2, v + x / 2, d0 + x * 4, width - x);
    bgraRowSse2(y1 + x, u + x / 2, v + x / 2, d1 + x * 4, width - x);
  }
}

bool cpuHasAvx2() { return __builtin_cpu_supports("avx2"); }

}  // namespace orv::media
