// The endpoint on loopback addresses of its own (127.0.1.1 and 127.0.1.3, one per test, as
// the tests run side by side on the SIP port): subscription events that arrive while
// another thread holds the camera table, and STUN keep-alive answers matched on the request in
// flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "client/camera/endpoint/ep_ipcam.h"
#include "platform/log.h"
#include "net/stun.h"

using namespace orv;

namespace {

struct QuietSink : camera::EndpointSink {
};

bool waitFor(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

uint32_t hostIp(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

class EndpointLocks : public ::testing::Test {
 protected:
  client::CameraTable table;
  media::MediaTable media;
  QuietSink sink;
  camera::Endpoint ep{table, media, sink};

  void SetUp() override {
    orv::logSetThreshold(ORVLOG_ERR);
    camera::EndpointConfig cfg;
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    cfg.localIp = test == "KeepAliveAnswerCountsOnlyWithTheTransactionIdInFlight" ? "127.0.1.3" : "127.0.1.1";
    cfg.localPort = 5060;
    ASSERT_EQ(ep.start(cfg), 0);
  }
  void TearDown() override { ep.stop(); }
};

}  // namespace

TEST_F(EndpointLocks, SubscriptionEventDoesNotWaitForTheTableLock) {
  client::CameraBookFields f;
  f.phone = "1001";
  f.ip = "127.0.1.5";
  const int index = table.add(f).index;
  ep.sessions().at(index)->setSubscription(77);

  std::future<void> delivered;
  {
    // The window holds the table while it subscribes the next camera (which takes the
    // subscription lock); the SIP worker meanwhile reports an event under that lock.
    std::lock_guard<std::recursive_mutex> g(table.lock());
    delivered = std::async(std::launch::async, [&] { ep.cameraSubscriptionEvent(77, camera::kSubsCreated); });
    ASSERT_EQ(delivered.wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "the subscription callback waited for the camera table";
  }
  EXPECT_TRUE(waitFor([&] { return (ep.sessionStatus(index) & client::kStatusReachable) != 0; }, 5000));

  // An event of a subscription no loaded camera holds changes nothing.
  ep.cameraSubscriptionEvent(78, camera::kSubsEnded);
  EXPECT_TRUE(waitFor([&] { return ep.workerQueued() <= 1; }, 5000));  // the reconnect clock stays queued
  EXPECT_NE(ep.sessionStatus(index) & client::kStatusReachable, 0u);
}

TEST_F(EndpointLocks, KeepAliveAnswerCountsOnlyWithTheTransactionIdInFlight) {
  // The STUN server: a socket of the test on 127.0.1.2.
  const int srv = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(srv, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(hostIp("127.0.1.2"));
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &alen);
  const uint16_t srvPort = ntohs(a.sin_port);
  timeval tv{5, 0};
  ::setsockopt(srv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  ep.setStunServer(hostIp("127.0.1.2"), srvPort);
  ep.applyNatType(NatCone, hostIp("127.0.1.9"), 4000);
  ep.keepAliveTick();
  uint8_t buf[kStunBufferSize];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  const ssize_t n = ::recvfrom(srv, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  ASSERT_GT(n, 0) << "the keep-alive request reached the server";
  StunMessage req;
  ASSERT_TRUE(stunDecode(buf, static_cast<size_t>(n), req));

  auto answer = [&](const uint8_t* id, uint32_t mappedIp) {
    StunMessage rsp;
    rsp.msgType = STUN_BINDING_RESPONSE;
    std::memcpy(rsp.id, id, sizeof rsp.id);
    rsp.hasMappedAddress = true;
    rsp.mappedAddress.addr = mappedIp;
    rsp.mappedAddress.port = 4100;
    uint8_t out[kStunBufferSize];
    const size_t len = stunEncode(rsp, out, sizeof out);
    ASSERT_GT(len, 0u);
    ASSERT_EQ(::sendto(srv, out, len, 0, reinterpret_cast<sockaddr*>(&from), flen), static_cast<ssize_t>(len));
  };
  // A forged answer from the server's address with another transaction ID.
  uint8_t forged[16];
  std::memcpy(forged, req.id, sizeof forged);
  forged[15] ^= 0x5A;
  answer(forged, hostIp("127.0.1.66"));
  ASSERT_TRUE(waitFor([&] { return ep.stunAnswersIgnored() == 1; }, 5000));
  EXPECT_EQ(ep.stunState().mappedIp, hostIp("127.0.1.9"));

  answer(req.id, hostIp("127.0.1.10"));
  EXPECT_TRUE(waitFor([&] { return ep.stunState().mappedIp == hostIp("127.0.1.10"); }, 5000));
  // A replay of the same answer no longer matches a request in flight.
  answer(req.id, hostIp("127.0.1.66"));
  EXPECT_TRUE(waitFor([&] { return ep.stunAnswersIgnored() == 2; }, 5000));
  EXPECT_EQ(ep.stunState().mappedIp, hostIp("127.0.1.10"));
  ::close(srv);
}
