/*
 * Moves SIP text between sockets and a TransportSink over UDP, TCP connections and TCP listeners.
 * TransportDrain reads what waits on a socket and hands it to the sink; TransSendUdp and
 * TransSendTcp go the other way, the latter opening a connection through TransNewTcp when it has
 * none to use. Accepted and opened connections are passed to the sink. A TCP transport moves
 * through its states in TcpTask, which must be called repeatedly for connects, pending text and
 * delayed closes to progress. The tunnel hooks and relay address are shared by all transports.
 */
#include "trans/transport_p.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "misc/clock/sipclock.h"
#include "platform/log.h"

namespace {

constexpr int kIpTos = 4;
constexpr int kMod = ORVLOG_MOD_TRANSPORT;

// Debug dumps show the start line and headers only: bodies carry camera commands and replies
// with FTP, e-mail and PPPoE passwords, which must never reach a log.
std::string loggable(const char* text, size_t len) {
  // strnlen ends the text at the first NUL, or at len when there is none.
  std::string_view v(text, ::strnlen(text, len));
  size_t end = v.find("\r\n\r\n");
  size_t sep = 4;
  if (end == std::string_view::npos) {
    end = v.find("\n\n");
    sep = 2;
  }
  if (end == std::string_view::npos) return std::string(v);
  // What follows the blank line: for "A\r\n\r\nhello" the size is 10, end is 1 and sep is 4, which
  // leaves a body of 5.
  const size_t body = v.size() - end - sep;
  std::string out(v.substr(0, end + sep));
  if (body > 0) out += "[" + std::to_string(body) + "-byte body not logged]";
  return out;
}

// Held while a hook runs, and not recursive: a hook must not install hooks or send through the
// tunnel itself, or it would wait for its own thread.
std::mutex g_tunnelMutex;
SipTunnelHooks g_tunnelHooks;
// Address and port in host byte order; address 0 turns off the recognition of relay datagrams in
// UdpReadOne.
std::atomic<uint32_t> g_relayIp{0};
std::atomic<uint16_t> g_relayPort{0};

// Both 23 and the platform's own AF_INET6 select IPv6; every other value, such as the 2 passed in
// this code, means IPv4.
int toAf(int family) { return (family == 23 || family == AF_INET6) ? AF_INET6 : AF_INET; }

// Gives the address as text and the port in host order. For a family other than IPv4 or IPv6 the
// text is empty and *port stays as it was.
std::string numericHost(const sockaddr* sa, uint16_t* port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    if (port) *port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    if (port) *port = ntohs(in6->sin6_port);
  }
  return buf;
}

// Writes all of `len` bytes, waiting for the socket at most about a second in total: the send
// of a message is blocking in effect, without letting a stuck peer stop the worker.
ssize_t sendAll(int sock, const char* data, size_t len) {
  size_t done = 0;
  int waits = 0;
  while (done < len) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error result; a SIGPIPE would end
    // the process by default.
    ssize_t n = ::send(sock, data + done, len - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Ten waits of 100 ms are allowed for the whole message. The count is not reset after
    // progress, so a peer that reads a few bytes at a time cannot stretch the limit.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits < 10) {
      pollfd p{sock, POLLOUT, 0};
      ::poll(&p, 1, 100);
      ++waits;
      continue;
    }
    // Part of the data may already be on the wire, so the callers give up the connection instead
    // of trying the rest again.
    return -1;
  }
  return static_cast<ssize_t>(done);
}

// SIP_TCP_SYN_SENT / accepted: is the connection confirmed? 1 yes, 0 not yet, -1 failed.
int TcpWait(Transport& t) {
  pollfd p{t.sock, POLLIN | POLLOUT, 0};
  // A time-out of 0 only looks at the socket; the worker does not wait for a connect here.
  int rc = ::poll(&p, 1, 0);
  bool r = rc > 0 && (p.revents & POLLIN);
  bool w = rc > 0 && (p.revents & POLLOUT);
  orv::logPrintf(kMod, ORVLOG_DEBUG, "TcpWait() - select() iRc = %d, R is set = %d, W is set = %d\n", rc,
         r ? 1 : 0, w ? 1 : 0);
  if (rc <= 0) return 0;
  int err = 0;
  socklen_t l = sizeof err;
  // A non-blocking connect reports its outcome through SO_ERROR; being writable alone does not
  // prove success.
  int grc = ::getsockopt(t.sock, SOL_SOCKET, SO_ERROR, &err, &l);
  orv::logPrintf(kMod, ORVLOG_DEBUG, "TcpWait() - getsockopt() iRc = %d, iErr = %d\n", grc, err);
  if (grc != 0 || err != 0) return -1;
  // A hang-up with readable data still counts as connected, so that what the peer sent before
  // closing is read.
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return (p.revents & POLLIN) ? 1 : -1;
  return 1;
}

// Reads until the socket is empty, then lets the sink take complete messages from the front of the
// buffer. Data lies between rxStart and rxEnd. The buffer must not be empty on entry, since
// doubling a size of zero would never make room; TransportCreate sizes it for TRANS_TCP.
void RecvTcpPacket(Transport& t) {
  for (;;) {
    // One byte is kept free for the terminating zero. When space runs out, consumed bytes are
    // dropped first, and only then does the buffer double, up to kTcpRxMax.
    if (t.rxEnd + 1 >= t.rxBuffer.size()) {
      if (t.rxStart > 0) {
        std::memmove(t.rxBuffer.data(), t.rxBuffer.data() + t.rxStart, t.rxEnd - t.rxStart);
        t.rxEnd -= t.rxStart;
        t.rxStart = 0;
      } else if (t.rxBuffer.size() < kTcpRxMax) {
        t.rxBuffer.resize(std::min(kTcpRxMax, t.rxBuffer.size() * 2));
      } else {
        orv::logPrintf(kMod, ORVLOG_WARNING, "RecvTcpPacket() - skt %d closed", t.sock);
        t.tcpState = SIP_TCP_CLOSED;
        return;
      }
      continue;
    }
    ssize_t n = ::recv(t.sock, t.rxBuffer.data() + t.rxEnd, t.rxBuffer.size() - 1 - t.rxEnd, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // 0 is the peer's orderly end of the stream. The loop is left with break and not return, so
    // messages that arrived before the close are still handed over.
    if (n <= 0) {
      orv::logPrintf(kMod, ORVLOG_INFO, "RecvTcpPacket() - skt %d closed", t.sock);
      t.tcpState = SIP_TCP_CLOSED;
      break;
    }
    t.rxEnd += static_cast<size_t>(n);
    t.rxBuffer[t.rxEnd] = 0;
    // A stream chunk may start inside a body: log its size only.
    orv::logPrintf(kMod, ORVLOG_DEBUG, "RecvTcpPacket() - skt %d recv %ld bytes", t.sock,
           static_cast<long>(n));
  }
  // Hand over message after message; an incomplete one stays buffered for the next read.
  while (t.rxEnd > t.rxStart && t.sink) {
    TransInfo from;
    from.transport = &t;
    from.kind = TRANS_TCP;
    from.destIp = t.peerIp;
    from.destPort = t.peerPort;
    size_t used = t.sink->onTransportData(t, from, t.rxBuffer.data() + t.rxStart,
                                          t.rxEnd - t.rxStart);
    if (used == 0) break;
    // The sink's count is clamped to what is buffered, so rxStart cannot pass rxEnd.
    t.rxStart += std::min(used, t.rxEnd - t.rxStart);
  }
  // An incomplete rest moves to the front: rxStart 300 and rxEnd 450 become 0 and 150, and the
  // next read continues at 150.
  if (t.rxStart == t.rxEnd) {
    t.rxStart = t.rxEnd = 0;
  } else if (t.rxStart > 0) {
    std::memmove(t.rxBuffer.data(), t.rxBuffer.data() + t.rxStart, t.rxEnd - t.rxStart);
    t.rxEnd -= t.rxStart;
    t.rxStart = 0;
  }
  // The move does not carry the terminating zero along, so it is written again behind the
  // remaining data.
  if (!t.rxBuffer.empty()) t.rxBuffer[t.rxEnd] = 0;
}

// Sends the text collected while the connect was under way. False means that the send failed, the
// text was dropped and the transport is now closed.
bool sendPending(Transport& t) {
  if (t.pendingSend.empty()) return true;
  ssize_t n = sendAll(t.sock, t.pendingSend.data(), t.pendingSend.size());
  if (n < 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "TransSendTcp() - socket %d send error %d", t.sock, errno);
    t.pendingSend.clear();
    t.tcpState = SIP_TCP_CLOSED;
    return false;
  }
  orv::logPrintf(kMod, ORVLOG_DEBUG, "TcpTask() - socket %d sent %ld byte\n%s", t.sock,
         static_cast<long>(n), loggable(t.pendingSend.data(), t.pendingSend.size()).c_str());
  t.pendingSend.clear();
  return true;
}

// Advances the connection by one step as far as the socket allows without waiting for it to
// connect or for data. Returns 1 once the state is closed, which tells the caller that the
// transport is finished; the socket itself is closed by the destructor.
int TcpTask(Transport& t) {
  switch (t.tcpState) {
    case SIP_TCP_SYN_SENT: {
      int w = TcpWait(t);
      if (w < 0) {
        t.tcpState = SIP_TCP_CLOSED;
        break;
      }
      if (w == 0) break;
      t.tcpState = SIP_TCP_ESTABLISHED;
      if (sendPending(t))
        orv::logPrintf(kMod, ORVLOG_INFO, "TcpTask()::SIP_TCP_SYN_SENT - socket %d connected\n", t.sock);
      // The state is tested again because a failed sendPending has just closed the transport.
      // Reading at once picks up data that arrived together with the connect.
      if (t.tcpState == SIP_TCP_ESTABLISHED) RecvTcpPacket(t);
      break;
    }
    case SIP_TCP_ACCEPTED: {
      int w = TcpWait(t);
      if (w < 0) {
        t.tcpState = SIP_TCP_CLOSED;
        break;
      }
      if (w == 0) break;
      t.tcpState = SIP_TCP_ESTABLISHED;
      orv::logPrintf(kMod, ORVLOG_INFO, "TcpTask()::SIP_TCP_ESTABLISHED - socket %d accepted\n", t.sock);
      RecvTcpPacket(t);
      break;
    }
    case SIP_TCP_ESTABLISHED:
      RecvTcpPacket(t);
      break;
    case SIP_TCP_CLOSING:
      RecvTcpPacket(t);
      // Reading goes on during the delay and may itself close the transport, hence the second look
      // at the state. The delay must be exceeded, not just reached, which is why the time named
      // below has one extra millisecond.
      if (t.tcpState == SIP_TCP_CLOSING && SipNowMs() - t.closeTick > kTcpCloseDelayMs)
        t.tcpState = SIP_TCP_CLOSED;
      else if (t.tcpState == SIP_TCP_CLOSING)
        SipTimerDueAt(t.closeTick + kTcpCloseDelayMs + 1);
      break;
    default:
      break;
  }
  if (t.tcpState == SIP_TCP_CLOSED) {
    orv::logPrintf(kMod, ORVLOG_INFO, "TcpTask()::SIP_TCP_CLOSED socket %d closed\n", t.sock);
    return 1;
  }
  return 0;
}

// Reads and hands over one datagram; false when nothing was waiting.
bool UdpReadOne(Transport& t) {
  // One byte more than recvfrom may fill, for the zero written behind the data.
  char buf[kUdpRxMax + 1];
  sockaddr_storage from{};
  socklen_t fl = sizeof from;
  ssize_t n = ::recvfrom(t.sock, buf, kUdpRxMax, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  // A datagram of length 0 passes this test and reaches the sink; unlike on TCP it does not mean
  // the end.
  if (n < 0) return false;  // nothing waiting (or a transient error)
  size_t len = static_cast<size_t>(n);
  buf[len] = 0;
  uint16_t srcPort = 0;
  std::string srcIp = numericHost(reinterpret_cast<sockaddr*>(&from), &srcPort);
  auto* data = reinterpret_cast<const uint8_t*>(buf);

  TransInfo info;
  info.transport = &t;
  info.kind = TRANS_UDP;
  info.destIp = srcIp;
  info.destPort = srcPort;

  if (from.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&from);
    uint32_t relayIp = g_relayIp.load();
    uint16_t relayPort = g_relayPort.load();
    // Unwrapped only when source address, source port, length and the leading marker all match;
    // anything else is treated as an ordinary datagram.
    if (relayIp != 0 && ntohl(in->sin_addr.s_addr) == relayIp && srcPort == relayPort &&
        len > kTunnelHeader && std::memcmp(buf, "Forz", 4) == 0) {
      // Every field of the relay header is in network byte order.
      uint32_t conn, handle;
      uint16_t camPort;
      // Copied with memcpy because buf has no alignment guarantee for wider types. conn is only
      // compared with zero, so its byte order does not matter; with conn 0 the datagram falls
      // through to the normal path.
      std::memcpy(&conn, buf + 4, 4);
      std::memcpy(&handle, buf + 8, 4);
      std::memcpy(&camPort, buf + 12, 2);
      handle = ntohl(handle);
      if (conn != 0) {
        orv::logPrintf(kMod, ORVLOG_DEBUG, "\nFrom Tunnel:");
        std::string camIp;
        {
          std::lock_guard<std::mutex> g(g_tunnelMutex);
          if (g_tunnelHooks.address) g_tunnelHooks.address(handle, &camIp);
        }
        info.destIp = camIp;
        info.destPort = ntohs(camPort);
        // A non-zero handle in info.tunnel makes TransSendUdp answer through the push hook instead
        // of the socket.
        info.tunnel = handle;
        if (t.sink) t.sink->onTransportData(t, info, buf + kTunnelHeader, len - kTunnelHeader);
        return true;
      }
    }
    // Probes are answered on the spot from the same socket and never reach the sink. The reply
    // tells the sender the address and port its datagram came from.
    if (TransIsProbe(data, len)) {
      uint8_t reply[12];
      TransProbeReply(reinterpret_cast<const uint8_t*>(&in->sin_addr.s_addr), in->sin_port,
                      reply);
      ::sendto(t.sock, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), fl);
      orv::logPrintf(kMod, ORVLOG_DEBUG, "sip probe>rcv addr = %x,port=%d\n",
             ntohl(in->sin_addr.s_addr), srcPort);
      return true;
    }
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&in->sin_addr.s_addr);
    // Checked first so that the shortened copy of the message is not built when debug output is
    // off.
    if (orv::logEnabled(kMod, ORVLOG_DEBUG))
      orv::logPrintf(kMod, ORVLOG_DEBUG, "\n<<<<<< TransRecvUdp()<- %d.%d.%d.%d recvd %d bytes on skt %d\n%s\n",
             a[0], a[1], a[2], a[3], static_cast<int>(len), t.sock, loggable(buf, len).c_str());
  } else if (orv::logEnabled(kMod, ORVLOG_DEBUG)) {
    orv::logPrintf(kMod, ORVLOG_DEBUG, "\n<<<<<< TransRecvUdp()<- %s recvd %d bytes on skt %d\n%s\n",
           srcIp.c_str(), static_cast<int>(len), t.sock, loggable(buf, len).c_str());
  }
  if (t.sink) t.sink->onTransportData(t, info, buf, len);
  return true;
}

// Accepts one connection; false when none was waiting.
bool ListenerAcceptOne(Transport& t) {
  sockaddr_storage from{};
  socklen_t fl = sizeof from;
  int s = ::accept(t.sock, reinterpret_cast<sockaddr*>(&from), &fl);
  if (s < 0) return false;
  uint16_t port = 0;
  std::string ip = numericHost(reinterpret_cast<sockaddr*>(&from), &port);
  if (from.ss_family == AF_INET)
    orv::logPrintf(kMod, ORVLOG_INFO, "ListenerTask() - accept on skt %d by %s:%d", t.sock, ip.c_str(),
           port);
  // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, and RecvTcpPacket
  // relies on EAGAIN to stop reading.
  SetSockNonblock(s);
  std::unique_ptr<Transport> c;
  // For TRANS_TCP this opens no socket and only prepares the object; the state it sets,
  // SIP_TCP_SYN_SENT, is replaced below because the connection already exists.
  TransportCreate(&c, TRANS_TCP, t.sink, nullptr, 0, from.ss_family == AF_INET6 ? 23 : 2);
  c->sock = s;
  c->tcpState = SIP_TCP_ESTABLISHED;
  c->peerIp = ip;
  c->peerPort = port;
  c->port = t.port;
  // The sink takes ownership. Without a sink, c is destroyed on return and the connection closes
  // with it.
  if (t.sink) t.sink->onNewConnection(std::move(c));
  return true;
}

}  // namespace

// The transport owns its socket, so releasing the object is what ends the connection or frees the
// port.
Transport::~Transport() {
  if (sock >= 0) ::close(sock);
}

int SetSockNonblock(int sock) {
  // The current flags are read first, because F_SETFL replaces the whole set and would clear the
  // others.
  int fl = ::fcntl(sock, F_GETFL, 0);
  if (fl < 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SetSockNonblock() - can't get socket flags");
    return -7;
  }
  if (::fcntl(sock, F_SETFL, fl | O_NONBLOCK) < 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SetSockNonblock() - can't make socket non-blocking, errno %d", errno);
    return -7;
  }
  return 0;
}

int SetSockBlock(int sock) {
  int fl = ::fcntl(sock, F_GETFL, 0);
  if (fl < 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SetSockBlock() - can't get socket flags");
    return -7;
  }
  if (::fcntl(sock, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SetSockBlock() - can't make socket blocking errno %d", errno);
    return -7;
  }
  return 0;
}

int TransResolve(const std::string& host, uint16_t port, int family, int socktype,
                 sockaddr_storage* sa, socklen_t* salen, std::string* numeric) {
  // Refused before getaddrinfo; TransportCreate passes an empty text when it was given no local
  // address.
  if (host.empty()) return -1;
  addrinfo hints{};
  hints.ai_family = toAf(family);
  hints.ai_socktype = socktype;
  // Numeric addresses only: this runs on the stack's worker, which never waits for a name server.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  char svc[8];
  // The longest port text, "65535", needs 6 bytes with its zero.
  std::snprintf(svc, sizeof svc, "%d", port);
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), svc, &hints, &res);
  // Passes on getaddrinfo's own error code, or -1 when it succeeded without a result. On success
  // only the first address is used.
  if (rc != 0 || !res) return rc ? rc : -1;
  std::memcpy(sa, res->ai_addr, res->ai_addrlen);
  *salen = res->ai_addrlen;
  if (numeric) *numeric = numericHost(res->ai_addr, nullptr);
  ::freeaddrinfo(res);
  return 0;
}

// *out receives an object even on failure, so the caller must go by the result. UDP and listener
// transports are bound here; a TRANS_TCP one gets its socket from ListenerAcceptOne or
// TransNewTcp.
int TransportCreate(std::unique_ptr<Transport>* out, int kind, TransportSink* sink,
                    const char* localAddr, uint16_t port, int family) {
  auto t = std::make_unique<Transport>();
  t->sink = sink;
  t->kind = kind;
  t->port = port;
  t->ipv6 = toAf(family) != AF_INET;
  int result = 0;
  if (kind == TRANS_TCP) {
    t->rxBuffer.resize(kTcpRxInitial);
    t->tcpState = SIP_TCP_SYN_SENT;
  } else {
    sockaddr_storage sa{};
    socklen_t salen = 0;
    int rc = TransResolve(localAddr ? localAddr : "", port, family,
                          kind == TRANS_UDP ? SOCK_DGRAM : SOCK_STREAM, &sa, &salen);
    if (rc != 0) {
      orv::logPrintf(kMod, ORVLOG_ERR, "Cannot resolve IP address in TransportCreate(),err=%d\n", rc);
      result = -1;
    } else if (kind == TRANS_UDP) {
      // No address reuse: a second program on the same port must fail here, not take half of
      // the datagrams.
      int s = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s < 0) {
        orv::logPrintf(kMod, ORVLOG_ERR, "TransportCreate() - cannot open socket\n");
        result = -1;
      } else if (::bind(s, reinterpret_cast<sockaddr*>(&sa), salen) != 0) {
        // Saved at once, since logging and close may overwrite errno before it is compared.
        const int err = errno;
        orv::logPrintf(kMod, ORVLOG_ERR, "TransportCreate() - can't bind\n");
        ::close(s);
        result = err == EADDRINUSE ? kTransAddrInUse : -1;
      } else {
        SetSockNonblock(s);
        if (sa.ss_family == AF_INET) {
          int tos = kIpTos;
          ::setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
        }
        t->sock = s;
      }
    } else {
      int s = ::socket(sa.ss_family, SOCK_STREAM, 0);
      // For SO_REUSEADDR, which lets the listener bind again while old connections on the port are
      // still in TIME_WAIT.
      int one = 1;
      char portText[8];
      std::snprintf(portText, sizeof portText, "%d", port);
      if (s < 0) {
        orv::logPrintf(kMod, ORVLOG_ERR, "TransportCreate() - cannot open socket");
        result = -1;
      } else if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        orv::logPrintf(kMod, ORVLOG_ERR, "Socket Error %d\n", errno);
        orv::logPrintf(kMod, ORVLOG_ERR, "TransportCreate() - setsockopt() return ERR. IP=%s,Port=%s\n",
               localAddr, portText);
        ::close(s);
        result = -1;
      } else if (::bind(s, reinterpret_cast<sockaddr*>(&sa), salen) != 0) {
        orv::logPrintf(kMod, ORVLOG_ERR, "TransportCreate() - can't bind [%d],IP=%s,Port=%s\n", errno,
               localAddr, portText);
        ::close(s);
        result = -1;
      } else if (::listen(s, 10) != 0) {
        orv::logPrintf(kMod, ORVLOG_ERR, "TransportCreate() - can't listen on socket\n");
        ::close(s);
        result = -1;
      } else {
        SetSockNonblock(s);
        t->sock = s;
      }
    }
  }
  orv::logPrintf(kMod, ORVLOG_DEBUG, "TransportCreate() - socket %d, type %d\n", t->sock, kind);
  *out = std::move(t);
  return result;
}

int TransportTask(Transport& t) { return TransportDrain(t, 1); }

// The budget limits datagrams and accepted connections; a TCP connection ignores it and is read
// until its socket is empty. Returns 1 when the transport has no socket or its connection is
// closed, otherwise 0.
int TransportDrain(Transport& t, int budget) {
  switch (t.kind) {
    case TRANS_UDP:
      if (t.sock < 0) return 1;
      for (int i = 0; i < budget && UdpReadOne(t); ++i) {
      }
      return 0;
    case TRANS_LISTENER:
      if (t.sock < 0) return 1;
      for (int i = 0; i < budget && ListenerAcceptOne(t); ++i) {
      }
      return 0;
    default:
      return TcpTask(t);
  }
}

short TransportPollEvents(const Transport& t) {
  // The end of a connect shows as writability. Once established, POLLOUT is left out, because an
  // idle socket is nearly always writable and would wake the poll at once each time.
  if (t.kind == TRANS_TCP && (t.tcpState == SIP_TCP_SYN_SENT || t.tcpState == SIP_TCP_ACCEPTED))
    return POLLIN | POLLOUT;
  return POLLIN;
}

// Only starts the close: the socket stays open, and TcpTask ends it after kTcpCloseDelayMs.
// Calling it again while closing restarts the delay; a closed transport is left alone.
int TransportTcpClose(Transport& t) {
  if (t.kind != TRANS_TCP) return -7;
  if (t.tcpState != SIP_TCP_CLOSED) {
    t.tcpState = SIP_TCP_CLOSING;
    t.closeTick = SipNowMs();
  }
  return 0;
}

int TransSendUdp(const TransInfo& info, const char* text, size_t len) {
  if (!info.transport) return -7;
  if (info.tunnel) {
    int n = -1;
    {
      std::lock_guard<std::mutex> g(g_tunnelMutex);
      if (g_tunnelHooks.push)
        n = g_tunnelHooks.push(info.tunnel, info.destPort, info.transport->port, text, len);
    }
    // n stays -1 when no push hook is installed, so that case ends here too, as does a push
    // shorter than the message.
    if (n < static_cast<int>(len)) {
      orv::logPrintf(kMod, ORVLOG_ERR, "Err>%s %d| tunnelPushSIP() return Err.", __FILE__, __LINE__);
      return -1;
    }
    orv::logPrintf(kMod, ORVLOG_DEBUG, "\n>>>>>> Tunnel TransSendUdp()->%s sent %ld byte\n%s\n",
           info.destIp.c_str(), static_cast<long>(len), loggable(text, len).c_str());
    return n;
  }
  sockaddr_storage sa{};
  socklen_t salen = 0;
  // The address is parsed in the family of the sending socket, so an IPv6 destination on an IPv4
  // transport fails here.
  if (TransResolve(info.destIp, info.destPort, info.transport->ipv6 ? 23 : 2, SOCK_DGRAM, &sa,
                   &salen) != 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "Cannot resolve IP address in TransSendUdp()\n");
    return -1;
  }
  ssize_t n = ::sendto(info.transport->sock, text, len, 0, reinterpret_cast<sockaddr*>(&sa), salen);
  if (n < 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "TransSendUdp() - can't send on %d", errno);
    return -1;
  }
  if (orv::logEnabled(kMod, ORVLOG_DEBUG))
    orv::logPrintf(kMod, ORVLOG_DEBUG, "\n>>>>>> TransSendUdp()->%s socket %d sent %ld byte\n%s\n",
           info.destIp.c_str(), info.transport->sock, static_cast<long>(n),
           loggable(text, len).c_str());
  return static_cast<int>(n);
}

// Sends on the connection in info or replaces it, so info.transport can differ after the call. A
// result of len may mean that the text was only queued; if the connect fails later, that shows as
// a closed state and not here.
int TransSendTcp(TransInfo& info, TransportSink* sink, int family, const char* text, size_t len) {
  Transport* t = info.transport;
  if (!t || t->kind != TRANS_TCP || t->tcpState == SIP_TCP_CLOSED)
    return TransNewTcp(info, sink, family, text, len);
  if (t->tcpState == SIP_TCP_SYN_SENT) {  // not connected yet: queue behind the pending text
    t->pendingSend.append(text, len);
    return static_cast<int>(len);
  }
  ssize_t n = sendAll(t->sock, text, len);
  if (n < 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "TransSendTcp() - socket %d send error %d", t->sock, errno);
    // The old transport is left for TcpTask to report as finished. The new connection gets the
    // whole text again, because a fresh stream cannot continue a message cut off in the old one.
    t->tcpState = SIP_TCP_CLOSED;
    info.transport = nullptr;
    return TransNewTcp(info, sink, family, text, len);
  }
  orv::logPrintf(kMod, ORVLOG_DEBUG, "TransSendTcp() - socket %d sent %ld bytes\n%s", t->sock,
         static_cast<long>(n), loggable(text, len).c_str());
  return static_cast<int>(n);
}

int TransNewTcp(TransInfo& info, TransportSink* sink, int family, const char* text, size_t len) {
  addrinfo hints{};
  hints.ai_family = toAf(family);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;  // on the worker: no name server
  char svc[8];
  std::snprintf(svc, sizeof svc, "%d", info.destPort);
  addrinfo* res = nullptr;
  if (info.destIp.empty() || ::getaddrinfo(info.destIp.c_str(), svc, &hints, &res) != 0 || !res) {
    orv::logPrintf(kMod, ORVLOG_ERR, "Cannot resolve IP address in TransNewTcp()\n");
    return -1;
  }
  int s = -1;
  bool opened = false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    s = ::socket(a->ai_family, SOCK_STREAM, 0);
    if (s < 0) continue;
    opened = true;
    SetSockNonblock(s);
    // EINPROGRESS is the normal answer of a non-blocking connect. The first address that gets this
    // far is kept; TcpWait learns later whether it succeeded.
    if (::connect(s, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) break;
    orv::logPrintf(kMod, ORVLOG_ERR, "TransNewTcp() - can't connect to server");
    ::close(s);
    s = -1;
  }
  ::freeaddrinfo(res);
  if (!opened) orv::logPrintf(kMod, ORVLOG_ERR, "TransNewTcp() - cannot open socket");
  if (s < 0) return -1;
  if (hints.ai_family == AF_INET) {
    int tos = kIpTos;
    ::setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  }
  std::unique_ptr<Transport> t;
  TransportCreate(&t, TRANS_TCP, sink, nullptr, 0, family);
  t->sock = s;
  t->tcpState = SIP_TCP_SYN_SENT;
  t->peerIp = info.destIp;
  t->peerPort = info.destPort;
  // Nothing is sent yet: TcpTask flushes this text once the connect is confirmed.
  t->pendingSend.assign(text, len);
  sockaddr_storage local{};
  socklen_t ll = sizeof local;
  // Connecting has made the system choose a local port. It is read back into t->port, and
  // numericHost is called only for that number.
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll) == 0) {
    uint16_t lp = 0;
    numericHost(reinterpret_cast<sockaddr*>(&local), &lp);
    t->port = lp;
  }
  // Taken before the move below, which leaves t empty.
  info.transport = t.get();
  info.kind = TRANS_TCP;
  if (sink) sink->onNewConnection(std::move(t));
  return static_cast<int>(len);
}

bool TransIsProbe(const uint8_t* data, size_t len) {
  // The exact length matters: a longer datagram with the same first four bytes goes to the sink.
  return len == 4 && data[0] == 0xEF && data[1] == 0xCD && data[2] == 0xDC && data[3] == 0xFE;
}

namespace {
// Writes by shifting, so the bytes come out lowest first on any host.
void putLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t getLe32(const uint8_t* p) {
  // The top byte is widened before the shift, since as a plain int it could run into the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

void TransProbeReply(const uint8_t addr[4], uint16_t portNetOrder, uint8_t out[12]) {
  uint32_t a = getLe32(addr);  // the four address bytes in network order, read as one word
  uint8_t pb[2];
  std::memcpy(pb, &portNetOrder, 2);
  // Port 5060 is 0x13C4, in network order the bytes 13 C4, so p becomes 0xC413.
  // TransParseProbeReply swaps it back.
  uint32_t p = static_cast<uint32_t>(pb[0] | (pb[1] << 8));
  putLe32(out, kProbeMarker);
  putLe32(out + 4, a ^ kProbeMarker);
  putLe32(out + 8, p ^ kProbeMarker);
}

bool TransParseProbeReply(const uint8_t* data, size_t len, std::string* ip, uint16_t* port) {
  if (len != 12 || getLe32(data) != kProbeMarker) return false;
  uint32_t a = getLe32(data + 4) ^ kProbeMarker;
  uint16_t p = static_cast<uint16_t>((getLe32(data + 8) & 0xFFFF) ^ 0xCDEF);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a & 0xFF, (a >> 8) & 0xFF, (a >> 16) & 0xFF,
                a >> 24);
  if (ip) *ip = buf;
  // p holds the two port bytes in network order read little-endian first
  if (port) *port = static_cast<uint16_t>(((p & 0xFF) << 8) | (p >> 8));
  return true;
}

// Waits for a hook that is running, so after the return the earlier hooks are no longer called.
void SipTransSetTunnelHooks(const SipTunnelHooks& hooks) {
  std::lock_guard<std::mutex> g(g_tunnelMutex);
  g_tunnelHooks = hooks;
}

void SipTransSetTunnelRelay(uint32_t ipv4, uint16_t port) {
  g_relayIp = ipv4;
  g_relayPort = port;
}
