/*
 * Wraps an IPv4 UDP socket and picks local ports for new ones. UdpSocket owns its descriptor, with
 * -1 for none, and must be opened before options, binding or sending can succeed. PortAllocator
 * walks upwards through the ports and asks a check function about each; udpPortInUse is such a
 * check, based on the Linux socket tables.
 */
#include "media/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace orv::media {

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  // Without this test a self-assignment would close the socket it is meant to keep.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

bool UdpSocket::open() {
  close();
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  return fd_ >= 0;
}

bool UdpSocket::setOption(int level, int name, int value) {
  return fd_ >= 0 && ::setsockopt(fd_, level, name, &value, sizeof value) == 0;
}

bool UdpSocket::bindAny(uint16_t port) {
  if (fd_ < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(port);
  return ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// An empty address binds to all interfaces. Otherwise it must be a numeric IPv4 address, as no
// name lookup is done.
bool UdpSocket::bindTo(const std::string& address, uint16_t port) {
  if (address.empty()) return bindAny(port);
  if (fd_ < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
  return ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

void UdpSocket::close() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

// Does not block: a full send buffer makes it return false and the datagram is dropped.
bool UdpSocket::sendTo(const void* data, size_t len, const std::string& address, uint16_t port) const {
  if (fd_ < 0 || port == 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
  return ::sendto(fd_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                  sizeof sa) == static_cast<ssize_t>(len);
}

namespace {
bool portInTable(const char* path, uint16_t port) {
  std::ifstream f(path);
  // An unreadable table counts as the port being free.
  if (!f) return false;
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    // "  sl  local_address rem_address ...": local address is HEXADDR:HEXPORT.
    std::istringstream in(line);
    std::string sl, local;
    if (!(in >> sl >> local)) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port is hexadecimal: a local address ending in :1F90 means 8080.
    unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (p == port) return true;
  }
  return false;
}
}  // namespace

bool udpPortInUse(uint16_t port) {
  return portInTable("/proc/net/udp", port) || portInTable("/proc/net/udp6", port);
}

PortAllocator::PortAllocator(std::function<bool(uint16_t)> inUse, uint16_t first)
    : inUse_(std::move(inUse)), first_(first), counter_(first) {}

// Steps by two so that the port after each result is left for a companion socket: a start at 20000
// gives 20000, then 20002. Only the returned port is checked, not its neighbour. Returns 0 when
// kTries candidates are all in use.
uint16_t PortAllocator::next() {
  std::lock_guard g(lock_);
  for (int i = 0; i < kTries; ++i) {
    if (counter_ > 65534) counter_ = first_;  // wrap back instead of running past the last port
    const uint16_t port = static_cast<uint16_t>(counter_);
    counter_ += 2;
    if (!inUse_ || !inUse_(port)) return port;
  }
  return 0;
}

// One allocator shared by the process keeps separate callers from being given the same port in
// turn.
PortAllocator& PortAllocator::process() {
  static PortAllocator allocator;
  return allocator;
}

}  // namespace orv::media
