// The resolver against a real DNS server: dnsmasq on loopback with a chosen port.
#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include "dns_test_util.h"

extern char** environ;

using namespace nettest;

namespace {

// The whole suite shares one server through the static pid_ and port_. Once setup is done, pid_
// above zero means a child that has answered a query, and -1 means there is none. A test that
// stops the process must resume it, or the tests after it meet a silent server.
class Dnsmasq : public ::testing::Test {
 protected:
  // dnsmasq binds UDP and TCP on a port probed free and released: another test may take it in
  // between, and dnsmasq then ends at once. It is started again on another port.
  static void SetUpTestSuite() {
    // The loop ends early once an attempt leaves pid_ above zero. If all five attempts fail, SetUp
    // fails each test.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) startOnFreePort();
  }
  static void startOnFreePort() {
    uint16_t port = 0;
    { auto probe = udpSocket("127.0.0.1", &port); }  // a free port, released for dnsmasq
    port_ = port;
    std::vector<std::string> args = {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                     "--conf-file=/dev/null", "--listen-address=127.0.0.1", "--bind-interfaces",
                                     "--port=" + std::to_string(port), "--pid-file=", "--local=/lab.test/",
                                     // ordering: tried as stun1, stun2, stun3; the "." record never
                                     "--srv-host=_stun._udp.lab.test,stun3.lab.test,3001,20,5",
                                     "--srv-host=_stun._udp.lab.test,stun2.lab.test,3002,10,1",
                                     "--srv-host=_stun._udp.lab.test,.,3000,0,100",
                                     "--srv-host=_stun._udp.lab.test,stun1.lab.test,3003,10,9",
                                     "--srv-host=_dot._udp.lab.test"};
    // Twelve records with ports 5000 to 5011, two more than the ten that MoreThanTenAnswersGiveTen
    // expects back.
    for (int i = 0; i < 12; ++i)
      args.push_back("--srv-host=_many._udp.lab.test,stun4.lab.test," + std::to_string(5000 + i) + ",1,1");
    // argv holds pointers into the strings of args, so args must be complete by now and must
    // outlive the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Ready once it answers; one that ended (its port was taken) or never answers is dropped.
    for (int i = 0; i < 50 && pid_ > 0; ++i) {
      // With WNOHANG this returns pid_ only once the child has ended, and it reaps it too.
      // Clearing pid_ keeps later signals away from a process number that may be reused.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      auto s = udpSocket("127.0.0.1", nullptr);
      // A silent round costs 100 ms, so 50 rounds give one attempt about 5 seconds.
      setRecvTimeout(s.get(), 100);
      auto q = DnsBuildQuery(1, true, "_dot._udp.lab.test", DNS_TYPE_SRV);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port_);
      to.sin_addr.s_addr = htonl(ip("127.0.0.1"));
      ::sendto(s.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      uint8_t b[512];
      if (::recv(s.get(), b, sizeof b, 0) > 0) return;
    }
    TearDownTestSuite();
  }
  // SIGCONT is sent as well because a stopped process does not act on SIGTERM until it is resumed,
  // and the blocking waitpid would hang. startOnFreePort also calls this to drop a child that
  // stayed silent.
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  void SetUp() override {
    ASSERT_GT(pid_, 0) << "dnsmasq did not start";
    DnsSetHostLookup(tableLookup);
    // Short enough to keep the silent-server test quick; TearDown puts 3000 back for tests outside
    // this fixture.
    DnsSetReplyWait(200);
    ASSERT_EQ(initWith("127.0.0.1:" + std::to_string(port_)), 0);
  }
  void TearDown() override {
    DnsSetHostLookup(nullptr);
    DnsSetReplyWait(3000);
  }
  static pid_t pid_;
  static uint16_t port_;
};
pid_t Dnsmasq::pid_ = -1;
uint16_t Dnsmasq::port_ = 0;

// Lower priority goes first, then higher weight: stun1 (10, 9), stun2 (10, 1), stun3 (20, 5). The
// "." record has priority 0 and would lead the list if it were not left out.
TEST_F(Dnsmasq, OrderingAndDotTarget) {
  std::string target;
  uint32_t addr = 0;
  uint16_t port = 0;
  std::vector<DnsServiceAddress> all;
  EXPECT_EQ(DnsResolveService(AF_INET, "_stun._udp.lab.test", &target, &addr, &port, &all), 0);
  EXPECT_EQ(target, "stun1.lab.test");
  EXPECT_EQ(port, 3003);
  EXPECT_EQ(addr, ip("127.0.0.11"));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].target, "stun2.lab.test");
  EXPECT_EQ(all[2].target, "stun3.lab.test");
}

TEST_F(Dnsmasq, OnlyDotTargetMeansNoService) {
  int count = 0;
  DnsQuery q = DnsOpenQuery("_dot._udp.lab.test", DNS_KIND_SRV, &count);
  ASSERT_NE(q, nullptr);
  // The "." record is counted as an answer here; it is the resolve step below that turns it into
  // -3.
  EXPECT_EQ(count, 1);
  DnsCloseQuery(std::move(q));
  std::vector<DnsServiceAddress> all;
  EXPECT_EQ(DnsResolveService(AF_INET, "_dot._udp.lab.test", nullptr, nullptr, nullptr, &all), -3);
  EXPECT_TRUE(all.empty());
}

TEST_F(Dnsmasq, MoreThanTenAnswersGiveTen) {
  int count = 0;
  DnsQuery q = DnsOpenQuery("_many._udp.lab.test", DNS_KIND_SRV, &count);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(count, 10);
  DnsServiceRecord recs[16];
  EXPECT_EQ(DnsReadQuery(q.get(), recs, 16), 10);
  DnsCloseQuery(std::move(q));
}

TEST_F(Dnsmasq, NxDomainEndsAtOnce) {
  LogRecorder rec;
  int err = 0;
  uint32_t t0 = orv::net::tick();
  EXPECT_EQ(DnsGetHostByEither(DnsServer(0), "_nope._udp.lab.test", DNS_TYPE_SRV, &err), nullptr);
  EXPECT_EQ(err, DNS_ERR_RCODE);
  EXPECT_EQ(rec.count("RCODE 3"), 1);
  // 200 ms is one reply wait, so finishing sooner shows that the negative answer was not followed
  // by another wait.
  EXPECT_LT(orv::net::tick() - t0, 200u) << "no further exchanges";
  EXPECT_EQ(DnsResolveService(AF_INET, "_nope._udp.lab.test", nullptr, nullptr, nullptr), -2);
}

TEST_F(Dnsmasq, SilentServerGivesUpAfterThreeExchanges) {
  ::kill(pid_, SIGSTOP);  // bound but silent
  LogRecorder rec;
  int err = 0;
  uint32_t t0 = orv::net::tick();
  EXPECT_EQ(DnsGetHostByEither(DnsServer(0), "_stun._udp.lab.test", DNS_TYPE_SRV, &err), nullptr);
  uint32_t spent = orv::net::tick() - t0;
  ::kill(pid_, SIGCONT);
  EXPECT_EQ(err, DNS_ERR_NO_VALID_REPLY);
  EXPECT_EQ(rec.count("DNS: recv() failed with error"), 3);
  // Three exchanges of at least 230 ms each, 690 ms in total, which is more than the 200 ms reply
  // wait alone would give.
  EXPECT_GE(spent, 3u * 230u);
  // And the server is heard again afterwards.
  EXPECT_NE(DnsGetHostByEither(DnsServer(0), "_stun._udp.lab.test", DNS_TYPE_SRV, &err), nullptr);
}

}  // namespace
