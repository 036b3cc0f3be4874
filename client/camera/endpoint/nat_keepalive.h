// The client's NAT traversal on its SIP socket: where the STUN server is (the SIP domain's SRV
// record, else the configured host), the NAT type detected at start-up, the mapped address the
// client advertises in its calls, and the keep-alive: every period a binding request to the STUN
// server and "alive" to the SIP server. An answer to the request in flight (StunKeepAlive) that
// names another mapping replaces the mapped address, and the client registers again.
//
// No Qt and no SIP stack: what goes out on the SIP socket goes through the Link its owner (the
// endpoint) provides, so that the class runs without a stack.
//
// Threads:
// - configure and setup run on the thread that starts the endpoint, before the stack hands over
//   datagrams and before the keep-alive timer runs (nothing else reads the settings meanwhile).
//   setup blocks (DNS SRV lookup, name resolution, NAT type detection) with no lock of this
//   class held: state() answers while it waits.
// - keepAliveTick runs on the keep-alive timer thread, onRawDatagram on the SIP worker.
// - setServer, applyNatType, state and answersIgnored: any thread.
// Locks: lock_ is a leaf. It is held only to read or change the state and the request in flight;
// never while the Link is called, the network is waited on, or another lock is taken. The Link's
// functions run on the caller's thread (timer thread, SIP worker) with no lock of this class held.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "client/camera/endpoint/stun_keepalive.h"

namespace orv::camera {

struct NatSettings {
  // The SIP domain whose "_stun._udp" SRV record names the STUN server; empty: no lookup.
  std::string srvDomain;
  // The configured STUN server (dotted address or name), used when the SRV lookup gives none.
  std::string stunHost;
  uint16_t stunPort = 3478;
  bool keepAlive = false;
  int keepAliveSeconds = 20;
  // The SIP socket: detection runs from its port, and a mapping equal to it is no NAT.
  std::string localIp;
  uint16_t localPort = 5060;
  // A configured SIP server gets the keep-alive's "alive" and the new registration.
  bool sipServer = false;
  std::string proxyIp;
  uint16_t proxyPort = 5060;
};

class NatKeepAlive {
 public:
  // What the owner does for the class on the SIP socket.
  struct Link {
    // Sends a datagram from the SIP socket to host:port.
    std::function<void(const void* data, size_t len, const char* host, uint16_t port)> send;
    // Registers with the SIP server again (the advertised address changed).
    std::function<void()> registerAgain;
  };

  struct State {
    bool enabled = false;
    uint32_t serverIp = 0;  // host order, as every address here
    uint16_t serverPort = 3478;
    uint32_t mappedIp = 0;
    uint16_t mappedPort = 0;
    int natType = -1;  // NatType; -1 before any detection
    bool keepAlive = false;
    int interval = 20;  // keep-alive period in seconds
  };

  explicit NatKeepAlive(Link link) : link_(std::move(link)) {}
  NatKeepAlive(const NatKeepAlive&) = delete;
  NatKeepAlive& operator=(const NatKeepAlive&) = delete;

  // Takes the settings of the next start; the state is kept.
  void configure(const NatSettings& settings) { settings_ = settings; }
  // Finds the STUN server and detects the NAT type (blocking). Without a server STUN is off.
  void setup();
  // Uses the STUN server at ip:port; detection follows with applyNatType.
  void setServer(uint32_t ip, uint16_t port);
  // Applies a detected NAT type (and logs it): a usable type takes a non-zero mapping, a type
  // without a usable mapping turns STUN off.
  void applyNatType(int natType, uint32_t mappedIp, uint16_t mappedPort);
  State state() const;

  // One keep-alive (while STUN is on): a binding request to the STUN server, "alive" to the SIP
  // server.
  void keepAliveTick();
  // A datagram on the SIP socket that is not SIP: the answer to the request in flight may carry a
  // new mapping, which makes the client register again.
  void onRawDatagram(const uint8_t* data, size_t len, uint32_t ip, uint16_t port);
  // Binding Responses from the server's address that answered no request in flight.
  uint32_t answersIgnored() const { return ignored_; }

 private:
  Link link_;
  NatSettings settings_;
  mutable std::mutex lock_;
  State state_;            // under lock_
  StunKeepAlive request_;  // the keep-alive request in flight, under lock_
  std::atomic<uint32_t> ignored_{0};
};

}  // namespace orv::camera
