/*
 * Turns the video datagrams of one session into decoded pictures and hands them to the renderer.
 * decodePass pops datagrams under the table lock, and handleDatagram sends each to the assembler
 * for its payload type: MPEG-4 and H.263 are joined in assembly_ up to the marker, H.264 goes
 * through h264_. After a loss, data is held back until a key frame. initialise must precede start,
 * and stop undoes it. A width_ of 0 means that no usable picture size is known.
 */
#include "media/video_channel.h"

#include <chrono>
#include <cstring>

#include "media/mpeg4_headers.h"
#include "media/rtp_send.h"
#include "media/yuv_convert.h"
#include "platform/thread.h"

namespace orv::media {
namespace {

bool isMpeg4(int pt) { return pt == 96 || pt == 99; }

// RTCP packet types of a key frame request: an empty receiver report, then the picture loss
// indication (payload-specific feedback, format 1).
constexpr uint8_t kRtcpReceiverReport = 201;
constexpr uint8_t kRtcpPayloadFeedback = 206;
constexpr uint8_t kRtcpFormatPli = 1;

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The top two bits select the RFC 2190 header mode: A has 4 bytes, B has 8 and C has 12.
size_t h263HeaderLength(uint8_t b0) {
  switch (b0 >> 6) {
    case 0:
    case 1: return 4;
    case 2: return 8;
    default: return 12;
  }
}

// RFC 2190 I bit: 0 = intra.
bool h263Intra(const uint8_t* p, size_t n) {
  if (n < 1) return false;
  if (!(p[0] & 0x80)) return n >= 2 && (p[1] & 0x10) == 0;
  return n >= 5 && (p[4] & 0x80) == 0;
}

bool startsKeyFrame(const uint8_t* payload, size_t plen, uint8_t pt) {
  if (isMpeg4(pt)) return mpeg4IsKeyFrame(payload, plen);
  if (pt == 34) return h263Intra(payload, plen);
  return false;
}

}  // namespace

// Maps the source format code of the payload header to a size. An unknown code gives width 0,
// which decodeH263 refuses.
PictureSize h263SourceSize(int src) {
  switch (src) {
    case 1: return {128, 96};
    case 2: return {176, 144};
    case 3: return {352, 288};
    case 4: return {704, 576};
    case 5: return {1408, 1152};
    default: return {0, 0};
  }
}

VideoChannel::VideoChannel(MediaDirectory& dir, int index, PictureHandoff& handoff, OverlayPainter* painter)
    : dir_(dir), index_(index), handoff_(handoff), renderer_(handoff, painter) {}

VideoChannel::~VideoChannel() { stop(); }

int VideoChannel::initialise(const std::string& mpeg4Decoder) {
  assembly_.assign(kAssemblySize, 0);
  fill_ = 0;
  discardToMarker_ = false;
  prevEbit_ = 0;
  h263Key_ = firstPictureDone_ = false;
  lastSeq_ = 0;
  waiting_ = false;
  lastPt_ = -1;
  width_ = height_ = 0;
  decoder_.release();
  h264_.reset();
  h264DecoderOpen_ = false;
  keyFrameRequested_ = false;
  mpeg4Decoder_ = mpeg4Decoder;
  mpeg4Available_ = VideoDecoder::available(mpeg4Decoder);
  state_ = kInitialised;
  return mpeg4Available_ ? 0 : -1;
}

// A second call while running does nothing. Without a thread the caller has to run decodePass
// itself.
void VideoChannel::start(bool withThread) {
  if (running_.exchange(true)) return;
  if (withThread) thread_ = std::thread([this] { run(); });
}

// running_ is cleared before the signal, so the woken thread sees it and leaves. Buffers, decoder
// and surfaces are released after the join because the thread uses them. The assembly buffer is
// gone afterwards, so initialise is needed before another start.
void VideoChannel::stop() {
  running_ = false;
  dir_.arrivals().notify(index_);
  if (thread_.joinable()) thread_.join();
  renderer_.releaseSurfaces();
  decoder_.release();
  h264DecoderOpen_ = false;
  h264Unit_ = {};
  assembly_ = {};
  batch_ = {};
  width_ = height_ = 0;
  state_ = kIdle;
}

void VideoChannel::run() {
  orv::nameThisThread(("decode-" + std::to_string(index_)).c_str());
  ArrivalSignals& arrivals = dir_.arrivals();
  for (;;) {
    // Read the signal before the queues: whatever is queued after this wakes the wait below.
    const uint64_t seen = arrivals.count(index_);
    if (!running_) break;
    while (running_ && decodePass()) {
    }
    // stop() rings the signal too.
    arrivals.waitChange(index_, seen);
  }
}

// Returns true when another pass should follow at once, false when the caller may wait for new
// arrivals.
bool VideoChannel::decodePass() {
  if (batch_.empty()) batch_.resize(kPopBatch * kMaxDatagram);
  size_t lengths[kPopBatch];
  size_t count = 0, audioBefore = 0;
  {
    // The lock covers only the copying into batch_; decoding runs without it, so a slow picture
    // does not hold up other users of the table.
    std::lock_guard g(dir_.tableLock());
    if (MediaSession* s = dir_.session(index_)) {
      while (count < kPopBatch) {
        const size_t n = s->pop(MediaKind::Video, batch_.data() + count * kMaxDatagram, kMaxDatagram);
        if (n == 0) break;
        lengths[count++] = n;
      }
      audioBefore = s->audioQueue.size();
      if (s->h264PayloadType != h264Pt_ || s->h264ParameterSets != h264Sets_)
        setH264(s->h264PayloadType, s->h264ParameterSets);
      keyFrameFeedback_ = s->keyFrameFeedback;
    }
  }
  for (size_t i = 0; i < count; ++i) handleDatagram(batch_.data() + i * kMaxDatagram, lengths[i]);
  if (!audioPass_) return count > 0;
  audioPass_();
  if (count > 0) return true;
  // The pass took audio and enough is left for another: go on without waiting.
  std::lock_guard g(dir_.tableLock());
  const MediaSession* s = dir_.session(index_);
  const size_t audioAfter = s ? s->audioQueue.size() : 0;
  // Asking for a shorter queue than before keeps run from spinning when the audio pass takes
  // nothing.
  return audioAfter >= kAudioPopThreshold && audioAfter < audioBefore;
}

void VideoChannel::setH264(int payloadType, const std::vector<uint8_t>& parameterSets) {
  // Data collected under the old payload type is dropped; a change of parameter sets alone keeps
  // it.
  if (payloadType != h264Pt_) h264_.reset();
  h264Pt_ = payloadType;
  h264Sets_ = parameterSets;
  h264_.setParameterSets(parameterSets);
}

void VideoChannel::clearAssembly() {
  fill_ = 0;
  prevEbit_ = 0;
  h263Key_ = false;
}

void VideoChannel::forgetSize() { width_ = height_ = 0; }

void VideoChannel::handleDatagram(const uint8_t* d, size_t n) {
  if (!running_ || state_ == kIdle || n < 12) return;
  if ((d[0] >> 6) != 2) return;
  const uint8_t pt = d[1] & 0x7F;
  // These values are RTCP packets on the video port: types 200 to 204 lose their top bit in the
  // mask and read as 72 to 76.
  if (pt >= 72 && pt <= 76) return;
  const size_t cc = d[0] & 0x0F;
  if (n < 12 + 4 * cc) return;
  const uint8_t* payload = d + 12;
  const size_t plen = n - 12;
  const uint16_t seq = static_cast<uint16_t>((d[2] << 8) | d[3]);
  const uint32_t ts = (uint32_t(d[4]) << 24) | (uint32_t(d[5]) << 16) | (uint32_t(d[6]) << 8) | d[7];
  const bool marker = (d[1] & 0x80) != 0;

  // Tested before the fixed numbers, because the session's H.264 payload type may itself be 96 or
  // 99.
  const bool h264 = h264Pt_ >= 0 && pt == h264Pt_;
  // A rejected datagram also leaves the codec state and the byte counters untouched.
  if (!h264 && (isMpeg4(pt) || pt == 34) && !lossCheck(payload, plen, pt, seq)) return;
  if (pt != lastPt_) {
    // Another codec: the decoder is rebuilt at its next key frame; what was being assembled
    // belongs to the old codec.
    if (lastPt_ >= 0) {
      forgetSize();
      clearAssembly();
      discardToMarker_ = false;
      h264_.reset();
      h264DecoderOpen_ = false;
    }
    lastPt_ = pt;
  }
  if (!rate_.start) rate_.start = monotonicMs();
  rate_.bytes += static_cast<uint32_t>(plen);
  receivedBytes_ += plen;
  payloadType_ = pt;

  if (h264)
    receiveH264(seq, payload, plen, marker, ts, (uint32_t(d[8]) << 24) | (uint32_t(d[9]) << 16) | (uint32_t(d[10]) << 8) | d[11]);
  else if (isMpeg4(pt))
    assembleMpeg4(payload, plen, marker, ts);
  else if (pt == 34)
    assembleH263(payload, plen, marker, ts);
}

bool VideoChannel::lossCheck(const uint8_t* payload, size_t plen, uint8_t pt, uint16_t seq) {
  // The signed 16-bit difference survives the wrap of the sequence number: 65535 followed by 0
  // gives 1, and followed by 1 gives 2, a gap of one datagram. A lastSeq_ of 0 stands for nothing
  // to compare with.
  const int diff = static_cast<int16_t>(static_cast<uint16_t>(seq - lastSeq_));
  // A duplicate, or a datagram overtaken by later ones: the picture it belonged to was already
  // given up at the gap (or is complete), so appending it would corrupt the one in progress.
  if (lastSeq_ != 0 && diff <= 0 && diff > -kLateWindow) return false;
  // A jump back beyond the late window is treated like a gap, as the sender has probably restarted
  // its numbering. While already waiting, further gaps change nothing.
  if (lastSeq_ != 0 && (diff >= 2 || diff <= -kLateWindow) && !waiting_) {
    waiting_ = true;
    clearAssembly();
    discardToMarker_ = false;
    mediaLog("\n~~packet loss~~~ %d \n", diff);
  }
  bool accept = true;
  if (waiting_) {
    if (startsKeyFrame(payload, plen, pt))
      waiting_ = false;
    else
      accept = false;
  }
  // Updated for held-back datagrams too, so the gap is not found again when the key frame arrives.
  lastSeq_ = seq;
  return accept;
}

void VideoChannel::assembleMpeg4(const uint8_t* payload, size_t plen, bool marker, uint32_t ts) {
  if (discardToMarker_) {
    if (marker) discardToMarker_ = false;
    return;
  }
  // Subtracting nothing from an oversized fill_ matters here: the first test alone catches a fill
  // level already past the buffer.
  if (fill_ > kAssemblySize || fill_ + plen > kAssemblySize) {
    mediaLog("big frame%d \n", static_cast<int>(fill_));
    fill_ = 0;
    // The rest of the oversized picture is skipped up to its marker. If this datagram carries the
    // marker, the next one already starts a new picture.
    discardToMarker_ = !marker;
    return;
  }
  std::memcpy(assembly_.data() + fill_, payload, plen);
  fill_ += plen;
  if (marker) {
    ++completed_;
    ++rate_.pictures;
    decodeMpeg4(ts);
    fill_ = 0;
  }
}

void VideoChannel::assembleH263(const uint8_t* payload, size_t plen, bool marker, uint32_t ts) {
  if (plen < 1) return;
  const size_t hlen = h263HeaderLength(payload[0]);
  if (plen < hlen) return;
  if (discardToMarker_) {
    if (marker) discardToMarker_ = false;
    return;
  }
  // H.263 payloads may start and end inside a byte: sbit is the number of bits to ignore at the
  // start, ebit at the end.
  const int sbit = (payload[0] >> 3) & 7;
  const int ebit = payload[0] & 7;
  const int src = plen >= 2 ? payload[1] >> 5 : 0;
  const uint8_t* data = payload + hlen;
  size_t dlen = plen - hlen;
  // An intra picture is a key frame; the first picture counts only when its start (the
  // picture start code) was received.
  if (h263Intra(payload, plen)) {
    // The picture start code is 22 bits long, so the low two bits of the third byte are masked
    // off.
    const bool pictureStart = dlen >= 3 && data[0] == 0 && data[1] == 0 && (data[2] & 0xFC) == 0x80;
    if (firstPictureDone_ || (fill_ == 0 && pictureStart)) h263Key_ = true;
  }
  if (prevEbit_ != 0 && fill_ > 0 && dlen > 0) {
    // Joins a byte split between two datagrams. With an ebit of 3 the earlier one supplies the top
    // five bits (mask F8), and with an sbit of 5 this one supplies the low three (mask 07). The
    // shared byte is then skipped so that it is not stored twice.
    const uint8_t high = static_cast<uint8_t>(assembly_[fill_ - 1] & (0xFF << prevEbit_));
    const uint8_t low = static_cast<uint8_t>(data[0] & (0xFF >> sbit));
    assembly_[fill_ - 1] = static_cast<uint8_t>(high | low);
    ++data;
    --dlen;
  }
  prevEbit_ = ebit;
  if (fill_ + dlen > kAssemblySize) {
    mediaLog("big frame%d \n", static_cast<int>(fill_));
    clearAssembly();
    discardToMarker_ = !marker;
    return;
  }
  std::memcpy(assembly_.data() + fill_, data, dlen);
  fill_ += dlen;
  if (marker) {
    ++completed_;
    ++rate_.pictures;
    firstPictureDone_ = true;
    decodeH263(src, h263Key_, ts);
    h263Key_ = false;
    fill_ = 0;
    prevEbit_ = 0;
  }
}

void VideoChannel::decodeMpeg4(uint32_t ts) {
  const uint8_t* pic = assembly_.data();
  const size_t n = fill_;
  const bool key = mpeg4IsKeyFrame(pic, n);
  if (key) {
    if (recorder_) recorder_->allowStart();
    const long vol = findVol(pic, n);
    // A key frame without a configuration header keeps the size in use.
    if (vol >= 0) {
      const VolSize vs = readVolHeader(pic + vol, n - static_cast<size_t>(vol));
      // The test for width 0 makes a key frame try again after a failed set-up, even if the header
      // repeats the same size.
      if (vs.width != width_ || vs.height != height_ || width_ == 0) {
        if ((vs.width & 1) || vs.width > kMaxWidth || vs.height > kMaxHeight) {
          mediaLog("\n\n### abnormal width=%d, height=%d ##\n", vs.width, vs.height);
          forgetSize();
        } else {
          width_ = vs.width;
          height_ = vs.height;
          if (!mpeg4Available_ || !renderer_.createSurfaces(vs.width, vs.height) || !decoder_.create(mpeg4Decoder_))
            forgetSize();
          else
            state_ = kMpeg4Running;
        }
      }
    }
  }
  // The recorder gets the picture before decoding, so recording goes on even when the picture
  // cannot be shown.
  if (recorder_) recorder_->videoPicture(pic, n, key, static_cast<uint8_t>(lastPt_), ts);
  if (width_ == 0) return;
  decodeAndShow();
}

void VideoChannel::decodeH263(int src, bool key, uint32_t ts) {
  const PictureSize sz = h263SourceSize(src);
  if (key) {
    if (recorder_) recorder_->allowStart();
    if (sz.width != width_ || sz.height != height_) {
      width_ = sz.width;
      height_ = sz.height;
      // Width times height times 3/2 is the size of a 4:2:0 picture: 352 by 288 needs 152064
      // bytes.
      if (sz.width == 0 || size_t(sz.width) * sz.height * 3 / 2 > kH263PictureLimit ||
          !renderer_.createSurfaces(sz.width, sz.height) || !decoder_.create(VideoDecoder::kH263))
        forgetSize();
    }
  }
  if (recorder_) recorder_->videoPicture(assembly_.data(), fill_, true, 34, ts);
  if (width_ == 0) return;
  decodeAndShow();
}

// Feeds one datagram to the H.264 reassembler and decodes whatever access units are then complete,
// which may be none or several. Loss handling rests on the reassembler's own counter instead of
// lossCheck.
void VideoChannel::receiveH264(uint16_t seq, const uint8_t* payload, size_t plen, bool marker, uint32_t ts,
                               uint32_t ssrc) {
  remoteSsrc_ = ssrc;
  h264_.push(seq, payload, plen, marker, ts);
  const bool lost = h264_.losses() != h264Losses_;
  if (lost) {
    mediaLog("\n~~packet loss~~~ %u \n", h264_.losses() - h264Losses_);
    h264Losses_ = h264_.losses();
  }
  // Only a loss puts the channel into waiting; the wait for the first IDR picture of a stream does
  // not count.
  waiting_ = h264Losses_ > 0 && h264_.waitingForIdr();
  // Until the IDR picture comes the request is repeated (no oftener than its interval).
  if (waiting_) requestKeyFrame();
  bool key = false;
  uint32_t unitTs = 0;
  while (h264_.nextAccessUnit(h264Unit_, &unitTs, &key)) {
    ++completed_;
    ++rate_.pictures;
    decodeH264(key, unitTs);
  }
}

void VideoChannel::decodeH264(bool key, uint32_t ts) {
  if (key) {
    if (recorder_) recorder_->allowStart();
    // The decoder is opened at a key frame and then kept. Its picture size is unknown until the
    // first decoded picture, so the old one is forgotten.
    if (!h264DecoderOpen_) {
      forgetSize();
      h264DecoderOpen_ = decoder_.create(VideoDecoder::kH264);
    }
  }
  // Stays negative without an open decoder, so the unit is offered to the recorder but not shown.
  int r = -1;
  if (h264DecoderOpen_) {
    const auto decodeStart = std::chrono::steady_clock::now();
    r = decoder_.decode(h264Unit_.data(), h264Unit_.size());
    lastDecodeNs_ =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - decodeStart).count();
    if (r < 0) mediaLog("\n###damnitdecodercrashagain####\n");
  }
  // The size comes from the decoded pictures: the view's surfaces follow it (and the recorder,
  // which is told the picture after its size is known).
  bool show = r == 1;
  if (show && (decoder_.width() != width_ || decoder_.height() != height_)) {
    const int w = decoder_.width(), h = decoder_.height();
    // Both dimensions must be even, as the chroma planes of 4:2:0 have half the width and half the
    // height.
    if ((w & 1) || (h & 1) || w > kMaxH264Width || h > kMaxH264Height) {
      mediaLog("\n\n### abnormal width=%d, height=%d ##\n", w, h);
      forgetSize();
      show = false;
    } else if (!renderer_.createSurfaces(w, h)) {
      forgetSize();
      show = false;
    } else {
      width_ = w;
      height_ = h;
    }
  }
  if (recorder_) recorder_->videoPicture(h264Unit_.data(), h264Unit_.size(), key, static_cast<uint8_t>(h264Pt_), ts);
  if (!show) return;
  uint8_t* surface = renderer_.lockSurface();
  if (!surface || convertYuv420(surface, 0, decoder_.planes(), width_, height_, kCspBGRA) != 0) return;
  if (renderer_.showLocked(rate_)) ++shown_;
}

// Asks the sender for a new IDR picture by RTCP, if the session allows such feedback. Called for
// each datagram during a wait, so it limits its own rate.
void VideoChannel::requestKeyFrame() {
  if (!keyFrameFeedback_) return;
  const uint32_t now = monotonicMs();
  // The unsigned difference stays right when the millisecond counter wraps.
  if (keyFrameRequested_ && now - lastKeyFrameRequest_ < kKeyFrameRequestIntervalMs) return;
  // RTCP lengths count 32-bit words minus one: the 8-byte receiver report has 1 and the 12-byte
  // picture loss indication has 2.
  uint8_t packet[20] = {0x80, kRtcpReceiverReport, 0, 1, 0, 0, 0, 0,
                        0x80 | kRtcpFormatPli, kRtcpPayloadFeedback, 0, 2};
  put32(packet + 4, kClientSsrc);
  put32(packet + 12, kClientSsrc);
  put32(packet + 16, remoteSsrc_);
  std::lock_guard g(dir_.tableLock());
  MediaSession* s = dir_.session(index_);
  std::string address;
  uint16_t port = 0;
  if (!s || !s->videoRtcp.valid() || !s->destination(MediaSocket::VideoRtcp, &address, &port)) return;
  if (!s->videoRtcp.sendTo(packet, sizeof packet, address, port)) return;
  // Recorded only after a successful send, so a failed request is tried again at the next datagram
  // instead of after the interval.
  keyFrameRequested_ = true;
  lastKeyFrameRequest_ = now;
  ++keyFrameRequests_;
}

// Decodes the assembled MPEG-4 or H.263 picture and shows it. Callers make sure that width_ is not
// 0, so decoder and surfaces have been set up.
void VideoChannel::decodeAndShow() {
  const auto decodeStart = std::chrono::steady_clock::now();
  const int r = decoder_.decode(assembly_.data(), fill_);
  lastDecodeNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - decodeStart).count();
  if (r < 0) {
    mediaLog("\n###damnitdecodercrashagain####\n");
    // With the size forgotten, later pictures are not decoded until a key frame sets the decoder
    // up again.
    forgetSize();
    return;
  }
  // The picture must have the size the view's surfaces were made for: a stream whose headers
  // say one size and whose pictures have another shows nothing until its next key frame.
  if (r != 1 || decoder_.width() != width_ || decoder_.height() != height_) return;
  // Converted straight from the decoder's planes into the off-screen picture, first row at the top.
  uint8_t* surface = renderer_.lockSurface();
  if (!surface || convertYuv420(surface, 0, decoder_.planes(), width_, height_, kCspBGRA) != 0) return;
  if (renderer_.showLocked(rate_)) ++shown_;
}

}  // namespace orv::media
