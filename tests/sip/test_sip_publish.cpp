// Publication (RFC 3903) against a scripted server in virtual time: entity tags, refresh at half
// the granted expiry without a body, modification, removal, 412, 423, digest challenges,
// failures and time-outs reported through the request-result callback.
#include "call/digest.h"
#include "sip_fixture.h"

using namespace siptest;

namespace {
// The values SipCallGetState gives for a publication: kPublishing while a PUBLISH awaits its
// answer, kPublished once the server has accepted it.
constexpr int kPublishing = 14;
constexpr int kPublished = 15;
}  // namespace

// The tests play the server by hand: nextPublish() takes the request the stack sent, reply()
// answers it and hands back any PUBLISH that follows at once, and results() lists what the
// callback reported. Timers run on g_now, so a test jumps the clock forward and then ticks to let
// the stack notice. An accepted publication is refreshed at half its granted expiry, which is why
// a 600 s grant goes with jumps of 300000 ms.
class PublishTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    // The publishing instance: server = the scripted peer, credentials set before the start.
    ASSERT_EQ(SipInstConstruct(&pubInst, nullptr, &callback), 0);
    pubPort = freePort();
    SipInstanceSetLocalIP(pubInst, "127.0.0.1", 2);
    SipInstanceSetLocalPort(pubInst, pubPort);
    SipInstanceSetUserName(pubInst, "1000");
    SipInstanceSetDomainName(pubInst, "example.org");
    // The remote address is where a publication without its own target goes.
    ASSERT_EQ(SipInstanceSetRemoteIP(pubInst, "127.0.0.1"), 0);
    ASSERT_EQ(SipInstanceSetRemotePort(pubInst, peer.port), 0);
    ASSERT_EQ(SipInstanceSetAuthentication(pubInst, "1000", "secret"), 0);
    ASSERT_EQ(SipInstanceStart(pubInst), 0);
    tick();
  }
  SipHandle pubInst = 0;
  uint16_t pubPort = 0;

  // Records a request result as an event with the method as its text and the status as its code,
  // which is the form results() filters on. The values are copied out during the callback, so
  // nothing keeps the payload pointer. Other event types go on to the base fixture.
  int onEvent(SipHandle call, int type, void* payload) override {
    if (type == SIP_CBKMSG_OTHER_RSP) {
      auto* r = static_cast<SipReqRspInfo*>(payload);
      events.push_back(Event{type, call, r->method, r->code});
      return 0;
    }
    return StackTest::onEvent(call, type, payload);
  }

  static SipPublishParams params(const std::string& body = "<open/>", uint32_t expires = 600) {
    SipPublishParams p;
    p.package = "presence";
    p.contentType = "application/pidf+xml";
    p.body = body;
    p.expires = expires;
    return p;
  }
  // Ticks move the virtual clock too, so a check made just short of a timer must pass a small
  // tickCount or it would run into the timer itself.
  std::string nextPublish(int tickCount = 3) { return nextRequest("PUBLISH", tickCount); }
  // Sends the server's answer; returns the PUBLISH it provoked at once, if any.
  std::string reply(const std::string& text) {
    peer.sendTo(pubPort, text);
    // Lets the loopback deliver the datagram before the tick that is to read it.
    usleep(2000);
    tick();
    // Messages other than a PUBLISH are dropped here, and so is anything after the first PUBLISH.
    for (auto& m : peer.drain(5))
      if (startLine(m).rfind("PUBLISH ", 0) == 0) return m;
    return "";
  }
  // An empty `expires` leaves the header out, which makes the stack fall back on the expiry it
  // asked for. Answers to a removal use this form as well.
  static std::string ok(const std::string& req, const std::string& etag, const std::string& expires) {
    std::string extra = "SIP-ETag: " + etag + "\r\n";
    if (!expires.empty()) extra += "Expires: " + expires + "\r\n";
    return response(req, 200, "OK", "srv", extra);
  }
  // Publishes and lets the server accept with `etag`; the accepted PUBLISH is returned.
  std::string publishAccepted(SipHandle* call, const std::string& etag, const std::string& body = "<open/>") {
    // EXPECT is used throughout this helper because the ASSERT macros return without a value and
    // so don't compile in a function that returns a string.
    EXPECT_EQ(SipCallPublish(pubInst, call, params(body)), 0);
    std::string r = nextPublish();
    EXPECT_FALSE(r.empty());
    reply(ok(r, etag, "600"));
    EXPECT_EQ(SipCallGetState(*call), kPublished);
    return r;
  }
  // Codes come in the order they were reported, for this call alone. Answers the stack deals with
  // itself, such as a first 412 or a 407 it can satisfy, don't show up.
  std::vector<int> results(SipHandle call) const {
    std::vector<int> out;
    for (const auto& e : events)
      if (e.type == SIP_CBKMSG_OTHER_RSP && e.call == call && e.text == "PUBLISH") out.push_back(e.code);
    return out;
  }
  // stoi stops at the space after the number, so "2 PUBLISH" gives 2; a missing header would make
  // it throw.
  static int cseq(const std::string& m) { return std::stoi(header(m, "CSeq")); }
};

TEST_F(PublishTest, PublishRefreshModifyAndRemoveCarryTheEntityTags) {
  SipHandle call = 0;
  ASSERT_EQ(SipCallPublish(pubInst, &call, params("<open/>", 600)), 0);
  ASSERT_NE(call, 0u);
  std::string r1 = nextPublish();
  ASSERT_FALSE(r1.empty());
  // The request URI is built from the instance's user and domain names, not from the server
  // address the datagram is sent to.
  EXPECT_EQ(startLine(r1), "PUBLISH sip:1000@example.org SIP/2.0");
  EXPECT_NE(header(r1, "To", "t").find("sip:1000@example.org"), std::string::npos);
  EXPECT_NE(header(r1, "From", "f").find("sip:1000@example.org"), std::string::npos);
  EXPECT_EQ(header(r1, "Event", "o"), "presence");
  EXPECT_EQ(header(r1, "Expires"), "600");
  EXPECT_EQ(header(r1, "Content-Type", "c"), "application/pidf+xml");
  // Only a 2xx brings an entity tag, so the first PUBLISH has none to quote.
  EXPECT_EQ(header(r1, "SIP-If-Match"), "");
  EXPECT_EQ(body(r1), "<open/>");
  EXPECT_EQ(SipCallGetState(call), kPublishing);
  std::string etag;
  // Before the first acceptance the getter succeeds with an empty tag; an error would mean the
  // record is gone.
  EXPECT_EQ(SipCallGetPublishETag(call, &etag), 0);
  EXPECT_EQ(etag, "");

  // The server grants less than asked: the refresh follows the grant (half of 240 s).
  EXPECT_TRUE(reply(ok(r1, "e1", "240")).empty());
  EXPECT_EQ(results(call), std::vector<int>{200});
  EXPECT_EQ(SipCallGetState(call), kPublished);
  EXPECT_EQ(SipCallGetPublishETag(call, &etag), 0);
  EXPECT_EQ(etag, "e1");
  // Half of 240 s is 120000 ms. At 119700 plus one tick the refresh is not yet due; 200 ms more
  // and the following ticks carry the clock past it.
  g_now += 119700;
  EXPECT_TRUE(nextPublish(1).empty());
  g_now += 200;
  std::string r2 = nextPublish();
  ASSERT_FALSE(r2.empty());
  EXPECT_EQ(header(r2, "SIP-If-Match"), "e1");
  // A refresh asks for the original 600 s again; the smaller grant only sets the timer.
  EXPECT_EQ(header(r2, "Expires"), "600");
  // Without a body the server extends the state it holds under the tag, so a Content-Type would
  // describe nothing.
  EXPECT_EQ(header(r2, "Content-Length", "l"), "0");
  EXPECT_EQ(header(r2, "Content-Type", "c"), "");
  // The refresh belongs to the same record: the Call-ID stays and the CSeq rises.
  EXPECT_EQ(header(r2, "Call-ID", "i"), header(r1, "Call-ID", "i"));
  EXPECT_GT(cseq(r2), cseq(r1));
  EXPECT_EQ(SipCallGetState(call), kPublishing);
  reply(ok(r2, "e2", "600"));

  // Modification: the new body under the current tag.
  ASSERT_EQ(SipCallPublishModify(pubInst, call, "application/pidf+xml", "<closed/>"), 0);
  std::string r3 = nextPublish();
  ASSERT_FALSE(r3.empty());
  EXPECT_EQ(header(r3, "SIP-If-Match"), "e2");
  EXPECT_EQ(body(r3), "<closed/>");
  reply(ok(r3, "e3", "600"));
  EXPECT_EQ(SipCallGetPublishETag(call, &etag), 0);
  EXPECT_EQ(etag, "e3");

  // Removal: Expires 0, no body; the record ends with the answer.
  ASSERT_EQ(SipCallPublishRemove(pubInst, call), 0);
  std::string r4 = nextPublish();
  ASSERT_FALSE(r4.empty());
  EXPECT_EQ(header(r4, "Expires"), "0");
  EXPECT_EQ(header(r4, "SIP-If-Match"), "e3");
  EXPECT_EQ(header(r4, "Content-Length", "l"), "0");
  reply(ok(r4, "e3", ""));
  EXPECT_EQ(results(call), (std::vector<int>{200, 200, 200, 200}));
  // The record is released by later ticks, after the result has been reported; from then on its
  // handle is unknown and gives -11.
  ticks(3);
  EXPECT_EQ(SipCallGetState(call), -11);
  // Nothing more goes out for it.
  g_now += 700000;
  // The clock has jumped 700 s, well past the 300 s refresh of the last grant, so a timer left
  // behind would have fired by now.
  EXPECT_TRUE(nextPublish(2).empty());
}

TEST_F(PublishTest, ChangesAskedWhileAPublishIsOutWaitForItsAnswer) {
  SipHandle call = 0;
  ASSERT_EQ(SipCallPublish(pubInst, &call, params("<a/>")), 0);
  std::string r1 = nextPublish();
  ASSERT_FALSE(r1.empty());
  ASSERT_EQ(SipCallPublishModify(pubInst, call, "application/pidf+xml", "<b/>"), 0);
  EXPECT_TRUE(nextPublish(2).empty());  // never two at once
  // The waiting change leaves in the same tick that takes the answer, and it must quote the tag
  // from that answer: t1 did not exist when the change was asked for.
  std::string r2 = reply(ok(r1, "t1", "600"));
  ASSERT_FALSE(r2.empty());
  EXPECT_EQ(header(r2, "SIP-If-Match"), "t1");
  EXPECT_EQ(body(r2), "<b/>");
  // A removal waits in the same way as a modification, and then goes out under t2.
  ASSERT_EQ(SipCallPublishRemove(pubInst, call), 0);
  EXPECT_TRUE(nextPublish(2).empty());
  std::string r3 = reply(ok(r2, "t2", "600"));
  ASSERT_FALSE(r3.empty());
  EXPECT_EQ(header(r3, "Expires"), "0");
  EXPECT_EQ(header(r3, "SIP-If-Match"), "t2");
  reply(ok(r3, "t2", ""));
  EXPECT_EQ(results(call), (std::vector<int>{200, 200, 200}));
}

TEST_F(PublishTest, ConditionalRequestFailedStartsAfreshWithTheCurrentBody) {
  SipHandle call = 0;
  publishAccepted(&call, "old", "<a/>");
  ASSERT_EQ(SipCallPublishModify(pubInst, call, "application/pidf+xml", "<b/>"), 0);
  std::string mod = nextPublish();
  ASSERT_FALSE(mod.empty());
  // After this the current body is "<b/>" and the tag "old2", so the fresh PUBLISH below can be
  // told from one that repeats the first body.
  reply(ok(mod, "old2", "600"));
  // The server lost the entity: the refresh gets 412 and the state is published afresh.
  g_now += 300000;
  std::string refresh = nextPublish();
  ASSERT_FALSE(refresh.empty());
  EXPECT_EQ(header(refresh, "SIP-If-Match"), "old2");
  std::string fresh = reply(response(refresh, 412, "Conditional Request Failed", "srv"));
  ASSERT_FALSE(fresh.empty());
  // The server no longer knows "old2", so quoting it would only bring another 412. The new PUBLISH
  // carries no tag and therefore needs the full body.
  EXPECT_EQ(header(fresh, "SIP-If-Match"), "");
  EXPECT_EQ(body(fresh), "<b/>");
  EXPECT_EQ(header(fresh, "Expires"), "600");
  EXPECT_EQ(SipCallGetState(call), kPublishing);
  reply(ok(fresh, "new", "600"));
  std::string etag;
  SipCallGetPublishETag(call, &etag);
  EXPECT_EQ(etag, "new");
  EXPECT_EQ(SipCallGetState(call), kPublished);
  EXPECT_EQ(results(call), (std::vector<int>{200, 200, 200}));  // the 412 was handled, not reported

  // A second 412 in a row is not chased: it is reported and the publication ends.
  g_now += 300000;
  std::string r = nextPublish();
  ASSERT_FALSE(r.empty());
  std::string again = reply(response(r, 412, "Conditional Request Failed", "srv"));
  // This 412 is recovered from although an earlier one was too: the accepted PUBLISH in between
  // allows a new attempt. Only a 412 that answers the fresh PUBLISH itself is final.
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(reply(response(again, 412, "Conditional Request Failed", "srv")).empty());
  EXPECT_EQ(results(call).back(), 412);
}

TEST_F(PublishTest, ChallengesAreAnsweredAndMinExpiresRaisesTheExpiry) {
  SipHandle call = 0;
  ASSERT_EQ(SipCallPublish(pubInst, &call, params("<open/>", 60)), 0);
  std::string r1 = nextPublish();
  ASSERT_FALSE(r1.empty());
  std::string r2 = reply(response(r1, 407, "Proxy Authentication Required", "srv",
                                  "Proxy-Authenticate: Digest realm=\"example.org\", nonce=\"n1\", qop=\"auth\"\r\n"));
  ASSERT_FALSE(r2.empty());
  std::string auth = header(r2, "Proxy-Authorization");
  ASSERT_FALSE(auth.empty());
  std::smatch m;
  // The stack picks the cnonce, so the test reads it from the header and computes the expected
  // digest with it. The count is 00000001 because this is the first use of nonce n1.
  ASSERT_TRUE(std::regex_search(auth, m, std::regex("cnonce=\"?([^\",]*)")));
  SipDigestInput in{"1000", "example.org", "secret", "PUBLISH", "sip:1000@example.org", "n1",
                    m[1].str(), "00000001", "auth", false, ""};
  EXPECT_NE(auth.find("response=\"" + SipDigestResponse(in) + "\""), std::string::npos) << auth;
  EXPECT_EQ(body(r2), "<open/>");
  // The answer to a challenge is a new request on the same record, with the next CSeq and the body
  // sent again.
  EXPECT_EQ(cseq(r2), cseq(r1) + 1);
  // The publication asked for 60 s; Min-Expires 900 is higher, so the stack repeats the PUBLISH
  // with 900.
  std::string r3 = reply(response(r2, 423, "Interval Too Brief", "srv", "Min-Expires: 900\r\n"));
  ASSERT_FALSE(r3.empty());
  EXPECT_EQ(header(r3, "Expires"), "900");
  EXPECT_EQ(body(r3), "<open/>");
  // The repeat after the 423 still carries credentials, so the proxy need not challenge it again.
  EXPECT_FALSE(header(r3, "Proxy-Authorization").empty());
  reply(ok(r3, "x", ""));  // no Expires in the 2xx: the asked 900 s stands
  // Only the final 200 is reported; the 407 and the 423 were settled inside the stack.
  EXPECT_EQ(results(call), std::vector<int>{200});
  // Half of 900 s is 450000 ms, so 449700 and one tick stay just short of the refresh.
  g_now += 449700;
  EXPECT_TRUE(nextPublish(1).empty());
  g_now += 200;
  std::string r4 = nextPublish();
  ASSERT_FALSE(r4.empty());
  // The raised expiry is remembered, so the refresh asks for 900 and does not run into the 423
  // again with 60.
  EXPECT_EQ(header(r4, "Expires"), "900");
  EXPECT_EQ(header(r4, "SIP-If-Match"), "x");
}

TEST_F(PublishTest, FailuresAreReportedAndEndThePublication) {
  // `code` and `extra` shape the server's answer; `reported` is the one result the callback must
  // then show.
  struct Case {
    const char* name;
    int code;
    std::string extra;
    int reported;
  } cases[] = {
      {"forbidden", 403, "", 403},
      {"423 without a higher minimum", 423, "Min-Expires: 600\r\n", 423},
      {"bad event", 489, "", 489},
      {"server error", 500, "", 500},
      // The same challenge again: the credentials were refused.
      {"refused credentials", 401, "WWW-Authenticate: Digest realm=\"example.org\", nonce=\"same\"\r\n", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SipHandle call = 0;
    // params() asks for 600 s, so the 423 case with Min-Expires 600 leaves nothing to raise, and a
    // repeat would be the same request. That is why it ends the publication, unlike 900 against 60
    // in the test above.
    ASSERT_EQ(SipCallPublish(pubInst, &call, params()), 0);
    std::string r = nextPublish();
    ASSERT_FALSE(r.empty());
    std::string next = reply(response(r, c.code, "Failed", "srv", c.extra));
    if (c.code == 401) {  // the first one is answered, the repeat is final
      ASSERT_FALSE(next.empty());
      next = reply(response(next, c.code, "Failed", "srv", c.extra));
    }
    EXPECT_TRUE(next.empty());
    // Exactly one result is expected, which in the 401 case also shows that the first challenge
    // was not reported.
    EXPECT_EQ(results(call), std::vector<int>{c.reported});
    ticks(3);
    EXPECT_EQ(SipCallGetState(call), -11);
  }
}

TEST_F(PublishTest, TimeOutsEndThePublicationWith408) {
  // The initial PUBLISH unanswered: re-sent on the non-INVITE schedule, then 408.
  SipHandle call = 0;
  ASSERT_EQ(SipCallPublish(pubInst, &call, params()), 0);
  ASSERT_FALSE(nextPublish().empty());
  // Each tick moves virtual time on until the transaction gives up. The bound of 400 only keeps a
  // stack that never reports from looping forever.
  for (int i = 0; i < 400 && results(call).empty(); ++i) tick();
  EXPECT_EQ(results(call), std::vector<int>{408});
  ticks(3);
  EXPECT_EQ(SipCallGetState(call), -11);
  peer.drain(5);  // its re-sends

  // An unanswered refresh ends an accepted publication the same way.
  SipHandle second = 0;
  publishAccepted(&second, "e");
  g_now += 300000;
  ASSERT_FALSE(nextPublish().empty());
  // The 200 of the accepted PUBLISH is already in the list, so the loop waits for a second result.
  for (int i = 0; i < 400 && results(second).size() < 2; ++i) tick();
  EXPECT_EQ(results(second), (std::vector<int>{200, 408}));
  ticks(3);
  EXPECT_EQ(SipCallGetState(second), -11);
}

TEST_F(PublishTest, RefusedModificationKeepsThePreviousStatePublished) {
  SipHandle call = 0;
  publishAccepted(&call, "keep", "<a/>");
  ASSERT_EQ(SipCallPublishModify(pubInst, call, "application/pidf+xml", "<bad/>"), 0);
  std::string mod = nextPublish();
  ASSERT_FALSE(mod.empty());
  reply(response(mod, 400, "Bad Request", "srv"));
  EXPECT_EQ(results(call), (std::vector<int>{200, 400}));
  // Unlike a refused first PUBLISH, a refused modification leaves the record alive, since the
  // server still holds the earlier state.
  EXPECT_EQ(SipCallGetState(call), kPublished);
  // The old state is still refreshed, and after a 412 republished with the old body.
  g_now += 300000;
  std::string refresh = nextPublish();
  ASSERT_FALSE(refresh.empty());
  // The refusal brought no new tag, so the one from the first acceptance stays valid.
  EXPECT_EQ(header(refresh, "SIP-If-Match"), "keep");
  std::string fresh = reply(response(refresh, 412, "Conditional Request Failed", "srv"));
  ASSERT_FALSE(fresh.empty());
  // A modified body replaces the stored one only when the server accepts it; otherwise this
  // PUBLISH would send "<bad/>" again.
  EXPECT_EQ(body(fresh), "<a/>");
}

TEST_F(PublishTest, AHugeGrantDoesNotWrapTheRefreshTimer) {
  SipHandle call = 0;
  ASSERT_EQ(SipCallPublish(pubInst, &call, params()), 0);
  std::string r = nextPublish();
  ASSERT_FALSE(r.empty());
  // This is 2^32 - 1 seconds. Counted in milliseconds, even half of it is far beyond 32 bits, and
  // a wrapped value could make the refresh come much too early.
  reply(ok(r, "big", "4294967295"));
  EXPECT_TRUE(nextPublish(2).empty());
  g_now += 86400000;  // a day later: still nothing
  EXPECT_TRUE(nextPublish(1).empty());
  // With the day before it this makes about 12.6 days, a tiny part of half the grant. The refresh
  // is nevertheless sent, because its interval is cut to what a timer can hold.
  g_now += 1000000000;  // past the longest interval the timers can hold
  std::string refresh = nextPublish();
  ASSERT_FALSE(refresh.empty());
  EXPECT_EQ(header(refresh, "SIP-If-Match"), "big");
}

TEST_F(PublishTest, StoppingTheInstanceRemovesItsPublications) {
  SipHandle accepted = 0, pending = 0;
  publishAccepted(&accepted, "a1");
  ASSERT_EQ(SipCallPublish(pubInst, &pending, params("<p/>")), 0);
  // Kept unanswered until after the stop, so that the instance goes down with one publication
  // accepted and one still out.
  std::string first = nextPublish();
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(SipInstanceStop(pubInst), 0);
  // The accepted one is removed at once; the one still out is removed once it is accepted.
  std::string removal = nextPublish();
  ASSERT_FALSE(removal.empty());
  EXPECT_EQ(header(removal, "Expires"), "0");
  EXPECT_EQ(header(removal, "SIP-If-Match"), "a1");
  reply(ok(removal, "a1", ""));
  // Until this answer arrives there is no tag to remove by, so the stack has to keep the record
  // and go on receiving after SipInstanceStop.
  std::string second = reply(ok(first, "p1", "600"));
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(header(second, "Expires"), "0");
  EXPECT_EQ(header(second, "SIP-If-Match"), "p1");
  reply(ok(second, "p1", ""));
  // Both publications report two results: one for the publication and one for its removal.
  EXPECT_EQ(results(accepted), (std::vector<int>{200, 200}));
  EXPECT_EQ(results(pending), (std::vector<int>{200, 200}));
  ticks(3);
  EXPECT_EQ(SipCallGetState(accepted), -11);
  EXPECT_EQ(SipCallGetState(pending), -11);
}

TEST_F(PublishTest, PublishesToAGivenTarget) {
  // The fixture's plain instance has no server: only an explicit target works.
  SipHandle none = 0;
  // The call itself succeeds; the lack of a target only shows once a tick handles the request.
  ASSERT_EQ(SipCallPublish(inst, &none, params()), 0);
  tick();
  // The test sends no answer here, so this 400 is made by the stack itself.
  EXPECT_EQ(results(none), std::vector<int>{400});
  SipHandle call = 0;
  SipPublishParams p = params();
  p.user = "pres";
  p.host = "127.0.0.1";
  p.port = peer.port;
  ASSERT_EQ(SipCallPublish(inst, &call, p), 0);
  std::string r = nextRequest("PUBLISH");
  ASSERT_FALSE(r.empty());
  // With an explicit target the URI names its user, host and port in place of the instance's own
  // user and domain.
  EXPECT_EQ(startLine(r), "PUBLISH sip:pres@127.0.0.1:" + std::to_string(peer.port) + " SIP/2.0");
  // reply() would send to pubPort; this publication belongs to the fixture's first instance, which
  // listens on sipPort.
  peer.sendTo(sipPort, ok(r, "t", "600"));
  usleep(2000);
  tick();
  EXPECT_EQ(results(call), std::vector<int>{200});
  EXPECT_EQ(SipCallGetState(call), kPublished);
}

TEST_F(PublishTest, BadArgumentsAreRefusedAtOnce) {
  struct Case {
    const char* name;
    SipPublishParams p;
  };
  std::vector<Case> cases;
  // Starts from parameters that are valid and lets `change` spoil them, so a refusal can be put
  // down to that change.
  auto add = [&](const char* n, auto change) {
    SipPublishParams p = params();
    change(p);
    cases.push_back({n, p});
  };
  add("no package", [](SipPublishParams& p) { p.package.clear(); });
  // A line break taken over into the Event header would let the caller add header lines of its own
  // to the PUBLISH.
  add("header injection in package", [](SipPublishParams& p) { p.package = "presence\r\nX-Evil: 1"; });
  add("content type without subtype", [](SipPublishParams& p) { p.contentType = "text"; });
  add("content type with line break", [](SipPublishParams& p) { p.contentType = "text/plain\r\nX: y"; });
  add("empty body", [](SipPublishParams& p) { p.body.clear(); });
  add("zero expiry", [](SipPublishParams& p) { p.expires = 0; });
  // The host is filled in as well, so that the separator in the user name is the only fault.
  add("user with separators", [](SipPublishParams& p) {
    p.user = "a@b";
    p.host = "127.0.0.1";
  });
  for (const Case& c : cases) {
    // The non-zero start value shows that a refusal also clears the caller's handle.
    SipHandle call = 99;
    EXPECT_EQ(SipCallPublish(pubInst, &call, c.p), -7) << c.name;
    EXPECT_EQ(call, 0u) << c.name;
  }
  SipHandle call = 0;
  // An unknown instance gives -11, while a bad argument gives -7.
  EXPECT_EQ(SipCallPublish(12345, &call, params()), -11);
  EXPECT_EQ(SipCallPublish(pubInst, nullptr, params()), -7);
  // No publication exists in this test, yet the result is -7 and not -11: the body and content
  // type are judged before the handle is looked up.
  EXPECT_EQ(SipCallPublishModify(pubInst, 1, "text/plain", ""), -7);
  EXPECT_EQ(SipCallPublishModify(pubInst, 1, "text plain", "x"), -7);
  std::string etag;
  EXPECT_EQ(SipCallGetPublishETag(12345, &etag), -11);
  // None of the refused calls may leave a request queued behind it.
  EXPECT_TRUE(nextPublish(2).empty());
}

TEST_F(PublishTest, IncomingPublishIsAnswered405WithAllow) {
  // On a call record of ours (an incoming call still being decided).
  incomingVerdict = -15;
  exchange(request("INVITE", "pub-in-1", 1, "", sdpOffer(), "application/sdp"));
  ASSERT_EQ(count(SIP_CBKMSG_INCOMING), 1);
  // The same Call-ID as the INVITE and the next CSeq bring this PUBLISH to the call that is still
  // open.
  auto out = exchange(request("PUBLISH", "pub-in-1", 2, "Event: presence\r\nExpires: 60\r\n", "<open/>",
                              "application/pidf+xml"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 405 Method Not Allowed");
  // A 405 has to list the methods that are supported; finding MESSAGE shows that the header is
  // filled in.
  EXPECT_NE(header(out[0], "Allow").find("MESSAGE"), std::string::npos) << out[0];
}
