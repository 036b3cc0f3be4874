/*
 * Builds RTP packets and queues them for sending, and turns keypad characters into telephone-event
 * packets on the same queue. One mutex guards the packets, the sequence number and the closed
 * flag. A sender thread blocks in waitPop until closeWaits releases it, while pop returns at once.
 */
#include "media/rtp_send.h"

#include "media/media_log.h"

namespace orv::media {

void RtpSendQueue::push(bool marker, uint8_t pt, uint32_t ts, const uint8_t* payload, size_t len) {
  std::vector<uint8_t> p(12 + len);
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7F));
  p[4] = static_cast<uint8_t>(ts >> 24);
  p[5] = static_cast<uint8_t>(ts >> 16);
  p[6] = static_cast<uint8_t>(ts >> 8);
  p[7] = static_cast<uint8_t>(ts);
  p[8] = static_cast<uint8_t>(kClientSsrc >> 24);
  p[9] = static_cast<uint8_t>(kClientSsrc >> 16);
  p[10] = static_cast<uint8_t>(kClientSsrc >> 8);
  p[11] = static_cast<uint8_t>(kClientSsrc);
  for (size_t i = 0; i < len; ++i) p[12 + i] = payload[i];
  std::lock_guard g(lock_);
  // Numbered under the same lock as the append, so packets leave in sequence order even with
  // several threads pushing.
  p[2] = static_cast<uint8_t>(sequence_ >> 8);
  p[3] = static_cast<uint8_t>(sequence_);
  ++sequence_;
  packets_.push_back(std::move(p));
  pushed_.notify_one();
}

bool RtpSendQueue::waitPop(std::vector<uint8_t>& out) {
  std::unique_lock g(lock_);
  pushed_.wait(g, [this] { return waitsClosed_ || !packets_.empty(); });
  // Closing wins over queued packets: they stay in the queue until it is cleared or the waits are
  // opened again.
  if (waitsClosed_) return false;
  out = std::move(packets_.front());
  packets_.pop_front();
  return true;
}

void RtpSendQueue::closeWaits() {
  std::lock_guard g(lock_);
  waitsClosed_ = true;
  pushed_.notify_all();
}

void RtpSendQueue::openWaits() {
  std::lock_guard g(lock_);
  waitsClosed_ = false;
}

bool RtpSendQueue::pop(std::vector<uint8_t>& out) {
  std::lock_guard g(lock_);
  if (packets_.empty()) {
    mediaLog("######## no audio packet ###########\n");
    return false;
  }
  out = std::move(packets_.front());
  packets_.pop_front();
  return true;
}

size_t RtpSendQueue::size() {
  std::lock_guard g(lock_);
  return packets_.size();
}

void RtpSendQueue::clear() {
  std::lock_guard g(lock_);
  packets_.clear();
}

int dtmfEvent(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c == '*') return 10;
  if (c == '#') return 11;
  if (c >= 'A' && c <= 'D') return 12 + (c - 'A');
  return -1;
}

// Sends one key press as eight packets sharing a timestamp, with the marker on the first. The
// duration grows by 160 units to 960, which packets 5 to 7 repeat with the end bit so that a lost
// one does not hide the end. Returns 0 for a character that is no DTMF key.
int pushDtmfDigit(RtpSendQueue& queue, char c, uint32_t timestamp, uint8_t pt) {
  const int event = dtmfEvent(c);
  if (event < 0) return 0;
  constexpr uint8_t kVolume = 10;
  const uint16_t durations[8] = {160, 320, 480, 640, 800, 960, 960, 960};
  for (int i = 0; i < 8; ++i) {
    const bool end = i >= 5;
    const uint8_t payload[4] = {static_cast<uint8_t>(event), static_cast<uint8_t>(end ? 0x80 : kVolume),
                                static_cast<uint8_t>(durations[i] >> 8), static_cast<uint8_t>(durations[i])};
    queue.push(i == 0, pt, timestamp, payload, sizeof payload);
  }
  return 8;
}

}  // namespace orv::media
