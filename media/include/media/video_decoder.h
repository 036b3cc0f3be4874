// Picture decoding through libavcodec (MPEG-4 Part 2, H.263, H.264): one decoder context per view,
// decoding on the caller's thread (thread_count 1, no frame delay), pictures as planar 4:2:0
// that stay inside the decoder until the next call.
//
// Thread: one thread at a time (a view's decode thread, the player thread).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/yuv_convert.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace orv::media {

class VideoDecoder {
 public:
  // libavcodec's names of the decoders the client uses.
  static constexpr const char* kMpeg4 = "mpeg4";
  static constexpr const char* kH263 = "h263";
  static constexpr const char* kH264 = "h264";

  VideoDecoder();
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Whether libavcodec has a decoder of this name.
  static bool available(const std::string& name);

  // Opens a fresh context of the named decoder (closing the one in use); false when libavcodec
  // has no decoder of that name or it cannot be opened.
  bool create(const std::string& name);
  bool created() const { return ctx_ != nullptr; }
  // Frees the context and its pictures.
  void release();

  // Decodes one coded picture. Returns 1 when a 4:2:0 picture came out (planes(), width() and
  // height() describe it until the next call), 0 when none did (headers only, or a picture in
  // another pixel format), -1 when the decoder refused the data or none is open.
  int decode(const uint8_t* data, size_t len);
  const YuvPlanes& planes() const { return planes_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;  // the picture planes_ shows
  AVFrame* next_ = nullptr;
  AVPacket* packet_ = nullptr;
  YuvPlanes planes_{};
  int width_ = 0, height_ = 0;
};

}  // namespace orv::media
