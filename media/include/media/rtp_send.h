// RTP packets the client sends (talk-back audio and the DTMF login events) and the send queue
// they share. One client-wide sequence counter starts at 1; the SSRC is 7210. A packet takes its
// sequence number and joins the queue in one step under the queue's lock, so two building
// threads never use the same number. A sender thread may wait on the queue (waitPop): a push
// wakes it, and closeWaits ends its wait.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace orv::media {

inline constexpr uint32_t kClientSsrc = 7210;
inline constexpr uint8_t kDtmfPayloadType = 101;

class RtpSendQueue {
 public:
  // Builds the packet (version 2, marker as asked, payload type, next sequence number,
  // timestamp, SSRC 7210, payload) and appends it.
  void push(bool marker, uint8_t payloadType, uint32_t timestamp, const uint8_t* payload, size_t len);
  // Oldest packet; false (and a diagnostic line) when the queue is empty.
  bool pop(std::vector<uint8_t>& out);
  // Waits for the oldest packet: true with it, false once closeWaits() has been called (at once
  // when it had been called before, until openWaits()).
  bool waitPop(std::vector<uint8_t>& out);
  void closeWaits();
  void openWaits();
  size_t size();
  void clear();

 private:
  std::mutex lock_;
  std::condition_variable pushed_;  // a packet came or the waits were closed
  bool waitsClosed_ = false;        // under lock_
  std::deque<std::vector<uint8_t>> packets_;
  uint16_t sequence_ = 1;
};

// RFC 4733 event number of a DTMF character: "0"-"9" 0-9, "*" 10, "#" 11, "A"-"D" 12-15;
// -1 for any other character.
int dtmfEvent(char c);

// Queues the eight event packets of one digit, all with the same timestamp: durations 160,
// 320, 480, 640, 800 (the first with the marker bit), then three end packets of duration 960
// with volume 0. Returns the number of packets queued (0 for a character without an event).
int pushDtmfDigit(RtpSendQueue& queue, char c, uint32_t timestamp, uint8_t payloadType = kDtmfPayloadType);

}  // namespace orv::media
