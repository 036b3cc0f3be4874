// A UDP socket owned by one object (closed on destruction), and the client's port allocation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace orv::media {

class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket() { close(); }
  UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A new IPv4 UDP socket; false when it cannot be created.
  bool open();
  bool setOption(int level, int name, int value);
  // Binds to the port on any local address.
  bool bindAny(uint16_t port);
  // Binds to the port on one local address (dotted IPv4); an empty address means any.
  bool bindTo(const std::string& address, uint16_t port);
  // Shuts down and closes.
  void close();
  // Sends to a dotted IPv4 address; false when the address is not one or the send fails.
  bool sendTo(const void* data, size_t len, const std::string& address, uint16_t port) const;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// True when a local UDP endpoint (IPv4 or IPv6) uses the port, from /proc/net/udp and udp6.
// A table that cannot be read counts the port as free.
bool udpPortInUse(uint16_t port);

// Process-wide counter of media ports: starts at 6750 and steps by 2, skipping ports in use.
class PortAllocator {
 public:
  static constexpr uint16_t kFirstPort = 6750;
  static constexpr int kTries = 50;

  explicit PortAllocator(std::function<bool(uint16_t)> inUse = udpPortInUse, uint16_t first = kFirstPort);
  // The next free even port, or 0 after 50 ports in use.
  uint16_t next();
  static PortAllocator& process();

 private:
  std::mutex lock_;
  std::function<bool(uint16_t)> inUse_;
  uint16_t first_;
  uint32_t counter_;
};

}  // namespace orv::media
