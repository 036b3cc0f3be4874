#include "recording/filler_frame.h"

#include "media/bit_reader.h"

namespace orv::recording {

namespace {

constexpr uint8_t kVopStart = 0xB6;
constexpr uint32_t kCodingTypeP = 1;
constexpr int kMaxTimeBits = 16;

class BitWriter {
 public:
  explicit BitWriter(FillerFrame::Bytes& out) : out_(out) { out_.fill(0); }
  void put(uint32_t v, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if ((v >> i) & 1) out_[pos_ >> 3] |= uint8_t(0x80 >> (pos_ & 7));
      ++pos_;
    }
  }
  // next_start_code(): a zero bit, then ones up to the byte boundary.
  void stuff() {
    put(0, 1);
    while (pos_ & 7) put(1, 1);
  }

 private:
  FillerFrame::Bytes& out_;
  size_t pos_ = 0;
};

bool startCode(const uint8_t* p, size_t i, size_t n) { return i + 4 <= n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1; }

}  // namespace

int mpeg4TimeIncrementBits(const uint8_t* p, size_t n) {
  media::BitReader b(p, n);
  b.get(32);  // start code
  b.get(1);   // random_accessible_vol
  b.get(8);   // video_object_type_indication
  if (b.get(1)) b.get(4 + 3);       // is_object_layer_identifier: verid, priority
  if (b.get(4) == 15) b.get(8 + 8);  // aspect_ratio_info: extended PAR
  if (b.get(1)) {                    // vol_control_parameters
    b.get(2 + 1);                    // chroma_format, low_delay
    if (b.get(1)) b.get(79);         // vbv_parameters
  }
  if (b.get(2) != 0) return 0;  // video_object_layer_shape: rectangular only
  if (b.get(1) != 1) return 0;  // marker
  const uint32_t resolution = b.get(16);
  if (b.overrun() || resolution == 0) return 0;
  int bits = 1;
  while (bits < kMaxTimeBits && (1u << bits) < resolution) ++bits;
  return bits;
}

void FillerFrame::reset() {
  timeBits_ = 0;
  h264_ = false;
  lastTime_ = 0;
  build();
}

void FillerFrame::notePicture(const uint8_t* p, size_t n, bool h263) {
  h264_ = false;
  if (h263) {
    if (timeBits_ != 0) reset();
    return;
  }
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (!startCode(p, i, n)) continue;
    const uint8_t code = p[i + 3];
    if ((code & 0xF0) == 0x20) {
      timeBits_ = mpeg4TimeIncrementBits(p + i, n - i);
    } else if (code == kVopStart) {
      if (timeBits_ == 0) break;
      media::BitReader b(p + i + 4, n - i - 4);
      b.get(2);  // vop_coding_type
      while (b.get(1) == 1 && !b.overrun()) {
      }  // modulo_time_base
      b.get(1);  // marker
      const uint32_t t = b.get(timeBits_);
      if (!b.overrun()) lastTime_ = t;
      break;
    }
  }
  build();
}

void FillerFrame::noteH264Picture() {
  if (h264_) return;
  h264_ = true;
  build();
}

void FillerFrame::build() {
  if (h264_) {
    // Start code, NAL header (filler data), 0xFF bytes, RBSP stop bit.
    bytes_ = {0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0xFF, 0x80};
    return;
  }
  if (timeBits_ == 0) {
    bytes_.fill(0);
    return;
  }
  BitWriter w(bytes_);
  w.put(0x000001, 24);
  w.put(kVopStart, 8);
  w.put(kCodingTypeP, 2);
  w.put(0, 1);  // modulo_time_base: the same second as the picture before
  w.put(1, 1);  // marker
  w.put(lastTime_, timeBits_);
  w.put(1, 1);  // marker
  w.put(0, 1);  // vop_coded: nothing changed
  w.stuff();    // the rest of the 9 bytes stays zero
}

}  // namespace orv::recording
