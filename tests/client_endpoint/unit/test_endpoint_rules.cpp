// Endpoint rules that need no camera: configuration from the settings, the
// stack callback's answers, NAT mapping answers by NAT type, and calls that must not be placed.
#include <gtest/gtest.h>

#include "client/camera/endpoint/ep_ipcam.h"
#include "platform/log.h"
#include "net/stun.h"

using namespace orv;

namespace {
struct NullSink : camera::EndpointSink {
  std::vector<int> ended;  // calls whose end reached the window
  void sessionEnded(int, int call, int) override { ended.push_back(call); }
};

class EndpointRules : public ::testing::Test {
 protected:
  client::CameraTable table;
  media::MediaTable media;
  NullSink sink;
  camera::Endpoint ep{table, media, sink};

  void SetUp() override { orv::logSetThreshold(ORVLOG_ERR); }

  int add(const std::string& phone, const std::string& ip, uint32_t mode, uint32_t stun = 0) {
    client::CameraBookFields f;
    f.phone = phone;
    f.ip = ip;
    f.mode = mode;
    f.stun = stun;
    f.port = 5060;
    return table.add(f).index;
  }
};
}  // namespace

TEST(EndpointConfig, DefaultsAndSettings) {
  client::EndpointSettings off;
  off.phone = "9000";
  off.sipUserName = "me";
  off.sipPassword = "ignored";
  off.localIp = "127.0.0.1";
  off.localPort = 5070;
  camera::EndpointConfig c = camera::endpointConfigFrom(off);
  EXPECT_FALSE(c.sipServer);
  EXPECT_EQ(c.userName, "9000");
  EXPECT_EQ(c.displayName, "me");
  EXPECT_EQ(c.authUser, "dvr7210") << "the account is used only with a SIP server";
  EXPECT_EQ(c.authPassword, "");
  EXPECT_EQ(c.domain, camera::kDefaultSipDomain);
  EXPECT_EQ(c.localPort, 5070);
  EXPECT_FALSE(c.stun);
  EXPECT_EQ(c.keepAliveSeconds, 20);

  client::EndpointSettings on = off;
  on.sipOn = true;
  on.stunOn = true;
  on.sipProxyIp = "127.0.0.9";
  on.sipDomain = "";
  on.stunIp = "127.0.0.8";
  c = camera::endpointConfigFrom(on);
  EXPECT_TRUE(c.sipServer);
  EXPECT_EQ(c.domain, "127.0.0.9") << "the server address stands in for an empty domain";
  EXPECT_EQ(c.authUser, "me");
  EXPECT_EQ(c.authPassword, "ignored");
  EXPECT_TRUE(c.stun);
  EXPECT_TRUE(c.keepAlive);
  EXPECT_EQ(c.keepAliveSeconds, 25);
}

TEST_F(EndpointRules, StackCallbackAnswers) {
  SipIncomingInfo in;
  in.user = "intruder";
  EXPECT_EQ(ep.onStack(5, SIP_CBKMSG_INCOMING, &in), -12) << "incoming calls are refused";
  EXPECT_EQ(ep.onStack(6, SIP_CBKMSG_INCOMING_REPLACES, &in), -12) << "so are calls that replace another";

  SipNatInfo nat;
  EXPECT_EQ(ep.onStack(5, SIP_CBKMSG_NAT_INFO, &nat), SIP_ERR_STATE) << "STUN off";

  // A text on a call no loaded camera holds is answered and dropped.
  SipTextInfo text;
  text.body = "QD7210.MDEVENT";
  text.responseCode = 0;
  EXPECT_EQ(ep.onStack(77, SIP_CBKMSG_SIP_MESSAGE, &text), 0);
  EXPECT_EQ(text.responseCode, 200);
  EXPECT_EQ(ep.textsIgnored(), 1u);

  // A camera's text in its call reaches the camera's session, read once.
  int index = add("1001", "127.0.0.5", client::kModePeerToPeer);
  struct Replies : camera::SessionObserver {
    std::vector<camera::ReplyKind> kinds;
    void replyReceived(int, const camera::Reply& r) override { kinds.push_back(r.kind); }
  };
  auto replies = std::make_shared<Replies>();
  ep.sessions().at(index)->addObserver(replies);
  ep.sessions().at(index)->callPlaced(31);
  SipTextInfo fromCamera;
  fromCamera.body = "QD7210.Reply.Q.color(1,2,3,4,0,0,0,0,0,)";
  ep.onStack(31, SIP_CBKMSG_SIP_MESSAGE, &fromCamera);
  EXPECT_EQ(replies->kinds, std::vector<camera::ReplyKind>{camera::ReplyKind::Color});

  ep.setDisabled(true);
  EXPECT_EQ(ep.onStack(5, SIP_CBKMSG_INCOMING, &in), 1) << "a disabled endpoint does nothing";
}

// The camera ends a call; the window starts the slot again and it gets a new call. A late end
// report of the earlier call must neither end the new one nor close the media opened for it.
TEST_F(EndpointRules, LateEndOfAnEarlierCallLeavesTheSlotsNewCall) {
  std::vector<int> closed;
  table.setStopHook([&](int index, client::CameraEntry&) { closed.push_back(index); });
  add("1000", "127.0.0.4", client::kModePeerToPeer);
  const int index = add("1001", "127.0.0.5", client::kModePeerToPeer);
  auto session = ep.sessions().at(index);
  table.get(index)->mediaOpen = true;
  session->callPlaced(51);
  ep.onStack(51, SIP_CBKMSG_DISCONNECTED, nullptr);
  EXPECT_EQ(closed, std::vector<int>{index});
  EXPECT_EQ(session->call(), 0);
  EXPECT_EQ(sink.ended, std::vector<int>{51});

  table.get(index)->mediaOpen = true;
  session->callPlaced(52);
  SipRejectInfo busy;
  busy.code = 486;
  ep.onStack(51, SIP_CBKMSG_DISCONNECTED, nullptr);
  ep.onStack(51, SIP_CBKMSG_REJECT, &busy);
  EXPECT_EQ(session->call(), 52);
  EXPECT_EQ(session->state(), camera::SessionState::Connecting);
  EXPECT_TRUE(table.get(index)->mediaOpen);
  EXPECT_EQ(closed.size(), 1u);
  EXPECT_EQ(sink.ended.size(), 1u);
}

TEST_F(EndpointRules, NatMappingByNatTypeAndCameraStunFlag) {
  int plain = add("1001", "127.0.0.5", client::kModePeerToPeer, 0);
  int behindNat = add("1002", "127.0.0.6", client::kModePeerToPeer, 1);
  ep.sessions().at(plain)->callPlaced(41);
  ep.sessions().at(behindNat)->callPlaced(42);
  // A usable STUN result: a camera with its STUN flag gets the public mapping, the others the
  // local address and SIP port.
  ep.setStunServer(0x7F000001, 3478);
  ep.applyNatType(NatPortRestricted, 0xC6336401, 40000);  // 198.51.100.1: only compared, never sent to
  SipNatInfo nat;
  ASSERT_EQ(ep.onStack(42, SIP_CBKMSG_NAT_INFO, &nat), 0);
  EXPECT_EQ(nat.ip, "198.51.100.1");
  EXPECT_EQ(nat.port, 40000);
  SipNatInfo local;
  ASSERT_EQ(ep.onStack(41, SIP_CBKMSG_NAT_INFO, &local), 0);
  EXPECT_EQ(local.ip, ep.config().localIp);
  EXPECT_EQ(local.port, ep.config().localPort);

  // Symmetric NAT turns STUN use off: no camera gets the mapping any more.
  ep.applyNatType(NatSymmetric, 0, 0);
  EXPECT_FALSE(ep.stunState().enabled);
  SipNatInfo after;
  EXPECT_EQ(ep.onStack(42, SIP_CBKMSG_NAT_INFO, &after), SIP_ERR_STATE);
}

TEST_F(EndpointRules, CallsThatAreNotPlaced) {
  camera::EndpointConfig cfg;
  cfg.localIp = "127.0.0.80";
  cfg.localPort = 5062;
  ASSERT_EQ(ep.start(cfg), 0);
  int zero = add("1001", "0.0.0.0", client::kModePeerToPeer);
  int noIp = add("1002", "", client::kModePeerToPeer);
  int viaServer = add("1003", "127.0.0.5", client::kModeSipServer);
  EXPECT_LT(ep.placeCall(zero), 0) << "a camera at 0.0.0.0 is never called";
  EXPECT_LT(ep.placeCall(noIp), 0);
  EXPECT_LT(ep.placeCall(viaServer), 0) << "mode 2 needs a SIP server";
  for (int index : {zero, noIp, viaServer}) EXPECT_EQ(ep.sessions().at(index)->call(), 0);
  EXPECT_EQ(ep.sendCommand(zero, "QD7210.Query.INFO"), -1) << "no command without a call";
  EXPECT_EQ(ep.endCall(zero), -1);
  ep.stop();
}

// A book entry's address is read once into its parts, never joined into "phone@ip" and split
// again: a phone number with an "@" stays the called user and cannot move the host.
TEST(CameraAddressOf, ReadsTheBookEntryOnce) {
  struct Case {
    const char* what;
    const char* phone;
    const char* ip;
    uint32_t port;
    camera::CameraAddress want;
  };
  const std::string longPhone(70, '1');
  const Case cases[] = {
      {"phone and address", "1001", "192.0.2.7", 0, {"1001", "192.0.2.7", 5060}},
      {"the entry's port", "1001", "192.0.2.7", 5070, {"1001", "192.0.2.7", 5070}},
      {"a port after the address wins", "1001", "192.0.2.7:5080", 5070, {"1001", "192.0.2.7", 5080}},
      {"a port out of range is ignored", "1001", "192.0.2.7:70000", 0, {"1001", "192.0.2.7", 5060}},
      {"no address", "1001", "", 0, {"1001", "", 5060}},
      {"an @ in the phone number", "1001@192.0.2.66", "192.0.2.7", 0, {"1001@192.0.2.66", "192.0.2.7", 5060}},
      {"an @ in the phone number, no address", "1001@192.0.2.66", "", 0, {"1001@192.0.2.66", "", 5060}},
      {"a long phone number is cut", longPhone.c_str(), "cam.example", 0, {longPhone.substr(0, 64), "cam.example", 5060}},
  };
  for (const Case& c : cases) {
    client::CameraBookFields f;
    f.phone = c.phone;
    f.ip = c.ip;
    f.port = c.port;
    f.httpPort = 8080;
    f.mode = client::kModeHttpTunnel;
    f.stun = 1;
    camera::CameraAddress want = c.want;
    want.httpPort = 8080;
    want.mode = client::kModeHttpTunnel;
    want.stun = true;
    EXPECT_EQ(camera::cameraAddressOf(f), want) << c.what;
  }
  camera::CameraAddress none;
  none.host = "0.0.0.0";
  EXPECT_FALSE(none.hasHost());
}

// The session holds its camera's address from the moment the table loads the camera: a call
// reads the session, not the table; a slot the table emptied has no camera and is not called,
// and an endpoint made on a loaded table finds the cameras already there.
TEST_F(EndpointRules, TheSessionHoldsItsCameraFromLoadToClear) {
  const int index = add("1001", "127.0.0.5:5070", client::kModePeerToPeer, 1);
  const std::optional<camera::CameraAddress> loaded = ep.sessions().at(index)->camera();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->phone, "1001");
  EXPECT_EQ(loaded->host, "127.0.0.5");
  EXPECT_EQ(loaded->port, 5070);
  EXPECT_TRUE(loaded->stun);
  EXPECT_FALSE(ep.sessions().at(index + 1)->camera().has_value());

  ep.sessions().reset(index);  // a group change resets the session; its camera is the table's
  EXPECT_EQ(ep.sessions().at(index)->camera(), loaded);

  table.clear();
  EXPECT_FALSE(ep.sessions().at(index)->camera().has_value());
  camera::EndpointConfig cfg;
  cfg.localIp = "127.0.0.80";
  cfg.localPort = 5062;
  ASSERT_EQ(ep.start(cfg), 0);
  EXPECT_EQ(ep.placeCall(index), SIP_ERR_BAD_ARG) << "an emptied slot is not called";
  EXPECT_EQ(ep.sessions().at(index)->call(), 0);
  ep.stop();

  client::CameraTable loadedTable;
  client::CameraBookFields f;
  f.phone = "1002";
  f.ip = "127.0.0.6";
  const int first = loadedTable.add(f).index;
  camera::Endpoint late{loadedTable, media, sink};
  ASSERT_TRUE(late.sessions().at(first)->camera().has_value());
  EXPECT_EQ(late.sessions().at(first)->camera()->host, "127.0.0.6");

  // The window's table may end before the endpoint: the endpoint leaves it alone on its way out.
  auto shortTable = std::make_unique<client::CameraTable>();
  auto outliving = std::make_unique<camera::Endpoint>(*shortTable, media, sink);
  shortTable.reset();
  outliving.reset();
}
