// Calls with baresip as the far end, over UDP and over TCP: it answers our INVITE (audio and
// video offered), MESSAGE goes both ways, it hangs up one call and we hang up the next.
#include "peer_harness.h"

using namespace peertest;

namespace {

class BaresipTest : public ::testing::TestWithParam<int> {};

TEST_P(BaresipTest, CallsMessagesAndHangupsBothWays) {
  if (::access("/usr/bin/baresip", X_OK) != 0) GTEST_SKIP() << "baresip is not installed";
  const bool tcp = GetParam() == 1;
  StackClient us(GetParam(), "1000");
  TempDir dir;
  uint16_t sipPort = freeDualPort();
  uint16_t ctrlPort = freeDualPort();
  std::string transport = tcp ? ";transport=tcp" : "";
  writeBaresipConfig(dir, sipPort, ctrlPort, "<sip:cam@127.0.0.1" + transport + ">;regint=0;answermode=auto",
                     "\"Orvane\" <sip:1000@127.0.0.1:" + std::to_string(us.port) + transport + ">");
  // Unbuffered output: the test reads what baresip prints while it runs.
  Child baresip({"stdbuf", "-o0", "-e0", "baresip", "-s", "-f", dir.path.string()}, dir.path / "baresip.log");
  BaresipCtrl ctrl;
  ASSERT_TRUE(ctrl.connect(ctrlPort)) << dir.read("baresip.log");

  // 1. We call; baresip answers with audio and video.
  SipHandle call = 0;
  ASSERT_EQ(SipCallPlaceSIPUrl(us.inst, &call, "cam", "127.0.0.1", sipPort), 0);
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_CONNECTED)) << dir.read("baresip.log");
  ASSERT_TRUE(ctrl.waitFor("CALL_ESTABLISHED")) << dir.read("baresip.log") << ctrl.received();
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
