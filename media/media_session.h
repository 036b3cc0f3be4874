// The media side of one camera call: its four UDP sockets, ports, the camera's media addresses,
// the packet queues and the sender-report state, plus the single receive thread that serves
// every call.
//
// Threads: the receive thread fills the queues; each view's decode thread empties its call's
// queues; the GUI and SIP threads open, change and close sessions. Every access to a session
// goes through the camera table's lock (MediaDirectory::tableLock()).
#pragma once
#include <atomic>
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

struct MediaSession {
  uintptr_t callHandle = 0;  // 0: the entry takes no media
  std::string mediaAddress;  // the camera's media address (dotted IPv4)
  uint8_t state = 0;         // kStateVideoReceiving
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
  SenderReportState senderReports;

  // Allocates the audio port, then the video port, and opens and binds the four sockets.
  // Returns 1 on success, 0 on any failure (sockets already made stay and close with the entry).
  int openSockets(uint32_t now, PortAllocator& ports = PortAllocator::process());
  void closeSockets();
  // 0 = video RTP port, 1 = audio RTP port, 2 = remote video port, 3 = remote audio port.
  uint16_t port(int which) const;
  void setRemote(MediaKind kind, const std::string& address, uint16_t port);
  // Oldest datagram of the queue; 0 when none (audio: none while fewer than 60 are queued).
  size_t pop(MediaKind kind, uint8_t* out, size_t cap, uint32_t* interval = nullptr);
  // Closes the sockets and empties both queues.
  void stop();
};

// Stored payload type for talk-back: 0, 8 and 18 stay, anything else becomes 8.
uint8_t talkBackPayloadFor(int negotiated);

// How the media code reaches the camera table: its lock, its entries and the views.
class MediaDirectory {
 public:
  virtual ~MediaDirectory() = default;
  virtual std::recursive_mutex& tableLock() = 0;
  // Calls fn for every entry in use; the caller holds tableLock().
  virtual void forEachSession(const std::function<void(int index, MediaSession&)>& fn) = 0;
  // The session of entry index when in use, else null; the caller holds tableLock().
  virtual MediaSession* session(int index) = 0;
  // Posts the silence notice (WM_USER+9, both parameters 0) to the view that holds the call.
  virtual void postSilence(uintptr_t callHandle) = 0;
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

// The single receive thread of the client.
class MediaReceiver {
 public:
  static constexpr uint32_t kReceivingMs = 10000;
  static constexpr uint32_t kSilenceMs = 30000;
  static constexpr uint32_t kKeepAliveMs = 12000;
  static constexpr size_t kMaxSockets = 64;

  explicit MediaReceiver(MediaDirectory& dir, TickSource tick = monotonicMs);
  ~MediaReceiver();
  MediaReceiver(const MediaReceiver&) = delete;
  MediaReceiver& operator=(const MediaReceiver&) = delete;

  void start();
  // Clears the run flag and joins the thread.
  void stop();
  // One pass: timers, keep-alives, a zero-timeout poll and one datagram per ready socket.
  // Returns false when no socket had data (the thread then sleeps 100 ms).
  bool pass();

 private:
  void run();

  MediaDirectory& dir_;
  TickSource tick_;
  std::atomic<bool> run_{false};
  std::thread thread_;
  uint32_t lastVideoArrival_ = 0;
  bool haveVideoArrival_ = false;
};

}  // namespace orv::media
