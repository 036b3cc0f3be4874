// Subscriptions: subscribe, automatic refresh before expiry, NOTIFY checks, unsubscribe and the
// 32 s clean-up that ends the call.
#include "sip_fixture.h"

using namespace siptest;

// Plays the far end of SIP event subscriptions against the stack, with a scripted peer and a clock
// that the tests move by hand. A test first calls subscribeAndGrant(), which places a
// subscription, answers it and keeps the SUBSCRIBE text. notify() copies its dialog headers from
// that text, so it is of use only afterwards. The check of incoming SUBSCRIBEs needs neither
// helper.
class SubsTest : public StackTest {
 protected:
  SipHandle call = 0, subs = 0;
  std::string subscribe;
  std::string contact() const { return "Contact: <sip:cam@127.0.0.1:" + std::to_string(peer.port) + ">\r\n"; }

  // Leaves call and subs set and the subscription granted for that many seconds. The ASSERT macros
  // need a function returning void, and a failed one leaves only this helper, not the test that
  // called it.
  void subscribeAndGrant(uint32_t granted, uint32_t margin) {
    SipSubscribeParams p;
    p.package = "eps";
    p.expires = granted;
    p.user = "cam";
    p.host = "127.0.0.1";
    p.port = peer.port;
    p.autoRefresh = 1;
    p.refreshMargin = margin;
    ASSERT_EQ(SipCallPlaceSubscribe(inst, &call, &subs, p), 0);
    tick();
    auto out = peer.drain();
    ASSERT_EQ(out.size(), 1u);
    subscribe = out[0];
    ASSERT_EQ(startLine(subscribe).substr(0, 10), "SUBSCRIBE ");
    EXPECT_EQ(header(subscribe, "Event", "o"), "eps");
    exchange(response(subscribe, 200, "OK", "s1", contact() + "Event: eps\r\nExpires: " + std::to_string(granted) + "\r\n"));
  }
  // The peer sends this request, so the SUBSCRIBE's From and To change places: its To, still
  // without a tag, gets the s1 of the 200, and its From, with our tag, becomes the To.
  std::string notify(int cseq, const std::string& state, const std::string& pkg = "eps",
                     const std::string& ctype = "text/plain", const std::string& text = "event=1") {
    std::string s = "NOTIFY sip:1000@127.0.0.1:" + std::to_string(sipPort) + " SIP/2.0\r\n";
    // The branch follows the CSeq, z9hG4bKn2 for 2, so a new number also makes a new transaction;
    // a repeated one would look like a retransmission.
    s += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port) + ";branch=z9hG4bKn" + std::to_string(cseq) + "\r\n";
    s += "From: " + header(subscribe, "To", "t") + ";tag=s1\r\n";
    s += "To: " + header(subscribe, "From", "f") + "\r\n";
    s += "Call-ID: " + header(subscribe, "Call-ID", "i") + "\r\nCSeq: " + std::to_string(cseq) + " NOTIFY\r\n";
    s += contact() + "Event: " + pkg + "\r\nSubscription-State: " + state + "\r\n";
    s += "Content-Type: " + ctype + "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    return s;
  }
};

TEST_F(SubsTest, RefreshesItselfAtTheMarginAndNotifyReachesTheApplication) {
  subscribeAndGrant(60, 10);
  ASSERT_NE(last(SIP_CBKMSG_SUBSCRIPTION), nullptr);
  EXPECT_EQ(last(SIP_CBKMSG_SUBSCRIPTION)->code, SIP_SUBS_EV_SUBSCRIBED);
  auto out = exchange(notify(1, "active;expires=60"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 200 OK");
  EXPECT_EQ(count(SIP_CBKMSG_SIP_NOTIFY), 1);
  EXPECT_EQ(last(SIP_CBKMSG_SUBSCRIPTION)->code, SIP_SUBS_EV_NOTIFIED);
  // 50 s after the 2xx (60 s granted, 10 s margin) the refresh goes out, not before.
  g_now += 49700;
  tick();
  EXPECT_TRUE(peer.drain(5).empty());
  // Nothing was due at 49,700 ms; these 300 ms reach the 50,000.
  tick(300);
  out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]).substr(0, 10), "SUBSCRIBE ");
  EXPECT_EQ(header(out[0], "Expires"), "60");
  EXPECT_NE(header(out[0], "To", "t").find("tag=s1"), std::string::npos);  // inside the dialog
  exchange(response(out[0], 200, "OK", "s1", "Event: eps\r\nExpires: 60\r\n"));
  EXPECT_EQ(last(SIP_CBKMSG_SUBSCRIPTION)->code, SIP_SUBS_EV_REFRESHED);
}

TEST_F(SubsTest, BadNotifiesAreRefusedWithTheirReasons) {
  subscribeAndGrant(600, 0);
  // The texts can be built only now, since notify() reads the saved SUBSCRIBE. The first is
  // refused for its text/plain body, the second for a package that was not subscribed to.
  struct Case {
    std::string text;
    std::string status;
  } cases[] = {
      {notify(2, "active", "refer"), "SIP/2.0 400 ContentType MUST be message/sipfrag"},
      {notify(3, "active", "presence"), "SIP/2.0 481 Call Transaction Does Not Exist"},
  };
  for (const Case& c : cases) {
    auto out = exchange(c.text);
    ASSERT_EQ(out.size(), 1u) << c.status;
    EXPECT_EQ(startLine(out[0]), c.status);
  }
  std::string noEvent = notify(4, "active");
  size_t p = noEvent.find("Event: eps\r\n");
  // The line has 12 characters with its CR LF. If it were not found, p would be npos and erase()
  // would throw.
  noEvent.erase(p, 12);
  auto out = exchange(noEvent);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 400 Omitted the Event header");
}

TEST_F(SubsTest, UnsubscribedSubscriptionGoesAfter32SecondsAndItsCallEnds) {
  subscribeAndGrant(600, 0);
  ASSERT_EQ(SipCallUnsubscribe(inst, call, subs), 0);
  tick();
  auto out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(header(out[0], "Expires"), "0");
  exchange(response(out[0], 200, "OK", "s1", "Event: eps\r\nExpires: 0\r\n"));
  // A second unsubscribe is refused while unsubscribing.
  SipCallUnsubscribe(inst, call, subs);
  tick();
  EXPECT_TRUE(peer.drain(5).empty());
  g_now += 31000;
  tick();
  EXPECT_EQ(SipCallGetState(call), 0);  // still there, SIP_IDLE
  // Together with the 31 s before, this reaches 32 s; the state query then gives a negative value
  // instead of a state.
  g_now += 1000;
  ticks(2);
  EXPECT_EQ(SipCallGetState(call), -11);
}

TEST_F(SubsTest, IncomingSubscribeChecks) {
  struct Case {
    std::string extra;
    std::string status;
  } cases[] = {
      {"", "SIP/2.0 400 Omitted the Event header"},
      {"Event: presence\r\n", "SIP/2.0 489 Bad Event"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own Call-ID, sub0 and then sub1, so the second is not matched to the
    // first.
    auto out = exchange(request("SUBSCRIBE", "sub" + std::to_string(n++), 1, c.extra));
    ASSERT_EQ(out.size(), 1u) << c.status;
    EXPECT_EQ(startLine(out[0]), c.status);
  }
}
