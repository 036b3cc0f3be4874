/*
 * Decodes H.263 pictures with libavcodec into tightly packed planar YUV 4:2:0. create() must
 * succeed before decode() does any work, and release() returns the object to the state where
 * decode() gives 0.
 */
#include "media/h263_decoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace orv::media {

H263Decoder::H263Decoder() = default;
H263Decoder::~H263Decoder() { release(); }

void H263Decoder::release() {
  // The FFmpeg free functions accept null and set the pointer to null, so release() may run on a
  // half-built or already released decoder.
  avcodec_free_context(&ctx_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
}

bool H263Decoder::create() {
  release();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H263);
  if (!codec) return false;
  ctx_ = avcodec_alloc_context3(codec);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (!ctx_ || !frame_ || !packet_) {
    release();
    return false;
  }
  ctx_->thread_count = 1;
  // The decoder's own complaints about damaged pictures stay out of the client's output.
  ctx_->log_level_offset = 64;
  ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(ctx_, codec, nullptr) < 0) {
    release();
    return false;
  }
  return true;
}

void H263Decoder::reset() {
  if (ctx_) create();
}

int H263Decoder::decode(const uint8_t* data, size_t len, uint8_t* out, size_t outSize) {
  if (!ctx_ || !data || len == 0 || len > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return 0;
  if (av_new_packet(packet_, static_cast<int>(len)) < 0) return 0;
  // The copy gives the decoder the zeroed padding behind the data that av_new_packet adds and the
  // caller's buffer may lack.
  std::memcpy(packet_->data, data, len);
  int r = avcodec_send_packet(ctx_, packet_);
  av_packet_unref(packet_);
  if (r < 0 && r != AVERROR(EAGAIN)) return -1;
  int produced = 0;
  while (avcodec_receive_frame(ctx_, frame_) == 0) {
    const int w = frame_->width, h = frame_->height;
    if (frame_->format == AV_PIX_FMT_YUV420P && w > 0 && h > 0 &&
        static_cast<size_t>(w) * h * 3 / 2 <= outSize) {
      uint8_t* dst = out;
      for (int plane = 0; plane < 3; ++plane) {
        // Rows are copied singly because linesize can be larger than the picture width. A 176x144
        // picture takes 25344 bytes of luma and twice 6336 of chroma, 38016 in all.
        const int pw = plane ? w / 2 : w, ph = plane ? h / 2 : h;
        for (int row = 0; row < ph; ++row) {
          std::memcpy(dst, frame_->data[plane] + static_cast<ptrdiff_t>(row) * frame_->linesize[plane], pw);
          dst += pw;
        }
      }
      width_ = w;
      height_ = h;
      produced = 1;
    }
    av_frame_unref(frame_);
  }
  return produced;
}

}  // namespace orv::media
