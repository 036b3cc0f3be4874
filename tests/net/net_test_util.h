// Helpers for the network service tests: a log recorder and UDP sockets on loopback.
#pragma once

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "net_log.h"
#include "net_util.h"

namespace nettest {

// Records every log line while alive.
class LogRecorder {
 public:
  // The observer captures this, so the destructor has to unregister it before the members go away.
  // The lock allows lines to arrive from another thread while a test reads.
  LogRecorder() {
    orv::net::setLogObserver([this](unsigned, int, const std::string& t) {
      std::lock_guard lk(m_);
      lines_.push_back(t);
    });
  }
  ~LogRecorder() { orv::net::setLogObserver({}); }
  bool has(const std::string& s) const {
    std::lock_guard lk(m_);
    for (const auto& l : lines_)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  // Counts matching lines, so a line holding the text twice adds one.
  int count(const std::string& s) const {
    std::lock_guard lk(m_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(s) != std::string::npos) ++n;
    return n;
  }
  void clear() {
    std::lock_guard lk(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

inline uint32_t ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

// A UDP socket bound to addr on an ephemeral port.
inline orv::net::Fd udpSocket(const char* addr, uint16_t* port) {
  // The zeroed port makes the kernel choose one at bind; getsockname then reads it back. The
  // caller owns the returned socket, and port may be null.
  orv::net::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &a.sin_addr);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &l);
  if (port) *port = ntohs(a.sin_port);
  return s;
}

inline void setRecvTimeout(int fd, int ms) {
  // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace nettest
