// The STUN keep-alive exchange of the SIP socket: the binding request the endpoint sends to the
// STUN server every keep-alive period, and the reading of the non-SIP datagrams that come back on
// that socket. Only a Binding Response from the server that carries the transaction ID of the
// request in flight is taken, once; the ID comes from the kernel's cryptographic random source,
// so a sender that forges the server's address cannot guess it.
//
// No Qt, no sockets: the endpoint sends the request and hands over what arrives.
// Threads: not synchronised; the owner serialises every call (the endpoint holds its STUN lock).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv::camera {

class StunKeepAlive {
 public:
  static constexpr size_t kIdSize = 16;

  // An encoded binding request with a fresh random transaction ID, which becomes the one in
  // flight (any earlier one is forgotten). Empty when it cannot be encoded (nothing in flight).
  std::vector<uint8_t> makeRequest();
  // Records a request already sent with the given transaction ID as the one in flight.
  void requestSent(const uint8_t (&id)[kIdSize]);
  bool inFlight() const { return inFlight_; }

  enum class Verdict {
    NotAnswer,  // not a Binding Response from the server: not ours to read
    Unmatched,  // a Binding Response from the server's address for no request in flight
    Taken,      // the answer to the request in flight, which it ends
  };
  struct Reading {
    Verdict verdict = Verdict::NotAnswer;
    bool hasMapped = false;  // a taken answer that carries a mapped address
    uint32_t mappedIp = 0;   // host order
    uint16_t mappedPort = 0;
  };
  // Reads a datagram that came from ip:port (host order); serverIp:serverPort is the STUN server.
  Reading read(const uint8_t* data, size_t len, uint32_t ip, uint16_t port, uint32_t serverIp,
               uint16_t serverPort);

  // Applies a taken answer to the mapping the client advertises: a non-zero mapped address that
  // differs replaces it. Returns true when it changed (the client then registers again).
  static bool applyMapping(const Reading& r, uint32_t& mappedIp, uint16_t& mappedPort);

 private:
  uint8_t id_[kIdSize] = {};
  bool inFlight_ = false;
};

}  // namespace orv::camera
