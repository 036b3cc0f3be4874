// The capability set of an instance: what OPTIONS answers, and what offers and answers keep to.
#include "sip_fixture.h"

using namespace siptest;

namespace {

// A second instance whose capability set is audio PCMA, sending only.
class CapabilityTest : public StackTest {
 protected:
  SipHandle capInst = 0;
  uint16_t capPort = 0;
  void SetUp() override {
    StackTest::SetUp();
    ASSERT_EQ(SipInstConstruct(&capInst, nullptr, &callback), 0);
    capPort = freePort();
    // The address, port and capability set all go in before SipInstanceStart, because a started
    // instance refuses the set with SIP_ERR_STATE.
    SipInstanceSetLocalIP(capInst, "127.0.0.1", 2);
    SipInstanceSetLocalPort(capInst, capPort);
    SipInstanceSetUserName(capInst, "2000");
    SipCapabilitySet caps;
    SipCapMedia audio;
    audio.mediaType = SDP_MEDIA_AUDIO;
    audio.direction = SDP_DIR_SENDONLY;
    // Payload type 8 and the 8000 Hz clock come back in the tests as "RTP/AVP 8" and "a=rtpmap:8
    // PCMA/8000".
    audio.payloads = {{8, "PCMA", 8000, 0, ""}};
    caps.media.push_back(audio);
    ASSERT_EQ(SipInstanceSetCapability(capInst, caps), 0);
    ASSERT_EQ(SipInstanceStart(capInst), 0);
    // The start is only queued until a tick carries it out; without this one a test's first
    // datagram could find no open port.
    tick();
  }
  // Sends one datagram from the peer, gives the loopback 2 ms to deliver it, runs one tick and
  // returns whatever reached the peer.
  std::vector<std::string> exchangeWith(uint16_t port, const std::string& data) {
    peer.sendTo(port, data);
    usleep(2000);
    tick();
    return peer.drain();
  }
  // Redirects a request built for the fixture's first instance by swapping the first occurrence of
  // its port. The request must contain that port, since replace() throws when find() returns npos.
  std::string to(uint16_t port, std::string req) const {
    req.replace(req.find(std::to_string(sipPort)), std::to_string(sipPort).size(), std::to_string(port));
    return req;
  }
};

}  // namespace

TEST_F(CapabilityTest, OptionsAnswerDescribesTheSetAndOnlyWithOne) {
  auto out = exchangeWith(capPort, to(capPort, request("OPTIONS", "cap1", 1)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 200 OK");
  EXPECT_EQ(header(out[0], "Content-Type", "c"), "application/sdp");
  std::string sdp = body(out[0]);
  EXPECT_NE(sdp.find("c=IN IP4 127.0.0.1"), std::string::npos) << sdp;
  // Port 0 fits an answer that describes formats without opening a stream. The line break right
  // after 8 shows that no other payload type is listed.
  EXPECT_NE(sdp.find("m=audio 0 RTP/AVP 8\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=rtpmap:8 PCMA/8000"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=sendonly"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("m=video"), std::string::npos) << sdp;
  // The first instance has no set: its 200 carries no body.
  out = exchange(request("OPTIONS", "cap2", 1));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 200 OK");
  EXPECT_EQ(body(out[0]), "");
}

TEST_F(CapabilityTest, OnlyMediaCapabilitySetsOnUnstartedInstancesAreTaken) {
  SipCapabilitySet other;
  other.kind = 3;
  SipHandle fresh = 0;
  ASSERT_EQ(SipInstConstruct(&fresh, nullptr, &callback), 0);
  // The default set is accepted on this same handle next, so the refusal comes from the kind and
  // not from the instance's state.
  EXPECT_EQ(SipInstanceSetCapability(fresh, other), SIP_ERR_STATE);
  EXPECT_EQ(SipInstanceSetCapability(fresh, SipCapabilitySet{}), 0);
  EXPECT_EQ(SipInstanceSetCapability(capInst, SipCapabilitySet{}), SIP_ERR_STATE);  // started
  // An unknown handle gives the same code as a started instance, so callers can't tell the two
  // apart by it.
  EXPECT_EQ(SipInstanceSetCapability(99999, SipCapabilitySet{}), SIP_ERR_STATE);
}

TEST_F(CapabilityTest, OffersAndAnswersKeepToTheSet) {
  SipHandle call = 0;
  ASSERT_EQ(SipCallPlaceSIPUrl(capInst, &call, "cam", "127.0.0.1", peer.port), 0);
  tick();
  auto out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  std::string offer = body(out[0]);
  // The media layer offers PCMU and PCMA and video; the set keeps PCMA, sending only.
  EXPECT_NE(offer.find("m=audio 41000 RTP/AVP 8 101\r\n"), std::string::npos) << offer;
  EXPECT_NE(offer.find("a=sendonly"), std::string::npos) << offer;
  EXPECT_EQ(offer.find("m=video"), std::string::npos) << offer;

  // An incoming offer of PCMU, PCMA and video both ways: PCMA, our direction, video refused.
  out = exchangeWith(capPort, to(capPort, request("INVITE", "cap3", 1, "", sdpOffer(30000), "application/sdp")));
  ASSERT_FALSE(out.empty());
  // Whatever the stack sent before the acceptance was drained by exchangeWith, so the one message
  // expected after SipCallAccept is the answer.
  SipHandle in = last(SIP_CBKMSG_INCOMING)->call;
  SipCallAccept(capInst, in);
  tick();
  out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  std::string answer = body(out[0]);
  EXPECT_NE(answer.find("m=audio 41000 RTP/AVP 8 101\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=sendonly"), std::string::npos) << answer;
  // An SDP answer needs one m= line for each offered one, so video is refused with port 0 here,
  // while our own offer above simply leaves it out.
  EXPECT_NE(answer.find("m=video 0 "), std::string::npos) << answer;
}
