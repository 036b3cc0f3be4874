// The NAT keep-alive without a SIP stack: what the NAT type does to the mapping, what a keep-alive
// sends, when a new mapping registers again, and that the class's lock is free while it detects
// or calls its link. The detection test answers from a socket of its own on 127.0.1.51 for a
// client on 127.0.1.50.
#include "client/camera/endpoint/nat_keepalive.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/stun.h"
#include "unit_fixtures.h"

namespace orv::camera {
namespace {

uint32_t hostIp(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// The class's lock is free when another thread can read the state within this time.
constexpr auto kLockFree = std::chrono::seconds(2);


struct Sent {
  std::string data, host;
  uint16_t port = 0;
};

class NatKeepAliveLink : public ::testing::Test {
 protected:
  static constexpr const char* kServerText = "127.0.1.41";
  static constexpr uint16_t kServerPort = 3479;
  const uint32_t kServer = hostIp(kServerText);

  std::vector<Sent> sent;
  int registrations = 0;
  int linkCallsUnderLock = 0;
  NatKeepAlive nat{link()};
  // Reads of the state made from the link; kept until the end, so that a read that waits for a
  // lock the link's caller holds does not block the link.
  std::vector<std::future<NatKeepAlive::State>> reads;

  NatKeepAlive::Link link() {
    NatKeepAlive::Link l;
    // The stack may ask for the mapping while it sends or registers: the link runs unlocked.
    l.send = [this](const void* d, size_t n, const char* host, uint16_t port) {
      readMeanwhile();
      sent.push_back({std::string(static_cast<const char*>(d), n), host, port});
    };
    l.registerAgain = [this] {
      readMeanwhile();
      ++registrations;
    };
    return l;
  }
  void readMeanwhile() {
    reads.push_back(std::async(std::launch::async, [this] { return nat.state(); }));
    if (reads.back().wait_for(kLockFree) != std::future_status::ready) ++linkCallsUnderLock;
  }
  void TearDown() override {
    EXPECT_EQ(linkCallsUnderLock, 0) << "the link was called under the class's lock";
  }

  void configure(bool sipServer) {
    NatSettings s;
    s.keepAlive = true;
    s.keepAliveSeconds = 25;
    s.sipServer = sipServer;
    s.proxyIp = "127.0.1.40";
    s.proxyPort = 5070;
    nat.configure(s);
  }
  // The transaction ID of the binding request the last tick sent to the server.
  std::vector<uint8_t> lastRequestId() {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      StunMessage m;
      if (it->host == kServerText &&
          stunDecode(reinterpret_cast<const uint8_t*>(it->data.data()), it->data.size(), m))
        return {m.id, m.id + sizeof m.id};
    }
    ADD_FAILURE() << "no binding request was sent";
    return std::vector<uint8_t>(sizeof(StunMessage::id));
  }
  void answer(uint32_t mappedIp, uint16_t mappedPort) {
    const auto id = lastRequestId();
    const auto rsp = unittest::stunAnswer(id.data(), STUN_BINDING_RESPONSE, mappedIp, mappedPort);
    nat.onRawDatagram(rsp.data(), rsp.size(), kServer, kServerPort);
  }
};

TEST(NatKeepAlive, NatTypeDecidesWhetherStunStaysOnAndTakesTheMapping) {
  const uint32_t earlier = hostIp("198.51.100.1"), found = hostIp("198.51.100.2");
  constexpr int kUnknownType = NatSymmetricFirewall + 1;  // no type the detection knows
  struct Case {
    int type;
    uint32_t mapped;
    bool on;
    uint32_t mappedAfter;
  };
  const Case cases[] = {
      {NatCone, found, true, found},
      {NatRestricted, found, true, found},
      {NatPortRestricted, found, true, found},
      {NatCone, 0, true, earlier},  // no mapping found: the one held stays
      {NatSymmetric, found, false, earlier},
      {NatOpen, found, false, earlier},
      {NatBlocked, found, false, earlier},
      {NatSymmetricFirewall, found, false, earlier},
      {NatUndetermined, found, true, earlier},
      {kUnknownType, found, true, earlier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("NAT type " + std::to_string(c.type));
    NatKeepAlive nat{NatKeepAlive::Link{}};
    nat.setServer(hostIp("127.0.1.41"), 3478);
    nat.applyNatType(NatCone, earlier, 4000);
    nat.applyNatType(c.type, c.mapped, 5000);
    const NatKeepAlive::State s = nat.state();
    EXPECT_EQ(s.natType, c.type);
    EXPECT_EQ(s.enabled, c.on);
    EXPECT_EQ(s.mappedIp, c.mappedAfter);
    EXPECT_EQ(s.mappedPort, c.mappedAfter == earlier ? 4000 : 5000);
  }
}

TEST_F(NatKeepAliveLink, KeepAliveSendsWhileStunIsOn) {
  for (const bool sipServer : {true, false}) {
    SCOPED_TRACE(sipServer ? "with a SIP server" : "without a SIP server");
    sent.clear();
    configure(sipServer);
    nat.setServer(0, kServerPort);
    nat.keepAliveTick();
    EXPECT_TRUE(sent.empty()) << "no server, no keep-alive";

    nat.setServer(kServer, kServerPort);
    EXPECT_TRUE(nat.state().keepAlive);
    EXPECT_EQ(nat.state().interval, 25);
    nat.keepAliveTick();
    ASSERT_EQ(sent.size(), sipServer ? 2u : 1u);
    StunMessage req;
    ASSERT_TRUE(stunDecode(reinterpret_cast<const uint8_t*>(sent[0].data.data()), sent[0].data.size(), req));
    EXPECT_EQ(req.msgType, STUN_BINDING_REQUEST);
    EXPECT_EQ(sent[0].host, kServerText);
    EXPECT_EQ(sent[0].port, kServerPort);
    if (sipServer) {
      EXPECT_EQ(sent[1].data, "alive");
      EXPECT_EQ(sent[1].host, "127.0.1.40");
      EXPECT_EQ(sent[1].port, 5070);
    }

    // A NAT type without a usable mapping ends the keep-alive.
    nat.applyNatType(NatSymmetric, 0, 0);
    const size_t before = sent.size();
    nat.keepAliveTick();
    EXPECT_EQ(sent.size(), before);
  }
}

TEST_F(NatKeepAliveLink, ANewMappingRegistersAgainWithASipServerOnly) {
  configure(true);
  nat.setServer(kServer, kServerPort);
  nat.applyNatType(NatCone, hostIp("198.51.100.1"), 4000);

  nat.keepAliveTick();
  answer(hostIp("198.51.100.9"), 4100);
  EXPECT_EQ(nat.state().mappedIp, hostIp("198.51.100.9"));
  EXPECT_EQ(nat.state().mappedPort, 4100);
  EXPECT_EQ(registrations, 1);

  // The same mapping again, and a datagram from the SIP server that is no STUN: nothing to do.
  nat.keepAliveTick();
  answer(hostIp("198.51.100.9"), 4100);
  nat.onRawDatagram(reinterpret_cast<const uint8_t*>("alive"), 5, hostIp("127.0.1.40"), 5070);
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(nat.answersIgnored(), 0u);

  // Without a SIP server the new mapping is taken and nobody is told.
  configure(false);
  nat.keepAliveTick();
  answer(hostIp("198.51.100.10"), 4200);
  EXPECT_EQ(nat.state().mappedIp, hostIp("198.51.100.10"));
  EXPECT_EQ(registrations, 1);
}

// Answers the detection's binding requests as a cone NAT's server would: every test answered,
// the mapping is kMapped, and the "changed" address is this socket again.
class Responder {
 public:
  static constexpr uint16_t kMappedPort = 40000;
  const uint32_t kMapped = hostIp("198.51.100.7");

  explicit Responder(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(hostIp(ip));
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ok_ = ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ip_ = hostIp(ip);
    port_ = ntohs(a.sin_port);
  }
  ~Responder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

  // Waits up to ms for one request, which it holds unanswered; false when none came.
  bool receive(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[kStunBufferSize];
    fromLen_ = sizeof from_;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &fromLen_);
    return n > 0 && stunDecode(buf, static_cast<size_t>(n), held_);
  }
  // Answers the request held.
  bool answer() {
    StunMessage rsp;
    rsp.msgType = STUN_BINDING_RESPONSE;
    std::memcpy(rsp.id, held_.id, sizeof rsp.id);
    rsp.hasMappedAddress = true;
    rsp.mappedAddress = {kMappedPort, kMapped};
    rsp.hasChangedAddress = true;
    rsp.changedAddress = {port_, ip_};
    uint8_t out[kStunBufferSize];
    const size_t len = stunEncode(rsp, out, sizeof out);
    return len > 0 && ::sendto(fd_, out, len, 0, reinterpret_cast<sockaddr*>(&from_), fromLen_) ==
                          static_cast<ssize_t>(len);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint32_t ip_ = 0;
  uint16_t port_ = 0;
  StunMessage held_;
  sockaddr_in from_{};
  socklen_t fromLen_ = 0;
};

TEST(NatKeepAlive, SetupDetectsWithTheStateReadable) {
  Responder server("127.0.1.51");
  ASSERT_TRUE(server.ok());
  const StunSettings saved = stunGetSettings();
  NatSettings s;
  s.stunHost = "127.0.1.51";
  s.stunPort = server.port();
  s.localIp = "127.0.1.50";
  s.localPort = 5060;
  NatKeepAlive nat{NatKeepAlive::Link{}};
  nat.configure(s);

  std::atomic<bool> done{false};
  std::thread detect([&] {
    nat.setup();
    done = true;
  });
  // The first request is here, unanswered: the detection waits for it, and meanwhile the state
  // is readable (and names the server).
  const bool requested = server.receive(5000);
  auto during = std::async(std::launch::async, [&] { return nat.state(); });
  const bool readable = during.wait_for(kLockFree) == std::future_status::ready;
  if (requested) server.answer();
  while (!done) {
    if (server.receive(100)) server.answer();
  }
  detect.join();
  stunSetSettings(saved);

  ASSERT_TRUE(requested) << "no binding request from the detection";
  EXPECT_TRUE(readable) << "the detection held the class's lock";
  EXPECT_EQ(during.get().serverIp, hostIp("127.0.1.51"));
  const NatKeepAlive::State after = nat.state();
  EXPECT_EQ(after.natType, NatCone);
  EXPECT_TRUE(after.enabled);
  EXPECT_EQ(after.serverPort, server.port());
  EXPECT_EQ(after.mappedIp, server.kMapped);
  EXPECT_EQ(after.mappedPort, Responder::kMappedPort);
}

TEST(NatKeepAlive, SetupWithoutAServerLeavesStunOff) {
  NatKeepAlive nat{NatKeepAlive::Link{}};
  nat.setServer(hostIp("127.0.1.41"), 3478);
  nat.configure(NatSettings{});
  nat.setup();
  EXPECT_FALSE(nat.state().enabled);
}

}  // namespace
}  // namespace orv::camera
