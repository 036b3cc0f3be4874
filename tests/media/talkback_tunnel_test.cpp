#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "media/talkback.h"

namespace orv::media {
namespace {

struct Pushed {
  uint32_t tunnel;
  uint16_t dst, src;
  std::vector<uint8_t> frame;
};

// Records every push and answers with a fixed result; counts teardowns.
struct FakeTunnel {
  std::mutex lock;
  std::vector<Pushed> pushed;
  std::vector<uintptr_t> torn;
  static constexpr int kSent = 1 << 20;
  int result = kSent;  // kSent: answer len

  TalkBackSend sender(MediaDirectory& dir, uint32_t tunnelOfCall77) {
    return tunnelTalkBackSender(
        dir, [tunnelOfCall77](uintptr_t call) { return call == 77 ? tunnelOfCall77 : 0u; },
        [this](uint32_t t, uint16_t dst, uint16_t src, uint8_t* frame, int len) {
          std::lock_guard g(lock);
          pushed.push_back({t, dst, src, std::vector<uint8_t>(frame, frame + 8 + len)});
          return result == kSent ? len : result;
        },
        [this](uintptr_t call) {
          std::lock_guard g(lock);
          torn.push_back(call);
        });
  }
};

void addCall(MediaTable& table, int index, uintptr_t call) {
  std::lock_guard g(table.tableLock());
  MediaSession& s = table.use(index);
  s.callHandle = call;
  s.localAudioPort = 6752;
  s.remoteAudioPort = 5010;
  s.mediaAddress = "127.0.0.1";
}

// The push's answer decides: sent or busy keep the call, any failure clears the entry, asks for
// the teardown once and ends the sender.
TEST(TunnelTalkBack, PushAnswerDecidesWhetherTheCallLives) {
  struct Case {
    int pushResult;
    int expectSend;
    bool tornDown;
  };
  // Sent, not writable now (dropped), unknown handle, socket error, short send.
  const Case all[] = {
      {FakeTunnel::kSent, 0, false}, {0, 0, false}, {-1, -1, true}, {-2, -1, true}, {-3, -1, true}};
  for (const Case& c : all) {
    SCOPED_TRACE(c.pushResult);
    MediaTable table;
    addCall(table, 2, 77);
    FakeTunnel fake;
    fake.result = c.pushResult;
    TalkBackSend send = fake.sender(table, 5);
    const uint8_t packet[14] = {0x80, 8, 0, 1, 0, 0, 0, 9, 0, 0, 0x1c, 0x2a, 0x55, 0xd5};
    EXPECT_EQ(c.expectSend, send(77, packet, sizeof packet));
    ASSERT_EQ(1u, fake.pushed.size());
    EXPECT_EQ(5u, fake.pushed[0].tunnel);
    EXPECT_EQ(5010, fake.pushed[0].dst);  // the camera's talk-back port
    EXPECT_EQ(6752, fake.pushed[0].src);  // the entry's local audio RTP port
    ASSERT_EQ(8u + sizeof packet, fake.pushed[0].frame.size());
    EXPECT_EQ(std::vector<uint8_t>(packet, packet + sizeof packet),
              std::vector<uint8_t>(fake.pushed[0].frame.begin() + 8, fake.pushed[0].frame.end()));
    {
      std::lock_guard g(table.tableLock());
      EXPECT_EQ(c.tornDown ? 0u : 77u, table.session(2)->callHandle);
    }
    EXPECT_EQ(c.tornDown ? std::vector<uintptr_t>{77} : std::vector<uintptr_t>{}, fake.torn);
    // Once cleared, the entry is no longer the call's: nothing more is pushed.
    send(77, packet, sizeof packet);
    EXPECT_EQ(c.tornDown ? 1u : 2u, fake.pushed.size());
  }
}

// A call that is not on a tunnel never reaches the push; a call without an entry ends the sender.
TEST(TunnelTalkBack, OnlyTunnelCallsArePushed) {
  MediaTable table;
  addCall(table, 0, 78);
  FakeTunnel fake;
  TalkBackSend send = fake.sender(table, 5);
  const uint8_t packet[12] = {0x80, 8};
  EXPECT_EQ(0, send(78, packet, sizeof packet));
  EXPECT_EQ(-1, send(79, packet, sizeof packet));
  EXPECT_TRUE(fake.pushed.empty());
  EXPECT_TRUE(fake.torn.empty());
}

// With the threads running, the first failed push stops the sender: the rest of the chunk's
// packets are never pushed and the call is torn down once.
TEST(TunnelTalkBack, SenderThreadStopsAtTheFirstFailedPush) {
  MediaTable table;
  addCall(table, 1, 77);
  FakeTunnel fake;
  fake.result = -2;
  TalkBack tb;
  tb.start(77, 8, fake.sender(table, 9));
  tb.pushChunk(CaptureChunk{std::vector<uint8_t>(3 * 960, 0), 2000});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard g(fake.lock);
      if (!fake.torn.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard g(fake.lock);
    EXPECT_EQ(1u, fake.pushed.size());
    EXPECT_EQ(std::vector<uintptr_t>{77}, fake.torn);
    EXPECT_EQ(8u + 12 + 480, fake.pushed[0].frame.size());
  }
  tb.stop();
  EXPECT_FALSE(tb.talking());
}

}  // namespace
}  // namespace orv::media
