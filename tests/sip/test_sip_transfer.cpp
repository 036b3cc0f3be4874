// Call transfer between three stack instances: A (transferor) refers B (transferee) to C.
// B's application places the new call and reports its progress (ringing, answered, failed);
// A learns the outcome from B's NOTIFYs.
#include "pair_fixture.h"

using namespace siptest;

namespace {

class TransferTest : public PairTest {
 protected:
  std::string target() const { return "sip:3000@127.0.0.1:" + std::to_string(cPort); }
  // B accepts the REFER of call bCall and places the call it names.
  SipHandle placeForB(SipHandle bCall) {
    SipHandle placed = 0;
    EXPECT_EQ(SipCallPlaceXfered(b, bCall, &placed, lastTransfer.user.c_str(), lastTransfer.host.c_str(),
                                 lastTransfer.port, nullptr),
              0);
    return placed;
  }
  // The scripted peer calls us with call id callId and we answer; returns our call and sets our
  // tag of the dialog (0 and a test failure when that did not happen).
  SipHandle answerScriptedCall(const std::string& callId, std::string* ourTag) {
    exchange(request("INVITE", callId, 1, "", sdpOffer(), "application/sdp"));
    const auto* in = lastSeen('A', SIP_CBKMSG_INCOMING);
    EXPECT_NE(in, nullptr);
    if (!in) return 0;
    const SipHandle call = in->call;
    SipCallAccept(inst, call);
    tick();
    auto out = peer.drain();
    EXPECT_EQ(out.size(), 1u);
    if (out.size() != 1) return 0;
    *ourTag = header(out[0], "To", "t");
    *ourTag = ourTag->substr(ourTag->find("tag=") + 4);
    exchange(request("ACK", callId, 1, "", "", "", *ourTag));
    EXPECT_EQ(SipCallGetState(call), 3);
    return call;
  }
};

}  // namespace

TEST_F(TransferTest, BlindTransferSucceedsAndEndsTheReferredCall) {
  auto [a, bCall] = connect('A', 'B');
  transferVerdict['B'] = SIP_TRANSFER_ACCEPT;
  EXPECT_EQ(SipCallTransfer(inst, a, "mailto:x@y"), SIP_ERR_BAD_ARG);
  ASSERT_EQ(SipCallTransfer(inst, a, target().c_str()), 0);
  run(6);
  ASSERT_EQ(seenCount('B', SIP_CBKMSG_TRANSFER), 1);
  EXPECT_EQ(lastTransfer.user, "3000");
  EXPECT_EQ(lastTransfer.host, "127.0.0.1");
  EXPECT_EQ(lastTransfer.port, cPort);
  EXPECT_EQ(lastTransfer.referredBy.substr(0, 9), "sip:1000@");
  EXPECT_EQ(SipCallGetState(a), 16);      // SIP_TRANSFERING
  EXPECT_EQ(SipCallGetState(bCall), 18);  // SIP_BEING_XFERED
  ASSERT_NE(lastSeen('A', SIP_CBKMSG_OTHER_RSP), nullptr);
  EXPECT_EQ(lastSeen('A', SIP_CBKMSG_OTHER_RSP)->code, 202);
  ASSERT_NE(lastSeen('A', SIP_CBKMSG_SIP_NOTIFY), nullptr);  // "100 Trying"

  SipHandle placed = placeForB(bCall);
  run(6);
  ASSERT_EQ(seenCount('C', SIP_CBKMSG_INCOMING), 1);
  EXPECT_EQ(seenCount('B', SIP_CBKMSG_TRANSFERRED_AFTER), 1);
  SipHandle cCall = lastSeen('C', SIP_CBKMSG_INCOMING)->call;
  SipCallAccept(c, cCall);
  run(10);
  EXPECT_EQ(SipCallGetState(placed), 3);
  EXPECT_EQ(lastSeen('B', SIP_CBKMSG_CONNECTED)->related, bCall);
  ASSERT_EQ(seenCount('A', SIP_CBKMSG_TRANSFERRED_SUCCESS), 1);
  EXPECT_EQ(lastSeen('A', SIP_CBKMSG_TRANSFERRED_SUCCESS)->code, 200);
  EXPECT_EQ(seenCount('B', SIP_CBKMSG_TRANSFERRED_READY), 1);
  // B hung up the referred call; A saw the BYE; B and C talk.
  EXPECT_EQ(lastSeen('A', SIP_CBKMSG_DISCONNECTED)->text, "Bye");
  EXPECT_EQ(SipCallGetState(a), 21);
  EXPECT_EQ(SipCallGetState(cCall), 3);
  EXPECT_EQ(seenCount('A', SIP_CBKMSG_TRANSFERRED_FAIL), 0);
}

TEST_F(TransferTest, RefusedOrFailedTransferKeepsTheCall) {
  auto [a, bCall] = connect('A', 'B');
  // B's application does not transfer (0): 503, and A is told.
  ASSERT_EQ(SipCallTransfer(inst, a, target().c_str()), 0);
  run(6);
  ASSERT_EQ(seenCount('A', SIP_CBKMSG_TRANSFERRED_FAIL), 1);
  EXPECT_EQ(lastSeen('A', SIP_CBKMSG_TRANSFERRED_FAIL)->code, 503);
  EXPECT_EQ(SipCallGetState(a), 3);
  EXPECT_EQ(SipCallGetState(bCall), 3);
  // B accepts, but C is busy: B reports the failure, both calls go on.
  transferVerdict['B'] = SIP_TRANSFER_ACCEPT;
  incoming['C'] = 1;  // refuse
  ASSERT_EQ(SipCallTransfer(inst, a, target().c_str()), 0);
  run(6);
  ASSERT_EQ(SipCallGetState(bCall), 18);
  placeForB(bCall);
  run(10);
  ASSERT_EQ(seenCount('A', SIP_CBKMSG_TRANSFERRED_FAIL), 2);
  EXPECT_EQ(lastSeen('A', SIP_CBKMSG_TRANSFERRED_FAIL)->code, 486);
  EXPECT_EQ(lastSeen('A', SIP_CBKMSG_TRANSFERRED_FAIL)->text, "SIP/2.0 486 Busy Here");
  EXPECT_EQ(SipCallGetState(a), 3);
  EXPECT_EQ(SipCallGetState(bCall), 3);
  // The commands of the transferee's side need a REFER behind them.
  SipCallPlaceXferedOk(b, bCall);
  run(4);
  EXPECT_EQ(SipCallGetState(bCall), 3);
  SipHandle stray = 0;
  ASSERT_EQ(SipCallPlaceXfered(b, bCall, &stray, "3000", "127.0.0.1", cPort, nullptr), 0);
  run(4);
  EXPECT_EQ(seenCount('C', SIP_CBKMSG_INCOMING), 1);  // only the one of the failed transfer
}

TEST_F(TransferTest, TransferWaitsForAReinviteToComplete) {
  auto [a, bCall] = connect('A', 'B');
  transferVerdict['B'] = SIP_TRANSFER_ACCEPT;
  ASSERT_EQ(SipCallReinvite(inst, a), 0);
  ASSERT_EQ(SipCallTransfer(inst, a, target().c_str()), 0);
  run(10);
  EXPECT_EQ(seenCount('B', SIP_CBKMSG_REINVITE), 1);
  EXPECT_EQ(seenCount('B', SIP_CBKMSG_TRANSFER), 1);
  // The REFER went out after the re-INVITE: B saw the re-INVITE first.
  size_t reinv = 0, refer = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].who == 'B' && seen[i].type == SIP_CBKMSG_REINVITE) reinv = i;
    if (seen[i].who == 'B' && seen[i].type == SIP_CBKMSG_TRANSFER) refer = i;
  }
  EXPECT_LT(reinv, refer);
  EXPECT_EQ(SipCallGetState(a), 16);
}

// The REFER as a scripted transferor sends it: checks of Refer-To, the 202 and the NOTIFY.
TEST_F(TransferTest, ReceivedReferChecksAndTheFirstNotify) {
  std::string ourTag;
  const SipHandle call = answerScriptedCall("ref1", &ourTag);
  ASSERT_NE(call, 0u);
  std::vector<std::string> out;

  struct Case {
    std::string extra;
    std::string status;
  } cases[] = {
      {"", "SIP/2.0 400 Bad Request"},
      {"Refer-To: <http://127.0.0.1/x>\r\n", "SIP/2.0 400 Bad Request"},
  };
  int cseq = 2;
  for (const Case& cs : cases) {
    out = exchange(request("REFER", "ref1", cseq++, cs.extra, "", "", ourTag));
    ASSERT_EQ(out.size(), 1u) << cs.extra;
    EXPECT_EQ(startLine(out[0]), cs.status) << cs.extra;
  }
  EXPECT_EQ(seenCount('A', SIP_CBKMSG_TRANSFER), 0);
  // Outside any call the REFER finds no dialog.
  out = exchange(request("REFER", "nodialog", 1, "Refer-To: <sip:3000@127.0.0.1>\r\n", "", "", "x"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 481 Call Transaction Does Not Exist");

  transferVerdict['A'] = SIP_TRANSFER_ACCEPT;
  out = exchange(request("REFER", "ref1", 9,
                         "Refer-To: <sip:3000@127.0.0.1:5070?Replaces=abc%40h%3Bto-tag%3D7%3Bfrom-tag%3D8>\r\n"
                         "Referred-By: <sip:cam@127.0.0.1>\r\n",
                         "", "", ourTag));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 202 Accepted");
  EXPECT_EQ(startLine(out[1]).substr(0, 7), "NOTIFY ");
  EXPECT_EQ(header(out[1], "Event", "o"), "refer;id=9");
  EXPECT_EQ(header(out[1], "Content-Type", "c"), "message/sipfrag");
  EXPECT_EQ(header(out[1], "Subscription-State").substr(0, 6), "active");
  EXPECT_EQ(body(out[1]), "SIP/2.0 100 Trying\r\n");
  EXPECT_EQ(lastTransfer.referTo, "sip:3000@127.0.0.1:5070");
  EXPECT_EQ(lastTransfer.replaces.callId, "abc@h");
  EXPECT_EQ(lastTransfer.replaces.toTag, "7");
  EXPECT_EQ(lastTransfer.replaces.fromTag, "8");
  EXPECT_EQ(lastTransfer.referredBy, "sip:cam@127.0.0.1");
  EXPECT_EQ(SipCallGetState(call), 18);
  // The transferee reports a failure: terminated NOTIFY with its status, the call goes on.
  exchange(response(out[1], 200, "OK", ""));
  ASSERT_EQ(SipCallPlaceXferedFail(inst, call, 480, "Gone\r\nX: y"), 0);
  tick();
  out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(body(out[0]), "SIP/2.0 480 Gone  X: y\r\n");
  EXPECT_EQ(header(out[0], "Subscription-State"), "terminated;reason=noresource");
  EXPECT_EQ(SipCallGetState(call), 3);
}

// An INVITE that replaces a call of ours (RFC 3891): checks, then the old call ends once the
// new one is answered.
TEST_F(TransferTest, ReplacesTakesOverAConnectedCall) {
  std::string ourTag;
  const SipHandle scripted = answerScriptedCall("rep1", &ourTag);
  ASSERT_NE(scripted, 0u);
  std::vector<std::string> out;

  struct Case {
    std::string replaces;
    std::string status;
  } cases[] = {
      {"Replaces: nosuchcall;to-tag=" + ourTag + ";from-tag=peer1\r\n", "SIP/2.0 481 Call Transaction Does Not Exist"},
      {"Replaces: rep1;to-tag=" + ourTag + ";from-tag=other\r\n", "SIP/2.0 481 Call Transaction Does Not Exist"},
      {"Replaces: rep1;to-tag=" + ourTag + ";from-tag=peer1;early-only\r\n", "SIP/2.0 486 Busy Here"},
  };
  int n = 0;
  for (const Case& cs : cases) {
    out = exchange(request("INVITE", "rep-new" + std::to_string(n++), 1, cs.replaces, sdpOffer(), "application/sdp"));
    ASSERT_FALSE(out.empty()) << cs.replaces;
    EXPECT_EQ(startLine(out[0]), cs.status) << cs.replaces;
  }
  EXPECT_EQ(seenCount('A', SIP_CBKMSG_INCOMING_REPLACES), 0);
  EXPECT_EQ(SipCallGetState(scripted), 3);

  out = exchange(request("INVITE", "rep-ok", 1, "Replaces: rep1;to-tag=" + ourTag + ";from-tag=peer1\r\n",
                         sdpOffer(), "application/sdp"));
  ASSERT_EQ(seenCount('A', SIP_CBKMSG_INCOMING_REPLACES), 1);
  EXPECT_TRUE(out.empty()) << startLine(out[0]);  // no 100 for a call that replaces another
  SipHandle fresh = lastSeen('A', SIP_CBKMSG_INCOMING_REPLACES)->call;
  SipCallAccept(inst, fresh);
  tick();
  out = peer.drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 200 OK");
  EXPECT_EQ(startLine(out[1]).substr(0, 4), "BYE ");
  EXPECT_EQ(header(out[1], "Call-ID", "i"), "rep1");
  EXPECT_EQ(SipCallGetState(scripted), 4);  // SIP_DISCONNECTING
  EXPECT_EQ(SipCallGetState(fresh), 3);
}

// A transferee commonly holds the call while it calls the target: that re-INVITE is answered
// and the transfer goes on.
TEST_F(TransferTest, TransfereeMayHoldTheCallDuringTheTransfer) {
  std::string ourTag;
  const SipHandle call = answerScriptedCall("hold1", &ourTag);
  ASSERT_NE(call, 0u);
  std::vector<std::string> out;
  ASSERT_EQ(SipCallTransfer(inst, call, "sip:3000@127.0.0.1:5070"), 0);
  tick();
  out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]).substr(0, 6), "REFER ");
  EXPECT_EQ(header(out[0], "Refer-To", "r"), "<sip:3000@127.0.0.1:5070>");
  exchange(response(out[0], 202, "Accepted", ""));
  EXPECT_EQ(SipCallGetState(call), 16);
  out = exchange(request("INVITE", "hold1", 2, "", sdpOffer(30000, "a=sendonly\r\n"), "application/sdp", ourTag));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 200 OK");
  EXPECT_NE(body(out[0]).find("a=recvonly"), std::string::npos) << body(out[0]);
  EXPECT_EQ(SipCallGetState(call), 16);
}

// A transferee that accepts and then never reports an outcome does not hold the transferor in
// "SIP_TRANSFERING": the refer subscription's period ends the transfer as failed. Each progress
// report starts a new period.
TEST_F(TransferTest, TransferWithoutAnOutcomeFailsWhenItsSubscriptionEnds) {
  auto [a, bCall] = connect('A', 'B');
  transferVerdict['B'] = SIP_TRANSFER_ACCEPT;
  ASSERT_EQ(SipCallTransfer(inst, a, target().c_str()), 0);
  run(6);
  ASSERT_EQ(SipCallGetState(a), 16);
  for (int i = 0; i < 50; ++i) tick(1000);
  SipCallPlaceXferedRinging(b, bCall);  // 50 s in: "180 Ringing", good for another 60 s
  run(4);
  for (int i = 0; i < 40; ++i) tick(1000);
  EXPECT_EQ(SipCallGetState(a), 16);  // 90 s after the REFER, 40 s after the report
  EXPECT_EQ(seenCount('A', SIP_CBKMSG_TRANSFERRED_FAIL), 0);
  // The transferee's own record follows the same period: a report at 100 s still goes out.
  for (int i = 0; i < 10; ++i) tick(1000);
  SipCallPlaceXferedRinging(b, bCall);  // 100 s
  run(4);
  for (int i = 0; i < 40; ++i) tick(1000);
  EXPECT_EQ(SipCallGetState(a), 16);  // 140 s
  for (int i = 0; i < 25; ++i) tick(1000);
  ASSERT_EQ(seenCount('A', SIP_CBKMSG_TRANSFERRED_FAIL), 1);
  EXPECT_EQ(lastSeen('A', SIP_CBKMSG_TRANSFERRED_FAIL)->code, 408);
  EXPECT_EQ(SipCallGetState(a), 3);
}
