// A name server that never answers must not hold up the stack: requests that name hosts in their
// Via (sent-by, maddr) or Contact, the RFC 4475 torture messages among them, are answered to where
// they came from without a lookup, and an OPTIONS sent right after the burst is answered within a
// second.
//
// The test runs itself again in a network and mount namespace of its own (slow_dns.h): there
// the name server never answers, and no datagram can leave the namespace's loopback.
#include "peer_harness.h"
#include "slow_dns.h"

using namespace peertest;
using slowdns::kSlowName;

namespace {

std::vector<std::string> tortureMessages() {
  std::vector<std::string> all;
  for (const auto& e : fs::directory_iterator(std::string(ORV_SHARED_DIR) + "/testdata/rfc4475")) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    all.push_back(ss.str());
  }
  return all;
}

// A request from port `from` whose Via names viaHost (and carries viaExtra).
std::string request(const std::string& method, uint16_t to, uint16_t from, const std::string& callId,
                    const std::string& viaExtra, bool withCseq = true, const std::string& viaHost = kSlowName) {
  std::string m = method + " sip:1000@127.0.0.1:" + std::to_string(to) + " SIP/2.0\r\n";
  m += "Via: SIP/2.0/UDP " + viaHost + ":" + std::to_string(from) + ";branch=z9hG4bK" + callId +
       viaExtra + "\r\n";
  m += "From: <sip:tester@" + std::string(kSlowName) + ">;tag=t" + callId + "\r\n";
  m += "To: <sip:1000@127.0.0.1>\r\nCall-ID: " + callId + "\r\n";
  if (withCseq) m += "CSeq: 1 " + method + "\r\n";
  m += "Contact: <sip:tester@" + std::string(kSlowName) + ">\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  return m;
}

// The responses that reached one socket, kept until asked for.
class Responses {
 public:
  explicit Responses(int fd) : fd_(fd) {}
  // The response to the request with callId, if it came or comes within ms; "" when not.
  std::string to(const std::string& callId, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (const std::string& r : seen_)
        if (r.find("Call-ID: " + callId + "\r\n") != std::string::npos) return r;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, 8) == "SIP/2.0 ") seen_.emplace_back(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::vector<std::string> seen_;
};

// Inside the namespace: the stack, the burst and the OPTIONS.
void runInside() {
  slowdns::SilentNameServer dns;
  ASSERT_TRUE(dns.ok());

  StackClient us(0, "1000");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  socklen_t len = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  const uint16_t mine = ntohs(me.sin_port);
  sockaddr_in stack{};
  stack.sin_family = AF_INET;
  stack.sin_port = htons(us.port);
  stack.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Responses responses(fd);
  auto send = [&](const std::string& m) {
    ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&stack), sizeof stack);
  };

  // The stack answers at all (and is up) before the burst.
  send(request("OPTIONS", us.port, mine, "warmup", "", true, "127.0.0.1"));
  ASSERT_FALSE(responses.to("warmup", 5000).empty());

  // The burst: requests that name the slow host where their answer is to go, a malformed one
  // (400 before anything else), and the torture messages.
  send(request("OPTIONS", us.port, mine, "maddr1", ";maddr=" + std::string(kSlowName)));
  send(request("MESSAGE", us.port, mine, "maddr2", ";maddr=" + std::string(kSlowName) + ";rport"));
  send(request("OPTIONS", us.port, mine, "nocseq", "", false));
  for (const std::string& m : tortureMessages()) send(m);

  const auto t0 = std::chrono::steady_clock::now();
  send(request("OPTIONS", us.port, mine, "probe", ""));
  const std::string answer = responses.to("probe", 3000);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(answer.empty()) << "no answer to the OPTIONS within 3 s of the burst";
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "SIP/2.0 200 OK");
  EXPECT_LT(ms, 1000) << "OPTIONS answered " << ms << " ms after the burst";
  // The answers of the burst came back here, to the source address, with `received` added.
  const std::string maddr = responses.to("maddr1", 2000);
  ASSERT_FALSE(maddr.empty()) << "the request naming maddr was answered to its source";
  EXPECT_NE(maddr.find(";received=127.0.0.1"), std::string::npos) << maddr;
  ::close(fd);
}

TEST(SipSlowDnsTest, OptionsAnsweredWithinASecondOfABurstNamingASlowHost) {
  if (!slowdns::inside()) {
    slowdns::runInside("SipSlowDnsTest.OptionsAnsweredWithinASecondOfABurstNamingASlowHost");
    return;
  }
  runInside();
}

}  // namespace
