// Received messages: matching to calls (SipInstRxPkt), per-call checks (SipCallProcPkt) and the
// handlers of received requests and responses.
#include <strings.h>

#include <algorithm>
#include <random>

#include "call/p2p.h"
#include "call/sipcall.h"
#include "misc/clock/sipclock.h"
#include "platform/log.h"
#include "misc/random/random.h"

namespace {
constexpr int kMod = ORVLOG_MOD_CALL;

// Builds the key that pairs a response with its request and a repeated request with the response
// kept for it. The method is part of the key because a CANCEL or ACK carries the same sequence
// number as its INVITE. A message without CSeq gives "".
std::string cseqKey(const SipMessage& m) {
  return m.cseq ? std::to_string(m.cseq->seq) + "/" + std::to_string(m.cseq->method) : "";
}

// Gives "type/subtype", and "" both when the header is missing and when its value was not parsed
// as a content type. The INFO and OPTIONS handlers therefore treat both cases as an omitted
// header.
std::string bodyContentType(const SipMessage& m) {
  const SipHeader* h = SipFindHeader(m, SIP_HDR_CONTENT_TYPE);
  if (!h) return "";
  if (auto* ct = std::get_if<SipContentType>(&h->value)) return ct->type + "/" + ct->subtype;
  return "";
}

bool hasBody(const SipMessage& m) {
  return m.sdp.has_value() || (m.textBody && !m.textBody->empty()) || m.otherBody.has_value();
}

// A text body wins over any other body. A parsed SDP body is not turned back into text, so a
// message that has only SDP gives "".
std::string bodyText(const SipMessage& m) {
  if (m.textBody) return *m.textBody;
  if (m.otherBody) return m.otherBody->text;
  return "";
}

// Goes through all headers with this id, because a token list may be spread over several header
// lines. Tokens compare without regard to case.
bool tokenListHas(const SipMessage& m, SipHdrId id, const char* token) {
  for (const auto& h : m.headers) {
    if (h.id != id) continue;
    if (auto* l = std::get_if<SipTokenList>(&h.value))
      for (const auto& t : *l)
        if (strcasecmp(t.c_str(), token) == 0) return true;
  }
  return false;
}

// Picks a wait of 0 to 9 seconds, both ends included, so that two sides whose offers collided are
// unlikely to retry together. The generator is static and has no lock of its own, so calls must
// not overlap.
SipHeader retryAfterRandom() {
  static std::mt19937 rng(std::random_device{}());
  SipHeader h;
  h.id = SIP_HDR_RETRY_AFTER;
  SipRetryAfter ra;
  ra.seconds = std::uniform_int_distribution<uint32_t>(0, 9)(rng);
  h.value = ra;
  return h;
}

// Replaces the whole route set, so a message without Record-Route leaves it empty. The called side
// keeps the header order; the caller reads the same list from a response and needs it reversed.
// With reverse set, headers B, A become the routes A, B.
void takeRecordRoute(SipCall* c, const SipMessage& m, bool reverse) {
  c->routeSet.clear();
  for (const auto& h : m.headers)
    if (h.id == SIP_HDR_RECORD_ROUTE)
      if (auto* l = std::get_if<SipNameAddrList>(&h.value))
        c->routeSet.insert(c->routeSet.end(), l->begin(), l->end());
  if (reverse) std::reverse(c->routeSet.begin(), c->routeSet.end());
}

// Requests of the call go to the first route, else to the peer's Contact.
void updateDestination(SipCall* c) {
  if (c->reqTrans.kind == TRANS_TCP && c->reqTrans.transport) return;  // stay on the connection
  const SipUri* target = nullptr;
  if (!c->routeSet.empty()) target = &c->routeSet.front().uri;
  else if (c->remoteTarget) target = &*c->remoteTarget;
  // Without a usable target the destination stays as it was.
  if (!target || target->host.empty()) return;
  std::string host = target->host;
  // An IPv6 host in a URI stands in brackets, while the transport needs the bare address: "[x]"
  // has size 3 and becomes "x".
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int kind = c->reqTrans.kind;
  // A transport parameter other than "tcp" counts as UDP. Without the parameter the current kind
  // is kept.
  if (!target->transport.empty()) kind = strcasecmp(target->transport.c_str(), "tcp") == 0 ? TRANS_TCP : TRANS_UDP;
  SipCallUpdReqTransInfo(c, host, target->port ? target->port : 5060, kind, "");
}

// Turns the application's code into one that can be sent. A code with a known phrase passes
// unchanged, and an unknown one falls back to the first code of its class, so 499 would become 400
// if it had no phrase. Zero, negative values, unknown 1xx codes and anything from 700 up become
// 500.
unsigned appResponseCode(int code) {
  if (code == 200) return 200;
  if (code >= 100 && code < 700 && SipStatusPhrase(static_cast<unsigned>(code))) return static_cast<unsigned>(code);
  int cls = code / 100;
  if (cls < 2 || cls > 6) return 500;
  static const unsigned first[] = {0, 0, 200, 300, 400, 500, 600};
  return first[cls];
}

// Ends a call that exists just for one request outside a dialog. A call in another state, or one
// that still holds subscriptions, is left alone, so a MESSAGE inside a connected call does not end
// it.
void endShortLived(SipCall* c) {
  if (c->state == SIP_IDLE && c->subs.empty()) SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
}

// ---- requests ----

void SipEventIncoming(SipCall* c, SipMessage& msg) {
  orv::logPrintf(kMod, ORVLOG_INFO, "SipEventIncoming() - New INVITE\n");
  SipIncomingInfo info;
  if (msg.from) {
    info.displayName = msg.from->displayName;
    info.user = msg.from->uri.user;
    info.host = msg.from->uri.host;
  }
  info.calledUri = SipUriToString(msg.requestUri);
  info.authenticated = c->authenticated;
  // The application decides synchronously: challenge the caller, go on (0), go on but hold back
  // the later notice (SIP_INCOMING_LATER), or refuse with any other value.
  int verdict = SipInstCallback(c->inst, c, c->replacesOther ? SIP_CBKMSG_INCOMING_REPLACES : SIP_CBKMSG_INCOMING, &info);
  if (verdict == SIP_INCOMING_CHALLENGE) {
    SipRspExtra ex;
    SipHeader h;
    h.id = SIP_HDR_WWW_AUTHENTICATE;
    SipAuth a;
    a.realm = c->inst->domainName;
    char buf[64];
    a.nonce = SipRandomHex(16);
    auto& issued = c->inst->issuedNonces;
    issued.emplace_back(a.nonce, SipNowMs());
    // The list holds at most 32 nonces, oldest first, so the 33rd challenge pushes out the oldest
    // one.
    if (issued.size() > 32) issued.erase(issued.begin());
    std::snprintf(buf, sizeof buf, "%x%x", SipNowMs(), c->remoteCseq);
    a.opaque = buf;
    a.algorithm = "MD5";
    a.qop = {"auth"};
    h.value = a;
    ex.headers.push_back(h);
    SipSendResponse(c, 401, nullptr, msg, ex);
    // The challenged call ends here. The caller's retry has a new CSeq, which SipInstMatchCall
    // refuses to match with a terminating call, so the retry starts a call of its own.
    SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return;
  }
  if (verdict != 0 && verdict != SIP_INCOMING_LATER) {
    SipSendResponse(c, c->relatedCall ? 603 : 486, nullptr, msg);
    SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return;
  }
  // With SDP in the INVITE we answer it. Without, we make the offer ourselves, and the peer's
  // answer is taken from a later PRACK or ACK.
  int rc = msg.sdp ? SipMediaBuildAnswer(c, *msg.sdp) : SipMediaBuildOffer(c);
  if (rc != 0) {
    SipSendResponse(c, 488, nullptr, msg);
    SipDisconnected(c, "Can't create local SDP");
    SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return;
  }
  if (msg.sdp) {
    c->remoteSdp = msg.sdp;
    // offerState guards the offer/answer exchange: 0 is no open offer, 1 is our offer waiting for
    // the peer's answer, 2 is the peer's offer still waiting for ours. While it is 2,
    // SipEventUpdate refuses a further offer with 500.
    c->offerState = 2;
  }
  SIP_CALL_CHANGE_STATE(c, SIP_INCOMING);
  if (c->p2p) {
    SipP2PAnswerInvite(c, msg);  // the incoming notice waits for the caller's result
    return;
  }
  if (!c->relatedCall) SipSendResponse(c, 100, nullptr, msg);
  if (verdict == SIP_INCOMING_LATER) return;
  if (SipInstCallback(c->inst, c, SIP_CBKMSG_INCOMING_AFTER, nullptr) != 0) {
    SipSendResponse(c, 486, nullptr, msg);
    SipDisconnected(c, "Reject incoming call");
    SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
  }
}

// Handles both the first INVITE and re-INVITEs. The checks ahead of the switch apply to both, so
// each state can rely on a Contact being present and on any Authorization header having been
// verified.
void SipEventInvite(SipCall* c, SipMessage& msg) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipEventInvite() - received packet %d in call state %s\n", msg.code,
         SipCallStateName(c->state));
  if (msg.contact.empty()) {
    SipSendResponse(c, 400, "no Contact header", msg);
    SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return;
  }
  if (const SipHeader* ah = SipFindHeader(msg, SIP_HDR_AUTHORIZATION)) {
    const SipAuth* a = std::get_if<SipAuth>(&ah->value);
    // An INVITE without credentials is not refused here. It goes on with c->authenticated
    // unchanged, and the application sees that flag in SipIncomingInfo and may ask for a
    // challenge.
    if (!a || !SipVerifyAuthorization(c, *a, msg)) {
      SipSendResponse(c, 403, nullptr, msg);
      SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
      return;
    }
    c->authenticated = true;
  }
  if (g_sip.prackEnabled && tokenListHas(msg, SIP_HDR_SUPPORTED, "100rel")) c->reliable = true;
  if (const SipHeader* se = SipFindHeader(msg, SIP_HDR_SESSION_EXPIRES)) {
    if (auto* v = std::get_if<SipSessionExpires>(&se->value)) {
      // Too short an interval is refused before anything is stored: with minSE at 90, a request
      // for 60 gets 422.
      if (v->seconds < g_sip.config.minSE) {
        SipSendResponse(c, 422, nullptr, msg);
        SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
        return;
      }
      c->sessionInterval = v->seconds;
      // The caller refreshes the session if it supports "timer" and did not ask for the called
      // side to do it. In all other cases we are the refresher, since a caller without timer
      // support cannot be relied on to refresh.
      c->refresher = (tokenListHas(msg, SIP_HDR_SUPPORTED, "timer") && v->refresher != SIP_REFRESHER_UAS)
                         ? SIP_REFRESHER_UAC
                         : SIP_REFRESHER_UAS;
    }
  }
  switch (c->state) {
    case SIP_IDLE:
      // Kept before any decision is taken, because a later CANCEL or BYE must still give this
      // INVITE its 487.
      c->rxInvite = msg;
      c->remoteCseq = msg.cseq->seq;
      // If the call is forwarded, or the Replaces check returns non-zero, handling stops here and
      // the application gets no incoming notice from this function.
      if (SipForwardIncoming(c, msg) || SipCheckReplaces(c, msg) != 0) break;
      SipEventIncoming(c, msg);
      break;
    case SIP_INCOMING:
      // A newer INVITE while the first is still unanswered is put off with 500 and Retry-After.
      // One with the same sequence number gets no new answer here.
      if (c->rxInvite && msg.cseq->seq > c->rxInvite->cseq->seq) {
        SipRspExtra ex;
        ex.headers.push_back(retryAfterRandom());
        SipSendResponse(c, 500, "", msg, ex);
      }
      break;
    case SIP_REINVITING:
      // Both sides sent a re-INVITE at the same time. The peer's is refused with 491 so that it
      // tries again later, while ours stays open.
      SipSendResponse(c, 491, nullptr, msg);
      break;
    case SIP_BEING_XFERED:
      SIP_CALL_CHANGE_STATE(c, SIP_CONNECTED);
      [[fallthrough]];
    case SIP_TRANSFERING:  // the transferee may hold us while it calls the target
    case SIP_TRANSFERED:
    case SIP_CONNECTED: {
      c->rxInvite = msg;
      if (!msg.contact.empty() && !msg.contact.front().star) c->remoteTarget = msg.contact.front().addr.uri;
      int verdict = SipInstCallback(c->inst, c, SIP_CBKMSG_REINVITE, nullptr);
      SipRspExtra ex;
      // A re-INVITE without SDP asks us for the offer. Our media goes out in the 200, and
      // offerState 1 makes SipEventAck take the answer from the ACK.
      if (!msg.sdp) {
        ex.sdp = SipMediaForSend(c);
        c->offerState = 1;
      } else {
        if (SipMediaApplyRemote(c, *msg.sdp) != 0) {
          // Media that cannot be applied is refused without a state change, so the call goes on.
          // The break also skips the follow-up callbacks below.
          SipSendResponse(c, 488, nullptr, msg);
          break;
        }
        ex.sdp = SipMediaForSend(c);
        c->offerState = 0;
      }
      SipSendResponse(c, 200, nullptr, msg, ex);
      // The follow-ups run after the 200 is sent, so the application acts on a re-INVITE that has
      // already been answered.
      if (verdict == 1) SipInstCallback(c->inst, c, SIP_CBKMSG_REINVITE_FOLLOWUP1, nullptr);
      if (verdict == 2) SipInstCallback(c->inst, c, SIP_CBKMSG_REINVITE_FOLLOWUP2, nullptr);
      break;
    }
    default:
      orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipEventInvite() wrong call state\n");
      SipSendResponse(c, 400, nullptr, msg);
      break;
  }
}

// An ACK is not answered, even in a wrong state. SIP_TERMINATING is accepted too, because the call
// may have begun to end before the ACK for our 2xx arrived.
void SipEventAck(SipCall* c, SipMessage& msg) {
  if (c->state != SIP_CONNECTED && c->state != SIP_TERMINATING) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipEventAck() wrong call state\n");
    return;
  }
  // The ACK ends the retransmission of our 2xx.
  c->sentResponses.erase(std::remove_if(c->sentResponses.begin(), c->sentResponses.end(),
                                        [](const KeptResponse& r) {
                                          // Just the 2xx responses to INVITE are dropped. The
                                          // others stay, since SipCallProcPkt answers repeated
                                          // requests from this list.
                                          return r.msg.cseq && r.msg.cseq->method == SIP_INVITE &&
                                                 r.msg.statusCode / 100 == 2;
                                        }),
                         c->sentResponses.end());
  // SDP in the ACK counts only as the answer to an offer we sent. The next line closes the
  // exchange even when the ACK brought no SDP.
  if (c->state == SIP_CONNECTED && msg.sdp && c->offerState == 1) SipMediaApplyRemote(c, *msg.sdp);
  c->offerState = 0;
}

void SipEventBye(SipCall* c, SipMessage& msg) {
  switch (c->state) {
    case SIP_INCOMING:
    case SIP_CONNECTED:
    case SIP_REINVITING:
    case SIP_IDLE:
    case SIP_TRANSFERING:
    case SIP_TRANSFERED:
    case SIP_BEING_XFERED:
      SipMediaStop(c);
      SipSendResponse(c, 200, nullptr, msg);
      // A BYE before we answered leaves the INVITE without a final response, so it gets its 487 as
      // well as the 200 for the BYE.
      if (c->state == SIP_INCOMING && c->rxInvite) SipSendResponse(c, 487, nullptr, *c->rxInvite);
      SipDisconnected(c, "Bye");
      SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
      break;
    case SIP_DISCONNECTING:
    case SIP_TERMINATING:
      // The call is already ending. The peer still needs its 200 to stop repeating the BYE, but
      // the application is not told a second time.
      SipSendResponse(c, 200, nullptr, msg);
      break;
    default:
      orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipEventBye() wrong call state\n");
      SipSendResponse(c, 400, nullptr, msg);
      break;
  }
}

void SipEventCancel(SipCall* c, SipMessage& msg) {
  // SIP_CONNECTED is allowed because our 200 may have crossed the CANCEL on the way. The INVITE
  // can then no longer be cancelled, so that case ends with a BYE, while an unanswered INVITE gets
  // 487.
  if (c->state != SIP_INCOMING && c->state != SIP_CONNECTED) {
    SipSendResponse(c, 400, nullptr, msg);
    return;
  }
  SipSendResponse(c, 200, nullptr, msg);
  SipMediaStop(c);
  SipDisconnected(c, "Cancel");
  if (c->state == SIP_INCOMING) {
    if (c->rxInvite) SipSendResponse(c, 487, nullptr, *c->rxInvite);
  } else {
    SipSendBye(c);
  }
  SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
}

// Hands the body to the application, which fills in the response code and reason before the
// callback returns. The reason is cut to reasonMax bytes and is used only if the code could be
// sent unchanged; once appResponseCode has replaced the code, the application's text no longer
// fits and the default phrase is used.
void answerLikeMessage(SipCall* c, SipMessage& msg, int type, size_t reasonMax) {
  SipTextInfo info;
  info.body = bodyText(msg);
  info.length = info.body.size();
  info.contentType = bodyContentType(msg);
  SipInstCallback(c->inst, c, type, &info);
  unsigned code = appResponseCode(info.responseCode);
  std::string reason = info.reason.substr(0, reasonMax);
  SipSendResponse(c, code, reason.empty() || code != static_cast<unsigned>(info.responseCode)
                               ? nullptr
                               : reason.c_str(),
                  msg);
}

void SipEventMessage(SipCall* c, SipMessage& msg) {
  answerLikeMessage(c, msg, SIP_CBKMSG_SIP_MESSAGE, 256);
  endShortLived(c);
}

void SipEventInfo(SipCall* c, SipMessage& msg) {
  if (hasBody(msg) && bodyContentType(msg).empty()) {
    SipSendResponse(c, 400, "Omitted the ContentType header", msg);
    return;
  }
  // There is no endShortLived here, unlike for MESSAGE and OPTIONS: SipInstRxPkt does not create a
  // call for an INFO, so one that gets here belongs to an existing call.
  answerLikeMessage(c, msg, SIP_CBKMSG_SIP_INFO, 80);
}

void SipEventOptions(SipCall* c, SipMessage& msg) {
  if (hasBody(msg) && bodyContentType(msg).empty()) {
    SipSendResponse(c, 400, "Omitted the ContentType header", msg);
    endShortLived(c);
    return;
  }
  SipTextInfo info;
  SipInstCallback(c->inst, c, SIP_CBKMSG_SIP_OPTIONS, &info);
  unsigned code = appResponseCode(info.responseCode);
  SipRspExtra ex;
  SdpSession caps;
  // ex.sdp is only a pointer to caps, so caps must live until SipSendResponse has returned. Do not
  // move it into a narrower scope.
  if (code / 100 == 2 && SipMediaCapabilitySdp(c, &caps)) ex.sdp = &caps;
  SipSendResponse(c, code, nullptr, msg, ex);
  endShortLived(c);
}

void SipEventUpdate(SipCall* c, SipMessage& msg) {
  // The peer-to-peer exchange of the early dialog travels in UPDATE bodies starting with the
  // marker "<*=?>"; that exchange is handled by the peer-to-peer module when present.
  if (SipP2PUpdate(c, msg)) return;
  // An UPDATE without SDP changes no media and just needs its 200.
  if (!msg.sdp) {
    SipSendResponse(c, 200, nullptr, msg);
    return;
  }
  // Crossing offers are told apart by whose is open. If it is ours, the peer gets 491; if the
  // peer's earlier offer still waits for our answer, it gets 500 with a random Retry-After.
  if (c->offerState == 1) {
    SipSendResponse(c, 491, nullptr, msg);
    return;
  }
  if (c->offerState == 2) {
    SipRspExtra ex;
    ex.headers.push_back(retryAfterRandom());
    SipSendResponse(c, 500, nullptr, msg, ex);
    return;
  }
  // Without a local SDP there is no session yet that an UPDATE could change.
  if (!c->localSdp) {
    SipSendResponse(c, 488, "SDP not allowed", msg);
    return;
  }
  if (SipMediaApplyRemote(c, *msg.sdp) != 0) {
    SipSendResponse(c, 488, nullptr, msg);
    return;
  }
  SipRspExtra ex;
  ex.sdp = SipMediaForSend(c);
  SipSendResponse(c, 200, nullptr, msg, ex);
}

void SipEventPrack(SipCall* c, SipMessage& msg) {
  const SipHeader* h = SipFindHeader(msg, SIP_HDR_RACK);
  const SipRAck* rack = h ? std::get_if<SipRAck>(&h->value) : nullptr;
  // The RAck must name the RSeq, CSeq number and method of a response we kept. An rseq of 0 marks
  // a response that needs no acknowledgement or already has one, so a second PRACK with a new CSeq
  // for the same response gets 481.
  auto it = std::find_if(c->sentResponses.begin(), c->sentResponses.end(), [&](const KeptResponse& r) {
    return rack && r.rseq && r.rseq == rack->rseq && r.msg.cseq && r.msg.cseq->seq == rack->cseq &&
           r.msg.cseq->method == rack->method;
  });
  if (it == c->sentResponses.end()) {
    SipSendResponse(c, 481, nullptr, msg);
    return;
  }
  it->rseq = 0;  // acknowledged: no more re-sends
  it->maxCount = 0;
  if (msg.sdp) {
    // In state 1 the SDP is the answer to our offer, and in state 0 it is a new offer; both are
    // applied. In state 2 the peer's own offer is still open and it may not send another.
    if (c->offerState == 0 || c->offerState == 1) {
      if (SipMediaApplyRemote(c, *msg.sdp) == 0) {
        SipRspExtra ex;
        ex.sdp = SipMediaForSend(c);
        SipSendResponse(c, 200, nullptr, msg, ex);
      } else {
        SipSendResponse(c, 488, nullptr, msg);
      }
    } else {
      orv::logPrintf(kMod, ORVLOG_WARNING, "%s(%d) : !! Pls follow Offer/Answer model.\n", __FILE__, __LINE__);
      SipSendResponse(c, 488, "SDP not allowed", msg);
    }
  } else {
    SipSendResponse(c, 200, nullptr, msg);
  }
  SipInstCallback(c->inst, c, SIP_CBKMSG_SIP_PRACK, nullptr);
}

void dispatchRequest(SipCall* c, SipMessage& msg) {
  switch (msg.method()) {
    case SIP_INVITE: SipEventInvite(c, msg); break;
    case SIP_ACK: SipEventAck(c, msg); break;
    case SIP_BYE: SipEventBye(c, msg); break;
    case SIP_CANCEL: SipEventCancel(c, msg); break;
    case SIP_MESSAGE: SipEventMessage(c, msg); break;
    case SIP_INFO: SipEventInfo(c, msg); break;
    case SIP_OPTIONS: SipEventOptions(c, msg); break;
    case SIP_UPDATE: SipEventUpdate(c, msg); break;
    case SIP_PRACK: SipEventPrack(c, msg); break;
    case SIP_REFER: SipEventReferRequest(c, msg); break;
    case SIP_SUBSCRIBE: SipEventSubscribe(c, msg); break;
    case SIP_NOTIFY: SipEventNotify(c, msg); break;
    case SIP_REGISTER:
      // A REGISTER that matched no call was given one by SipInstRxPkt, so refusing it must also
      // end that call.
      SipSendResponse(c, 400, nullptr, msg);
      SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
      break;
    default:  // PUBLISH, QUEST and extension methods
      SipSendResponse(c, 405, nullptr, msg);
      endShortLived(c);
      break;
  }
}

// ---- responses ----

void sendAckFor(SipCall* c, const SipMessage& rsp, const SdpSession* sdp) {
  // The built ACK is right as it stands for a 2xx, where it forms a transaction of its own. For a
  // failure it belongs to the INVITE's transaction, and the branch below has to copy the INVITE's
  // identifiers or the peer would not match it.
  SipMessage ack = SipBuildRequest(c, SIP_ACK);
  if (rsp.statusCode / 100 != 2) {
    // The ACK of a failure keeps the INVITE's request URI, branch and To tag of the response.
    if (c->ourInvite) ack.requestUri = c->ourInvite->requestUri;
    ack.via.front().branch = c->inviteBranch;
    ack.to = rsp.to;
    ack.headers.erase(std::remove_if(ack.headers.begin(), ack.headers.end(),
                                     [](const SipHeader& h) { return h.id == SIP_HDR_ROUTE; }),
                      ack.headers.end());
  }
  if (sdp) ack.sdp = *sdp;
  if (SipCallSendPkt(c, ack) == 0 && !c->pendingRequests.empty()) {
    // Keeps the exact text and destination, so that SipCallProcPkt can repeat the ACK when the 2xx
    // comes again. This relies on SipCallSendPkt having put the ACK at the end of pendingRequests.
    c->lastAckText = c->pendingRequests.back().text;
    c->lastAckTrans = c->pendingRequests.back().trans;
  }
}

void SipEvent1xx(SipCall* c, const SipMessage& rsp, PendingRequest& req) {
  if (req.msg.method() != SIP_INVITE) return;  // provisional responses to others are ignored
  // req is the entry in the pending list and not a copy, so these flags last. They are set before
  // a PRACK is sent further down, which may extend that list.
  req.proceeding = true;
  // With a retransmit step configured, a UDP INVITE is not marked as proceeding. It is marked for
  // early refresh instead, timed from now.
  if (g_sip.retransmitStep && req.trans.kind == TRANS_UDP) {
    req.proceeding = false;
    req.earlyRefresh = true;
    req.lastRefresh = SipNowMs();
  }
  if (c->state == SIP_TRANSFERING) return;
  if (c->state != SIP_INVITING) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipEvent1xx() wrong call state\n");
    return;
  }
  // The tag is taken from the first response that has one, so that a PRACK or UPDATE of the early
  // dialog can name the peer.
  if (rsp.to && !rsp.to->tag.empty()) c->remoteParty.tag = rsp.to->tag;
  if (rsp.statusCode != 100) {
    if (!rsp.contact.empty() && !rsp.contact.front().star) c->remoteTarget = rsp.contact.front().addr.uri;
    // The route set must be replaced before updateDestination, which prefers its first entry to
    // the peer's Contact.
    takeRecordRoute(c, rsp, true);
    updateDestination(c);
    if (rsp.statusCode == 180) {
      SipRelatedCallInfo info;
      info.relatedCall = c->relatedCall;
      SipInstCallback(c->inst, c, SIP_CBKMSG_RINGING, &info);
    }
    if (rsp.sdp) {
      // SDP in a provisional response is the answer if our offer is open. It is the peer's offer
      // if our INVITE had none; our answer then stays due (state 2) until the PRACK below takes it
      // along. In any other case it is a further answer and is ignored.
      if (c->offerState == 1) {
        if (SipMediaApplyRemote(c, *rsp.sdp) == 0) c->offerState = 0;
      } else if (!c->localSdp && c->offerState == 0) {
        if (SipMediaBuildAnswer(c, *rsp.sdp) == 0) {
          c->remoteSdp = rsp.sdp;
          c->offerState = 2;
        }
      } else {
        orv::logPrintf(kMod, ORVLOG_WARNING, "%s(%d) : !! <Multiple answer> Pls follow Offer/Answer model.\n",
               __FILE__, __LINE__);
      }
    }
  }
  if (const SipHeader* rs = SipFindHeader(rsp, SIP_HDR_RSEQ)) {
    c->reliable = true;
    const uint32_t* v = std::get_if<uint32_t>(&rs->value);
    // Only a rising RSeq is acknowledged: after 5, another 5 or a lower number sends nothing,
    // while 6 sends a PRACK.
    if (v && *v > c->lastRseq) {
      c->lastRseq = *v;
      SipMessage prack = SipBuildRequest(c, SIP_PRACK);
      SipHeader& ra = SipAddHeader(prack, SIP_HDR_RACK);
      ra.value = SipRAck{*v, rsp.cseq->seq, SIP_INVITE, "INVITE"};
      if (c->offerState == 2) {
        prack.sdp = *SipMediaForSend(c);
        c->offerState = 0;
      }
      SipCallSendPkt(c, prack);
    }
  }
  if (rsp.statusCode != 180)
    orv::logPrintf(kMod, ORVLOG_DEBUG, ">AppCbkReqRsp(), response not processed. H_CALL:%p,rspcode:%d\n",
           static_cast<void*>(c), rsp.statusCode);
}

void SipEvent2xx(SipCall* c, const SipMessage& rsp, PendingRequest& req) {
  uint8_t method = req.msg.method();
  // Later code reads rsp.contact.front() without a check, so a 2xx to INVITE without Contact has
  // to be dropped here.
  if (method == SIP_INVITE && rsp.contact.empty()) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "No contact header\n");
    return;
  }
  c->authAttempts = 0;
  if (method == SIP_REGISTER) {
    SipRegisterResponse(c, rsp, &req);
    return;
  }
  if (method == SIP_PUBLISH) {
    SipPublishResponse(c, rsp);
    return;
  }
  // These requests do not change the dialog, so their result is reported before the switch on the
  // call state.
  if (method == SIP_OPTIONS || method == SIP_MESSAGE || method == SIP_INFO) {
    SipReportReqRsp(c, method, rsp.statusCode, rsp.reasonPhrase);
    endShortLived(c);
    return;
  }
  switch (c->state) {
    case SIP_INVITING:
      if (method == SIP_INVITE) {
        if (rsp.to) c->remoteParty.tag = rsp.to->tag;
        c->remoteTarget = rsp.contact.front().addr.uri;
        // Tag, target, route set and destination are all set before sendAckFor, because the ACK is
        // built and sent from them.
        takeRecordRoute(c, rsp, true);
        updateDestination(c);
        c->peerAllowsUpdate = tokenListHas(rsp, SIP_HDR_ALLOW, "UPDATE");
        if (const SipHeader* se = SipFindHeader(rsp, SIP_HDR_SESSION_EXPIRES))
          if (auto* v = std::get_if<SipSessionExpires>(&se->value)) {
            c->sessionInterval = v->seconds;
            // If the response names no refresher, we as the caller take the task.
            c->refresher = v->refresher == SIP_REFRESHER_UAS ? SIP_REFRESHER_UAS : SIP_REFRESHER_UAC;
          }
        const SdpSession* ackSdp = nullptr;
        bool mediaOk = true;
        if (rsp.sdp) {
          // When our INVITE had no offer, or answerInAck is set, the SDP here is the peer's offer
          // and our answer goes into the ACK. Otherwise it is the answer to our offer. If a
          // provisional response already brought that answer, offerState is 0 and this SDP is not
          // applied again.
          if (c->answerInAck || !c->localSdp) {
            mediaOk = SipMediaBuildAnswer(c, *rsp.sdp) == 0;
            if (mediaOk) ackSdp = SipMediaForSend(c);
          } else if (c->offerState == 1) {
            mediaOk = SipMediaApplyRemote(c, *rsp.sdp) == 0;
          }
        }
        if (mediaOk) SipP2PRewriteLocalSdp(c);
        // The ACK goes out even if the media failed, since the peer repeats its 2xx until it is
        // acknowledged. Such a call is then ended with a BYE, and SIP_DISCONNECTING waits for the
        // response to it.
        sendAckFor(c, rsp, ackSdp);
        c->offerState = 0;
        c->answerInAck = false;
        if (!mediaOk) {
          SipSendBye(c);
          SipDisconnected(c, "Failed to update media stream");
          SIP_CALL_CHANGE_STATE(c, SIP_DISCONNECTING);
          return;
        }
        SIP_CALL_CHANGE_STATE(c, SIP_CONNECTED);
        SipRelatedCallInfo info;
        info.relatedCall = c->relatedCall;
        SipInstCallback(c->inst, c, SIP_CBKMSG_CONNECTED, &info);
      } else if ((method == SIP_PRACK || method == SIP_UPDATE) && rsp.sdp && c->offerState == 1) {
        if (SipMediaApplyRemote(c, *rsp.sdp) == 0) c->offerState = 0;
      }
      break;
    case SIP_CONNECTED:
      if (method == SIP_UPDATE && rsp.sdp && c->offerState == 1) {
        if (SipMediaApplyRemote(c, *rsp.sdp) == 0) c->offerState = 0;
      }
      break;
    case SIP_DISCONNECTING:
      if (method == SIP_INVITE) {
        // The callee answered while our CANCEL was on its way: acknowledge, then end it.
        if (rsp.to) c->remoteParty.tag = rsp.to->tag;
        c->remoteTarget = rsp.contact.front().addr.uri;
        updateDestination(c);
        sendAckFor(c, rsp, nullptr);
        SipSendBye(c);
      } else if (method == SIP_BYE) {
        SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
      }
      break;
    case SIP_REINVITING:
      if (method == SIP_INVITE) {
        if (rsp.sdp && c->offerState == 1) SipMediaApplyRemote(c, *rsp.sdp);
        sendAckFor(c, rsp, nullptr);
        c->offerState = 0;
        SIP_CALL_CHANGE_STATE(c, SIP_CONNECTED);
      }
      break;
    case SIP_TRANSFERING:
      if (method == SIP_REFER) SipReferAccepted(c, rsp);
      break;
    case SIP_INCOMING:
      if (method == SIP_UPDATE) break;  // our UPDATE of the early dialog (peer-to-peer text)
      [[fallthrough]];
    default:
      // A 2xx to an INVITE that arrives in an unexpected state is still acknowledged, so that the
      // peer stops repeating it.
      if (method == SIP_INVITE) sendAckFor(c, rsp, nullptr);
      if (method != SIP_BYE) orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipEvent2xx() wrong call state\n");
      if (method == SIP_BYE && c->state != SIP_TERMINATING) SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
      break;
  }
  if (method != SIP_INVITE && method != SIP_BYE && method != SIP_CANCEL && method != SIP_ACK)
    SipReportReqRsp(c, method, rsp.statusCode, rsp.reasonPhrase);
}

// Follows a redirect by sending a new INVITE to the first Contact. SipEventFailure has checked
// that there is one and that it is not "*". The old remote target is cleared because no dialog
// exists with the new address yet.
void SipInviteForward(SipCall* c, const SipMessage& rsp) {
  const SipUri& target = rsp.contact.front().addr.uri;
  orv::logPrintf(kMod, ORVLOG_INFO, "SipInviteForward(): contact %s\n", SipUriToString(target).c_str());
  c->requestUri = target;
  c->remoteTarget.reset();
  std::string host = target.host;
  SipCallUpdReqTransInfo(c, host, target.port, c->reqTrans.kind, "");
  SipMessage inv = SipBuildRequest(c, SIP_INVITE);
  if (c->localSdp) inv.sdp = *SipMediaForSend(c);
  if (SipCallSendPkt(c, inv) != 0) {
    // 597 is made up locally and does not come from the peer. It lets a failed send reach the
    // application by the same path as a refusal.
    SipReject(c, 597, "SIP/2.0 597 check network");
    SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
  }
}

void SipEventFailure(SipCall* c, const SipMessage& rsp, PendingRequest& req) {
  uint8_t method = req.msg.method();
  unsigned code = rsp.statusCode;
  if (code / 100 == 4)
    orv::logPrintf(kMod, ORVLOG_DEBUG, "SipEvent4xx() - received packet %x in call state %s\n", rsp.code,
           SipCallStateName(c->state));
  else if (code >= 500)
    orv::logPrintf(kMod, ORVLOG_DEBUG, "SipEvent5xx() - received packet %d in call state %s\n", rsp.code,
           SipCallStateName(c->state));
  // The ACK comes first because it is built from c->ourInvite and c->inviteBranch, which must
  // still describe the refused INVITE. The answer to a challenge or a redirect below may send a
  // new one.
  if (method == SIP_INVITE) sendAckFor(c, rsp, nullptr);
  // When the challenge is answered, the request is on its way again and the application is not
  // told of the 401 or 407.
  if ((code == 401 || code == 407) && SipAnswerChallenge(c, rsp, req.msg)) return;
  if (method == SIP_UPDATE && c->offerState == 1) c->offerState = 0;  // our offer was refused
  if (code / 100 != 4) c->authAttempts = 0;
  if (method == SIP_REGISTER) {
    SipRegisterResponse(c, rsp, &req);
    return;
  }
  if (method == SIP_PUBLISH) {
    SipPublishResponse(c, rsp);
    return;
  }
  if (code / 100 == 3 && method == SIP_INVITE && c->state == SIP_INVITING) {
    if (rsp.contact.empty() || rsp.contact.front().star) {
      orv::logPrintf(kMod, ORVLOG_WARNING, "No contact header\n");
      SipReject(c, 400, "SIP/2.0 400 No contact header");
      SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    } else {
      SipInviteForward(c, rsp);
    }
    return;
  }
  if (method == SIP_INVITE) {
    switch (c->state) {
      case SIP_INVITING:
        SipReject(c, code, rsp.statusLine);
        SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
        return;
      case SIP_REINVITING:
        c->offerState = 0;
        // These refusals concern just the proposed change or a passing trouble, so the call goes
        // on with its former media: 488 or 503 returns to SIP_CONNECTED. Others, such as 403 or
        // 481, end the call with a BYE.
        if (code == 491 || code / 100 == 5 || code == 408 || code == 488) {
          SIP_CALL_CHANGE_STATE(c, SIP_CONNECTED);
        } else {
          SipSendBye(c);
          SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
        }
        return;
      case SIP_DISCONNECTING:
        SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);  // 487 after our CANCEL
        return;
      default:
        orv::logPrintf(kMod, ORVLOG_WARNING, code / 100 == 4 ? "!!!!! SipEvent4xx() wrong call state\n"
                                                     : "!!!!! SipEvent5xx() wrong call state\n");
        return;
    }
  }
  if (method == SIP_BYE || method == SIP_CANCEL) {
    // A refused BYE ends the call too, as there is nothing left to try. A refused CANCEL changes
    // nothing, because the INVITE's own final response decides.
    if (c->state == SIP_DISCONNECTING && method == SIP_BYE) SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return;
  }
  if (method == SIP_REFER && c->state == SIP_TRANSFERING) {
    SipReferFailed(c, code, rsp.statusLine);
    return;
  }
  SipReportReqRsp(c, method, code, rsp.reasonPhrase);
  endShortLived(c);
}

}  // namespace

// Maps the method to the callback type the application expects. PRACK, REFER and PUBLISH share one
// type and are told apart by info.method. Methods not listed are logged and not reported.
void SipReportReqRsp(SipCall* c, uint8_t method, unsigned code, const std::string& text) {
  int type;
  switch (method) {
    case SIP_MESSAGE: type = SIP_CBKMSG_IM_RSP; break;
    case SIP_OPTIONS: type = SIP_CBKMSG_OPTIONS_RSP; break;
    case SIP_INFO: type = SIP_CBKMSG_INFO_RSP; break;
    case SIP_NOTIFY: type = SIP_CBKMSG_NOTIFY_RSP; break;
    case SIP_UPDATE: type = SIP_CBKMSG_UPDATE_RSP; break;
    case SIP_PRACK:
    case SIP_REFER:
    case SIP_PUBLISH: type = SIP_CBKMSG_OTHER_RSP; break;
    default:
      orv::logPrintf(kMod, ORVLOG_DEBUG, ">AppCbkReqRsp(), response not processed. H_CALL:%p,rspcode:%d\n",
             static_cast<void*>(c), static_cast<int>(code));
      return;
  }
  SipReqRspInfo info;
  const char* name = SipMethodName(method);
  info.method = name ? name : "";
  info.code = static_cast<uint16_t>(code);
  info.message = text;
  SipInstCallback(c->inst, c, type, &info);
}

// Reports that our INVITE failed. The callers in this file pass a whole status line as text, such
// as "SIP/2.0 597 check network", and not just the phrase.
void SipReject(SipCall* c, unsigned code, const std::string& text) {
  SipRejectInfo info;
  info.code = static_cast<uint16_t>(code);
  info.reason = text;
  info.relatedCall = c->relatedCall;
  info.word2 = code;
  SipInstCallback(c->inst, c, SIP_CBKMSG_REJECT, &info);
}

void SipDisconnected(SipCall* c, const char* reason) {
  SipRelatedCallInfo info;
  info.relatedCall = c->relatedCall;
  info.reason = reason ? reason : "";
  SipInstCallback(c->inst, c, SIP_CBKMSG_DISCONNECTED, &info);
}

void SipCallProcPkt(SipCall* c, const TransInfo& from, SipMessage& msg) {
  // A message on another TCP connection: the old one closes gracefully; requests follow.
  if (from.kind == TRANS_TCP && c->rxTrans.transport && c->rxTrans.transport != from.transport &&
      c->rxTrans.transport->kind == TRANS_TCP) {
    Transport* old = c->rxTrans.transport;
    // Our requests move to the new connection before the old one is closed, so they do not go on
    // using a closing transport.
    if (c->reqTrans.transport == old) c->reqTrans.transport = from.transport;
    if (old != c->reqTrans.transport) TransportTcpClose(*old);
  }
  if (msg.isRequest()) {
    uint8_t method = msg.method();
    // rxTrans is where responses go, worked out from the message, while rxSource is the address
    // the request really came from.
    c->rxTrans = SipResponseDest(msg, from);
    c->rxSource = from;
    if (method != SIP_ACK) {
      std::string key = cseqKey(msg);
      // A request we already answered gets the stored text again, and its handler does not run
      // twice. Without this a repeated MESSAGE would reach the application twice. ACK is left out
      // because it has no response.
      for (const KeptResponse& r : c->sentResponses) {
        if (cseqKey(r.msg) == key) {
          orv::logPrintf(kMod, ORVLOG_DEBUG, "_IsRepeatReq() - resend response");
          orv::logPrintf(kMod, ORVLOG_DEBUG, "SipCallProcPkt() - Repeat Request");
          TransInfo t = r.trans;
          if (t.kind == TRANS_TCP) TransSendTcp(t, c->inst, c->family, r.text.data(), r.text.size());
          else TransSendUdp(t, r.text.data(), r.text.size());
          return;
        }
      }
    }
    // This check comes before the CSeq is recorded, so a request refused with 420 does not move
    // remoteCseq. CANCEL and ACK are exempt, as they belong to an INVITE that was checked itself.
    if (method != SIP_CANCEL && method != SIP_ACK) {
      std::vector<std::string> unsupported;
      for (const auto& h : msg.headers) {
        if (h.id != SIP_HDR_REQUIRE) continue;
        if (auto* l = std::get_if<SipTokenList>(&h.value))
          for (const auto& t : *l) {
            if (strcasecmp(t.c_str(), "cc-transfer") == 0 || strcasecmp(t.c_str(), "timer") == 0) continue;
            // "100rel" counts as supported only while PRACK is enabled; otherwise it is listed in
            // the Unsupported header like an unknown token.
            if (strcasecmp(t.c_str(), "100rel") == 0 && g_sip.prackEnabled) {
              c->reliable = true;
              continue;
            }
            unsupported.push_back(t);
          }
      }
      if (!unsupported.empty()) {
        std::string list;
        for (const auto& t : unsupported) list += (list.empty() ? "" : ",") + t;
        SipHeader h;
        h.id = SIP_HDR_UNSUPPORTED;
        h.value = SipTokenList(unsupported);
        SipRspExtra ex;
        ex.headers.push_back(h);
        orv::logPrintf(kMod, ORVLOG_INFO, "Unsupported: %s\n", list.c_str());
        SipSendResponse(c, 420, nullptr, msg, ex);
        endShortLived(c);
        return;
      }
    }
    // Sequence numbers may not go back, and a CANCEL must name the latest request. With remoteCseq
    // at 5, a BYE with 4 gets 400, a CANCEL with 5 passes and a CANCEL with 6 gets 400. The first
    // request of a call has nothing to compare with.
    if (method != SIP_ACK && c->haveRemoteCseq &&
        (msg.cseq->seq < c->remoteCseq || (method == SIP_CANCEL && msg.cseq->seq != c->remoteCseq))) {
      orv::logPrintf(kMod, ORVLOG_WARNING, "() - retransmit request");
      SipSendResponse(c, 400, nullptr, msg);
      return;
    }
    // ACK and CANCEL reuse the number of their INVITE and so do not count as new requests.
    if (method != SIP_ACK && method != SIP_CANCEL) {
      c->remoteCseq = msg.cseq->seq;
      c->haveRemoteCseq = true;
      c->lastRxRequest = msg;
    }
    orv::logPrintf(kMod, ORVLOG_DEBUG, "SipCallProcPkt() %d", msg.code);
    dispatchRequest(c, msg);
    return;
  }

  // Response.
  uint8_t method = msg.cseq->method;
  std::string key = cseqKey(msg);
  auto it = std::find_if(c->pendingRequests.begin(), c->pendingRequests.end(),
                         [&](const PendingRequest& p) { return cseqKey(p.msg) == key; });
  // The status code is part of this key, so a 180, a 183 and a 200 to the same INVITE are each
  // handled once, while a second 180 counts as a repeat.
  std::string done = key + "/" + std::to_string(msg.statusCode);
  if (it == c->pendingRequests.end() ||
      std::find(c->processedResponses.begin(), c->processedResponses.end(), done) !=
          c->processedResponses.end()) {
    if (std::find(c->processedResponses.begin(), c->processedResponses.end(), done) !=
        c->processedResponses.end()) {
      orv::logPrintf(kMod, ORVLOG_DEBUG, "SipCallProcPkt() - Repeat Response");
      // A repeated 2xx to our INVITE means the peer did not get the ACK, so the same text is sent
      // again. Other repeats need no action.
      if (method == SIP_INVITE && msg.statusCode / 100 == 2 && !c->lastAckText.empty()) {
        TransInfo t = c->lastAckTrans;
        if (t.kind == TRANS_TCP) TransSendTcp(t, c->inst, c->family, c->lastAckText.data(), c->lastAckText.size());
        else TransSendUdp(t, c->lastAckText.data(), c->lastAckText.size());
      }
    } else if (method == SIP_INVITE) {
      orv::logPrintf(kMod, ORVLOG_WARNING, "WARNING:>Rx unmatched pkt. Method != INVITE\n");
    } else {
      orv::logPrintf(kMod, ORVLOG_WARNING, "WARNING:>Rx unmatched pkt. Method != SIPREQ_CANCEL\n");
    }
    return;
  }
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipCallProcPkt() %d", msg.statusCode);
  // Runs before the handlers so that they take the remote target from the corrected Contact. A 100
  // and the failure responses are left out.
  if (method == SIP_INVITE && msg.statusCode > 100 && msg.statusCode < 300) SipNatRewriteResponse(c, msg, from);
  // A copy, because a final response removes the entry from the list while the handlers still need
  // the request.
  PendingRequest req = *it;
  if (msg.statusCode >= 200) {
    c->pendingRequests.erase(it);
    c->processedResponses.push_back(done);
    // At most 32 handled responses are remembered, and the oldest goes first.
    if (c->processedResponses.size() > 32) c->processedResponses.erase(c->processedResponses.begin());
  } else if (msg.statusCode > 100 || method == SIP_INVITE) {
    // A 100 is not remembered, so each one reaches SipEvent1xx.
    if (msg.statusCode > 100) c->processedResponses.push_back(done);
    SipEvent1xx(c, msg, *it);
    return;
  }
  if (method == SIP_SUBSCRIBE || method == SIP_NOTIFY) {
    // A challenge that could be answered is not passed on, because the request has been sent
    // again. All other final responses go to the subscription handler.
    if (msg.statusCode >= 200 && !((msg.statusCode == 401 || msg.statusCode == 407) && SipAnswerChallenge(c, msg, req.msg)))
      SipEventSubsNxx(c, msg);
    return;
  }
  if (msg.statusCode < 200) return;
  if (msg.statusCode < 300) SipEvent2xx(c, msg, req);
  else SipEventFailure(c, msg, req);
}

// Finds the call by Call-ID and tags, and returns null when none fits. The rule depends on the
// message: a response is matched by our tag in From, a request in a dialog by both tags, and a
// request before a dialog by the peer's tag.
SipCall* SipInstMatchCall(SipInstance* inst, const SipMessage& msg) {
  const std::string noTag;
  const std::string& fromTag = msg.from ? msg.from->tag : noTag;
  const std::string& toTag = msg.to ? msg.to->tag : noTag;
  // Marks an INVITE outside a dialog. If CSeq 1 was challenged and its call is terminating, a
  // repeat with CSeq 1 still matches and gets the stored 401, while the retry with CSeq 2 does not
  // match.
  const bool newInvite = msg.isRequest() && msg.method() == SIP_INVITE && toTag.empty();
  SipCall* found = nullptr;
  auto range = inst->callsById.equal_range(msg.callId);
  for (auto it = range.first; it != range.second; ++it) {
    SipCall* c = it->second;
    if (c->callId != msg.callId) continue;
    bool match;
    if (!msg.isRequest()) {
      // A response: our request carried our tag as its From tag.
      match = fromTag == c->localParty.tag;
    } else if (!toTag.empty()) {
      // In a dialog: our tag as To tag (unless we have not given one yet, like a call that
      // has only sent 100 Trying), the peer's as From tag (unless no answer of the peer to our
      // first request of the dialog has told it yet).
      match = (c->localParty.tag.empty() || toTag == c->localParty.tag) &&
              (c->remoteParty.tag.empty() || fromTag == c->remoteParty.tag);
    } else {
      // Before a dialog (a repeated INVITE or MESSAGE, a CANCEL): the peer's From tag.
      match = fromTag == c->remoteParty.tag;
      // A new INVITE of an ended call (the retry after our 401 challenge) starts a new call.
      if (match && newInvite && c->state == SIP_TERMINATING && c->rxInvite && c->rxInvite->cseq &&
          msg.cseq && c->rxInvite->cseq->seq != msg.cseq->seq)
        match = false;
    }
    // The first listed call wins (handles grow with the calls' age).
    if (match && (!found || c->handle < found->handle)) found = c;
  }
  return found;
}

// Entry point for each parsed message of an instance: it notes the source, checks the message,
// finds or creates the call and passes the message to SipCallProcPkt.
void SipInstRxPkt(SipInstance* inst, const TransInfo& from, SipMessage& msg) {
  // Where the request really came from, before anything is answered (a 400 too).
  if (msg.isRequest() && !msg.via.empty()) {
    SipVia& v = msg.via.front();
    // The sender asks for its port with an empty "rport", held here as a negative value. A request
    // from port 40000 thus gets rport 40000; a value already present is kept.
    if (v.rport && v.rportValue < 0) v.rportValue = from.destPort;
    v.received = from.destIp;
  }
  std::string reason;
  // Code past this point uses the CSeq, From, To and first Via without checking them, so this
  // check must stay ahead of it. A bad response or ACK is dropped silently, as neither may be
  // answered.
  if (SipCheckPacket(msg, &reason) != 0) {
    if (msg.isRequest() && msg.method() != SIP_ACK) SipSendStateless(inst, from, msg, 400, reason.c_str());
    return;
  }
  SipCall* call = SipInstMatchCall(inst, msg);
  if (!call && !msg.isRequest()) {
    if (!(msg.cseq->method == SIP_INVITE && msg.statusCode >= 200))
      orv::logPrintf(kMod, ORVLOG_DEBUG, "SipInstRxPkt() - Response: call does not exist\n");
    return;
  }
  if (!call) {
    uint8_t method = msg.method();
    bool hasToTag = msg.to && !msg.to->tag.empty();
    // An INVITE or SUBSCRIBE with a To tag belongs to a dialog we should already know, so it gets
    // 481 when no call matches. The four other methods get a short-lived call with or without a To
    // tag.
    bool create = ((method == SIP_INVITE || method == SIP_SUBSCRIBE) && !hasToTag) ||
                  method == SIP_MESSAGE || method == SIP_OPTIONS || method == SIP_NOTIFY ||
                  method == SIP_REGISTER;
    // Must come before the 481 below, because an ACK gets no response.
    if (method == SIP_ACK) return;
    if (!create) {
      orv::logPrintf(kMod, ORVLOG_INFO, "SipInstRxPkt() - Cannot find call\n");
      SipSendStateless(inst, from, msg, 481, nullptr);
      return;
    }
    call = SipCallConstruct(inst);
    call->callId = msg.callId;
    // For an incoming request the peer is the From party and we are the To party, whose tag is
    // still empty in a new dialog.
    call->remoteParty = *msg.from;
    call->localParty = *msg.to;
    call->requestUri = msg.requestUri;
    call->tunnel = from.tunnel;
    call->shortLived = method != SIP_INVITE && method != SIP_SUBSCRIBE;
    if (!msg.contact.empty() && !msg.contact.front().star) call->remoteTarget = msg.contact.front().addr.uri;
    takeRecordRoute(call, msg, false);
    const SipVia& v = msg.via.front();
    // A Via without a port means 5060: it names the source if the packet came from port 5060 of
    // that host, but not if it came from port 40000.
    call->viaNamesSource = v.host == from.destIp && (v.port ? v.port : 5060) == from.destPort;
    call->noRecordRoute = call->routeSet.empty();
    if (method == SIP_INVITE) {
      // Both hooks run after the two flags above are set and before updateDestination reads the
      // remote target, so a corrected Contact address takes effect at once.
      SipNatRewriteInvite(call, msg, from);
      SipP2PFromInvite(call, msg);
    }
    // Our requests of this dialog go back where the peer's came from when it is on a stream.
    call->reqTrans = from;
    // Over TCP or a tunnel our requests stay on the path the peer used. Otherwise they go to the
    // first route or the Contact.
    if (from.kind != TRANS_TCP && !from.tunnel) updateDestination(call);
    // The call is listed before the message is processed, so that the next message with this
    // Call-ID finds it.
    SipInstAddCall(inst, call);
  }
  SipCallProcPkt(call, from, msg);
}
