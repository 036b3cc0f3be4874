/*
 * Exercises the STUN code from raw bytes up to NAT detection over loopback sockets. Small builders
 * make messages byte by byte for the decoder, so that its rules are checked apart from the
 * encoder. The detection tests run against a server thread that answers chosen test numbers, and
 * they compare the returned type, the mapped address, the elapsed time and the log lines. Settings
 * and identity text are kept by the module between calls, so a test has to install its own
 * settings before it starts detection, and the server's port must be known by then.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <poll.h>
#include <set>
#include <thread>

#include "net/stun.h"
#include "net_test_util.h"

using namespace nettest;

namespace {

// Builds the 20-byte header: type and length in network byte order, then 16 ID bytes that hold
// their own offsets, 4 to 19. The length is written as given, even when it doesn't match what
// follows.
std::vector<uint8_t> header(uint16_t type, uint16_t len) {
  std::vector<uint8_t> b(20, 0);
  b[0] = static_cast<uint8_t>(type >> 8);
  b[1] = static_cast<uint8_t>(type);
  b[2] = static_cast<uint8_t>(len >> 8);
  b[3] = static_cast<uint8_t>(len);
  for (int i = 4; i < 20; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// A message made of the given attributes (type, value), with a correct header length.
std::vector<uint8_t> msgWith(std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs, int lengthDelta = 0) {
  // Values are appended as they are, without padding, so a case can carry a length that is not a
  // multiple of four.
  std::vector<uint8_t> body;
  for (auto& [t, v] : attrs) {
    body.push_back(static_cast<uint8_t>(t >> 8));
    body.push_back(static_cast<uint8_t>(t));
    body.push_back(static_cast<uint8_t>(v.size() >> 8));
    body.push_back(static_cast<uint8_t>(v.size()));
    body.insert(body.end(), v.begin(), v.end());
  }
  // lengthDelta makes the header disagree with the body. One address attribute takes 4 + 8 = 12
  // bytes, so a delta of 1 writes 13 and -1 writes 11, while the datagram stays at 32 bytes.
  auto m = header(0x0101, static_cast<uint16_t>(body.size() + lengthDelta));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// Value of an address attribute, 8 bytes: a zero, the family (1 is IPv4, 2 is IPv6), then port and
// address with the high byte first. The address is taken in host order, as ip() values are used
// elsewhere here.
std::vector<uint8_t> addr(uint8_t family, uint16_t port, uint32_t a) {
  return {0,
          family,
          static_cast<uint8_t>(port >> 8),
          static_cast<uint8_t>(port),
          static_cast<uint8_t>(a >> 24),
          static_cast<uint8_t>(a >> 16),
          static_cast<uint8_t>(a >> 8),
          static_cast<uint8_t>(a)};
}

// One row of the decoder table. A null logText means that the log is not checked, not that it must
// be empty.
struct DecodeCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool ok;
  const char* logText;  // expected among the log lines, or nullptr
};

// Each row decodes into a fresh message with a fresh recorder, so neither fields nor log lines
// carry over from the row before. Type 0x8022 is skipped and 0x0030 is fatal: types from 0x8000 up
// are optional, lower ones must be understood. 0x0021 is low but still accepted, with a log line.
TEST(StunCodec, DecodeRulesTable) {
  std::vector<DecodeCase> cases = {
      {"empty binding response", header(0x0101, 0), true, nullptr},
      {"short datagram", std::vector<uint8_t>(19, 0), false, "Bad message\n"},
      {"header length one too long", msgWith({{0x0001, addr(1, 1, 2)}}, 1), false,
       "Message header length doesn't match message size\n"},
      {"header length one too short", msgWith({{0x0001, addr(1, 1, 2)}}, -1), false,
       "Message header length doesn't match message size\n"},
      {"mapped address ipv6", msgWith({{0x0001, addr(2, 1, 2)}}), false, "ipv6 not supported\n"},
      {"mapped address other family", msgWith({{0x0001, addr(7, 1, 2)}}), false, "bad IP address\n"},
      {"mapped address short", msgWith({{0x0001, {0, 1, 0, 1}}}), false, "problem parsing MappedAddress\n"},
      {"optional unknown skipped", msgWith({{0x8022, {1, 2, 3, 4}}, {0x0001, addr(1, 9, 9)}}), true, nullptr},
      {"required unknown fails", msgWith({{0x0030, {1, 2, 3, 4}}}), false, "Unknown attribute 48\n"},
      {"turn attribute skipped", msgWith({{0x0021, {1, 2, 3, 4}}}), true, "not supported attribute 33\n"},
      {"username 64 bytes", msgWith({{0x0006, std::vector<uint8_t>(64, 'a')}}), false, "String is too large\n"},
      {"username 10 bytes", msgWith({{0x0006, std::vector<uint8_t>(10, 'a')}}), false, "Bad length string 10\n"},
      {"username 60 bytes", msgWith({{0x0006, std::vector<uint8_t>(60, 'a')}}), true, nullptr},
      {"change request length 3", msgWith({{0x0003, {0, 0, 6}}}), false, "problem parsing ChangeRequest\n"},
      {"integrity 19 bytes", msgWith({{0x0008, std::vector<uint8_t>(19, 0)}}), false,
       "MessageIntegrity must be 20 bytes\n"},
      {"unknown-attributes list not empty", msgWith({{0x000A, {0, 1, 0, 2}}}), false, "head on Unknown too large\n"},
      {"unknown-attributes empty", msgWith({{0x000A, {}}}), true, nullptr},
      {"error code too short", msgWith({{0x0009, {0, 0, 4}}}), false, "problem parsing ErrorCode\n"},
      {"mode with address needs 12 bytes", msgWith({{0x000C, {0, 0, 0, 3}}}), false, "problem parsing Mode\n"},
      {"mode without address in 4 bytes", msgWith({{0x000C, {0, 0, 0, 1}}}), true, nullptr},
      {"lifetime length 8", msgWith({{0x000D, std::vector<uint8_t>(8, 0)}}), false, "problem parsing LifeTime\n"},
      {"attribute longer than message", [] {
         auto m = msgWith({{0x0004, addr(1, 1, 1)}});
         // Offset 23 is the low length byte of the first attribute: 20 header bytes, 2 for the
         // type, then the high length byte at 22. Only 8 value bytes follow, and the header length
         // still matches the datagram, so the attribute's own bound is what gets tested.
         m[23] = 40;  // claims 40 bytes of value
         return m;
       }(),
       false, nullptr},
      {"dangling attribute header", [] {
         // The header length of 2 is right for the two bytes added, so the size check passes. What
         // remains is shorter than the 4 bytes an attribute header takes.
         auto m = header(0x0101, 2);
         m.push_back(0);
         m.push_back(1);
         return m;
       }(),
       false, nullptr},
  };
  for (const auto& c : cases) {
    LogRecorder rec;
    StunMessage m;
    EXPECT_EQ(stunDecode(c.bytes.data(), c.bytes.size(), m), c.ok) << c.name;
    if (c.logText) {
      EXPECT_TRUE(rec.has(c.logText)) << c.name << " missing log: " << c.logText;
    }
  }
}

TEST(StunCodec, DecodesValuesAndKeepsTwoMoreAvailable) {
  // The error value begins with two zero bytes, then class 4 and number 1, which together mean
  // 401; the reason text fills the rest of the value.
  std::vector<uint8_t> err = {0, 0, 4, 1};
  std::string reason = "Unauthorized";
  err.insert(err.end(), reason.begin(), reason.end());
  auto bytes = msgWith({{0x0001, addr(1, 5060, ip("203.0.113.9"))},
                        {0x0005, addr(1, 3479, ip("192.0.2.2"))},
                        {0x0009, err},
                        {0x0011, addr(1, 1, 1)},
                        {0x0011, addr(1, 2, 2)},
                        {0x0011, addr(1, 3, 3)},
                        {0x000C, {0, 0, 0, 3, 0, 1, 0, 7, 10, 0, 0, 1}}});
  StunMessage m;
  ASSERT_TRUE(stunDecode(bytes.data(), bytes.size(), m));
  EXPECT_EQ(m.mappedAddress.addr, ip("203.0.113.9"));
  EXPECT_EQ(m.mappedAddress.port, 5060);
  EXPECT_EQ(m.changedAddress.port, 3479);
  EXPECT_EQ(m.errorClass, 4);
  EXPECT_EQ(m.errorNumber, 1);
  EXPECT_EQ(m.errorReason, "Unauthorized");
  // Three 0x0011 attributes were sent, with ports 1, 2 and 3. The first two are kept and the third
  // is dropped without failing the message, hence port 2 at index 1.
  EXPECT_EQ(m.moreAvailableCount, 2);
  EXPECT_EQ(m.moreAvailable[1].port, 2);
  EXPECT_TRUE(m.hasMode);
  EXPECT_EQ(m.modeAddress.port, 7);
  EXPECT_EQ(m.modeAddress.addr, ip("10.0.0.1"));
}

// The recorder is created before encoding and lives through decoding, so the last check covers the
// log lines of both directions.
TEST(StunCodec, EncodeRoundTripInOrderWithoutPasswordLeak) {
  StunMessage m;
  m.msgType = STUN_BINDING_RESPONSE;
  for (int i = 0; i < 16; ++i) m.id[i] = static_cast<uint8_t>(0xA0 + i);
  m.hasMappedAddress = true;
  m.mappedAddress = {5061, ip("198.51.100.7")};
  m.hasChangeRequest = true;
  m.changeRequest = 6;
  m.hasUsername = true;
  m.username = "abcde";  // padded to 8 on the wire
  m.hasErrorCode = true;
  m.errorClass = 4;
  m.errorNumber = 20;
  m.errorReason = "Bad";
  m.hasMagicCookie = true;
  m.hasLifeTime = true;
  m.lifeTime = 600;
  m.hasBandwidth = true;
  m.bandwidth = 64;
  uint8_t buf[kStunBufferSize];
  LogRecorder rec;
  size_t n = stunEncode(m, buf, sizeof buf, "secret12");
  ASSERT_GT(n, 20u);
  // The length field leaves out the 20 header bytes, so they are added back before comparing with
  // the encoded size.
  EXPECT_EQ((buf[2] << 8 | buf[3]) + 20, static_cast<int>(n));
  // Attributes in the fixed order: 0x0001, 0x0003, 0x0006, 0x0007, 0x0009, 0x000F, 0x000D, 0x0010.
  std::vector<int> order;
  // Steps from one attribute to the next by 4 plus the written length. No padding is added here,
  // so the written length must include it; otherwise the walk would land inside a value and give
  // wrong types.
  for (size_t p = 20; p + 4 <= n; p += 4 + (buf[p + 2] << 8 | buf[p + 3])) order.push_back(buf[p] << 8 | buf[p + 1]);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 6, 7, 9, 0x0F, 0x0D, 0x10}));
  StunMessage d;
  ASSERT_TRUE(stunDecode(buf, n, d));
  EXPECT_EQ(d.mappedAddress.addr, m.mappedAddress.addr);
  // The three padding bytes counted in the wire length must not come back as part of the name.
  EXPECT_EQ(d.username, "abcde");
  EXPECT_EQ(d.password, "secret12");
  EXPECT_EQ(d.magicCookie, STUN_MAGIC_COOKIE);
  EXPECT_EQ(d.lifeTime, 600u);
  EXPECT_EQ(d.errorReason, "Bad");
  EXPECT_EQ(0, std::memcmp(d.id, m.id, 16));
  EXPECT_FALSE(rec.has("secret12"));
}

// The change flags follow from the test number: 4 asks for another address, 2 for another port,
// and 6 for both. Test 10 asks for no change, like test 1, but must still be read back from the ID
// as 10.
TEST(StunRequest, TestNumberChangeFlagsAndRetransmission) {
  struct {
    int test;
    uint32_t change;
  } cases[] = {{0, 0}, {1, 0}, {2, 6}, {3, 2}, {4, 4}, {10, 0}};
  // Collects byte 3 of each ID word over all six requests, 24 bytes in total, so a single byte
  // that happens to be zero does no harm.
  uint8_t highBytes = 0;
  for (auto c : cases) {
    StunMessage m = stunMakeBindingRequest(c.test);
    EXPECT_EQ(m.msgType, STUN_BINDING_REQUEST);
    EXPECT_TRUE(m.hasChangeRequest);
    EXPECT_EQ(m.changeRequest, c.change) << c.test;
    EXPECT_EQ(stunTestOf(m), c.test);
    EXPECT_FALSE(m.hasUsername);
    for (int g = 0; g < 4; ++g) highBytes |= m.id[g * 4 + 3];
  }
  // The IDs are random over their whole width: a small generator (15 bits a word) would leave
  // the top byte of every word zero.
  EXPECT_NE(highBytes, 0);
  // The retransmit flag reuses the ID of the request made just before, so the order of these calls
  // matters: a request made in between would replace the ID to be repeated.
  StunMessage first = stunMakeBindingRequest(2, "1a2b3c4d");
  StunMessage again = stunMakeBindingRequest(2 | STUN_RETRANSMIT, "1a2b3c4d");
  StunMessage next = stunMakeBindingRequest(2);
  EXPECT_EQ(0, std::memcmp(first.id, again.id, 16));
  EXPECT_NE(0, std::memcmp(first.id, next.id, 16));
  EXPECT_EQ(first.username, "1a2b3c4d");

  // The keep-alive comes back already encoded, so it is decoded again to look at its type and test
  // number.
  auto ka = stunKeepAliveRequest(1);
  StunMessage d;
  ASSERT_TRUE(stunDecode(ka.data(), ka.size(), d));
  EXPECT_EQ(d.msgType, STUN_BINDING_REQUEST);
  EXPECT_EQ(stunTestOf(d), 1);
}

// A STUN server on two loopback addresses that answers the tests it is told to answer.
class FakeStunServer {
 public:
  // The server thread reads these four settings without a lock, so they must be set before
  // start(). dropFirst is also counted down by that thread.
  std::set<int> answer;           // test numbers answered
  uint32_t mapped = 0;            // mapped IP reported (0: the request's source)
  uint32_t mappedAtChanged = 0;   // mapped IP reported for test 10 (0: same as mapped)
  int dropFirst = 0;              // requests ignored before answering

  // Both sockets are bound here, so the ports are known before the thread runs, and a request sent
  // early waits in the socket buffer.
  FakeStunServer() {
    primary_ = udpSocket("127.0.0.1", &port1);
    alternate_ = udpSocket("127.0.0.2", &port2);
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // The thread looks at stop_ between polls, so the join waits about 20 ms at most when nothing
  // arrives. It must be over before the sockets are closed, which happens after this body.
  // joinable() covers a server that was never started.
  ~FakeStunServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port1 = 0, port2 = 0;
  // Atomic because a test reads it while the server thread is still counting.
  std::atomic<int> requests{0};
  // Transaction IDs of the requests seen so far (the server thread appends to them).
  std::vector<std::vector<uint8_t>> ids() {
    std::lock_guard lk(idsLock_);
    return ids_;
  }

 private:
  // Serves both addresses from one loop. A datagram that decodes is first counted and recorded,
  // then may be dropped, then is answered if its test number is listed. The reply leaves through
  // the socket the request came in on: the change flags are not looked at, and the set of answered
  // tests alone stands for the NAT's behaviour.
  void run() {
    while (!stop_) {
      pollfd p[2] = {{primary_.get(), POLLIN, 0}, {alternate_.get(), POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (auto& pf : p) {
        if (!(pf.revents & POLLIN)) continue;
        uint8_t buf[1024];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(pf.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        StunMessage req;
        if (n <= 0 || !stunDecode(buf, static_cast<size_t>(n), req)) continue;
        ++requests;
        {
          std::lock_guard lk(idsLock_);
          // Recorded before the drop check, so ids() also shows the requests that got no answer;
          // the retransmission test needs these.
          ids_.emplace_back(req.id, req.id + 16);
        }
        if (dropFirst > 0) {
          --dropFirst;
          continue;
        }
        int test = stunTestOf(req);
        // A test that is not listed gets no reply at all, which the client sees as a timeout.
        if (!answer.count(test)) continue;
        StunMessage r;
        r.msgType = STUN_BINDING_RESPONSE;
        std::memcpy(r.id, req.id, 16);
        r.hasMappedAddress = true;
        uint32_t m = mapped ? mapped : ntohl(from.sin_addr.s_addr);
        if (test == STUN_TEST_1_CHANGED && mappedAtChanged) m = mappedAtChanged;
        // The port carries the test number, so a caller can tell which reply a result came from:
        // 40001 is test 1 and 40010 is test 10.
        r.mappedAddress = {static_cast<uint16_t>(40000 + test), m};
        r.hasChangedAddress = true;
        // Tells the client where the second address is; the alternate socket listens there.
        r.changedAddress = {port2, ip("127.0.0.2")};
        uint8_t out[kStunBufferSize];
        size_t len = stunEncode(r, out, sizeof out);
        ::sendto(pf.fd, out, len, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }
  }
  orv::net::Fd primary_, alternate_;
  // Guards ids_, which the server thread appends to while a test may be copying it.
  std::mutex idsLock_;
  std::vector<std::vector<uint8_t>> ids_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Replaces the module's settings as a whole; fields not set here return to their defaults. localIp
// is what a mapped address is compared with to find out whether there is a NAT, and waitUnit
// scales the waits, so small values keep the silent cases short.
void useServer(uint16_t port, uint32_t localIp = ip("127.0.0.1"), uint32_t waitUnit = 10) {
  StunSettings s;
  s.serverIp = ip("127.0.0.1");
  s.serverPort = port;
  s.waitUnitMs = waitUnit;
  s.localIp = localIp;
  stunSetSettings(s);
}

// One simulated NAT: which tests get through it, what address they report, and the type that must
// follow.
struct NatCase {
  const char* name;
  std::set<int> answer;
  const char* mapped;           // nullptr: no NAT (the source address)
  const char* mappedAtChanged;  // nullptr: same as mapped
  NatType expect;
};

// Test 10 reporting another address than test 1 means symmetric. Otherwise an answer to test 2
// gives cone, to test 3 restricted, and to neither port restricted. With an unchanged address,
// test 2 decides between open and symmetric firewall. An answer to test 1 alone leaves the type
// undetermined.
TEST(StunNatType, DecisionTableAgainstServer) {
  const NatCase cases[] = {
      {"full cone", {1, 2, 10, 3}, "203.0.113.5", nullptr, NatCone},
      {"restricted", {1, 10, 3}, "203.0.113.5", nullptr, NatRestricted},
      {"port restricted", {1, 10}, "203.0.113.5", nullptr, NatPortRestricted},
      {"symmetric", {1, 10, 3}, "203.0.113.5", "203.0.113.6", NatSymmetric},
      {"single-address server", {1}, "203.0.113.5", nullptr, NatUndetermined},
      {"open", {1, 2, 10, 3}, nullptr, nullptr, NatOpen},
      {"symmetric firewall", {1, 10, 3}, nullptr, nullptr, NatSymmetricFirewall},
  };
  const uint8_t identity[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  for (const auto& c : cases) {
    FakeStunServer srv;
    srv.answer = c.answer;
    srv.mapped = c.mapped ? ip(c.mapped) : 0;
    srv.mappedAtChanged = c.mappedAtChanged ? ip(c.mappedAtChanged) : 0;
    srv.start();
    useServer(srv.port1);
    // Recognisable start values, so that the cases without NAT can show that neither output was
    // written.
    uint32_t mip = 0xDEADBEEF;
    uint16_t mport = 7;
    NatType t = stunNatType(0, &mip, &mport, identity);
    EXPECT_EQ(t, c.expect) << c.name;
    // The result must also be stored in the settings, not just returned.
    EXPECT_EQ(stunGetSettings().natType, c.expect) << c.name;
    if (c.mapped) {
      EXPECT_EQ(mip, ip(c.mapped)) << c.name;
      // The reported port is that of test 1 (40000 + 1), even though test 10 was answered later
      // with 40010 in most NAT cases.
      EXPECT_EQ(mport, 40001) << c.name;
    } else {
      EXPECT_EQ(mip, 0xDEADBEEFu) << c.name << ": no NAT leaves the out arguments alone";
      EXPECT_EQ(mport, 7) << c.name;
    }
  }
  // The text is made of identity bytes 4, 2, 5 and 3 in hexadecimal: 44, 22, 55, 33. Bytes 0 and 1
  // do not appear in it.
  EXPECT_EQ(stunIdentityText(), "44225533");
}

TEST(StunNatType, SilentServerIsBlockedAfterAllPasses) {
  orv::net::Fd silent;
  uint16_t port = 0;
  // Bound but never read, so requests are accepted by the system and no reply comes back.
  silent = udpSocket("127.0.0.1", &port);
  useServer(port, ip("127.0.0.1"), 20);
  uint32_t mip = 1;
  uint16_t mport = 2;
  LogRecorder rec;
  uint32_t t0 = orv::net::tick();
  EXPECT_EQ(stunNatType(0, &mip, &mport, nullptr), NatBlocked);
  uint32_t spent = orv::net::tick() - t0;
  // The waits add up to at least 44 units of 20 ms, which is 880 ms. The second bound leaves one
  // more second for a busy machine.
  EXPECT_GE(spent, 44u * 20u);
  EXPECT_LT(spent, 44u * 20u + 1000u);
  EXPECT_EQ(mip, 1u);
  EXPECT_EQ(mport, 2);
  // Four passes, each trying test 1 and test 2. Test 1.2 must not be started while test 1 has no
  // answer.
  EXPECT_EQ(rec.count("STUN : Test Case 1\n"), 4);
  EXPECT_EQ(rec.count("STUN : Test Case 2\n"), 4);
  EXPECT_EQ(rec.count("STUN : Test Case 1.2\n"), 0);
}

TEST(StunNatType, AnswersToSomeoneElsesTransactionAreIgnored) {
  // A forged "test 1" answer with an unknown transaction ID must not count.
  FakeStunServer srv;  // answers nothing
  srv.start();
  useServer(srv.port1, ip("127.0.0.1"), 30);
  // Detection needs a port the forger can aim at, so a free one is found and released again for
  // stunNatType to bind.
  uint16_t local = 0;
  { auto probe = udpSocket("127.0.0.1", &local); }
  std::thread forger([local] {
    auto s = udpSocket("127.0.0.1", nullptr);
    StunMessage r;
    r.msgType = STUN_BINDING_RESPONSE;
    // The test number sits in the high half of ID byte 6, so 0x10 claims test 1. The other ID
    // bytes are not those of the request, and that alone has to make the client ignore the
    // message.
    r.id[6] = 0x10;
    r.hasMappedAddress = true;
    r.mappedAddress = {1, ip("203.0.113.1")};
    uint8_t out[kStunBufferSize];
    size_t n = stunEncode(r, out, sizeof out);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(local);
    to.sin_addr.s_addr = htonl(ip("127.0.0.1"));
    // Five copies spread over about 75 ms, so that some arrive while detection, with its 30 ms
    // wait unit, is listening.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      ::sendto(s.get(), out, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  });
  EXPECT_EQ(stunNatType(local, nullptr, nullptr, nullptr), NatBlocked);
  // Must be reached on every path, since destroying a joinable std::thread ends the program; the
  // check above is an EXPECT, which does not return.
  forger.join();
}

// Default settings name no server, so the call must return without waiting. Unlike stunNatType, a
// failed quick detection sets both outputs to zero.
TEST(StunQuickDetect, NoServerFailsAtOnce) {
  StunSettings s;
  stunSetSettings(s);
  auto sock = udpSocket("127.0.0.1", nullptr);
  uint32_t mip = 5;
  uint16_t mport = 5;
  uint32_t t0 = orv::net::tick();
  EXPECT_EQ(stunQuickDetect(sock.get(), 0, 0, nullptr, nullptr, &mip, &mport, 6), 0);
  EXPECT_LT(orv::net::tick() - t0, 50u);
  EXPECT_EQ(mip, 0u);
  EXPECT_EQ(mport, 0);
  // From here on a server is configured, so the refusals below come from the arguments and not
  // from missing settings.
  useServer(3478);
  EXPECT_EQ(stunQuickDetect(sock.get(), 3478, 0, nullptr, nullptr, &mip, &mport, 6), 0) << "port without address";
  EXPECT_EQ(stunQuickDetect(0, 0, 0, nullptr, nullptr, &mip, &mport, 6), 0) << "socket 0";
  EXPECT_EQ(stunQuickDetect(sock.get(), 0, 0, nullptr, nullptr, &mip, &mport, -1), 0) << "negative attempts";
}

TEST(StunQuickDetect, RetransmissionRepeatsTransactionId) {
  FakeStunServer srv;
  srv.answer = {1};
  srv.mapped = ip("198.51.100.20");
  // With two requests ignored, the third is the one answered, so exactly three IDs are recorded.
  srv.dropFirst = 2;
  srv.start();
  useServer(srv.port1);
  auto sock = udpSocket("127.0.0.1", nullptr);
  uint32_t mip = 0;
  uint16_t mport = 0;
  EXPECT_EQ(stunQuickDetect(sock.get(), 0, 0, nullptr, nullptr, &mip, &mport, 6), 1);
  EXPECT_EQ(mip, ip("198.51.100.20"));
  EXPECT_EQ(mport, 40001);
  auto ids = srv.ids();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[0], ids[2]);
}

// Four attempts with a 10 ms unit, each wait twice the one before. As the server counts requests
// even when it does not answer, the number of sends can be checked as well as the time.
TEST(StunQuickDetect, SilentServerGivesUpAfterDoublingWaits) {
  FakeStunServer srv;  // answers nothing
  srv.start();
  useServer(srv.port1, ip("127.0.0.1"), 10);
  auto sock = udpSocket("127.0.0.1", nullptr);
  uint32_t mip = 9;
  uint16_t mport = 9;
  uint32_t t0 = orv::net::tick();
  EXPECT_EQ(stunQuickDetect(sock.get(), 0, 0, nullptr, nullptr, &mip, &mport, 4), 0);
  EXPECT_GE(orv::net::tick() - t0, 150u);  // 10 + 20 + 40 + 80
  EXPECT_EQ(mip, 0u);
  EXPECT_EQ(mport, 0);
  // The server thread counts the last request when it gets a CPU; detection has returned, so
  // no fifth one can follow.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (srv.requests.load() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(srv.requests.load(), 4);
}

TEST(StunResponder, IdentityCheckAndReplyAddress) {
  // Give the module its identity text.
  orv::net::Fd dead;
  uint16_t deadPort = 0;
  dead = udpSocket("127.0.0.1", &deadPort);
  // This detection is run just for its side effect of storing the identity text. It ends as
  // blocked, and the 1 ms unit makes that quick.
  useServer(deadPort, ip("127.0.0.1"), 1);
  const uint8_t identity[6] = {0, 0, 0xaa, 0xbb, 0xcc, 0xdd};
  stunNatType(0, nullptr, nullptr, identity);
  ASSERT_EQ(stunIdentityText(), "ccaaddbb");

  uint16_t peerPort = 0, otherPort = 0;
  auto peer = udpSocket("127.0.0.1", &peerPort);
  auto other = udpSocket("127.0.0.1", &otherPort);
  setRecvTimeout(peer.get(), 200);
  setRecvTimeout(other.get(), 200);
  auto me = udpSocket("127.0.0.1", nullptr);

  // Encodes a binding request with the chosen parts. A null user or password leaves that attribute
  // out, and redirect names the port of other as the place to reply to.
  auto request = [&](const char* user, const char* pass, bool integrity, bool redirect) {
    StunMessage m = stunMakeBindingRequest(1, user);
    m.hasMessageIntegrity = integrity;  // never encoded; append by hand below
    if (redirect) {
      m.hasResponseAddress = true;
      m.responseAddress = {otherPort, ip("127.0.0.1")};
    }
    std::vector<uint8_t> b(kStunBufferSize);
    size_t n = stunEncode(m, b.data(), b.size(), pass);
    // Cut to the encoded size first, so that the integrity attribute follows directly after the
    // last one.
    b.resize(n);
    if (integrity) {
      b.insert(b.end(), {0, 8, 0, 20});
      b.insert(b.end(), 20, 0x5a);
      // The header length was written before the 24 extra bytes were added (4 for the attribute
      // header, 20 for the value). Left as it was, the decoder would refuse the message for its
      // size.
      uint16_t len = static_cast<uint16_t>(b.size() - 20);
      b[2] = static_cast<uint8_t>(len >> 8);
      b[3] = static_cast<uint8_t>(len);
    }
    return b;
  };
  // False means either that nothing came within the 200 ms receive timeout or that the datagram
  // did not decode.
  auto receive = [](int fd, StunMessage& out) {
    uint8_t buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 && stunDecode(buf, static_cast<size_t>(n), out);
  };

  LogRecorder rec;
  // No user name: answered to the sender with its own address.
  auto r1 = request(nullptr, nullptr, false, false);
  // The sender's address is passed in as arguments, so the request need not travel through a
  // socket; just the reply does.
  EXPECT_TRUE(stunAnswerRequest(me.get(), r1.data(), r1.size(), ip("127.0.0.1"), peerPort));
  StunMessage resp;
  ASSERT_TRUE(receive(peer.get(), resp));
  EXPECT_EQ(resp.msgType, STUN_BINDING_RESPONSE);
  // The ID starts at offset 4 of the raw request, after type and length, and must be returned
  // unchanged.
  EXPECT_EQ(0, std::memcmp(resp.id, r1.data() + 4, 16));
  EXPECT_EQ(resp.mappedAddress.port, peerPort);
  EXPECT_FALSE(resp.hasUsername);
  EXPECT_FALSE(resp.hasPassword);
  EXPECT_TRUE(rec.has("BindRequest does not contain MessageIntegrity\n"));

  // Wrong identity: nothing is sent.
  auto r2 = request("deadbeef", nullptr, false, false);
  EXPECT_FALSE(stunAnswerRequest(me.get(), r2.data(), r2.size(), ip("127.0.0.1"), peerPort));
  EXPECT_TRUE(rec.has("stun username and passwd verify failed.\n"));
  // The right user name with a wrong password is refused like a wrong name.
  auto r2b = request("ccaaddbb", "wrongpw1", false, false);
  EXPECT_FALSE(stunAnswerRequest(me.get(), r2b.data(), r2b.size(), ip("127.0.0.1"), peerPort));

  // Right identity with integrity: answered with the 40-character placeholder password.
  auto r3 = request("ccaaddbb", "ccaaddbb", true, false);
  EXPECT_TRUE(stunAnswerRequest(me.get(), r3.data(), r3.size(), ip("127.0.0.1"), peerPort));
  ASSERT_TRUE(receive(peer.get(), resp));
  EXPECT_EQ(resp.password.size(), 40u);
  EXPECT_EQ(resp.password.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(rec.has("stun username and passwd verify OK.\n"));
  EXPECT_TRUE(rec.has("Validating username:ccaaddbb \n"));

  // A ResponseAddress is honoured only for a verified peer.
  auto r4 = request(nullptr, nullptr, false, true);
  EXPECT_TRUE(stunAnswerRequest(me.get(), r4.data(), r4.size(), ip("127.0.0.1"), peerPort));
  EXPECT_TRUE(receive(peer.get(), resp));
  // This waits out the full timeout. Together with the line above it shows that the reply went to
  // the sender and not to the address asked for.
  EXPECT_FALSE(receive(other.get(), resp));
  auto r5 = request("ccaaddbb", nullptr, false, true);
  EXPECT_TRUE(stunAnswerRequest(me.get(), r5.data(), r5.size(), ip("127.0.0.1"), peerPort));
  EXPECT_TRUE(receive(other.get(), resp));

  // Not a binding request, or garbage: no answer.
  StunMessage ss;
  ss.msgType = STUN_SHARED_SECRET_REQUEST;
  uint8_t b[64];
  size_t n = stunEncode(ss, b, sizeof b);
  EXPECT_FALSE(stunAnswerRequest(me.get(), b, n, ip("127.0.0.1"), peerPort));
  EXPECT_TRUE(rec.has("Received SharedSecretRequestMsg on udp. send error 433.\n"));
  // Ten bytes are less than a header, so this fails in parsing, before the message type matters.
  EXPECT_FALSE(stunAnswerRequest(me.get(), b, 10, ip("127.0.0.1"), peerPort));
  EXPECT_TRUE(rec.has("Request did not parse\n"));
}

// The peer's request arrives about 20 ms into the first 100 ms wait, on the same socket that waits
// for the server. Detection must answer it and then go on waiting, and still finish with the
// server's address.
TEST(StunQuickDetect, AnswersPeerRequestsWhileWaiting) {
  FakeStunServer srv;
  srv.answer = {1};
  srv.mapped = ip("198.51.100.30");
  srv.dropFirst = 1;  // the answer comes after the first resend
  srv.start();
  useServer(srv.port1, ip("127.0.0.1"), 100);
  uint16_t myPort = 0, peerPort = 0;
  auto sock = udpSocket("127.0.0.1", &myPort);
  auto peer = udpSocket("127.0.0.1", &peerPort);
  setRecvTimeout(peer.get(), 1000);
  auto req = stunKeepAliveRequest(1);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(myPort);
    to.sin_addr.s_addr = htonl(ip("127.0.0.1"));
    ::sendto(peer.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  });
  uint32_t mip = 0;
  uint16_t mport = 0;
  EXPECT_EQ(stunQuickDetect(sock.get(), 0, 0, nullptr, nullptr, &mip, &mport, 3), 1);
  t.join();
  EXPECT_EQ(mip, ip("198.51.100.30"));
  uint8_t buf[512];
  // The reply has been waiting in the peer's socket buffer since detection sent it, so reading it
  // after the join loses nothing.
  ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
  StunMessage resp;
  ASSERT_GT(n, 0);
  ASSERT_TRUE(stunDecode(buf, static_cast<size_t>(n), resp));
  // The peer is told its own source port, which shows that the reply came from the responder and
  // not from the fake server, whose ports start at 40000.
  EXPECT_EQ(resp.mappedAddress.port, peerPort);
}

TEST(StunClassify, OneResponse) {
  useServer(3478, ip("10.0.0.2"));
  // Builds a response for one test number, placed in the high half of ID byte 6: test 2 gives
  // 0x20.
  auto response = [](int test, const char* mapped) {
    StunMessage r;
    r.msgType = STUN_BINDING_RESPONSE;
    r.id[6] = static_cast<uint8_t>(test << 4);
    r.hasMappedAddress = true;
    r.mappedAddress = {6000, ip(mapped)};
    uint8_t b[kStunBufferSize];
    size_t n = stunEncode(r, b, sizeof b);
    return std::vector<uint8_t>(b, b + n);
  };
  uint32_t mip = 0;
  uint16_t mport = 0;
  auto natted = response(1, "203.0.113.77");
  // One answer can show that there is a NAT, but not of which kind, so the type stays undetermined
  // while the mapped address is still delivered.
  EXPECT_EQ(stunClassifyResponse(natted.data(), natted.size(), &mip, &mport), NatUndetermined);
  EXPECT_EQ(mip, ip("203.0.113.77"));
  EXPECT_EQ(mport, 6000);
  // Reset to a marker, as the remaining calls must leave the address alone.
  mip = 1;
  auto direct = response(1, "10.0.0.2");
  EXPECT_EQ(stunClassifyResponse(direct.data(), direct.size(), &mip, &mport), NatSymmetricFirewall);
  EXPECT_EQ(mip, 1u);
  auto test2 = response(2, "203.0.113.77");
  EXPECT_EQ(stunClassifyResponse(test2.data(), test2.size(), &mip, &mport), NatBlocked);
  auto empty = header(0x0101, 0);
  EXPECT_EQ(stunClassifyResponse(empty.data(), empty.size(), &mip, &mport), NatBlocked);
  EXPECT_EQ(mip, 1u);
}

// The result is 64 bits wide so that -1 stays apart from every IPv4 address; in 32 bits it would
// be the same as 255.255.255.255.
TEST(StunResolve, DottedNameHostsFileAndEmpty) {
  EXPECT_EQ(stunResolveServer("192.0.2.1"), static_cast<int64_t>(ip("192.0.2.1")));
  EXPECT_EQ(stunResolveServer("localhost"), static_cast<int64_t>(ip("127.0.0.1")));
  EXPECT_EQ(stunResolveServer(""), -1);
}

}  // namespace
