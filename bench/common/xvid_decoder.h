// xvidcore's MPEG-4 decoder with BGRA output, loaded at run time (dlopen "libxvidcore.so.4"): the
// benchmarks' reference column (the client decodes MPEG-4 with libavcodec).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace orv::bench {

class XvidDecoder {
 public:
  static constexpr int kApiVersion = 0x10100;
  static constexpr const char* kLibrary = "libxvidcore.so.4";

  XvidDecoder() = default;
  ~XvidDecoder();
  XvidDecoder(const XvidDecoder&) = delete;
  XvidDecoder& operator=(const XvidDecoder&) = delete;

  // Loads the library and initialises it; -1 when the library or one of its three entry points
  // (xvid_global, xvid_encore, xvid_decore) is missing or the initialisation fails.
  int load(const std::string& library = kLibrary);
  bool loaded() const { return module_ != nullptr; }
  // Creates the decoder for a picture size (destroying an existing one first).
  int create(int width, int height);
  void destroy();
  bool created() const { return handle_ != nullptr; }
  // Decodes one coded picture into 32-bit BGRA at out (stride bytes per row, 0 = width * 4).
  // Returns 1 when a picture came out, 0 when the data held none (headers only), or the error:
  // -1 version, -2 format, -3 memory, -100 failure or no decoder. The decoder is made with a
  // fixed size: a configuration header for another size never makes it write a larger picture.
  int decode(const uint8_t* data, size_t len, uint8_t* out, int stride);
  void unload();
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  using Fn = int (*)(void* handle, int op, void* p1, void* p2);
  void* module_ = nullptr;
  Fn global_ = nullptr;
  Fn encore_ = nullptr;
  Fn decore_ = nullptr;
  void* handle_ = nullptr;
  int width_ = 0, height_ = 0;
};

}  // namespace orv::bench
