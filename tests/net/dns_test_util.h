// A scripted DNS server on loopback and a builder for SRV replies.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <poll.h>
#include <thread>

#include "net/dns.h"
#include "net_test_util.h"

namespace nettest {

struct Srv {
  uint16_t priority, weight, port;
  std::string target;  // "." for the root
};

inline void putName(std::vector<uint8_t>& b, const std::string& name) {
  if (name != ".") {
    size_t s = 0;
    while (s < name.size()) {
      size_t d = name.find('.', s);
      if (d == std::string::npos) d = name.size();
      b.push_back(static_cast<uint8_t>(d - s));
      b.insert(b.end(), name.begin() + static_cast<long>(s), name.begin() + static_cast<long>(d));
      s = d + 1;
    }
  }
  b.push_back(0);
}

// A reply to query: same ID and question, the SRV answers with the owner name compressed to the
// question. flags: extra flag bits (RA 0x0080 is set unless noRa).
inline std::vector<uint8_t> srvReply(const std::vector<uint8_t>& query, const std::vector<Srv>& answers, int rcode = 0,
                                     bool noRa = false) {
  std::vector<uint8_t> r(query);
  uint16_t flags = static_cast<uint16_t>(0x8000 | (query[2] << 8 & 0x0100) | (noRa ? 0 : 0x0080) | rcode);
  r[2] = static_cast<uint8_t>(flags >> 8);
  r[3] = static_cast<uint8_t>(flags);
  r[6] = static_cast<uint8_t>(answers.size() >> 8);
  r[7] = static_cast<uint8_t>(answers.size());
  for (const auto& a : answers) {
    std::vector<uint8_t> rd = {static_cast<uint8_t>(a.priority >> 8), static_cast<uint8_t>(a.priority),
                               static_cast<uint8_t>(a.weight >> 8),   static_cast<uint8_t>(a.weight),
                               static_cast<uint8_t>(a.port >> 8),     static_cast<uint8_t>(a.port)};
    putName(rd, a.target);
    r.insert(r.end(), {0xC0, 0x0C, 0, 33, 0, 1, 0, 0, 0, 60});
    r.push_back(static_cast<uint8_t>(rd.size() >> 8));
    r.push_back(static_cast<uint8_t>(rd.size()));
    r.insert(r.end(), rd.begin(), rd.end());
  }
  return r;
}

// Answers each query with what the handler returns (nothing: stays silent).
class FakeDnsServer {
 public:
  using Handler = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& query)>;
  explicit FakeDnsServer(Handler h) : handler_(std::move(h)) {
    sock_ = udpSocket("127.0.0.1", &port_);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeDnsServer() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::vector<uint8_t>> queries() {
    std::lock_guard lk(m_);
    return queries_;
  }
  // Changes what the handler reads, under the lock the server thread runs the handler with.
  template <class F>
  void change(F f) {
    std::lock_guard lk(m_);
    f();
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{sock_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[1024];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(sock_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      std::vector<uint8_t> q(buf, buf + n);
      std::vector<uint8_t> r;
      {
        std::lock_guard lk(m_);
        queries_.push_back(q);
        r = handler_(q);
      }
      if (!r.empty()) ::sendto(sock_.get(), r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  Handler handler_;
  orv::net::Fd sock_;
  uint16_t port_ = 0;
  std::mutex m_;
  std::vector<std::vector<uint8_t>> queries_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Question name of a query as dotted text.
inline std::string questionName(const std::vector<uint8_t>& q) {
  std::string s;
  for (size_t o = 12; o < q.size() && q[o] != 0; o += 1u + q[o]) {
    if (!s.empty()) s += '.';
    s.append(reinterpret_cast<const char*>(&q[o + 1]), q[o]);
  }
  return s;
}

// Target lookups from a fixed table, so that no test sends a name to the system's resolver.
inline bool tableLookup(int, const char* name, uint32_t* addr) {
  static const std::pair<const char*, const char*> table[] = {
      {"stun1.lab.test", "127.0.0.11"}, {"stun2.lab.test", "127.0.0.12"}, {"stun3.lab.test", "127.0.0.13"},
      {"stun4.lab.test", "127.0.0.14"}, {"localhost", "127.0.0.1"}};
  for (auto& [n, a] : table)
    if (std::string(n) == name) {
      *addr = ip(a);
      return true;
    }
  return false;
}

inline int initWith(const std::string& server, const char* domain = "lab.test") {
  const char* s[] = {server.c_str()};
  return DnsInit(1, s, domain);
}

}  // namespace nettest
