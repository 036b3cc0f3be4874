// Read and write access to call records for the application, under the stack lock.
#include <mutex>

#include "sip/sdp_records.h"
#include "sip/media_callbacks.h"
#include "core/stack_state.h"

// Reads and writes fields of call and instance records that the application names by handle. The
// call accessors hold the recursive stack lock across both the lookup and the copy, and results go
// out by value, so no pointer into a record leaves the lock. The instance setters at the end
// accept a change only while the instance is in state 0.
int SipCallSetTunnel(SipHandle h, uint32_t tunnel) {
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  SipCall* c = SipFindCall(h);
  if (!c) return SIP_ERR_STATE;
  c->tunnel = tunnel;
  // The request transport data holds its own copy of the tunnel, so both change under one hold of
  // the lock.
  c->reqTrans.tunnel = tunnel;
  return SIP_OK;
}

int SipCallGetTunnel(SipHandle h, uint32_t* tunnel) {
  if (!tunnel) return SIP_ERR_BAD_ARG;
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  SipCall* c = SipFindCall(h);
  if (!c) return SIP_ERR_STATE;
  *tunnel = c->tunnel;
  return SIP_OK;
}

int SipCallGetRemoteSdp(SipHandle h, SdpSession* out) {
  if (!out) return SIP_ERR_BAD_ARG;
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  SipCall* c = SipFindCall(h);
  if (!c || !c->remoteSdp) return SIP_ERR_STATE;
  *out = *c->remoteSdp;
  return SIP_OK;
}

int SipCallGetSender(SipHandle h, std::string* ip, uint16_t* port) {
  if (!ip && !port) return SIP_ERR_BAD_ARG;
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  SipCall* c = SipFindCall(h);
  // An empty source address counts as no sender yet, and then neither output is written.
  if (!c || c->rxSource.destIp.empty()) return SIP_ERR_STATE;
  if (ip) *ip = c->rxSource.destIp;
  if (port) *port = c->rxSource.destPort;
  return SIP_OK;
}

int SipCallGetRemoteUser(SipHandle h, std::string* user) {
  if (!user) return SIP_ERR_BAD_ARG;
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  SipCall* c = SipFindCall(h);
  if (!c) return SIP_ERR_STATE;
  *user = c->remoteParty.uri.user;
  return SIP_OK;
}

int SipInstanceSetCapability(uint32_t h, const SipCapabilitySet& caps) {
  SipInstance* inst = SipFindInstance(h);
  if (!inst || inst->state != 0 || caps.kind != kSipCapKindMedia) return SIP_ERR_STATE;
  SipCapabilitySet copy = caps;
  // Trims the copy, so the caller's set stays as passed and each medium keeps at most
  // kSipMaxCapEntries payloads.
  for (SipCapMedia& m : copy.media)
    if (m.payloads.size() > kSipMaxCapEntries) m.payloads.resize(kSipMaxCapEntries);
  inst->capability = std::move(copy);
  return SIP_OK;
}

int SipInstanceSetAcceptTypeFn(SipHandle h, SipAcceptTypeFn fn) {
  SipInstance* inst = SipFindInstance(h);
  if (!inst || inst->state != 0) return SIP_ERR_STATE;
  inst->acceptTypeFn = fn;
  return SIP_OK;
}
