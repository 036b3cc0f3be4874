// SSE2 and AVX2 rows of the BGRA conversion. They compute the same integers as the table row:
// (Y-16)*9535, (U-128)*16531, (U-128)*3203, (V-128)*6660, (V-128)*13074, summed, >>13 and
// clamped, so the bytes are identical (the SSE2 row in 32-bit lanes, the AVX2 and AVX-512 rows
// in 16-bit lanes with each term split at 8192).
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

}  // namespace

namespace {

// The AVX2 rows work on 16-bit lanes. Each term of the sum is split into its multiple of 8192
// and its remainder: (Y-16)*9535 = 8192*qy + ry and chroma term = 8192*qc + rc, with ry and rc in
// 0..8191, so (sum >> 13) = qy + qc + (ry + rc >= 8192 ? 1 : 0): the same integer as the table
// row, with no 32-bit lane per pixel. qy comes from a signed multiply-high of 8*(Y-16) (exactly
// floor(8*(Y-16)*9535 / 65536)), ry from the low half of the same product shifted down by 3;
// the chroma terms the same way (G's two-term sum through a 32-bit multiply-add), once per
// chroma sample and shared by the two rows of a chroma row. The carry is a compare with
// 8191 - rc, kept per chroma sample.
//
// Pixel order: 32 pixels per step. The Y bytes are loaded with their 4-pixel groups in the order
// 0,2,4,6,1,3,5,7 (kGroupOrder) and split into even and odd pixels (one multiply-add each); the
// chroma words get the same group order, so chroma word k belongs to the pixel pair of Y word
// k. After the pack to bytes, three rounds of in-lane interleaving (bytes B with G and R with
// alpha, then words, then even with odd dwords) leave the 32 pixels in memory order, with no
// lane-crossing shuffle after the load.

struct ChromaTerms16 {
  __m256i qr, tr, qg, tg, qb, tb;  // per chroma sample: qc and 8191 - rc of R, G and B
};

__attribute__((target("avx2"))) inline __m256i groupOrder() { return _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7); }

// 16 chroma samples of u and v (in group order) to their terms.
__attribute__((target("avx2"))) inline ChromaTerms16 chromaTerms16(const uint8_t* u, const uint8_t* v) {
  const __m256i order = groupOrder();
  const __m256i c128 = _mm256_set1_epi16(128), c8191 = _mm256_set1_epi16(8191);
  const __m256i uc = _mm256_sub_epi16(
      _mm256_permutevar8x32_epi32(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u))), order), c128);
  const __m256i vc = _mm256_sub_epi16(
      _mm256_permutevar8x32_epi32(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v))), order), c128);
  const __m256i u8 = _mm256_slli_epi16(uc, 3), v8 = _mm256_slli_epi16(vc, 3);
  ChromaTerms16 t;
  const __m256i kVr = _mm256_set1_epi16(13074), kUb = _mm256_set1_epi16(16531);
  t.qr = _mm256_mulhi_epi16(v8, kVr);
  t.tr = _mm256_sub_epi16(c8191, _mm256_srli_epi16(_mm256_mullo_epi16(v8, kVr), 3));
  t.qb = _mm256_mulhi_epi16(u8, kUb);
  t.tb = _mm256_sub_epi16(c8191, _mm256_srli_epi16(_mm256_mullo_epi16(u8, kUb), 3));
  // G: -(U-128)*3203 - (V-128)*6660 in 32 bits, then split; packs keeps the word order.
  const __m256i kG = pairConst256(-3203, -6660), mask = _mm256_set1_epi32(8191);
  const __m256i gLo = _mm256_madd_epi16(_mm256_unpacklo_epi16(uc, vc), kG);
  const __m256i gHi = _mm256_madd_epi16(_mm256_unpackhi_epi16(uc, vc), kG);
  t.qg = _mm256_packs_epi32(_mm256_srai_epi32(gLo, 13), _mm256_srai_epi32(gHi, 13));
  t.tg = _mm256_sub_epi16(c8191, _mm256_packs_epi32(_mm256_and_si256(gLo, mask), _mm256_and_si256(gHi, mask)));
  return t;
}

// One component of 16 pixels: qy + qc + carry, in 16-bit lanes (not yet clamped).
__attribute__((target("avx2"))) inline __m256i component(__m256i qy, __m256i ry, __m256i qc, __m256i tc) {
  return _mm256_sub_epi16(_mm256_add_epi16(qy, qc), _mm256_cmpgt_epi16(ry, tc));
}

// 32 pixels of one row from its Y bytes and the chroma terms of its 16 chroma samples.
__attribute__((target("avx2"))) inline void row32(const uint8_t* y, const ChromaTerms16& c, uint8_t* dst) {
  const __m256i yb = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y)), groupOrder());
  // 8 * (Y - 16) of the even and of the odd pixels.
  const __m256i c128 = _mm256_set1_epi16(128);
  const __m256i ye = _mm256_sub_epi16(_mm256_maddubs_epi16(yb, _mm256_set1_epi16(0x0008)), c128);
  const __m256i yo = _mm256_sub_epi16(_mm256_maddubs_epi16(yb, _mm256_set1_epi16(0x0800)), c128);
  const __m256i kY = _mm256_set1_epi16(9535);
  const __m256i qe = _mm256_mulhi_epi16(ye, kY), re = _mm256_srli_epi16(_mm256_mullo_epi16(ye, kY), 3);
  const __m256i qo = _mm256_mulhi_epi16(yo, kY), ro = _mm256_srli_epi16(_mm256_mullo_epi16(yo, kY), 3);
  // Bytes per lane: 8 even pixels, then their 8 odd neighbours.
  const __m256i b = _mm256_packus_epi16(component(qe, re, c.qb, c.tb), component(qo, ro, c.qb, c.tb));
  const __m256i g = _mm256_packus_epi16(component(qe, re, c.qg, c.tg), component(qo, ro, c.qg, c.tg));
  const __m256i r = _mm256_packus_epi16(component(qe, re, c.qr, c.tr), component(qo, ro, c.qr, c.tr));
  const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i bgEven = _mm256_unpacklo_epi8(b, g), bgOdd = _mm256_unpackhi_epi8(b, g);
  const __m256i raEven = _mm256_unpacklo_epi8(r, alpha), raOdd = _mm256_unpackhi_epi8(r, alpha);
  const __m256i even0 = _mm256_unpacklo_epi16(bgEven, raEven), even1 = _mm256_unpackhi_epi16(bgEven, raEven);
  const __m256i odd0 = _mm256_unpacklo_epi16(bgOdd, raOdd), odd1 = _mm256_unpackhi_epi16(bgOdd, raOdd);
  auto* d = reinterpret_cast<__m256i*>(dst);
  _mm256_storeu_si256(d + 0, _mm256_unpacklo_epi32(even0, odd0));
  _mm256_storeu_si256(d + 1, _mm256_unpackhi_epi32(even0, odd0));
  _mm256_storeu_si256(d + 2, _mm256_unpacklo_epi32(even1, odd1));
  _mm256_storeu_si256(d + 3, _mm256_unpackhi_epi32(even1, odd1));
}

// Rows of 32-pixel steps. An even width that is not a multiple of 32 ends with one step that
// overlaps the one before (the same pixels get the same bytes again); an odd width, or one
// under 32, ends in the SSE2 row.
template <bool TwoRows>
__attribute__((target("avx2"))) inline void step32(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                                 const uint8_t* v, uint8_t* d0, uint8_t* d1, int x) {
  const ChromaTerms16 c = chromaTerms16(u + x / 2, v + x / 2);
  row32(y0 + x, c, d0 + x * 4);
  if constexpr (TwoRows) row32(y1 + x, c, d1 + x * 4);
}

template <bool TwoRows>
__attribute__((target("avx2"))) inline void bgraRowsAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                                       const uint8_t* v, uint8_t* d0, uint8_t* d1, int width) {
  int x = 0;
  for (; x + 32 <= width; x += 32) step32<TwoRows>(y0, y1, u, v, d0, d1, x);
  if (x == width) return;
  if (width >= 32 && (width & 1) == 0) {
    step32<TwoRows>(y0, y1, u, v, d0, d1, width - 32);
    return;
  }
  bgraRowSse2(y0 + x, u + x / 2, v + x / 2, d0 + x * 4, width - x);
  if constexpr (TwoRows) bgraRowSse2(y1 + x, u + x / 2, v + x / 2, d1 + x * 4, width - x);
}

}  // namespace

__attribute__((target("avx2"))) void bgraRowAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                 uint8_t* dst, int width) {
  bgraRowsAvx2<false>(y, y, u, v, dst, dst, width);
}

__attribute__((target("avx2"))) void bgraTwoRowsAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                                     const uint8_t* v, uint8_t* d0, uint8_t* d1, int width) {
  bgraRowsAvx2<true>(y0, y1, u, v, d0, d1, width);
}

// AVX-512 (BW): the same arithmetic on 64 pixels a step, four 128-bit lanes a register. The group
// order of the Y bytes and chroma words becomes 0,4,8,12, 1,5,9,13, 2,6,10,14, 3,7,11,15 so that
// the three in-lane interleaving rounds again leave the pixels in memory order; the carry is a
// compare into a mask and a masked add.
#define ORV_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx2")))

namespace {

// Every 32-bit lane. GCC 12's plain forms of a few 32-bit AVX-512 intrinsics start from an
// undefined register and warn under -O2; their zero-masked forms with all lanes are the same
// instructions without that.
constexpr __mmask16 kAll16 = 0xFFFF;

struct ChromaTerms32 {
  __m512i qr, tr, qg, tg, qb, tb;
};

ORV_TARGET_AVX512 inline __m512i groupOrder512() {
  return _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
}

// 32 chroma samples of u and v (in group order) to their terms.
ORV_TARGET_AVX512 inline ChromaTerms32 chromaTerms32(const uint8_t* u, const uint8_t* v) {
  const __m512i order = groupOrder512();
  const __m512i c128 = _mm512_set1_epi16(128), c8191 = _mm512_set1_epi16(8191);
  const __m512i uc = _mm512_sub_epi16(
      _mm512_maskz_permutexvar_epi32(kAll16, order, _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u)))),
      c128);
  const __m512i vc = _mm512_sub_epi16(
      _mm512_maskz_permutexvar_epi32(kAll16, order, _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v)))),
      c128);
  const __m512i u8 = _mm512_slli_epi16(uc, 3), v8 = _mm512_slli_epi16(vc, 3);
  ChromaTerms32 t;
  const __m512i kVr = _mm512_set1_epi16(13074), kUb = _mm512_set1_epi16(16531);
  t.qr = _mm512_mulhi_epi16(v8, kVr);
  t.tr = _mm512_sub_epi16(c8191, _mm512_srli_epi16(_mm512_mullo_epi16(v8, kVr), 3));
  t.qb = _mm512_mulhi_epi16(u8, kUb);
  t.tb = _mm512_sub_epi16(c8191, _mm512_srli_epi16(_mm512_mullo_epi16(u8, kUb), 3));
  const __m512i kG = _mm512_set1_epi32(static_cast<int32_t>(
      (static_cast<uint32_t>(static_cast<uint16_t>(-6660)) << 16) | static_cast<uint16_t>(-3203)));
  const __m512i mask = _mm512_set1_epi32(8191);
  const __m512i gLo = _mm512_madd_epi16(_mm512_unpacklo_epi16(uc, vc), kG);
  const __m512i gHi = _mm512_madd_epi16(_mm512_unpackhi_epi16(uc, vc), kG);
  t.qg = _mm512_packs_epi32(_mm512_maskz_srai_epi32(kAll16, gLo, 13), _mm512_maskz_srai_epi32(kAll16, gHi, 13));
  t.tg = _mm512_sub_epi16(c8191, _mm512_packs_epi32(_mm512_and_si512(gLo, mask), _mm512_and_si512(gHi, mask)));
  return t;
}

ORV_TARGET_AVX512 inline __m512i component512(__m512i qy, __m512i ry, __m512i qc, __m512i tc) {
  const __m512i sum = _mm512_add_epi16(qy, qc);
  return _mm512_mask_sub_epi16(sum, _mm512_cmpgt_epi16_mask(ry, tc), sum, _mm512_set1_epi16(-1));
}

// 64 pixels of one row from its Y bytes and the chroma terms of its 32 chroma samples.
ORV_TARGET_AVX512 inline void row64(const uint8_t* y, const ChromaTerms32& c, uint8_t* dst) {
  const __m512i yb = _mm512_maskz_permutexvar_epi32(kAll16, groupOrder512(), _mm512_loadu_si512(y));
  const __m512i c128 = _mm512_set1_epi16(128);
  const __m512i ye = _mm512_sub_epi16(_mm512_maddubs_epi16(yb, _mm512_set1_epi16(0x0008)), c128);
  const __m512i yo = _mm512_sub_epi16(_mm512_maddubs_epi16(yb, _mm512_set1_epi16(0x0800)), c128);
  const __m512i kY = _mm512_set1_epi16(9535);
  const __m512i qe = _mm512_mulhi_epi16(ye, kY), re = _mm512_srli_epi16(_mm512_mullo_epi16(ye, kY), 3);
  const __m512i qo = _mm512_mulhi_epi16(yo, kY), ro = _mm512_srli_epi16(_mm512_mullo_epi16(yo, kY), 3);
  const __m512i b = _mm512_packus_epi16(component512(qe, re, c.qb, c.tb), component512(qo, ro, c.qb, c.tb));
  const __m512i g = _mm512_packus_epi16(component512(qe, re, c.qg, c.tg), component512(qo, ro, c.qg, c.tg));
  const __m512i r = _mm512_packus_epi16(component512(qe, re, c.qr, c.tr), component512(qo, ro, c.qr, c.tr));
  const __m512i alpha = _mm512_set1_epi8(static_cast<char>(0xFF));
  const __m512i bgEven = _mm512_unpacklo_epi8(b, g), bgOdd = _mm512_unpackhi_epi8(b, g);
  const __m512i raEven = _mm512_unpacklo_epi8(r, alpha), raOdd = _mm512_unpackhi_epi8(r, alpha);
  const __m512i even0 = _mm512_unpacklo_epi16(bgEven, raEven), even1 = _mm512_unpackhi_epi16(bgEven, raEven);
  const __m512i odd0 = _mm512_unpacklo_epi16(bgOdd, raOdd), odd1 = _mm512_unpackhi_epi16(bgOdd, raOdd);
  _mm512_storeu_si512(dst, _mm512_maskz_unpacklo_epi32(kAll16, even0, odd0));
  _mm512_storeu_si512(dst + 64, _mm512_maskz_unpackhi_epi32(kAll16, even0, odd0));
  _mm512_storeu_si512(dst + 128, _mm512_maskz_unpacklo_epi32(kAll16, even1, odd1));
  _mm512_storeu_si512(dst + 192, _mm512_maskz_unpackhi_epi32(kAll16, even1, odd1));
}

// As bgraRowsAvx2, in 64-pixel steps; what is left of an odd width, or of one under 64, goes to
// the AVX2 rows.
template <bool TwoRows>
ORV_TARGET_AVX512 inline void step64(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                                     uint8_t* d0, uint8_t* d1, int x) {
  const ChromaTerms32 c = chromaTerms32(u + x / 2, v + x / 2);
  row64(y0 + x, c, d0 + x * 4);
  if constexpr (TwoRows) row64(y1 + x, c, d1 + x * 4);
}

template <bool TwoRows>
ORV_TARGET_AVX512 inline void bgraRowsAvx512(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                                             uint8_t* d0, uint8_t* d1, int width) {
  int x = 0;
  for (; x + 64 <= width; x += 64) step64<TwoRows>(y0, y1, u, v, d0, d1, x);
  if (x == width) return;
  if (width >= 64 && (width & 1) == 0) {
    step64<TwoRows>(y0, y1, u, v, d0, d1, width - 64);
    return;
  }
  if constexpr (TwoRows)
    bgraRowsAvx2<true>(y0 + x, y1 + x, u + x / 2, v + x / 2, d0 + x * 4, d1 + x * 4, width - x);
  else
    bgraRowsAvx2<false>(y0 + x, y0 + x, u + x / 2, v + x / 2, d0 + x * 4, d0 + x * 4, width - x);
}

}  // namespace

ORV_TARGET_AVX512 void bgraRowAvx512(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width) {
  bgraRowsAvx512<false>(y, y, u, v, dst, dst, width);
}

ORV_TARGET_AVX512 void bgraTwoRowsAvx512(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                                         uint8_t* d0, uint8_t* d1, int width) {
  bgraRowsAvx512<true>(y0, y1, u, v, d0, d1, width);
}

bool cpuHasAvx2() { return __builtin_cpu_supports("avx2"); }
bool cpuHasAvx512() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }

}  // namespace orv::media
