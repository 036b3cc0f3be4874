/*
 * Wraps one bcg729 channel per object, opened by the constructor and closed by the destructor, and
 * passes single frames of kG729FrameBytes through it.
 */
#include "media/g729.h"

#include <algorithm>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace orv::media {

// The 0 turns voice activity detection off.
G729Encoder::G729Encoder() : ctx_(initBcg729EncoderChannel(0)) {}
G729Encoder::~G729Encoder() {
  if (ctx_) closeBcg729EncoderChannel(ctx_);
}
void G729Encoder::encodeFrame(const int16_t* pcm, uint8_t* out) {
  uint8_t len = 0;
  bcg729Encoder(ctx_, pcm, out, &len);
  // Callers get kG729FrameBytes defined bytes even when the codec reports a shorter length.
  if (len < kG729FrameBytes) std::fill(out + len, out + kG729FrameBytes, 0);
}

G729Decoder::G729Decoder() : ctx_(initBcg729DecoderChannel()) {}
G729Decoder::~G729Decoder() {
  if (ctx_) closeBcg729DecoderChannel(ctx_);
}
void G729Decoder::decodeFrame(const uint8_t* frame, int16_t* pcm) {
  bool erased = std::any_of(frame, frame + kG729FrameBytes, [](uint8_t b) { return b == 0; });
  bcg729Decoder(ctx_, frame, kG729FrameBytes, erased ? 1 : 0, 0, 0, pcm);
}

}  // namespace orv::media
