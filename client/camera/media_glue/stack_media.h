// The client's answers to the stack's media callbacks (SIP_CBKMSG_MEDIA_*): the codecs it
// offers, the local ports of a camera's MediaSession, the camera's media address taken from
// its SDP, and the talk-back payload type that follows the audio codec the camera chose.
// This is the one place where the stack's media records meet the media layer.
//
// Threads: answer() runs on the SIP worker inside the stack's callback. It takes the media
// directory's lock and its own stream lock (a leaf), never both the other way round, and does
// not block.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "main/sipapi.h"
#include "media/media_session.h"

namespace orv::camera {

// The stack's callback types this class answers (inclusive).
bool isMediaCallback(int msgType);

class StackMedia {
 public:
  explicit StackMedia(media::MediaDirectory& media) : media_(media) {}

  // The address offered for the media ports; set while the stack is stopped.
  void setLocalIp(std::string ip) { localIp_ = std::move(ip); }

  // Answers one media callback of a call whose camera is slot `index` (-1: none known; the
  // callback is answered without ports or remote address). payload is the stack's SipMediaCbk.
  void answer(int index, int msgType, void* payload);

  // Media type (SDP_MEDIA_*) of a stream this object created, or -1.
  int kindOf(uint32_t stream);
  size_t streams();

 private:
  media::MediaDirectory& media_;
  std::string localIp_;
  std::mutex lock_;                     // guards kinds_, next_
  std::map<uint32_t, uint8_t> kinds_;   // stream id -> SDP media type
  uint32_t next_ = 1;
};

}  // namespace orv::camera
