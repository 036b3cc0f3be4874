// Talk-back switched from several threads at once (a camera's BYE on the SIP worker, its owner
// event on the endpoint worker, the user's talk button on the GUI thread): the encoder and sender
// threads are started and joined by one caller at a time.
#include <gtest/gtest.h>

#include <atomic>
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
