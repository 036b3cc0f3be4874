// What the application may read and write on call records: the tunnel of a call, the peer's
// description and the real sender of a request.
#include <arpa/inet.h>

#include "sip/sdp_records.h"
#include "sip_fixture.h"
#include "sip/transport_hooks.h"

using namespace siptest;

namespace {

// Queries and changes the call from inside the callback, while the stack is still handling the
// event, and keeps the results for the test body to check.
class AccessTest : public StackTest {
 protected:
  uint32_t tunnelToSet = 0;
  std::string sender;
  uint16_t senderPort = 0;
  // Starts at 1, not 0, so a callback that never ran fails the later check for 0. setRc does the
  // same.
  int senderRc = 1;
  int setRc = 1;
  int onEvent(SipHandle call, int type, void* payload) override {
    if (type == SIP_CBKMSG_SIP_MESSAGE) senderRc = SipCallGetSender(call, &sender, &senderPort);
    // The tunnel is set before the address is filled in, while the first request has not been sent
    // yet. With tunnelToSet at 0 the event passes through untouched.
    if (type == SIP_CBKMSG_NAT_INFO && tunnelToSet) {
      setRc = SipCallSetTunnel(call, tunnelToSet);
      auto* nat = static_cast<SipNatInfo*>(payload);
      nat->ip = "127.0.0.1";
      nat->port = sipPort;
    }
    return StackTest::onEvent(call, type, payload);
  }
};

std::string g_pushed;

}  // namespace

TEST_F(AccessTest, SenderIsWhereTheRequestCameFromNotWhatItsViaNames) {
  // The Via asks for responses elsewhere (maddr); the sender stays the packet's own source.
  std::string m = request("MESSAGE", "acc1", 1, "", "QD7210.Reply.Q.color");
  size_t v = m.find(";branch=");
  m.insert(v, ";maddr=127.0.0.9");
  exchange(m);
  ASSERT_EQ(senderRc, 0);
  EXPECT_EQ(sender, "127.0.0.1");
  EXPECT_EQ(senderPort, peer.port);
  EXPECT_EQ(SipCallGetSender(99999, &sender, nullptr), SIP_ERR_STATE);
  EXPECT_EQ(SipCallGetSender(1, nullptr, nullptr), SIP_ERR_BAD_ARG);
}

TEST_F(AccessTest, TunnelSetWhileAskedForTheAddressCarriesTheFirstRequest) {
  SipTunnelHooks hooks;
  hooks.address = [](uint32_t tunnel, std::string* ip) {
    *ip = "127.0.0.1";
    return tunnel == 9;
  };
  // Reports all n bytes as sent, but keeps the text only for tunnel 9, so a request on another
  // tunnel would leave g_pushed empty.
  hooks.push = [](uint32_t tunnel, uint16_t, uint16_t, const char* t, size_t n) {
    if (tunnel == 9) g_pushed.assign(t, n);
    return static_cast<int>(n);
  };
  SipTransSetTunnelHooks(hooks);
  g_pushed.clear();
  tunnelToSet = 9;
  SipHandle call = 0;
  ASSERT_EQ(SipCallPlaceSIPUrl(inst, &call, "cam", "127.0.0.1", peer.port), 0);
  tick();
  EXPECT_EQ(setRc, 0);
  EXPECT_TRUE(peer.drain().empty());  // nothing went to the network
  EXPECT_EQ(g_pushed.substr(0, 7), "INVITE ");
  uint32_t t = 0;
  EXPECT_EQ(SipCallGetTunnel(call, &t), 0);
  EXPECT_EQ(t, 9u);
  EXPECT_EQ(SipCallSetTunnel(99999, 9), SIP_ERR_STATE);
  // The hooks are not tied to an instance, so empty ones are put back for the tests that follow.
  SipTransSetTunnelHooks(SipTunnelHooks{});
}

TEST_F(AccessTest, RemoteDescriptionIsCopiedOnceThePeerSentOne) {
  SipHandle call = 0;
  ASSERT_EQ(SipCallPlaceSIPUrl(inst, &call, "cam", "127.0.0.1", peer.port), 0);
  tick();
  auto out = peer.drain();
  ASSERT_EQ(out.size(), 1u);
  SdpSession sdp;
  EXPECT_EQ(SipCallGetRemoteSdp(call, &sdp), SIP_ERR_STATE);  // nothing received yet
  std::string contact = "Contact: <sip:cam@127.0.0.1:" + std::to_string(peer.port) + ">\r\n";
  exchange(response(out[0], 200, "OK", "p9", contact, sdpOffer(30100, "", "8", true, "127.0.0.7")));
  ASSERT_EQ(SipCallGetRemoteSdp(call, &sdp), 0);
  EXPECT_EQ(sdp.connection.address, "127.0.0.7");
  ASSERT_EQ(sdp.media.size(), 2u);
  EXPECT_EQ(sdp.media[0].port, 30100);
  EXPECT_EQ(SipCallGetRemoteSdp(99999, &sdp), SIP_ERR_STATE);
}
