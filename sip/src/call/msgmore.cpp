// Further application commands: requests inside and outside a dialog, responses to an INVITE
// still being decided, UPDATE, subscriptions in a dialog, and forwarding.
#include <strings.h>

#include "call/sipcall.h"
#include "misc/clock/sipclock.h"
#include "platform/log.h"

namespace {
constexpr int kMod = ORVLOG_MOD_CALL;
constexpr int kApi = ORVLOG_MOD_API;

void logCmd(const char* name, SipCall* c) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "%s - received CCAPI in call state %s", name, SipCallStateName(c->state));
}

// Methods the generic request commands may send; the others have commands of their own.
uint8_t plainMethod(const std::string& name) {
  // A recognised method that isn't one of these three, such as INVITE or BYE, is turned into
  // SIP_METHOD_UNKNOWN too, so callers need a single test to refuse it.
  uint8_t m = SipMethodFromName(name.c_str(), name.size());
  return (m == SIP_INFO || m == SIP_MESSAGE || m == SIP_OPTIONS) ? m : static_cast<uint8_t>(SIP_METHOD_UNKNOWN);
}

int sendPlainRequest(SipCall* c, SipCmdPayload* p) {
  uint8_t method = plainMethod(p->method);
  // The API functions make the same check before posting; repeating it here keeps the rule for
  // anything that reaches the queue another way. Past this point the result is that of
  // SipCallSendPkt, where 0 means sent.
  if (method == SIP_METHOD_UNKNOWN) return -7;
  SipMessage m = SipBuildRequest(c, method);
  if (!p->text.empty()) SipAddTextBody(m, p->text, p->contentType);
  return SipCallSendPkt(c, m);
}

// Accepts only a sip or sips URI with a host, because the target ends up in the Contact of a 302.
// `out` may be null when the caller only wants the check, and it is written only on success.
bool parseTarget(const std::string& text, SipUri* out) {
  SipUri u;
  if (text.empty() || SipParseUri(text.data(), text.size(), u) != 0) return false;
  if (u.scheme != "sip" && u.scheme != "sips") return false;
  if (u.host.empty()) return false;
  if (out) *out = u;
  return true;
}

int redirect(SipCall* c, const SipMessage& invite, const SipUri& target) {
  SipMessage r = SipBuildResponse(c, 302, nullptr, invite);
  SipContact ct;
  ct.addr.uri = target;
  // Assigning the whole list, rather than appending, leaves the target as the one Contact, so the
  // caller has nowhere else to retry.
  r.contact = {ct};
  return SipCallSendPkt(c, r);
}
}  // namespace

int SipMsgMidCallReq(SipCall* c, SipCmdPayload* p) {
  logCmd("SipMsgMidCallReq()", c);
  if (c->state != SIP_CONNECTED || !p) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipMsgMidCallReq() wrong call state\n");
    return -7;
  }
  // Whatever the reason a send fails, the command reports -7.
  return sendPlainRequest(c, p) == 0 ? 0 : -7;
}

int SipMsgRequest(SipCall* c, SipCmdPayload* p) {
  logCmd("SipMsgRequest()", c);
  if (!p || c->state == SIP_TERMINATING || plainMethod(p->method) == SIP_METHOD_UNKNOWN) return -7;
  // An empty Call-ID marks a record that SipCallRequest has just constructed. Only then are the
  // payload's user, host and port used; an existing call keeps its own destination.
  bool fresh = c->callId.empty();
  if (fresh) {
    SipCallSetupOutgoing(c, p->user, p->host, p->port);
    c->shortLived = true;
  }
  if (sendPlainRequest(c, p) != 0) {
    // Only the record made for this one request is ended, with a local 597 for the application. A
    // failed send in an existing call leaves that call as it was.
    if (fresh) {
      SipReject(c, 597, "SIP/2.0 597 check network");
      SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    }
    return 0;
  }
  return 0;
}

int SipMsgRespond(SipCall* c, SipCmdPayload* p) {
  logCmd("SipMsgRespond()", c);
  if (c->state != SIP_INCOMING || !c->rxInvite || !p) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipMsgRespond() wrong call state\n");
    return -7;
  }
  int code = static_cast<int>(p->number);
  // Leaves 101 to 199 and 300 to 699: 183 and 486 pass, while 100 and 200 are refused. A 2xx would
  // accept the call, which this command doesn't do.
  if (code <= 100 || code >= 700 || code / 100 == 2) return -7;
  std::string reason = p->reason.substr(0, 80);
  // A CR or LF in the reason would end the status line early and turn the rest into headers, so
  // control characters become spaces.
  for (char& ch : reason)
    if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
  // Points into `reason`, which therefore has to stay alive and unchanged until the response is
  // sent.
  const char* phrase = reason.empty() ? nullptr : reason.c_str();
  if (code < 200) {
    SipRspExtra ex;
    if (c->reliable && c->offerState == 2) ex.sdp = SipMediaForSend(c);
    // A provisional response that can't be sent ends the call; the command itself still counts as
    // handled and returns 0.
    if (SipSendResponse(c, static_cast<unsigned>(code), phrase, *c->rxInvite, ex) != 0)
      SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return 0;
  }
  // A final response ends the call whether or not it could be sent, so its media is stopped first.
  SipMediaStop(c);
  SipSendResponse(c, static_cast<unsigned>(code), phrase, *c->rxInvite);
  SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
  return 0;
}

int SipMsgUpdate(SipCall* c) {
  logCmd("SipMsgUpdate()", c);
  // On the calling side an early dialog exists only once the peer has answered with a tag; before
  // that there is nothing an UPDATE could be addressed to. An incoming call needs no such test.
  bool early = (c->state == SIP_INVITING && !c->remoteParty.tag.empty()) || c->state == SIP_INCOMING;
  if (c->state != SIP_CONNECTED && !early) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipMsgUpdate() wrong call state\n");
    return -7;
  }
  if (!c->localSdp || (c->state == SIP_INVITING && c->offerState == 1 && !c->remoteSdp)) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "%s(%d) : !! Update Req can't issue initial offer\n", __FILE__, __LINE__);
    return -7;
  }
  // Only one offer may be open at a time. The value 1 set below blocks a second UPDATE until
  // offerState is back at 0.
  if (c->offerState != 0) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "%s(%d) : !! Pls follow Offer/Answer model.\n", __FILE__, __LINE__);
    return -7;
  }
  SipMessage m = SipBuildRequest(c, SIP_UPDATE);
  m.sdp = *SipMediaForSend(c);
  if (SipCallSendPkt(c, m) != 0) return -7;
  // Set only after a successful send, so a failed UPDATE leaves no offer open and the command can
  // be repeated.
  c->offerState = 1;
  return 0;
}

int SipMsgPlaceSubscribeEx(SipCall* c, SipCmdPayload* p) {
  logCmd("SipMsgPlaceSubscribeEx()", c);
  // A subscription inside a dialog needs a call that already has a Call-ID and isn't being torn
  // down; the rest is the ordinary subscribe command.
  if (c->callId.empty() || c->state == SIP_TERMINATING || c->state == SIP_DISCONNECTING || !p) return -7;
  return SipMsgPlaceSubscribe(c, p);
}

int SipMsgForward(SipCall* c, SipCmdPayload* p) {
  logCmd("SipMsgForward()", c);
  SipUri target;
  // The target is parsed again here because the payload carries it as text. A target that doesn't
  // parse takes the same path, and gets the same log line, as a wrong state.
  if (c->state != SIP_INCOMING || !c->rxInvite || !p || !parseTarget(p->text, &target)) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipMsgForward() wrong call state\n");
    return -7;
  }
  SipMediaStop(c);
  redirect(c, *c->rxInvite, target);
  SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
  return 0;
}

// Returns true when the INVITE has been answered here and the call is terminating, and false when
// no usable target is set and the INVITE still needs normal handling.
bool SipForwardIncoming(SipCall* c, const SipMessage& invite) {
  SipUri target;
  if (c->inst->forwardTarget.empty() || !parseTarget(c->inst->forwardTarget, &target)) return false;
  const SipUri* from = invite.from ? &invite.from->uri : nullptr;
  // A call that comes from the forward target itself would be redirected straight back to its
  // caller, so it gets 486 instead. The user part is compared exactly, the host without regard to
  // case.
  bool fromTarget = from && from->user == target.user && strcasecmp(from->host.c_str(), target.host.c_str()) == 0;
  if (fromTarget) SipSendResponse(c, 486, nullptr, invite);
  else redirect(c, invite, target);
  SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
  return true;
}

int SipProcessMoreMsgs(SipCall* c, const SipQueueMessage& m, SipCmdPayload* p) {
  uint32_t id = m.word[0];
  // The SDP edit commands share one handler that needs the id, so they are picked out before the
  // switch.
  if (SipIsSdpEditMsg(id)) return SipMsgSdpEdit(c, id, p);
  switch (id) {
    case SIP_QMSG_CALL_CHANGE_STREAM: return SipMsgChangeStream(c, p);
    case SIP_QMSG_CALL_DETECT_FAX: return SipMsgDetectFax(c);
    case SIP_QMSG_CALL_MIDCALL_REQ: return SipMsgMidCallReq(c, p);
    case SIP_QMSG_CALL_REQUEST: return SipMsgRequest(c, p);
    case SIP_QMSG_CALL_RESPONSE: return SipMsgRespond(c, p);
    case SIP_QMSG_CALL_UPDATE: return SipMsgUpdate(c);
    case SIP_QMSG_SUBS_PLACE_EX: return SipMsgPlaceSubscribeEx(c, p);
    case SIP_QMSG_CALL_FORWARD: return SipMsgForward(c, p);
    case SIP_QMSG_CALL_PUBLISH: return SipMsgPublish(c, p);
    case SIP_QMSG_CALL_PUBLISH_MODIFY: return SipMsgPublishModify(c, p);
    case SIP_QMSG_CALL_PUBLISH_REMOVE: return SipMsgPublishRemove(c);
    case SIP_QMSG_CALL_PLACE_XFERED: return SipMsgPlaceXfered(c, p);
    // The two OK messages share a handler and differ only in the status code they hand it, 180 or
    // 200.
    case SIP_QMSG_CALL_XFERED_OK1: return SipMsgXferedOk(c, 180);
    case SIP_QMSG_CALL_XFERED_OK2: return SipMsgXferedOk(c, 200);
    case SIP_QMSG_CALL_XFERED_FAIL: return SipMsgXferedFail(c, p);
    default: return -9;
  }
}

// ---- API ----

int SipCallMidCallRequest(SipHandle inst, SipHandle call, const char* method, const char* body,
                          const char* contentType) {
  if (!method || plainMethod(method) == SIP_METHOD_UNKNOWN) return -7;
  auto* p = new SipCmdPayload;
  p->method = method;
  p->text = body ? body : "";
  p->contentType = contentType ? contentType : "text/plain";
  return SipPost(SIP_QMSG_CALL_MIDCALL_REQ, inst, call, p);
}

int SipCallRequest(SipHandle instH, SipHandle* call, const char* method, const char* user,
                   const char* host, uint16_t port, const char* body, const char* contentType) {
  if (!call || !method || plainMethod(method) == SIP_METHOD_UNKNOWN) return -7;
  auto* p = new SipCmdPayload;
  p->method = method;
  p->text = body ? body : "";
  p->contentType = contentType ? contentType : "text/plain";
  // With a handle given, the request goes into that call, and user, host and port are ignored.
  // Zero asks for a new record below.
  if (*call != 0) return SipPost(SIP_QMSG_CALL_REQUEST, instH, *call, p);
  SipInstance* inst = SipFindInstance(instH);
  std::string ip;
  // Resolving here lets a bad host be reported at once to the caller. The address found is
  // dropped; the payload carries the host as given.
  if (!inst || !host || SipResolveHost(host, 2, &ip) != 0) {
    orv::logPrintf(kApi, ORVLOG_ERR, "SipCallRequest() - error host %s\n", host ? host : "");
    delete p;
    return inst ? -7 : -11;
  }
  p->user = user ? user : "";
  p->host = host;
  p->port = port;
  p->newRecord = true;
  SipCall* c = SipCallConstruct(inst);
  *call = c->handle;
  int rc = SipPost(SIP_QMSG_CALL_REQUEST, instH, c->handle, p);
  if (rc != 0) {
    // The worker will get no message for this record, so it is destroyed here and the caller's
    // handle goes back to zero.
    SipCallDestruct(c);
    *call = 0;
  }
  return rc;
}

int SipCallRespond(SipHandle inst, SipHandle call, int code, const char* reason) {
  if (code <= 100 || code >= 700 || code / 100 == 2) return -7;
  auto* p = new SipCmdPayload;
  p->number = static_cast<uint32_t>(code);
  p->reason = reason ? reason : "";
  return SipPost(SIP_QMSG_CALL_RESPONSE, inst, call, p);
}

int SipCallUpdate(SipHandle inst, SipHandle call) { return SipPost(SIP_QMSG_CALL_UPDATE, inst, call, nullptr); }

int SipCallForward(SipHandle inst, SipHandle call, const char* target) {
  if (!target || !parseTarget(target, nullptr)) return -7;
  auto* p = new SipCmdPayload;
  p->text = target;
  return SipPost(SIP_QMSG_CALL_FORWARD, inst, call, p);
}

int SipInstanceSetForward(SipHandle inst, const char* target) {
  std::string t = target ? target : "";
  // A null or empty target passes unchecked because it switches forwarding off: SipForwardIncoming
  // returns false on an empty one.
  if (!t.empty() && !parseTarget(t, nullptr)) return -7;
  if (!SipFindInstance(inst)) return -11;
  auto* p = new SipCmdPayload;
  p->text = t;
  return SipPost(SIP_QMSG_INST_FORWARD, inst, 0, p);
}

int SipCallSubscribeInDialog(SipHandle inst, SipHandle call, SipHandle* subscription,
                             const SipSubscribeParams& params) {
  if (!subscription || call == 0) return -7;
  auto* p = new SipCmdPayload;
  p->subs = params;
  // The handle is chosen before posting, so the application holds it before the worker handles the
  // command.
  p->subscription = SipNewSubscriptionHandle();
  *subscription = p->subscription;
  return SipPost(SIP_QMSG_SUBS_PLACE_EX, inst, call, p);
}
