// SIP transports: UDP (IPv4/IPv6), TCP client connections and the TCP listener.
//
// Thread: the stack worker only. Sockets are non-blocking; the worker waits on them with poll and
// drains the ready ones (TransportDrain), and polls every transport once per timer tick.
#pragma once

#include "sip/transport_hooks.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum TransKind : int { TRANS_UDP = 0, TRANS_TCP = 1, TRANS_LISTENER = 2 };

// TCP connection states (named apart from the kernel's TCP_* constants of <netinet/tcp.h>).
enum TcpState : int {
  SIP_TCP_SYN_SENT = 0,
  SIP_TCP_ACCEPTED = 1,
  SIP_TCP_ESTABLISHED = 2,
  SIP_TCP_CLOSING = 3,
  SIP_TCP_CLOSED = 4,
};

struct Transport;

// Request transport information (where a call's requests go) and, for received data, the
// sender's information (transport, kind, source address and port, tunnel).
struct TransInfo {
  Transport* transport = nullptr;
  int kind = TRANS_UDP;
  std::string destIp;
  uint16_t destPort = 0;
  uint32_t tunnel = 0;  // HTTP tunnel handle, 0 = the network
};

// Receives what transports deliver (the stack instance).
class TransportSink {
 public:
  virtual ~TransportSink() = default;
  // Bytes received; returns how many were consumed. For TCP the rest stays buffered.
  virtual size_t onTransportData(Transport& t, const TransInfo& from, const char* data,
                                 size_t len) = 0;
  // A new TCP connection (accepted or opened) joins the owner's transports.
  virtual void onNewConnection(std::unique_ptr<Transport> t) = 0;
};

struct Transport {
  TransportSink* sink = nullptr;
  int kind = TRANS_UDP;
  int sock = -1;
  uint16_t port = 0;          // local port it was created for
  std::vector<char> rxBuffer; // TCP: bytes not yet consumed by the parser
  size_t rxStart = 0, rxEnd = 0;
  int tcpState = SIP_TCP_CLOSED;
  uint32_t closeTick = 0;
  bool ipv6 = false;
  std::string pendingSend;    // SIP_TCP_SYN_SENT: the message to send once connected
  std::string peerIp;         // TCP: the peer's numeric address
  uint16_t peerPort = 0;

  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport();  // closes the socket
};

// Initial capacity of a TCP receive buffer, and the most it may grow to (a peer that sends more
// without completing a message is cut off).
inline constexpr size_t kTcpRxInitial = 2048;
inline constexpr size_t kTcpRxMax = 256 * 1024;
inline constexpr size_t kUdpRxMax = 2048;
inline constexpr uint32_t kTcpCloseDelayMs = 32000;
inline constexpr int kTransAddrInUse = -2;

// Creates one transport. kind TRANS_UDP or TRANS_LISTENER binds to localAddr:port; TRANS_TCP
// only prepares the record (the caller supplies the socket). family 2 IPv4, 23 (or AF_INET6)
// IPv6. Returns 0, or -1 (kTransAddrInUse when a UDP address is taken) with a record whose
// socket is invalid. The UDP socket does not reuse addresses: a port in use is an error.
int TransportCreate(std::unique_ptr<Transport>* out, int kind, TransportSink* sink,
                    const char* localAddr, uint16_t port, int family);
// One poll of a transport (at most one datagram or one accepted connection); returns non-zero
// when it is finished and must be closed and removed.
int TransportTask(Transport& t);
// Reads what the transport holds now: up to `budget` datagrams (UDP) or connections (listener),
// everything readable (TCP). Returns non-zero when the transport is finished.
int TransportDrain(Transport& t, int budget);
// The poll events the worker waits for on the transport's socket (POLLIN, plus POLLOUT while a
// TCP connection is being confirmed).
short TransportPollEvents(const Transport& t);
// Starts a graceful close of a TCP connection (state 3); -7 for other kinds.
int TransportTcpClose(Transport& t);

int TransSendUdp(const TransInfo& info, const char* text, size_t len);
// Sends over the connection of `info`, opening one (TransNewTcp) when there is none or the send
// fails; `info.transport` then names the new connection.
int TransSendTcp(TransInfo& info, TransportSink* sink, int family, const char* text, size_t len);
int TransNewTcp(TransInfo& info, TransportSink* sink, int family, const char* text, size_t len);

int SetSockNonblock(int sock);
int SetSockBlock(int sock);

// Resolves a numeric or named host; family 2 or 23. Returns 0 and the numeric text.
int TransResolve(const std::string& host, uint16_t port, int family, int socktype,
                 sockaddr_storage* sa, socklen_t* salen, std::string* numeric = nullptr);
