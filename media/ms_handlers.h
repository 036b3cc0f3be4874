// The client's audio and video handlers of the stream manager's messages, and the endpoint
// operations they use (MediaEndpointOps).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "media/media_session.h"
#include "media/ms_system.h"

namespace orv::media {

// What the endpoint offers the media handlers; `call` is the stack's call handle.
struct MediaEndpointOps {
  // Local IP text and local RTP port of the call's audio or video (message 6).
  std::function<bool(uint32_t call, int mediaType, std::string& ip, uint16_t& port)> getLocalMedia;
  // Mapped (public) address of the call: which 0 = audio mapping, 1 = video mapping (message 9).
  std::function<bool(uint32_t call, int which, std::string& ip, uint16_t& port)> getMappedAddress;
  std::function<void(uint32_t call, const std::string& ip, uint16_t port)> setRemoteAudio;
  std::function<void(uint32_t call, const std::string& ip, uint16_t port)> setRemoteVideo;
  std::function<void(uint32_t call, uint8_t payloadType)> setTalkBackPayload;
  // Moves the call's video receive sockets to new local ports (message 8).
  std::function<void(uint32_t call, const std::string& ip, uint16_t rtp, uint16_t rtcp)> changeLocalVideo;
  std::function<bool()> stunOn;
};

// Endpoint operations over a camera table: the call is found by the sessions' call handles.
MediaEndpointOps directoryEndpointOps(MediaDirectory& dir, std::string localIp);

class MediaHandlers {
 public:
  explicit MediaHandlers(MediaEndpointOps ops);
  int audio(MediaInstance* inst, int direction, int msg, TransportRecord* rec, void* param);
  int video(MediaInstance* inst, int direction, int msg, TransportRecord* rec, void* param);
  // Registers both with the stream manager.
  int install();
  int audioTxCount() const { return audioTx_; }
  int videoRxCount() const { return videoRx_; }
  bool audioIdle() const { return audioTx_ == 0; }
  bool videoIdle() const { return videoRx_ == 0; }

 private:
  int mapped(MediaInstance* inst, int which, void* param);
  MediaEndpointOps ops_;
  std::atomic<int> audioTx_{0}, audioRx_{0}, videoTx_{0}, videoRx_{0};
  uint8_t talkPt_ = 8;
  uint8_t talkPtime_ = 20;
};

}  // namespace orv::media
