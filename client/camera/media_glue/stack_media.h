// The client's answers to the stack's media callbacks (SIP_CBKMSG_MEDIA_*): the codecs it
// offers (the system capability list), the local ports of a camera's MediaSession, the camera's
// media address taken from its SDP, the talk-back payload type that follows the audio codec the
// camera chose, the public mapping of a call's media sockets (question 43, derived transport)
// and the move of a stream's sockets to other local ports (question 38).
// This is the one place where the stack's media records meet the media layer.
//
// Public mappings: for a camera whose book entry has its NAT flag, while STUN is on, the
// endpoint asks the STUN server from each of the slot's media sockets (mappingRequest) before it
// places the call and again during it; the answers reach mappingAnswer through the session's
// side channel. Question 43 is answered from what is known then, without waiting.
//
// Threads: answer() runs on the SIP worker inside the stack's callback. It takes the media
// directory's lock and its own lock_ (a leaf), never both the other way round, and does not
// block. mappingAnswer runs on the media receive thread under the directory's lock;
// mappingRequest, mappings, clearMappings and setStunServer on any thread (lock_ only).
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/camera/endpoint/stun_keepalive.h"
#include "sip/media_callbacks.h"
#include "sip/stack_api.h"
#include "media/media_session.h"

namespace orv::camera {

// The stack's callback types this class answers (inclusive).
bool isMediaCallback(int msgType);

// The public address (host order) of one media socket as the STUN server saw it.
struct MappedAddress {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool known() const { return ip != 0 && port != 0; }
  bool operator==(const MappedAddress&) const = default;
};

class StackMedia {
 public:
  static constexpr int kSlots = media::MediaTable::kSlots;
  // Audio packetization offered for every audio codec, and the video bandwidth limit.
  static constexpr uint8_t kAudioPtimeMs = 20;
  static constexpr uint32_t kVideoBandwidth = 768000;
  // H.264 (RFC 6184) is offered after the other video codecs on two dynamic payload types, one
  // for each packetization mode, as Constrained Baseline level 3.1 (what cameras send to a
  // client that asks for no more; the decoder takes any profile).
  static constexpr uint8_t kH264PayloadType = 97;        // packetization-mode 1
  static constexpr uint8_t kH264SingleNalPayloadType = 98;  // packetization-mode 0
  static constexpr const char* kH264ProfileLevel = "42e01f";

  explicit StackMedia(media::MediaDirectory& media) : media_(media) {}

  // The address offered for the media ports; set while the stack is stopped.
  void setLocalIp(std::string ip) { localIp_ = std::move(ip); }

  // Answers one media callback of a call whose camera is slot `index` (-1: none known; the
  // callback is answered without ports or remote address). payload is the stack's SipMediaCbk.
  void answer(int index, int msgType, void* payload);

  // Media type (SDP_MEDIA_*) of a stream this object created, or -1.
  int kindOf(uint32_t stream);
  size_t streams();

  // The STUN server (host order) whose answers mappingAnswer takes; 0: none.
  void setStunServer(uint32_t ip, uint16_t port);
  // A binding request to send from socket `which` of slot index; it becomes that socket's
  // request in flight. Empty without a STUN server.
  std::vector<uint8_t> mappingRequest(int index, media::MediaSocket which);
  // A datagram that socket `which` of slot index took from someone other than the camera: true
  // when it came from the STUN server (an answer, taken or not). A taken answer sets the
  // socket's mapping; one that differs from the known mapping is logged.
  bool mappingAnswer(int index, media::MediaSocket which, const uint8_t* data, size_t len, uint32_t ip,
                     uint16_t port);
  MappedAddress mapping(int index, media::MediaSocket which);
  // Whether both RTP sockets of the slot have their mapping.
  bool mappingsKnown(int index);
  // Forgets the slot's mappings and requests (a new call, or no NAT flag).
  void clearMappings(int index);
  // Mappings that changed during a call (tests and diagnostics).
  uint32_t mappingChanges() const;

 private:
  struct SlotMapping {
    std::array<StunKeepAlive, media::kMediaSockets> requests;
    std::array<MappedAddress, media::kMediaSockets> mapped;
  };
  // The video payloads the camera chose: its H.264 payload type and parameter sets, if any.
  void chooseVideo(int index, const SipMediaCbk& m);
  void answerDerived(int index, void* payload);
  void moveSockets(int index, void* payload);

  media::MediaDirectory& media_;
  std::string localIp_;
  mutable std::mutex lock_;             // guards kinds_, next_, the STUN server, slots_, changes_
  std::map<uint32_t, uint8_t> kinds_;   // stream id -> SDP media type
  uint32_t next_ = 1;
  uint32_t stunIp_ = 0;
  uint16_t stunPort_ = 0;
  std::array<SlotMapping, kSlots> slots_;
  uint32_t changes_ = 0;
};

}  // namespace orv::camera
