/*
 * Moves datagrams from the calls' sockets into their packet queues and runs the per-call timers.
 * The receive thread repeats pass(): under the table lock it checks timeouts, sends keep-alives
 * and collects descriptors, then polls without the lock and takes it again for each ready socket.
 * RTP is queued for pop(), while RTCP updates the report state. Sessions can change between those
 * locked steps, so the second one looks them up again.
 */
#include "media/media_session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace orv::media {

void readSenderReport(SenderReportState& s, const uint8_t* p, size_t n, bool video, uint32_t now) {
  if (n < 20 || p[1] != 200) return;
  const uint32_t second = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
  const uint32_t ts = (uint32_t(p[16]) << 24) | (uint32_t(p[17]) << 16) | (uint32_t(p[18]) << 8) | p[19];
  // The signed difference orders seconds across a 32-bit wrap, so a report older than the current
  // second is dropped.
  if (s.haveSecond && static_cast<int32_t>(second - s.current.ntpSecond) < 0) return;
  if (s.haveSecond && second != s.current.ntpSecond) {
    // A new second clears the other medium's timestamp, so timestamps of different seconds never
    // pair. Video for 100 and then audio for 100 fill lastPair; video for 101 leaves it at 100
    // until audio for 101 comes.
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

uint8_t talkBackPayloadFor(int negotiated) {
  return negotiated == 0 || negotiated == 8 || negotiated == 18 ? static_cast<uint8_t>(negotiated) : 8;
}

int MediaSession::openSockets(uint32_t now, PortAllocator& ports) {
  // Starting all three timers here keeps a pass from seeing a timeout measured from zero.
  lastVideo = lastKeepAlive = watchdogStart = now;
  localAudioPort = ports.next();
  localVideoPort = ports.next();
  if (localAudioPort == 0 || localVideoPort == 0) return 0;
  if (!audioRtp.open() || !videoRtp.open() || !audioRtcp.open() || !videoRtcp.open()) return 0;
  // SO_REUSEADDR has to be set before the bind it is meant for, so the options precede the bindAny
  // calls.
  audioRtcp.setOption(SOL_SOCKET, SO_REUSEADDR, 1);
  videoRtcp.setOption(SOL_SOCKET, SO_REUSEADDR, 1);
  if (!videoRtp.setOption(SOL_SOCKET, SO_RCVBUF, 1048576) || !videoRtp.setOption(SOL_SOCKET, SO_REUSEADDR, 1))
    return 0;
  // RTCP takes the port after RTP, which the allocator's step of 2 leaves unassigned: audio on
  // 6750 and 6751, video on 6752 and 6753, when the first ports are free.
  if (!videoRtp.bindAny(localVideoPort) || !audioRtp.bindAny(localAudioPort) ||
      !videoRtcp.bindAny(static_cast<uint16_t>(localVideoPort + 1)) ||
      !audioRtcp.bindAny(static_cast<uint16_t>(localAudioPort + 1)))
    return 0;
  return 1;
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
  // Both media share one address, so the latest call sets it for both; only the port is kept per
  // kind.
  mediaAddress = address;
  (kind == MediaKind::Video ? remoteVideoPort : remoteAudioPort) = p;
}

size_t MediaSession::pop(MediaKind kind, uint8_t* out, size_t cap, uint32_t* interval) {
  if (kind == MediaKind::Video) return videoQueue.pop(out, cap, interval);
  // With 60 queued, one pop succeeds and leaves 59, so the next returns 0 until another datagram
  // arrives.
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

MediaSession* MediaTable::session(int index) {
  if (index < 0 || index >= kSlots || !inUse_[index]) return nullptr;
  return &slots_[index];
}

void MediaTable::postSilence(uintptr_t callHandle) {
  if (onSilence_) onSilence_(callHandle);
}

// The index must be 0 to 15. The lock ends with the return, so a caller that goes on using the
// reference must hold tableLock() itself; the lock is recursive, so it may be taken beforehand.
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

MediaReceiver::MediaReceiver(MediaDirectory& dir, TickSource tick) : dir_(dir), tick_(std::move(tick)) {}

MediaReceiver::~MediaReceiver() { stop(); }

void MediaReceiver::start() {
  if (run_.exchange(true)) return;
  thread_ = std::thread([this] { run(); });
}

void MediaReceiver::stop() {
  // The flag must fall before the join, or run() would not end; the wait can include its 100 ms
  // sleep.
  run_ = false;
  if (thread_.joinable()) thread_.join();
}

void MediaReceiver::run() {
  while (run_) {
    if (!pass()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool MediaReceiver::pass() {
  enum Role { VideoRtp, AudioRtp, VideoRtcp, AudioRtcp };
  struct Watch {
    int index;
    Role role;
  };
  std::vector<pollfd> fds;
  std::vector<Watch> watches;
  std::vector<uintptr_t> silent;
  const uint32_t now = tick_();
  {
    std::lock_guard g(dir_.tableLock());
    dir_.forEachSession([&](int index, MediaSession& s) {
      if (now - s.lastVideo > kReceivingMs) {
        s.state &= static_cast<uint8_t>(~kStateVideoReceiving);
        s.lastVideo = now;
      }
      // Audio does not move watchdogStart, so audio alone does not hold off the notice. With the
      // last video at 5000 it is due in the first pass after 35000, and restarting the timer
      // spaces the repeats.
      if (now - s.watchdogStart > kSilenceMs) {
        if (s.callHandle) silent.push_back(s.callHandle);
        s.state &= static_cast<uint8_t>(~kStateVideoReceiving);
        s.watchdogStart = now;
      }
      // Every call's sockets, its RTCP ones included, so each call keeps its own report state.
      const std::pair<const UdpSocket*, Role> socks[] = {
          {&s.videoRtp, VideoRtp}, {&s.audioRtp, AudioRtp}, {&s.videoRtcp, VideoRtcp}, {&s.audioRtcp, AudioRtcp}};
      for (const auto& entry : socks) {
        const int fd = entry.first->fd();
        if (fd < 0 || fds.size() >= kMaxSockets) continue;
        bool already = std::any_of(fds.begin(), fds.end(), [fd](const pollfd& p) { return p.fd == fd; });
        if (already) continue;
        fds.push_back({fd, POLLIN, 0});
        watches.push_back({index, entry.second});
      }
      if (now - s.lastKeepAlive > kKeepAliveMs) {
        if (!s.mediaAddress.empty()) s.videoRtp.sendTo("kzr", 3, s.mediaAddress, s.remoteVideoPort);
        // The timer restarts even when there is no address yet, so the next try is again over 12 s
        // away.
        s.lastKeepAlive = now;
      }
    });
  }
  // Posted after the lock is released, so the handler does not run inside this pass's hold of it.
  for (uintptr_t call : silent) dir_.postSilence(call);
  if (fds.empty()) return false;
  if (::poll(fds.data(), fds.size(), 0) <= 0) return false;

  bool any = false;
  uint8_t buf[kMaxDatagram];
  for (size_t i = 0; i < fds.size(); ++i) {
    // recv() also collects a pending socket error; ignoring POLLERR would leave it set for the
    // next poll to report again.
    if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
    any = true;
    std::lock_guard g(dir_.tableLock());
    MediaSession* s = dir_.session(watches[i].index);
    if (!s) continue;
    const UdpSocket* sock = watches[i].role == VideoRtp    ? &s->videoRtp
                            : watches[i].role == AudioRtp  ? &s->audioRtp
                            : watches[i].role == VideoRtcp ? &s->videoRtcp
                                                           : &s->audioRtcp;
    // The socket may have been closed or replaced since the poll: read only the one polled.
    if (sock->fd() != fds[i].fd) continue;
    // Non-blocking read of one datagram under the lock, so a socket closed by another thread
    // is never read by its stale number. MSG_TRUNC reports a datagram longer than the buffer.
    ssize_t n = ::recv(sock->fd(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n <= 0 || n > static_cast<ssize_t>(kMaxDatagram)) continue;
    const uint32_t at = tick_();
    switch (watches[i].role) {
      case VideoRtp: {
        s->state |= kStateVideoReceiving;
        uint32_t interval = haveVideoArrival_ ? at - lastVideoArrival_ : 0;
        lastVideoArrival_ = at;
        haveVideoArrival_ = true;
        // Without a call handle the datagram is read and dropped, yet it still counts as video for
        // the timers below.
        if (s->callHandle) s->videoQueue.push(buf, static_cast<size_t>(n), interval);
        s->lastVideo = s->watchdogStart = at;
        break;
      }
      case AudioRtp:
        if (s->callHandle) s->audioQueue.push(buf, static_cast<size_t>(n));
        break;
      case VideoRtcp:
      case AudioRtcp:
        // Both RTCP sockets of a call feed one state, which is what lets its audio and video
        // reports pair.
        readSenderReport(s->senderReports, buf, static_cast<size_t>(n), watches[i].role == VideoRtcp, at);
        break;
    }
  }
  return any;
}

}  // namespace orv::media
