// A flood of junk datagrams at our SIP port (2,000 a second, as a SIP scanner or a broken device
// on the LAN sends) must not hold back a call's signalling: with baresip as the far end, the
// call is set up, a MESSAGE is answered and baresip's BYE ends the call, each within a second.
#include <atomic>
#include <random>

#include "peer_harness.h"

using namespace peertest;

namespace {

// Sends junk datagrams to 127.0.0.1:port at `perSecond`, paced by the clock, until stopped. A
// sender that was not scheduled for a while catches up in a burst, so the count follows the clock.
class JunkFlood {
 public:
  JunkFlood(uint16_t port, int perSecond) : perSecond_(perSecond) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(port);
    thread_ = std::thread([this, perSecond] { run(perSecond); });
  }
  ~JunkFlood() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  long sent() const { return sent_.load(); }
  // Datagrams due since the first one went out.
  double due() const {
    const auto t0 = started_.load();
    if (t0 == 0) return 0;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<double>(now - t0) / 1e9 * static_cast<double>(perSecond_);
  }
  // Waits until the sender is under way, so that the measured signalling overlaps the flood.
  bool waitRunning(long count, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (sent_.load() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  void run(int perSecond) {
    std::mt19937 rng(7);
    const auto period = std::chrono::nanoseconds(1000000000L / perSecond);
    auto next = std::chrono::steady_clock::now();
    started_ = next.time_since_epoch().count();
    char junk[200];
    while (!stop_) {
      // Text that is no SIP message: it reaches the parser and is dropped there.
      const size_t n = 20 + rng() % 180;
      for (size_t i = 0; i < n; ++i) junk[i] = static_cast<char>('A' + rng() % 26);
      ::sendto(fd_, junk, n, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
      sent_.fetch_add(1);
      next += period;
      std::this_thread::sleep_until(next);  // pacing of the sender, not a wait for a result
    }
  }
  int perSecond_;
  std::atomic<std::chrono::steady_clock::rep> started_{0};
  int fd_ = -1;
  sockaddr_in to_{};
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

TEST(SipFloodTest, MessageAndByeGetThroughAJunkFlood) {
  if (::access("/usr/bin/baresip", X_OK) != 0) GTEST_SKIP() << "baresip is not installed";
  StackClient us(0, "1000");
  TempDir dir;
  const uint16_t sipPort = freeDualPort();
  const uint16_t ctrlPort = freeDualPort();
  writeBaresipConfig(dir, sipPort, ctrlPort, "<sip:cam@127.0.0.1>;regint=0;answermode=auto",
                     "\"Orvane\" <sip:1000@127.0.0.1:" + std::to_string(us.port) + ">");
  Child baresip({"stdbuf", "-o0", "-e0", "baresip", "-f", dir.path.string()}, dir.path / "baresip.log");
  BaresipCtrl ctrl;
  ASSERT_TRUE(ctrl.connect(ctrlPort)) << dir.read("baresip.log");

  JunkFlood flood(us.port, 2000);
  ASSERT_TRUE(flood.waitRunning(200, std::chrono::milliseconds(5000)));
  auto elapsedMs = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  };

  SipHandle call = 0;
  ASSERT_EQ(SipCallPlaceSIPUrl(us.inst, &call, "cam", "127.0.0.1", sipPort), 0);
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_CONNECTED, 1, 3000)) << dir.read("baresip.log");
  ASSERT_TRUE(ctrl.waitFor("CALL_ESTABLISHED")) << dir.read("baresip.log") << ctrl.received();

  auto t = std::chrono::steady_clock::now();
  SipHandle c = call;
  ASSERT_EQ(SipCallPlaceIM(us.inst, &c, nullptr, nullptr, 0, "QD7210.Query.color", "text/plain"), 0);
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_IM_RSP, 1, 3000));
  EXPECT_EQ(us.last(SIP_CBKMSG_IM_RSP).code, 200);
  EXPECT_LT(elapsedMs(t), 1000) << "MESSAGE answered late under the flood";

  t = std::chrono::steady_clock::now();
  ctrl.command("hangup");
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_DISCONNECTED, 1, 3000));
  EXPECT_EQ(us.last(SIP_CBKMSG_DISCONNECTED).text, "Bye");
  EXPECT_LT(elapsedMs(t), 1000) << "BYE reached us late under the flood";

  // The flood really ran at its rate meanwhile (a sender starved by a loaded machine catches up
  // in bursts, which only makes the flood harsher).
  EXPECT_GE(static_cast<double>(flood.sent()), 0.5 * flood.due());
  EXPECT_TRUE(baresip.running());
}

}  // namespace
