/*
 * Converts planar 4:2:0 pictures to planar, packed 4:2:2 and RGB layouts. convertYuv420 checks its
 * input, then either copies the planes or picks a row function for the layout and runs it down the
 * picture, two rows at a time where the chosen BGRA row has a paired form. The RGB rows written
 * here share one set of fixed-point tables, built on first use. The BGRA row is chosen once by CPU
 * and kept in an atomic, which setBgraRow can replace.
 */
#include "media/yuv_convert.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace orv::media {
namespace {

// Factors are scaled by 8192, which the >> 13 in pixel() takes out again. With neutral chroma,
// Y=16 gives 0 and Y=235 gives 219 * 9535 >> 13 = 254.
YuvTables buildTables() {
  YuvTables t{};
  for (int i = 0; i < 256; ++i) {
    t.y[i] = (i - 16) * 9535;
    t.ub[i] = (i - 128) * 16531;
    t.ug[i] = (i - 128) * 3203;
    t.vg[i] = (i - 128) * 6660;
    t.vr[i] = (i - 128) * 13074;
  }
  return t;
}

inline uint8_t clamp255(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

struct Rgb {
  uint8_t r, g, b;
};

// Sums can leave 0..255 on either side, hence the clamp after the shift. For Y=81, U=90, V=240 the
// shifted sums are 254, -1 and -2, so the pixel is (254, 0, 0).
inline Rgb pixel(const YuvTables& t, uint8_t y, uint8_t u, uint8_t v) {
  int32_t yy = t.y[y];
  return {clamp255((yy + t.vr[v]) >> 13), clamp255((yy - t.ug[u] - t.vg[v]) >> 13),
          clamp255((yy + t.ub[u]) >> 13)};
}

// Generic row for the 3- and 4-byte RGB layouts: byte offsets of R, G, B and alpha (-1 none).
template <int Bpp, int R, int G, int B, int A>
void rgbRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width) {
  const YuvTables& t = yuvTables();
  for (int x = 0; x < width; ++x) {
    Rgb p = pixel(t, y[x], u[x >> 1], v[x >> 1]);
    uint8_t* d = dst + x * Bpp;
    d[R] = p.r;
    d[G] = p.g;
    d[B] = p.b;
    if constexpr (A >= 0) d[A] = 0xFF;
  }
}

// 15- and 16-bit rows: the truncated low bits of each component carry into the next pixel.
template <bool Is565>
void rgb16Row(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width) {
  const YuvTables& t = yuvTables();
  // Starting from zero in each row keeps rows independent, so they can be converted in any order.
  int er = 0, eg = 0, eb = 0;
  constexpr int gShift = Is565 ? 2 : 3;
  constexpr int gMask = Is565 ? 3 : 7;
  for (int x = 0; x < width; ++x) {
    Rgb p = pixel(t, y[x], u[x >> 1], v[x >> 1]);
    // The cap keeps a carry from spilling into the neighbouring field: 255 + 7 = 262 would shift
    // to 32, too large for 5 bits. A steady red of 100 gives 12 with 4 carried, then 104 gives 13
    // with nothing carried, averaging 12.5.
    int r = std::min(255, p.r + er), g = std::min(255, p.g + eg), b = std::min(255, p.b + eb);
    er = r & 7;
    eg = g & gMask;
    eb = b & 7;
    uint16_t out = Is565 ? static_cast<uint16_t>(((r >> 3) << 11) | ((g >> gShift) << 5) | (b >> 3))
                         : static_cast<uint16_t>(((r >> 3) << 10) | ((g >> gShift) << 5) | (b >> 3));
    dst[2 * x] = static_cast<uint8_t>(out & 0xFF);
    dst[2 * x + 1] = static_cast<uint8_t>(out >> 8);
  }
}

// Packed 4:2:2 rows; Y0, Y1 and the chroma pair at the given offsets of each 4-byte group.
template <int Y0, int U, int Y1, int V>
void packedRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width) {
  for (int x = 0; x < width; x += 2) {
    uint8_t* d = dst + x * 2;
    d[Y0] = y[x];
    d[U] = u[x >> 1];
    d[V] = v[x >> 1];
    if (x + 1 < width) d[Y1] = y[x + 1];
  }
}

using RowFn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int);

std::atomic<BgraRowFn> g_bgraRow{nullptr};

}  // namespace

const YuvTables& yuvTables() {
  static const YuvTables t = buildTables();
  return t;
}

void bgraRowC(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width) {
  rgbRow<4, 2, 1, 0, 3>(y, u, v, dst, width);
}

// Threads arriving together may each make the choice, but the CPU test gives them the same answer.
// Relaxed order is enough because the pointer publishes no other data.
BgraRowFn bgraRow() {
  BgraRowFn fn = g_bgraRow.load(std::memory_order_relaxed);
  if (!fn) {
    fn = cpuHasAvx512() ? bgraRowAvx512 : cpuHasAvx2() ? bgraRowAvx2 : bgraRowSse2;
    g_bgraRow.store(fn, std::memory_order_relaxed);
  }
  return fn;
}

// A null fn clears the choice, so the next bgraRow() picks by CPU again.
void setBgraRow(BgraRowFn fn) { g_bgraRow.store(fn, std::memory_order_relaxed); }

// Doubled so that the 1.5 bytes per pixel of 4:2:0 stay an integer, 3. Zero marks an unknown
// layout, which convertYuv420 turns into -1.
int cspBytesPerPixelX2(uint32_t csp) {
  switch (csp & ~kCspVFlip) {
    case kCspI420:
    case kCspYV12:
      return 3;
    case kCspYUYV:
    case kCspUYVY:
    case kCspYVYU:
    case kCspRGB555:
    case kCspRGB565:
      return 4;
    case kCspBGR:
      return 6;
    case kCspBGRA:
    case kCspABGR:
    case kCspRGBA:
    case kCspARGB:
      return 8;
    default:
      return 0;
  }
}

// A dstStride of 0 means tightly packed rows. Returns 0 on success, or -1 before anything is
// written.
int convertYuv420(uint8_t* dst, int dstStride, const YuvPlanes& src, int width, int height,
                  uint32_t csp) {
  const bool flip = (csp & kCspVFlip) != 0;
  const uint32_t code = csp & ~kCspVFlip;
  const int bppX2 = cspBytesPerPixelX2(code);
  if (bppX2 == 0 || width <= 0 || height <= 0 || !dst || !src.y || !src.u || !src.v) return -1;
  yuvTables();

  if (code == kCspI420 || code == kCspYV12) {
    // Planar copy: Y, then the two chroma planes (swapped for YV12), each row by row.
    const int stride = dstStride ? dstStride : width;
    // Chroma sizes round up so an odd last column or row keeps its sample. A tight 5x3 picture has
    // 3x2 chroma planes, at offsets 15 and 21.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2, cstride = (stride + 1) / 2;
    uint8_t* dy = dst;
    uint8_t* d1 = dst + static_cast<size_t>(stride) * height;
    uint8_t* d2 = d1 + static_cast<size_t>(cstride) * ch;
    const uint8_t* s1 = code == kCspI420 ? src.u : src.v;
    const uint8_t* s2 = code == kCspI420 ? src.v : src.u;
    for (int r = 0; r < height; ++r) {
      int sr = flip ? height - 1 - r : r;
      std::memcpy(dy + static_cast<size_t>(r) * stride, src.y + static_cast<size_t>(sr) * src.yStride, width);
    }
    for (int r = 0; r < ch; ++r) {
      int sr = flip ? ch - 1 - r : r;
      std::memcpy(d1 + static_cast<size_t>(r) * cstride, s1 + static_cast<size_t>(sr) * src.uvStride, cw);
      std::memcpy(d2 + static_cast<size_t>(r) * cstride, s2 + static_cast<size_t>(sr) * src.uvStride, cw);
    }
    return 0;
  }

  RowFn row = nullptr;
  switch (code) {
    case kCspYUYV: row = packedRow<0, 1, 2, 3>; break;
    case kCspUYVY: row = packedRow<1, 0, 3, 2>; break;
    case kCspYVYU: row = packedRow<0, 3, 2, 1>; break;
    case kCspBGRA: row = bgraRow(); break;
    case kCspABGR: row = rgbRow<4, 3, 2, 1, 0>; break;
    case kCspRGBA: row = rgbRow<4, 0, 1, 2, 3>; break;
    case kCspARGB: row = rgbRow<4, 1, 2, 3, 0>; break;
    case kCspBGR: row = rgbRow<3, 2, 1, 0, -1>; break;
    case kCspRGB555: row = rgb16Row<false>; break;
    case kCspRGB565: row = rgb16Row<true>; break;
    default: return -1;
  }
  const int stride = dstStride ? dstStride : width * bppX2 / 2;
  int r = 0;
  using TwoRowsFn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, int);
  // Paired only when the chosen row is one of these two; any other, including one set through
  // setBgraRow, runs row by row below.
  const TwoRowsFn twoRows = row == bgraRowAvx512 ? bgraTwoRowsAvx512 : row == bgraRowAvx2 ? bgraTwoRowsAvx2 : nullptr;
  if (twoRows) {
    // Row pairs share their chroma row.
    for (; r + 1 < height; r += 2) {
      // Flipping moves only the destination, so r stays even and r >> 1 is the chroma row of both.
      // With height 5, source rows 0 and 1 go to 4 and 3.
      const int d0 = flip ? height - 1 - r : r, d1 = flip ? height - 2 - r : r + 1;
      twoRows(src.y + static_cast<size_t>(r) * src.yStride, src.y + static_cast<size_t>(r + 1) * src.yStride,
                      src.u + static_cast<size_t>(r >> 1) * src.uvStride, src.v + static_cast<size_t>(r >> 1) * src.uvStride,
                      dst + static_cast<size_t>(d0) * stride, dst + static_cast<size_t>(d1) * stride, width);
    }
  }
  // Picks up where the pairs stopped: the last row of an odd height, or the whole picture if there
  // were no pairs.
  for (; r < height; ++r) {
    const int dr = flip ? height - 1 - r : r;
    row(src.y + static_cast<size_t>(r) * src.yStride, src.u + static_cast<size_t>(r >> 1) * src.uvStride,
        src.v + static_cast<size_t>(r >> 1) * src.uvStride, dst + static_cast<size_t>(dr) * stride, width);
  }
  return 0;
}

}  // namespace orv::media
