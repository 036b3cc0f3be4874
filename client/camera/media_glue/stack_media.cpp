/*
 * Answers the SIP stack's media callbacks for a camera slot and keeps the public STUN mappings
 * used in those answers. answer() fills or reads the SipMediaCbk record in place. MEDIA_CREATE
 * stores a stream id with its media type; codec choice, transport updates and the derived address
 * look it up through kindOf(), so they have no effect on an unknown stream. Mappings arrive
 * separately: mappingRequest() builds the datagram, mappingAnswer() stores the reply, and
 * answerDerived() reports what is stored. lock_ is not recursive, so kindOf() and mapping() must
 * not be called while it is held.
 */
#include "client/camera/media_glue/stack_media.h"

#include <strings.h>

#include <algorithm>

#include "media/h264_depacketizer.h"
#include "sip/media_callbacks.h"
#include "platform/log.h"
#include "platform/netif.h"

namespace orv::camera {
namespace {

constexpr int kMod = ORVLOG_MOD_APP;

// Guards the slots_ array, since index is -1 when the camera is not known.
bool validSlot(int index) { return index >= 0 && index < StackMedia::kSlots; }

media::MediaSocket rtpSocketOf(int kind) {
  return kind == SDP_MEDIA_VIDEO ? media::MediaSocket::VideoRtp : media::MediaSocket::AudioRtp;
}
media::MediaSocket rtcpSocketOf(int kind) {
  return kind == SDP_MEDIA_VIDEO ? media::MediaSocket::VideoRtcp : media::MediaSocket::AudioRtcp;
}

}  // namespace

// A range test, so it depends on the order of the SIP_CBKMSG_MEDIA_* values. A type in the range
// without a case in answer() is left unanswered.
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
      // When the counter wraps, id 0 is skipped and numbering goes on from 1.
      if (next_ == 0) next_ = 1;
      kinds_[m->stream] = m->mediaType;
      break;
    }
    case SIP_CBKMSG_MEDIA_QUERY_CAP:
      // The system capability list, in its order: cameras match on it.
      if (m->mediaType == SDP_MEDIA_AUDIO) {
        m->caps = {{0, "PCMU", 8000, 0, "", kAudioPtimeMs},
                   {8, "PCMA", 8000, 0, "", kAudioPtimeMs},
                   {18, "G729", 8000, 0, "", kAudioPtimeMs}};
        m->telephoneEvents = true;
      } else if (m->mediaType == SDP_MEDIA_VIDEO) {
        // H.264 appears twice because the packetization mode is part of the format: a camera picks
        // payload type 97 for mode 1 or 98 for mode 0.
        m->caps = {{96, "MP4V-ES", 90000, kVideoBandwidth, "CIF=1;QCIF=1", 0},
                   {34, "H263", 90000, kVideoBandwidth, "", 0},
                   {kH264PayloadType, "H264", 90000, kVideoBandwidth,
                    std::string("profile-level-id=") + kH264ProfileLevel + ";packetization-mode=1", 0},
                   {kH264SingleNalPayloadType, "H264", 90000, kVideoBandwidth,
                    std::string("profile-level-id=") + kH264ProfileLevel + ";packetization-mode=0", 0}};
      }
      break;
    case SIP_CBKMSG_MEDIA_TRANSPORT_QUERY: {
      std::lock_guard<std::recursive_mutex> g(media_.tableLock());
      media::MediaSession* s = index >= 0 ? media_.session(index) : nullptr;
      // Without a session the record keeps the address and ports it came with.
      if (!s) break;
      m->address = localIp_;
      m->rtpPort = m->mediaType == SDP_MEDIA_VIDEO ? s->localVideoPort : s->localAudioPort;
      // RTCP sits one port above RTP: 5000 gives 5001. An RTP port of 0 means no port, so RTCP
      // stays 0 too.
      m->rtcpPort = static_cast<uint16_t>(m->rtpPort ? m->rtpPort + 1 : 0);
      break;
    }
    case SIP_CBKMSG_MEDIA_GET_DERIVED_TRANS:
      answerDerived(index, payload);
      break;
    case SIP_CBKMSG_MEDIA_UPDATE_LOCAL_TRANSPORT:
      moveSockets(index, payload);
      break;
    case SIP_CBKMSG_MEDIA_SET_CAP: {
      if (kindOf(m->stream) == SDP_MEDIA_VIDEO) {
        chooseVideo(index, *m);
        break;
      }
      // The first chosen codec decides, so an empty answer leaves the talk-back payload type as it
      // was.
      if (kindOf(m->stream) != SDP_MEDIA_AUDIO || m->chosen.empty()) break;
      // Talk-back speaks the audio codec the camera chose.
      std::lock_guard<std::recursive_mutex> g(media_.tableLock());
      if (media::MediaSession* s = index >= 0 ? media_.session(index) : nullptr)
        s->talkBackPayloadType = media::talkBackPayloadFor(m->chosen.front().payloadType);
      break;
    }
    case SIP_CBKMSG_MEDIA_UPDATE_REMOTE_TRANSPORT: {
      const int kind = kindOf(m->stream);
      // kindOf() has released lock_ again before the table lock is taken, so the two are not
      // nested here.
      if (kind < 0) break;
      std::lock_guard<std::recursive_mutex> g(media_.tableLock());
      if (media::MediaSession* s = index >= 0 ? media_.session(index) : nullptr) {
        s->setRemote(kind == SDP_MEDIA_VIDEO ? media::MediaKind::Video : media::MediaKind::Audio, m->address,
                     m->rtpPort);
        // Open the path toward the camera's media ports (our NAT lets the camera's answers in).
        static const char probe[] = "kzr";
        const media::UdpSocket& rtp = kind == SDP_MEDIA_VIDEO ? s->videoRtp : s->audioRtp;
        const media::UdpSocket& rtcp = kind == SDP_MEDIA_VIDEO ? s->videoRtcp : s->audioRtcp;
        if (rtp.valid() && m->rtpPort) rtp.sendTo(probe, 3, m->address, m->rtpPort);
        // A camera that names no RTCP port is assumed to use RTP + 1: 40000 gives 40001. With both
        // ports 0 nothing is sent.
        const uint16_t rtcpPort = m->rtcpPort ? m->rtcpPort : static_cast<uint16_t>(m->rtpPort ? m->rtpPort + 1 : 0);
        if (rtcp.valid() && rtcpPort) rtcp.sendTo(probe, 3, m->address, rtcpPort);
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

void StackMedia::chooseVideo(int index, const SipMediaCbk& m) {
  // The camera's H.264 payload type (if it answered with one) and its parameter sets reach the
  // view's decode thread through the media session.
  const SdpPayload* h264 = nullptr;
  // The first H.264 entry in the camera's answer wins; the name is compared without regard to
  // case.
  for (const SdpPayload& p : m.chosen)
    if (strcasecmp(p.encodingName.c_str(), "H264") == 0) {
      h264 = &p;
      break;
    }
  std::lock_guard<std::recursive_mutex> g(media_.tableLock());
  media::MediaSession* s = index >= 0 ? media_.session(index) : nullptr;
  if (!s) return;
  // The session may still hold values from an earlier negotiation. They are reset so that the
  // decode thread does not go on treating a payload type as H.264.
  if (!h264) {
    s->h264PayloadType = -1;
    s->h264ParameterSets.clear();
    s->keyFrameFeedback = false;
    return;
  }
  s->h264PayloadType = h264->payloadType;
  // The media description may be absent; feedback then stays off.
  s->keyFrameFeedback = m.media && m.media->keyFrameFeedback;
  s->h264ParameterSets = media::h264ParameterSetsFromFmtp(h264->fmtp);
  // A negative profile-level-id is raised to 0 for the log and prints as 000000.
  orv::logPrintf(kMod, ORVLOG_INFO, "camera %d: H.264 on payload type %u, profile-level-id %06lx, %zu bytes of parameter sets\n",
                 index + 1, static_cast<unsigned>(h264->payloadType),
                 std::max(0L, media::h264ProfileLevelId(h264->fmtp)), s->h264ParameterSets.size());
}

void StackMedia::answerDerived(int index, void* payload) {
  auto* m = static_cast<SipMediaCbk*>(payload);
  // Cleared first, so that each early return below leaves the answer "no derived address".
  m->derivedCount = 0;
  const int kind = kindOf(m->stream);
  if (kind != SDP_MEDIA_AUDIO && kind != SDP_MEDIA_VIDEO) return;
  const MappedAddress rtp = mapping(index, rtpSocketOf(kind));
  if (!rtp.known()) return;  // no mapping: the stack offers the local address
  const MappedAddress rtcp = mapping(index, rtcpSocketOf(kind));
  m->derivedAddress = ipv4Text(rtp.ip);
  m->derivedRtpPort = rtp.port;
  // The RTCP mapping counts only on the same public address.
  m->derivedRtcpPort = rtcp.known() && rtcp.ip == rtp.ip ? rtcp.port : 0;
  // The count covers address, RTP port and, when usable, RTCP port. RTP and RTCP seen on one
  // public address give 3; an RTCP mapping that is missing or on another address gives port 0 and
  // a count of 2.
  m->derivedCount = m->derivedRtcpPort ? 3 : 2;
}

void StackMedia::moveSockets(int index, void* payload) {
  auto* m = static_cast<SipMediaCbk*>(payload);
  const int kind = kindOf(m->stream);
  if (kind != SDP_MEDIA_AUDIO && kind != SDP_MEDIA_VIDEO) return;
  const media::MediaKind mk = kind == SDP_MEDIA_VIDEO ? media::MediaKind::Video : media::MediaKind::Audio;
  bool moved = false;
  {
    std::lock_guard<std::recursive_mutex> g(media_.tableLock());
    media::MediaSession* s = index >= 0 ? media_.session(index) : nullptr;
    // Port 0 asks for no move, and neither does the port already in use. Both return before the
    // mappings are touched, as the sockets stay the same.
    if (!s || m->rtpPort == 0) return;
    const uint16_t current = mk == media::MediaKind::Video ? s->localVideoPort : s->localAudioPort;
    if (current == m->rtpPort) return;
    moved = s->moveSockets(mk, m->rtpPort, m->rtcpPort, localIp_);
  }
  if (kind == SDP_MEDIA_VIDEO) orv::logPrintf(kMod, ORVLOG_DEBUG, ">TO VidRx INST: MS_MSG_NET_CHANGE_LOCAL_TRANS\n");
  // After a failed move the known mappings are kept; only a successful one goes on to clear them.
  if (!moved) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "media of camera %d cannot move to port %u\n", index + 1,
           static_cast<unsigned>(m->rtpPort));
    return;
  }
  // Mappings learnt for the old sockets are not those of the new ones.
  std::lock_guard<std::mutex> g(lock_);
  if (validSlot(index)) {
    SlotMapping& slot = slots_[static_cast<size_t>(index)];
    for (media::MediaSocket w : {rtpSocketOf(kind), rtcpSocketOf(kind)}) {
      slot.mapped[static_cast<size_t>(w)] = MappedAddress{};
      // The request in flight goes together with the mapping, since it was sent from the old
      // socket. Until a new answer arrives, mapping() reports the socket as unknown.
      slot.requests[static_cast<size_t>(w)] = StunKeepAlive{};
    }
  }
}

// Address and port change under one lock, so mappingAnswer() cannot compare a reply with a mixed
// pair. Mappings already learnt stay.
void StackMedia::setStunServer(uint32_t ip, uint16_t port) {
  std::lock_guard<std::mutex> g(lock_);
  stunIp_ = ip;
  stunPort_ = port;
}

std::vector<uint8_t> StackMedia::mappingRequest(int index, media::MediaSocket which) {
  std::lock_guard<std::mutex> g(lock_);
  if (!validSlot(index) || stunIp_ == 0) return {};
  return slots_[static_cast<size_t>(index)].requests[static_cast<size_t>(which)].makeRequest();
}

bool StackMedia::mappingAnswer(int index, media::MediaSocket which, const uint8_t* data, size_t len, uint32_t ip,
                               uint16_t port) {
  std::lock_guard<std::mutex> g(lock_);
  if (!validSlot(index)) return false;
  SlotMapping& slot = slots_[static_cast<size_t>(index)];
  const StunKeepAlive::Reading r =
      slot.requests[static_cast<size_t>(which)].read(data, len, ip, port, stunIp_, stunPort_);
  // False tells the caller that the datagram was not from the STUN server; a server reply returns
  // true even if it changes nothing.
  if (r.verdict == StunKeepAlive::Verdict::NotAnswer) return false;
  MappedAddress& known = slot.mapped[static_cast<size_t>(which)];
  // A copy, because known refers into the slot and is overwritten by the next step.
  const MappedAddress before = known;
  // applyMapping() must stand first: with the operands swapped, a socket without a mapping would
  // never get its first one. That first mapping is stored but neither counted nor logged as a
  // change.
  if (StunKeepAlive::applyMapping(r, known.ip, known.port) && before.known()) {
    ++changes_;
    orv::logPrintf(kMod, ORVLOG_INFO, "camera %d: media mapping changed from %s:%u to %s:%u\n", index + 1,
           ipv4Text(before.ip).c_str(), static_cast<unsigned>(before.port), ipv4Text(known.ip).c_str(),
           static_cast<unsigned>(known.port));
  }
  return true;
}

MappedAddress StackMedia::mapping(int index, media::MediaSocket which) {
  std::lock_guard<std::mutex> g(lock_);
  if (!validSlot(index)) return {};
  return slots_[static_cast<size_t>(index)].mapped[static_cast<size_t>(which)];
}

// Only the RTP sockets count, because answerDerived() can give an address without an RTCP mapping.
// Each lookup takes lock_ separately, so the two results are not one snapshot.
bool StackMedia::mappingsKnown(int index) {
  return mapping(index, media::MediaSocket::AudioRtp).known() && mapping(index, media::MediaSocket::VideoRtp).known();
}

void StackMedia::clearMappings(int index) {
  std::lock_guard<std::mutex> g(lock_);
  // Replacing the whole slot drops the requests in flight along with the mappings, for audio and
  // video alike.
  if (validSlot(index)) slots_[static_cast<size_t>(index)] = SlotMapping{};
}

uint32_t StackMedia::mappingChanges() const {
  std::lock_guard<std::mutex> g(lock_);
  return changes_;
}

}  // namespace orv::camera
