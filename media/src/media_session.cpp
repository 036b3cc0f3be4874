/*
 * Moves the media of the calls from UDP sockets into per-session queues. A MediaSession owns four
 * sockets, its queues and the rules for whom it accepts and where it sends; MediaTable keeps the
 * sessions in slots. The MediaReceiver thread repeats pass(): it serves the timers, polls the open
 * sockets, sorts datagrams by socket role and notifies ArrivalSignals, on which other threads
 * wait. Sessions are touched there under the directory's table lock, while the poll itself and the
 * notifications run without it.
 */
#include "media/media_session.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/thread.h"

namespace orv::media {
namespace {

// Wake-up descriptors of the running receivers: a session that opens its sockets rings them
// all, so a receiver asleep in poll() adds the new sockets at once.
std::mutex g_wakeLock;
// Holds a descriptor from the receiver's constructor to its destructor; g_wakeLock guards the
// list.
std::vector<int> g_wakes;

void ringReceivers() {
  std::lock_guard g(g_wakeLock);
  const uint64_t one = 1;
  // The result may be ignored: the eventfd is non-blocking, and a write fails for a full counter
  // only when the descriptor is already readable.
  for (int fd : g_wakes) [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void addReceiver(int fd) {
  std::lock_guard g(g_wakeLock);
  g_wakes.push_back(fd);
}

void removeReceiver(int fd) {
  std::lock_guard g(g_wakeLock);
  g_wakes.erase(std::remove(g_wakes.begin(), g_wakes.end(), fd), g_wakes.end());
}

// Milliseconds until `period` has more than passed since `since`; 0 when it already has.
int64_t dueIn(uint32_t now, uint32_t since, uint32_t period) {
  const uint32_t elapsed = now - since;
  // The extra 1 matches the callers' strict comparison: with a period of 100, 30 elapsed gives 71
  // and exactly 100 gives 1, the first moment at which the timer counts as over.
  return elapsed > period ? 0 : int64_t(period - elapsed) + 1;
}

}  // namespace

// Indices that differ by a multiple of kSlots share a slot, so a waiter can be woken by another
// index's arrival and must look for its own work again.
ArrivalSignals::Slot* ArrivalSignals::slot(int index) const { return &slots_[unsigned(index) % kSlots]; }

// A waiter takes the count first, then looks for work, then passes the count to waitChange(). A
// notify() in between has changed the count, so that wait returns at once and no arrival is
// missed.
uint64_t ArrivalSignals::count(int index) const {
  Slot* s = slot(index);
  std::lock_guard g(s->lock);
  return s->count;
}

void ArrivalSignals::notify(int index) {
  Slot* s = slot(index);
  {
    std::lock_guard g(s->lock);
    ++s->count;
  }
  // Notified after the lock is released, so a woken thread does not run straight into it.
  s->changed.notify_all();
}

void ArrivalSignals::waitChange(int index, uint64_t seen) {
  Slot* s = slot(index);
  std::unique_lock g(s->lock);
  s->changed.wait(g, [&] { return s->count != seen; });
}

// Returns false when the time runs out with the count unchanged.
bool ArrivalSignals::waitChange(int index, uint64_t seen, std::chrono::milliseconds timeout) {
  Slot* s = slot(index);
  std::unique_lock g(s->lock);
  return s->changed.wait_for(g, timeout, [&] { return s->count != seen; });
}

// Takes the NTP seconds and RTP timestamp of an RTCP sender report, packet type 200. A video and
// an audio report of the same second form a pair: video at second 500 is stored in current, and
// audio at 500 then copies both to lastPair. A timestamp of 0 stands for a report not yet seen.
void readSenderReport(SenderReportState& s, const uint8_t* p, size_t n, bool video, uint32_t now) {
  if (n < 20 || p[1] != 200) return;
  const uint32_t second = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
  const uint32_t ts = (uint32_t(p[16]) << 24) | (uint32_t(p[17]) << 16) | (uint32_t(p[18]) << 8) | p[19];
  // The signed difference drops reports older than the current second and still works when the
  // 32-bit seconds wrap.
  if (s.haveSecond && static_cast<int32_t>(second - s.current.ntpSecond) < 0) return;
  // A new second starts with one side known; the other is zeroed so that timestamps of different
  // seconds are never paired. lastPair keeps the previous complete pair meanwhile.
  if (s.haveSecond && second != s.current.ntpSecond) {
    s.current.ntpSecond = second;
    (video ? s.current.videoTimestamp : s.current.audioTimestamp) = ts;
    (video ? s.current.audioTimestamp : s.current.videoTimestamp) = 0;
    s.current.takenAt = now;
    return;
  }
  s.haveSecond = true;
  s.current.ntpSecond = second;
  (video ? s.current.videoTimestamp : s.current.audioTimestamp) = ts;
  s.current.takenAt = now;
  if ((video ? s.current.audioTimestamp : s.current.videoTimestamp) != 0) {
    s.lastPair = s.current;
    s.havePair = true;
  }
}

// The static RTP payload types 0, 8 and 18 (PCMU, PCMA, G.729) pass through; other values,
// negative ones included, become 8.
uint8_t talkBackPayloadFor(int negotiated) {
  return negotiated == 0 || negotiated == 8 || negotiated == 18 ? static_cast<uint8_t>(negotiated) : 8;
}

int MediaSession::openSockets(uint32_t now, PortAllocator& ports) { return openSockets(now, std::string(), ports); }

int MediaSession::openSockets(uint32_t now, const std::string& bindAddress, PortAllocator& ports) {
  const int rc = openAndBind(now, bindAddress, ports);
  ringReceivers();
  return rc;
}

int MediaSession::openAndBind(uint32_t now, const std::string& bindAddress, PortAllocator& ports) {
  // All three timers start now, so a new session is not at once taken for silent.
  lastVideo = lastKeepAlive = watchdogStart = now;
  // The allocator's look at the system's table and our bind are two steps: another program (a
  // second client on this machine) may bind a port in between, and the table says nothing of the
  // RTCP ports. A pair whose bind finds a port taken is given up for the allocator's next one.
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    localAudioPort = ports.next();
    localVideoPort = ports.next();
    if (localAudioPort == 0 || localVideoPort == 0) return 0;
    if (!audioRtp.open() || !videoRtp.open() || !audioRtcp.open() || !videoRtcp.open()) return 0;
    // No address reuse on any of them: another program must not be able to bind the call's
    // ports beside us and take or lock its stream.
    if (!videoRtp.setOption(SOL_SOCKET, SO_RCVBUF, 1048576)) return 0;
    // Cleared first, so that an old EADDRINUSE is not mistaken for the cause of a bind that fails
    // without setting errno.
    errno = 0;
    if (videoRtp.bindTo(bindAddress, localVideoPort) && audioRtp.bindTo(bindAddress, localAudioPort) &&
        videoRtcp.bindTo(bindAddress, static_cast<uint16_t>(localVideoPort + 1)) &&
        audioRtcp.bindTo(bindAddress, static_cast<uint16_t>(localAudioPort + 1)))
      return 1;
    // Must be read before closeSockets(), whose system calls may overwrite errno.
    const bool taken = errno == EADDRINUSE;
    closeSockets();
    // Another pair of ports would not cure other failures, such as an address this machine does
    // not have.
    if (!taken) break;
  }
  localAudioPort = localVideoPort = 0;
  return 0;
}

namespace {
// The camera's negotiated port for one of the call's sockets (RTCP on the RTP port + 1); 0: none.
uint16_t negotiatedPort(const MediaSession& s, MediaSocket which) {
  switch (which) {
    case MediaSocket::VideoRtp: return s.remoteVideoPort;
    case MediaSocket::AudioRtp: return s.remoteAudioPort;
    case MediaSocket::VideoRtcp: return s.remoteVideoPort ? static_cast<uint16_t>(s.remoteVideoPort + 1) : 0;
    case MediaSocket::AudioRtcp: return s.remoteAudioPort ? static_cast<uint16_t>(s.remoteAudioPort + 1) : 0;
  }
  return 0;
}
}  // namespace

// Decides whether a datagram comes from the call's peer, and latches the port and address it sends
// from. Through a relay, address and port must both match exactly. Otherwise the sender may use
// the media or the signalling address; the negotiated port is latched at once, a different one
// only after the grace period. Each of the four sockets latches on its own.
bool MediaSession::acceptsSource(MediaSocket which, const sockaddr_in& from, uint32_t now) {
  const bool relayed = !relayAddress.empty();
  const std::string& expected = relayed ? relayAddress : mediaAddress;
  if (expected != checkedAddress_) {
    // A new address (a new call, a re-INVITE, the relay): ports are latched afresh.
    checkedAddress_ = expected;
    in_addr a{};
    // An address that does not parse, the empty one included, leaves checkedValid_ false, and then
    // no source is accepted.
    checkedValid_ = inet_pton(AF_INET, expected.c_str(), &a) == 1;
    checkedIp_ = a.s_addr;
    std::fill(std::begin(latchedPort_), std::end(latchedPort_), uint16_t(0));
    std::fill(std::begin(latchedIp_), std::end(latchedIp_), in_addr_t(0));
    std::fill(std::begin(otherPortSeen_), std::end(otherPortSeen_), false);
  }
  if (from.sin_family != AF_INET) return false;
  const bool fromMedia = checkedValid_ && from.sin_addr.s_addr == checkedIp_;
  const bool fromSignal = !relayed && checkedValid_ && signalIp_ != 0 && from.sin_addr.s_addr == signalIp_;
  if (!fromMedia && !fromSignal) return false;
  const uint16_t port = ntohs(from.sin_port);
  if (relayed) return port == relayPort;
  const int w = static_cast<int>(which);
  uint16_t& latched = latchedPort_[w];
  if (latched == 0) {
    const uint16_t negotiated = negotiatedPort(*this, which);
    if (negotiated != 0 && port != negotiated) {
      // Perhaps a NAT's port, perhaps someone else: the negotiated port has its chance first.
      if (!otherPortSeen_[w]) {
        otherPortSeen_[w] = true;
        otherPortSince_[w] = now;
        return false;
      }
      // Counts from the first datagram off the negotiated port. If that came at 1000, a datagram
      // from such a port is accepted from 1000 + kNegotiatedPortGraceMs on, unless the negotiated
      // port was latched before.
      if (now - otherPortSince_[w] < kNegotiatedPortGraceMs) return false;
    }
    latched = port;
    latchedIp_[w] = from.sin_addr.s_addr;
  }
  // After latching, both parts must match, so a datagram from the second allowed address is
  // refused even with the same port number.
  return latched == port && latchedIp_[w] == from.sin_addr.s_addr;
}

// Prefers the latched source, which is where a NAT actually sends from, and falls back to the
// negotiated address and port. On false the outputs are not written.
bool MediaSession::destination(MediaSocket which, std::string* address, uint16_t* port) const {
  const int w = static_cast<int>(which);
  // The latch counts only if it was made for the current media address; after a change it is stale
  // until acceptsSource() runs again.
  if (relayAddress.empty() && checkedAddress_ == mediaAddress && latchedPort_[w] != 0) {
    in_addr a{};
    a.s_addr = latchedIp_[w];
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &a, text, sizeof text)) {
      *address = text;
      *port = latchedPort_[w];
      return true;
    }
  }
  const uint16_t negotiated = negotiatedPort(*this, which);
  if (mediaAddress.empty() || negotiated == 0) return false;
  *address = mediaAddress;
  *port = negotiated;
  return true;
}

void MediaSession::setSignalAddress(const std::string& address) {
  in_addr a{};
  // 0 means no signalling address, and acceptsSource() then allows the media address alone.
  signalIp_ = inet_pton(AF_INET, address.c_str(), &a) == 1 ? a.s_addr : 0;
}

void MediaSession::relayThrough(const std::string& address, uint16_t port) {
  relayAddress = address;
  relayPort = port;
}

// The new sockets are opened and bound as locals first, so a failure at any step leaves the
// session's sockets and port as they were. With rtcpPort 0 the RTCP socket is replaced by an
// unopened one.
bool MediaSession::moveSockets(MediaKind kind, uint16_t rtpPort, uint16_t rtcpPort, const std::string& bindAddress) {
  const bool video = kind == MediaKind::Video;
  UdpSocket rtp, rtcp;
  if (rtpPort == 0 || !rtp.open()) return false;
  if (video && !rtp.setOption(SOL_SOCKET, SO_RCVBUF, 1048576)) return false;
  if (!rtp.bindTo(bindAddress, rtpPort)) return false;
  if (rtcpPort != 0 && (!rtcp.open() || !rtcp.bindTo(bindAddress, rtcpPort))) return false;
  (video ? videoRtp : audioRtp) = std::move(rtp);
  (video ? videoRtcp : audioRtcp) = std::move(rtcp);
  (video ? localVideoPort : localAudioPort) = rtpPort;
  // A receiver asleep in poll() still watches the old descriptors and has to build its list again.
  ringReceivers();
  return true;
}

void MediaSession::closeSockets() {
  audioRtp.close();
  videoRtp.close();
  audioRtcp.close();
  videoRtcp.close();
}

uint16_t MediaSession::port(int which) const {
  switch (which) {
    case 0: return localVideoPort;
    case 1: return localAudioPort;
    case 2: return remoteVideoPort;
    case 3: return remoteAudioPort;
    default: return 0;
  }
}

void MediaSession::setRemote(MediaKind kind, const std::string& address, uint16_t p) {
  mediaAddress = address;
  (kind == MediaKind::Video ? remoteVideoPort : remoteAudioPort) = p;
}

size_t MediaSession::pop(MediaKind kind, uint8_t* out, size_t cap, uint32_t* interval) {
  if (kind == MediaKind::Video) return videoQueue.pop(out, cap, interval);
  // Below the threshold nothing is handed out, even though datagrams are queued. pass() tests the
  // same constant before it notifies, so the two must stay in step.
  if (audioQueue.size() < kAudioPopThreshold) return 0;
  return audioQueue.pop(out, cap, interval);
}

void MediaSession::stop() {
  closeSockets();
  videoQueue.clear();
  audioQueue.clear();
}

void MediaTable::forEachSession(const std::function<void(int, MediaSession&)>& fn) {
  for (int i = 0; i < kSlots; ++i)
    if (inUse_[i]) fn(i, slots_[i]);
}

// Takes no lock itself. pass() calls it with the table lock held and uses the pointer only while
// it holds that lock, since use() and release() change the slot.
MediaSession* MediaTable::session(int index) {
  if (index < 0 || index >= kSlots || !inUse_[index]) return nullptr;
  return &slots_[index];
}

void MediaTable::postSilence(uintptr_t callHandle) {
  if (onSilence_) onSilence_(callHandle);
}

// Closes what the slot still had open, then starts from a default session so that no latch, timer
// or report state carries over. The index is not checked here and must lie in 0..kSlots - 1.
MediaSession& MediaTable::use(int index) {
  std::lock_guard g(lock_);
  slots_[index].stop();
  slots_[index] = MediaSession{};
  inUse_[index] = true;
  return slots_[index];
}

void MediaTable::release(int index) {
  std::lock_guard g(lock_);
  slots_[index].stop();
  inUse_[index] = false;
}

MediaReceiver::MediaReceiver(MediaDirectory& dir, TickSource tick) : dir_(dir), tick_(std::move(tick)) {
  // Non-blocking, so that neither ringing nor draining can stall a thread.
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ >= 0) addReceiver(wake_);
}

MediaReceiver::~MediaReceiver() {
  // The order matters: the thread must have ended before its descriptor goes, and the descriptor
  // must leave the list before it is closed, or ringReceivers() could write to a reused number.
  stop();
  if (wake_ >= 0) {
    removeReceiver(wake_);
    ::close(wake_);
  }
}

void MediaReceiver::start() {
  // A second start() while running does nothing; assigning to a joinable std::thread would end the
  // program.
  if (run_.exchange(true)) return;
  thread_ = std::thread([this] { run(); });
}

void MediaReceiver::stop() {
  // Cleared before the write, so the woken thread sees it when it tests the loop condition.
  run_ = false;
  if (wake_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

void MediaReceiver::run() {
  orv::nameThisThread("media-rx");
  // Without a wake-up descriptor a new socket or stop() is noticed within this bound.
  const int wait = wake_ >= 0 ? -1 : 100;
  while (run_) pass(wait);
}

// One round of timers, poll and reading. A negative waitMs sleeps until the next timer or event, 0
// does not sleep, and a positive value is an upper bound. Returns true when at least one socket
// was reported ready or in error.
bool MediaReceiver::pass(int waitMs) {
  struct Watch {
    int index;
    MediaSocket role;
  };
  std::vector<pollfd> fds;
  std::vector<Watch> watches;
  std::vector<uintptr_t> silent;
  int64_t nextDue = -1;  // ms until the earliest timer of any call; -1: no call
  const uint32_t now = tick_();
  {
    std::lock_guard g(dir_.tableLock());
    dir_.forEachSession([&](int index, MediaSession& s) {
      if (now - s.lastVideo > kReceivingMs) {
        s.state &= static_cast<uint8_t>(~kStateVideoReceiving);
        s.lastVideo = now;
      }
      if (now - s.watchdogStart > kSilenceMs) {
        // Collected here and posted after the lock is released, so the handler may use the table.
        // Restarting the watchdog below repeats the report once per period while the silence
        // lasts.
        if (s.callHandle) silent.push_back(s.callHandle);
        s.state &= static_cast<uint8_t>(~kStateVideoReceiving);
        s.watchdogStart = now;
      }
      // Every call's sockets, its RTCP ones included, so each call keeps its own report state.
      const std::pair<const UdpSocket*, MediaSocket> socks[] = {{&s.videoRtp, MediaSocket::VideoRtp},
                                                                {&s.audioRtp, MediaSocket::AudioRtp},
                                                                {&s.videoRtcp, MediaSocket::VideoRtcp},
                                                                {&s.audioRtcp, MediaSocket::AudioRtcp}};
      for (const auto& entry : socks) {
        const int fd = entry.first->fd();
        if (fd < 0 || fds.size() >= kMaxSockets) continue;
        bool already = std::any_of(fds.begin(), fds.end(), [fd](const pollfd& p) { return p.fd == fd; });
        if (already) continue;
        fds.push_back({fd, POLLIN, 0});
        watches.push_back({index, entry.second});
      }
      if (now - s.lastKeepAlive > kKeepAliveMs) {
        // From every socket to where the camera sends from: a NAT on either side keeps each
        // mapping of the call open.
        for (const auto& entry : socks) {
          std::string address;
          uint16_t port = 0;
          if (s.destination(entry.second, &address, &port))
            entry.first->sendTo("kzr", 3, address, port);
        }
        s.lastKeepAlive = now;
      }
      // Timers that had run out were restarted above, so each value is at least 1 and the poll
      // does not spin on an expired timer.
      const int64_t due = std::min({dueIn(now, s.lastVideo, kReceivingMs), dueIn(now, s.watchdogStart, kSilenceMs),
                                    dueIn(now, s.lastKeepAlive, kKeepAliveMs)});
      nextDue = nextDue < 0 ? due : std::min(nextDue, due);
    });
  }
  for (uintptr_t call : silent) dir_.postSilence(call);

  int timeout = 0;
  if (waitMs < 0)
    timeout = nextDue < 0 ? -1 : static_cast<int>(nextDue);
  else if (waitMs > 0)
    timeout = nextDue < 0 ? waitMs : static_cast<int>(std::min<int64_t>(waitMs, nextDue));
  // Number of entries that belong to watches; the wake-up descriptor goes behind them so that both
  // lists keep the same indices.
  const size_t sockets = fds.size();
  if (wake_ >= 0 && timeout != 0) fds.push_back({wake_, POLLIN, 0});
  if (fds.empty()) return false;
  if (::poll(fds.data(), fds.size(), timeout) <= 0) return false;
  if (fds.size() > sockets && (fds.back().revents & POLLIN)) {
    uint64_t count;
    // Resets the eventfd counter; left set, it would make every following poll return at once.
    [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
  }

  bool any = false;
  std::vector<int> arrived;  // entries whose decode thread has new work
  uint8_t buf[kMaxDatagram];
  for (size_t i = 0; i < sockets; ++i) {
    // POLLERR is read too: recvfrom() fetches and clears the pending socket error, which would
    // otherwise keep waking the poll.
    if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
    any = true;
    const int index = watches[i].index;
    const MediaSocket role = watches[i].role;
    // Taken anew for each socket, so other threads get a turn between them. The session may have
    // been released since the poll and is therefore looked up again.
    std::lock_guard g(dir_.tableLock());
    MediaSession* s = dir_.session(index);
    if (!s) continue;
    const UdpSocket* sock = role == MediaSocket::VideoRtp    ? &s->videoRtp
                            : role == MediaSocket::AudioRtp  ? &s->audioRtp
                            : role == MediaSocket::VideoRtcp ? &s->videoRtcp
                                                             : &s->audioRtcp;
    // The socket may have been closed or replaced since the poll: read only the one polled.
    if (sock->fd() != fds[i].fd) continue;
    bool queued = false;
    // The limit keeps a busy socket from starving the others; what is left makes the next poll
    // return immediately.
    for (int k = 0; k < kReadBurst; ++k) {
      // Non-blocking reads under the lock, so a socket closed by another thread is never read
      // by its stale number. MSG_TRUNC reports a datagram longer than the buffer.
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(sock->fd(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      // Because of MSG_TRUNC, n can exceed the buffer; such a datagram is dropped whole rather
      // than used cut short.
      if (n <= 0 || n > static_cast<ssize_t>(kMaxDatagram)) continue;
      // Only the call's own peer may feed its pictures, sound and watchdog.
      const uint32_t at = tick_();
      if (!s->acceptsSource(role, from, at)) {
        // Refused datagrams are offered to the side channel, under the table lock; true from it
        // means the waiting thread has work, as a queued datagram does.
        if (s->sideChannel && s->sideChannel(role, buf, static_cast<size_t>(n), from) &&
            std::find(arrived.begin(), arrived.end(), index) == arrived.end())
          arrived.push_back(index);
        continue;
      }
      switch (role) {
        case MediaSocket::VideoRtp: {
          s->state |= kStateVideoReceiving;
          // Milliseconds since the receiver's previous accepted video datagram, 0 for its first.
          uint32_t interval = haveVideoArrival_ ? at - lastVideoArrival_ : 0;
          lastVideoArrival_ = at;
          haveVideoArrival_ = true;
          if (s->callHandle) queued |= s->videoQueue.push(buf, static_cast<size_t>(n), interval);
          // Video alone restarts the watchdog; a call that sends only sound is still reported as
          // silent.
          s->lastVideo = s->watchdogStart = at;
          break;
        }
        case MediaSocket::AudioRtp:
          s->state |= kStateAudioHeard;
          // The decode thread takes audio only from 60 queued datagrams on.
          if (s->callHandle && s->audioQueue.push(buf, static_cast<size_t>(n)))
            queued |= s->audioQueue.size() >= kAudioPopThreshold;
          break;
        case MediaSocket::VideoRtcp:
        case MediaSocket::AudioRtcp:
          readSenderReport(s->senderReports, buf, static_cast<size_t>(n), role == MediaSocket::VideoRtcp, at);
          break;
      }
    }
    if (queued && std::find(arrived.begin(), arrived.end(), index) == arrived.end()) arrived.push_back(index);
  }
  // Notified once per index and outside the table lock, so the woken threads can take it at once.
  for (int index : arrived) dir_.arrivals().notify(index);
  return any;
}

}  // namespace orv::media
