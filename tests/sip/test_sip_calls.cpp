// Calls: requests from a peer (matching, checks, repeats, CANCEL and BYE races), our calls to a
// peer, offer/answer through the media callbacks, and retransmission schedules in virtual time.
#include <filesystem>
#include <fstream>

#include "sip_fixture.h"

using namespace siptest;

using CallTest = StackTest;

TEST_F(CallTest, BadRequestsAreRefusedWithTheirReason) {
  struct Case {
    std::string text;
    std::string status;
  };
  std::string ok = request("MESSAGE", "bad1", 1, "", "x");
  // Removes the CRLF in front of the header together with its text and keeps the CRLF behind it,
  // so the neighbouring lines stay properly separated. Starting the search with a CRLF also keeps
  // "To" from matching inside another line.
  auto without = [&](const std::string& name) {
    std::string m = ok;
    size_t p = m.find("\r\n" + name + ":");
    m.erase(p, m.find("\r\n", p + 2) - p);
    return m;
  };
  std::string v1 = ok;
  // The nine characters include the CRLF, so this hits the request line; the Via has "SIP/2.0/UDP"
  // and does not match.
  v1.replace(v1.find("SIP/2.0\r\n"), 9, "SIP/1.0\r\n");
  const Case cases[] = {
      {without("Call-ID"), "SIP/2.0 400 missing Call-ID header"},
      {without("CSeq"), "SIP/2.0 400 missing CSeq header"},
      {without("From"), "SIP/2.0 400 missing From header"},
      {without("To"), "SIP/2.0 400 missing To header"},
      {v1, "SIP/2.0 400 version not support"},
  };
  for (const Case& c : cases) {
    auto out = exchange(c.text);
    ASSERT_EQ(out.size(), 1u) << c.status;
    EXPECT_EQ(startLine(out[0]), c.status);
  }
  // All five were refused before the application heard of them.
  EXPECT_EQ(count(SIP_CBKMSG_SIP_MESSAGE), 0);
  // Garbage is dropped without an answer.
  EXPECT_TRUE(exchange("INVITE\r\n\r\n").empty());
  EXPECT_TRUE(exchange(std::string(3000, 'A')).empty());
}

TEST_F(CallTest, UnknownDialogIsAnswered481AndUnknownRequireIs420) {
  // The To tag claims an existing dialog, but no call has this Call-ID.
  auto out = exchange(request("BYE", "nodialog", 5, "", "", "", "x1"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 481 Call Transaction Does Not Exist");
  EXPECT_EQ(header(out[0], "Call-ID", "i"), "nodialog");

  out = exchange(request("MESSAGE", "req1", 1, "Require: foo, 100rel\r\n", "hi"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 420 Bad Extension");
  // Both names come back, so 100rel is not accepted for a MESSAGE, while the timer option below
  // passes.
  EXPECT_EQ(header(out[0], "Unsupported"), "foo,100rel");
  EXPECT_EQ(count(SIP_CBKMSG_SIP_MESSAGE), 0);
  out = exchange(request("MESSAGE", "req2", 1, "Require: timer\r\n", "hi"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 200 OK");
}

TEST_F(CallTest, MessageCodesFromTheApplicationAndRepeatsWithin32Seconds) {
  struct Case {
    int app;
    // Codes the stack does not send as such fall back to the general one of their class: 299
    // becomes 200 and 499 becomes 400, while 486 is kept.
    std::string status;
  } cases[] = {{200, "SIP/2.0 200 OK"}, {299, "SIP/2.0 200 OK"}, {486, "SIP/2.0 486 Busy Here"},
               {499, "SIP/2.0 400 Bad Request"}};
  int n = 0;
  for (const Case& c : cases) {
    messageCode = c.app;
    // A fresh Call-ID per case (im0 to im3) keeps a case from being taken for a repeat of the one
    // before.
    auto out = exchange(request("MESSAGE", "im" + std::to_string(n++), 1, "", "QD7210.Reply.Q.color"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(startLine(out[0]), c.status);
    // The request had no To tag, so the stack must add its own, in failures as well as in
    // successes.
    EXPECT_FALSE(header(out[0], "To", "t").find(";tag=") == std::string::npos);
  }
  EXPECT_EQ(last(SIP_CBKMSG_SIP_MESSAGE)->text, "QD7210.Reply.Q.color");
  int before = count(SIP_CBKMSG_SIP_MESSAGE);
  // A repeat gets the kept response again without reaching the application.
  g_now += 30000;
  // im0 was first handled 30.4 s earlier: three more exchanges of 0.1 s, the 30 s jump and this
  // tick. That is still inside the 32 s.
  auto out = exchange(request("MESSAGE", "im0", 1, "", "QD7210.Reply.Q.color"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 200 OK");
  EXPECT_EQ(count(SIP_CBKMSG_SIP_MESSAGE), before);
  // After 32 s the kept response and its call are gone: the same request is new again.
  ticks(30);
  // Now 33.5 s after the first copy: the 30.4 s from above, 3 s of ticks and this tick.
  out = exchange(request("MESSAGE", "im0", 1, "", "QD7210.Reply.Q.color"));
  EXPECT_EQ(count(SIP_CBKMSG_SIP_MESSAGE), before + 1);
}

TEST_F(CallTest, IncomingInviteRepeatsByeWhileRingingAndAccept) {
  incomingVerdict = SIP_INCOMING_LATER;
  // Kept in a variable because the repeat further down has to be the identical message, with the
  // same branch and CSeq.
  std::string inv = request("INVITE", "in1", 1, "", sdpOffer(), "application/sdp");
  auto out = exchange(inv);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 100 Trying");
  ASSERT_EQ(count(SIP_CBKMSG_INCOMING), 1);
  SipHandle call = last(SIP_CBKMSG_INCOMING)->call;
  EXPECT_EQ(SipCallGetState(call), 1);  // SIP_INCOMING
  // The repeated INVITE gets the last provisional response again, and no second INCOMING.
  out = exchange(inv);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 100 Trying");
  EXPECT_EQ(count(SIP_CBKMSG_INCOMING), 1);
  // BYE while ringing: 200 to the BYE and 487 to the INVITE.
  out = exchange(request("BYE", "in1", 2, "", "", "", "x"));
  // One BYE produces two answers, since the INVITE is still open and needs a final response of its
  // own.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 200 OK");
  EXPECT_EQ(startLine(out[1]), "SIP/2.0 487 Request Cancelled");
  // The CSeq shows which request the 487 closes: number 1 is the INVITE, whereas the BYE had
  // number 2.
  EXPECT_EQ(header(out[1], "CSeq"), "1 INVITE");
  EXPECT_EQ(last(SIP_CBKMSG_DISCONNECTED)->text, "Bye");
}

// A request inside a dialog names it by Call-ID and both tags: knowing the Call-ID alone (or
// guessing one tag) does not end someone's call.
TEST_F(CallTest, InDialogRequestNeedsCallIdAndBothTags) {
  incomingVerdict = SIP_INCOMING_LATER;
  exchange(request("INVITE", "tags1", 1, "", sdpOffer(), "application/sdp"));
  const SipHandle call = last(SIP_CBKMSG_INCOMING)->call;
  ASSERT_EQ(SipCallAccept(inst, call), 0);
  // Accepting does not put the 200 on the wire by itself; the tick sends it.
  tick();
  auto out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  const std::string to = header(out[0], "To", "t");
  // The stack chose this tag and it is first seen in the 200. Skipping five characters drops
  // ";tag=".
  const std::string ourTag = to.substr(to.find(";tag=") + 5);
  ASSERT_FALSE(ourTag.empty());
  // Confirms the call. Without the ACK the stack would repeat its 200, and the copies would mix
  // with the answers counted below.
  exchange(request("ACK", "tags1", 1, "", "", "", ourTag));
  ASSERT_EQ(SipCallGetState(call), 3);
  // The matching pair must come last because it ends the call. The first two each have one wrong
  // tag, so neither tag is enough alone.
  struct Case {
    std::string fromTag, toTag, status;
  } cases[] = {
      {"peer1", ourTag + "0", "SIP/2.0 481 Call Transaction Does Not Exist"},
      {"intruder", ourTag, "SIP/2.0 481 Call Transaction Does Not Exist"},
      {"peer1", ourTag, "SIP/2.0 200 OK"},
  };
  // Each BYE gets its own number and so its own branch. Otherwise the second would look like a
  // repeat of the first and could get the earlier answer again.
  int cseq = 2;
  for (const Case& c : cases) {
    std::string bye = request("BYE", "tags1", cseq++, "", "", "", c.toTag);
    // From stands before To in the request text, so the first match is the sender's own tag.
    bye.replace(bye.find("tag=peer1"), 9, "tag=" + c.fromTag);
    out = exchange(bye);
    ASSERT_EQ(out.size(), 1u) << c.fromTag << " " << c.toTag;
    EXPECT_EQ(startLine(out[0]), c.status) << c.fromTag << " " << c.toTag;
    // Stays at 0 through both refused attempts, which shows that the call survived them.
    EXPECT_EQ(count(SIP_CBKMSG_DISCONNECTED), c.status == "SIP/2.0 200 OK" ? 1 : 0);
  }
}

TEST_F(CallTest, AcceptedInviteAnswersTheOfferAndCancelAfterConnectSendsBye) {
  incomingVerdict = SIP_INCOMING_LATER;
  // The attribute ends up in the audio section only, so the video is still offered in both
  // directions.
  std::string offer = sdpOffer(30000, "a=sendonly\r\n", "0 8 101");
  auto out = exchange(request("INVITE", "in2", 1, "", offer, "application/sdp"));
  SipHandle call = last(SIP_CBKMSG_INCOMING)->call;
  ASSERT_EQ(SipCallAccept(inst, call), 0);
  tick();
  out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(startLine(out[0]), "SIP/2.0 200 OK");
  std::string sdp = body(out[0]);
  // PCMU and PCMA are both kept in the offer's order, telephone-event carried, direction mirrored.
  EXPECT_NE(sdp.find("m=audio 41000 RTP/AVP 0 8 101"), std::string::npos) << sdp;
  // The peer only wants to send, so our side only receives.
  EXPECT_NE(sdp.find("a=recvonly"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=video 41002 RTP/AVP 34"), std::string::npos) << sdp;
  // Once for the call: the audio section offers telephone-event, the video section does not.
  EXPECT_EQ(count(SIP_CBKMSG_MEDIA_SET_TEL_EVENT), 1);
  EXPECT_EQ(count(SIP_CBKMSG_CONNECTED), 1);
  EXPECT_EQ(SipCallGetState(call), 3);
  exchange(request("ACK", "in2", 1, "", "", "", "x"));
  // CANCEL for the connected call: 200, then our BYE.
  out = exchange(request("CANCEL", "in2", 1, "", "", "", ""));
  // The CANCEL comes too late to stop the INVITE, so it is answered normally and the connected
  // call is ended by a request of our own.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 200 OK");
  EXPECT_EQ(startLine(out[1]).substr(0, 4), "BYE ");
  EXPECT_EQ(last(SIP_CBKMSG_DISCONNECTED)->text, "Cancel");
}

TEST_F(CallTest, OfferWithoutCommonCodecRefusesThatMediaOnly) {
  incomingVerdict = SIP_INCOMING_LATER;
  std::string offer =
      "v=0\r\no=cam 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 30000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n"
      "m=video 30002 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n";
  exchange(request("INVITE", "in3", 1, "", offer, "application/sdp"));
  // The handle comes from the recorded INCOMING event, which exists because the verdict left the
  // call open.
  SipCallAccept(inst, last(SIP_CBKMSG_INCOMING)->call);
  tick();
  auto out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  std::string sdp = body(out[0]);
  // The CRLF right after the 8 pins the list: PCMU and telephone-event are supported here but were
  // not offered, so they must not appear in the answer.
  EXPECT_NE(sdp.find("m=audio 41000 RTP/AVP 8\r\n"), std::string::npos) << sdp;
  // A refused stream keeps its m= line with port 0, because an SDP answer must have as many m=
  // lines as the offer, in the same order.
  EXPECT_NE(sdp.find("m=video 0 "), std::string::npos) << sdp;
  EXPECT_EQ(destroyed, 1);  // the video stream
}

TEST_F(CallTest, RejectedIncomingCallGets486) {
  incomingVerdict = -12;
  auto out = exchange(request("INVITE", "in4", 1, "", sdpOffer(), "application/sdp"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 486 Busy Here");
  // Without a Contact the INVITE is refused before the application sees it.
  std::string noContact = request("INVITE", "in5", 1);
  size_t p = noContact.find("Contact:");
  // Erases the line and its CRLF: the length runs from the start of "Contact:" to two characters
  // past its end.
  noContact.erase(p, noContact.find("\r\n", p) + 2 - p);
  out = exchange(noContact);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 400 no Contact header");
  // The one event belongs to in4; in5 added none.
  EXPECT_EQ(count(SIP_CBKMSG_INCOMING), 1);
}

class OutgoingCallTest : public StackTest {
 protected:
  SipHandle call = 0;
  // Kept because the peer's responses are built from this text, including late and repeated ones.
  std::string invite;
  // Must be the first step of a test that uses `invite`. A failed ASSERT in here leaves only this
  // helper, and the calling test goes on.
  void place() {
    ASSERT_EQ(SipCallPlaceSIPUrl(inst, &call, "cam", "127.0.0.1", peer.port), 0);
    tick();
    auto out = peer.drain();
    ASSERT_EQ(out.size(), 1u);
    invite = out[0];
    ASSERT_EQ(startLine(invite), "INVITE sip:cam@127.0.0.1:" + std::to_string(peer.port) + " SIP/2.0");
  }
  std::string contact() const { return "Contact: <sip:cam@127.0.0.1:" + std::to_string(peer.port) + ">\r\n"; }
};

TEST_F(OutgoingCallTest, InviteOffersAudioAndVideoThenConnectsAndHangsUp) {
  place();
  std::string sdp = body(invite);
  EXPECT_NE(sdp.find("m=audio 41000 RTP/AVP 0 8 101"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=rtpmap:101 telephone-event/8000"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=video 41002 RTP/AVP 34"), std::string::npos) << sdp;
  EXPECT_EQ(header(invite, "User-Agent"), "Orvane");
  auto out = exchange(response(invite, 180, "Ringing", "p2", contact()));
  EXPECT_EQ(count(SIP_CBKMSG_RINGING), 1);
  // Answers with PCMA alone out of the offered 0 and 8, plus video.
  out = exchange(response(invite, 200, "OK", "p2", contact(), sdpOffer(30000, "", "8", true)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]).substr(0, 4), "ACK ");
  // The tag the peer chose in its 200 now identifies the dialog and has to be in the ACK.
  EXPECT_NE(header(out[0], "To", "t").find("tag=p2"), std::string::npos);
  EXPECT_EQ(count(SIP_CBKMSG_CONNECTED), 1);
  EXPECT_EQ(SipCallGetState(call), 3);
  // A repeated 200 is acknowledged again and reported once.
  out = exchange(response(invite, 200, "OK", "p2", contact(), sdpOffer(30000, "", "8", true)));
  // Acknowledging again is needed because the peer repeats its 200 until an ACK reaches it.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]).substr(0, 4), "ACK ");
  EXPECT_EQ(count(SIP_CBKMSG_CONNECTED), 1);
  // A MESSAGE inside the call, its response reported as IM_RSP.
  SipHandle c = call;
  // Passing the handle of a connected call sends the MESSAGE inside its dialog, so no user,
  // address or port is given. The copy `c` keeps `call` unchanged whatever is written back.
  ASSERT_EQ(SipCallPlaceIM(inst, &c, nullptr, nullptr, 0, "QD7210.Query.color", "text/plain"), 0);
  tick();
  out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(body(out[0]), "QD7210.Query.color");
  // The same Call-ID proves that no separate call was opened for the text.
  EXPECT_EQ(header(out[0], "Call-ID", "i"), header(invite, "Call-ID", "i"));
  exchange(response(out[0], 200, "OK", ""));
  ASSERT_NE(last(SIP_CBKMSG_IM_RSP), nullptr);
  EXPECT_EQ(last(SIP_CBKMSG_IM_RSP)->code, 200);
  // Hang up: BYE, its 200 ends the call.
  SipCallHangup(inst, call);
  tick();
  out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]).substr(0, 4), "BYE ");
  // The call stays in this state until the BYE is answered, so the handle is still valid here.
  EXPECT_EQ(SipCallGetState(call), 4);  // SIP_DISCONNECTING
  exchange(response(out[0], 200, "OK", ""));
  // A negative result instead of a state: the handle no longer names a call.
  EXPECT_EQ(SipCallGetState(call), -11);  // ended and destroyed
}

TEST_F(OutgoingCallTest, AnswerAfterCancelIsAcknowledgedAndEndedWithBye) {
  place();
  exchange(response(invite, 180, "Ringing", "p3", contact()));
  SipCallHangup(inst, call);
  tick();
  auto out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  std::string cancel = out[0];
  EXPECT_EQ(startLine(cancel).substr(0, 7), "CANCEL ");
  // Takes the number in front of the space and changes the method, so "1 INVITE" would become "1
  // CANCEL". A CANCEL must have the number of the request it cancels.
  EXPECT_EQ(header(cancel, "CSeq"), header(invite, "CSeq").substr(0, header(invite, "CSeq").find(' ')) + " CANCEL");
  EXPECT_EQ(header(cancel, "Via", "v"), header(invite, "Via", "v"));  // same branch
  // The 200 to the INVITE crossed our CANCEL.
  out = exchange(response(invite, 200, "OK", "p3", contact(), sdpOffer()));
  // The answer has set up a dialog despite the CANCEL. It is acknowledged first, so the peer stops
  // repeating it, and then ended.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(startLine(out[0]).substr(0, 4), "ACK ");
  EXPECT_EQ(startLine(out[1]).substr(0, 4), "BYE ");
  // The application had already hung up, so the late answer is not reported to it as a connection.
  EXPECT_EQ(count(SIP_CBKMSG_CONNECTED), 0);
}

TEST_F(OutgoingCallTest, FailureIsAcknowledgedAndReportedAsReject) {
  place();
  auto out = exchange(response(invite, 486, "Busy Here", "p4"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]).substr(0, 4), "ACK ");
  // The ACK to a failure belongs to the INVITE's own transaction and so carries the same Via,
  // branch included.
  EXPECT_EQ(header(out[0], "Via", "v"), header(invite, "Via", "v"));
  ASSERT_NE(last(SIP_CBKMSG_REJECT), nullptr);
  EXPECT_EQ(last(SIP_CBKMSG_REJECT)->code, 486);
  // The reason is the complete status line, not just its phrase.
  EXPECT_EQ(last(SIP_CBKMSG_REJECT)->text, "SIP/2.0 486 Busy Here");
}

TEST_F(OutgoingCallTest, PlacingWithoutMediaFailsWith597) {
  mediaAvailable = false;
  // Placing still returns 0: the missing media shows only during the tick and is then reported as
  // a REJECT.
  ASSERT_EQ(SipCallPlaceSIPUrl(inst, &call, "cam", "127.0.0.1", peer.port), 0);
  tick();
  EXPECT_TRUE(peer.drain().empty());
  ASSERT_NE(last(SIP_CBKMSG_REJECT), nullptr);
  // Made up by the stack itself, as no request left and no peer answered.
  EXPECT_EQ(last(SIP_CBKMSG_REJECT)->code, 597);
  EXPECT_EQ(last(SIP_CBKMSG_REJECT)->text, "SIP/2.0 597 check network");
}

// Seconds (relative to the first send) at which the peer saw each copy of a request.
static std::vector<double> sendTimes(UdpPeer& peer, uint32_t start, int seconds,
                                     std::vector<std::string>* copies = nullptr) {
  std::vector<double> times;
  // Ten steps of 100 ms make one second, so recorded times are multiples of 0.1 s and can be up to
  // one step later than the moment a timer was due.
  for (int i = 0; i < seconds * 10; ++i) {
    g_now += 100;
    SipProcessTick();
    // Does not wait at all; a run of 64 virtual seconds takes 640 turns of this loop.
    for (auto& m : peer.drain(0)) {
      // `start` must not lie after the first tick, because the subtraction is unsigned. Callers
      // pass g_now + 100, which is that tick, so the first send counts as 0.
      times.push_back((g_now - start) / 1000.0);
      // Entry i here belongs to entry i of the returned times.
      if (copies) copies->push_back(m);
    }
  }
  return times;
}

TEST_F(OutgoingCallTest, UnansweredInviteIsSentSevenTimesAndTimesOutAt63Point5) {
  uint32_t start = g_now + 100;
  ASSERT_EQ(SipCallPlaceSIPUrl(inst, &call, "cam", "127.0.0.1", peer.port), 0);
  std::vector<double> t = sendTimes(peer, start, 64);
  // The gaps double from 0.5 s up to 16 s, so repeats are due at 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5
  // s. Each is expected one tick later.
  std::vector<double> expect = {0, 0.6, 1.6, 3.6, 7.6, 15.6, 31.6};  // due times + one tick
  ASSERT_EQ(t.size(), expect.size() + 1) << "7 INVITEs and the CANCEL";
  // The tolerance is one 0.1 s tick plus a little for floating-point rounding.
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_NEAR(t[i], expect[i], 0.11) << i;
  ASSERT_NE(last(SIP_CBKMSG_REJECT), nullptr);
  // The stack creates this code locally when its timer runs out.
  EXPECT_EQ(last(SIP_CBKMSG_REJECT)->code, 408);
  EXPECT_EQ(last(SIP_CBKMSG_REJECT)->text, "SIP/2.0 408 Request Timeout");
  // The last INVITE is due at 31.5 s and is followed by 32 s of waiting, which gives 63.5 s, plus
  // one tick.
  EXPECT_NEAR(t.back(), 63.6, 0.11);  // the CANCEL at the time-out
}

TEST_F(OutgoingCallTest, UnansweredMessageFollowsTheNonInviteScheduleAndTimesOutAt35Point5) {
  uint32_t start = g_now + 100;
  SipHandle im = 0;
  // A zero handle together with an address sends the text outside any call, and `im` receives the
  // new handle.
  ASSERT_EQ(SipCallPlaceIM(inst, &im, "cam", "127.0.0.1", peer.port, "QD7210.Query.color", nullptr), 0);
  std::vector<double> t = sendTimes(peer, start, 40);
  // The gaps double only up to 4 s and then stay there: 0.5, 1, 2, 4, 4 and so on. After the
  // eleventh copy at 31.5 s one more gap of 4 s leads to the time-out at 35.5 s.
  std::vector<double> expect = {0, 0.5, 1.5, 3.5, 7.5, 11.5, 15.5, 19.5, 23.5, 27.5, 31.5};
  // No extra message is allowed for here: unlike the INVITE above, a MESSAGE that times out is not
  // followed by a CANCEL.
  ASSERT_EQ(t.size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_NEAR(t[i], expect[i] + 0.1, 0.11) << i;
  ASSERT_NE(last(SIP_CBKMSG_IM_RSP), nullptr);
  EXPECT_EQ(last(SIP_CBKMSG_IM_RSP)->code, 408);
}

TEST_F(OutgoingCallTest, OkWithoutAckIsRepeatedThenTheCallEnds) {
  incomingVerdict = SIP_INCOMING_LATER;
  exchange(request("INVITE", "noack", 1, "", sdpOffer(), "application/sdp"));
  SipHandle in = last(SIP_CBKMSG_INCOMING)->call;
  // From here on the peer sends nothing, so the 200 is never acknowledged.
  SipCallAccept(inst, in);
  uint32_t start = g_now + 100;
  std::vector<std::string> copies;
  // Forty seconds cover all the repeats and the BYE that follows them.
  std::vector<double> t = sendTimes(peer, start, 40, &copies);
  int oks = 0;
  for (auto& m : copies) oks += startLine(m) == "SIP/2.0 200 OK";
  EXPECT_EQ(oks, 7) << "the 200 and six repeats";
  // The call was set up by the 200, so giving up needs a BYE and not just silence.
  EXPECT_EQ(startLine(copies.back()).substr(0, 4), "BYE ");
  EXPECT_EQ(last(SIP_CBKMSG_DISCONNECTED)->text, "Timeout");
}

TEST_F(CallTest, UnacknowledgedReliableRingingIsRepeatedThenTheInviteFailsWithPrackTimeout) {
  SipProtocolSetPrack(1);
  incomingVerdict = SIP_INCOMING_LATER;
  // "Supported: 100rel" tells the stack that this peer can confirm provisional responses; together
  // with the PRACK setting it makes the 180 reliable.
  exchange(request("INVITE", "rel1", 1, "Supported: 100rel\r\n", sdpOffer(), "application/sdp"));
  SipHandle call = last(SIP_CBKMSG_INCOMING)->call;
  ASSERT_EQ(SipCallRinging(inst, call), 0);
  std::vector<std::string> copies;
  // 700 ticks are 70 virtual seconds, well past the last repeat at 31.5 s and the failure after
  // it.
  for (int i = 0; i < 700; ++i) {
    tick();
    for (auto& m : peer.drain(0)) copies.push_back(m);
  }
  int ringing = 0;
  for (auto& m : copies) {
    // The INVITE's 100 was already taken by exchange, but the final failure also lands in `copies`
    // and must not be counted as ringing.
    if (startLine(m) != "SIP/2.0 180 Ringing") continue;
    ++ringing;
    EXPECT_EQ(header(m, "Require"), "100rel");
    // The RSeq is the number a PRACK must name to confirm this response.
    EXPECT_FALSE(header(m, "RSeq").empty());
  }
  EXPECT_EQ(ringing, 7) << "sent at 0, then after 0.5, 1.5, 3.5, 7.5, 15.5, 31.5 s";
  ASSERT_FALSE(copies.empty());
  // The INVITE never got a final answer, so it is closed with a failure response. A BYE would be
  // for a call that was accepted.
  EXPECT_EQ(startLine(copies.back()), "SIP/2.0 500 PRACK timeout");
  EXPECT_EQ(last(SIP_CBKMSG_DISCONNECTED)->text, "Timeout");
}

TEST_F(CallTest, PrackStopsTheReliableRingingAndUnknownRAckIs481) {
  SipProtocolSetPrack(1);
  incomingVerdict = SIP_INCOMING_LATER;
  exchange(request("INVITE", "rel2", 1, "Supported: 100rel\r\n", sdpOffer(), "application/sdp"));
  SipCallRinging(inst, last(SIP_CBKMSG_INCOMING)->call);
  tick();
  auto out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  std::string rseq = header(out[0], "RSeq");
  std::string toTag = header(out[0], "To", "t");
  toTag = toTag.substr(toTag.find("tag=") + 4);
  // RAck holds the RSeq being confirmed, then the number and method of the INVITE. Here 999 stands
  // in for an RSeq that was not sent, while "1 INVITE" is correct.
  out = exchange(request("PRACK", "rel2", 2, "RAck: 999 1 INVITE\r\n", "", "", toTag));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 481 Call Transaction Does Not Exist");
  // CSeq goes up to 3 so that this is a new request and not a repeat of the refused one.
  out = exchange(request("PRACK", "rel2", 3, "RAck: " + rseq + " 1 INVITE\r\n", "", "", toTag));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 200 OK");
  // The refused PRACK was not passed to the application.
  EXPECT_EQ(count(SIP_CBKMSG_SIP_PRACK), 1);
  // Ten virtual seconds, in which an unconfirmed 180 would have been repeated after 0.5, 1.5, 3.5
  // and 7.5 s.
  for (int i = 0; i < 100; ++i) tick();
  for (auto& m : peer.drain()) EXPECT_NE(startLine(m), "SIP/2.0 180 Ringing");
}

TEST_F(CallTest, ResponsesFollowTheViaRportAndReceivedRules) {
  UdpPeer other;  // the port named by rport, different from the sent-by port
  std::string m = request("MESSAGE", "rp1", 1, "", "x");
  size_t p = m.find(";branch=");
  m.insert(p, ";rport=" + std::to_string(other.port));
  auto out = exchange(m);
  // Nothing comes back to the socket that sent the request, although its port is the one in the
  // Via's sent-by part.
  EXPECT_TRUE(out.empty());
  auto got = other.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(startLine(got[0]), "SIP/2.0 200 OK");
  // An empty rport is filled with the source port and the source address is added as received.
  std::string m2 = request("MESSAGE", "rp2", 1, "", "x");
  // Port 5999 is not the socket that sends, so an answer arriving at the peer must have followed
  // the packet's source.
  std::string via = "Via: SIP/2.0/UDP 127.0.0.1:5999;rport;branch=z9hG4bKrp2\r\n";
  // Replaces the line together with its CRLF, which is why the new text brings its own.
  m2.replace(m2.find("Via:"), m2.find("\r\n", m2.find("Via:")) + 2 - m2.find("Via:"), via);
  out = exchange(m2);
  ASSERT_EQ(out.size(), 1u);
  std::string v = header(out[0], "Via", "v");
  EXPECT_NE(v.find("rport=" + std::to_string(peer.port)), std::string::npos) << v;
  EXPECT_NE(v.find("received=127.0.0.1"), std::string::npos) << v;
}

TEST_F(OutgoingCallTest, PeerHoldKeepsTheStreamButStopsSendingAndVideoRefusedDestroysItsStream) {
  place();
  // The answer refuses video: our video stream goes, audio stays.
  std::string answer = sdpOffer(30000, "", "0", false) + "m=video 0 RTP/AVP 34\r\n";
  exchange(response(invite, 200, "OK", "p5", contact(), answer));
  ASSERT_EQ(count(SIP_CBKMSG_CONNECTED), 1);
  // Just the refused video; the audio stream has not been destroyed.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(mediaStatus[1], 0x11);  // audio stream 1 sends and receives
  // The peer holds with c=0.0.0.0 in a re-INVITE: the stream stays but stops sending.
  std::string reinv = request("INVITE", header(invite, "Call-ID", "i"), 1, "", sdpOffer(30000, "", "0", false, "0.0.0.0"),
                              "application/sdp");
  // Our dialog: From/To as seen by the peer.
  reinv.replace(reinv.find("From: "), reinv.find("\r\n", reinv.find("From: ")) - reinv.find("From: "),
                "From: <sip:cam@127.0.0.1>;tag=p5");
  // The peer is now the caller, so the roles swap: our From, with the tag the stack chose, becomes
  // the To. From above carries p5, the tag given in the 200. With other tags the request would not
  // belong to this dialog.
  reinv.replace(reinv.find("To: "), reinv.find("\r\n", reinv.find("To: ")) - reinv.find("To: "),
                "To: " + header(invite, "From", "f"));
  auto out = exchange(reinv);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 200 OK");
  EXPECT_EQ(count(SIP_CBKMSG_REINVITE), 1);
  EXPECT_EQ(mediaStatus[1], 0x10);  // receiving only
  // Still the one video stream from before: a hold does not remove the audio stream.
  EXPECT_EQ(destroyed, 1);
  EXPECT_NE(body(out[0]).find("m=audio 41000"), std::string::npos) << body(out[0]);
}

// The RFC 4475 torture messages, sent to the stack as a peer would: nothing crashes (the
// sanitizers watch), and whatever the stack answers is a well-formed response.
TEST_F(CallTest, TortureMessagesAreAnsweredOrDropped) {
  // ORV_SHARED_DIR is a string literal supplied by the build. A missing directory makes
  // directory_iterator throw, which fails the test.
  std::string dir = std::string(ORV_SHARED_DIR) + "/testdata/rfc4475";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".dat") files.push_back(e.path().string());
  // Keeps the test from passing on a nearly empty directory, where the loop would check next to
  // nothing.
  ASSERT_GT(files.size(), 40u);
  incomingVerdict = -12;  // refuse calls: only the handling of the request itself matters here
  int answered = 0;
  for (const auto& f : files) {
    // Binary mode keeps CRLF pairs and odd bytes exactly as stored.
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // No reply is fine and simply skips the inner loop; each reply that does come is parsed and
    // checked.
    for (const auto& reply : exchange(text)) {
      SipMessage m;
      size_t used = 0;
      int rc = SipParsePacket(reply.data(), reply.size(), m, used);
      EXPECT_TRUE(rc == SIP_PARSE_OK || rc == SIP_PARSE_OK_OTHER_BODY) << f << "\n" << reply;
      EXPECT_FALSE(m.isRequest()) << f;
      ++answered;
    }
  }
  // If the stack dropped everything, the checks in the loop would never have run.
  EXPECT_GT(answered, 0);
  // The stack still works afterwards.
  auto out = exchange(request("OPTIONS", "after-torture", 1));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 200 OK");
}

TEST_F(OutgoingCallTest, MethodRetransmissionCountsAreConfigurable) {
  // An unknown method gives -18 and a count out of range gives -7, so a caller can tell the two
  // apart.
  EXPECT_EQ(SipProtocolSetMethodRetrans("QUEST", 3), -18);
  EXPECT_EQ(SipProtocolSetMethodRetrans("FOO", 3), -18);
  EXPECT_EQ(SipProtocolSetMethodRetrans("MESSAGE", 32), -7);
  // One repeat instead of the default ten.
  ASSERT_EQ(SipProtocolSetMethodRetrans("MESSAGE", 1), 0);
  uint32_t start = g_now + 100;
  SipHandle im = 0;
  ASSERT_EQ(SipCallPlaceIM(inst, &im, "cam", "127.0.0.1", peer.port, "QD7210.Query.color", nullptr), 0);
  // Five seconds are enough now: with the default count the time-out would come only after 35.5 s.
  std::vector<double> t = sendTimes(peer, start, 5);
  ASSERT_EQ(t.size(), 2u) << "the MESSAGE and one repeat";
  ASSERT_NE(last(SIP_CBKMSG_IM_RSP), nullptr);
  EXPECT_EQ(last(SIP_CBKMSG_IM_RSP)->code, 408);
}

TEST_F(CallTest, SessionIntervalBelowMinSEIsAnswered422) {
  incomingVerdict = SIP_INCOMING_LATER;
  // 30 s is below the minimum of 90 s, which the 422 names in Min-SE so the caller can try again
  // with a larger value.
  auto out = exchange(request("INVITE", "se1", 1, "Session-Expires: 30\r\nSupported: timer\r\n", sdpOffer(),
                              "application/sdp"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 422 Session Interval Too Small");
  EXPECT_EQ(header(out[0], "Min-SE"), "90");
  // The check comes before the application is asked, so it never learns of this call.
  EXPECT_EQ(count(SIP_CBKMSG_INCOMING), 0);
  out = exchange(request("INVITE", "se2", 1, "Session-Expires: 1800;refresher=uac\r\nSupported: timer\r\n",
                         sdpOffer(), "application/sdp"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 100 Trying");
  SipCallAccept(inst, last(SIP_CBKMSG_INCOMING)->call);
  tick();
  out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  // An acceptable interval is taken over unchanged, along with who refreshes. The "x" lets the
  // lookup also find the compact form.
  EXPECT_EQ(header(out[0], "Session-Expires", "x"), "1800;refresher=uac");
}

TEST_F(OutgoingCallTest, HoldAndRetrieveReofferTheDescription) {
  place();
  exchange(response(invite, 200, "OK", "p6", contact(), sdpOffer(30000, "", "0", true)));
  ASSERT_EQ(SipCallGetState(call), 3);
  ASSERT_EQ(SipCallHold(inst, call), 0);
  tick();
  auto out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(startLine(out[0]).substr(0, 7), "INVITE ");
  // The hold is signalled with the zero address as connection, the same way the peer does it in
  // the hold test above.
  EXPECT_NE(body(out[0]).find("c=IN IP4 0.0.0.0"), std::string::npos) << body(out[0]);
  // The name in the o= line is the user name given in SetUp.
  EXPECT_NE(body(out[0]).find("o=1000 "), std::string::npos);
  EXPECT_NE(header(out[0], "To", "t").find("tag=p6"), std::string::npos);
  EXPECT_EQ(SipCallGetState(call), 5);  // SIP_REINVITING
  // The 40 characters from "o=" reach past the user name into the session numbers, so a changed
  // version changes this text.
  std::string v1 = body(out[0]).substr(body(out[0]).find("o="), 40);
  // Built from the re-INVITE in out[0], not from `invite`, because the response must carry the new
  // request's CSeq and Via.
  out = exchange(response(out[0], 200, "OK", "p6", contact(), sdpOffer(30000, "", "0", true)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]).substr(0, 4), "ACK ");
  EXPECT_EQ(SipCallGetState(call), 3);
  ASSERT_EQ(SipCallRetrieve(inst, call), 0);
  tick();
  out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  // Retrieving offers the real address again, which is what ends the hold for the peer.
  EXPECT_EQ(body(out[0]).find("0.0.0.0"), std::string::npos) << body(out[0]);
  EXPECT_NE(body(out[0]).substr(body(out[0]).find("o="), 40), v1) << "the version went up";
  exchange(response(out[0], 491, "Request Pending", "p6"));
  EXPECT_EQ(SipCallGetState(call), 3);  // a 491 to the re-INVITE keeps the call
}
