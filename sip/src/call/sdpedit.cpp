// Descriptions outside plain offer/answer: the instance's capability set (OPTIONS answers and
// the media list of offers) and the SDP editing commands, whose changes wait in each media's
// pendingChange until the description is next sent.
#include <strings.h>

#include <algorithm>

#include "call/sipcall.h"
#include "main/sipclock.h"
#include "main/sipmedia_cb.h"
#include "misc/log/log.h"

namespace {
constexpr int kMod = SIPLOG_MOD_CALL;

uint32_t clockFor(uint8_t type) { return type == SDP_MEDIA_VIDEO ? 90000 : type == SDP_MEDIA_TEXT ? 1000 : 8000; }
}  // namespace

bool SipMediaCapabilitySdp(SipCall* c, SdpSession* out) {
  SipInstance* inst = c->inst;
  if (!inst->capability || inst->capability->media.empty()) return false;
  bool v6 = c->family == 23;
  std::string ip = v6 ? inst->localIp6 : inst->localIp;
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
    md.transport = cm.mediaType == SDP_MEDIA_IMAGE ? SDP_TRANSPORT_UDPTL : SDP_TRANSPORT_RTP_AVP;
    md.port = cm.port;
    md.rtcpPort = cm.port ? static_cast<uint16_t>(cm.port + 1) : 0;
    md.direction = cm.direction;
    for (const SipMediaCapEntry& e : cm.payloads) {
      SdpPayload p;
      p.payloadType = e.payloadType;
      p.encodingName = e.encodingName;
      p.clockRate = e.clockRate ? e.clockRate : clockFor(cm.mediaType);
      p.fmtp = e.fmtp;
      md.payloads.push_back(p);
      if (cm.mediaType == SDP_MEDIA_VIDEO && e.bandwidth && !md.bandwidth) md.bandwidth = e.bandwidth;
    }
    s.media.push_back(md);
  }
  *out = s;
  return true;
}

const SipCapMedia* SipCapabilityFor(SipInstance* inst, uint8_t mediaType) {
  if (!inst->capability) return nullptr;
  for (const SipCapMedia& m : inst->capability->media)
    if (m.mediaType == mediaType) return &m;
  return nullptr;
}

bool SipCapabilityAllows(const SipCapMedia* cm, uint8_t payloadType, const std::string& name) {
  if (!cm || cm->payloads.empty()) return true;
  for (const SipMediaCapEntry& e : cm->payloads) {
    bool match = payloadType < 96 ? e.payloadType == payloadType
                                  : strcasecmp(e.encodingName.c_str(), name.c_str()) == 0;
    if (match) return true;
  }
  return false;
}
