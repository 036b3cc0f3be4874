// Call transfer with baresip: baresip as the transferee (our REFER, its new call to a second
// instance of ours, its NOTIFYs) and as the transferor (its REFER, our new call, our NOTIFYs).
#include "peer_harness.h"

using namespace peertest;

namespace {

// A baresip process with its own directory, ports and control connection. The ports are chosen
// when the object is built, so tests can read sipPort at once, but child stays null until start().
// Members are destroyed in reverse order: the control connection, then the process, then the
// directory it uses.
struct BaresipPeer {
  TempDir dir;
  uint16_t sipPort = freeDualPort();
  uint16_t ctrlPort = freeDualPort();
  std::unique_ptr<Child> child;
  BaresipCtrl ctrl;
  // Needs our SIP port, so the StackClient has to exist first. The configuration is written before
  // the launch because baresip reads it from the directory given with -f. True means the control
  // connection is up, not that a call exists.
  bool start(uint16_t ourPort) {
    writeBaresipConfig(dir, sipPort, ctrlPort, "<sip:cam@127.0.0.1>;regint=0;answermode=auto",
                       "\"Orvane\" <sip:1000@127.0.0.1:" + std::to_string(ourPort) + ">");
    child = std::make_unique<Child>(std::vector<std::string>{"stdbuf", "-o0", "-e0", "baresip", "-s", "-f",
                                                             dir.path.string()},
                                    dir.path / "baresip.log");
    return ctrl.connect(ctrlPort);
  }
  std::string log() const { return dir.read("baresip.log"); }
};

TEST(BaresipTransferTest, BaresipIsReferredToOurSecondInstance) {
  if (::access("/usr/bin/baresip", X_OK) != 0) GTEST_SKIP() << "baresip is not installed";
  StackClient us(0, "1000");
  uint16_t targetPort = 0;
  // The second instance reports to the same StackClient, so us.waitEvent() below also sees the
  // call that arrives for 3000.
  SipHandle target = us.addInstance("3000", &targetPort);
  BaresipPeer peer;
  ASSERT_TRUE(peer.start(us.port)) << peer.log();

  SipHandle call = 0;
  ASSERT_EQ(SipCallPlaceSIPUrl(us.inst, &call, "cam", "127.0.0.1", peer.sipPort), 0);
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_CONNECTED)) << peer.log();
  ASSERT_TRUE(peer.ctrl.waitFor("CALL_ESTABLISHED")) << peer.log() << peer.ctrl.received();

  std::string to = "sip:3000@127.0.0.1:" + std::to_string(targetPort);
  ASSERT_EQ(SipCallTransfer(us.inst, call, to.c_str()), 0);
  // baresip calls the target; the target answers.
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_INCOMING)) << peer.log();
  SipHandle in = us.last(SIP_CBKMSG_INCOMING).call;
  // The test itself has to answer: success is awaited only after this, since the transfer cannot
  // complete while the new call is still ringing.
  ASSERT_EQ(SipCallAccept(target, in), 0);
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_TRANSFERRED_SUCCESS)) << peer.log();
  EXPECT_EQ(us.last(SIP_CBKMSG_TRANSFERRED_SUCCESS).code, 200);
  EXPECT_EQ(us.count(SIP_CBKMSG_TRANSFERRED_FAIL), 0);
  EXPECT_TRUE(waitFor([&] { return SipCallGetState(in) == 3; }));
  // The referred call ends; the new one stays.
  SipCallHangup(us.inst, call);
  // Either value counts as ended: 21 while the call is kept to answer a repeated BYE, -11 once it
  // is gone.
  EXPECT_TRUE(waitFor([&] { int s = SipCallGetState(call); return s == 21 || s == -11; }));
  EXPECT_EQ(SipCallGetState(in), 3);
  EXPECT_TRUE(peer.child->running());
}

TEST(BaresipTransferTest, BaresipRefersUsToOurSecondInstance) {
  if (::access("/usr/bin/baresip", X_OK) != 0) GTEST_SKIP() << "baresip is not installed";
  StackClient us(0, "1000");
  // Set before baresip is told to transfer, so the verdict is in place when its REFER arrives.
  us.transferVerdict = SIP_TRANSFER_ACCEPT;
  uint16_t targetPort = 0;
  SipHandle target = us.addInstance("3000", &targetPort);
  BaresipPeer peer;
  ASSERT_TRUE(peer.start(us.port)) << peer.log();

  SipHandle call = 0;
  ASSERT_EQ(SipCallPlaceSIPUrl(us.inst, &call, "cam", "127.0.0.1", peer.sipPort), 0);
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_CONNECTED)) << peer.log();
  ASSERT_TRUE(peer.ctrl.waitFor("CALL_ESTABLISHED")) << peer.log() << peer.ctrl.received();

  peer.ctrl.command("transfer", "sip:3000@127.0.0.1:" + std::to_string(targetPort));
  // A non-empty referTo is the sign that the REFER has arrived; only then are its parts compared
  // with the URI sent, user 3000 and port targetPort.
  ASSERT_TRUE(waitFor([&] { return !us.transferCopy().referTo.empty(); })) << peer.log() << peer.ctrl.received();
  SipTransferInfo info = us.transferCopy();
  EXPECT_EQ(info.user, "3000");
  EXPECT_EQ(info.port, targetPort);
  ASSERT_TRUE(waitFor([&] { return SipCallGetState(call) == 18; }));  // SIP_BEING_XFERED
  SipHandle placed = 0;
  // Takes the referred call as well as the destination, and returns the new call in placed. From
  // here placed is our calling end and in is the target's end of the same call.
  ASSERT_EQ(SipCallPlaceXfered(us.inst, call, &placed, info.user.c_str(), info.host.c_str(), info.port, nullptr), 0);
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_INCOMING)) << peer.log();
  SipHandle in = us.last(SIP_CBKMSG_INCOMING).call;
  ASSERT_EQ(SipCallAccept(target, in), 0);
  ASSERT_TRUE(waitFor([&] { return SipCallGetState(placed) == 3; }));
  // Our NOTIFY with "200 OK" reached baresip, and the referred call ended.
  ASSERT_TRUE(waitFor([&] {
    std::string log = peer.log();
    // Searching from the first NOTIFY skips earlier 200 OK lines in the trace, such as baresip's
    // answer to our INVITE.
    size_t p = log.find("NOTIFY sip:cam");
    return p != std::string::npos && log.find("SIP/2.0 200 OK", p) != std::string::npos;
  })) << peer.log();
  ASSERT_TRUE(peer.ctrl.waitFor("CALL_CLOSED")) << peer.ctrl.received();
  EXPECT_TRUE(waitFor([&] { int s = SipCallGetState(call); return s == 21 || s == -11; }));
  EXPECT_EQ(SipCallGetState(placed), 3);
  EXPECT_TRUE(peer.child->running());
}

}  // namespace
