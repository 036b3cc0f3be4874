// The tunnel client against the camera simulator's "/stream.cgi" server, carrying a call: SIP
// both ways and the camera's RTP coming back through the tunnel.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

#include "net/tunnel.h"
#include "net_test_util.h"

// The environment handed to the simulator, so that it sees the same PATH and settings as the test.
// POSIX leaves this declaration to the program.
extern char** environ;

using namespace nettest;

namespace {

constexpr const char* kCamIp = "127.0.0.47";
constexpr uint16_t kCamWeb = 8047;

// Runs one simulator process per test, with a state directory of its own, and starts the tunnel
// service once the simulator is ready.
class Camsim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v python3 >/dev/null && command -v ffmpeg >/dev/null") != 0)
      GTEST_SKIP() << "python3 or ffmpeg missing";
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/orv-tunnel-camsim-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string script = std::string(ORV_SOURCE_DIR) + "/tools/camsim/camsim.py";
    std::vector<std::string> args = {"python3", script, "--ip", kCamIp, "--http-port", std::to_string(kCamWeb),
                                     "--control-port", "7247", "--scan", "off", "--password", "",
                                     "--state-dir", dir_, "--phone", "1047"};
    // The pointers refer to the strings in args, which must stay unchanged until the spawn; the
    // list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ), 0);
    // Ready once it writes its ready file (the first start may make the clip first).
    for (int i = 0; i < 600 && !std::filesystem::exists(dir_ + "/ready"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Reached after at most 600 waits of 100 ms, about a minute.
    ASSERT_TRUE(std::filesystem::exists(dir_ + "/ready")) << "camsim did not start";
    ASSERT_EQ(tunnelStart("127.0.0.1"), 0);
  }
  // Also runs when SetUp() skipped or failed halfway, so the process and the directory are checked
  // before they are cleaned up. The directory goes after waitpid, when the simulator can no longer
  // write to it.
  void TearDown() override {
    tunnelStop();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Stays -1 until the spawn succeeds; kill() with -1 would signal all processes the user may
  // signal, hence the test for a positive value.
  pid_t pid_ = -1;
  std::string dir_;
};

bool pump(const std::function<bool()>& pred, int ms) {
  uint32_t t0 = orv::net::tick();
  while (orv::net::tick() - t0 < static_cast<uint32_t>(ms)) {
    TunnelServerTaskRx();
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The next relayed SIP message on sock whose first line starts with prefix; "" when none came.
std::string awaitSip(int sock, const std::string& prefix, TunnelRelayHeader& rh) {
  // Messages with another first line, such as a provisional response, are read and dropped. Gives
  // up after 8 s; rh belongs to the last datagram read, which on success is the one returned.
  std::string found;
  pump(
      [&] {
        uint8_t b[4096];
        ssize_t n = ::recv(sock, b, sizeof b, MSG_DONTWAIT);
        if (n <= 0 || !tunnelReadRelayHeader(b, static_cast<size_t>(n), rh)) return false;
        std::string text(reinterpret_cast<char*>(b) + 16, static_cast<size_t>(n) - 16);
        if (text.rfind(prefix, 0) == 0) found = text;
        return !found.empty();
      },
      8000);
  return found;
}

std::string header(const std::string& msg, const std::string& name) {
  // Searching with the line break in front keeps "To" from matching inside another header's name.
  // The start of the value is name.size() + 3 further on: two for the break and one for the colon.
  size_t p = msg.find("\r\n" + name + ":");
  if (p == std::string::npos) return "";
  p += name.size() + 3;
  while (msg[p] == ' ') ++p;
  return msg.substr(p, msg.find("\r\n", p) - p);
}

TEST_F(Camsim, CallThroughTunnelCarriesSipAndMedia) {
  uint32_t h = tunnelConnect(nullptr, kCamIp, kCamWeb);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(tunnelAddressText(h), kCamIp);

  uint16_t sipPort = 0, videoPort = 0, audioPort = 0;
  auto sip = udpSocket("127.0.0.1", &sipPort);
  auto video = udpSocket("127.0.0.1", &videoPort);
  auto audio = udpSocket("127.0.0.1", &audioPort);
  tunnelSetSipPort(sipPort);
  // The port after each RTP port is registered too, as by convention RTCP uses it.
  const uint16_t mediaRelay =
      tunnelAddMediaPorts(h, {audioPort, static_cast<uint16_t>(audioPort + 1), videoPort,
                              static_cast<uint16_t>(videoPort + 1)});
  ASSERT_NE(mediaRelay, 0);

  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                          "m=audio " + std::to_string(audioPort) + " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n"
                          "m=video " + std::to_string(videoPort) + " RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n";
  const std::string local = "127.0.0.1:" + std::to_string(sipPort);
  // Method and CSeq together make each branch different. The ACK repeats the INVITE's number 1, as
  // SIP requires, and the BYE takes 2; both carry the tag from the camera's answer, which ties
  // them to the call.
  auto request = [&](const std::string& method, int cseq, const std::string& toTag, const std::string& body) {
    std::string m = method + " sip:1047@" + std::string(kCamIp) + " SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP " + local + ";branch=z9hG4bK" + method + std::to_string(cseq) + "\r\n"
                    "Max-Forwards: 70\r\n"
                    "From: <sip:viewer@127.0.0.1>;tag=tunneltest\r\n"
                    "To: <sip:1047@" + std::string(kCamIp) + ">" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n"
                    "Call-ID: tunnel-camsim-1@127.0.0.1\r\n"
                    "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
                    "Contact: <sip:viewer@" + local + ">\r\n";
    if (!body.empty()) m += "Content-Type: application/sdp\r\n";
    m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return m;
  };

  std::string invite = request("INVITE", 1, "", sdp);
  ASSERT_EQ(tunnelPushSIP(h, 5060, sipPort, invite.data(), static_cast<int>(invite.size())),
            static_cast<int>(invite.size()));
  TunnelRelayHeader rh;
  std::string ok = awaitSip(sip.get(), "SIP/2.0 200", rh);
  ASSERT_FALSE(ok.empty()) << "no 200 OK through the tunnel";
  EXPECT_EQ(rh.handle, h);
  EXPECT_EQ(rh.port, 5060) << "the camera's SIP port";
  std::string to = header(ok, "To");
  std::string toTag = to.substr(to.find("tag=") + 4);

  std::string ack = request("ACK", 1, toTag, "");
  ASSERT_EQ(tunnelPushSIP(h, 5060, sipPort, ack.data(), static_cast<int>(ack.size())), static_cast<int>(ack.size()));

  // The camera's video comes back through the tunnel as plain RTP on our video port.
  int rtp = 0;
  EXPECT_TRUE(pump(
      [&] {
        uint8_t b[2048];
        ssize_t n;
        // Counts datagrams with at least the 12-byte RTP header, version 2 and payload type 96.
        // The mask 0x7F removes the marker bit, so a second byte of 0xE0 also counts: 0xE0 & 0x7F
        // is 96.
        while ((n = ::recv(video.get(), b, sizeof b, MSG_DONTWAIT)) > 0)
          if (n >= 12 && (b[0] & 0xC0) == 0x80 && (b[1] & 0x7F) == 96) ++rtp;
        // Several packets are asked for, to show a running stream and not a single stray datagram.
        return rtp >= 5;
      },
      8000));

  std::string bye = request("BYE", 2, toTag, "");
  ASSERT_EQ(tunnelPushSIP(h, 5060, sipPort, bye.data(), static_cast<int>(bye.size())), static_cast<int>(bye.size()));
  EXPECT_FALSE(awaitSip(sip.get(), "SIP/2.0 200", rh).empty()) << "BYE answered";
  tunnelRelease(h);
  EXPECT_EQ(tunnelNodeCount(), 0);
}

}  // namespace
