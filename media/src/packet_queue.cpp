/*
 * Holds datagrams in a ring that grows on demand up to a limit, with push copying in at the tail
 * and pop copying out at the head. Nothing here locks, so callers on different threads must
 * serialise their calls.
 */
#include "media/packet_queue.h"

#include <algorithm>
#include <cstring>

namespace orv::media {

void PacketQueue::grow() {
  const size_t old = slots_.size();
  // Grows by about half: 0 becomes 8, 8 becomes 12, 12 becomes 18, cut to the limit if that is
  // lower.
  size_t next = std::max<size_t>(8, old + (old + 1) / 2);
  next = std::min(std::max(next, old + 1), std::max(limit_, old + 1));
  // Unwrap the ring so the oldest packet sits at slot 0.
  std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(old ? head_ % old : 0), slots_.end());
  head_ = 0;
  slots_.resize(next);
}

bool PacketQueue::push(const uint8_t* data, size_t len, uint32_t interval) {
  if (len == 0 || len > kMaxDatagram || count_ >= limit_) return false;
  if (count_ == slots_.size()) grow();
  const size_t at = (head_ + count_) % slots_.size();
  auto& slot = slots_[at];
  if (!slot) slot = std::make_unique<Slot>();
  std::memcpy(slot->data, data, len);
  slot->len = static_cast<uint16_t>(len);
  slot->interval = interval;
  ++count_;
  return true;
}

size_t PacketQueue::pop(uint8_t* out, size_t cap, uint32_t* interval) {
  if (count_ == 0) return 0;
  // The slot stays allocated for reuse. A datagram longer than cap is cut and its rest is lost.
  const Slot& slot = *slots_[head_];
  const size_t n = std::min<size_t>(slot.len, cap);
  std::memcpy(out, slot.data, n);
  if (interval) *interval = slot.interval;
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return n;
}

}  // namespace orv::media
