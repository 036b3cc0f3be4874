/*
 * Carries the operator's voice to a camera. AudioCapture reads whole chunks from the device's ring
 * buffer and gives them to a consumer; TalkBack queues chunks through pushChunk, encodes them on
 * one thread and sends the RTP packets on another. The send function given to start decides the
 * route, and the two factories here make one for UDP and one for a tunnel that falls back to UDP.
 * A negative result from it ends the sender thread.
 */
#include "media/talkback.h"

#include <chrono>
#include <cstring>

#include "media/g711.h"
#include "media/g729.h"
#include "media/media_log.h"
#include "platform/thread.h"

namespace orv::media {
namespace {
uint64_t wallMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}
}  // namespace

AudioCapture::AudioCapture(std::unique_ptr<CaptureDevice> device, WallClock clock)
    : device_(std::move(device)), clock_(clock ? std::move(clock) : WallClock(wallMs)),
      ring_(new uint8_t[kBufferBytes]()) {
  resetReference();
}

AudioCapture::~AudioCapture() {
  stopThread();
  disable();
}

void AudioCapture::setConsumer(Consumer c) {
  std::lock_guard g(consumerLock_);
  consumer_ = std::move(c);
}

// Timestamps count from two seconds before the reset, which leaves room to subtract a chunk's own
// length: 960 bytes (60 ms) read right after a reset get 1940.
void AudioCapture::resetReference() { referenceMs_ = clock_() - 2000; }

// Calling it while active succeeds without moving the read position. The position is reset before
// the device starts, since the device then fills the ring from its beginning.
bool AudioCapture::enable() {
  {
    std::lock_guard g(stateLock_);
    if (active_) return true;
    readPos_ = 0;
    if (!device_ || !device_->start(ring_.get(), kBufferBytes)) return false;
    active_ = true;
  }
  wakeThread();
  return true;
}

void AudioCapture::wakeThread() {
  { std::lock_guard g(wakeLock_); }  // a thread between its check and its wait is waiting now
  wake_.notify_all();
}

void AudioCapture::disable() {
  std::lock_guard g(stateLock_);
  if (!active_) return;
  device_->stop();
  active_ = false;
}

// Must run on the thread bound as reader. The consumer is called after stateLock_ is released, so
// a slow one does not hold up enable or disable; it still runs under consumerLock_ and so must not
// call setConsumer.
size_t AudioCapture::readAvailable() {
  reader_.check("AudioCapture::readAvailable");
  CaptureChunk chunk;
  uint32_t avail = 0;
  {
    // The device is not stopped (nor started afresh, resetting the read position) while the
    // ring is read.
    std::lock_guard g(stateLock_);
    if (!active_) return 0;
    avail = takeAvailable(chunk);
  }
  if (avail == 0) return 0;
  std::lock_guard g(consumerLock_);
  if (consumer_) consumer_(std::move(chunk));
  return avail;
}

uint32_t AudioCapture::takeAvailable(CaptureChunk& chunk) {
  const uint32_t cursor = device_->captureCursor();
  // Adding the buffer size keeps the unsigned difference right after the cursor has wrapped: with
  // a 9600-byte ring, cursor 960 and read position 8640 give 1920. Equal positions count as empty.
  uint32_t avail = (cursor + kBufferBytes - readPos_) % kBufferBytes;
  // An incomplete chunk is left in the ring for the next read.
  avail -= avail % kChunkBytes;
  if (avail == 0) return 0;
  chunk.pcm.resize(avail);
  // Data that runs over the end of the ring is copied in two parts; without a wrap the second part
  // is empty.
  const uint32_t first = std::min(avail, kBufferBytes - readPos_);
  std::memcpy(chunk.pcm.data(), ring_.get() + readPos_, first);
  std::memcpy(chunk.pcm.data() + first, ring_.get(), avail - first);
  readPos_ = (readPos_ + avail) % kBufferBytes;
  // The timestamp marks the start of the chunk, so its playing time is taken off; 16000 bytes are
  // one second of 16-bit mono at 8 kHz.
  chunk.timestamp = static_cast<uint32_t>(clock_() - referenceMs_ - avail * 1000 / 16000);
  return avail;
}

void AudioCapture::startThread() {
  if (running_) return;
  stop_ = false;
  running_ = true;
  reader_.release();
  thread_ = std::thread([this] { run(); });
}

// The flag is set before both wake-ups, so the thread sees it whether it was waiting for enable or
// for the device. The reader binding is released only after the join, when no thread reads any
// more.
void AudioCapture::stopThread() {
  stop_ = true;
  wakeThread();
  if (device_) device_->interruptWait();
  if (thread_.joinable()) thread_.join();
  reader_.release();
  running_ = false;
}

void AudioCapture::run() {
  orv::nameThisThread("talk-capture");
  reader_.bindToCurrent();
  while (!stop_) {
    ++loopPasses_;
    if (!active_) {
      std::unique_lock g(wakeLock_);
      wake_.wait(g, [this] { return stop_ || active_; });
      continue;
    }
    // The device's notification every 60 ms paces the reads (at most 150 ms apart).
    device_->wait(150);
    readAvailable();
  }
}

// The returned function keeps a reference to dir, which must outlive it. It gives -1 when no
// session has the call, and 0 once one is found, even if the datagram could not be sent: a lost
// voice packet is no reason to stop talking.
TalkBackSend udpTalkBackSender(MediaDirectory& dir) {
  return [&dir](uintptr_t call, const uint8_t* packet, size_t len) {
    std::lock_guard g(dir.tableLock());
    int result = -1;
    dir.forEachSession([&](int, MediaSession& s) {
      if (result == 0 || call == 0 || s.callHandle != call) return;
      // To where the camera's sound comes from (symmetric RTP through a NAT).
      std::string address;
      uint16_t port = 0;
      if (s.destination(MediaSocket::AudioRtp, &address, &port)) s.audioRtp.sendTo(packet, len, address, port);
      result = 0;
    });
    return result;
  };
}

TalkBackSend tunnelTalkBackSender(MediaDirectory& dir, TunnelOfCall tunnelOf, TunnelMediaPush push,
                                  TalkBackTeardown teardown) {
  return [&dir, tunnelOf = std::move(tunnelOf), push = std::move(push), teardown = std::move(teardown),
          frame = std::vector<uint8_t>()](uintptr_t call, const uint8_t* packet, size_t len) mutable {
    if (call == 0) return -1;
    const uint32_t tunnel = tunnelOf ? tunnelOf(call) : 0;
    int result = -1;
    bool failed = false;
    {
      std::lock_guard g(dir.tableLock());
      dir.forEachSession([&](int, MediaSession& s) {
        if (result == 0 || failed || s.callHandle != call) return;
        // Without a tunnel for this call the packet goes out by UDP, as in udpTalkBackSender.
        if (tunnel == 0 || !push) {
          std::string address;
          uint16_t port = 0;
          if (s.destination(MediaSocket::AudioRtp, &address, &port)) s.audioRtp.sendTo(packet, len, address, port);
          result = 0;
          return;
        }
        // Leaves eight bytes free before the packet; the length given to push does not count them.
        // The buffer lives in the closure, so later packets reuse its memory.
        frame.resize(8 + len);
        std::memcpy(frame.data() + 8, packet, len);
        if (push(tunnel, s.remoteAudioPort, s.localAudioPort, frame.data(), static_cast<int>(len)) < 0) {
          mediaLog("talk-back: tunnel push failed, ending the call\n");
          // With the handle cleared under the table lock, further packets for this call find no
          // session.
          s.callHandle = 0;
          failed = true;
          return;
        }
        result = 0;
      });
    }
    // Called after the table lock is released, so the teardown may take that lock itself.
    if (failed && teardown) teardown(call);
    return result;
  };
}

TalkBack::~TalkBack() { stop(); }

void TalkBack::pushChunk(CaptureChunk&& chunk) {
  std::lock_guard g(captureLock_);
  captureQueue_.push_back(std::move(chunk));
  captureCv_.notify_one();
}

size_t TalkBack::captureQueueSize() {
  std::lock_guard g(captureLock_);
  return captureQueue_.size();
}

// Makes one packet per 480 samples (60 ms) and ignores a shorter tail. Handles payload types 0
// (mu-law), 8 (A-law) and 18 (G.729); another type gives no packets.
int TalkBack::encodeChunk(const CaptureChunk& chunk) {
  encoderThread_.check("TalkBack::encodeChunk");
  const uint8_t pt = payloadType_;
  if (pt != 0 && pt != 8 && pt != 18) return 0;
  int packets = 0;
  for (size_t off = 0; off + AudioCapture::kChunkBytes <= chunk.pcm.size(); off += AudioCapture::kChunkBytes) {
    int16_t pcm[480];
    std::memcpy(pcm, chunk.pcm.data() + off, sizeof pcm);
    uint8_t out[480];
    size_t len = 0;
    if (pt == 8) {
      alawEncode(pcm, 480, out);
      len = 480;
    } else if (pt == 0) {
      ulawEncode(pcm, 480, out);
      len = 480;
    } else {
      uint8_t law[480];
      alawEncode(pcm, 480, law);
      alawDecode(law, 480, pcm);
      // Kept from chunk to chunk because G.729 coding depends on earlier frames; start drops it so
      // a new call begins afresh.
      if (!g729_) g729_ = std::make_unique<G729Encoder>();
      // Six frames of 10 ms at 10 bytes each make the 60-byte payload.
      for (int f = 0; f < 6; ++f) g729_->encodeFrame(pcm + f * kG729FrameSamples, out + f * kG729FrameBytes);
      len = 60;
    }
    sendQueue_.push(true, pt, chunk.timestamp, out, len);
    ++packets;
  }
  return packets;
}

void TalkBack::start(uintptr_t call, uint8_t payloadType, TalkBackSend send) {
  std::lock_guard<std::mutex> control(controlLock_);
  // The previous run is ended first, so the fields below are set while neither thread exists.
  stopLocked();
  call_ = call;
  payloadType_ = payloadType;
  send_ = std::move(send);
  g729_.reset();
  run_ = true;
  talk_ = true;
  sendQueue_.openWaits();
  encoderThread_.release();
  encoder_ = std::thread([this] { encoderLoop(); });
  sender_ = std::thread([this] { senderLoop(); });
}

void TalkBack::stop() {
  std::lock_guard<std::mutex> control(controlLock_);
  stopLocked();
}

// The encoder is joined before the send queue is cleared, so it cannot add packets afterwards;
// only then is the sender released and joined. run_ changes under captureLock_ so that the encoder
// cannot miss the wake-up between its check and its wait. Neither thread may call this, since it
// would join itself; that includes the send function.
void TalkBack::stopLocked() {
  {
    std::lock_guard g(captureLock_);
    run_ = false;
    captureCv_.notify_all();
  }
  if (encoder_.joinable()) encoder_.join();
  encoderThread_.release();
  {
    std::lock_guard g(captureLock_);
    captureQueue_.clear();
  }
  sendQueue_.clear();
  talk_ = false;
  sendQueue_.closeWaits();
  if (sender_.joinable()) sender_.join();
}

void TalkBack::encoderLoop() {
  orv::nameThisThread("talk-encode");
  encoderThread_.bindToCurrent();
  for (;;) {
    CaptureChunk chunk;
    {
      std::unique_lock g(captureLock_);
      captureCv_.wait(g, [this] { return !run_ || (talk_ && !captureQueue_.empty()); });
      ++loopPasses_;
      // Chunks still queued at a stop are not encoded; stopLocked discards them.
      if (!run_) break;
      chunk = std::move(captureQueue_.front());
      captureQueue_.pop_front();
    }
    encodeChunk(chunk);
  }
}

void TalkBack::senderLoop() {
  orv::nameThisThread("talk-send");
  std::vector<uint8_t> packet;
  while (sendQueue_.waitPop(packet)) {
    ++loopPasses_;
    if (packet.size() >= 10 && send_ && send_(call_, packet.data(), packet.size()) < 0) break;
  }
}

}  // namespace orv::media
