/*
 * Feeds a playback device from RTP audio. A ViewAudio pass empties the session's datagram queue,
 * hands payloads to the recorder, decodes them and writes the samples into the AudioPlayer's ring,
 * which the device plays in a loop. Only the view selected in the player is heard. create() must
 * succeed before start() or write() has any effect.
 */
#include "media/audio_player.h"

#include <cstring>

#include "media/g711.h"
#include "media/media_log.h"

namespace orv::media {

AudioPlayer::AudioPlayer(std::unique_ptr<AudioDevice> device)
    : device_(std::move(device)), ring_(new uint8_t[kBufferBytes]()) {
  if (device_) device_->shareRingLock(&ringLock_);
}

// The device reads the ring, so it has to stop before the ring is freed.
AudioPlayer::~AudioPlayer() { stop(); }

bool AudioPlayer::create() {
  created_ = device_ && device_->open();
  return created_;
}

void AudioPlayer::start() {
  std::lock_guard g(controlLock_);
  if (!created_) return;
  device_->stop();
  {
    // Held only for the clearing and released before play(), as a device may take this lock
    // itself.
    std::lock_guard ring(ringLock_);
    std::memset(ring_.get(), 0, kBufferBytes);
  }
  writePos_ = 0;
  device_->play(ring_.get(), kBufferBytes);
  justStarted_ = true;
}

void AudioPlayer::stop() {
  std::lock_guard g(controlLock_);
  if (created_) device_->stop();
}

// A null src writes silence. The caller must hold the ring lock.
void AudioPlayer::put(const uint8_t* src, size_t n) {
  while (n) {
    const size_t run = std::min<size_t>(n, kBufferBytes - writePos_);
    if (src) {
      std::memcpy(ring_.get() + writePos_, src, run);
      src += run;
    } else {
      std::memset(ring_.get() + writePos_, 0, run);
    }
    n -= run;
    writePos_ = static_cast<uint32_t>((writePos_ + run) % kBufferBytes);
  }
}

bool AudioPlayer::write(const uint8_t* pcm, size_t n) {
  if (!created_ || n == 0 || n > kHighMark) return false;
  // A second writer is turned away instead of waiting, and its block is lost.
  if (busy_.exchange(true)) return false;
  const uint32_t p = device_->playCursor();
  // The first block after start() is placed a lead ahead of the cursor, over the silence start()
  // left there.
  if (justStarted_.exchange(false)) writePos_ = (p + kLead) % kBufferBytes;
  // Unplayed bytes, counted across the wrap: in a ring of 1000, write position 100 and cursor 900
  // give 200.
  const uint32_t pending = (writePos_ + kBufferBytes - p) % kBufferBytes;
  if (pending <= kHighMark && pending + n > kHighMark) {
    busy_ = false;
    return false;
  }
  std::lock_guard ring(ringLock_);
  if (pending > kHighMark) {
    // The play cursor has passed the write position: start again 360 ms ahead of it.
    writePos_ = p;
    put(nullptr, kLead);
  }
  put(pcm, n);
  busy_ = false;
  return true;
}

void AudioPlayer::soundOff() {
  if (!soundOn_) return;
  mediaLog("\n\nSOUND STOP  ###\n");
  stop();
  soundOn_ = false;
}

void AudioPlayer::soundOn() {
  if (soundOn_) return;
  mediaLog("\n\nSOUND START AGAIN  ###\n");
  start();
  soundOn_ = true;
}

ViewAudio::ViewAudio(MediaDirectory& dir, int index, AudioPlayer* player, int view)
    : dir_(dir), index_(index), player_(player), view_(view) {}

size_t ViewAudio::pass() {
  size_t total = 0;
  int lastPt = -1;
  uint8_t d[kMaxDatagram];
  for (int i = 0; i < kMaxDatagrams; ++i) {
    size_t n = 0;
    {
      // Locked for one datagram at a time, so recording and decoding do not hold up other users of
      // the table.
      std::lock_guard g(dir_.tableLock());
      if (MediaSession* s = dir_.session(index_)) n = s->pop(MediaKind::Audio, d, sizeof d);
    }
    if (n == 0) break;
    if (n < 12) continue;
    const size_t plen = n - 12;
    if (total + plen > kMaxPassBytes) break;  // this datagram is dropped
    // The top bit is the RTP marker: 0x88 gives payload type 8. The 12 bytes skipped are the fixed
    // RTP header.
    const uint8_t pt = d[1] & 0x7F;
    if (recorder_ && recorder_->acceptsAudio()) recorder_->audioPayload(d + 12, plen, pt);
    std::memcpy(passBuf_ + total, d + 12, plen);
    total += plen;
    lastPt = pt;
    if (total > kEnoughBytes) break;
  }
  // A view that is not heard still empties its queue and records.
  if (total == 0 || !player_ || player_->audioView() != view_ || !player_->soundIsOn()) return total;
  switch (lastPt) {
    case 8:
      alawDecode(passBuf_, total, pcm_);
      player_->write(reinterpret_cast<const uint8_t*>(pcm_), total * 2);
      break;
    case 0:
      ulawDecode(passBuf_, total, pcm_);
      player_->write(reinterpret_cast<const uint8_t*>(pcm_), total * 2);
      break;
    case 18:
      // G.729 is decoded frame by frame, in order, because the decoder carries state from one to
      // the next.
      for (size_t off = 0; off + kG729FrameBytes <= total; off += kG729FrameBytes) {
        g729_.decodeFrame(passBuf_ + off, pcm_);
        player_->write(reinterpret_cast<const uint8_t*>(pcm_), kG729FrameSamples * 2);
      }
      break;
    default:
      break;
  }
  return total;
}

}  // namespace orv::media
