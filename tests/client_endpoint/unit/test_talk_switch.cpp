// The talk-back switch without a stack or sound devices: whose owner event means this client,
// and what the application and the session hear of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/camera/endpoint/talk_switch.h"
#include "media/talkback.h"
#include "unit_fixtures.h"

using namespace orv;
using namespace orv::camera;

namespace {

using unittest::NoCalls;

}  // namespace

TEST(TalkSwitch, OwnerIsThisClientOnlyByItsUserName) {
  struct Case {
    const char* userName;
    const char* owner;
    bool ours;
  };
  const Case cases[] = {
      {"9000", "9000@127.0.2.20", true},
      {"9000", "9000", true},
      {"9000", "90001@127.0.2.20", false},
      {"9000", "900@127.0.2.20", false},
      {"9000", "", false},
      {"", "@127.0.2.20", false},  // an owner without a user is nobody, not a client without a name
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.userName) + " / " + c.owner);
    client::CameraTable table;
    media::MediaTable media;
    NoCalls calls;
    SessionList sessions{calls};
    std::vector<std::tuple<int, int, bool>> states;
    std::vector<int> attentionOver;
    TalkSwitch::Link link;
    link.sendCommand = [](int, const char*) { return false; };
    link.talkState = [&](int index, int call, bool on) { states.emplace_back(index, call, on); };
    link.attentionOver = [&](int call) { attentionOver.push_back(call); };
    link.tunnelOf = [](uintptr_t) { return 0u; };
    link.tunnelFailed = [](uintptr_t) {};
    link.userName = [&] { return std::string(c.userName); };
    TalkSwitch talk{table, media, sessions, link};

    client::CameraBookFields f;
    f.phone = "1001";
    f.ip = "127.0.2.21";
    const int index = table.add(f).index;
    sessions.at(index)->callPlaced(7);
    sessions.at(index)->setTalking(!c.ours);

    talk.ownerChanged(index, c.owner);
    EXPECT_EQ(attentionOver, std::vector<int>{7});
    EXPECT_EQ(states, (std::vector<std::tuple<int, int, bool>>{{index, 7, c.ours}}));
    EXPECT_EQ(sessions.at(index)->talking(), c.ours);
    EXPECT_EQ(talk.talking(), TalkSwitch::kNone) << "without sound devices nothing is sent";
  }
}

// A camera's call ends (SIP worker), or the camera names another talk-back owner (endpoint
// worker), while the window is switching talk-back on for it: whichever comes second acts on
// what the first did, so the camera does not go on hearing the microphone. The second one is
// started from inside the switch's StartAud command and given up to 300 ms to finish first.
TEST(TalkSwitch, CallEndOrOtherOwnerDuringTheToggleStopsTheSending) {
  struct Case {
    const char* what;
    std::function<void(TalkSwitch&, int index)> act;
  };
  const Case cases[] = {
      {"the call ends", [](TalkSwitch& t, int index) { t.stopFor(index); }},
      {"another owner", [](TalkSwitch& t, int index) { t.ownerChanged(index, "8000@127.0.2.2"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client::CameraTable table;
    media::MediaTable media;
    NoCalls calls;
    SessionList sessions{calls};
    TalkSwitch* self = nullptr;
    int index = -1;
    std::thread meanwhile;
    std::mutex mu;
    std::condition_variable cv;
    bool acted = false;
    TalkSwitch::Link link;
    link.sendCommand = [&](int, const char* text) {
      if (std::string(text) != "QD7210.StartAud" || meanwhile.joinable()) return true;
      meanwhile = std::thread([&] {
        c.act(*self, index);
        std::lock_guard<std::mutex> g(mu);
        acted = true;
        cv.notify_all();
      });
      std::unique_lock<std::mutex> g(mu);
      cv.wait_for(g, std::chrono::milliseconds(300), [&] { return acted; });
      return true;
    };
    link.talkState = [](int, int, bool) {};
    link.attentionOver = [](int) {};
    link.tunnelOf = [](uintptr_t) { return 0u; };
    link.tunnelFailed = [](uintptr_t) {};
    link.userName = [] { return std::string("9000"); };
    TalkSwitch talk{table, media, sessions, link};
    self = &talk;
    media::AudioCapture capture(std::make_unique<media::NullCaptureDevice>());
    media::TalkBack sender;
    talk.setDevices(&sender, &capture);
    client::CameraBookFields f;
    f.phone = "1001";
    f.ip = "127.0.2.40";
    index = table.add(f).index;
    sessions.at(index)->callPlaced(71);
    media.use(index).talkBackPayloadType = 8;

    EXPECT_EQ(talk.toggle(index), 0);
    ASSERT_TRUE(meanwhile.joinable());
    meanwhile.join();
    EXPECT_EQ(talk.talking(), TalkSwitch::kNone);
    EXPECT_FALSE(sender.talking()) << "the sender still runs for the camera";
    EXPECT_FALSE(capture.active()) << "the microphone is still on";
    talk.stopAny();
  }
}

// The window's toggles, the cameras' owner events (endpoint worker) and calls ending (SIP worker)
// at once, with real talk-back threads and capture: whatever the order, the switch ends in one
// state, where the sender and the microphone run exactly when a camera is talking, and the
// capture never reads its ring while the device is stopped or started afresh.
// (scripts/test-tsan runs this suite too.)
TEST(TalkSwitch, ConcurrentTogglesOwnerEventsAndCallEndsLeaveOneState) {
  client::CameraTable table;
  media::MediaTable media;
  NoCalls calls;
  SessionList sessions{calls};
  std::atomic<int> commands{0};
  TalkSwitch::Link link;
  link.sendCommand = [&](int, const char*) {
    ++commands;
    return true;
  };
  link.talkState = [](int, int, bool) {};
  link.attentionOver = [](int) {};
  link.tunnelOf = [](uintptr_t) { return 0u; };
  link.tunnelFailed = [](uintptr_t) {};
  link.userName = [] { return std::string("9000"); };
  TalkSwitch talk{table, media, sessions, link};

  auto device = std::make_unique<media::NullCaptureDevice>();
  media::NullCaptureDevice* mic = device.get();
  media::AudioCapture capture(std::move(device));
  media::TalkBack sender;
  capture.setConsumer([&sender](media::CaptureChunk&& c) { sender.pushChunk(std::move(c)); });
  capture.startThread();
  talk.setDevices(&sender, &capture);

  int index[2];
  for (int i = 0; i < 2; ++i) {
    client::CameraBookFields f;
    f.phone = "100" + std::to_string(i);
    f.ip = "127.0.2." + std::to_string(30 + i);
    index[i] = table.add(f).index;
    sessions.at(index[i])->callPlaced(70 + i);
    media.use(index[i]).talkBackPayloadType = 8;
  }

  constexpr int kRounds = 200;
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    std::vector<uint8_t> pcm(media::AudioCapture::kChunkBytes, 0x55);
    while (feeding) {
      mic->feed(pcm.data(), pcm.size());
      // A microphone's pace (60 ms of sound per 960 bytes, here faster): the reader keeps up.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread window([&] {
    for (int r = 0; r < kRounds; ++r) talk.toggle(index[r % 2]);
  });
  std::thread owners([&] {
    for (int r = 0; r < kRounds; ++r) talk.ownerChanged(index[(r / 2) % 2], r % 2 ? "9000@127.0.2.1" : "8000@127.0.2.2");
  });
  std::thread callEnds([&] {
    for (int r = 0; r < kRounds; ++r) talk.stopFor(index[r % 2]);
  });
  window.join();
  owners.join();
  callEnds.join();
  feeding = false;
  feeder.join();

  EXPECT_GT(commands.load(), 0);
  const bool talking = talk.talking() != TalkSwitch::kNone;
  EXPECT_EQ(sender.talking(), talking) << "the sender runs exactly when a camera is talking";
  EXPECT_EQ(capture.active(), talking) << "so does the microphone";
  talk.stopAny();
  EXPECT_EQ(talk.talking(), TalkSwitch::kNone);
  EXPECT_FALSE(sender.talking());
  EXPECT_FALSE(capture.active());
  capture.stopThread();
}
