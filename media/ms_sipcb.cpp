// _SIPInstanceCB: the stack's callback interposer. Media callbacks (types 29 to 43) are answered
// here by the stream manager; every other callback goes on to the application unchanged.
#include "main/sipapi.h"
#include "main/sipmedia_cb.h"
#include "media/media_log.h"
#include "media/ms_state.h"
#include "media/ms_sipcb.h"

namespace orv::media {
namespace {

// Other SDP types give -1, which each caller must handle: CREATE substitutes another number and
// QUERY_CAP offers no capabilities.
int protocolType(uint8_t sdpType) {
  switch (sdpType) {
    case SDP_MEDIA_AUDIO: return PROTOCOL_MEDIA_AUDIO;
    case SDP_MEDIA_VIDEO: return PROTOCOL_MEDIA_VIDEO;
    default: return -1;
  }
}

// RTP video runs on a 90 kHz clock; all other types get the 8 kHz audio clock.
uint32_t clockOf(int type) { return type == PROTOCOL_MEDIA_VIDEO ? 90000 : 8000; }

SipMediaCapEntry entryOf(const MediaCap& c) {
  SipMediaCapEntry e;
  e.payloadType = c.payloadType;
  e.encodingName = c.encodingName;
  e.clockRate = clockOf(c.mediaType);
  e.bandwidth = c.bandwidth;
  e.fmtp = c.fmtp.value_or("");
  return e;
}

// Does the stream manager's share of one callback and returns its result. callApp tells
// _SIPInstanceCB() whether the application must see the callback as well; it starts false, so a
// case that sets nothing is answered here alone. Runs with streamLock held, and m is null for
// callbacks outside the media range.
int mediaWork(SipHandle inst, SipHandle call, void* userData, int type, SipMediaCbk* m, bool& callApp) {
  callApp = false;
  // s can be non-null only when m is, so the cases that return on a null s may use m without
  // testing it.
  MediaStream* s = m ? MediaStreamFindByHandle(m->stream) : nullptr;
  switch (type) {
    case SIP_CBKMSG_MEDIA_CREATE: {
      callApp = true;
      if (!m) return kMsErrNotFound;
      int rc = 0;
      const int pt = protocolType(m->mediaType);
      // The stream id packs the call above the low eight bits of the media index: call 0x12 with
      // index 1 gives 0x1201. An SDP type without a protocol equivalent is passed as its number
      // plus 100, so 3 becomes 103 rather than -1.
      MediaStream* created = MediaStreamCreate(pt < 0 ? m->mediaType + 100 : pt,
                                               (uint32_t(call) << 8) | uint32_t(m->mediaIndex & 0xFF), &rc);
      if (!created) {
        m->stream = 0;
        return kMsErrNotFound;
      }
      created->ownerInstance = inst;
      // The handlers find the camera session through this field, so it must be set before any
      // instance of the stream sends a message.
      created->call = call;
      created->userData = userData;
      created->eventFn = MediaStreamCB;
      MediaStreamSetJitterMode(created, MS_JITTER_ADAPTIVE, 100);
      if (created->mediaType == PROTOCOL_MEDIA_AUDIO) {
        created->telEventsOn = false;
        created->telEventPt = 96;
      }
      m->stream = created->handle;
      return 0;
    }
    case SIP_CBKMSG_MEDIA_DESTROY:
      // The application is told too, but only after MediaStreamDestroy() has run.
      callApp = true;
      if (!s) {
        mediaLog("ERR>  SIP_CBKMSG_MEDIA_DESTROY: Can't find hStream\n %ld\n", m ? long(m->stream) : 0L);
        return kMsErrNotFound;
      }
      return MediaStreamDestroy(s);
    // The result is the number of capabilities, not a status. An unsupported type yields 0 and an
    // empty list.
    case SIP_CBKMSG_MEDIA_QUERY_CAP: {
      if (!m) return kMsErrNotFound;
      const int pt = protocolType(m->mediaType);
      MediaCap caps[kSipMaxCapEntries];
      const int n = pt < 0 ? 0 : MediaStreamGetCaps(pt, caps, int(kSipMaxCapEntries));
      m->caps.clear();
      for (int i = 0; i < n; ++i) m->caps.push_back(entryOf(caps[i]));
      m->telephoneEvents = false;  // telephone events on streams are off in this client
      return n;
    }
    case SIP_CBKMSG_MEDIA_SET_CAP: {
      if (!s || m->chosen.empty()) return kMsErrNotFound;
      // Only the first chosen payload is used. With both direction bits set, MediaStreamSetCap()
      // creates or updates the transmit and the receive instance in one go.
      const SdpPayload& p = m->chosen.front();
      MediaCap cap;
      cap.mediaType = s->mediaType;
      cap.direction = MS_DIR_TX | MS_DIR_RX;
      cap.encodingName = p.encodingName;
      cap.payloadType = p.payloadType;
      if (!p.fmtp.empty()) cap.fmtp = p.fmtp;
      if (m->media) {
        cap.ptime = m->media->ptime;
        cap.bandwidth = m->media->bandwidth;
      }
      return MediaStreamSetCap(s, cap);
    }
    case SIP_CBKMSG_MEDIA_UPDATE_COMPLETED:
      callApp = true;
      // Handles whose stream no longer exists are zeroed before the application sees the list.
      if (m)
        for (uint32_t& h : m->streams) h = MediaStreamFindByHandle(h) ? h : 0;
      MediaStreamSendEvent(s, MS_MSG_MEDIA_UPDATED);
      return 0;
    case SIP_CBKMSG_MEDIA_SDP_DESTROY:
      callApp = true;
      MediaStreamSendEvent(s, MS_MSG_MEDIA_SDP_DESTROYED);
      return 0;
    case SIP_CBKMSG_MEDIA_GET_CAP:
    case SIP_CBKMSG_MEDIA_GET_CAP2: {
      if (!s) return kMsErrNotFound;
      MediaCap out;
      // GET_CAP reads the receive side and GET_CAP2 the transmit side; on failure m is left
      // unchanged.
      int rc = MediaStreamGetCap(s, out, type == SIP_CBKMSG_MEDIA_GET_CAP ? MS_DIR_RX : MS_DIR_TX);
      if (rc != 0) return rc;
      m->caps = {entryOf(out)};
      m->address = out.address;
      m->rtpPort = out.rtpPort;
      m->rtcpPort = out.rtcpPort;
      return 0;
    }
    case SIP_CBKMSG_MEDIA_UPDATE_REMOTE_TRANSPORT:
    case SIP_CBKMSG_MEDIA_UPDATE_LOCAL_TRANSPORT: {
      if (!s) return kMsErrNotFound;
      MediaCap cap;
      cap.address = m->address;
      cap.rtpPort = m->rtpPort;
      cap.rtcpPort = m->rtcpPort;
      // Both transport updates share one function, and the direction tells them apart: remote
      // changes where we send, local changes where we receive.
      return MediaStreamUpdateRemoteTransport(
          s, cap, type == SIP_CBKMSG_MEDIA_UPDATE_REMOTE_TRANSPORT ? MS_DIR_TX : MS_DIR_RX);
    }
    case SIP_CBKMSG_MEDIA_STATUS:
      if (!s) return kMsErrNotFound;
      return MediaStreamStatus(s, m->direction);
    case SIP_CBKMSG_MEDIA_SET_TEL_EVENT:
      callApp = true;
      // While telEventsOn is false, as CREATE leaves it for audio, the offered payload type is
      // dropped and telEventPt stays 96.
      if (s && s->telEventsOn) s->telEventPt = m->telEventPt;
      return 0;
    case SIP_CBKMSG_MEDIA_TRANSPORT_QUERY: {
      // The stack builds its description from the local address and ports of the stream.
      if (!s) return kMsErrNotFound;
      MediaInstance* rx = s->mediaType == PROTOCOL_MEDIA_VIDEO ? s->videoRx : s->audioRx;
      if (rx) {
        m->address = rx->address;
        m->rtpPort = rx->rtpPort;
        m->rtcpPort = rx->rtcpPort;
        return 0;
      }
      // The address may be asked for before a receive instance exists. A temporary instance then
      // carries the query, with the stream set so that the handler can find the call. It never
      // enters a slot and sends no CREATE, so the handlers' counts do not move.
      MediaInstance probe;
      probe.stream = s;
      probe.direction = 1;
      MsAddressBlock local;
      ms::send(&probe, MS_MSG_NET_GET_RX_ADDR, &local);
      m->address = local.address;
      m->rtpPort = local.rtpPort;
      m->rtcpPort = local.rtcpPort;
      return 0;
    }
    case SIP_CBKMSG_MEDIA_GET_DERIVED_TRANS: {
      if (!s) return kMsErrNotFound;
      MsAddressBlock mapped;
      // Having no mapped address is a normal outcome: it is reported as a count of 0 with a
      // successful result.
      if (MediaStreamGetMappedAddr(s, mapped) != 0 || mapped.address.empty()) {
        m->derivedCount = 0;
        return 0;
      }
      m->derivedCount = 1;
      m->derivedAddress = mapped.address;
      m->derivedRtpPort = mapped.rtpPort;
      m->derivedRtcpPort = mapped.rtcpPort;
      return 0;
    }
    default:
      break;
  }
  // Non-media callbacks end up here and always go on to the application. A type outside the known
  // ranges returns an error, which then outranks the application's own result in _SIPInstanceCB().
  callApp = true;
  if (type == SIP_CBKMSG_CONNECTED) MediaStreamMarkCall(call, 1);
  if ((type >= 0 && type <= SIP_CBKMSG_OTHER_RSP) || (type >= SIP_CBKMSG_REGISTER_SUCCESS && type <= SIP_CBKMSG_SUBSCRIPTION))
    return 0;
  mediaLog("!! >>> Message type %d not processed\n", type);
  return kMsErrNotFound;
}

// A call placed for a transfer (or replacing another) reports its progress on the call it was
// placed for: ringing (21), answered (22), failed (23, with its status code).
void postTransferProgress(SipHandle inst, int type, void* payload) {
  if (!payload) return;
  switch (type) {
    case SIP_CBKMSG_RINGING:
    case SIP_CBKMSG_CONNECTED: {
      const auto* r = static_cast<const SipRelatedCallInfo*>(payload);
      // A relatedCall of 0 means the call was not placed on behalf of another, so there is nothing
      // to report.
      if (!r->relatedCall) return;
      mediaLog("_SIPInstanceCB: transfer progress %d for call %lx\n", type, static_cast<unsigned long>(r->relatedCall));
      if (type == SIP_CBKMSG_RINGING) SipCallPlaceXferedRinging(inst, r->relatedCall);
      else SipCallPlaceXferedOk(inst, r->relatedCall);
      return;
    }
    // The status code is in word1 for a disconnect but in word2 for a reject, and only the
    // disconnect brings a reason text.
    case SIP_CBKMSG_DISCONNECTED: {
      const auto* r = static_cast<const SipRelatedCallInfo*>(payload);
      if (r->relatedCall) SipCallPlaceXferedFail(inst, r->relatedCall, static_cast<int>(r->word1), r->reason.c_str());
      return;
    }
    case SIP_CBKMSG_REJECT: {
      const auto* r = static_cast<const SipRejectInfo*>(payload);
      if (r->relatedCall) SipCallPlaceXferedFail(inst, r->relatedCall, static_cast<int>(r->word2), nullptr);
      return;
    }
    default:
      return;
  }
}

}  // namespace

int _SIPInstanceCB(SipHandle inst, SipHandle call, void* userData, int msgType, void* payload) {
  mediaLog("_SIPInstanceCB hInst=%lx,hCall=%lx,userdata=%lx,msgtype %d\n", static_cast<unsigned long>(inst),
           static_cast<unsigned long>(call), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(userData)), msgType);
  // The payload is cast to SipMediaCbk only inside this range, so a new media callback type must
  // be numbered within it.
  const bool media = msgType >= SIP_CBKMSG_MEDIA_CREATE && msgType <= SIP_CBKMSG_MEDIA_GET_DERIVED_TRANS;
  bool callApp = true;
  int own = 0;
  {
    // The lock covers mediaWork() only. It is released before the transfer reports and the
    // application callback, so neither runs with the streams locked.
    std::lock_guard g(ms::state().streamLock);
    own = mediaWork(inst, call, userData, msgType, media ? static_cast<SipMediaCbk*>(payload) : nullptr, callApp);
  }
  if (!callApp) return own;
  if (!media) postTransferProgress(inst, msgType, payload);
  SipCallbackFn app = SipInstGetAppCallback(inst);
  const int appResult = app ? app(inst, call, userData, msgType, payload) : 0;
  // A non-zero result of our own wins, though the application has still been called. With own 0
  // and an application result of 5, the stack gets 5.
  return own != 0 ? own : appResult;
}

// Hooks the callbacks only; the audio and video handlers that answer the resulting messages are
// registered by MediaHandlers::install().
int MediaStreamInstallInterposer() { return SipProtocolSetCallbackInterposer(_SIPInstanceCB); }

}  // namespace orv::media
