// Calls with baresip as the far end, over UDP and over TCP: it answers our INVITE (audio and
// video offered), MESSAGE goes both ways, it hangs up one call and we hang up the next.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cmath>

#include "peer_harness.h"

using namespace peertest;

namespace {

// baresip's ctrl_tcp interface: JSON commands in netstrings.
class BaresipCtrl {
 public:
  bool connect(uint16_t port) {
    for (int i = 0; i < 100; ++i) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~BaresipCtrl() {
    if (fd_ >= 0) ::close(fd_);
  }
  void command(const std::string& cmd, const std::string& params = "") {
    std::string json = "{\"command\":\"" + cmd + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
    std::string ns = std::to_string(json.size()) + ":" + json + ",";
    ASSERT_EQ(::send(fd_, ns.data(), ns.size(), 0), static_cast<ssize_t>(ns.size()));
  }
  // Everything received so far (events and responses).
  std::string received() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      log_.append(buf, static_cast<size_t>(n));
    }
    return log_;
  }
  bool waitFor(const std::string& text, int ms = 8000) {
    return peertest::waitFor([&] { return received().find(text) != std::string::npos; }, ms);
  }
  size_t occurrences(const std::string& text) {
    std::string all = received();
    size_t n = 0;
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  std::string log_;
};

// Ten seconds of an 8 kHz, 16-bit mono 440 Hz tone for baresip's file audio source.
void writeTone(const fs::path& path) {
  const uint32_t rate = 8000, samples = rate * 10, bytes = samples * 2;
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(bytes);
  for (uint32_t i = 0; i < samples; ++i)
    u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate))));
}

class BaresipTest : public ::testing::TestWithParam<int> {};

TEST_P(BaresipTest, CallsMessagesAndHangupsBothWays) {
  if (::access("/usr/bin/baresip", X_OK) != 0) GTEST_SKIP() << "baresip is not installed";
  const bool tcp = GetParam() == 1;
  StackClient us(GetParam(), "1000");
  TempDir dir;
  uint16_t sipPort = siptest::freePort();
  uint16_t ctrlPort = siptest::freePort();
  std::string transport = tcp ? ";transport=tcp" : "";
  dir.write("config",
            "poll_method poll\n"
            "sip_listen 127.0.0.1:" + std::to_string(sipPort) + "\n"
            "audio_player aufile," + (dir.path / "play.wav").string() + "\n"
            "audio_source aufile," + (dir.path / "tone.wav").string() + "\n"
            "audio_alert aufile," + (dir.path / "alert.wav").string() + "\n"
            "video_source fakevideo,nil\nvideo_display fakevideo,nil\n"
            "module_path /usr/lib/baresip/modules\n"
            "module g711.so\nmodule ausine.so\nmodule aufile.so\nmodule fakevideo.so\nmodule vp8.so\n"
            "module_app account.so\nmodule_app contact.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
            "ctrl_tcp_listen 127.0.0.1:" + std::to_string(ctrlPort) + "\n");
  writeTone(dir.path / "tone.wav");
  dir.write("accounts", "<sip:cam@127.0.0.1" + transport + ">;regint=0;answermode=auto\n");
  dir.write("contacts", "\"Orvane\" <sip:1000@127.0.0.1:" + std::to_string(us.port) + transport + ">\n");
  // Unbuffered output: the test reads what baresip prints while it runs.
  Child baresip({"stdbuf", "-o0", "-e0", "baresip", "-s", "-f", dir.path.string()}, dir.path / "baresip.log");
  BaresipCtrl ctrl;
  ASSERT_TRUE(ctrl.connect(ctrlPort)) << dir.read("baresip.log");

  // 1. We call; baresip answers with audio and video.
  SipHandle call = 0;
  ASSERT_EQ(SipCallPlaceSIPUrl(us.inst, &call, "cam", "127.0.0.1", sipPort), 0);
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_CONNECTED)) << dir.read("baresip.log");
  ASSERT_TRUE(ctrl.waitFor("CALL_ESTABLISHED"));
  auto chosen = us.chosenCopy();
  EXPECT_NE(std::find(chosen.begin(), chosen.end(), "audio PCMU"), chosen.end());
  EXPECT_NE(std::find(chosen.begin(), chosen.end(), "video VP8"), chosen.end());

  // 2. MESSAGE from us inside the call, and from baresip to us.
  SipHandle c = call;
  ASSERT_EQ(SipCallPlaceIM(us.inst, &c, nullptr, nullptr, 0, "QD7210.Query.color", "text/plain"), 0);
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_IM_RSP));
  EXPECT_EQ(us.last(SIP_CBKMSG_IM_RSP).code, 200);
  // baresip's SIP trace (-s) shows the request as it arrived.
  ASSERT_TRUE(waitFor([&] {
    std::string log = dir.read("baresip.log");
    size_t p = log.find("MESSAGE sip:cam");
    return p != std::string::npos && log.find("QD7210.Query.color", p) != std::string::npos;
  })) << dir.read("baresip.log");
  ctrl.command("message", "QD7210.Reply.Q.color");
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_SIP_MESSAGE)) << dir.read("baresip.log");
  EXPECT_EQ(us.last(SIP_CBKMSG_SIP_MESSAGE).text, "QD7210.Reply.Q.color");

  // 3. baresip hangs up.
  ctrl.command("hangup");
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_DISCONNECTED));
  EXPECT_EQ(us.last(SIP_CBKMSG_DISCONNECTED).text, "Bye");
  // Ended: kept 32 s in SIP_TERMINATING to answer a repeated BYE, then destroyed.
  ASSERT_TRUE(waitFor([&] { int s = SipCallGetState(call); return s == 21 || s == -11; }, 3000));

  // 4. A second call that we hang up.
  SipHandle call2 = 0;
  ASSERT_EQ(SipCallPlaceSIPUrl(us.inst, &call2, "cam", "127.0.0.1", sipPort), 0);
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_CONNECTED, 2));
  ASSERT_TRUE(waitFor([&] { return ctrl.occurrences("CALL_ESTABLISHED") >= 2; }));
  ASSERT_EQ(SipCallHangup(us.inst, call2), 0);
  ASSERT_TRUE(waitFor([&] { return ctrl.occurrences("CALL_CLOSED") >= 2; })) << ctrl.received();
  ASSERT_TRUE(waitFor([&] { return SipCallGetState(call2) == -11; }, 3000));
  EXPECT_EQ(us.count(SIP_CBKMSG_REJECT), 0);
  std::string via = std::string(tcp ? "SIP/2.0/TCP" : "SIP/2.0/UDP") + " 127.0.0.1:" + std::to_string(us.port);
  EXPECT_NE(dir.read("baresip.log").find(via), std::string::npos) << "requests went over " << via;
  EXPECT_TRUE(baresip.running());
}

INSTANTIATE_TEST_SUITE_P(Transports, BaresipTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? std::string("Tcp") : std::string("Udp"); });

}  // namespace
