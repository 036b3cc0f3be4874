// ITU-T G.729 Annex A through bcg729: 10 ms frames, 80 samples <-> 10 bytes.
#pragma once
#include <cstddef>
#include <cstdint>

struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

namespace orv::media {

inline constexpr size_t kG729FrameSamples = 80;
inline constexpr size_t kG729FrameBytes = 10;

class G729Encoder {
 public:
  G729Encoder();
  ~G729Encoder();
  G729Encoder(const G729Encoder&) = delete;
  G729Encoder& operator=(const G729Encoder&) = delete;
  bool valid() const { return ctx_ != nullptr; }
  // Encodes one frame of 80 samples into 10 bytes.
  void encodeFrame(const int16_t* pcm, uint8_t* out);

 private:
  bcg729EncoderChannelContextStruct_struct* ctx_;
};

class G729Decoder {
 public:
  G729Decoder();
  ~G729Decoder();
  G729Decoder(const G729Decoder&) = delete;
  G729Decoder& operator=(const G729Decoder&) = delete;
  bool valid() const { return ctx_ != nullptr; }
  // Decodes one 10-byte frame into 80 samples. A frame with any zero byte is treated as
  // an erased frame (concealment).
  void decodeFrame(const uint8_t* frame, int16_t* pcm);

 private:
  bcg729DecoderChannelContextStruct_struct* ctx_;
};

}  // namespace orv::media
