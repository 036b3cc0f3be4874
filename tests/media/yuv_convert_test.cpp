/*
 * These tests check the YUV 4:2:0 conversion against the plain C row and against values worked out
 * by hand. First the lookup tables are pinned, then each vectorised row and row pair is compared
 * byte for byte with bgraRowC, then whole pictures go through convertYuv420 in every output layout
 * tested here. The row function used by convertYuv420 is shared state set with setBgraRow, so a
 * test that swaps it has to put the fast one back.
 */
#include "media/yuv_convert.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace orv::media {
namespace {

// Each table is linear, start + i * step, with coefficients scaled by 8192. The start takes in the
// offset of the component: luma begins at 16, so -16 * 9535 = -152560, and chroma is centred on
// 128, so -128 * 16531 = -2115968.
TEST(YuvTables, StartAndStepAsBt601Fixed13) {
  const YuvTables& t = yuvTables();
  struct Row {
    const int32_t* table;
    int32_t start, step;
  } rows[] = {{t.y, -152560, 9535}, {t.ub, -2115968, 16531}, {t.ug, -409984, 3203},
              {t.vg, -852480, 6660}, {t.vr, -1673472, 13074}};
  for (const Row& r : rows) {
    EXPECT_EQ(r.start, r.table[0]);
    for (int i = 1; i < 256; ++i) ASSERT_EQ(r.step, r.table[i] - r.table[i - 1]) << i;
  }
}

// The vectorised rows must give the C row's bytes for any content, width and alignment.
TEST(YuvRows, SimdRowsAreBitIdenticalToTheCRow) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  std::vector<uint8_t> y(800), u(400), v(400);
  for (auto& b : y) b = static_cast<uint8_t>(rng());
  for (auto& b : u) b = static_cast<uint8_t>(rng());
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  // Extremes exercise the clamping of every component.
  for (int i = 0; i < 32; ++i) {
    // Bits 0, 1 and 2 of i choose Y, U and V, so every eight pixels hold all eight combinations of
    // 0 and 255. U and V are indexed by i / 2 because one chroma sample covers two pixels.
    y[i] = i & 1 ? 255 : 0;
    u[i / 2] = i & 2 ? 255 : 0;
    v[i / 2] = i & 4 ? 255 : 0;
  }
  std::vector<BgraRowFn> rows = {bgraRowSse2};
  // The wider rows are added only where the CPU has the instructions; calling them elsewhere would
  // end the test with an illegal instruction.
  if (cpuHasAvx2()) rows.push_back(bgraRowAvx2);
  if (cpuHasAvx512()) rows.push_back(bgraRowAvx512);
  // The widths sit on and around multiples of 16, 32 and 64, so full vector steps, leftovers and
  // odd last pixels are all reached.
  for (int width : {1, 2, 15, 16, 17, 31, 32, 33, 34, 62, 64, 66, 352, 703, 720}) {
    std::vector<uint8_t> ref(width * 4), out(width * 4);
    bgraRowC(y.data(), u.data(), v.data(), ref.data(), width);
    for (BgraRowFn row : rows) {
      // The buffer is shared by the rows, so it is refilled to keep one row's correct bytes from
      // hiding pixels the next row fails to write.
      std::fill(out.begin(), out.end(), 0xAB);
      row(y.data(), u.data(), v.data(), out.data(), width);
      ASSERT_EQ(ref, out) << "width " << width;
    }
  }
}

// Every (Y, U, V) triple, through every vectorised row: one row per U value in which each V
// value's 128 chroma samples carry all 256 Y values.
TEST(YuvRows, EveryYuvTripleGivesTheCRowsBytes) {
  constexpr int kWidth = 256 * 256;
  std::vector<uint8_t> y(kWidth), u(kWidth / 2), v(kWidth / 2);
  for (int p = 0; p < kWidth; ++p) y[size_t(p)] = static_cast<uint8_t>(p & 255);
  // 128 chroma samples span 256 pixels, one full run of Y. Pixel 1000, for example, has Y 1000 &
  // 255 = 232 and uses chroma sample 500, whose V is 500 / 128 = 3.
  for (int k = 0; k < kWidth / 2; ++k) v[size_t(k)] = static_cast<uint8_t>(k / 128);
  std::vector<uint8_t> ref(size_t(kWidth) * 4), out(ref.size()), second(ref.size());
  for (int uValue = 0; uValue < 256; ++uValue) {
    std::fill(u.begin(), u.end(), static_cast<uint8_t>(uValue));
    bgraRowC(y.data(), u.data(), v.data(), ref.data(), kWidth);
    bgraRowSse2(y.data(), u.data(), v.data(), out.data(), kWidth);
    ASSERT_EQ(ref, out) << "SSE2, U " << uValue;
    if (cpuHasAvx2()) {
      bgraRowAvx2(y.data(), u.data(), v.data(), out.data(), kWidth);
      ASSERT_EQ(ref, out) << "AVX2, U " << uValue;
      // Both luma inputs are the same row, so both outputs must equal the single reference.
      bgraTwoRowsAvx2(y.data(), y.data(), u.data(), v.data(), out.data(), second.data(), kWidth);
      ASSERT_EQ(ref, out) << "AVX2 row pair, U " << uValue;
      ASSERT_EQ(ref, second) << "AVX2 row pair, U " << uValue;
    }
    if (cpuHasAvx512()) {
      bgraRowAvx512(y.data(), u.data(), v.data(), out.data(), kWidth);
      ASSERT_EQ(ref, out) << "AVX-512, U " << uValue;
      bgraTwoRowsAvx512(y.data(), y.data(), u.data(), v.data(), out.data(), second.data(), kWidth);
      ASSERT_EQ(ref, out) << "AVX-512 row pair, U " << uValue;
      ASSERT_EQ(ref, second) << "AVX-512 row pair, U " << uValue;
    }
  }
}

// Whole pictures (row pairs sharing chroma, odd sizes, flips) give the table row's bytes.
TEST(YuvRows, PictureConversionMatchesTheCRowForAnySize) {
  std::mt19937 rng(11);
  // The current row function is kept here so that it can be put back after each reference
  // conversion.
  const BgraRowFn fast = bgraRow();
  for (auto [w, h] : {std::pair{33, 7}, std::pair{64, 4}, std::pair{720, 3}, std::pair{35, 1}, std::pair{96, 10},
                      std::pair{50, 5}, std::pair{176, 144}}) {
    // Chroma sizes round up: a 33 x 7 picture has 17 x 4 chroma samples, the last column and row
    // serving a single pixel column and row. Odd heights also leave one row without a partner.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> y(size_t(w) * h), u(size_t(cw) * ch), v(u.size());
    for (auto* p : {&y, &u, &v})
      for (auto& b : *p) b = static_cast<uint8_t>(rng());
    YuvPlanes planes{y.data(), u.data(), v.data(), w, cw};
    for (uint32_t flip : {0u, uint32_t{kCspVFlip}}) {
      std::vector<uint8_t> ref(size_t(w) * h * 4), out(ref.size(), 0xCD);
      // convertYuv420 takes no row argument, so the C row must be installed before the reference
      // is made and the fast one before the second conversion; otherwise both results would come
      // from the same code.
      setBgraRow(bgraRowC);
      ASSERT_EQ(0, convertYuv420(ref.data(), 0, planes, w, h, kCspBGRA | flip));
      setBgraRow(fast);
      ASSERT_EQ(0, convertYuv420(out.data(), 0, planes, w, h, kCspBGRA | flip));
      ASSERT_EQ(ref, out) << w << "x" << h << " flip " << flip;
    }
  }
  // Row pairs with different Y rows, widths ending in an overlapping step or a narrower row.
  using TwoRowsFn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, int);
  std::vector<TwoRowsFn> pairs;
  if (cpuHasAvx2()) pairs.push_back(bgraTwoRowsAvx2);
  if (cpuHasAvx512()) pairs.push_back(bgraTwoRowsAvx512);
  for (TwoRowsFn twoRows : pairs)
    for (int width : {100, 127, 130, 720}) {
      // The two luma rows differ, so an implementation that mixed them up or used one twice would
      // fail. Chroma holds exactly (width + 1) / 2 samples.
      std::vector<uint8_t> y0(width), y1(width), u((width + 1) / 2), v(u.size());
      for (auto* p : {&y0, &y1, &u, &v})
        for (auto& x : *p) x = static_cast<uint8_t>(rng());
      std::vector<uint8_t> a(size_t(width) * 4), b(a.size()), c(a.size()), d(a.size());
      twoRows(y0.data(), y1.data(), u.data(), v.data(), a.data(), b.data(), width);
      bgraRowC(y0.data(), u.data(), v.data(), c.data(), width);
      bgraRowC(y1.data(), u.data(), v.data(), d.data(), width);
      EXPECT_EQ(c, a) << width;
      EXPECT_EQ(d, b) << width;
    }
}

// A 4 x 2 picture with two chroma pairs.
struct Pic {
  uint8_t y[8] = {16, 235, 81, 145, 41, 210, 128, 60};
  uint8_t u[2] = {90, 240};
  uint8_t v[2] = {240, 110};
  // The planes point into this object, so the Pic must outlive them. The chroma stride is 2, and
  // its single row serves both luma rows.
  YuvPlanes planes() const { return {y, u, v, 4, 2}; }
};

int comp(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
// Computes the expected pixel straight from the coefficients, without the tables. For x 0 in row
// 0, Y 16, U 90 and V 240 give r = (112 * 13074) >> 13 = 178, while g and b come out negative and
// clamp to 0.
void expectedRgb(const Pic& p, int x, int row, int& r, int& g, int& b) {
  int Y = p.y[row * 4 + x], U = p.u[x / 2], V = p.v[x / 2];
  r = comp(((Y - 16) * 9535 + (V - 128) * 13074) >> 13);
  g = comp(((Y - 16) * 9535 - (U - 128) * 3203 - (V - 128) * 6660) >> 13);
  b = comp(((Y - 16) * 9535 + (U - 128) * 16531) >> 13);
}

struct LayoutCase {
  // bpp counts bytes per pixel, not bits.
  uint32_t code;
  int bpp;
  int ri, gi, bi, ai;  // byte offsets, -1 when absent
};

class RgbLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RgbLayouts, ComponentsLandInTheirBytesAndFlipReversesRows) {
  const LayoutCase c = GetParam();
  Pic p;
  for (bool flip : {false, true}) {
    // Passing stride 0 below yields tightly packed rows, so the buffer is exactly width * height *
    // bpp.
    std::vector<uint8_t> out(4 * 2 * c.bpp, 0x5A);
    ASSERT_EQ(0, convertYuv420(out.data(), 0, p.planes(), 4, 2, c.code | (flip ? uint32_t{kCspVFlip} : 0u)));
    for (int row = 0; row < 2; ++row) {
      for (int x = 0; x < 4; ++x) {
        int r, g, b;
        expectedRgb(p, x, row, r, g, b);
        // With the flip, picture row 0 is looked up in output row 1. For x 2 at 3 bytes per pixel
        // that is byte (1 * 4 + 2) * 3 = 18.
        const uint8_t* px = &out[((flip ? 1 - row : row) * 4 + x) * c.bpp];
        EXPECT_EQ(r, px[c.ri]);
        EXPECT_EQ(g, px[c.gi]);
        EXPECT_EQ(b, px[c.bi]);
        if (c.ai >= 0) {
          EXPECT_EQ(0xFF, px[c.ai]);
        }
      }
    }
  }
}

// The letters of each code give the byte order in memory: kCspBGRA has blue at byte 0 and alpha at
// byte 3. The generated test names need distinct codes.
INSTANTIATE_TEST_SUITE_P(Codes, RgbLayouts,
                         ::testing::Values(LayoutCase{kCspBGRA, 4, 2, 1, 0, 3}, LayoutCase{kCspABGR, 4, 3, 2, 1, 0},
                                           LayoutCase{kCspRGBA, 4, 0, 1, 2, 3}, LayoutCase{kCspARGB, 4, 1, 2, 3, 0},
                                           LayoutCase{kCspBGR, 3, 2, 1, 0, -1}),
                         [](const auto& info) { return "csp" + std::to_string(info.param.code); });

TEST(YuvConvert, PackedAndPlanarYuvCodes) {
  Pic p;
  struct Case {
    uint32_t code;
    std::vector<uint8_t> row0;
    // Index of the first chroma byte; luma and chroma alternate, so index ^ 1 is the luma byte
    // beside it.
    int chromaAt;
  } cases[] = {
      {kCspYUYV, {16, 90, 235, 240, 81, 240, 145, 110}, 1},
      {kCspUYVY, {90, 16, 240, 235, 240, 81, 110, 145}, 0},
      {kCspYVYU, {16, 240, 235, 90, 81, 110, 145, 240}, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(16);
    ASSERT_EQ(0, convertYuv420(out.data(), 0, p.planes(), 4, 2, c.code));
    EXPECT_EQ(c.row0, std::vector<uint8_t>(out.begin(), out.begin() + 8)) << c.code;
    // 4:2:0 chroma serves both rows of a block.
    EXPECT_EQ(out[c.chromaAt], out[8 + c.chromaAt]);
    EXPECT_NE(out[c.chromaAt ^ 1], out[8 + (c.chromaAt ^ 1)]);
  }
  // 8 luma bytes plus two bytes each of U and V.
  std::vector<uint8_t> i420(12), yv12(12);
  ASSERT_EQ(0, convertYuv420(i420.data(), 0, p.planes(), 4, 2, kCspI420));
  ASSERT_EQ(0, convertYuv420(yv12.data(), 0, p.planes(), 4, 2, kCspYV12 | kCspVFlip));
  EXPECT_EQ((std::vector<uint8_t>{16, 235, 81, 145, 41, 210, 128, 60, 90, 240, 240, 110}), i420);
  // YV12 stores V before U. The flip swaps the luma rows but cannot move chroma, which has only
  // one row here.
  EXPECT_EQ((std::vector<uint8_t>{41, 210, 128, 60, 16, 235, 81, 145, 240, 110, 90, 240}), yv12);
}

// 16-bit outputs carry the truncated bits of each component into the next pixel of the row.
TEST(YuvConvert, Rgb565And555DiffuseTheTruncatedBits) {
  // Grey Y=20: every component is (4*9535)>>13 = 4; 4 truncates to 0 in 5 bits, and the carry
  // (4, then 4+4=8 -> 1 with carry 0) makes every second pixel 1.
  uint8_t y[4] = {20, 20, 20, 20}, u[2] = {128, 128}, v[2] = {128, 128};
  YuvPlanes planes{y, u, v, 4, 2};
  uint16_t out[4];
  ASSERT_EQ(0, convertYuv420(reinterpret_cast<uint8_t*>(out), 0, planes, 4, 1, kCspRGB555));
  // A value of 1 in each of the three 5-bit fields.
  const uint16_t one555 = (1 << 10) | (1 << 5) | 1;
  EXPECT_EQ(0, out[0]);
  EXPECT_EQ(one555, out[1]);
  EXPECT_EQ(0, out[2]);
  EXPECT_EQ(one555, out[3]);
  ASSERT_EQ(0, convertYuv420(reinterpret_cast<uint8_t*>(out), 0, planes, 4, 1, kCspRGB565));
  // Green has 6 bits: 4 >> 2 = 1 with no carry.
  EXPECT_EQ(1 << 5, out[0]);
  // Red and blue keep 5 bits, so their carry makes 8 >> 3 = 1 here, while green is 1 in every
  // pixel.
  EXPECT_EQ((1 << 11) | (1 << 5) | 1, out[1]);
}

TEST(YuvConvert, UnknownCodeConvertsNothing) {
  Pic p;
  // The fill value shows that a rejected code leaves the output untouched.
  std::vector<uint8_t> out(64, 0x33);
  EXPECT_EQ(-1, convertYuv420(out.data(), 0, p.planes(), 4, 2, 1));
  EXPECT_EQ(-1, convertYuv420(out.data(), 0, p.planes(), 4, 2, 4096));
  EXPECT_EQ(std::vector<uint8_t>(64, 0x33), out);
}

}  // namespace
}  // namespace orv::media
