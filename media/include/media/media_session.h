// The media side of one camera call: its four UDP sockets, ports, the camera's media addresses,
// the packet queues and the sender-report state, plus the single receive thread that serves
// every call.
//
// Threads: the receive thread fills the queues and rings the entry's arrival signal; each view's
// decode thread waits on that signal and empties its call's queues; the GUI and SIP threads
// open, change and close sessions. Every access to a session goes through the camera table's
// lock (MediaDirectory::tableLock()). The arrival signals have their own small locks and are
// never waited on while the table lock is held.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/media_log.h"
#include "media/packet_queue.h"
#include "media/udp_socket.h"

namespace orv::media {

inline constexpr size_t kVideoQueueLimit = 360;
inline constexpr size_t kAudioQueueLimit = 720;
inline constexpr size_t kAudioPopThreshold = 60;
inline constexpr uint8_t kStateVideoReceiving = 0x02;
// Sound from the call's peer has arrived on the audio socket (set once, kept for the call): the
// camera's datagrams on that socket have opened its NAT for what we send there (DTMF, talk-back).
inline constexpr uint8_t kStateAudioHeard = 0x04;

// Camera sender reports: the NTP second with the audio and video RTP timestamps that belong to
// it, and the last complete pair (both media for the same second).
struct SenderReportState {
  struct Set {
    uint32_t ntpSecond = 0;
    uint32_t audioTimestamp = 0;
    uint32_t videoTimestamp = 0;
    uint32_t takenAt = 0;
  };
  bool haveSecond = false;
  Set current;
  bool havePair = false;
  Set lastPair;
};

// Reads one RTCP datagram of a call; only sender reports (type 200) count.
void readSenderReport(SenderReportState& state, const uint8_t* data, size_t len, bool video, uint32_t now);

enum class MediaKind { Video = 0, Audio = 1 };

// The four sockets of a call.
enum class MediaSocket { VideoRtp = 0, AudioRtp = 1, VideoRtcp = 2, AudioRtcp = 3 };
inline constexpr int kMediaSockets = 4;

struct MediaSession {
  uintptr_t callHandle = 0;  // 0: the entry takes no media
  std::string mediaAddress;  // the camera's media address (dotted IPv4)
  uint8_t state = 0;         // kStateVideoReceiving, kStateAudioHeard
  uint32_t lastKeepAlive = 0;
  uint32_t watchdogStart = 0;
  uint32_t lastVideo = 0;
  uint16_t localAudioPort = 0;
  uint16_t localVideoPort = 0;
  uint16_t remoteAudioPort = 0;
  uint16_t remoteVideoPort = 0;
  UdpSocket audioRtp, videoRtp, audioRtcp, videoRtcp;
  PacketQueue videoQueue{kVideoQueueLimit};
  PacketQueue audioQueue{kAudioQueueLimit};
  uint8_t talkBackPayloadType = 8;  // 0 PCMU, 8 PCMA, 18 G.729
  // The camera's H.264 stream: the payload type it answered with (-1: it sends none), the
  // parameter sets of its sprop-parameter-sets (Annex B, may be empty), and whether it takes
  // RTCP feedback (a picture loss indication asks it for a key frame).
  int h264PayloadType = -1;
  std::vector<uint8_t> h264ParameterSets;
  bool keyFrameFeedback = false;
  SenderReportState senderReports;
  // A call whose media the local HTTP tunnel relays: its datagrams come from the relay's socket
  // (this address and port) instead of the camera. Empty for a direct call.
  std::string relayAddress;
  uint16_t relayPort = 0;
  // Datagrams that a direct call's sockets take from someone other than the camera are offered
  // here before they are dropped (the STUN server's answers that tell the sockets' public
  // mappings). Runs on the receive thread under the table lock: it may take leaf locks only.
  // True: it took the datagram (the entry's arrival signal is rung).
  std::function<bool(MediaSocket which, const uint8_t* data, size_t len, const sockaddr_in& from)> sideChannel;

  // Allocates the audio port, then the video port, and opens and binds the four sockets on
  // every local address, or on bindAddress (the chosen interface, dotted IPv4) when given.
  // Returns 1 on success, 0 on any failure (sockets already made stay and close with the entry).
  int openSockets(uint32_t now, PortAllocator& ports = PortAllocator::process());
  int openSockets(uint32_t now, const std::string& bindAddress, PortAllocator& ports = PortAllocator::process());
  void closeSockets();
  // Moves the socket pair of one media to other local ports (the RTCP socket only when rtcpPort
  // is not 0), bound to bindAddress as openSockets does; the old pair stays when the new one
  // cannot be opened (false).
  bool moveSockets(MediaKind kind, uint16_t rtpPort, uint16_t rtcpPort, const std::string& bindAddress);
  // Whether a datagram from `from` that reached socket `which` at tick `now` belongs to this
  // call. A direct call takes datagrams only from the camera's media address (or the address it
  // was called at). Each socket takes the camera's negotiated port (the SDP's, RTCP one above);
  // another source port (a NAT in between chose it) is latched only after the negotiated port
  // stayed silent for kNegotiatedPortGraceMs from the first such datagram, and once a port is
  // latched every other port is refused. A relayed call takes datagrams only from the relay's
  // address and port. Nothing is accepted before the media address is known.
  bool acceptsSource(MediaSocket which, const sockaddr_in& from, uint32_t now = 0);
  static constexpr uint32_t kNegotiatedPortGraceMs = 1500;
  // Where to send on socket `which` (symmetric RTP): the source the camera's datagrams were
  // latched from, else the negotiated address and port. False when neither is known.
  bool destination(MediaSocket which, std::string* address, uint16_t* port) const;
  // Marks the call as relayed by the local tunnel whose relay socket is address:port.
  void relayThrough(const std::string& address, uint16_t port);
  // The address the camera was called at (dotted IPv4), empty when unknown. A camera behind a
  // NAT announces its private media address but sends from the NAT's address, which is the one
  // it was called at: a direct call takes media from either.
  void setSignalAddress(const std::string& address);
  // 0 = video RTP port, 1 = audio RTP port, 2 = remote video port, 3 = remote audio port.
  uint16_t port(int which) const;
  void setRemote(MediaKind kind, const std::string& address, uint16_t port);
  // Oldest datagram of the queue; 0 when none (audio: none while fewer than 60 are queued).
  size_t pop(MediaKind kind, uint8_t* out, size_t cap, uint32_t* interval = nullptr);
  // Closes the sockets and empties both queues.
  void stop();

 private:
  int openAndBind(uint32_t now, const std::string& bindAddress, PortAllocator& ports);
  // Port pairs tried when a bind finds a port taken since the allocator looked.
  static constexpr int kBindAttempts = 8;

  // The source check's parsed form of mediaAddress / relayAddress, redone when they change.
  std::string checkedAddress_;
  in_addr_t checkedIp_ = 0;
  bool checkedValid_ = false;
  uint16_t latchedPort_[kMediaSockets] = {};
  in_addr_t latchedIp_[kMediaSockets] = {};
  // Tick of the first datagram from another port than the negotiated one, per socket.
  uint32_t otherPortSince_[kMediaSockets] = {};
  bool otherPortSeen_[kMediaSockets] = {};
  in_addr_t signalIp_ = 0;  // 0: none
};

// Stored payload type for talk-back: 0, 8 and 18 stay, anything else becomes 8.
uint8_t talkBackPayloadFor(int negotiated);

// The receive thread's wake-up call to the decode threads, one per table entry: a counter that
// the receive thread bumps after queueing datagrams of the entry, and that a decode thread waits
// on once it has emptied the queues. Read the count before looking at the queues, then wait for
// a change: a datagram queued in between is never slept through.
class ArrivalSignals {
 public:
  static constexpr int kSlots = 16;
  uint64_t count(int index) const;
  void notify(int index);
  // Returns when the count of the entry differs from `seen`.
  void waitChange(int index, uint64_t seen);
  // The same, giving up after `timeout` (false then).
  bool waitChange(int index, uint64_t seen, std::chrono::milliseconds timeout);

 private:
  struct Slot {
    mutable std::mutex lock;
    std::condition_variable changed;
    uint64_t count = 0;
  };
  Slot* slot(int index) const;
  mutable Slot slots_[kSlots];
};

// How the media code reaches the camera table: its lock, its entries and the views.
class MediaDirectory {
 public:
  virtual ~MediaDirectory() = default;
  // Rung by the receive thread for the entry whose queues it filled; decode threads wait here.
  ArrivalSignals& arrivals() { return arrivals_; }
  virtual std::recursive_mutex& tableLock() = 0;
  // Calls fn for every entry in use; the caller holds tableLock().
  virtual void forEachSession(const std::function<void(int index, MediaSession&)>& fn) = 0;
  // The session of entry index when in use, else null; the caller holds tableLock().
  virtual MediaSession* session(int index) = 0;
  // Posts the silence notice to the view that holds the call.
  virtual void postSilence(uintptr_t callHandle) = 0;

 private:
  ArrivalSignals arrivals_;
};

// A plain table of 16 slots (at most 4 in use by the client) for callers without their own.
class MediaTable : public MediaDirectory {
 public:
  static constexpr int kSlots = 16;
  std::recursive_mutex& tableLock() override { return lock_; }
  void forEachSession(const std::function<void(int, MediaSession&)>& fn) override;
  MediaSession* session(int index) override;
  void postSilence(uintptr_t callHandle) override;

  // Marks a slot in use (resetting its session) or free; takes the lock.
  MediaSession& use(int index);
  void release(int index);
  void setSilenceHandler(std::function<void(uintptr_t)> fn) { onSilence_ = std::move(fn); }

 private:
  std::recursive_mutex lock_;
  MediaSession slots_[kSlots];
  bool inUse_[kSlots] = {};
  std::function<void(uintptr_t)> onSilence_;
};

// The single receive thread of the client. It sleeps in poll() until a media socket is readable,
// the next timer of a call is due (receiving bit, silence watchdog, keep-alive) or a session
// opened or closed its sockets (every MediaSession does that through a wake-up descriptor of
// each running receiver). Datagrams from a source other than the call's (acceptsSource) are
// read and dropped.
class MediaReceiver {
 public:
  static constexpr uint32_t kReceivingMs = 10000;
  static constexpr uint32_t kSilenceMs = 30000;
  static constexpr uint32_t kKeepAliveMs = 12000;
  static constexpr size_t kMaxSockets = 64;
  // Datagrams read from one ready socket under one hold of the table lock.
  static constexpr int kReadBurst = 16;

  explicit MediaReceiver(MediaDirectory& dir, TickSource tick = monotonicMs);
  ~MediaReceiver();
  MediaReceiver(const MediaReceiver&) = delete;
  MediaReceiver& operator=(const MediaReceiver&) = delete;

  void start();
  // Clears the run flag and joins the thread.
  void stop();
  // One pass: timers, keep-alives, a poll and the waiting datagrams of every ready socket.
  // waitMs: how long the poll may wait (0: not at all; negative: until a socket is readable, the
  // next timer is due or the set of sockets changes). Returns false when no socket had data.
  bool pass(int waitMs = 0);

 private:
  void run();

  MediaDirectory& dir_;
  TickSource tick_;
  std::atomic<bool> run_{false};
  std::thread thread_;
  int wake_ = -1;  // eventfd: sockets opened or closed, or stop
  uint32_t lastVideoArrival_ = 0;
  bool haveVideoArrival_ = false;
};

}  // namespace orv::media
