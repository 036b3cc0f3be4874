// Application commands: the call-level API functions (application threads: they construct the
// call record and post) and their handlers on the worker (SipMsg*).
#include <algorithm>

#include "call/sipcall.h"
#include "misc/clock/sipclock.h"
#include "platform/log.h"

namespace {
constexpr int kMod = ORVLOG_MOD_CALL;
constexpr int kApi = ORVLOG_MOD_API;

void logCmd(const char* name, SipCall* c) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "%s - received CCAPI in call state %s", name, SipCallStateName(c->state));
}

// The configured domain wins over the local address, both in the local party and in a generated
// Call-ID.
std::string localHostOf(SipInstance* inst) {
  if (!inst->domainName.empty()) return inst->domainName;
  return inst->localIp;
}

// Fills the parties, request URI, Call-ID and tag of a new outgoing call.
void setupOutgoing(SipCall* c, const std::string& user, const std::string& host, uint16_t port) {
  SipInstance* inst = c->inst;
  c->requestUri = SipUri{};
  c->requestUri.scheme = "sip";
  c->requestUri.user = user;
  c->requestUri.host = host;
  c->requestUri.port = port;
  c->remoteParty = SipNameAddr{};
  c->remoteParty.uri = c->requestUri;
  // The port stays only in the request URI, so the remote party names the user and host alone.
  c->remoteParty.uri.port = 0;
  c->localParty = SipNameAddr{};
  c->localParty.displayName = inst->displayName;
  c->localParty.quoted = !inst->displayName.empty();
  c->localParty.uri.scheme = "sip";
  c->localParty.uri.user = inst->userName;
  c->localParty.uri.host = localHostOf(inst);
  c->localParty.tag = SipGenTag();
  // A Call-ID set earlier is kept; only an empty one is generated.
  if (c->callId.empty()) c->callId = SipGenCallId(localHostOf(inst));
  if (c->localCseq == 0) c->localCseq = 0;
  SipCallUpdReqTransInfo(c, host, port, inst->useTcp ? TRANS_TCP : TRANS_UDP, "");
}

SipHeader tokens(SipHdrId id, std::initializer_list<const char*> list) {
  SipHeader h;
  h.id = id;
  SipTokenList t;
  for (const char* s : list) t.push_back(s);
  h.value = t;
  return h;
}

// Splits the type at the first slash: "text/html" gives text and html, "text" alone gives text and
// plain, and an empty string means text/plain. Anything after the slash, parameters included,
// lands in the subtype.
void addTextBody(SipMessage& m, const std::string& text, const std::string& contentType) {
  m.textBody = text;
  SipHeader& ct = SipAddHeader(m, SIP_HDR_CONTENT_TYPE);
  SipContentType t;
  std::string type = contentType.empty() ? "text/plain" : contentType;
  auto slash = type.find('/');
  t.type = type.substr(0, slash);
  t.subtype = slash == std::string::npos ? "plain" : type.substr(slash + 1);
  ct.value = t;
}

// Builds both the first INVITE and each re-INVITE from the record's current media. Returns 0 when
// sent; changing the call state is left to the caller.
int sendInvite(SipCall* c) {
  SipMessage inv = SipBuildRequest(c, SIP_INVITE);
  inv.headers.push_back(tokens(SIP_HDR_SUPPORTED, {"timer"}));
  // Supported must still be the last header at this point, since the option is added through
  // back(). A header of another value type in between would make std::get throw.
  if (g_sip.prackEnabled) std::get<SipTokenList>(inv.headers.back().value).push_back("100rel");
  inv.headers.push_back(tokens(SIP_HDR_ALLOW, {"INVITE", "ACK", "CANCEL", "BYE", "REFER", "UPDATE",
                                               "INFO", "MESSAGE", "OPTIONS", "SUBSCRIBE", "NOTIFY"}));
  if (g_sip.inviteExpires) {
    SipHeader& e = SipAddHeader(inv, SIP_HDR_EXPIRES);
    e.value = static_cast<uint32_t>(g_sip.inviteExpires);
  }
  if (g_sip.sessionExpires) {
    SipHeader& se = SipAddHeader(inv, SIP_HDR_SESSION_EXPIRES);
    se.value = SipSessionExpires{g_sip.sessionExpires, SIP_REFRESHER_NONE};
  }
  for (const SipHeader& h : c->inviteExtraHeaders) inv.headers.push_back(h);
  // With local media, our SDP is the offer and offerState 1 marks it as open. Without it, the peer
  // has to make the offer in its 2xx, so our answer must travel in the ACK.
  if (const SdpSession* sdp = SipMediaForSend(c)) {
    inv.sdp = *sdp;
    c->offerState = 1;
  } else {
    c->answerInAck = true;
  }
  return SipCallSendPkt(c, inv);
}
}  // namespace

// ---- handlers ----

int SipMsgPlace(SipCall* c, SipCmdPayload* p) {
  logCmd("SipMsgPlace()", c);
  // Only an idle record may start a call, so a repeated command does not send a second INVITE.
  if (c->state != SIP_IDLE || !p) return 0;
  setupOutgoing(c, p->user, p->host, p->port);
  int rc = 0;
  if (!g_sip.config.inviteWithoutSdp) rc = SipMediaBuildOffer(c);
  if (rc == 0) rc = sendInvite(c);
  // A failed offer or send reaches the application through SipReject. The handler still returns 0,
  // because the command itself has been dealt with.
  if (rc != 0) {
    SipReject(c, 597, "SIP/2.0 597 check network");
    SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return 0;
  }
  SIP_CALL_CHANGE_STATE(c, SIP_INVITING);
  c->noAnswerSeconds = 0;
  // Start of the no-answer time that SipCallTask checks. The limit itself is cleared above, so it
  // has no effect until it is set again.
  c->inviteTick = SipNowMs();
  return 0;
}

// A record without a Call-ID was made just for this message, so it is set up here and ended if
// sending fails. With a Call-ID, the MESSAGE goes out within the existing call, and a failed send
// leaves that call as it is.
int SipMsgPlaceIM(SipCall* c, SipCmdPayload* p) {
  logCmd("SipMsgPlaceIM()", c);
  if (!p) return -7;
  bool fresh = c->callId.empty();
  if (fresh) {
    setupOutgoing(c, p->user, p->host, p->port);
    // Lets SipMsgHangup end this record while it is idle; a plain idle call is refused there.
    c->shortLived = true;
  }
  SipMessage m = SipBuildRequest(c, SIP_MESSAGE);
  addTextBody(m, p->text, p->contentType);
  if (SipCallSendPkt(c, m) != 0) {
    if (fresh) {
      SipReject(c, 597, "SIP/2.0 597 check network");
      SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    }
    return 0;
  }
  return 0;
}

// Answers the kept INVITE with a 200 and connects the call. It needs the incoming state and
// rxInvite, otherwise it returns -7 and changes nothing.
int SipMsgAccept(SipCall* c, int mode) {
  logCmd("SipMsgAccept()", c);
  if (c->state != SIP_INCOMING) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "\n!!!!! SipMsgAccept() - wrong call state\n");
    return -7;
  }
  if (!c->rxInvite) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "\n!!!!! SipMsgAccept() - no Tx provisional response\n");
    return -7;
  }
  SipRspExtra ex;
  // Mode 0x0E sends the 200 without SDP and leaves offerState alone. Any other mode includes the
  // local media.
  if (mode == 0x0E) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "%s(%d) : !! Pls follow Offer/Answer model.\n", __FILE__, __LINE__);
  } else {
    ex.sdp = SipMediaForSend(c);
    // State 2 means the peer's offer is waiting, so our SDP answers it and the exchange closes
    // with 0. In any other state our SDP is itself an offer, and 1 marks it as waiting for an
    // answer.
    c->offerState = c->offerState == 2 ? 0 : 1;
  }
  // Reliable provisionals still in the list are put off by 64 * t1, 32 s when t1 is 500. Otherwise
  // responseTick could soon repeat one or end the accepted call with a PRACK time-out.
  for (auto& r : c->sentResponses)
    if (r.rseq) r.dueAfter += 64 * g_sip.t1;
  if (SipSendResponse(c, 200, nullptr, *c->rxInvite, ex) != 0) {
    SipDisconnected(c, "Failed to send 200 response");
    SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return 0;
  }
  SIP_CALL_CHANGE_STATE(c, SIP_CONNECTED);
  // The state is already connected when the application hears of it. A call that this one replaces
  // is ended only after that, so a failed 200 leaves it alone.
  SipRelatedCallInfo info;
  info.relatedCall = c->relatedCall;
  SipInstCallback(c->inst, c, SIP_CBKMSG_CONNECTED, &info);
  SipEndReplaced(c);
  return 0;
}

int SipMsgRinging(SipCall* c) {
  logCmd("SipMsgRinging()", c);
  if (c->state != SIP_INCOMING || !c->rxInvite) return -7;
  SipRspExtra ex;
  // The 180 carries SDP only when it is sent reliably and the peer's offer is still open. A plain
  // 180 goes out without it.
  if (c->reliable && c->offerState == 2) ex.sdp = SipMediaForSend(c);
  if (SipSendResponse(c, 180, nullptr, *c->rxInvite, ex) != 0) SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
  return 0;
}

// Only sends the request. The state change and stopping the media are up to the caller.
int SipSendBye(SipCall* c) {
  SipMessage bye = SipBuildRequest(c, SIP_BYE);
  return SipCallSendPkt(c, bye);
}

// Needs the INVITE we sent and returns -7 without one. The To is copied from it because a CANCEL
// must match the request it cancels, while the dialog may have learned the peer's tag since then.
int SipSendCancel(SipCall* c) {
  if (!c->ourInvite) return -7;
  SipMessage cancel = SipBuildRequest(c, SIP_CANCEL);
  cancel.to = c->ourInvite->to;  // without the peer's tag
  cancel.headers.erase(std::remove_if(cancel.headers.begin(), cancel.headers.end(),
                                      [](const SipHeader& h) { return h.id == SIP_HDR_ROUTE; }),
                       cancel.headers.end());
  return SipCallSendPkt(c, cancel);
}

// Ends the call in the way its state requires, and returns -7 only where there is nothing to hang
// up. Media stops before a BYE goes out.
int SipMsgHangup(SipCall* c) {
  logCmd("SipMsgHangup()", c);
  switch (c->state) {
    case SIP_INVITING:
      SipSendCancel(c);
      SipMediaStop(c);
      SIP_CALL_CHANGE_STATE(c, SIP_DISCONNECTING);
      return 0;
    case SIP_CONNECTED:
    case SIP_REINVITING:
    case SIP_TRANSFERING:
    case SIP_TRANSFERED:
      SipMediaStop(c);
      // If the BYE cannot be sent, no reply will come, so the call skips the disconnecting state.
      SIP_CALL_CHANGE_STATE(c, SipSendBye(c) == 0 ? SIP_DISCONNECTING : SIP_TERMINATING);
      return 0;
    case SIP_DISCONNECTING:
      SipMediaStop(c);
      return 0;
    case SIP_STATE6:
      SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
      return 0;
    case SIP_BEING_XFERED:
      SipMediaStop(c);
      SipSendBye(c);
      // The other leg of the transfer is hung up too. xferCall is preferred, relatedCall is used
      // when it is 0, and a handle that no longer resolves is skipped.
      if (SipCall* r = SipFindCall(c->xferCall ? c->xferCall : c->relatedCall)) SipMsgHangup(r);
      SIP_CALL_CHANGE_STATE(c, SIP_DISCONNECTING);
      return 0;
    case SIP_TERMINATING:
      return 0;
    case SIP_INCOMING:
      // Hanging up a call we have not answered declines it.
      return SipMsgReject(c);
    case SIP_IDLE:
      // An idle record is ended only if it served a message or holds subscriptions. Any other idle
      // record falls through to the error.
      if (c->shortLived || !c->subs.empty()) {
        SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
        return 0;
      }
      [[fallthrough]];
    default:
      orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipMsgHangup() wrong call state\n");
      return -7;
  }
}

int SipMsgReject(SipCall* c) {
  logCmd("SipMsgReject()", c);
  if (c->state != SIP_INCOMING) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "\n!!!!! SipMsgReject() wrong call state\n");
  } else if (!c->rxInvite) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "\n!!!!! SipMsgReject() - no Tx provisional response\n");
  } else {
    SipMediaStop(c);
    SipSendResponse(c, 486, nullptr, *c->rxInvite);
  }
  SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
  return 0;
}

// Sends a new INVITE within a connected call. SipMsgHold uses it after changing the SDP, and
// SipCallTask uses it to refresh the session when the peer does not allow UPDATE.
int SipMsgReinvite(SipCall* c) {
  logCmd("SipMsgReinvite()", c);
  if (c->state != SIP_CONNECTED) return -7;
  // An open offer is only logged; the re-INVITE is sent all the same.
  if (c->offerState != 0)
    orv::logPrintf(kMod, ORVLOG_WARNING, "%s(%d) : !! Pls follow Offer/Answer model.\n", __FILE__, __LINE__);
  if (sendInvite(c) != 0) {
    char text[160];
    std::snprintf(text, sizeof text, "SIP/2.0 500 Failed:File %s ,Line %d", __FILE__, __LINE__);
    SipReject(c, 500, text);
    SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return 0;
  }
  SIP_CALL_CHANGE_STATE(c, SIP_REINVITING);
  return 0;
}

// Rewrites the connection addresses in the local SDP and sends it as a re-INVITE. Retrieve is also
// accepted while a transfer is in progress.
int SipMsgHold(SipCall* c, bool hold) {
  logCmd(hold ? "SipMsgHold()" : "SipMsgRetrieve()", c);
  bool ok = c->state == SIP_CONNECTED || (!hold && c->state == SIP_TRANSFERING);
  if (!ok || !c->localSdp) {
    orv::logPrintf(kMod, ORVLOG_WARNING, hold ? "!!!!! SipMsgHold() wrong call state\n"
                                      : "!!!!! SipMsgRetrieve() wrong call state\n");
    return -7;
  }
  for (auto& m : c->localSdp->media) {
    // Port 0 marks a stream that is not in use, so its address is left alone.
    if (m.port == 0) continue;
    m.address = hold ? "0.0.0.0" : std::string();
  }
  if (hold) c->localSdp->connection.address = "0.0.0.0";
  else c->localSdp->connection.address = c->localSdp->origin.address;
  // SipMsgReinvite refuses any state but connected, so this change has to come first.
  if (c->state == SIP_TRANSFERING) SIP_CALL_CHANGE_STATE(c, SIP_CONNECTED);
  return SipMsgReinvite(c);
}

// Runs one queued command, where word 0 is the command, word 1 the instance and word 2 the call.
// Returns -11 for an unknown or inactive instance or a call that does not belong to it, -9 for an
// unknown command, and 1 when the command was deferred.
int SipProcessMsgs(const SipQueueMessage& m, SipCmdPayload* p) {
  SipInstance* inst = SipFindInstance(m.word[1]);
  if (!inst || inst->state != 1) return -11;
  uint32_t id = m.word[0];
  SipCall* c = SipFindCall(m.word[2]);
  // The API constructs the record, but it joins the instance's list only here, with its first
  // command. Commands outside this set are refused for a record that is not listed yet.
  bool creates = id == SIP_QMSG_CALL_PLACE || id == SIP_QMSG_CALL_PLACE_XFERED ||
                 id == SIP_QMSG_CALL_IM || id == SIP_QMSG_SUBS_PLACE ||
                 ((id == SIP_QMSG_CALL_REQUEST || id == SIP_QMSG_CALL_PUBLISH) && p && p->newRecord);
  bool listed = c && std::find(inst->calls.begin(), inst->calls.end(), c) != inst->calls.end();
  if (c && c->inst != inst) c = nullptr;
  if (c && !listed && creates) {
    SipInstAddCall(inst, c);
    listed = true;
  }
  if (!c || !listed) {
    orv::logPrintf(kApi, ORVLOG_WARNING, "SipProcessMsgs(): NULL hcall,src hcall=%lu,Inst=%p eMsg=%d\n",
           static_cast<unsigned long>(m.word[2]), static_cast<void*>(inst), static_cast<int>(id));
    return -11;
  }
  // Placing a request gives the record its Call-ID: index it once the handler is done.
  struct IndexWhenDone {
    SipCall* call;
    // The destructor runs on every return below, after the handler has finished. The handlers must
    // therefore not free the record.
    ~IndexWhenDone() { SipInstIndexCall(call); }
  } indexWhenDone{c};
  switch (id) {
    case SIP_QMSG_CALL_PLACE: return SipMsgPlace(c, p);
    case SIP_QMSG_CALL_IM: return SipMsgPlaceIM(c, p);
    // A missing payload counts as 0xE0, which includes SDP in the 200; only 0x0E leaves it out.
    case SIP_QMSG_CALL_ACCEPT: return SipMsgAccept(c, p ? p->mode : 0xE0);
    case SIP_QMSG_CALL_RINGING: return SipMsgRinging(c);
    case SIP_QMSG_CALL_HANGUP: return SipMsgHangup(c);
    case SIP_QMSG_CALL_REJECT: return SipMsgReject(c);
    case SIP_QMSG_CALL_HOLD: return SipMsgHold(c, true);
    case SIP_QMSG_CALL_RETRIEVE: return SipMsgHold(c, false);
    case SIP_QMSG_CALL_REINVITE: return SipMsgReinvite(c);
    case SIP_QMSG_SUBS_PLACE: return SipMsgPlaceSubscribe(c, p);
    case SIP_QMSG_SUBS_RESUBSCRIBE: return SipMsgResubscribe(c, p);
    case SIP_QMSG_SUBS_UNSUBSCRIBE: return SipMsgUnsubscribe(c, p);
    case SIP_QMSG_SUBS_NOTIFY: return SipMsgSendNotify(c, p);
    case SIP_QMSG_CALL_XFER:
      if (c->state == SIP_REINVITING) {
        // Handled once the re-INVITE completed, ahead of other queued commands.
        SipWorkerDefer(m);
        return 1;
      }
      return SipMsgXfer(c, p);
    default:
      // A result of -9 means the second dispatcher does not know the command either. Any other
      // result is passed on.
      if (int rc = SipProcessMoreMsgs(c, m, p); rc != -9) return rc;
      orv::logPrintf(kApi, ORVLOG_WARNING, "SipProcessMsgs() - bad msg %d\n", static_cast<int>(id));
      return -9;
  }
}

// ---- API (application threads) ----

namespace {
// Constructs the record and posts the command that starts it. The payload is freed here only if it
// fails before SipPost; after that this function no longer touches it.
int placeCommon(SipHandle instH, SipHandle* out, SipCmdPayload* p, uint32_t id) {
  SipInstance* inst = SipFindInstance(instH);
  if (!inst || !out) {
    delete p;
    return -11;
  }
  SipCall* c = SipCallConstruct(inst);
  *out = c->handle;
  // The handle is stored in *out before posting, so it is already set when the worker runs the
  // command.
  int rc = SipPost(id, instH, c->handle, p);
  if (rc != 0) {
    // The record never reached the worker: drop it here rather than leave it to leak.
    SipCallDestruct(c);
    *out = 0;
  }
  return rc;
}
}  // namespace

int SipCallPlaceSIPUrl(SipHandle inst, SipHandle* call, const char* user, const char* host,
                       uint16_t port) {
  std::string ip;
  // The lookup only checks that the host resolves. The address is dropped, and the name as given
  // goes into the payload.
  if (!host || SipResolveHost(host, 2, &ip) != 0) {
    orv::logPrintf(kApi, ORVLOG_ERR, "SipCallPlaceSIPUrl() - error host %s\n", host ? host : "");
    return -7;
  }
  auto* p = new SipCmdPayload;
  p->user = user ? user : "";
  p->host = host;
  p->port = port;
  return placeCommon(inst, call, p, SIP_QMSG_CALL_PLACE);
}

// Calls through the instance's configured remote side, preferring its IP over the host name.
// Returns -7 when neither is set.
int SipCallPlace(SipHandle instH, SipHandle* call, const char* user) {
  SipInstance* inst = SipFindInstance(instH);
  if (!inst) return -11;
  auto* p = new SipCmdPayload;
  p->user = user ? user : "";
  p->host = inst->remoteIp.empty() ? inst->remoteHost : inst->remoteIp;
  p->port = inst->remotePort;
  if (p->host.empty()) {
    delete p;
    return -7;
  }
  return placeCommon(instH, call, p, SIP_QMSG_CALL_PLACE);
}

int SipCallAcceptEx(SipHandle inst, SipHandle call, int sdpMode) {
  orv::logPrintf(kApi, ORVLOG_DEBUG, "SipCallAcceptEx() - API\n");
  auto* p = new SipCmdPayload;
  p->mode = sdpMode;
  return SipPost(SIP_QMSG_CALL_ACCEPT, inst, call, p);
}

int SipCallAccept(SipHandle inst, SipHandle call) { return SipCallAcceptEx(inst, call, 0xE0); }
// A result of 0 from these functions means only that the command was queued. Whether the call
// state allows it is decided later on the worker.
int SipCallRinging(SipHandle inst, SipHandle call) { return SipPost(SIP_QMSG_CALL_RINGING, inst, call, nullptr); }
int SipCallReject(SipHandle inst, SipHandle call) { return SipPost(SIP_QMSG_CALL_REJECT, inst, call, nullptr); }
int SipCallHold(SipHandle inst, SipHandle call) { return SipPost(SIP_QMSG_CALL_HOLD, inst, call, nullptr); }
int SipCallRetrieve(SipHandle inst, SipHandle call) { return SipPost(SIP_QMSG_CALL_RETRIEVE, inst, call, nullptr); }
int SipCallReinvite(SipHandle inst, SipHandle call) { return SipPost(SIP_QMSG_CALL_REINVITE, inst, call, nullptr); }

int SipCallHangup(SipHandle inst, SipHandle call) {
  orv::logPrintf(kApi, ORVLOG_DEBUG, "SipCallHangup() - API call.\n");
  return SipPost(SIP_QMSG_CALL_HANGUP, inst, call, nullptr);
}

// A non-zero *call sends the text within that record, and user, host and port are ignored. Zero
// makes a new record and stores its handle in *call, which is why a null pointer is refused.
int SipCallPlaceIM(SipHandle inst, SipHandle* call, const char* user, const char* host,
                   uint16_t port, const char* text, const char* contentType) {
  if (!call) return -7;
  auto* p = new SipCmdPayload;
  p->text = text ? text : "";
  p->contentType = contentType ? contentType : "text/plain";
  if (*call != 0) return SipPost(SIP_QMSG_CALL_IM, inst, *call, p);
  std::string ip;
  if (!host || SipResolveHost(host, 2, &ip) != 0) {
    orv::logPrintf(kApi, ORVLOG_ERR, "SipCallPlaceIM() - error host %s\n", host ? host : "");
    delete p;
    return -7;
  }
  p->user = user ? user : "";
  p->host = host;
  p->port = port;
  return placeCommon(inst, call, p, SIP_QMSG_CALL_IM);
}

void SipCallSetupOutgoing(SipCall* c, const std::string& user, const std::string& host, uint16_t port) {
  setupOutgoing(c, user, host, port);
}

void SipAddTextBody(SipMessage& m, const std::string& text, const std::string& contentType) {
  addTextBody(m, text, contentType);
}
