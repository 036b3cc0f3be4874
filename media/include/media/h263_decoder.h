// H.263 baseline picture decoding over libavcodec, producing planar 4:2:0.
#pragma once
#include <cstddef>
#include <cstdint>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace orv::media {

class H263Decoder {
 public:
  static constexpr size_t kClientOutputSize = 322880;

  H263Decoder();
  ~H263Decoder();
  H263Decoder(const H263Decoder&) = delete;
  H263Decoder& operator=(const H263Decoder&) = delete;

  // Creates the decoder context; false when libavcodec has no H.263 decoder.
  bool create();
  // Frees the picture stores; the next picture starts a new sequence.
  void reset();
  // Decodes one coded picture. Returns 1 when a picture came out and was copied to out as
  // Y (width x height), Cb, Cr (a quarter each); 0 otherwise, also when outSize is smaller
  // than width x height x 3 / 2. Returns -1 when the decoder failed on the data.
  int decode(const uint8_t* data, size_t len, uint8_t* out, size_t outSize);
  int width() const { return width_; }
  int height() const { return height_; }
  // Frees the decoder context and its pictures.
  void release();

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int width_ = 0, height_ = 0;
};

}  // namespace orv::media
