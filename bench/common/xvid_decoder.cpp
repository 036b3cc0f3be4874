/*
 * Loads xvidcore with dlopen and drives one decoder through the entry points it looks up, so the
 * program needs no link to the library. The calls go load, create, then decode for each picture; a
 * step taken too early finds a null pointer or handle and returns an error. Teardown runs
 * backwards, because destroying the decoder is itself a call into the library. Errors from
 * creating and decoding pass through one mapping into the class's own codes.
 */
#include "common/xvid_decoder.h"

#include <dlfcn.h>

namespace orv::bench {
namespace {

// The few declarations of the xvidcore API (version 1.x) that the decoder needs.
constexpr int XVID_GBL_INIT = 0;
constexpr int XVID_DEC_CREATE = 0;
constexpr int XVID_DEC_DESTROY = 1;
constexpr int XVID_DEC_DECODE = 2;
constexpr int XVID_LOWDELAY = 1;
constexpr int XVID_CSP_BGRA = 1 << 6;
constexpr int XVID_ERR_FAIL = -1;
constexpr int XVID_ERR_MEMORY = -2;
constexpr int XVID_ERR_FORMAT = -3;
constexpr int XVID_ERR_VERSION = -4;
constexpr int XVID_TYPE_VOL = -1;

// The library reads and fills these structs through bare pointers, so field order and types must
// match its own; the compiler cannot check that.
struct xvid_image_t {
  int csp;
  void* plane[4];
  int stride[4];
};
struct xvid_gbl_init_t {
  int version;
  unsigned int cpu_flags;
  int debug;
};
struct xvid_dec_create_t {
  int version;
  int width;
  int height;
  void* handle;
  int fourcc;
  int num_threads;
};
struct xvid_dec_frame_t {
  int version;
  int general;
  void* bitstream;
  int length;
  xvid_image_t output;
  int brightness;
};
struct xvid_dec_stats_t {
  int version;
  int type;
  union {
    struct {
      int general;
      int time_base;
      int time_increment;
      int* qscale;
      int qscale_stride;
    } vop;
    struct {
      int general;
      int width;
      int height;
      int par;
      int par_width;
      int par_height;
    } vol;
  } data;
};

// The two numberings cross over: the library's -3 (format) becomes -2, while its -2 (memory)
// becomes -3. Passing r through unmapped would swap them.
int mapError(int r) {
  switch (r) {
    case XVID_ERR_VERSION: return -1;
    case XVID_ERR_FORMAT: return -2;
    case XVID_ERR_MEMORY: return -3;
    case XVID_ERR_FAIL:
    default: return -100;
  }
}

}  // namespace

XvidDecoder::~XvidDecoder() { unload(); }

int XvidDecoder::load(const std::string& library) {
  unload();
  module_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module_) return -1;
  global_ = reinterpret_cast<Fn>(dlsym(module_, "xvid_global"));
  encore_ = reinterpret_cast<Fn>(dlsym(module_, "xvid_encore"));
  decore_ = reinterpret_cast<Fn>(dlsym(module_, "xvid_decore"));
  xvid_gbl_init_t init{};
  init.version = kApiVersion;
  // The null tests come first, so global_ is called only once all three symbols are found. On
  // failure unload() makes loaded() false again.
  if (!global_ || !encore_ || !decore_ || global_(nullptr, XVID_GBL_INIT, &init, nullptr) < 0) {
    unload();
    return -1;
  }
  return 0;
}

int XvidDecoder::create(int width, int height) {
  // Runs before any check, so a failed create leaves no decoder and a size of 0 x 0.
  destroy();
  if (!decore_) return -1;
  xvid_dec_create_t c{};
  c.version = kApiVersion;
  c.width = width;
  c.height = height;
  int r = decore_(nullptr, XVID_DEC_CREATE, &c, nullptr);
  if (r < 0) return mapError(r);
  handle_ = c.handle;
  width_ = width;
  height_ = height;
  return 0;
}

void XvidDecoder::destroy() {
  if (handle_ && decore_) decore_(handle_, XVID_DEC_DESTROY, nullptr, nullptr);
  handle_ = nullptr;
  width_ = height_ = 0;
}

int XvidDecoder::decode(const uint8_t* data, size_t len, uint8_t* out, int stride) {
  if (!handle_ || !decore_) return -100;
  int produced = 0;
  // xvidcore stops after a configuration header (VOL) and is called again for the rest.
  for (int guard = 0; len > 0 && guard < 8; ++guard) {
    xvid_dec_frame_t f{};
    f.version = kApiVersion;
    f.general = XVID_LOWDELAY;
    f.bitstream = const_cast<uint8_t*>(data);
    f.length = static_cast<int>(len);
    f.output.csp = XVID_CSP_BGRA;
    f.output.plane[0] = out;
    f.output.stride[0] = stride ? stride : width_ * 4;
    xvid_dec_stats_t stats{};
    stats.version = kApiVersion;
    int used = decore_(handle_, XVID_DEC_DECODE, &f, &stats);
    if (used < 0) return mapError(used);
    if (stats.type > 0) produced = 1;
    // No bytes used would repeat the same call; all bytes used means nothing is left.
    if (used == 0 || static_cast<size_t>(used) >= len) break;
    if (stats.type != XVID_TYPE_VOL && stats.type > 0) break;
    // Of 5000 bytes with a 40-byte header, the second pass gets the last 4960.
    data += used;
    len -= static_cast<size_t>(used);
  }
  return produced;
}

void XvidDecoder::unload() {
  // Must precede dlclose: destroy() calls decore_, whose code is unmapped with the library.
  destroy();
  if (module_) dlclose(module_);
  module_ = nullptr;
  global_ = encore_ = decore_ = nullptr;
}

}  // namespace orv::bench
