// Per-tick work of a call: retransmission and time-out of requests, retransmission and expiry
// of kept responses, and the timers of each call state.
#include <algorithm>

#include "call/p2p.h"
#include "call/sipcall.h"
#include "misc/clock/sipclock.h"
#include "platform/log.h"

namespace {
constexpr int kMod = ORVLOG_MOD_CALL;

void resend(SipCall* c, TransInfo& t, const std::string& text) {
  if (t.kind == TRANS_TCP) TransSendTcp(t, c->inst, c->family, text.data(), text.size());
  else TransSendUdp(t, text.data(), text.size());
}

// Returns true when the request is finished (timed out) and must be removed.
bool requestTick(SipCall* c, PendingRequest& p, uint32_t now) {
  uint8_t method = p.msg.method();
  // Such an entry is repeated every retransmitStep ms, with no count and no time-out. It stays in
  // the list until other code clears the flag or removes it.
  if (p.earlyRefresh) {
    if (now - p.lastRefresh >= g_sip.retransmitStep) {
      resend(c, p.trans, p.text);
      p.lastRefresh = now;
    }
    return false;
  }
  // Once marked proceeding, a request is neither repeated nor timed out here. An INVITE is then
  // limited only by the state timers in SipCallTask.
  if (p.proceeding) return false;
  // Unsigned subtraction stays right when the 32-bit tick wraps: firstTick 0xFFFFFF00 and now
  // 0x100 give 512. The request acts only after dueAfter has passed, which is why nameDueTimes
  // adds 1.
  if (now - p.firstTick <= p.dueAfter) return false;
  if (method == SIP_ACK) return true;  // kept 32 s for repeated 2xx, never re-sent
  // A request on TCP is never repeated, so its first dueAfter is its whole lifetime. Otherwise the
  // count is tested before sending, so the last repeat still gets a full interval for its answer.
  if (p.trans.kind == TRANS_TCP || p.count > p.maxCount) return true;
  resend(c, p.trans, p.text);
  ++p.count;
  if (method == SIP_INVITE) {
    // dueAfter counts from firstTick, so each branch adds the next gap to it. A configured
    // retransmitStep smaller than dueAfter gives even gaps. Otherwise the gaps double without a
    // ceiling: step and dueAfter of 500 lead to repeats after 500, 1500 and 3500 ms.
    if (g_sip.retransmitStep && g_sip.retransmitStep < p.dueAfter) {
      p.dueAfter += g_sip.retransmitStep;
    } else {
      p.step *= 2;
      p.dueAfter += p.step;
    }
  } else if (p.dueAfter < g_sip.t2) {
    // Here the elapsed time, not the gap, is compared with t2. With step and dueAfter of 500 and
    // t2 of 4000, dueAfter runs 500, 1500, 3500, 7500 and then grows by 4000 each time.
    p.step *= 2;
    p.dueAfter += p.step;
  } else {
    p.dueAfter += g_sip.t2;
  }
  return false;
}

// Returns true when the kept response is to be removed.
bool responseTick(SipCall* c, KeptResponse& r, uint32_t now) {
  if (now - r.firstTick <= r.dueAfter) return false;
  bool toInvite = r.msg.cseq && r.msg.cseq->method == SIP_INVITE;
  unsigned status = r.msg.statusCode;
  if (status < 200) {
    if (!r.rseq) return false;  // an unreliable provisional is kept until the final one
    // A reliable provisional doubles its gap until the gap itself reaches 64 * t1. With t1, step
    // and dueAfter all 500, six repeats bring step to 32000 and dueAfter to 63500, so the INVITE
    // fails after about 63.5 s without a PRACK.
    if (r.step >= 64 * g_sip.t1) {
      orv::logPrintf(kMod, ORVLOG_WARNING, "_SipRspPktReTx():: PRACK timeout\n");
      if (c->rxInvite) SipSendResponse(c, 500, "PRACK timeout", *c->rxInvite);
      SipMediaStop(c);
      SipDisconnected(c, "Timeout");
      SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
      return true;
    }
    resend(c, r.trans, r.text);
    ++r.count;
    r.step *= 2;
    r.dueAfter += r.step;
    return false;
  }
  // These final responses are not repeated by timer. Their dueAfter is stretched to the full
  // keeping time when it first passes, and the entry expires when the stretched time has passed
  // too.
  if (!toInvite || r.trans.kind == TRANS_TCP) {
    if (r.trans.kind == TRANS_TCP && toInvite && status / 100 == 2 && r.dueAfter < 64 * g_sip.t1) {
      r.dueAfter = 64 * g_sip.t1;  // over a stream the 2xx is not repeated; wait for the ACK
      return false;
    }
    if (r.dueAfter < 8 * g_sip.t2) {
      r.dueAfter = 8 * g_sip.t2;  // keep it to answer repeated requests, without re-sending
      return false;
    }
    // Only a 2xx to an INVITE leaves a call up that still needs its ACK. Other responses just
    // expire.
    if (toInvite && status / 100 == 2) SipCallAckTimeout(c);
    return true;
  }
  if (r.count > r.maxCount) {
    if (status / 100 == 2) SipCallAckTimeout(c);
    return true;
  }
  resend(c, r.trans, r.text);
  ++r.count;
  // The gap doubles until it reaches t2 and then stays there. With step and dueAfter of 500 and t2
  // of 4000, dueAfter runs 500, 1500, 3500, 7500, 11500.
  if (r.step < g_sip.t2) {
    r.step *= 2;
    r.dueAfter += r.step;
  } else {
    r.dueAfter += g_sip.t2;
  }
  return false;
}
// Names the times the call's timers are due next (the worker sleeps until the earliest of all).
void nameDueTimes(const SipCall* c, uint32_t now) {
  for (const PendingRequest& p : c->pendingRequests) {
    if (p.earlyRefresh) SipTimerDueAt(p.lastRefresh + g_sip.retransmitStep);
    else if (!p.proceeding) SipTimerDueAt(p.firstTick + p.dueAfter + 1);
  }
  for (const KeptResponse& r : c->sentResponses) {
    const bool waitsForFinal = r.msg.statusCode < 200 && !r.rseq;  // kept, never re-sent
    // A provisional that waits for its final response has no work left once its time has passed.
    // Naming that past time again would keep waking the worker for nothing.
    if (!(waitsForFinal && now - r.firstTick > r.dueAfter)) SipTimerDueAt(r.firstTick + r.dueAfter + 1);
  }
  // Each condition and start tick here has to match the one SipCallTask tests for the same state.
  // If they drift apart, a timer fires late or the worker wakes without work.
  switch (c->state) {
    case SIP_INCOMING:
      if (c->noAnswerSeconds) SipTimerDueAt(c->stateTick + c->noAnswerSeconds * 1000u);
      break;
    case SIP_INVITING:
    case SIP_REINVITING:
      if (g_sip.inviteExpires) SipTimerDueAt(c->stateTick + g_sip.inviteExpires * 1000u);
      if (c->noAnswerSeconds) SipTimerDueAt(c->inviteTick + c->noAnswerSeconds * 1000u);
      if (c->p2p && c->p2p->p2pState == 5) SipTimerDueSoon();  // probe replies are read here
      break;
    case SIP_CONNECTED:
      if (c->sessionInterval && g_sip.sessionExpires && c->refresher != SIP_REFRESHER_NONE)
        SipTimerDueAt(c->stateTick + c->sessionInterval * 500u);
      break;
    case SIP_DISCONNECTING:
      // While a request is still pending, its own due time above drives the wake-up.
      if (c->pendingRequests.empty()) SipTimerDueAt(c->stateTick + 64 * g_sip.t1);
      break;
    case SIP_REGISTER_STATE:
      SipTimerDueSoon();
      break;
    case SIP_REGISTERED:
      SipTimerDueAt(c->refreshDue);
      break;
    case SIP_PUBLISHED:
      if (c->pub) SipTimerDueAt(c->pub->refreshDue);
      break;
    default:
      break;
  }
  SipSubsNameDueTimes(c);
}
}  // namespace

// Ends a connected call whose 2xx got no ACK. In other states it does nothing, so a call that is
// already ending gets no second BYE or report.
void SipCallAckTimeout(SipCall* c) {
  if (c->state != SIP_CONNECTED) return;
  SipSendBye(c);
  SipMediaStop(c);
  SipDisconnected(c, "Timeout");
  SIP_CALL_CHANGE_STATE(c, SIP_DISCONNECTING);
}

// Takes the failure to the owner of the request: first by method for subscriptions and
// publications, then by call state. SipCallTask has already moved the entry out of
// pendingRequests, so the handlers may queue new requests while p stays valid.
void SipCallReqTimeOut(SipCall* c, PendingRequest& p) {
  uint8_t method = p.msg.method();
  orv::logPrintf(kMod, ORVLOG_INFO, "SipCallReqTimeOut() - CID %s type %x CSEQ %ld\n", c->callId.c_str(),
         p.msg.code, static_cast<long>(p.msg.cseq ? p.msg.cseq->seq : 0));
  if (method == SIP_ACK) return;
  if (method == SIP_SUBSCRIBE || method == SIP_NOTIFY) {
    SipSubsRequestTimeout(c, p);
    return;
  }
  if (method == SIP_PUBLISH) {
    // An empty message stands in for the reply that did not come, so the normal response handler
    // also deals with the time-out. REGISTER below does the same.
    SipPublishResponse(c, SipMessage{});
    return;
  }
  switch (c->state) {
    case SIP_INCOMING:
      if (method == SIP_UPDATE && c->rxInvite) {
        SipSendResponse(c, 500, "UPDATE Request Timeout", *c->rxInvite);
        SipMediaStop(c);
        SipDisconnected(c, "Timeout");
        SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
      }
      return;
    case SIP_INVITING:
    case SIP_FORWARD_QUERY:
      if (method == SIP_INVITE) {
        SipSendCancel(c);
        SipReject(c, 408, "SIP/2.0 408 Request Timeout");
        SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
        return;
      }
      break;
    case SIP_DISCONNECTING:
      if (method == SIP_BYE || method == SIP_CANCEL) {
        SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
        return;
      }
      break;
    case SIP_REINVITING:
      // An unanswered re-INVITE ends the whole call, unlike an expired one in SipCallTask, which
      // is cancelled and leaves the call connected.
      if (method == SIP_INVITE) {
        SipMediaStop(c);
        SipDisconnected(c, "Timeout");
        SipSendBye(c);
        SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
        return;
      }
      break;
    case SIP_REGISTERING:
    case SIP_UNREGISTERING:
      if (method == SIP_REGISTER) {
        SipRegisterResponse(c, SipMessage{}, &p);
        return;
      }
      break;
    default:
      break;
  }
  if (method == SIP_REFER && c->state == SIP_TRANSFERING) {
    SipReferFailed(c, 408, "SIP/2.0 408 Request Timeout");
    return;
  }
  if (method == SIP_OPTIONS || method == SIP_MESSAGE || method == SIP_INFO) {
    SipReportReqRsp(c, method, 408, "Request Timeout");
    // An idle record without subscriptions has no further use once its request failed. Within a
    // call, the failure is only reported.
    if (c->state == SIP_IDLE && c->subs.empty()) SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return;
  }
  orv::logPrintf(kMod, ORVLOG_WARNING, "_SipCallReqTimeOut():: Wrong state\n");
}

// SipCallForget has to come last, because the steps before it still work on the record. A null
// call is accepted.
void SipCallDestruct(SipCall* call) {
  if (!call) return;
  SipInstUnindexCall(call);
  SipCallReleaseMedia(call);
  orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_DEBUG, "SipCallDestruct() - call structure reset.");
  SipCallForget(call);
}

// Starts the ending that fits the state but does not free the record. SipCallTask reports later,
// by returning 1, that it is finished.
void SipCallDestroy(SipCall* c) {
  orv::logPrintf(kMod, ORVLOG_INFO, "SipCallDestroy %lx bRegistered %d\n", static_cast<unsigned long>(c->handle),
         c->registered ? 1 : 0);
  switch (c->state) {
    case SIP_INVITING:
      SipSendCancel(c);
      SipMediaStop(c);
      SIP_CALL_CHANGE_STATE(c, SIP_DISCONNECTING);
      break;
    case SIP_CONNECTED: {
      SipMediaStop(c);
      SipSendBye(c);
      SIP_CALL_CHANGE_STATE(c, SIP_DISCONNECTING);
      break;
    }
    case SIP_REGISTERED:
      // Only a registration whose closing REGISTER went out has an answer to wait for. Otherwise
      // the record terminates at once.
      if (c->registered && SipSendRegister(c, 0) == 0) {
        SIP_CALL_CHANGE_STATE(c, SIP_UNREGISTERING);
        break;
      }
      SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
      break;
    case SIP_PUBLISHING:
    case SIP_PUBLISHED:
      SipPublishDestroy(c);
      break;
    case SIP_DISCONNECTING:
    case SIP_UNREGISTERING:
      break;
    default:
      if (c->state != SIP_TERMINATING) SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
      break;
  }
}

// Runs one tick: requests, then responses, then subscriptions, then the state timer. Returns 1
// when the record is finished and 0 while it must be kept. The tick is read once, so all checks
// made here compare against the same moment.
int SipCallTask(SipCall* c, bool instanceStopping) {
  uint32_t now = SipNowMs();
  for (size_t i = 0; i < c->pendingRequests.size();) {
    if (requestTick(c, c->pendingRequests[i], now)) {
      // The entry is moved out and erased before the handler runs, since the handler may send and
      // so change the list. The index stays put because the next entry has slid into this place.
      PendingRequest p = std::move(c->pendingRequests[i]);
      c->pendingRequests.erase(c->pendingRequests.begin() + static_cast<long>(i));
      SipCallReqTimeOut(c, p);
    } else {
      ++i;
    }
  }
  for (size_t i = 0; i < c->sentResponses.size();) {
    if (responseTick(c, c->sentResponses[i], now))
      c->sentResponses.erase(c->sentResponses.begin() + static_cast<long>(i));
    else
      ++i;
  }
  SipSubsTask(c);
  switch (c->state) {
    case SIP_INCOMING:
      if (c->noAnswerSeconds && now - c->stateTick >= c->noAnswerSeconds * 1000u) {
        SipDisconnected(c, "Timeout");
        if (c->rxInvite) SipSendResponse(c, 486, nullptr, *c->rxInvite);
        SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
      }
      break;
    case SIP_INVITING:
    case SIP_REINVITING:
      SipP2PTask(c);
      // Two separate limits apply: inviteExpires runs from the last stateTick, noAnswerSeconds
      // from inviteTick. Zero switches either one off.
      if ((g_sip.inviteExpires && now - c->stateTick >= g_sip.inviteExpires * 1000u) ||
          (c->noAnswerSeconds && now - c->inviteTick >= c->noAnswerSeconds * 1000u)) {
        SipSendCancel(c);
        if (c->state == SIP_INVITING) {
          SipReject(c, 487, "SIP/2.0 487 Request Cancelled");
          SIP_CALL_CHANGE_STATE(c, SIP_DISCONNECTING);
        } else {
          SIP_CALL_CHANGE_STATE(c, SIP_CONNECTED);
        }
      }
      break;
    case SIP_CONNECTED:
      // The session is refreshed at half its interval, as seconds times 500 is half the time in
      // ms: 1800 s gives 900000 ms.
      if (c->sessionInterval && g_sip.sessionExpires && c->refresher != SIP_REFRESHER_NONE &&
          now - c->stateTick >= c->sessionInterval * 500u) {
        // Restarting the tick begins the next half interval. Without it, an UPDATE would go out on
        // every tick, since that path leaves the call in the connected state.
        c->stateTick = now;
        if (c->peerAllowsUpdate) {
          SipMessage up = SipBuildRequest(c, SIP_UPDATE);
          SipCallSendPkt(c, up);
        } else {
          SipMsgReinvite(c);
        }
      }
      break;
    case SIP_DISCONNECTING:
      // A peer that answered neither our BYE nor our CANCEL does not keep the call for ever.
      if (c->pendingRequests.empty() && now - c->stateTick >= 64 * g_sip.t1)
        SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
      break;
    case SIP_REGISTER_STATE:
    case SIP_REGISTERED:
      SipRegisterTask(c);
      break;
    case SIP_PUBLISHED:
      SipPublishTask(c);
      break;
    case SIP_TERMINATING: {
      if (instanceStopping) return 1;
      // A terminating record lingers while it can still answer repeated requests over UDP, has
      // subscriptions, or waits for a reply. Kept TCP responses and ACKs do not hold it back, and
      // a stopping instance waits for none of this.
      bool kept = std::any_of(c->sentResponses.begin(), c->sentResponses.end(),
                              [](const KeptResponse& r) { return r.trans.kind != TRANS_TCP; });
      bool pending = std::any_of(c->pendingRequests.begin(), c->pendingRequests.end(),
                                 [](const PendingRequest& p) { return p.msg.method() != SIP_ACK; });
      if (!pending && c->subs.empty() && !kept) return 1;
      break;
    }
    default:
      break;
  }
  nameDueTimes(c, now);
  return 0;
}
