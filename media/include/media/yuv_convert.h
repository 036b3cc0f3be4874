// Planar YUV 4:2:0 to display formats: ITU-R BT.601 studio range, 13-bit fixed-point tables.
//
// A plane conversion is a loop over one row function. The BGRA row has a plain C version and
// SSE2, AVX2 and AVX-512 versions picked at run time (the fastest the CPU has); all give the same
// bytes. The AVX2 and AVX-512 rows convert rows in pairs that share their chroma row.
#pragma once
#include <cstdint>

namespace orv::media {

// Colour-space codes (the xvidcore numbering); bit 31 asks for bottom-up rows.
enum : uint32_t {
  kCspI420 = 2,
  kCspYV12 = 4,
  kCspYUYV = 8,
  kCspUYVY = 16,
  kCspYVYU = 32,
  kCspBGRA = 64,
  kCspABGR = 128,
  kCspRGBA = 256,
  kCspBGR = 512,
  kCspRGB555 = 1024,
  kCspRGB565 = 2048,
  kCspARGB = 32768,
  kCspVFlip = 0x80000000u,
};

struct YuvTables {
  int32_t y[256];   // 1.164 * (Y - 16) * 8192
  int32_t ub[256];  // 2.018 * (U - 128) * 8192
  int32_t ug[256];  // 0.391 * (U - 128) * 8192
  int32_t vg[256];  // 0.813 * (V - 128) * 8192
  int32_t vr[256];  // 1.596 * (V - 128) * 8192
};
const YuvTables& yuvTables();

// Bytes per output pixel times two for a colour-space code (3 for the planar copies), 0 when the
// code converts nothing.
int cspBytesPerPixelX2(uint32_t csp);

// Source planes of one 4:2:0 picture.
struct YuvPlanes {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  int yStride;
  int uvStride;
};

// Converts a width x height picture. dstStride 0 means width * bytes per pixel (for the planar
// codes: width). Returns 0, or -1 for a colour-space code that converts nothing or a bad size.
int convertYuv420(uint8_t* dst, int dstStride, const YuvPlanes& src, int width, int height,
                  uint32_t csp);

// Row functions of the BGRA conversion (u, v at half resolution; x even pixels share chroma).
using BgraRowFn = void (*)(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst,
                           int width);
void bgraRowC(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width);
void bgraRowSse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width);
void bgraRowAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width);
void bgraRowAvx512(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width);
// Two rows sharing one chroma row; same bytes as two calls of the row function.
void bgraTwoRowsAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, uint8_t* d0,
                     uint8_t* d1, int width);
void bgraTwoRowsAvx512(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, uint8_t* d0,
                       uint8_t* d1, int width);
bool cpuHasAvx2();
// AVX-512 with its byte and word instructions (F and BW) usable by this process.
bool cpuHasAvx512();
// The row the converter uses (the fastest the CPU offers). Tests and benchmarks may force one.
BgraRowFn bgraRow();
void setBgraRow(BgraRowFn fn);

}  // namespace orv::media
