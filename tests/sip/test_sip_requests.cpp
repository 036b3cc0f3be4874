// Further call commands: requests inside and outside a dialog, answers to an INVITE the
// application decides later, UPDATE in an early dialog, forwarding, subscribing in a dialog.
#include "pair_fixture.h"

using namespace siptest;

namespace {
using RequestTest = PairTest;
}  // namespace

TEST_F(RequestTest, RequestsInsideAndOutsideADialog) {
  auto [a, bCall] = connect('A', 'B');
  ASSERT_EQ(SipCallMidCallRequest(inst, a, "INFO", "Signal=5", "application/dtmf-relay"), 0);
  run(6);
  ASSERT_NE(lastSeen('B', SIP_CBKMSG_SIP_INFO), nullptr);
  EXPECT_EQ(lastSeen('B', SIP_CBKMSG_SIP_INFO)->text, "Signal=5");
  // The event carries B's own handle for the call, not the handle A used to send.
  EXPECT_EQ(lastSeen('B', SIP_CBKMSG_SIP_INFO)->call, bCall);
  ASSERT_NE(lastSeen('A', SIP_CBKMSG_INFO_RSP), nullptr);
  EXPECT_EQ(lastSeen('A', SIP_CBKMSG_INFO_RSP)->code, 200);
  // Methods with commands of their own are refused.
  EXPECT_EQ(SipCallMidCallRequest(inst, a, "BYE", nullptr, nullptr), SIP_ERR_BAD_ARG);
  SipHandle none = 0;
  EXPECT_EQ(SipCallRequest(inst, &none, "INVITE", "2000", "127.0.0.1", bPort, nullptr, nullptr), SIP_ERR_BAD_ARG);

  // OPTIONS outside any dialog on a record of its own, which ends with the answer.
  SipHandle opt = 0;
  ASSERT_EQ(SipCallRequest(inst, &opt, "OPTIONS", "2000", "127.0.0.1", bPort, nullptr, nullptr), 0);
  ASSERT_NE(opt, 0u);
  run(6);
  ASSERT_NE(lastSeen('A', SIP_CBKMSG_OPTIONS_RSP), nullptr);
  EXPECT_EQ(lastSeen('A', SIP_CBKMSG_OPTIONS_RSP)->code, 200);
  EXPECT_EQ(lastSeen('A', SIP_CBKMSG_OPTIONS_RSP)->call, opt);
  ticks(330);  // the kept transaction lives 32 s
  // Once the transaction has run out the record is gone, and its handle gives an error instead of
  // a state.
  EXPECT_EQ(SipCallGetState(opt), SIP_ERR_STATE);

  // A mid-call request is only for connected calls.
  SipCallHangup(inst, a);
  run(6);
  int infos = seenCount('B', SIP_CBKMSG_SIP_INFO);
  // The return value is left open; what counts is that B's number of INFO events stays put.
  SipCallMidCallRequest(inst, a, "INFO", "x", "text/plain");
  run(4);
  EXPECT_EQ(seenCount('B', SIP_CBKMSG_SIP_INFO), infos);
}

// With SIP_INCOMING_LATER the stack sends just 100 Trying and keeps the INVITE open until
// SipCallRespond answers it through the handle from the incoming event.
TEST_F(RequestTest, LaterAnswerToAnIncomingInvite) {
  incoming['A'] = SIP_INCOMING_LATER;
  auto out = exchange(request("INVITE", "late1", 1, "", sdpOffer(), "application/sdp"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 100 Trying");
  ASSERT_NE(lastSeen('A', SIP_CBKMSG_INCOMING), nullptr);
  SipHandle call = lastSeen('A', SIP_CBKMSG_INCOMING)->call;
  EXPECT_EQ(SipCallRespond(inst, call, 200, nullptr), SIP_ERR_BAD_ARG);  // that is SipCallAccept
  // The stack has already sent 100 by itself.
  EXPECT_EQ(SipCallRespond(inst, call, 100, nullptr), SIP_ERR_BAD_ARG);
  ASSERT_EQ(SipCallRespond(inst, call, 183, "Session Progress"), 0);
  tick();
  out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 183 Session Progress");
  EXPECT_EQ(SipCallGetState(call), 1);  // still SIP_INCOMING
  // A reason cannot break the status line.
  ASSERT_EQ(SipCallRespond(inst, call, 480, "Away\r\nX-Evil: 1"), 0);
  tick();
  out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  // CR and LF each become a space, hence the two spaces after Away. The rest stays part of the
  // reason and does not turn into a header, as the next check confirms.
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 480 Away  X-Evil: 1");
  EXPECT_EQ(header(out[0], "X-Evil"), "");
  EXPECT_EQ(SipCallGetState(call), 21);
}

TEST_F(RequestTest, UpdateNeverCarriesTheFirstOffer) {
  SipHandle call = 0;
  ASSERT_EQ(SipCallPlaceSIPUrl(inst, &call, "cam", "127.0.0.1", peer.port), 0);
  tick();
  auto out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  std::string invite = out[0];
  // No dialog yet, then an early dialog whose answer has not come: no UPDATE either time.
  SipCallUpdate(inst, call);
  tick();
  EXPECT_TRUE(peer.drain().empty());
  std::string contact = "Contact: <sip:cam@127.0.0.1:" + std::to_string(peer.port) + ">\r\n";
  // The tag u1 and the Contact set up the early dialog, but there is no SDP, so the offer in the
  // INVITE is still open. The later 183 uses the same tag to stay in this dialog; another tag
  // would mean another one.
  exchange(response(invite, 180, "Ringing", "u1", contact));
  SipCallUpdate(inst, call);
  tick();
  EXPECT_TRUE(peer.drain().empty());
  // The answer in a 183: now UPDATE may re-offer, with the next SDP version.
  exchange(response(invite, 183, "Session Progress", "u1", contact, sdpOffer(30000, "", "0", false)));
  SipCallUpdate(inst, call);
  tick();
  out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]).substr(0, 7), "UPDATE ");
  // The re-offer describes the call's own media, still on the audio port 41000.
  EXPECT_NE(body(out[0]).find("m=audio 41000"), std::string::npos);
  EXPECT_NE(body(out[0]).find("o=1000 "), std::string::npos);
  // Its refusal leaves no offer outstanding: the next UPDATE goes out.
  exchange(response(out[0], 491, "Request Pending", "u1"));
  SipCallUpdate(inst, call);
  tick();
  out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]).substr(0, 7), "UPDATE ");
}

TEST_F(RequestTest, ForwardingRedirectsNewInvitesExceptFromTheTarget) {
  EXPECT_EQ(SipInstanceSetForward(inst, "http://x"), SIP_ERR_BAD_ARG);
  ASSERT_EQ(SipInstanceSetForward(inst, "sip:desk@127.0.0.1:5999"), 0);
  // Lets the stack take up the new setting before the INVITE arrives. The later changes of the
  // target need the same tick.
  tick();
  auto out = exchange(request("INVITE", "fw1", 1, "", sdpOffer(), "application/sdp"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 302 Moved Temporarily");
  EXPECT_EQ(header(out[0], "Contact", "m"), "<sip:desk@127.0.0.1:5999>");
  // The redirect is decided without asking the application.
  EXPECT_EQ(seenCount('A', SIP_CBKMSG_INCOMING), 0);
  // The fixture's peer is sip:cam@127.0.0.1, the target itself: busy instead of a loop.
  ASSERT_EQ(SipInstanceSetForward(inst, "sip:cam@127.0.0.1"), 0);
  tick();
  out = exchange(request("INVITE", "fw2", 1, "", sdpOffer(), "application/sdp"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 486 Busy Here");
  // Off again; then one call forwarded by the application while it decides.
  ASSERT_EQ(SipInstanceSetForward(inst, ""), 0);
  tick();
  incoming['A'] = SIP_INCOMING_LATER;
  // With forwarding off, the INVITE reaches the application again and waits. SipCallForward then
  // ends it with a 302 whose Contact is the target given for this one call.
  out = exchange(request("INVITE", "fw3", 1, "", sdpOffer(), "application/sdp"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 100 Trying");
  ASSERT_NE(lastSeen('A', SIP_CBKMSG_INCOMING), nullptr);
  SipHandle call = lastSeen('A', SIP_CBKMSG_INCOMING)->call;
  ASSERT_EQ(SipCallForward(inst, call, "sip:desk@127.0.0.1:6001"), 0);
  tick();
  out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 302 Moved Temporarily");
  EXPECT_EQ(header(out[0], "Contact", "m"), "<sip:desk@127.0.0.1:6001>");
  EXPECT_EQ(SipCallGetState(call), 21);
}

TEST_F(RequestTest, SubscribeInsideAnExistingDialog) {
  SipHandle call = 0;
  ASSERT_EQ(SipCallPlaceSIPUrl(inst, &call, "cam", "127.0.0.1", peer.port), 0);
  tick();
  // at(0) throws if no INVITE was sent, which gtest reports as a failure; an index would read past
  // the end.
  std::string invite = peer.drain().at(0);
  std::string contact = "Contact: <sip:cam@127.0.0.1:" + std::to_string(peer.port) + ">\r\n";
  // The 200 completes the dialog with the tag s1 and makes the stack send an ACK. exchange has to
  // take that up, so that the drain below finds the SUBSCRIBE alone.
  exchange(response(invite, 200, "OK", "s1", contact, sdpOffer(30000, "", "0", false)));
  ASSERT_EQ(SipCallGetState(call), 3);
  // No host, port or user is set, unlike in a subscription outside a dialog: the call supplies the
  // target.
  SipSubscribeParams sp;
  sp.package = "eps";
  sp.expires = 600;
  SipHandle subs = 0;
  ASSERT_EQ(SipCallSubscribeInDialog(inst, call, &subs, sp), 0);
  EXPECT_NE(subs, 0u);
  tick();
  auto out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]).substr(0, 10), "SUBSCRIBE ");
  // The same Call-ID and the peer's tag s1 show that the request belongs to the call's dialog and
  // did not open a new one.
  EXPECT_EQ(header(out[0], "Call-ID", "i"), header(invite, "Call-ID", "i"));
  EXPECT_NE(header(out[0], "To", "t").find("tag=s1"), std::string::npos);
  EXPECT_EQ(header(out[0], "Event", "o"), "eps");
}

TEST_F(RequestTest, SubscribeCarriesTheAcceptTypeTheInstanceNames) {
  SipHandle d = 0;
  // The accept function can be set only before the start, so the test builds an instance of its
  // own.
  ASSERT_EQ(SipInstConstruct(&d, nullptr, &callback), 0);
  SipInstanceSetLocalIP(d, "127.0.0.1", 2);
  SipInstanceSetLocalPort(d, freePort());
  SipInstanceSetUserName(d, "4000");
  // Covers three outcomes: a usable type, an empty string for no type, and a type with a line
  // break that would add a header of its own.
  ASSERT_EQ(SipInstanceSetAcceptTypeFn(d, [](void*, const std::string& package) -> std::string {
              return package == "eps" ? "application/eps+xml" : package == "bad" ? "text/plain\r\nX: 1" : "";
            }),
            0);
  ASSERT_EQ(SipInstanceStart(d), 0);
  tick();
  EXPECT_EQ(SipInstanceSetAcceptTypeFn(d, nullptr), SIP_ERR_STATE);  // started
  struct Case {
    // The expected Accept header, where empty means that the header is absent. The type for bad is
    // dropped whole, not cut at the line break.
    std::string package, accept;
  } cases[] = {{"eps", "application/eps+xml"}, {"presence", ""}, {"bad", ""}};
  for (const Case& cs : cases) {
    SipSubscribeParams sp;
    sp.package = cs.package;
    sp.host = "127.0.0.1";
    sp.port = peer.port;
    sp.user = "cam";
    SipHandle call = 0, subs = 0;
    ASSERT_EQ(SipCallPlaceSubscribe(d, &call, &subs, sp), 0);
    tick();
    auto out = peer.drain();
    // The SUBSCRIBE goes out in each case: an unusable type costs the header, not the request.
    ASSERT_EQ(out.size(), 1u) << cs.package;
    EXPECT_EQ(startLine(out[0]).substr(0, 10), "SUBSCRIBE ");
    EXPECT_EQ(header(out[0], "Accept"), cs.accept) << cs.package;
    EXPECT_EQ(header(out[0], "X"), "");
  }
}
