// Talk-back switched from several threads at once (a camera's BYE on the SIP worker, its owner
// event on the endpoint worker, the user's talk button on the GUI thread): the encoder and sender
// threads are started and joined by one caller at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/talkback.h"

using namespace orv::media;

TEST(TalkBackControl, StartAndStopFromManyThreadsAtOnce) {
  TalkBack talk;
  std::atomic<int> sent{0};
  auto send = [&](uintptr_t, const uint8_t*, size_t) {
    ++sent;
    return 0;
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if ((i + t) % 2 == 0) talk.start(static_cast<uintptr_t>(t + 1), 8, send);
        else talk.stop();
      }
    });
  for (auto& c : callers) c.join();
  // Whatever order the callers ran in, the last one left one consistent state.
  talk.start(9, 8, send);
  EXPECT_TRUE(talk.talking());
  CaptureChunk chunk;
  chunk.pcm.assign(AudioCapture::kChunkBytes, 0);
  talk.pushChunk(std::move(chunk));
  talk.stop();
  EXPECT_FALSE(talk.talking());
  EXPECT_EQ(talk.captureQueueSize(), 0u);
}

// The microphone switched off (and on again) while the capture thread reads its ring: the device
// is not stopped, nor started afresh with the read position reset, in the middle of that read.
// The device holds the read open (up to 300 ms) until the switch has been asked for.
TEST(TalkBackControl, CaptureIsNotSwitchedInTheMiddleOfARead) {
  class SlowReadDevice : public CaptureDevice {
   public:
    bool start(uint8_t*, size_t) override {
      if (reading_) switchedDuringRead = true;
      return true;
    }
    void stop() override {
      if (reading_) switchedDuringRead = true;
      std::lock_guard<std::mutex> g(mu_);
      stopAsked_ = true;
      cv_.notify_all();
    }
    uint32_t captureCursor() const override {
      reading_ = true;
      inRead = true;
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait_for(g, std::chrono::milliseconds(300), [&] { return stopAsked_; });
      reading_ = false;
      return AudioCapture::kChunkBytes;
    }
    bool wait(int) override { return true; }
    std::atomic<bool> switchedDuringRead{false};
    mutable std::atomic<bool> inRead{false};

   private:
    mutable std::atomic<bool> reading_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopAsked_ = false;
  };
  auto owned = std::make_unique<SlowReadDevice>();
  SlowReadDevice* device = owned.get();
  AudioCapture capture(std::move(owned));
  std::atomic<size_t> chunks{0};
  capture.setConsumer([&](CaptureChunk&&) { ++chunks; });
  ASSERT_TRUE(capture.enable());
  std::thread reader([&] { capture.readAvailable(); });
  while (!device->inRead) std::this_thread::yield();
  capture.disable();  // the talk-back ends meanwhile (another thread)...
  capture.enable();   // ...and starts again
  reader.join();
  EXPECT_FALSE(device->switchedDuringRead) << "the device was stopped or restarted during a read";
  EXPECT_EQ(chunks.load(), 1u);
  capture.disable();
}

namespace {
// Waits until pred holds or 5 s have passed.
template <class Pred>
bool waitUntil(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
}  // namespace

// The encoder and sender threads wait on their queues: while nothing is captured they do not
// run at all, a chunk wakes each of them once per unit of work, and a stop ends their waits.
TEST(TalkBackControl, ThreadsWakeOnlyForQueuedWorkAndStopAtOnce) {
  TalkBack talk;
  std::atomic<int> sent{0};
  talk.start(5, 8, [&](uintptr_t, const uint8_t*, size_t) {
    ++sent;
    return 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the quiet interval observed
  EXPECT_EQ(talk.loopPasses(), 0u) << "an idle talk-back thread woke";

  CaptureChunk chunk;
  chunk.pcm.assign(2 * AudioCapture::kChunkBytes, 0);  // two packets
  talk.pushChunk(std::move(chunk));
  ASSERT_TRUE(waitUntil([&] { return sent.load() == 2; }));
  EXPECT_EQ(talk.loopPasses(), 3u) << "one encoder pass and one sender pass per packet";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(talk.loopPasses(), 3u);

  auto stopped = std::async(std::launch::async, [&] { talk.stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(talk.talking());
}

// The capture thread waits for capture to be switched on, then reads at the device's pace; it
// does not tick while capture is off, and its stop ends the device's wait.
TEST(TalkBackControl, CaptureThreadSleepsUntilEnabledAndStopsAtOnce) {
  auto owned = std::make_unique<NullCaptureDevice>();
  NullCaptureDevice* device = owned.get();
  AudioCapture capture(std::move(owned));
  std::atomic<size_t> bytes{0};
  capture.setConsumer([&](CaptureChunk&& c) { bytes += c.pcm.size(); });
  capture.startThread();
  ASSERT_TRUE(waitUntil([&] { return capture.loopPasses() >= 1; }));
  const uint64_t idle = capture.loopPasses();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the quiet interval observed
  EXPECT_EQ(capture.loopPasses(), idle) << "the capture thread woke while capture was off";

  ASSERT_TRUE(capture.enable());
  const std::vector<uint8_t> pcm(AudioCapture::kChunkBytes, 1);
  device->feed(pcm.data(), pcm.size());
  EXPECT_TRUE(waitUntil([&] { return bytes.load() == AudioCapture::kChunkBytes; }));

  auto stopped = std::async(std::launch::async, [&] { capture.stopThread(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  capture.disable();
}
