// Registration and digest authentication: refresh at half the expiry, challenges with qop and
// nc, refused credentials, and the digest computation itself.
#include "call/digest.h"
#include "sip_fixture.h"

using namespace siptest;

// The cnonce and nc are fixed inputs here instead of being chosen by the stack, so the response is
// reproducible and can be compared with a constant.
TEST(DigestTest, KnownVectors) {
  // RFC 2617 section 3.5 (method GET, qop auth).
  SipDigestInput in;
  in.user = "Mufasa";
  in.realm = "testrealm@host.com";
  in.password = "Circle Of Life";
  in.method = "GET";
  in.uri = "/dir/index.html";
  in.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  in.cnonce = "0a4f113b";
  in.nc = "00000001";
  in.qop = "auth";
  // With qop set, nc, cnonce and qop are hashed between the nonce and HA2, where HA1 is
  // MD5(user:realm:password) and HA2 is MD5(method:uri).
  EXPECT_EQ(SipDigestResponse(in), "6629fae49393a05397450978507c4ef1");
  EXPECT_EQ(SipMd5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(SipBase64("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // Without qop: MD5(HA1:nonce:HA2).
  in.qop.clear();
  std::string ha1 = SipMd5Hex("Mufasa:testrealm@host.com:Circle Of Life");
  std::string ha2 = SipMd5Hex("GET:/dir/index.html");
  // The input still holds cnonce and nc from above, so this also proves that they stay out of the
  // hash once qop is empty.
  EXPECT_EQ(SipDigestResponse(in), SipMd5Hex(ha1 + ":" + in.nonce + ":" + ha2));
}

// Runs a second instance, reg, against a registrar played by the peer. A test fetches a request
// with nextRegister, builds the answer from it with challenge or response, and hands that to
// reply, whose result is what the stack sent back.
class RegisterTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    // Credentials must be set before the start: use a second, unstarted instance.
    SipHandle second = 0;
    ASSERT_EQ(SipInstConstruct(&second, nullptr, &callback), 0);
    regPort = freePort();
    SipInstanceSetLocalIP(second, "127.0.0.1", 2);
    SipInstanceSetLocalPort(second, regPort);
    SipInstanceSetUserName(second, "1000");
    SipInstanceSetDomainName(second, "example.org");
    // A failed ASSERT leaves SetUp early and gtest then skips the test body, so no test runs with
    // reg still 0.
    ASSERT_EQ(SipInstanceSetAuthentication(second, "1000", "secret"), 0);
    SipInstanceStart(second);
    tick();
    reg = second;
  }
  SipHandle reg = 0;
  uint16_t regPort = 0;

  // An empty string means no REGISTER went out. Tests that expect silence pass 1, so that the
  // extra ticks do not carry the clock past the refresh.
  std::string nextRegister(int tickCount = 3) { return nextRequest("REGISTER", tickCount); }
  // The short sleep lets the datagram reach the stack's socket before the tick that reads it. An
  // empty vector means the stack sent nothing in return.
  std::vector<std::string> reply(const std::string& text) {
    peer.sendTo(regPort, text);
    usleep(2000);
    tick();
    return peer.drain(5);
  }
  static std::string challenge(const std::string& req, const std::string& nonce) {
    return response(req, 401, "Unauthorized", "r1",
                    "WWW-Authenticate: Digest realm=\"example.org\", nonce=\"" + nonce +
                        "\", qop=\"auth\", algorithm=MD5\r\n");
  }
  // The quotes are optional because nc is written bare and nonce quoted. The value ends at a quote
  // or comma, so nc=00000001, qop=auth yields 00000001; a missing parameter yields an empty
  // string.
  static std::string param(const std::string& auth, const std::string& name) {
    std::smatch m;
    std::regex re(name + "=\"?([^\",]*)\"?");
    return std::regex_search(auth, m, re) ? m[1].str() : "";
  }
};

TEST_F(RegisterTest, ChallengeIsAnsweredWithQopAndRefreshHappensAtHalfTheGrantedExpiry) {
  ASSERT_EQ(SipInstanceSetRegister(reg, "127.0.0.1", peer.port, 3600), 0);
  std::string r1 = nextRegister();
  ASSERT_FALSE(r1.empty());
  EXPECT_EQ(startLine(r1), "REGISTER sip:example.org SIP/2.0");
  EXPECT_EQ(header(r1, "Expires"), "3600");
  EXPECT_NE(header(r1, "From", "f").find("sip:1000@example.org"), std::string::npos);
  auto out = reply(challenge(r1, "n1"));
  ASSERT_EQ(out.size(), 1u);
  std::string r2 = out[0];
  std::string auth = header(r2, "Authorization");
  ASSERT_FALSE(auth.empty());
  EXPECT_EQ(param(auth, "nc"), "00000001");
  EXPECT_EQ(param(auth, "uri"), "sip:example.org");
  // The stack picks its own cnonce, so it is read back from the header; the other inputs are
  // known. The values are positional and must follow the field order of SipDigestInput.
  SipDigestInput in{"1000", "example.org", "secret", "REGISTER", "sip:example.org", "n1",
                    param(auth, "cnonce"), "00000001", "auth", false, ""};
  EXPECT_EQ(param(auth, "response"), SipDigestResponse(in));
  // The retry with credentials is a new transaction, so it needs a new CSeq.
  EXPECT_EQ(std::stoi(header(r2, "CSeq")), std::stoi(header(r1, "CSeq")) + 1);
  reply(response(r2, 200, "OK", "r1", "Expires: 3600\r\n"));
  EXPECT_EQ(count(SIP_CBKMSG_REGISTER_SUCCESS), 1);
  EXPECT_EQ(SipInstanceIsRegistered(reg), 1);
  // No refresh before 1800 s, one right after.
  g_now += 1799000;
  EXPECT_TRUE(nextRegister(1).empty());
  // The two jumps add up to 1799.9 s; the ticks around them cover the rest of the way to 1800 s.
  g_now += 900;
  std::string r3 = nextRegister();
  ASSERT_FALSE(r3.empty());
  out = reply(challenge(r3, "n2"));
  ASSERT_EQ(out.size(), 1u);
  // The new nonce n2 does not reset the count: this is the second challenge answered, so nc is 2.
  EXPECT_EQ(param(header(out[0], "Authorization"), "nc"), "00000002");
  reply(response(out[0], 200, "OK", "r1", "Expires: 3600\r\n"));
  // Un-register: expiry 0, then callback 46.
  SipInstanceSetUnregister(reg);
  std::string r4 = nextRegister();
  ASSERT_FALSE(r4.empty());
  EXPECT_EQ(header(r4, "Expires"), "0");
  // This 200 names no expiry, yet it has to count as an un-registration because the request asked
  // for 0.
  reply(response(r4, 200, "OK", "r1"));
  EXPECT_EQ(count(SIP_CBKMSG_UNREGISTER_SUCCESS), 1);
  EXPECT_EQ(SipInstanceIsRegistered(reg), 0);
}

TEST_F(RegisterTest, RetryAfter423KeepsTheCredentialsAndTheLongerExpiry) {
  ASSERT_EQ(SipInstanceSetRegister(reg, "127.0.0.1", peer.port, 600), 0);
  std::string r1 = nextRegister();
  ASSERT_FALSE(r1.empty());
  auto out = reply(challenge(r1, "n1"));
  ASSERT_EQ(out.size(), 1u);
  ASSERT_FALSE(header(out[0], "Authorization").empty());
  // The registrar's minimum of 3600 s is above the 600 s asked for, so the stack has to ask again
  // with the larger value.
  out = reply(response(out[0], 423, "Interval Too Brief", "r1", "Min-Expires: 3600\r\n"));
  ASSERT_EQ(out.size(), 1u);
  const std::string r3 = out[0];
  EXPECT_EQ(header(r3, "Expires"), "3600");
  const std::string auth = header(r3, "Authorization");
  ASSERT_FALSE(auth.empty()) << "the retry after 423 dropped the credentials";
  // The 423 brought no new challenge, so the retry goes on using n1.
  EXPECT_EQ(param(auth, "nonce"), "n1");
  // One step for the request with credentials and one for the retry after 423.
  EXPECT_EQ(std::stoi(header(r3, "CSeq")), std::stoi(header(r1, "CSeq")) + 2);
  reply(response(r3, 200, "OK", "r1", "Expires: 3600\r\n"));
  EXPECT_EQ(count(SIP_CBKMSG_REGISTER_SUCCESS), 1);
  EXPECT_EQ(count(SIP_CBKMSG_REGISTER_FAILED), 0);
}

TEST_F(RegisterTest, GrantedExpiryRules) {
  struct Case {
    std::string extra;
    // Half of the expiry that counts, in ms: 120 s gives 60000, and the kept 100 s gives 50000. 0
    // skips the check for an early refresh.
    uint32_t refreshAfterMs;
  } cases[] = {
      {"Contact: <sip:1000@127.0.0.1>;expires=120\r\n", 60000},
      {"Expires: 8000\r\n", 50000},  // above 7200: the requested 100 s is kept
      {"Expires: 1\r\n", 0},         // half of 1 is 0: refresh on the next tick
  };
  // Each round ends un-registered, so the next case starts afresh on the same instance.
  for (const Case& c : cases) {
    ASSERT_EQ(SipInstanceSetRegister(reg, "127.0.0.1", peer.port, 100), 0);
    std::string r = nextRegister();
    ASSERT_FALSE(r.empty()) << c.extra;
    auto got = reply(response(r, 200, "OK", "r1", c.extra));
    if (c.refreshAfterMs > 0) {
      // For 60000 the clock goes to 59800, where one tick must stay silent, then on by 100; the
      // three ticks of nextRegister then cross the mark.
      g_now += c.refreshAfterMs - 200;
      std::string early = nextRegister(1);
      EXPECT_TRUE(early.empty()) << c.extra << early;
      g_now += 100;
    }
    // With a delay of 0 the refresh may already leave in the tick inside reply, so it is taken
    // from there first.
    std::string refresh = got.empty() ? nextRegister() : got[0];
    EXPECT_FALSE(refresh.empty()) << c.extra;
    if (!refresh.empty()) reply(response(refresh, 200, "OK", "r1", "Expires: 100\r\n"));
    SipInstanceSetUnregister(reg);
    std::string un = nextRegister();
    EXPECT_EQ(header(un, "Expires"), "0");
    reply(response(un, 200, "OK", "r1"));
  }
}

TEST_F(RegisterTest, FreshChallengesGiveThreeRetriesThenFailureAndARepeatedNonceNone) {
  ASSERT_EQ(SipInstanceSetRegister(reg, "127.0.0.1", peer.port, 600), 0);
  std::string r = nextRegister();
  int retries = 0;
  // The nonces fresh0 to fresh2 are answered and fresh3 is not, which ends the loop at three. The
  // bound of 4 leaves room for a fourth retry to show up as an error.
  for (int i = 0; i < 4; ++i) {
    auto out = reply(challenge(r, "fresh" + std::to_string(i)));
    if (out.empty()) break;
    r = out[0];
    ++retries;
  }
  EXPECT_EQ(retries, 3);
  EXPECT_EQ(count(SIP_CBKMSG_REGISTER_FAILED), 1);

  // A new registration starts with a new allowance of retries, so the failure below comes from the
  // repeated nonce alone.
  ASSERT_EQ(SipInstanceSetRegister(reg, "127.0.0.1", peer.port, 600), 0);
  r = nextRegister();
  auto out = reply(challenge(r, "same"));
  ASSERT_EQ(out.size(), 1u);
  out = reply(challenge(out[0], "same"));  // the same challenge again: credentials refused
  EXPECT_TRUE(out.empty());
  // The count runs on over the whole test: one failure from the first half and one from here.
  EXPECT_EQ(count(SIP_CBKMSG_REGISTER_FAILED), 2);
}

TEST_F(RegisterTest, UnansweredRegisterTimesOutAsFailure) {
  ASSERT_EQ(SipInstanceSetRegister(reg, "127.0.0.1", peer.port, 600), 0);
  // Long enough to outlast the 32 s transaction timeout. Ticks after it must not report the
  // failure a second time.
  for (int i = 0; i < 400; ++i) tick();
  EXPECT_EQ(count(SIP_CBKMSG_REGISTER_FAILED), 1);
  EXPECT_EQ(SipInstanceIsRegistered(reg), 0);
}

TEST_F(RegisterTest, IncomingInviteIsChallengedAndOnlyValidFreshCredentialsPass) {
  auto send = [&](const std::string& m) {
    peer.sendTo(regPort, m);
    usleep(2000);
    tick();
    return peer.drain(5);
  };
  // Sends an INVITE without credentials and returns the nonce of the 401. It uses EXPECT and an
  // early return because ASSERT cannot be used in a function that returns a value.
  auto challenged = [&](const std::string& callId, int cseq) {
    incomingVerdict = SIP_INCOMING_CHALLENGE;
    auto out = send(request("INVITE", callId, cseq, "", sdpOffer(), "application/sdp"));
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return std::string();
    EXPECT_EQ(startLine(out[0]), "SIP/2.0 401 Unauthorized");
    std::string ch = header(out[0], "WWW-Authenticate");
    EXPECT_EQ(param(ch, "realm"), "example.org");
    EXPECT_EQ(param(ch, "qop"), "auth");
    return param(ch, "nonce");
  };
  // Builds the INVITE as a caller would. The uri, nonce, cnonce and nc must be the same in the
  // digest and in the header, so that only the password or the nonce can make it fail.
  auto withCredentials = [&](const std::string& callId, int cseq, const std::string& nonce,
                             const std::string& password) {
    SipDigestInput in{"1000", "example.org", password, "INVITE", "sip:1000@127.0.0.1", nonce, "0a4f113b",
                      "00000001", "auth", false, ""};
    std::string h = "Authorization: Digest username=\"1000\", realm=\"example.org\", nonce=\"" + nonce +
                    "\", uri=\"sip:1000@127.0.0.1\", response=\"" + SipDigestResponse(in) +
                    "\", cnonce=\"0a4f113b\", nc=00000001, qop=auth, algorithm=MD5\r\n";
    return request("INVITE", callId, cseq, h, sdpOffer(), "application/sdp");
  };
  // Wrong password: 403.
  std::string nonce = challenged("auth1", 1);
  auto out = send(withCredentials("auth1", 2, nonce, "wrong"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 403 Forbidden");
  // Right password on a fresh challenge: the application sees an authenticated caller.
  nonce = challenged("auth2", 1);
  // Must follow challenged(), which leaves the verdict at SIP_INCOMING_CHALLENGE.
  incomingVerdict = SIP_INCOMING_LATER;
  out = send(withCredentials("auth2", 2, nonce, "secret"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 100 Trying");
  ASSERT_NE(last(SIP_CBKMSG_INCOMING), nullptr);
  EXPECT_EQ(last(SIP_CBKMSG_INCOMING)->code, 1);  // authenticated
  // The same credentials replayed in another call are refused: the nonce was used.
  out = send(withCredentials("auth3", 1, nonce, "secret"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 403 Forbidden");
  // And a nonce we never issued.
  out = send(withCredentials("auth4", 1, "feedbeef", "secret"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 403 Forbidden");
}
