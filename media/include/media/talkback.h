// Talk-back: microphone capture in 60 ms units, the encoder thread and the sender thread,
// joined by the capture queue and the RTP send queue.
//
// Threads: capture thread (AudioCapture) -> capture queue -> encoder thread -> send queue ->
// sender thread. The queues are the only shared state, each under its own lock. TalkBack::start
// and stop may be called from any thread (SIP worker, GUI, endpoint worker) except the sender
// and encoder threads themselves: they take one control lock, so the two threads are started
// and joined by one caller at a time.
//
// No thread polls: the capture thread waits for capture to be enabled and then for the device's
// 60 ms notification (the device's own pace), the encoder waits on the capture queue and the
// sender on the send queue, each woken by whoever fills its queue or stops it. Idle talk-back
// threads do not wake; a stop wakes them at once. Debug builds check that encodeChunk runs on
// the encoder thread while one runs and that readAvailable is not run by two threads.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/audio_device.h"
#include "media/g729.h"
#include "media/media_session.h"
#include "media/rtp_send.h"
#include "platform/thread_check.h"

namespace orv::media {

struct CaptureChunk {
  std::vector<uint8_t> pcm;  // a multiple of 960 bytes
  uint32_t timestamp = 0;    // ms since the reference time, of the first byte
};

class AudioCapture {
 public:
  static constexpr uint32_t kBufferBytes = 3840;
  static constexpr uint32_t kChunkBytes = 960;
  using Consumer = std::function<void(CaptureChunk&&)>;
  // Wall clock in milliseconds (e.g. since the epoch); replaceable for tests.
  using WallClock = std::function<uint64_t()>;

  explicit AudioCapture(std::unique_ptr<CaptureDevice> device, WallClock clock = {});
  ~AudioCapture();

  void setConsumer(Consumer c);
  // Reference time = now - 2 seconds (the talk-back start sets it).
  void resetReference();
  void startThread();
  void stopThread();
  // Starts or stops capturing; enable returns false when the device cannot capture. Any thread:
  // enable, disable and a read take stateLock_, so the device never stops (or starts afresh)
  // in the middle of a read.
  bool enable();
  void disable();
  bool active() const { return active_; }
  // One read: hands every whole 960-byte unit between the read position and the capture
  // cursor to the consumer as one chunk. Returns the bytes handed over. The capture thread's
  // work while it runs (a test may call it without the thread).
  size_t readAvailable();
  // Passes of the capture thread's loop so far (its wake-ups, for tests).
  uint64_t loopPasses() const { return loopPasses_.load(); }

 private:
  void run();
  void wakeThread();
  // Copies the whole units past the read position into chunk and moves it on (under stateLock_).
  uint32_t takeAvailable(CaptureChunk& chunk);

  std::unique_ptr<CaptureDevice> device_;
  WallClock clock_;
  std::unique_ptr<uint8_t[]> ring_;
  std::mutex stateLock_;  // the device's start and stop, readPos_, the ring's reads
  uint32_t readPos_ = 0;  // under stateLock_
  std::atomic<uint64_t> referenceMs_{0};
  std::atomic<bool> active_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> loopPasses_{0};
  std::mutex wakeLock_;  // with wake_: the idle thread waits for enable or stop
  std::condition_variable wake_;
  std::thread thread_;
  orv::ThreadAffinity reader_;  // readAvailable: the capture thread while it runs
  std::mutex consumerLock_;
  Consumer consumer_;
};

// Sends one talk-back packet of a call. Returns 0 when sent (or skipped), -1 when the call has
// no camera entry any more (the sender thread then ends).
using TalkBackSend = std::function<int(uintptr_t call, const uint8_t* packet, size_t len)>;

// Sends from the call's audio RTP socket to the camera's audio address and port, looked up in
// the camera table for every packet.
TalkBackSend udpTalkBackSender(MediaDirectory& dir);

// HTTP tunnel hand-over (the tunnel lives in the network library; the endpoint supplies these).
// The tunnel handle a call runs over, 0 when it runs over the network.
using TunnelOfCall = std::function<uint32_t(uintptr_t call)>;
// Pushes one media packet through a tunnel: frame holds 8 free bytes for the tunnel header,
// then len packet bytes. Returns len when sent, 0 when the tunnel cannot take it now (the packet
// is dropped), negative when the tunnel failed.
using TunnelMediaPush =
    std::function<int(uint32_t tunnel, uint16_t dstPort, uint16_t srcPort, uint8_t* frame, int len)>;
// Tears down a call whose tunnel failed. Called on the sender thread after the media lock is
// released: it must not stop the TalkBack synchronously (post the work elsewhere).
using TalkBackTeardown = std::function<void(uintptr_t call)>;

// Like udpTalkBackSender, but a call that runs over a tunnel is pushed through it, addressed to
// the camera's talk-back port from the entry's local audio RTP port. A failed push clears the
// entry's call handle (it takes no media any more), asks for the call's teardown and ends the
// sender (-1).
TalkBackSend tunnelTalkBackSender(MediaDirectory& dir, TunnelOfCall tunnelOf, TunnelMediaPush push,
                                  TalkBackTeardown teardown);

class TalkBack {
 public:
  TalkBack() = default;
  ~TalkBack();

  RtpSendQueue& sendQueue() { return sendQueue_; }
  // Capture consumer.
  void pushChunk(CaptureChunk&& chunk);
  // Encodes one chunk into RTP packets on the send queue (the encoder thread's work; tests may
  // call it while no encoder thread runs).
  // Payload types: 8 A-law, 0 mu-law, 18 G.729 (after a G.711 A-law round trip); other
  // types send nothing. Returns the number of packets queued.
  int encodeChunk(const CaptureChunk& chunk);

  // Sets the call's payload type (done by start; tests may encode without threads).
  void setPayloadType(uint8_t pt) { payloadType_ = pt; }
  // Starts the encoder thread (run flag) and the sender thread (talk flag) for a call.
  void start(uintptr_t call, uint8_t payloadType, TalkBackSend send);
  // Clears the run flag, waits for the encoder, empties the queues, clears the talk flag and
  // waits for the sender.
  void stop();
  bool talking() const { return talk_; }
  size_t captureQueueSize();
  // Passes of the encoder and sender loops so far (their wake-ups, for tests).
  uint64_t loopPasses() const { return loopPasses_.load(); }

 private:
  void encoderLoop();
  void senderLoop();
  void stopLocked();  // under controlLock_

  std::atomic<bool> run_{false};  // written under captureLock_ (the encoder's wait reads it)
  std::atomic<bool> talk_{false};
  std::atomic<uintptr_t> call_{0};
  std::atomic<uint8_t> payloadType_{8};
  TalkBackSend send_;
  std::unique_ptr<G729Encoder> g729_;  // encoder thread only
  std::mutex captureLock_;
  std::condition_variable captureCv_;  // a chunk came or the run flag went
  std::deque<CaptureChunk> captureQueue_;
  RtpSendQueue sendQueue_;
  std::atomic<uint64_t> loopPasses_{0};
  std::mutex controlLock_;  // start and stop
  std::thread encoder_, sender_;
  orv::ThreadAffinity encoderThread_;  // encodeChunk (g729_)
};

}  // namespace orv::media
