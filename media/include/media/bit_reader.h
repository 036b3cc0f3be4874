#pragma once
// Reads a byte buffer bit by bit, most significant bit first (MPEG-4 and H.263 headers). Reading
// past the end gives zeros and marks the reader overrun.
#include <cstddef>
#include <cstdint>

namespace orv::media {

class BitReader {
 public:
  BitReader(const uint8_t* p, size_t n) : p_(p), bits_(n * 8) {}
  uint32_t get(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= bits_) {
        overrun_ = true;
        return 0;
      }
      v = (v << 1) | ((p_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
      ++pos_;
    }
    return v;
  }
  void skip(int count) { get(count); }
  bool overrun() const { return overrun_; }

 private:
  const uint8_t* p_;
  size_t bits_;
  size_t pos_ = 0;
  bool overrun_ = false;
};

}  // namespace orv::media
