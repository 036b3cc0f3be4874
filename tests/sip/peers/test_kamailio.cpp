// Kamailio as registrar with digest authentication (register, refresh, refused password,
// un-register) and as proxy for a call by phone number to baresip registered behind it.
#include "peer_harness.h"

using namespace peertest;

namespace {

// Starts a fresh Kamailio for each test, on a free port and with its own directory, so the
// REGISTER counts begin at zero. Being declared after dir, the process object is destroyed before
// the directory.
class KamailioTest : public ::testing::Test {
 protected:
  TempDir dir;
  uint16_t kport = 0;
  std::unique_ptr<Child> kamailio;

  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own for Kamailio.
    if (::access("/usr/sbin/kamailio", X_OK) != 0) GTEST_SKIP() << "kamailio is not installed";
    std::ifstream in(std::string(PEERS_DIR) + "/kamailio.cfg");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string cfg = ss.str();
    kport = freeDualPort();
    // Replaces each occurrence in the configuration text. The search resumes behind the inserted
    // text: a match at 10 replaced by a five-digit port continues at 15, so a replacement is never
    // scanned again.
    auto replace = [&](const std::string& from, const std::string& to) {
      for (size_t p = cfg.find(from); p != std::string::npos; p = cfg.find(from, p + to.size()))
        cfg.replace(p, from.size(), to);
    };
    replace("25060", std::to_string(kport));
    // These have to match the passwords used below: secret1 for our user 1000, secret2 in
    // baresip's account for 2000.
    replace("PASSWORD_1000", "secret1");
    replace("PASSWORD_2000", "secret2");
    dir.write("kamailio.cfg", cfg);
    // The -E option logs to standard error, which log() reads back from kamailio.log; -Y keeps
    // runtime files in the temporary directory.
    kamailio = std::make_unique<Child>(
        std::vector<std::string>{"kamailio", "-f", (dir.path / "kamailio.cfg").string(), "-n", "1", "-D", "-E",
                                 "-Y", dir.path.string()},
        dir.path / "kamailio.log");
    // This line concerns the receive buffer of a socket, so it appears during socket setup; the
    // pause after it leaves time for the rest of the start. A timeout here is fatal and the test
    // body does not run.
    ASSERT_TRUE(waitFor([&] { return log().find("SO_RCVBUF is finally") != std::string::npos; }, 5000)) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::string log() { return dir.read("kamailio.log"); }
  // Counts the requests as Kamailio logged them, including those it answered with a challenge,
  // which our own events do not show.
  size_t registers() {
    std::string l = log();
    size_t n = 0;
    for (size_t p = l.find("REQ REGISTER"); p != std::string::npos; p = l.find("REQ REGISTER", p + 1)) ++n;
    return n;
  }
};

TEST_F(KamailioTest, RegisterRefreshAndUnregisterWithDigest) {
  StackClient us(0, "1000", "1000", "secret1", "example.org");
  ASSERT_EQ(SipInstanceSetRegister(us.inst, "127.0.0.1", kport, 6), 0);
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_REGISTER_SUCCESS)) << log();
  EXPECT_EQ(SipInstanceIsRegistered(us.inst), 1);
  // Read right after the first success, before the refresh about 3 s later adds more REGISTERs to
  // the log.
  EXPECT_EQ(registers(), 2u);  // challenged once, then accepted
  // Refreshed at half the 6 s expiry (challenged again: a new nonce each time).
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_REGISTER_SUCCESS, 2, 6000)) << log();
  // The challenges of both rounds are answered inside the stack and must not surface as failures.
  EXPECT_EQ(us.count(SIP_CBKMSG_REGISTER_FAILED), 0);
  ASSERT_EQ(SipInstanceSetUnregister(us.inst), 0);
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_UNREGISTER_SUCCESS)) << log();
  EXPECT_EQ(SipInstanceIsRegistered(us.inst), 0);
}

TEST_F(KamailioTest, WrongPasswordIsRefusedAfterThreeRetries) {
  StackClient us(0, "1000", "1000", "not-the-password", "example.org");
  ASSERT_EQ(SipInstanceSetRegister(us.inst, "127.0.0.1", kport, 60), 0);
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_REGISTER_FAILED)) << log();
  EXPECT_EQ(us.count(SIP_CBKMSG_REGISTER_SUCCESS), 0);
  // The failure event comes after the last retry, so the count is final here: 1 + 3 = 4.
  EXPECT_EQ(registers(), 4u) << "the first REGISTER and three authenticated retries";
  EXPECT_EQ(SipInstanceIsRegistered(us.inst), 0);
}

// Both ends register with Kamailio first, since the proxy can only find 2000 through baresip's
// registration. The call then names just the number, and Kamailio's log shows whether the
// signalling really passed through it.
TEST_F(KamailioTest, CallByPhoneNumberThroughTheProxy) {
  if (::access("/usr/bin/baresip", X_OK) != 0) GTEST_SKIP() << "baresip is not installed";
  TempDir bdir;
  uint16_t bport = freeDualPort(), ctrlPort = freeDualPort();
  // The outbound entry sends baresip's requests to Kamailio on the loopback, so example.org serves
  // only as the SIP domain and needs no lookup.
  writeBaresipConfig(bdir, bport, ctrlPort,
                     "<sip:2000@example.org>;auth_pass=secret2;outbound=\"sip:127.0.0.1:" + std::to_string(kport) +
                         "\";regint=60;answermode=auto",
                     "<sip:1000@example.org>");
  Child baresip({"stdbuf", "-o0", "-e0", "baresip", "-s", "-f", bdir.path.string()}, bdir.path / "baresip.log");
  BaresipCtrl ctrl;
  ASSERT_TRUE(ctrl.connect(ctrlPort));
  // Registered (the first 200 baresip receives is the one to its REGISTER).
  ASSERT_TRUE(waitFor([&] { return bdir.read("baresip.log").find("SIP/2.0 200 OK") != std::string::npos; }))
      << bdir.read("baresip.log") << log();

  // Unlike in the registration tests, the proxy port is given here too: SipCallPlace below
  // receives a number without host or port.
  StackClient us(0, "1000", "1000", "secret1", "example.org", kport);
  ASSERT_EQ(SipInstanceSetRegister(us.inst, "127.0.0.1", kport, 60), 0);
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_REGISTER_SUCCESS)) << log();

  SipHandle call = 0;
  ASSERT_EQ(SipCallPlace(us.inst, &call, "2000"), 0);
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_CONNECTED)) << log() << bdir.read("baresip.log");
  ASSERT_TRUE(ctrl.waitFor("CALL_ESTABLISHED")) << bdir.read("baresip.log") << ctrl.received();
  // A connected call alone would not prove the route; this entry shows that the INVITE reached the
  // proxy.
  EXPECT_NE(log().find("REQ INVITE sip:2000@127.0.0.1"), std::string::npos);
  // A command inside the call and the hang-up travel the recorded route through the proxy.
  SipHandle c = call;
  // The handle is passed by pointer, so a copy goes in and call stays unchanged for the hang-up.
  ASSERT_EQ(SipCallPlaceIM(us.inst, &c, nullptr, nullptr, 0, "QD7210.Query.color", "text/plain"), 0);
  ASSERT_TRUE(us.waitEvent(SIP_CBKMSG_IM_RSP)) << log();
  EXPECT_EQ(us.last(SIP_CBKMSG_IM_RSP).code, 200);
  ASSERT_EQ(SipCallHangup(us.inst, call), 0);
  ASSERT_TRUE(ctrl.waitFor("CALL_CLOSED")) << log();
  // Checked once baresip has reported the call closed, by which time the BYE has passed through
  // the proxy and been logged.
  EXPECT_NE(log().find("REQ BYE"), std::string::npos);
  EXPECT_EQ(us.count(SIP_CBKMSG_REJECT), 0);
}

}  // namespace
