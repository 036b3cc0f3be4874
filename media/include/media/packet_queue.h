// Bounded queue of received datagrams: a ring of slots that grows on demand and keeps its slots,
// so steady reception allocates nothing. Not locked itself: the camera table's lock guards it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orv::media {

inline constexpr size_t kMaxDatagram = 1500;

class PacketQueue {
 public:
  explicit PacketQueue(size_t limit) : limit_(limit) {}

  // Appends a copy; false (dropped) when the queue holds `limit` packets or the datagram is
  // empty or longer than 1500 bytes.
  bool push(const uint8_t* data, size_t len, uint32_t interval = 0);
  // Copies the oldest datagram out (at most cap bytes) and returns its length; 0 when empty.
  size_t pop(uint8_t* out, size_t cap, uint32_t* interval = nullptr);
  size_t size() const { return count_; }
  size_t limit() const { return limit_; }
  size_t capacity() const { return slots_.size(); }
  void clear() { head_ = count_ = 0; }

 private:
  struct Slot {
    uint8_t data[kMaxDatagram];
    uint16_t len = 0;
    uint32_t interval = 0;
  };
  void grow();

  size_t limit_;
  std::vector<std::unique_ptr<Slot>> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace orv::media
