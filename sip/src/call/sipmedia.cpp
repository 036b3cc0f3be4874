// SDP offer/answer of a call, through the media callbacks (types 29 to 43) that the media
// stream manager answers.
#include <strings.h>

#include <algorithm>

#include "call/sipcall.h"
#include "misc/clock/sipclock.h"
#include "sip/media_callbacks.h"
#include "platform/log.h"

namespace {
constexpr int kMod = ORVLOG_MOD_CALL;

// The SipMediaCbk is request and reply in one: the handler writes its results (stream handle,
// capabilities, ports) back into the same record, and the return value is the handler's own, with
// 0 taken as success where it is checked.
int cb(SipCall* c, int type, SipMediaCbk& m) { return SipInstCallback(c->inst, c, type, &m); }

// 0 means "no stream", also for an index past the end, so callers can ask about a media line that
// never had one.
uint32_t streamOf(SipCall* c, size_t i) { return i < c->streams.size() ? c->streams[i] : 0; }

// Slot i belongs to media line i of the description. The vector is padded with zeros to keep that
// pairing: storing a handle at index 2 in an empty vector gives {0, 0, s}.
void setStream(SipCall* c, size_t i, uint32_t s) {
  if (c->streams.size() <= i) c->streams.resize(i + 1, 0);
  c->streams[i] = s;
}

// The stream is set to direction 0 before it is destroyed. Clearing the slot instead of erasing it
// keeps the later lines on their indexes and makes a second call do nothing.
void destroyStream(SipCall* c, size_t i) {
  uint32_t s = streamOf(c, i);
  if (!s) return;
  SipMediaCbk m;
  m.mediaIndex = static_cast<int>(i);
  m.stream = s;
  m.direction = 0;
  cb(c, SIP_CBKMSG_MEDIA_STATUS, m);
  cb(c, SIP_CBKMSG_MEDIA_DESTROY, m);
  setStream(c, i, 0);
}

bool isTelEvent(const SdpPayload& p) {
  return strcasecmp(p.encodingName.c_str(), "telephone-event") == 0 ||
         strcasecmp(p.encodingName.c_str(), "telephone-events") == 0;
}
// Redundancy and comfort noise are passed over in negotiation because neither can carry a call by
// itself. Type 13 is the static comfort noise number and may arrive without a name, hence the last
// test.
bool isRedCn(const SdpPayload& p) {
  return strcasecmp(p.encodingName.c_str(), "red") == 0 || strcasecmp(p.encodingName.c_str(), "CN") == 0 ||
         (p.encodingName.empty() && p.payloadType == 13);
}

// What the peer sends we receive, and the other way round. A send-only offer becomes receive-only
// here, while send-receive and inactive map to themselves.
uint8_t mirror(uint8_t dir) {
  return static_cast<uint8_t>(((dir & SDP_DIR_SEND) ? SDP_DIR_RECV : 0) | ((dir & SDP_DIR_RECV) ? SDP_DIR_SEND : 0));
}

// Used where a capability or an offered payload states no clock rate. 90000 is the usual RTP clock
// for video and 8000 that of narrowband audio.
uint32_t clockFor(uint8_t type) { return type == SDP_MEDIA_VIDEO ? 90000 : type == SDP_MEDIA_TEXT ? 1000 : 8000; }

// An address on the media line overrides the session's, as SDP defines it.
std::string remoteAddr(const SdpSession& s, const SdpMedia& m) {
  return m.address.empty() ? s.connection.address : m.address;
}

// Creates a stream for media i and asks for its capabilities and local transport.
bool createStream(SipCall* c, size_t i, uint8_t type, std::vector<SipMediaCapEntry>* caps, bool* telEv,
                  SipMediaCbk* transport) {
  // On true, slot i holds the new stream and the caller must destroy it if the media is refused
  // later; on false the slot holds nothing new. setStream replaces a handle without destroying the
  // old one, so slot i must be empty on entry. A fresh record is used for each callback so that no
  // answer leaks into the next question.
  SipMediaCbk m;
  m.mediaIndex = static_cast<int>(i);
  m.mediaType = type;
  if (cb(c, SIP_CBKMSG_MEDIA_CREATE, m) != 0 || m.stream == 0) return false;
  setStream(c, i, m.stream);
  SipMediaCbk q;
  q.mediaIndex = static_cast<int>(i);
  q.mediaType = type;
  q.stream = m.stream;
  cb(c, SIP_CBKMSG_MEDIA_QUERY_CAP, q);
  if (q.caps.size() > kSipMaxCapEntries) q.caps.resize(kSipMaxCapEntries);
  *caps = q.caps;
  *telEv = q.telephoneEvents;
  SipMediaCbk t;
  t.mediaIndex = static_cast<int>(i);
  t.mediaType = type;
  t.stream = m.stream;
  cb(c, SIP_CBKMSG_MEDIA_TRANSPORT_QUERY, t);
  // A stream without codecs or without a local RTP port cannot be described in SDP, so it is
  // undone at once.
  if (caps->empty() || t.rtpPort == 0) {
    destroyStream(c, i);
    return false;
  }
  SipMediaCbk d;
  d.mediaIndex = static_cast<int>(i);
  d.stream = m.stream;
  cb(c, SIP_CBKMSG_MEDIA_GET_DERIVED_TRANS, d);
  // The public mapping is taken over only together with an address, because fillTransport tests
  // derivedCount alone before it writes that address into the description.
  if (d.derivedCount > 0 && !d.derivedAddress.empty()) {
    t.derivedCount = d.derivedCount;
    t.derivedAddress = d.derivedAddress;
    t.derivedRtpPort = d.derivedRtpPort;
    t.derivedRtcpPort = d.derivedRtcpPort;
  }
  *transport = t;
  return true;
}

void fillTransport(SdpMedia& md, const SipMediaCbk& t, const std::string& localIp) {
  md.port = t.rtpPort;
  // RTCP defaults to the RTP port + 1: RTP on 5004 without a stated RTCP port gives 5005.
  md.rtcpPort = t.rtcpPort ? t.rtcpPort : static_cast<uint16_t>(t.rtpPort + 1);
  if (t.derivedCount > 0) {
    md.derivedAddress = t.derivedAddress;
    md.derivedRtpPort = t.derivedRtpPort;
    md.derivedRtcpPort = t.derivedRtcpPort;
    md.address = t.derivedAddress;
    // The public port replaces the local one when known; otherwise the local port is advertised
    // with the public address. With local port 5004, public port 40000 and no public RTCP port,
    // the line says 40000 and RTCP 40001.
    if (t.derivedRtpPort) md.port = t.derivedRtpPort;
    // Without a public RTCP port the peer takes the public RTP port + 1, never our local one.
    md.rtcpPort = t.derivedRtcpPort ? t.derivedRtcpPort : static_cast<uint16_t>(md.port + 1);
    // The inside address is recorded only when the public address differs from our own. Its
    // presence is what later lets negotiate recognise a peer behind the same NAT.
    if (t.derivedAddress != localIp) {
      md.insideAddress = t.address.empty() ? localIp : t.address;
      md.insidePort = t.rtpPort;
    }
  }
}

// The handler gets the whole handle list in media line order, with 0 for lines without a stream.
// It is called after a round of changes, once the list and the description agree again.
void completed(SipCall* c) {
  SipMediaCbk m;
  m.streams = c->streams;
  cb(c, SIP_CBKMSG_MEDIA_UPDATE_COMPLETED, m);
}

// Our own media address (what a derived public address is told apart from): the session's
// connection address may already be the public one.
std::string localAddress(SipCall* c) { return c->family == 23 ? c->inst->localIp6 : c->inst->localIp; }

SdpSession baseSession(SipCall* c) {
  SdpSession s;
  bool v6 = c->family == 23;
  std::string ip = v6 ? c->inst->localIp6 : c->inst->localIp;
  s.origin.user = c->inst->userName.empty() ? "-" : c->inst->userName;
  // The clock gives a new description its own session id. The version starts at 0 and is raised by
  // SipMediaForSend.
  s.origin.sessionId = SipNowMs();
  s.origin.version = 0;
  s.origin.addrType = v6 ? "IP6" : "IP4";
  s.origin.address = ip;
  s.connection.addrType = s.origin.addrType;
  s.connection.address = ip;
  return s;
}

// Negotiates one offered media against a stream's capabilities; fills `out`. False: refused.
bool negotiate(SipCall* c, size_t i, const SdpSession& offerSess, const SdpMedia& offer,
               const std::vector<SipMediaCapEntry>& caps, SdpMedia& out) {
  // createStream must have filled slot i, and `out` must already hold our transport, since the
  // same-NAT test below reads its addresses. On false the stream still exists and the caller
  // destroys it.
  uint32_t stream = streamOf(c, i);
  std::vector<SdpPayload> kept;
  const SdpPayload* tel = nullptr;
  for (const SdpPayload& p : offer.payloads) {
    // telephone-event is set aside because it is no codec: an offer that lists nothing else is
    // refused.
    if (isTelEvent(p)) {
      tel = &p;
      continue;
    }
    if (isRedCn(p)) continue;
    if (!SipCapabilityAllows(SipCapabilityFor(c->inst, offer.mediaType), p.payloadType, p.encodingName)) continue;
    for (const SipMediaCapEntry& cap : caps) {
      // Payload types below 96 have fixed meanings and match by number. From 96 up the numbers are
      // chosen per session, so the name decides: an offered 97 matches our 99 if both have the
      // same encoding name, and the answer keeps the offerer's 97.
      bool match = p.payloadType < 96 ? p.payloadType == cap.payloadType
                                      : strcasecmp(p.encodingName.c_str(), cap.encodingName.c_str()) == 0;
      if (!match) continue;
      SdpPayload k = p;
      if (k.encodingName.empty()) k.encodingName = cap.encodingName;
      if (!k.clockRate) k.clockRate = cap.clockRate ? cap.clockRate : clockFor(offer.mediaType);
      // The lowest limit among the matching codecs wins, capped by the offer. Offer 512 with
      // capabilities 768 and then 384: the first match gives 512, the second lowers it to 384.
      if (offer.mediaType == SDP_MEDIA_VIDEO && cap.bandwidth &&
          (out.bandwidth == 0 || cap.bandwidth < out.bandwidth))
        out.bandwidth = offer.bandwidth ? std::min(offer.bandwidth, cap.bandwidth) : cap.bandwidth;
      kept.push_back(k);
      // One match is enough, so a payload is kept at most once and the list stays in the offer's
      // order of preference.
      break;
    }
  }
  if (kept.empty()) return false;
  SipMediaCbk set;
  set.mediaIndex = static_cast<int>(i);
  set.stream = stream;
  set.media = &offer;
  set.chosen = kept;
  if (cb(c, SIP_CBKMSG_MEDIA_SET_CAP, set) != 0) return false;
  out.payloads = kept;
  out.ptime = offer.ptime;
  SipMediaCbk rt;
  rt.mediaIndex = static_cast<int>(i);
  rt.stream = stream;
  rt.media = &offer;
  rt.address = remoteAddr(offerSess, offer);
  rt.rtpPort = offer.port;
  rt.rtcpPort = offer.rtcpPort ? offer.rtcpPort : static_cast<uint16_t>(offer.port + 1);
  // Both ends behind the same NAT: talk on the LAN addresses.
  if (!out.insideAddress.empty() && !offer.insideAddress.empty() && rt.address == out.address) {
    orv::logPrintf(kMod, ORVLOG_INFO, "\nQDSip: In Same Local Doamin\n");
    rt.address = offer.insideAddress;
    rt.rtpPort = offer.insidePort;
    rt.rtcpPort = static_cast<uint16_t>(offer.insidePort + 1);
  }
  cb(c, SIP_CBKMSG_MEDIA_UPDATE_REMOTE_TRANSPORT, rt);
  if (tel) {
    SipMediaCbk te;
    te.mediaIndex = static_cast<int>(i);
    te.stream = stream;
    te.telEventPt = tel->payloadType;
    te.telEventFmtp = tel->fmtp;
    orv::logPrintf(kMod, ORVLOG_DEBUG, "AppCbkMediaSetTelEvent() %d\n", tel->payloadType);
    cb(c, SIP_CBKMSG_MEDIA_SET_TEL_EVENT, te);
    // The event payload goes after the codecs, with the peer's number and parameters instead of
    // our own.
    out.payloads.push_back(*tel);
    out.telEventPt = tel->payloadType;
    out.telEventFmtp = tel->fmtp;
  }
  // Two directions are worked out: `dir` is what the stream does now, `out.direction` is what the
  // description says. They can differ, as on the next line and in state SIP_IDLE.
  uint8_t dir = mirror(offer.direction) & SDP_DIR_SENDRECV;
  if (remoteAddr(offerSess, offer) == "0.0.0.0") dir &= static_cast<uint8_t>(~SDP_DIR_SEND);
  out.direction = mirror(offer.direction);
  if (const SipCapMedia* cm = SipCapabilityFor(c->inst, offer.mediaType)) {
    // Never more than the instance can do.
    out.direction &= cm->direction;
    dir &= cm->direction;
  }
  SipMediaCbk st;
  st.mediaIndex = static_cast<int>(i);
  st.stream = stream;
  // In SIP_IDLE the stream may receive but not send yet: a send-receive offer starts it as
  // receive-only, while the description still says send-receive.
  st.direction = c->state == SIP_IDLE ? static_cast<uint8_t>(dir & ~SDP_DIR_SEND) : dir;
  cb(c, SIP_CBKMSG_MEDIA_STATUS, st);
  return true;
}

// The payloads we offer on a media line: the stream's codecs the capability set allows, and
// telephone-event on audio when the stream sends DTMF.
void addOfferedPayloads(SdpMedia& md, uint8_t type, const std::vector<SipMediaCapEntry>& caps, bool tel,
                        const SipCapMedia* allowed) {
  // The stream's order of codecs becomes the order of preference in the offer. Bandwidth and ptime
  // come from the first allowed codec that states them. If the capability set excludes the codecs,
  // the list can stay empty.
  for (const auto& cap : caps) {
    if (!SipCapabilityAllows(allowed, cap.payloadType, cap.encodingName)) continue;
    SdpPayload p;
    p.payloadType = cap.payloadType;
    p.encodingName = cap.encodingName;
    p.clockRate = cap.clockRate ? cap.clockRate : clockFor(type);
    p.fmtp = cap.fmtp;
    md.payloads.push_back(p);
    if (type == SDP_MEDIA_VIDEO && cap.bandwidth && !md.bandwidth) md.bandwidth = cap.bandwidth;
    if (type == SDP_MEDIA_AUDIO && cap.ptime && !md.ptime) md.ptime = cap.ptime;
  }
  if (tel && type == SDP_MEDIA_AUDIO) {
    SdpPayload p;
    // In an offer the event number is ours to choose; an answer takes the peer's, see negotiate.
    // Events 0 to 15 are the DTMF digits, star, pound and A to D.
    p.payloadType = g_sip.rfc2833Payload;
    p.encodingName = "telephone-event";
    p.clockRate = 8000;
    p.fmtp = "0-15";
    md.payloads.push_back(p);
    md.telEventPt = p.payloadType;
    md.telEventFmtp = p.fmtp;
  }
}

}  // namespace

int SipMediaBuildOffer(SipCall* c) {
  // The description is built aside and stored at the end, so a failure (-1, no stream could be
  // made) leaves the call's earlier description in place.
  SdpSession s = baseSession(c);
  // Audio and video both ways, or what the instance's capability set lists.
  std::vector<std::pair<uint8_t, uint8_t>> wanted = {{SDP_MEDIA_AUDIO, SDP_DIR_SENDRECV},
                                                     {SDP_MEDIA_VIDEO, SDP_DIR_SENDRECV}};
  if (c->inst->capability) {
    wanted.clear();
    for (const SipCapMedia& cm : c->inst->capability->media)
      if (cm.mediaType == SDP_MEDIA_AUDIO || cm.mediaType == SDP_MEDIA_VIDEO) wanted.emplace_back(cm.mediaType, cm.direction);
  }
  bool any = false;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const uint8_t type = wanted[i].first;
    const SipCapMedia* allowed = SipCapabilityFor(c->inst, type);
    SdpMedia md;
    md.mediaType = type;
    md.transport = SDP_TRANSPORT_RTP_AVP;
    md.direction = wanted[i].second;
    std::vector<SipMediaCapEntry> caps;
    bool tel = false;
    SipMediaCbk t;
    if (!createStream(c, s.media.size(), type, &caps, &tel, &t)) continue;
    fillTransport(md, t, localAddress(c));
    addOfferedPayloads(md, type, caps, tel, allowed);
    // The first media's public address moves up to the session, and a later line with the same
    // address drops its own copy. A line with a different address keeps it.
    if (!md.address.empty() && md.address != s.connection.address && s.media.empty()) {
      s.connection.address = md.address;  // the public address of our media
      md.address.clear();
    } else if (md.address == s.connection.address) {
      md.address.clear();
    }
    s.media.push_back(md);
    any = true;
  }
  if (!any) return -1;
  c->localSdp = s;
  // With nothing marked as sent, the next SipMediaForSend leaves the version as it is instead of
  // comparing with the previous description.
  c->sentSdp.reset();
  completed(c);
  return 0;
}

int SipMediaBuildAnswer(SipCall* c, const SdpSession& offer) {
  // The answer has one line per offered line, in the same order, so index i serves the offer, the
  // answer and the stream slot alike. When no line is accepted the result is -1, with the streams
  // made here destroyed and the call's descriptions untouched.
  SdpSession s = baseSession(c);
  bool any = false;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const SdpMedia& om = offer.media[i];
    SdpMedia md;
    md.mediaType = om.mediaType;
    md.transport = om.transport;
    md.transportText = om.transportText;
    md.port = 0;
    bool usable = om.port != 0 && om.transport == SDP_TRANSPORT_RTP_AVP &&
                  (om.mediaType == SDP_MEDIA_AUDIO || om.mediaType == SDP_MEDIA_VIDEO) &&
                  (!c->inst->capability || SipCapabilityFor(c->inst, om.mediaType));
    std::vector<SipMediaCapEntry> caps;
    bool tel = false;
    SipMediaCbk t;
    if (usable && createStream(c, i, om.mediaType, &caps, &tel, &t)) {
      fillTransport(md, t, localAddress(c));
      if (negotiate(c, i, offer, om, caps, md)) {
        any = true;
      } else {
        destroyStream(c, i);
        // fillTransport and negotiate may have written into the line before the refusal, so it
        // starts over and falls into the refused case below.
        md = SdpMedia{};
        md.mediaType = om.mediaType;
        md.transport = om.transport;
      }
    }
    if (md.port == 0 || md.payloads.empty()) {
      // Refused: port 0 with the offered formats, as RFC 3264 asks.
      md.port = 0;
      md.payloads = om.payloads;
      md.direction = om.direction;
      md.address.clear();
    } else if (md.address == s.connection.address) {
      md.address.clear();
    }
    s.media.push_back(md);
  }
  if (!any) return -1;
  c->localSdp = s;
  c->remoteSdp = offer;
  c->sentSdp.reset();
  completed(c);
  return 0;
}

int SipMediaApplyRemote(SipCall* c, const SdpSession& remote) {
  // Without a description of our own there is nothing to compare with, so the remote one is
  // treated as a first offer.
  if (!c->localSdp) return SipMediaBuildAnswer(c, remote);
  c->remoteSdp = remote;
  SdpSession& local = *c->localSdp;
  const bool isOffer = c->offerState != 1;  // else the answer to our own offer
  bool changed = false;
  bool anyActive = false;
  for (size_t i = 0; i < local.media.size(); ++i) {
    SdpMedia& lm = local.media[i];
    const SdpMedia* rm = i < remote.media.size() ? &remote.media[i] : nullptr;
    if (!rm || rm->port == 0) {
      if (streamOf(c, i)) {
        destroyStream(c, i);
        changed = true;
      }
      if (isOffer && rm && lm.port != 0) {
        lm.port = 0;  // a media the offer disables is disabled in the answer too
        changed = true;
      }
      continue;
    }
    if (lm.port == 0) {
      // The peer now offers a media we had disabled: negotiate it afresh.
      std::vector<SipMediaCapEntry> caps;
      bool tel = false;
      SipMediaCbk t;
      if (createStream(c, i, rm->mediaType, &caps, &tel, &t)) {
        fillTransport(lm, t, localAddress(c));
        if (negotiate(c, i, remote, *rm, caps, lm)) {
          changed = anyActive = true;
          continue;
        }
        destroyStream(c, i);
      }
      // fillTransport may already have put a port into the line, so the refusal sets it back to 0.
      lm.port = 0;
      continue;
    }
    if (!streamOf(c, i)) continue;
    if (lm.mediaType == SDP_MEDIA_IMAGE) {
      // Fax media is negotiated by attribute only: the stream just learns where to send.
      SipMediaCbk rt;
      rt.mediaIndex = static_cast<int>(i);
      rt.stream = streamOf(c, i);
      rt.media = rm;
      rt.address = remoteAddr(remote, *rm);
      rt.rtpPort = rm->port;
      cb(c, SIP_CBKMSG_MEDIA_UPDATE_REMOTE_TRANSPORT, rt);
      anyActive = changed = true;
      continue;
    }
    // The codecs already in our description stand in for the stream's capabilities, so a
    // renegotiation cannot bring in a codec we did not list. Telephone events are left out because
    // negotiate handles them apart.
    std::vector<SipMediaCapEntry> caps;
    for (const SdpPayload& p : lm.payloads)
      if (!isTelEvent(p)) caps.push_back({p.payloadType, p.encodingName, p.clockRate, 0, p.fmtp, 0});
    // negotiate overwrites payloads, ptime and direction. Working on a copy keeps our full codec
    // list for later rounds.
    SdpMedia copy = lm;
    if (negotiate(c, i, remote, *rm, caps, copy)) {
      // Answering a re-offer: our direction mirrors the new one. Applying an answer: our
      // description keeps its own direction; only the streams follow the peer.
      if (isOffer) lm.direction = copy.direction;
      anyActive = true;
      changed = true;
    } else {
      destroyStream(c, i);
      lm.port = 0;
      changed = true;
    }
  }
  // Media the peer added: answered like those of a first offer (port 0 when refused), so
  // that the answer keeps every line of the offer.
  for (size_t i = local.media.size(); i < remote.media.size(); ++i) {
    const SdpMedia& rm = remote.media[i];
    SdpMedia md;
    md.mediaType = rm.mediaType;
    md.transport = rm.transport;
    md.transportText = rm.transportText;
    bool usable = rm.port != 0 && rm.transport == SDP_TRANSPORT_RTP_AVP &&
                  (rm.mediaType == SDP_MEDIA_AUDIO || rm.mediaType == SDP_MEDIA_VIDEO) &&
                  (!c->inst->capability || SipCapabilityFor(c->inst, rm.mediaType));
    std::vector<SipMediaCapEntry> caps;
    bool tel = false;
    SipMediaCbk t;
    bool ok = false;
    if (usable && createStream(c, i, rm.mediaType, &caps, &tel, &t)) {
      fillTransport(md, t, localAddress(c));
      ok = negotiate(c, i, remote, rm, caps, md);
      if (!ok) destroyStream(c, i);
    }
    if (!ok) {
      // Clears whatever a failed negotiation left behind, then repeats the offered formats with
      // port 0.
      md = SdpMedia{};
      md.mediaType = rm.mediaType;
      md.transport = rm.transport;
      md.transportText = rm.transportText;
      md.port = 0;
      md.payloads = rm.payloads;
      md.direction = rm.direction;
    } else {
      anyActive = true;
      if (md.address == local.connection.address) md.address.clear();
    }
    local.media.push_back(md);
    changed = true;
  }
  if (changed) completed(c);
  // One working media is enough for success: audio kept and video refused gives 0. The result is
  // -1 when there are lines but none is active.
  return anyActive || local.media.empty() ? 0 : -1;
}

const SdpSession* SipMediaForSend(SipCall* c) {
  if (!c->localSdp) return nullptr;
  // Pending edits go in before the comparison, so that they count as a change and raise the
  // version.
  SipMediaApplyPending(c);
  if (c->sentSdp) {
    SdpSession last = *c->sentSdp;
    // The versions are made equal first, so that the comparison sees content alone. After version
    // 3 was sent, an unchanged description goes out as 3 again and a changed one as 4.
    last.origin.version = c->localSdp->origin.version;
    c->localSdp->origin.version =
        last == *c->localSdp ? c->sentSdp->origin.version : c->sentSdp->origin.version + 1;
  }
  c->sentSdp = c->localSdp;
  // The pointer leads into the call's own description and is good only until that is replaced or
  // cleared.
  return &*c->localSdp;
}

// Halts the streams but keeps their handles, so they can still be restarted by a status callback
// or destroyed by SipCallReleaseMedia.
void SipMediaStop(SipCall* c) {
  for (size_t i = 0; i < c->streams.size(); ++i) {
    if (!c->streams[i]) continue;
    SipMediaCbk m;
    m.mediaIndex = static_cast<int>(i);
    m.stream = c->streams[i];
    m.direction = 0;
    cb(c, SIP_CBKMSG_MEDIA_STATUS, m);
  }
}

void SipCallReleaseMedia(SipCall* c) {
  // The callbacks go through the instance, so without one nothing can be released.
  if (!c->inst) return;
  bool had = c->localSdp.has_value();
  for (size_t i = 0; i < c->streams.size(); ++i)
    if (c->streams[i]) {
      SipMediaCbk m;
      m.mediaIndex = static_cast<int>(i);
      m.stream = c->streams[i];
      cb(c, SIP_CBKMSG_MEDIA_DESTROY, m);
      c->streams[i] = 0;
    }
  // Sent after the streams are gone, and only if the call had a description.
  if (had) {
    SipMediaCbk m;
    cb(c, SIP_CBKMSG_MEDIA_SDP_DESTROY, m);
  }
}

int SipMediaAddLocal(SipCall* c, size_t index, uint8_t type, uint8_t direction) {
  if (!c->localSdp) return -1;
  SdpSession& s = *c->localSdp;
  // An index past the end means append. With two lines, index 5 becomes 2, so no gap can arise.
  if (index > s.media.size()) index = s.media.size();
  // The slot must be free before a new stream is stored in it, since storing does not destroy the
  // old handle.
  if (index < s.media.size()) destroyStream(c, index);
  SdpMedia md;
  md.mediaType = type;
  md.direction = direction;
  // Fax does not go through createStream, which rejects a stream without codecs. A T.38 line has
  // no codec list here: it needs a port and the attributes below.
  if (type == SDP_MEDIA_IMAGE) {
    md.transport = SDP_TRANSPORT_UDPTL;
    SipMediaCbk m;
    m.mediaIndex = static_cast<int>(index);
    m.mediaType = type;
    if (cb(c, SIP_CBKMSG_MEDIA_CREATE, m) != 0 || m.stream == 0) return -1;
    setStream(c, index, m.stream);
    SipMediaCbk t;
    t.mediaIndex = static_cast<int>(index);
    t.mediaType = type;
    t.stream = m.stream;
    cb(c, SIP_CBKMSG_MEDIA_TRANSPORT_QUERY, t);
    if (t.rtpPort == 0) {
      destroyStream(c, index);
      return -1;
    }
    md.port = t.rtpPort;
    md.t38.faxVersion = 0;
    // Version 0 is a valid value, so a separate flag tells it from "not given".
    md.t38.hasFaxVersion = true;
    md.t38.maxBitRate = 14400;
    md.t38.rateManagement = "transferredTCF";
    md.t38.maxBuffer = 200;
    md.t38.maxDatagram = 72;
    md.t38.udpEc = "t38UDPRedundancy";
  } else {
    md.transport = SDP_TRANSPORT_RTP_AVP;
    std::vector<SipMediaCapEntry> caps;
    bool tel = false;
    SipMediaCbk t;
    if (!createStream(c, index, type, &caps, &tel, &t)) return -1;
    fillTransport(md, t, localAddress(c));
    const SipCapMedia* allowed = SipCapabilityFor(c->inst, type);
    addOfferedPayloads(md, type, caps, tel, allowed);
    // The capability set may have excluded everything the stream offers, and a line without
    // formats is of no use.
    if (md.payloads.empty()) {
      destroyStream(c, index);
      return -1;
    }
    if (md.address == s.connection.address) md.address.clear();
  }
  if (index < s.media.size()) s.media[index] = md;
  else s.media.push_back(md);
  completed(c);
  return 0;
}

void SipMediaApplyPending(SipCall* c) {
  if (!c->localSdp) return;
  SdpSession& s = *c->localSdp;
  bool changed = false;
  for (size_t i = 0; i < s.media.size(); ++i) {
    SdpMedia& md = s.media[i];
    SdpPendingChange pc = md.pendingChange;
    if (!pc.flags) continue;
    // The edit was copied above and is cleared before it is applied, so it takes effect once even
    // if the description is sent again.
    md.pendingChange = SdpPendingChange{};
    changed = true;
    orv::logPrintf(kMod, ORVLOG_DEBUG, "\nQDSip: ProcSdpMediaAttr()\n");
    if (pc.flags & SDP_CHANGE_PTIME) md.ptime = pc.ptime;
    if (pc.flags & SDP_CHANGE_BANDWIDTH) md.bandwidth = pc.bandwidth;
    if (pc.flags & SDP_CHANGE_DIRECTION) md.direction = pc.direction;
    if (pc.flags & SDP_CHANGE_PAYLOADS) {
      orv::logPrintf(kMod, ORVLOG_DEBUG, "\nQDSip: ProcSdpMediaAttr() SetCap\n");
      md.payloads = pc.payloads;
      // The event fields are derived anew from the new list, so they end up empty when it has no
      // telephone-event.
      md.telEventPt = 0;
      md.telEventFmtp.clear();
      SipMediaCbk set;
      set.mediaIndex = static_cast<int>(i);
      set.stream = streamOf(c, i);
      set.media = &md;
      for (const SdpPayload& p : md.payloads) {
        if (isTelEvent(p)) {
          md.telEventPt = p.payloadType;
          md.telEventFmtp = p.fmtp;
        } else {
          set.chosen.push_back(p);
        }
      }
      // The stream is told its codecs without the event payload; a list with nothing but events is
      // not passed on.
      if (set.stream && !set.chosen.empty()) cb(c, SIP_CBKMSG_MEDIA_SET_CAP, set);
    }
    if (pc.flags & SDP_CHANGE_PORT) {
      orv::logPrintf(kMod, ORVLOG_DEBUG, "\nQDSip: ProcSdpMediaAttr() SetLocalTransport\n");
      md.port = pc.port;
      // Port 0 disables the media, so RTCP gets 0 as well and the stream is destroyed. A new port
      // 6000 gives RTCP 6001 and is passed to the stream, if there is one.
      md.rtcpPort = pc.port ? static_cast<uint16_t>(pc.port + 1) : 0;
      if (pc.port == 0) {
        destroyStream(c, i);
      } else if (uint32_t st = streamOf(c, i)) {
        SipMediaCbk lt;
        lt.mediaIndex = static_cast<int>(i);
        lt.stream = st;
        lt.media = &md;
        lt.address = md.address.empty() ? s.connection.address : md.address;
        lt.rtpPort = md.port;
        lt.rtcpPort = md.rtcpPort;
        cb(c, SIP_CBKMSG_MEDIA_UPDATE_LOCAL_TRANSPORT, lt);
      }
    }
  }
  // One completion call covers the edits of all lines, made after the last of them.
  if (changed) completed(c);
}
