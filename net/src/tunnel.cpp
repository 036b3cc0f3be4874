/*
 * Carries SIP and media frames over a pair of HTTP connections to a camera: frames arrive in the
 * answer to a GET and leave in the body of a POST, tied together by one cookie. tunnelConnect
 * opens the pair and keeps it as a node under a random handle, which the other calls take. The
 * receive thread polls the nodes and runs TunnelServerTaskRx, which cuts the byte stream into
 * frames and passes their payloads on as local UDP datagrams; the push functions write frames to
 * the POST connection. g_mu guards the nodes and the relay socket, and tunnelStop joins the
 * receive and renewal threads.
 */
#include "net/tunnel.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <condition_variable>
#include <random>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>

#include "net_log.h"
#include "net_util.h"
#include "platform/thread.h"

using namespace orv::net;

namespace {

constexpr uint32_t kMod = kLogModTunnel;
// Byte count given to each receive connection. It matches the Content-Length announced in
// kPostHeaders for the other direction.
constexpr long kRecvBudget = 9999999;
constexpr long kRenewBelow = 100000;
constexpr int kGetWaitMs = 6000;
constexpr int kConnectWaitMs = 5000;
constexpr int kFinishSendMs = 500;

const char kFixedHeaders[] =
    "User-Agent: StreamClient\r\nAccept: application/x-sip-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
const char kPostHeaders[] = "Content-Length: 9999999\r\nExpires: Sun, 9 Jan 1972 00:00:00 GMT\r\n";

// One tunnel to one camera. A Node pointer from findNode is good only while g_mu is held, because
// any thread may erase the node afterwards; code that lets go of the lock keeps the handle and
// looks it up again.
struct Node {
  Fd sendSocket;
  Fd recvSocket;
  Fd standbySocket;
  uint32_t peerIp = 0;  // host order
  uint16_t peerPort = 0;
  uint32_t handle = 0;
  // Starts at 1 for the caller that made the tunnel. tunnelConnect adds one for each later caller
  // that reaches the same peer, and tunnelRelease takes one away.
  int refCount = 1;
  // Kept so that a renewed POST can present the same cookie as the GET it belongs to.
  std::string cookie;
  std::string cameraHost;  // up to 66 characters
  uint16_t cameraPort = 0;
  // Bytes still to be read before a RENEW frame goes out. TunnelServerTaskRx counts it down by
  // what recv() returned, frame headers included.
  long recvBudget = kRecvBudget;
  TunnelFrameReader reader;
  // Media of this tunnel goes out from its own socket, to the ports of its own calls only.
  Fd mediaRelay;
  uint16_t mediaRelayPort = 0;
  std::vector<uint16_t> mediaPorts;
};

// One renewal under way or finished but not yet joined. Destroying a std::thread that is still
// joinable ends the process, so an entry may leave g_renewals only through reapRenewals, which
// joins it.
struct Renewal {
  std::thread thread;
  // Shared by the thread and this entry, so the flag stays valid when the vector moves its
  // entries.
  std::shared_ptr<std::atomic<bool>> done;
  uint32_t handle = 0;
};

// Recursive because code runs with it held that may call back into this module: a relay listener,
// for instance, can ask tunnelRelayAddress from inside tunnelStart. It also covers the relay
// socket, addresses and ports below.
std::recursive_mutex g_mu;  // the node table and every node
std::map<uint32_t, std::unique_ptr<Node>> g_nodes;
// The socket that SIP frames are relayed from. Its validity also marks the service as started:
// tunnelStart refuses a second start by it.
Fd g_relay;
uint32_t g_localIp = 0;
uint16_t g_relayPort = 0;
uint16_t g_sipPort = 0;  // the stack's SIP port: the one destination of SIP frames
std::atomic<TunnelRelayListener> g_listener{nullptr};
std::atomic<int> g_renewDelayMs{2000};
std::mutex g_renewMu;
std::vector<Renewal> g_renewals;
// A stopping service ends the renewals' take-over waits at once.
std::mutex g_stopMu;
std::condition_variable g_stopCv;
bool g_stopping = false;  // under g_stopMu

// The receive thread: waits in poll() on every node's connections and on a wake-up descriptor,
// and runs one receive pass when something arrived. Whoever changes the set of connections
// (connect, release, close, renewal, stop) wakes it so that it waits on the new set.
// Threads: start() and stop() by tunnelStart / tunnelStop (under g_serviceMu); run() on its own
// thread; wake() from any thread. The pass it runs takes g_mu and may be run by others too.
class ReceiveThread {
 public:
  bool start() {
    if (wakeFd_.load() < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // kept for the process
    if (wakeFd_.load() < 0) return false;
    // Must be set before the thread exists, since run() tests it first and would otherwise return
    // at once.
    running_ = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception& e) {
      log(kMod, kLogErr, "tunnel: receive thread not started: %s\n", e.what());
      running_ = false;
      return false;
    }
    return true;
  }
  void stop() {
    // The flag goes first, then the wake-up: run() waits without a timeout and looks at the flag
    // only after poll() returns.
    running_ = false;
    wake();
    if (thread_.joinable()) thread_.join();
  }
  // Any thread: the next wait looks at the connections again.
  void wake() {
    const int fd = wakeFd_.load();
    if (fd < 0) return;
    const uint64_t one = 1;
    // The eventfd keeps its count until it is read, so a wake that comes between building the
    // descriptor set and entering poll() is not lost; that poll() returns immediately.
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
  uint64_t wakeups() const { return wakeups_.load(); }

 private:
  void run() {
    orv::nameThisThread("tunnel-rx");
    std::vector<pollfd> fds;
    while (running_) {
      fds.clear();
      // Index 0 is the wake-up descriptor in each round; the connections start at index 1, which
      // the scan further down relies on.
      fds.push_back({wakeFd_.load(), POLLIN, 0});
      {
        // Held only while the descriptors are copied. Holding it through poll() would block every
        // send and connect for as long as the line is quiet.
        std::lock_guard lk(g_mu);
        for (auto& [h, n] : g_nodes) {
          if (n->recvSocket.valid()) fds.push_back({n->recvSocket.get(), POLLIN, 0});
          // Nothing is asked of the send connection: poll() reports its errors and hang-ups.
          if (n->sendSocket.valid()) fds.push_back({n->sendSocket.get(), 0, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        log(kMod, kLogErr, "tunnel: receive wait failed (errno %d)\n", errno);
        break;
      }
      ++wakeups_;
      // Reading sets the eventfd back to zero; left unread, it would make each following poll()
      // return at once. Several wakes before one read collapse into a single round.
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] auto n = ::read(wakeFd_.load(), &count, sizeof count);
      }
      if (!running_) break;
      bool work = false;
      // A bare wake-up has no events on the connections, so it only rebuilds the set. Events that
      // do show up must be cleared by the pass, which is why TunnelServerTaskRx closes failed
      // connections: poll() would report them again without pause.
      for (size_t i = 1; i < fds.size() && !work; ++i) work = fds[i].revents != 0;
      if (work) TunnelServerTaskRx();
    }
  }

  std::atomic<int> wakeFd_{-1};
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> wakeups_{0};
  std::thread thread_;
};

std::mutex g_serviceMu;  // tunnelStart and tunnelStop, one at a time
ReceiveThread g_receiver;

// Seeded once, on first use. The generator itself has no locking; its one use, choosing a handle
// in tunnelConnect, runs under g_mu.
std::mt19937& rng() {
  static std::mt19937 gen{std::random_device{}()};
  return gen;
}

void setNonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Asks without waiting. A connection in error or hung up counts as not writable, even if poll()
// reports POLLOUT along with it.
bool writableNow(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

// Sends all of buf: n, 0 when the socket is not writable now, -2 on a socket error, -3 when
// only part went out (the rest could not follow within a short wait).
int sendFrame(int fd, const uint8_t* buf, size_t n) {
  if (fd < 0) return -2;
  // Nothing has been sent yet, so giving up here leaves the byte stream on a frame boundary and
  // the caller may drop the frame or try again.
  if (!writableNow(fd)) return 0;
  size_t off = 0;
  uint32_t start = tick();
  // Once the first bytes are out the rest has to follow, or the peer would take the next frame's
  // header for missing payload. The loop therefore waits for room, up to kFinishSendMs in total:
  // if 300 ms are spent, the next poll() gets 200 ms.
  while (off < n) {
    ssize_t r = ::send(fd, buf + off, n - off, MSG_NOSIGNAL);
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return off ? -3 : -2;
    uint32_t spent = tick() - start;
    if (spent >= static_cast<uint32_t>(kFinishSendMs)) return off ? -3 : 0;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, kFinishSendMs - static_cast<int>(spent));
  }
  return static_cast<int>(n);
}

// Returns true only when all n bytes were handed to the socket. Interrupted and would-block sends
// are retried until waitMs, counted over the whole call, has passed.
bool sendAllBlocking(int fd, const char* data, size_t n, int waitMs) {
  size_t off = 0;
  uint32_t start = tick();
  while (off < n) {
    ssize_t r = ::send(fd, data + off, n - off, MSG_NOSIGNAL);
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    uint32_t spent = tick() - start;
    if (spent >= static_cast<uint32_t>(waitMs)) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, waitMs - static_cast<int>(spent));
  }
  return true;
}

// The caller holds g_mu, and keeps holding it for as long as it uses the result.
Node* findNode(uint32_t handle) {
  auto it = g_nodes.find(handle);
  return it == g_nodes.end() ? nullptr : it->second.get();
}

// Sends a relayed frame from sock to port on the local address.
void relayTo(const Fd& sock, uint16_t port, const uint8_t* data, size_t len) {
  // A missing socket or port 0 makes this a no-op. The result of sendto() is not looked at, so
  // delivery is best effort, as with any UDP datagram.
  if (!sock.valid() || port == 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(g_localIp);
  ::sendto(sock.get(), data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A UDP socket bound to the local address with a port of the system's choice; the port in *port.
Fd localUdpSocket(uint16_t* port) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return s;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(g_localIp);
  socklen_t sl = sizeof sa;
  // The port in sa is 0, which lets the system choose one; getsockname() then reads back the
  // choice. *port is written only when both calls succeed.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &sl) != 0)
    return Fd();
  *port = ntohs(sa.sin_port);
  return s;
}

// Port 0 never matches, even if the list contains it, so it can stand for "no port" everywhere.
bool hasPort(const std::vector<uint16_t>& ports, uint16_t port) {
  return port != 0 && std::find(ports.begin(), ports.end(), port) != ports.end();
}

void dropPorts(std::vector<uint16_t>& from, const std::vector<uint16_t>& ports) {
  from.erase(std::remove_if(from.begin(), from.end(), [&](uint16_t p) { return hasPort(ports, p); }), from.end());
}

// Joins the renewals that have finished, or with all set, also those still running. The entries
// are moved out under g_renewMu and joined after it is released, so a slow join does not hold up
// other users of the list. With all set, g_stopping should already be true, or the join sits
// through the take-over delay.
void reapRenewals(bool all) {
  std::vector<Renewal> finished;
  {
    std::lock_guard lk(g_renewMu);
    for (auto it = g_renewals.begin(); it != g_renewals.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(*it));
        it = g_renewals.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : finished) r.thread.join();
}

// A new POST connection on the camera's request; it takes over after the renewal delay.
void renewalThread(uint32_t handle, std::shared_ptr<std::atomic<bool>> done) {
  orv::nameThisThread("tunnel-renew");
  orv::tryRoundRobin(pthread_self());
  std::string cookie, host;
  uint16_t port = 0;
  {
    // Copies what the connection needs and lets the lock go, because connecting and sending the
    // POST head can take seconds. An unknown handle leaves host empty, and the thread finishes
    // without doing anything.
    std::lock_guard lk(g_mu);
    Node* n = findNode(handle);
    if (n) {
      cookie = n->cookie;
      host = n->cameraHost;
      port = n->cameraPort;
    }
  }
  if (!host.empty()) {
    Fd s(TcpClientConnectTo(host.c_str(), port));
    if (s.valid() && HttpClientSend(2, "/stream.cgi?ch=2", cookie.c_str(), s.get()) >= 0) {
      setNonblock(s.get());
      int one = 1;
      ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      bool stopping;
      {
        std::unique_lock lk(g_stopMu);
        // The result is the predicate's value: true if the service is stopping, false if the delay
        // ran out. In the first case the new connection is dropped unused.
        stopping = g_stopCv.wait_for(lk, std::chrono::milliseconds(g_renewDelayMs.load()), [] { return g_stopping; });
      }
      if (!stopping) {
        std::lock_guard lk(g_mu);
        // Looked up a second time, since the node may have been closed during the connect or the
        // delay; then s simply closes at the end of its scope.
        if (Node* n = findNode(handle)) {
          n->sendSocket = std::move(s);  // the old connection closes here
          log(kMod, kLogInfo, "tunnel: node %x renewed its send connection\n", handle);
        }
      }
      g_receiver.wake();  // it waits on the new connection from now on
    }
  }
  // Last step on purpose: reapRenewals(false) joins any thread whose flag is set, and expects that
  // join to return almost at once.
  done->store(true);
}

// At most one renewal per tunnel is in flight: further requests of the camera meanwhile are
// answered by the one under way. Never throws (it runs inside the receive task's loop).
void startRenewal(uint32_t handle) {
  reapRenewals(false);
  // Held over both the search and the insertion, so two callers cannot each find no renewal for
  // the handle and start one.
  std::lock_guard lk(g_renewMu);
  for (const Renewal& r : g_renewals)
    if (r.handle == handle && !r.done->load()) return;
  try {
    auto done = std::make_shared<std::atomic<bool>>(false);
    g_renewals.push_back(Renewal{std::thread(renewalThread, handle, done), done, handle});
  } catch (const std::exception& e) {
    log(kMod, kLogWarn, "tunnel: node %x renewal not started: %s\n", handle, e.what());
  }
}

// The caller holds g_mu and must not be iterating over g_nodes, as the erase invalidates the
// current iterator. Destroying the node closes its sockets; the wake makes the receive thread drop
// their descriptors from its set.
void closeNode(uint32_t handle) {
  g_nodes.erase(handle);
  g_receiver.wake();
}

}  // namespace

// ---- frames -------------------------------------------------------------------------------

uint8_t tunnelCheckByte(const uint8_t* h) {
  unsigned sum = h[0];
  for (int i = 2; i < 8; ++i) sum += h[i];
  return static_cast<uint8_t>(sum);
}

void tunnelWriteFrameHeader(uint8_t* h, uint8_t type, uint16_t dstPort, uint16_t len, uint16_t srcPort) {
  h[0] = type;
  wr16(h + 2, dstPort);
  wr16(h + 4, len);
  wr16(h + 6, srcPort);
  // Comes last because it sums the fields written above.
  h[1] = tunnelCheckByte(h);
}

// Sixteen bytes: a four-byte tag, connection id, handle, port, and two zero bytes. The port is
// that of the frame's source, so a receiver of the datagram learns which tunnel and port it came
// from.
void tunnelWriteRelayHeader(uint8_t* out, const TunnelRelayHeader& h) {
  std::memcpy(out, "Forz", 4);
  wr32(out + 4, h.connId);
  wr32(out + 8, h.handle);
  wr16(out + 12, h.port);
  out[14] = 0;
  out[15] = 0;
}

// Rejects a datagram that has the header but no payload behind it, and a connection id of 0. In
// that last case h has already been filled in, so callers must go by the return value.
bool tunnelReadRelayHeader(const uint8_t* d, size_t len, TunnelRelayHeader& h) {
  if (d == nullptr || len <= kTunnelRelayHeader || std::memcmp(d, "Forz", 4) != 0) return false;
  h.connId = rd32(d + 4);
  h.handle = rd32(d + 8);
  h.port = rd16(d + 12);
  return h.connId != 0;
}

// The most bytes that feed() will accept next. Reading no more than this keeps a read from running
// into the following frame. It is never 0 between calls to feed(), which matters because a recv()
// of 0 bytes would look like a closed connection. While skipping, it is capped at the size of the
// receive pass's buffer.
size_t TunnelFrameReader::want() const {
  if (skip_ > 0) return std::min(skip_, kTunnelRelayHeader + kTunnelMaxPayload);
  return expect_ - have_;
}

// Clears the progress only; the buffer is left alone, so the header fields and the payload of a
// completed frame can still be read until the next feed().
void TunnelFrameReader::reset() {
  have_ = 0;
  expect_ = kTunnelFrameHeader;
  skip_ = 0;
  inPayload_ = false;
}

uint16_t TunnelFrameReader::dstPort() const { return rd16(buf_ + kHeaderAt + 2); }
uint16_t TunnelFrameReader::payloadLength() const { return rd16(buf_ + kHeaderAt + 4); }
uint16_t TunnelFrameReader::srcPort() const { return rd16(buf_ + kHeaderAt + 6); }

// Takes the stream in pieces of any size. For a frame with 100 payload bytes the completed header
// gives kNone and sets expect_ to 100; a piece of 60 gives kNone and leaves want() at 40; the last
// 40 give kFrame.
TunnelFrameReader::Event TunnelFrameReader::feed(const uint8_t* data, size_t n) {
  n = std::min(n, want());
  if (n == 0) return kNone;
  if (skip_ > 0) {
    skip_ -= n;
    return kNone;
  }
  if (!inPayload_) {
    std::memcpy(buf_ + kHeaderAt + have_, data, n);
    have_ += n;
    if (have_ < kTunnelFrameHeader) return kNone;
    // From here the reader stands at the start of a header again, which is right for a bad header,
    // a payload to be skipped and an empty frame alike. Only a payload to be collected changes
    // expect_ below.
    have_ = 0;
    if (tunnelCheckByte(buf_ + kHeaderAt) != buf_[kHeaderAt + 1]) return kBadHeader;
    size_t len = payloadLength();
    if (len > kTunnelMaxPayload) {
      // The payload does not fit the buffer, but its length is known, so it is counted off unread
      // and the next header is found in the right place.
      skip_ = len;
      return kTooLong;
    }
    if (len == 0) return kFrame;
    inPayload_ = true;
    expect_ = len;
    return kNone;
  }
  std::memcpy(buf_ + kPayloadAt + have_, data, n);
  have_ += n;
  if (have_ < expect_) return kNone;
  reset();
  return kFrame;
}

// ---- start, connections -------------------------------------------------------------------

void tunnelSetRelayListener(TunnelRelayListener l) { g_listener = l; }

void tunnelSetRenewalDelay(int ms) { g_renewDelayMs = ms < 0 ? 0 : ms; }

// Returns 0 when started, -1 when already running, -82 for an address that is not dotted IPv4, and
// -91 when the socket or the thread could not be made. g_serviceMu stays held while g_mu is
// released around the thread start, so no other start or stop can come in between.
int tunnelStart(const char* localIp) {
  std::lock_guard service(g_serviceMu);
  std::unique_lock lk(g_mu);
  if (g_relay.valid()) return -1;
  in_addr a{};
  if (localIp == nullptr || ::inet_pton(AF_INET, localIp, &a) != 1) return -82;
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return -91;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = a;
  socklen_t sl = sizeof sa;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &sl) != 0)
    return -91;
  g_relay = std::move(s);
  g_localIp = ntohl(a.s_addr);
  g_relayPort = ntohs(sa.sin_port);
  lk.unlock();
  if (!g_receiver.start()) {
    // Undoes the state set above; with g_relay left valid, a later tunnelStart would answer -1.
    lk.lock();
    g_relay.reset();
    g_localIp = 0;
    g_relayPort = 0;
    return -91;
  }
  lk.lock();
  // Runs with g_serviceMu held, which is not recursive: a listener must not call tunnelStart or
  // tunnelStop.
  if (auto l = g_listener.load()) l(g_localIp, g_relayPort);
  return 0;
}

bool tunnelRelayAddress(uint32_t* ip, uint16_t* port) {
  std::lock_guard lk(g_mu);
  if (!g_relay.valid()) return false;
  if (ip) *ip = g_localIp;
  if (port) *port = g_relayPort;
  return true;
}

void tunnelSetSipPort(uint16_t port) {
  std::lock_guard lk(g_mu);
  g_sipPort = port;
}

// Returns the port of the tunnel's own media socket, made on first use and kept as long as the
// node, or 0 on failure.
uint16_t tunnelAddMediaPorts(uint32_t handle, const std::vector<uint16_t>& ports) {
  std::lock_guard lk(g_mu);
  Node* n = findNode(handle);
  if (!n || !g_relay.valid()) return 0;
  if (!n->mediaRelay.valid()) {
    n->mediaRelay = localUdpSocket(&n->mediaRelayPort);
    if (!n->mediaRelay.valid()) {
      log(kMod, kLogErr, "tunnel: node %x has no media relay socket (errno %d)\n", handle, errno);
      return 0;
    }
  }
  // A port belongs to one tunnel at a time, the latest to claim it. If A holds 40000 and 40002 and
  // B adds 40002, 40004 and 0, then A keeps 40000 and B gets 40002 and 40004.
  for (auto& [h, other] : g_nodes)
    if (h != handle) dropPorts(other->mediaPorts, ports);
  for (uint16_t p : ports)
    if (p != 0 && !hasPort(n->mediaPorts, p)) n->mediaPorts.push_back(p);
  return n->mediaRelayPort;
}

void tunnelRemoveMediaPorts(const std::vector<uint16_t>& ports) {
  std::lock_guard lk(g_mu);
  for (auto& [h, n] : g_nodes) dropPorts(n->mediaPorts, ports);
}

void tunnelStop() {
  std::lock_guard service(g_serviceMu);
  g_receiver.stop();  // joined with no lock held: its pass takes g_mu
  {
    std::lock_guard lk(g_stopMu);
    g_stopping = true;
  }
  g_stopCv.notify_all();
  {
    // Emptying the table before the renewals are joined means that one still on its way finds no
    // node to attach its connection to.
    std::lock_guard lk(g_mu);
    g_nodes.clear();
    g_relay.reset();
    g_localIp = 0;
    g_relayPort = 0;
    g_sipPort = 0;
  }
  reapRenewals(true);
  // Lowered only after every renewal has been joined; earlier, a waiting one could miss it and sit
  // out its full delay.
  std::lock_guard lk(g_stopMu);
  g_stopping = false;
}

// Returns a connected IPv4 socket in blocking mode, which the caller owns and must close, or -1.
// Only the first address of the name is tried.
int TcpClientConnectTo(const char* host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host ? host : "", service.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    log(kMod, kLogErr, "Cannot resolve IP address in tunClientCreateSocket(),err=%d\n", rc);
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  Fd s(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) {
    log(kMod, kLogErr, "TcpClientConnectTo() - cannot open socket\n");
    return -1;
  }
  int one = 1;
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    log(kMod, kLogErr, "setsockopt()-SO_REUSEADDR failed\n");
    return -1;
  }
  // Connect with a bounded wait, then back to blocking mode.
  int flags = ::fcntl(s.get(), F_GETFL);
  ::fcntl(s.get(), F_SETFL, flags | O_NONBLOCK);
  int r = ::connect(s.get(), res->ai_addr, res->ai_addrlen);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{s.get(), POLLOUT, 0};
    // Stays in place if poll() sees nothing within the wait, so a timeout counts as failure.
    // POLLOUT alone proves nothing, because a refused connection also ends the wait; SO_ERROR
    // tells which it was.
    int err = ETIMEDOUT;
    if (::poll(&p, 1, kConnectWaitMs) > 0) {
      socklen_t el = sizeof err;
      ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &el);
    }
    r = err == 0 ? 0 : -1;
  }
  if (r != 0) {
    log(kMod, kLogErr, "TcpClientConnectTo() - cannot connect\n");
    return -1;
  }
  ::fcntl(s.get(), F_SETFL, flags);
  return s.release();
}

// Method 2 sends a POST head and returns 0 without waiting for an answer; any other value sends a
// GET and returns the HTTP status. -1 means failure in both cases. The socket stays the caller's.
int HttpClientSend(int method, const char* path, const char* cookie, int sock) {
  char head[1600];
  int n = std::snprintf(head, sizeof head, "%s %s HTTP/1.0\r\nx-sessioncookie: %s\r\n%s%s\r\n",
                        method == 2 ? "POST" : "GET", path ? path : "/", cookie ? cookie : "", kFixedHeaders,
                        method == 2 ? kPostHeaders : "");
  if (n < 0 || static_cast<size_t>(n) >= sizeof head) return -1;
  if (!sendAllBlocking(sock, head, static_cast<size_t>(n), 2000)) return -1;
  if (method == 2) {
    // The protocol's pause after a POST head, before the first frame: a one-off wait, no poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
  }
  // Read the response head, and nothing beyond it: frames may follow in the same segment. What
  // is waiting is looked at first (MSG_PEEK) and only the bytes of the head are taken, so each
  // wait is for new bytes.
  std::string resp;  // the head read so far (it holds no "\r\n\r\n" yet)
  constexpr size_t kHeadRoom = 1599;
  uint32_t start = tick();
  for (;;) {
    // The limit covers the whole head, not each wait, so an answer trickling in byte by byte
    // cannot extend it.
    uint32_t spent = tick() - start;
    if (spent >= static_cast<uint32_t>(kGetWaitMs)) break;
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, kGetWaitMs - static_cast<int>(spent)) <= 0) break;
    char peek[kHeadRoom];
    ssize_t r = ::recv(sock, peek, kHeadRoom - resp.size(), MSG_PEEK);
    if (r <= 0) {
      log(kMod, kLogErr, "HttpClientSend: recv() failed with error %d\n", r == 0 ? 0 : errno);
      return -1;
    }
    const size_t before = resp.size();
    resp.append(peek, static_cast<size_t>(r));
    // Starts three bytes back because the end mark may be split over two reads: with 120 bytes
    // held that end in "\r\n\r" and a new "\n", the search from 117 finds it.
    const size_t end = resp.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end != std::string::npos) resp.resize(end + 4);
    // Only the head's share of the peeked bytes. If 200 bytes wait and the head ends after 150,
    // then 150 are taken and 50 stay in the socket for the frame reader.
    const size_t take = resp.size() - before;
    char sink[kHeadRoom];
    if (::recv(sock, sink, take, 0) != static_cast<ssize_t>(take)) return -1;
    // A head that fills the buffer without its end is read as far as it goes.
    if (end != std::string::npos || resp.size() >= kHeadRoom) return tunnelHttpStatus(resp.data(), resp.size());
  }
  log(kMod, kLogErr, "HttpClientSend: recv() failed with error %d\n", ETIMEDOUT);
  return -1;
}

int tunnelHttpStatus(const char* head, size_t len) {
  // "HTTP/1.x" then spaces then the three digits of the status, then a space or the line end.
  if (head == nullptr || len < 7 || std::strncmp(head, "HTTP/1.", 7) != 0) return -1;
  size_t i = 7;
  while (i < len && head[i] != ' ' && head[i] != '\r' && head[i] != '\n') ++i;
  if (i >= len || head[i] != ' ') return -1;
  while (i < len && head[i] == ' ') ++i;
  int code = 0;
  size_t digits = 0;
  for (; i < len && digits < 4 && head[i] >= '0' && head[i] <= '9'; ++i, ++digits) code = code * 10 + (head[i] - '0');
  if (digits != 3) return -1;
  if (i < len && head[i] != ' ' && head[i] != '\r' && head[i] != '\n') return -1;
  return code;
}

// Returns the handle, also stored in *outHandle, or 0 on failure. Blocks for the connects and the
// HTTP exchange, which run without g_mu so that other tunnels keep working.
uint32_t tunnelConnect(uint32_t* outHandle, const char* host, uint16_t port) {
  if (outHandle) *outHandle = 0;
  Fd a(TcpClientConnectTo(host, port));
  if (!a.valid()) return 0;
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  ::getpeername(a.get(), reinterpret_cast<sockaddr*>(&peer), &pl);
  const uint32_t peerIp = ntohl(peer.sin_addr.s_addr);
  const uint16_t peerPort = ntohs(peer.sin_port);
  {
    std::lock_guard lk(g_mu);
    // Tunnels are shared by the peer's actual address and port, not by the name given, so two
    // names for one camera lead to the same node. Each successful call needs its own
    // tunnelRelease.
    for (auto& [h, n] : g_nodes) {
      if (n->peerIp == peerIp && n->peerPort == peerPort) {
        ++n->refCount;
        if (outHandle) *outHandle = h;
        return h;  // a closes here
      }
    }
  }

  char cookie[64];
  // The cookie is all that ties a POST to this session: its random part comes from the system's
  // random source, not from a guessable generator.
  std::snprintf(cookie, sizeof cookie, "%x%X%xFOrz", static_cast<unsigned>(a.get()),
                static_cast<unsigned>(std::random_device{}()), tick());
  int status = HttpClientSend(0, "/stream.cgi", cookie, a.get());
  if (status != 200) {
    // Without a streaming GET the tunnel cannot carry anything; the caller falls back.
    log(kMod, kLogErr, "tunnel: GET /stream.cgi answered %d\n", status);
    return 0;
  }
  setNonblock(a.get());

  Fd b(TcpClientConnectTo(host, port));
  if (!b.valid()) return 0;
  setNonblock(b.get());
  int one = 1;
  ::setsockopt(b.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (HttpClientSend(2, "/stream.cgi", cookie, b.get()) < 0) return 0;

  std::lock_guard lk(g_mu);
  if (g_nodes.size() >= static_cast<size_t>(kTunnelMaxNodes)) {
    log(kMod, kLogErr, "ERR>tunnel:tunnelAllocNode() failed,count=%d,MaxCount=%d\n", static_cast<int>(g_nodes.size()),
        kTunnelMaxNodes);
    return 0;
  }
  uint32_t handle;
  // Handle 0 means "none" to callers, so it is drawn again, as is one already in use.
  do {
    handle = static_cast<uint32_t>(rng()());
  } while (handle == 0 || g_nodes.count(handle));
  auto node = std::make_unique<Node>();
  node->sendSocket = std::move(b);
  node->recvSocket = std::move(a);
  node->peerIp = peerIp;
  node->peerPort = peerPort;
  node->handle = handle;
  node->cookie = cookie;
  node->cameraHost = std::string(host ? host : "").substr(0, 66);
  node->cameraPort = port;
  g_nodes.emplace(handle, std::move(node));
  g_receiver.wake();
  if (outHandle) *outHandle = handle;
  return handle;
}

// ---- sending ------------------------------------------------------------------------------

int tunnelPushSIP(uint32_t handle, uint16_t dstPort, uint16_t srcPort, const char* text, int len) {
  if (text == nullptr || len <= 0 || static_cast<size_t>(len) > kTunnelMaxPayload) return -1;
  uint8_t frame[kTunnelFrameHeader + kTunnelMaxPayload];
  tunnelWriteFrameHeader(frame, TUNNEL_FRAME_SIP, dstPort, static_cast<uint16_t>(len), srcPort);
  std::memcpy(frame + kTunnelFrameHeader, text, static_cast<size_t>(len));
  std::lock_guard lk(g_mu);
  Node* n = findNode(handle);
  if (!n) return -1;
  int r = sendFrame(n->sendSocket.get(), frame, kTunnelFrameHeader + static_cast<size_t>(len));
  return r > 0 ? len : r;
}

// The caller's buffer must begin with kTunnelFrameHeader free bytes, with the payload behind them;
// len counts the payload only. The header is written into that space, which saves copying each
// media packet.
int tunnelPushMedia(uint32_t handle, uint16_t dstPort, uint16_t srcPort, uint8_t* frame, int len) {
  if (frame == nullptr || len < 0 || static_cast<size_t>(len) > kTunnelMaxPayload) return -2;
  std::lock_guard lk(g_mu);
  Node* n = findNode(handle);
  if (!n) return -1;
  tunnelWriteFrameHeader(frame, TUNNEL_FRAME_MEDIA, dstPort, static_cast<uint16_t>(len), srcPort);
  int r = sendFrame(n->sendSocket.get(), frame, kTunnelFrameHeader + static_cast<size_t>(len));
  return r > 0 ? len : r;
}

// ---- table --------------------------------------------------------------------------------

std::string tunnelAddressText(uint32_t handle) {
  std::lock_guard lk(g_mu);
  Node* n = findNode(handle);
  return n ? n->cameraHost : std::string();
}

// Takes no reference: the tunnel can be closed by its users while the caller still has the handle,
// and later calls then treat the handle as unknown.
uint32_t tunnelFindNode(const char* ipText, uint16_t port) {
  in_addr a{};
  if (ipText == nullptr || ::inet_pton(AF_INET, ipText, &a) != 1) return 0;
  std::lock_guard lk(g_mu);
  for (auto& [h, n] : g_nodes)
    if (n->peerIp == ntohl(a.s_addr) && n->peerPort == port) return h;
  return 0;
}

// The last reference closes both connections and the media socket. An unknown handle is ignored.
void tunnelRelease(uint32_t handle) {
  std::lock_guard lk(g_mu);
  Node* n = findNode(handle);
  if (n && --n->refCount <= 0) closeNode(handle);
}

// Closes every tunnel whatever its reference count. The relay socket and the receive thread stay,
// so new tunnels can be connected afterwards.
void tunnelCloseAll() {
  std::lock_guard lk(g_mu);
  g_nodes.clear();
  g_receiver.wake();
}

uint64_t tunnelReceiveWakeups() { return g_receiver.wakeups(); }

int tunnelNodeCount() {
  std::lock_guard lk(g_mu);
  return static_cast<int>(g_nodes.size());
}

// ---- receive task -------------------------------------------------------------------------

void TunnelServerTaskRx() {
  // Renewals are collected here and started after g_mu is released, so that no thread is started
  // or joined under the node lock.
  std::vector<uint32_t> renew;
  {
    std::lock_guard lk(g_mu);
    // Nodes to close are noted and erased after the loop, since erasing one inside it would
    // invalidate the iterator.
    std::vector<uint32_t> dead;
    uint8_t chunk[kTunnelRelayHeader + kTunnelMaxPayload];
    for (auto& [h, np] : g_nodes) {
      Node& n = *np;
      // Bounded work per pass: a few reads per node.
      for (int reads = 0; reads < 16 && n.recvSocket.valid(); ++reads) {
        pollfd p{n.recvSocket.get(), POLLIN, 0};
        // Asks again for each read, so a pass never waits for data. Whatever is left after 16
        // reads makes the thread's next poll() return at once.
        if (::poll(&p, 1, 0) <= 0) break;
        ssize_t r = ::recv(n.recvSocket.get(), chunk, n.reader.want(), 0);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (r <= 0) {
          log(kMod, kLogWarn, "tunnel: node %x lost its receive connection\n", h);
          n.recvSocket = std::move(n.standbySocket);
          n.recvBudget = kRecvBudget;
          n.reader.reset();
          break;
        }
        n.recvBudget -= r;
        // With a budget of 9999999 this comes true once 9900000 bytes have been read, leaving
        // 99999. The RENEW frame carries one zero byte as payload, and refilling the budget keeps
        // it from being sent again on the next read.
        if (n.recvBudget < kRenewBelow) {
          uint8_t f[kTunnelFrameHeader + 1] = {};
          tunnelWriteFrameHeader(f, TUNNEL_FRAME_RENEW, 0, 1, 0);
          sendFrame(n.sendSocket.get(), f, sizeof f);
          n.recvBudget = kRecvBudget;
        }
        switch (n.reader.feed(chunk, static_cast<size_t>(r))) {
          case TunnelFrameReader::kBadHeader: {
            log(kMod, kLogWarn, "WRN>TunnelServerTaskRx() Drop pkt due to invalid header...");
            // After a bad header the frame boundaries are unknown, so what is waiting is thrown
            // away and parsing starts afresh with the next bytes to arrive. The socket is
            // non-blocking, so recv() ends the loop when it runs dry; 256 reads is the limit if
            // data keeps coming.
            for (int i = 0; i < 256 && ::recv(n.recvSocket.get(), chunk, sizeof chunk, 0) > 0; ++i) {
            }
            log(kMod, kLogWarn, " Done \n");
            n.reader.reset();
            break;
          }
          case TunnelFrameReader::kTooLong:
            log(kMod, kLogWarn, "WRN>TunnelServerTaskRx: len > QD_BUFFER_SIZE!!!");
            break;
          case TunnelFrameReader::kFrame: {
            const uint8_t type = n.reader.type();
            const uint16_t dst = n.reader.dstPort();
            const uint16_t src = n.reader.srcPort();
            const uint16_t len = n.reader.payloadLength();
            if (type == TUNNEL_FRAME_SIP) {
              TunnelRelayHeader rh;
              rh.connId = static_cast<uint32_t>(n.sendSocket.get());
              rh.handle = h;
              rh.port = src;
              // The port is chosen by the peer, so only the SIP port that was set is accepted.
              // Until tunnelSetSipPort is called it is 0 and every SIP frame is dropped.
              if (dst == 0 || dst != g_sipPort) {
                log(kMod, kLogWarn, "tunnel: node %x: SIP frame for port %u dropped (not the SIP port)\n", h,
                    unsigned(dst));
              } else {
                // The relay header goes directly in front of the payload inside the reader's
                // buffer, so a single sendto() covers both without a copy.
                tunnelWriteRelayHeader(n.reader.relayArea(), rh);
                relayTo(g_relay, dst, n.reader.relayArea(), kTunnelRelayHeader + len);
              }
            } else if (type == TUNNEL_FRAME_MEDIA) {
              // Without this test a frame could reach any UDP port on the local address. Frames
              // for port 0 are dropped without a log line.
              if (hasPort(n.mediaPorts, dst))
                relayTo(n.mediaRelay, dst, n.reader.payload(), len);
              else if (dst != 0)
                log(kMod, kLogWarn, "tunnel: node %x: media frame for port %u dropped (no call of this tunnel)\n", h,
                    unsigned(dst));
            } else if (type == TUNNEL_FRAME_RENEW) {
              // One entry per node is enough, even if several RENEW frames arrive in one pass.
              if (std::find(renew.begin(), renew.end(), h) == renew.end()) renew.push_back(h);
            }
            break;
          }
          case TunnelFrameReader::kNone:
            break;
        }
      }
      if (n.sendSocket.valid()) {
        pollfd p{n.sendSocket.get(), 0, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP))) {
          // Counted once: the failed connection is closed (a renewal may bring a new one).
          log(kMod, kLogWarn, "tunnel: node %x send connection failed\n", h);
          n.sendSocket.reset();
          if (--n.refCount <= 0) dead.push_back(h);
        }
      }
    }
    for (uint32_t h : dead) closeNode(h);
  }
  for (uint32_t h : renew) startRenewal(h);
}
