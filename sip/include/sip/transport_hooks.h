// What the SIP transport offers outside the stack: the address probe of peer-to-peer set-up
// (its datagram and reply, for the media layer and tools that probe), and the hand-over to the
// HTTP tunnel, which lives in the network services and is installed by the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- address probe of peer-to-peer set-up ----
inline constexpr uint32_t kProbeMarker = 0xFEDCCDEFu;
// True for the 4-byte probe datagram.
bool TransIsProbe(const uint8_t* data, size_t len);
// The 12-byte reply for a sender (IPv4 address bytes and port in network order).
void TransProbeReply(const uint8_t addr[4], uint16_t portNetOrder, uint8_t out[12]);
// Decodes a reply: the public address (dotted text) and port (host order). False if not a reply.
bool TransParseProbeReply(const uint8_t* data, size_t len, std::string* ip, uint16_t* port);

// ---- HTTP tunnel hand-over ----
// The tunnel client installs these: push a SIP message through a tunnel, and look up the camera
// address of a tunnel handle. Both may be null (no tunnel in use).
struct SipTunnelHooks {
  int (*push)(uint32_t tunnel, uint16_t destPort, uint16_t localPort, const char* text,
              size_t len) = nullptr;
  bool (*address)(uint32_t tunnel, std::string* ip) = nullptr;
};
void SipTransSetTunnelHooks(const SipTunnelHooks& hooks);
// Address and port (host order) of the local tunnel relay.
void SipTransSetTunnelRelay(uint32_t ipv4, uint16_t port);
inline constexpr size_t kTunnelHeader = 16;
