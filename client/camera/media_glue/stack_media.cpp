#include "client/camera/media_glue/stack_media.h"

#include "main/sipmedia_cb.h"

namespace orv::camera {

bool isMediaCallback(int msgType) {
  return msgType >= SIP_CBKMSG_MEDIA_CREATE && msgType <= SIP_CBKMSG_MEDIA_GET_DERIVED_TRANS;
}

int StackMedia::kindOf(uint32_t stream) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = kinds_.find(stream);
  return it == kinds_.end() ? -1 : static_cast<int>(it->second);
}

size_t StackMedia::streams() {
  std::lock_guard<std::mutex> g(lock_);
  return kinds_.size();
}

void StackMedia::answer(int index, int msgType, void* payload) {
  auto* m = static_cast<SipMediaCbk*>(payload);
  if (!m) return;
  switch (msgType) {
    case SIP_CBKMSG_MEDIA_CREATE: {
      std::lock_guard<std::mutex> g(lock_);
      m->stream = next_++;
      if (next_ == 0) next_ = 1;
      kinds_[m->stream] = m->mediaType;
      break;
    }
    case SIP_CBKMSG_MEDIA_QUERY_CAP:
      if (m->mediaType == SDP_MEDIA_AUDIO) {
        m->caps = {{0, "PCMU", 8000, 0, ""}, {8, "PCMA", 8000, 0, ""}, {18, "G729", 8000, 0, "annexb=no"}};
        m->telephoneEvents = true;
      } else if (m->mediaType == SDP_MEDIA_VIDEO) {
        m->caps = {{96, "MP4V-ES", 90000, 0, ""}, {34, "H263", 90000, 768000, ""}};
      }
      break;
    case SIP_CBKMSG_MEDIA_TRANSPORT_QUERY: {
      std::lock_guard<std::recursive_mutex> g(media_.tableLock());
      media::MediaSession* s = index >= 0 ? media_.session(index) : nullptr;
      if (!s) break;
      m->address = localIp_;
      m->rtpPort = m->mediaType == SDP_MEDIA_VIDEO ? s->localVideoPort : s->localAudioPort;
      m->rtcpPort = static_cast<uint16_t>(m->rtpPort ? m->rtpPort + 1 : 0);
      break;
    }
    case SIP_CBKMSG_MEDIA_SET_CAP: {
      if (kindOf(m->stream) != SDP_MEDIA_AUDIO || m->chosen.empty()) break;
      // Talk-back speaks the audio codec the camera chose.
      std::lock_guard<std::recursive_mutex> g(media_.tableLock());
      if (media::MediaSession* s = index >= 0 ? media_.session(index) : nullptr)
        s->talkBackPayloadType = media::talkBackPayloadFor(m->chosen.front().payloadType);
      break;
    }
    case SIP_CBKMSG_MEDIA_UPDATE_REMOTE_TRANSPORT: {
      const int kind = kindOf(m->stream);
      if (kind < 0) break;
      std::lock_guard<std::recursive_mutex> g(media_.tableLock());
      if (media::MediaSession* s = index >= 0 ? media_.session(index) : nullptr) {
        s->setRemote(kind == SDP_MEDIA_VIDEO ? media::MediaKind::Video : media::MediaKind::Audio, m->address,
                     m->rtpPort);
        // Open the path toward the camera's media port.
        static const char probe[] = "kzr";
        const media::UdpSocket& sock = kind == SDP_MEDIA_VIDEO ? s->videoRtp : s->audioRtp;
        if (sock.valid() && m->rtpPort) sock.sendTo(probe, 3, m->address, m->rtpPort);
      }
      break;
    }
    case SIP_CBKMSG_MEDIA_DESTROY: {
      std::lock_guard<std::mutex> g(lock_);
      kinds_.erase(m->stream);
      break;
    }
    default:
      break;
  }
}

}  // namespace orv::camera
