// The media layer's interposer turns the callbacks of a call placed for a transfer into the
// transferee's progress reports: ringing, answered and failed reach the transferor as NOTIFYs.
#include "media/ms_sipcb.h"
#include "sip_fixture.h"

using namespace siptest;

namespace {

class InterposerTest : public StackTest {
 protected:
  std::string ourTag;
  int onEvent(SipHandle call, int type, void* payload) override {
    if (type == SIP_CBKMSG_TRANSFER) return SIP_TRANSFER_ACCEPT;
    return StackTest::onEvent(call, type, payload);
  }
  // A call from the scripted peer, answered, then referred elsewhere by the peer.
  SipHandle referredCall(const std::string& callId) {
    exchange(request("INVITE", callId, 1, "", sdpOffer(), "application/sdp"));
    EXPECT_NE(last(SIP_CBKMSG_INCOMING), nullptr);
    if (!last(SIP_CBKMSG_INCOMING)) return 0;
    SipHandle call = last(SIP_CBKMSG_INCOMING)->call;
    SipCallAccept(inst, call);
    tick();
    auto out = peer.drain();
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return 0;
    ourTag = header(out[0], "To", "t");
    ourTag = ourTag.substr(ourTag.find("tag=") + 4);
    exchange(request("ACK", callId, 1, "", "", "", ourTag));
    out = exchange(request("REFER", callId, 2, "Refer-To: <sip:3000@127.0.0.1:5070>\r\n", "", "", ourTag));
    EXPECT_EQ(out.size(), 2u);  // 202 and the first NOTIFY
    if (out.size() == 2) exchange(response(out[1], 200, "OK", ""));
    EXPECT_EQ(SipCallGetState(call), 18);
    return call;
  }
  // What the stack sent after one more tick.
  std::vector<std::string> after() {
    tick();
    return peer.drain();
  }
};

}  // namespace

TEST_F(InterposerTest, RingingAndFailureOfTheNewCallAreReported) {
  SipHandle call = referredCall("ip1");
  ASSERT_NE(call, 0u);
  SipRelatedCallInfo ringing;
  ringing.relatedCall = call;
  orv::media::_SIPInstanceCB(inst, 777, nullptr, SIP_CBKMSG_RINGING, &ringing);
  auto out = after();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(body(out[0]), "SIP/2.0 180 Ringing\r\n");
  exchange(response(out[0], 200, "OK", ""));
  SipRejectInfo reject;
  reject.relatedCall = call;
  reject.code = 486;
  reject.word2 = 486;
  orv::media::_SIPInstanceCB(inst, 777, nullptr, SIP_CBKMSG_REJECT, &reject);
  out = after();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(body(out[0]), "SIP/2.0 486 Busy Here\r\n");
  EXPECT_EQ(header(out[0], "Subscription-State"), "terminated;reason=noresource");
  EXPECT_EQ(SipCallGetState(call), 3);  // the transfer failed: the call goes on
  // A callback that names no related call posts nothing.
  SipRelatedCallInfo plain;
  orv::media::_SIPInstanceCB(inst, 777, nullptr, SIP_CBKMSG_RINGING, &plain);
  EXPECT_TRUE(after().empty());
}

TEST_F(InterposerTest, AnsweredNewCallEndsTheReferredOne) {
  SipHandle call = referredCall("ip2");
  ASSERT_NE(call, 0u);
  SipRelatedCallInfo connected;
  connected.relatedCall = call;
  orv::media::_SIPInstanceCB(inst, 778, nullptr, SIP_CBKMSG_CONNECTED, &connected);
  auto out = after();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(body(out[0]), "SIP/2.0 200 OK\r\n");
  EXPECT_EQ(header(out[0], "Subscription-State"), "terminated;reason=noresource");
  EXPECT_EQ(startLine(out[1]).substr(0, 4), "BYE ");
  EXPECT_EQ(SipCallGetState(call), 4);
}
