// HTTP tunnel to a camera's web port: SIP signalling and media carried in small binary frames
// over two HTTP/1.0 connections ("/stream.cgi"): a GET on which the camera streams to us and a
// POST on which we stream to the camera, tied together by the session cookie.
//
// Received frames are handed on as UDP datagrams on the local address: SIP messages from the one
// relay socket to the stack's SIP port (tunnelSetSipPort) behind the 16-byte relay header, media
// packets unchanged from the tunnel's own media relay socket to the media ports of the calls it
// carries (tunnelAddMediaPorts). A frame for any other port is dropped: a camera chooses the
// destination port of its frames, and must reach neither another tunnel's calls nor any other
// program's port. Because each tunnel relays its media from a socket of its own, a call's media
// sockets can take the media of their own tunnel only (accept that tunnel's relay port alone).
//
// Threads: one mutex guards the node table and every node. The SIP worker (tunnelPushSIP), the
// media threads (tunnelPushMedia), the receive thread and the renewal threads all take it.
// tunnelStart starts the receive thread ("tunnel-rx") and tunnelStop joins it: it waits in
// poll() on every node's connections and on a wake-up descriptor, and runs the receive pass
// (TunnelServerTaskRx) only when a connection has something for it; a connect, a release, a
// renewal or the stop wake it to wait on the new set. An idle tunnel service does not wake.
// tunnelConnect blocks on the network (connects and the GET response, up to about 6 s): call it
// off the GUI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : uint8_t { TUNNEL_FRAME_SIP = 0xFA, TUNNEL_FRAME_MEDIA = 0x80, TUNNEL_FRAME_RENEW = 0xCA };

constexpr size_t kTunnelFrameHeader = 8;
constexpr size_t kTunnelMaxPayload = 1584;  // payload lengths stay below 1585
constexpr size_t kTunnelRelayHeader = 16;
constexpr int kTunnelMaxNodes = 20;

// Relay header in front of a relayed SIP message (all fields in network byte order):
//   0  4  "Forz"
//   4  4  the node's send connection identifier (non-zero)
//   8  4  the node handle (look up the camera's address text with tunnelAddressText)
//  12  2  the camera's SIP port (the frame's source port)
//  14  2  reserved, 0
struct TunnelRelayHeader {
  uint32_t connId = 0;
  uint32_t handle = 0;
  uint16_t port = 0;
};
void tunnelWriteRelayHeader(uint8_t* out16, const TunnelRelayHeader& h);
// False unless the datagram is longer than 16 bytes, starts with "Forz" and has a non-zero id.
bool tunnelReadRelayHeader(const uint8_t* data, size_t len, TunnelRelayHeader& h);

// Frame header: type, check byte (8-bit sum of bytes 0 and 2..7), destination port, payload
// length and source port (network byte order).
void tunnelWriteFrameHeader(uint8_t* out8, uint8_t type, uint16_t dstPort, uint16_t len, uint16_t srcPort);
uint8_t tunnelCheckByte(const uint8_t* hdr8);

// Splits the GET byte stream into frames. want() says how many bytes the next read may take
// (never more than what completes the current header or payload); feed() takes them.
class TunnelFrameReader {
 public:
  enum Event { kNone, kFrame, kBadHeader, kTooLong };
  size_t want() const;
  // Consumes n <= want() bytes. Returns kFrame when a frame is complete (see type(), ports,
  // payload()), kBadHeader on a wrong check byte (the caller drains its socket), kTooLong when a
  // header announces 1585 bytes or more (that payload is skipped).
  Event feed(const uint8_t* data, size_t n);
  void reset();
  uint8_t type() const { return buf_[kHeaderAt]; }
  uint16_t dstPort() const;
  uint16_t srcPort() const;
  uint16_t payloadLength() const;
  const uint8_t* payload() const { return buf_ + kPayloadAt; }
  // The 16 bytes right in front of the payload (they overlap the frame header, so read type and
  // ports first): write the relay header there and send relayArea() .. payload end as one datagram.
  uint8_t* relayArea() { return buf_; }

 private:
  static constexpr size_t kHeaderAt = kTunnelRelayHeader - kTunnelFrameHeader;
  static constexpr size_t kPayloadAt = kTunnelRelayHeader;
  // Room for the relay header area (frame header included) and the longest payload.
  uint8_t buf_[kTunnelRelayHeader + kTunnelMaxPayload] = {};
  size_t have_ = 0;  // bytes of the current header or payload held
  size_t expect_ = kTunnelFrameHeader;
  size_t skip_ = 0;  // bytes of an oversized payload still to discard
  bool inPayload_ = false;
};

// Creates the relay socket on localIp and starts the receive thread: 0, -1 already started, -82
// invalid address, -91 socket or thread failure. Tells the listener (see tunnelSetRelayListener)
// the relay's address.
int tunnelStart(const char* localIp);
// Stops the receive thread, closes every node and the relay socket, and waits for renewal
// threads (a renewal waiting to take over ends at once).
void tunnelStop();

// Called with the relay address and port (host order) when the tunnel starts, so that the SIP
// transport can recognise relayed datagrams.
using TunnelRelayListener = void (*)(uint32_t ip, uint16_t port);
void tunnelSetRelayListener(TunnelRelayListener listener);
// The relay's address and port (host order); false when not started.
bool tunnelRelayAddress(uint32_t* ip, uint16_t* port);
// The stack's local SIP port: SIP frames are relayed to it and to no other port (none while it
// is 0, as after tunnelStart and tunnelStop).
void tunnelSetSipPort(uint16_t port);

// The local media ports (RTP and RTCP) of a call the tunnel carries: its media frames for these
// ports are relayed, from the tunnel's own media relay socket (made here on first use, on the
// relay's address). A port belongs to one tunnel at a time: adding it here takes it from any
// other. Returns that socket's port (host order; what the call's media sockets accept), 0 for an
// unknown handle, a tunnel service not started or a socket that cannot be made.
uint16_t tunnelAddMediaPorts(uint32_t handle, const std::vector<uint16_t>& ports);
// The call's media sockets closed: no tunnel relays to these ports any more.
void tunnelRemoveMediaPorts(const std::vector<uint16_t>& ports);

// A connected TCP socket (address reuse set), or -1.
int TcpClientConnectTo(const char* host, uint16_t port);
// Sends one HTTP request head (method 0/1 GET, 2 POST). For a GET, waits up to 6 s for the
// response head and returns its status code; for a POST returns 0 after 20 ms. -1 on failure.
int HttpClientSend(int method, const char* path, const char* cookie, int sock);

// The status code of an HTTP response head ("HTTP/1.x NNN ..."): 100 to 999, or -1 when the
// text is no status line of three digits.
int tunnelHttpStatus(const char* head, size_t len);

// Opens (or shares) the tunnel to host:port; returns the node handle and stores it in *outHandle,
// 0 on failure.
uint32_t tunnelConnect(uint32_t* outHandle, const char* host, uint16_t port);

// Frames a SIP message (type 0xFA) and sends it; returns len on success.
int tunnelPushSIP(uint32_t handle, uint16_t dstPort, uint16_t srcPort, const char* text, int len);
// frame holds 8 free bytes followed by len payload bytes; returns len, 0 when the socket is not
// writable now, -1 unknown handle, -2 socket error, -3 short send.
int tunnelPushMedia(uint32_t handle, uint16_t dstPort, uint16_t srcPort, uint8_t* frame, int len);

// The camera host text given to tunnelConnect ("" for an unknown handle).
std::string tunnelAddressText(uint32_t handle);
// The node for a dotted IP text and port, 0 when none.
uint32_t tunnelFindNode(const char* ipText, uint16_t port);
// Drops one reference; the last closes both connections and frees the node.
void tunnelRelease(uint32_t handle);
void tunnelCloseAll();
int tunnelNodeCount();

// One pass of the receive task over all nodes: reads what the connections hold (at most 16
// chunks per node), never waits. The receive thread runs it when a connection is ready; a
// caller may run it too (it takes the mutex).
void TunnelServerTaskRx();
// How often the receive thread has woken since the process started (its idle cost, for tests
// and diagnostics).
uint64_t tunnelReceiveWakeups();

// Milliseconds a renewal waits before the new POST connection takes over (2000).
void tunnelSetRenewalDelay(int ms);
