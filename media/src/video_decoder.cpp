#include "media/video_decoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace orv::media {

VideoDecoder::VideoDecoder() = default;
VideoDecoder::~VideoDecoder() { release(); }

bool VideoDecoder::available(const std::string& name) {
  return avcodec_find_decoder_by_name(name.c_str()) != nullptr;
}

void VideoDecoder::release() {
  avcodec_free_context(&ctx_);
  av_frame_free(&frame_);
  av_frame_free(&next_);
  av_packet_free(&packet_);
  planes_ = {};
  width_ = height_ = 0;
}

bool VideoDecoder::create(const std::string& name) {
  release();
  const AVCodec* codec = avcodec_find_decoder_by_name(name.c_str());
  if (!codec) return false;
  ctx_ = avcodec_alloc_context3(codec);
  frame_ = av_frame_alloc();
  next_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (!ctx_ || !frame_ || !next_ || !packet_) {
    release();
    return false;
  }
  // One view, one thread: the view's decode thread does the work, and every picture comes out
  // of the call that gave its data.
  ctx_->thread_count = 1;
  ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // The decoder's own complaints about damaged pictures stay out of the client's output.
  ctx_->log_level_offset = 64;
  if (avcodec_open2(ctx_, codec, nullptr) < 0) {
    release();
    return false;
  }
  return true;
}

int VideoDecoder::decode(const uint8_t* data, size_t len) {
  if (!ctx_) return -1;
  if (!data || len == 0 || len > size_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return 0;
  // The packet's own buffer carries the zeroed padding the bit readers may look into.
  if (av_new_packet(packet_, static_cast<int>(len)) < 0) return 0;
  std::memcpy(packet_->data, data, len);
  const int sent = avcodec_send_packet(ctx_, packet_);
  av_packet_unref(packet_);
  if (sent < 0 && sent != AVERROR(EAGAIN)) return -1;
  int produced = 0;
  // The picture an earlier call left in planes_ is let go only now.
  av_frame_unref(frame_);
  planes_ = {};
  width_ = height_ = 0;
  // Everything the decoder has is taken (with low delay that is one picture a packet), so it
  // never holds output back and refuses the next packet; the last 4:2:0 picture is kept.
  while (avcodec_receive_frame(ctx_, next_) == 0) {
    // Full-range 4:2:0 (what many H.264 cameras signal) has the same planes.
    const bool planar420 = next_->format == AV_PIX_FMT_YUV420P || next_->format == AV_PIX_FMT_YUVJ420P;
    if (!planar420 || next_->width <= 0 || next_->height <= 0) {
      av_frame_unref(next_);
      continue;
    }
    av_frame_unref(frame_);
    av_frame_move_ref(frame_, next_);
    produced = 1;
  }
  if (produced) {
    planes_ = {frame_->data[0], frame_->data[1], frame_->data[2], frame_->linesize[0], frame_->linesize[1]};
    width_ = frame_->width;
    height_ = frame_->height;
  }
  return produced;
}

}  // namespace orv::media
