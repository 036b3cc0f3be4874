// Descriptions outside plain offer/answer: the instance's capability set (OPTIONS answers and
// the media list of offers) and the SDP editing commands, whose changes wait in each media's
// pendingChange until the description is next sent.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>

#include "call/sipcall.h"
#include "misc/clock/sipclock.h"
#include "sip/media_callbacks.h"
#include "sip/sdp_edit.h"
#include "platform/log.h"

namespace {
constexpr int kMod = ORVLOG_MOD_CALL;

// Clock rate used when a capability entry gives none. Types other than video and text get 8000,
// the usual telephone audio rate.
uint32_t clockFor(uint8_t type) { return type == SDP_MEDIA_VIDEO ? 90000 : type == SDP_MEDIA_TEXT ? 1000 : 8000; }
}  // namespace

// Builds a fresh description from the instance's capability set. It is assembled locally and
// copied to out at the end, so out is untouched when false is returned for a missing or empty set.
bool SipMediaCapabilitySdp(SipCall* c, SdpSession* out) {
  SipInstance* inst = c->inst;
  if (!inst->capability || inst->capability->media.empty()) return false;
  bool v6 = c->family == 23;
  std::string ip = v6 ? inst->localIp6 : inst->localIp;
  // Outside a tunnel the application may supply a public address, which then replaces the local
  // one in both the origin and the connection line.
  if (!c->tunnel) {
    SipNatInfo nat;
    if (SipInstCallback(inst, c, SIP_CBKMSG_NAT_INFO, &nat) == 0 && !nat.ip.empty()) ip = nat.ip;
  }
  SdpSession s;
  s.origin.user = inst->userName.empty() ? "-" : inst->userName;
  s.origin.sessionId = SipNowMs();
  s.origin.addrType = v6 ? "IP6" : "IP4";
  s.origin.address = ip;
  s.connection.addrType = s.origin.addrType;
  s.connection.address = ip;
  for (const SipCapMedia& cm : inst->capability->media) {
    SdpMedia md;
    md.mediaType = cm.mediaType;
    // Image media is fax over UDPTL, while everything else is described as plain RTP.
    md.transport = cm.mediaType == SDP_MEDIA_IMAGE ? SDP_TRANSPORT_UDPTL : SDP_TRANSPORT_RTP_AVP;
    md.port = cm.port;
    // RTCP takes the port after RTP, so 5004 gives 5005. A port of 0 means the media is not in
    // use, and it must stay 0 for RTCP as well.
    md.rtcpPort = cm.port ? static_cast<uint16_t>(cm.port + 1) : 0;
    md.direction = cm.direction;
    for (const SipMediaCapEntry& e : cm.payloads) {
      SdpPayload p;
      p.payloadType = e.payloadType;
      p.encodingName = e.encodingName;
      p.clockRate = e.clockRate ? e.clockRate : clockFor(cm.mediaType);
      p.fmtp = e.fmtp;
      md.payloads.push_back(p);
      // A video line has one bandwidth for all its payloads, and the first entry with a non-zero
      // value sets it.
      if (cm.mediaType == SDP_MEDIA_VIDEO && e.bandwidth && !md.bandwidth) md.bandwidth = e.bandwidth;
    }
    s.media.push_back(md);
  }
  *out = s;
  return true;
}

// Returns the first entry of the given type, or null when there is none. The pointer leads into
// the instance's own capability list, so it must not be kept across a change of that list.
const SipCapMedia* SipCapabilityFor(SipInstance* inst, uint8_t mediaType) {
  if (!inst->capability) return nullptr;
  for (const SipCapMedia& m : inst->capability->media)
    if (m.mediaType == mediaType) return &m;
  return nullptr;
}

bool SipCapabilityAllows(const SipCapMedia* cm, uint8_t payloadType, const std::string& name) {
  // No entry or an empty payload list means no restriction, so everything is allowed. This lets
  // callers pass the result of SipCapabilityFor without a null check.
  if (!cm || cm->payloads.empty()) return true;
  for (const SipMediaCapEntry& e : cm->payloads) {
    // Numbers below 96 are matched by the number itself. From 96 up the number is chosen per
    // session, so the name decides: "telephone-event" sent as 101 matches an entry that lists it
    // as 96.
    bool match = payloadType < 96 ? e.payloadType == payloadType
                                  : strcasecmp(e.encodingName.c_str(), name.c_str()) == 0;
    if (match) return true;
  }
  return false;
}

// ---- SDP editing commands (worker) ----

namespace {

// Accepts literal IPv4 and IPv6 addresses only. Host names and the empty string fail, and nothing
// is looked up.
bool numericAddress(const std::string& a) {
  unsigned char buf[16];
  return inet_pton(AF_INET, a.c_str(), buf) == 1 || inet_pton(AF_INET6, a.c_str(), buf) == 1;
}

// Besides the log name, this table defines which messages are editing commands: SipIsSdpEditMsg
// tests for a non-null result. A new command must be added here as well as in SipMsgSdpEdit.
const char* editName(uint32_t id) {
  switch (id) {
    case SIP_QMSG_SDP_MEDIA_DIRECTION: return "SipMsgSdpMediaDirection()";
    case SIP_QMSG_SDP_SESS_CLINE: return "SipMsgSdpSessCLine()";
    case SIP_QMSG_SDP_MEDIA_CLINE: return "SipMsgSdpMediaCLine()";
    case SIP_QMSG_SDP_MEDIA_PORT: return "SipMsgSdpMediaPort()";
    case SIP_QMSG_SDP_MEDIA_PT: return "SipMsgSdpMediaPT()";
    case SIP_QMSG_SDP_MEDIA_PTIME: return "SipMsgSdpMediaPTime()";
    case SIP_QMSG_SDP_MEDIA_BANDWIDTH: return "SipMsgSdpMediaBandWidth()";
    case SIP_QMSG_SDP_MEDIA_MAXPRATE: return "SipMsgSdpMediaMaxPRate()";
    case SIP_QMSG_SDP_REMOVE_MEDIA: return "SipMsgSdpRemoveMedia()";
    case SIP_QMSG_SDP_ADD_MEDIA: return "SipMsgSdpAddMedia()";
    default: return nullptr;
  }
}

bool validDirection(int d) {
  return d == SDP_DIR_SENDRECV || d == SDP_DIR_SENDONLY || d == SDP_DIR_RECVONLY || d == SDP_DIR_INACTIVE;
}
}  // namespace

bool SipIsSdpEditMsg(uint32_t id) { return editName(id) != nullptr; }

// Applies one editing command to the local description. The id must have passed SipIsSdpEditMsg,
// as the name is logged unchecked. Connection lines and the packet rate are written at once; port,
// payloads, packet time, bandwidth and direction wait in pendingChange. No command here sends
// anything.
int SipMsgSdpEdit(SipCall* c, uint32_t id, SipCmdPayload* p) {
  const char* name = editName(id);
  orv::logPrintf(kMod, ORVLOG_DEBUG, "%s - received CCAPI in call state %s", name, SipCallStateName(c->state));
  bool live = c->state != SIP_TERMINATING && c->state != SIP_DISCONNECTING;
  if (!c->localSdp || !live || !p) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! %s wrong call state\n", name);
    return -7;
  }
  SdpSession& s = *c->localSdp;
  // The session address and the adding of media concern no existing media line, so they are
  // handled before the index check below.
  if (id == SIP_QMSG_SDP_SESS_CLINE) {
    if (!numericAddress(p->text)) return -7;
    s.connection.address = p->text;
    // A colon occurs in IPv6 literals but not in IPv4 ones, and numericAddress has already
    // excluded other text.
    s.connection.addrType = p->text.find(':') == std::string::npos ? "IP4" : "IP6";
    return 0;
  }
  if (id == SIP_QMSG_SDP_ADD_MEDIA) {
    if ((p->mediaType != SDP_MEDIA_AUDIO && p->mediaType != SDP_MEDIA_VIDEO) || !validDirection(p->direction))
      return -7;
    // Passing the current number of media as the index asks for a new line at the end, so existing
    // lines keep their positions.
    return SipMediaAddLocal(c, s.media.size(), p->mediaType, p->direction) == 0 ? 0 : -7;
  }
  if (p->number >= s.media.size()) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! %s no media %u\n", name, p->number);
    return -7;
  }
  SdpMedia& md = s.media[p->number];
  SdpPendingChange& pc = md.pendingChange;
  switch (id) {
    case SIP_QMSG_SDP_MEDIA_CLINE:
      // Unlike the session address, a media address may be empty, which clears the one set for
      // this line.
      if (!p->text.empty() && !numericAddress(p->text)) return -7;
      md.address = p->text;
      md.addrType = p->text.find(':') == std::string::npos ? "IP4" : "IP6";
      return 0;
    case SIP_QMSG_SDP_MEDIA_PORT:
    case SIP_QMSG_SDP_REMOVE_MEDIA:
      // Removing media is a change to port 0, the SDP way to switch a stream off. The line itself
      // stays, because offer and answer match media by position.
      pc.flags |= SDP_CHANGE_PORT;
      pc.port = id == SIP_QMSG_SDP_MEDIA_PORT ? p->port : 0;
      return 0;
    case SIP_QMSG_SDP_MEDIA_PT:
      if (p->payloads.empty() || p->payloads.size() > 255) return -7;
      // Payload types have seven bits, hence the limit of 127. Types from 96 up have no fixed
      // meaning and must bring a name. One bad entry refuses the whole list before anything is
      // changed.
      for (const SdpPayload& pl : p->payloads)
        if (pl.payloadType > 127 || (pl.payloadType >= 96 && pl.encodingName.empty())) return -7;
      pc.flags |= SDP_CHANGE_PAYLOADS;
      pc.payloads = p->payloads;
      return 0;
    case SIP_QMSG_SDP_MEDIA_PTIME:
      if (p->number2 > 255) return -7;
      pc.flags |= SDP_CHANGE_PTIME;
      pc.ptime = static_cast<uint8_t>(p->number2);
      return 0;
    case SIP_QMSG_SDP_MEDIA_BANDWIDTH:
      pc.flags |= SDP_CHANGE_BANDWIDTH;
      pc.bandwidth = p->bandwidth;
      return 0;
    case SIP_QMSG_SDP_MEDIA_MAXPRATE:
      if (md.mediaType != SDP_MEDIA_VIDEO) return -7;
      // The packet rate travels in the payload's bandwidth field, where SipCallSdpMediaMaxPRate
      // puts it.
      md.maxprate = p->bandwidth;
      return 0;
    case SIP_QMSG_SDP_MEDIA_DIRECTION:
      if (!validDirection(p->direction)) return -7;
      pc.flags |= SDP_CHANGE_DIRECTION;
      pc.direction = p->direction;
      return 0;
    default:
      return -9;
  }
}

// Changes a media line of a connected call between audio and video and offers the result with a
// re-INVITE. The line keeps its index and its direction.
int SipMsgChangeStream(SipCall* c, SipCmdPayload* p) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipMsgChangeStream() - received CCAPI in call state %s", SipCallStateName(c->state));
  if (c->state != SIP_CONNECTED || !c->localSdp || !p || p->number >= c->localSdp->media.size()) return -7;
  if (p->mediaType != SDP_MEDIA_AUDIO && p->mediaType != SDP_MEDIA_VIDEO) return -7;
  SdpMedia& old = c->localSdp->media[p->number];
  orv::logPrintf(kMod, ORVLOG_INFO, "SipMsgChangeStream() from %d to %d\n", old.mediaType, p->mediaType);
  // The direction is copied before SipMediaAddLocal runs, because that call works on the same
  // index and the reference should not be relied on afterwards.
  uint8_t dir = old.direction;
  if (SipMediaAddLocal(c, p->number, p->mediaType, dir) != 0) return -7;
  int rc = SipMsgReinvite(c);
  // The application hears of the change only if the re-INVITE has really started. The stream
  // handle is 0 when the call has no stream at this index.
  if (rc == 0 && c->state == SIP_REINVITING) {
    SipMediaCbk info;
    info.mediaIndex = static_cast<int>(p->number);
    info.mediaType = p->mediaType;
    info.stream = p->number < c->streams.size() ? c->streams[p->number] : 0;
    SipInstCallback(c->inst, c, SIP_CBKMSG_STREAM_CHANGED, &info);
  }
  return rc;
}

// Adds a fax line to a connected call and sends a re-INVITE. If an image line with a non-zero port
// exists, fax is already in use and 0 is returned without a new offer. Lines with port 0 are
// switched off and do not count.
int SipMsgDetectFax(SipCall* c) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipMsgDetectFax() - received CCAPI in call state %s", SipCallStateName(c->state));
  if (c->state != SIP_CONNECTED || !c->localSdp) return -7;
  for (const SdpMedia& m : c->localSdp->media)
    if (m.mediaType == SDP_MEDIA_IMAGE && m.port != 0) {
      orv::logPrintf(kMod, ORVLOG_INFO, "SipMsgDetectFax() - T38 already used\n");
      return 0;
    }
  if (SipMediaAddLocal(c, c->localSdp->media.size(), SDP_MEDIA_IMAGE, SDP_DIR_SENDRECV) != 0) return -7;
  return SipMsgReinvite(c);
}

// ---- API ----

namespace {
// Common end of the calls that address one media line. A negative index is refused here, and the
// payload must be freed because it was not posted. The upper limit is checked by the worker, which
// knows the description.
int postEdit(uint32_t id, SipHandle inst, SipHandle call, int media, SipCmdPayload* p) {
  if (media < 0) {
    delete p;
    return -7;
  }
  p->number = static_cast<uint32_t>(media);
  return SipPost(id, inst, call, p);
}
}  // namespace

int SipCallSdpSessCLine(SipHandle inst, SipHandle call, const char* address) {
  auto* p = new SipCmdPayload;
  // A null address becomes empty text. The worker refuses that for the session line, whereas for a
  // media line it clears the address.
  p->text = address ? address : "";
  return SipPost(SIP_QMSG_SDP_SESS_CLINE, inst, call, p);
}
int SipCallSdpMediaCLine(SipHandle inst, SipHandle call, int media, const char* address) {
  auto* p = new SipCmdPayload;
  p->text = address ? address : "";
  return postEdit(SIP_QMSG_SDP_MEDIA_CLINE, inst, call, media, p);
}
int SipCallSdpMediaPort(SipHandle inst, SipHandle call, int media, uint16_t port) {
  auto* p = new SipCmdPayload;
  p->port = port;
  return postEdit(SIP_QMSG_SDP_MEDIA_PORT, inst, call, media, p);
}
int SipCallSdpMediaPT(SipHandle inst, SipHandle call, int media, const std::vector<SdpPayload>& payloads) {
  auto* p = new SipCmdPayload;
  p->payloads = payloads;
  return postEdit(SIP_QMSG_SDP_MEDIA_PT, inst, call, media, p);
}
int SipCallSdpMediaPTime(SipHandle inst, SipHandle call, int media, int ptime) {
  // Checked before the payload is allocated, so this early return has nothing to free. The limit
  // of 255 matches the eight-bit field that receives the value.
  if (ptime < 0 || ptime > 255) return -7;
  auto* p = new SipCmdPayload;
  p->number2 = static_cast<uint32_t>(ptime);
  return postEdit(SIP_QMSG_SDP_MEDIA_PTIME, inst, call, media, p);
}
int SipCallSdpMediaBandWidth(SipHandle inst, SipHandle call, int media, uint32_t bitsPerSecond) {
  auto* p = new SipCmdPayload;
  p->bandwidth = bitsPerSecond;
  return postEdit(SIP_QMSG_SDP_MEDIA_BANDWIDTH, inst, call, media, p);
}
int SipCallSdpMediaMaxPRate(SipHandle inst, SipHandle call, int media, uint32_t packetsPerSecond) {
  auto* p = new SipCmdPayload;
  p->bandwidth = packetsPerSecond;
  return postEdit(SIP_QMSG_SDP_MEDIA_MAXPRATE, inst, call, media, p);
}
int SipCallSdpMediaDirection(SipHandle inst, SipHandle call, int media, int direction) {
  if (!validDirection(direction)) return -7;
  auto* p = new SipCmdPayload;
  p->direction = static_cast<uint8_t>(direction);
  return postEdit(SIP_QMSG_SDP_MEDIA_DIRECTION, inst, call, media, p);
}
int SipCallSdpRemoveMedia(SipHandle inst, SipHandle call, int media) {
  // Sends an otherwise empty payload, since the index that postEdit fills in is all the worker
  // needs.
  return postEdit(SIP_QMSG_SDP_REMOVE_MEDIA, inst, call, media, new SipCmdPayload);
}
int SipCallSdpAddMedia(SipHandle inst, SipHandle call, int mediaType, int direction) {
  // The worker repeats this check. Testing here gives the caller the error directly, and before
  // the values are narrowed to eight bits, where 256 would turn into 0.
  if ((mediaType != SDP_MEDIA_AUDIO && mediaType != SDP_MEDIA_VIDEO) || !validDirection(direction)) return -7;
  auto* p = new SipCmdPayload;
  p->mediaType = static_cast<uint8_t>(mediaType);
  p->direction = static_cast<uint8_t>(direction);
  return SipPost(SIP_QMSG_SDP_ADD_MEDIA, inst, call, p);
}
int SipCallChangeStream(SipHandle inst, SipHandle call, int media, int mediaType) {
  if (mediaType != SDP_MEDIA_AUDIO && mediaType != SDP_MEDIA_VIDEO) return -7;
  auto* p = new SipCmdPayload;
  p->mediaType = static_cast<uint8_t>(mediaType);
  return postEdit(SIP_QMSG_CALL_CHANGE_STREAM, inst, call, media, p);
}
int SipCallDetectFax(SipHandle inst, SipHandle call) { return SipPost(SIP_QMSG_CALL_DETECT_FAX, inst, call, nullptr); }
