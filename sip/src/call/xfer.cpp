// Call transfer (RFC 3515 REFER with its implicit "refer" subscription, RFC 3891 Replaces).
// Transferor: SipMsgXfer sends REFER and follows the transferee's NOTIFYs (message/sipfrag).
// Transferee: SipEventReferRequest asks the application, answers 202 and "100 Trying"; the
// application places the new call (SipMsgPlaceXfered) and its progress goes back as NOTIFYs
// (SipMsgXferedOk, SipMsgXferedFail).
#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "call/sipcall.h"
#include "misc/clock/sipclock.h"
#include "platform/log.h"

namespace {
constexpr int kMod = ORVLOG_MOD_CALL;
constexpr int kApi = ORVLOG_MOD_API;
// Lifetime in seconds of the implicit "refer" subscription at both ends. The transferee announces
// it anew with each progress report.
constexpr uint32_t kReferExpires = 60;

void logCmd(const char* name, SipCall* c) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "%s - received CCAPI in call state %s", name, SipCallStateName(c->state));
}

// Writes *out on success alone, so a caller's value survives a failure. Other schemes, such as
// "tel", and a URI without a host are refused.
bool parseSipUri(const std::string& text, SipUri* out) {
  SipUri u;
  if (text.empty() || SipParseUri(text.data(), text.size(), u) != 0) return false;
  if ((u.scheme != "sip" && u.scheme != "sips") || u.host.empty()) return false;
  *out = u;
  return true;
}

// Decodes %XX pairs, so "%3B" becomes ";". A percent sign without two hex digits after it is
// copied as it stands: "100%" stays "100%".
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "Replaces=<call-id>%3Bto-tag%3D..%3Bfrom-tag%3D.." among the URI headers of a Refer-To.
SipReplacesParams replacesOf(const std::string& uriHeaders) {
  SipReplacesParams r;
  size_t pos = 0;
  // Walks the headers between "&" signs. The test allows pos to equal the size, in which case
  // substr yields an empty header that matches nothing.
  while (pos <= uriHeaders.size()) {
    size_t amp = uriHeaders.find('&', pos);
    std::string h = uriHeaders.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (strncasecmp(h.c_str(), "Replaces=", 9) == 0) {
      // Decoding has to come before the split, as the separators are escaped too.
      // "Replaces=a%40b%3Bto-tag%3D1%3Bfrom-tag%3D2" becomes "a@b;to-tag=1;from-tag=2", which
      // gives call id "a@b", toTag "1" and fromTag "2".
      std::string v = unescape(h.substr(9));
      size_t semi = v.find(';');
      r.callId = v.substr(0, semi);
      while (semi != std::string::npos) {
        size_t next = v.find(';', semi + 1);
        std::string param = v.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1);
        if (strncasecmp(param.c_str(), "to-tag=", 7) == 0) r.toTag = param.substr(7);
        else if (strncasecmp(param.c_str(), "from-tag=", 9) == 0) r.fromTag = param.substr(9);
        else if (strcasecmp(param.c_str(), "early-only") == 0) r.earlyOnly = true;
        semi = next;
      }
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return r;
}

// referSubs serves both roles, so the handle alone does not prove that this end reports progress.
// The subscriber flag is tested too, and null comes back on the transferor's side.
SipSubscription* referNotifier(SipCall* c) {
  SipSubscription* s = c->referSubs ? SipFindSubscription(c, c->referSubs) : nullptr;
  return s && !s->subscriber ? s : nullptr;
}

// A NOTIFY on the "refer" subscription with the status line of the new call.
int notifyProgress(SipCall* c, unsigned code, const std::string& phrase, bool final) {
  // Each interim report restarts the period, or SipSubsTask would time the subscription out while
  // the new call is still ringing. A final report ends the subscription and needs no new period.
  if (SipSubscription* s = referNotifier(c); s && !final) {
    s->grantedExpires = kReferExpires;  // the period this report announces
    s->startTick = SipNowMs();
  }
  // Fills the same payload as an application's notify command, but calls the handler directly, so
  // the NOTIFY is sent before this function returns.
  SipCmdPayload p;
  p.subscription = c->referSubs;
  p.state = final ? "terminated" : "active";
  p.reason = final ? "noresource" : "";
  p.expires = kReferExpires;
  p.contentType = "message/sipfrag";
  // The body is a bare status line, such as "SIP/2.0 100 Trying" and a line break, the form that
  // SipReferNotified takes apart on the other side.
  p.text = "SIP/2.0 " + std::to_string(code) + " " + phrase + "\r\n";
  return SipMsgSendNotify(c, &p);
}

// The phrase ends up in a one-line body, so control characters become spaces: a line break inside
// the text would otherwise cut the status line. Text is limited to 80 characters, and when none is
// given the standard phrase for the code is used.
std::string phraseOf(unsigned code, const std::string& given) {
  std::string p = given.substr(0, 80);
  for (char& ch : p)
    if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
  if (p.empty())
    if (const char* t = SipStatusPhrase(code)) p = t;
  return p;
}
}  // namespace

// ---- transferor ----

int SipMsgXfer(SipCall* c, SipCmdPayload* p) {
  logCmd("SipMsgXfer()", c);
  SipUri target;
  // A transfer starts from SIP_CONNECTED alone. While one is under way the state is
  // SIP_TRANSFERING, so a second REFER is refused here.
  if (c->state != SIP_CONNECTED || !p) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipMsgXfer() wrong call state\n");
    return -7;
  }
  if (!parseSipUri(p->text, &target)) return -7;
  SipMessage m = SipBuildRequest(c, SIP_REFER);
  SipHeader& rt = SipAddHeader(m, SIP_HDR_REFER_TO);
  SipNameAddr to;
  to.uri = target;
  rt.value = SipNameAddrList{to};
  SipHeader& rb = SipAddHeader(m, SIP_HDR_REFERRED_BY);
  SipNameAddr by;
  by.uri = c->localParty.uri;
  rb.value = SipNameAddrList{by};
  // The REFER creates the "refer" subscription; its NOTIFYs carry the transferee's progress.
  c->subs.erase(std::remove_if(c->subs.begin(), c->subs.end(),
                               [](const auto& s) { return strcasecmp(s->package.c_str(), "refer") == 0; }),
                c->subs.end());
  // With the older "refer" entries erased, a NOTIFY from this transfer cannot be matched to an
  // earlier one, and referSubs names the sole "refer" entry left.
  auto s = std::make_unique<SipSubscription>();
  s->handle = SipNewSubscriptionHandle();
  s->call = c;
  s->package = "refer";
  s->eventId = std::to_string(c->localCseq + 1);  // the REFER's CSeq
  s->subscriber = true;
  s->contentType = "message/sipfrag";
  s->requestedExpires = kReferExpires;
  SipSubscription* sub = s.get();
  c->subs.push_back(std::move(s));
  c->referSubs = sub->handle;
  // If the REFER cannot be sent, the whole call is given up: media stops, the application is told,
  // and 0 is returned because the failure has been dealt with.
  if (SipCallSendPkt(c, m) != 0) {
    SipMediaStop(c);
    SipDisconnected(c, "Failed to send REFER");
    SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return 0;
  }
  SIP_SUBS_CHANGE_STATE(sub, SUBS_SUBSCRIBING);
  SIP_CALL_CHANGE_STATE(c, SIP_TRANSFERING);
  return 0;
}

// Common end of a failed transfer, whether the outcome came from a response, a timeout or an
// inconclusive last NOTIFY. Going back to SIP_CONNECTED keeps the original call usable and lets
// SipMsgXfer try again. A code of 0 means that no final status is known.
void SipReferFailed(SipCall* c, unsigned code, const std::string& statusLine) {
  if (SipSubscription* s = SipFindSubscription(c, c->referSubs))
    if (s->subsState != SUBS_TERMINATING) SIP_SUBS_CHANGE_STATE(s, SUBS_TERMINATING);
  if (c->state == SIP_TRANSFERING) SIP_CALL_CHANGE_STATE(c, SIP_CONNECTED);
  SipTransferResult r;
  r.code = static_cast<uint16_t>(code);
  r.statusLine = statusLine;
  SipInstCallback(c->inst, c, SIP_CBKMSG_TRANSFERRED_FAIL, &r);
}

void SipReferAccepted(SipCall* c, const SipMessage& rsp) {
  SipSubscription* s = SipFindSubscription(c, c->referSubs);
  // If an active NOTIFY has arrived first, SipEventNotify has already set SUBS_SUBSCRIBED, and the
  // period it took over must not be replaced by the one from this response.
  if (!s || !s->subscriber || s->subsState != SUBS_SUBSCRIBING) return;
  uint32_t expires = kReferExpires;
  // An Expires of 0 counts as absent and leaves the default of 60, since a granted period of 0
  // would mean to SipSubsTask that nothing ever expires.
  if (const SipHeader* h = SipFindHeader(rsp, SIP_HDR_EXPIRES))
    if (const uint32_t* v = std::get_if<uint32_t>(&h->value); v && *v > 0) expires = *v;
  s->grantedExpires = expires;
  s->startTick = SipNowMs();
  SIP_SUBS_CHANGE_STATE(s, SUBS_SUBSCRIBED);
}

// SipSubsTask calls this for every expired subscription, whatever its package. The tests let
// through just the one that belongs to a transfer still waiting for its result, which then counts
// as failed with 408.
void SipReferExpired(SipCall* c, SipSubscription* s) {
  if (s->subscriber && s->handle == c->referSubs && c->state == SIP_TRANSFERING)
    SipReferFailed(c, 408, "SIP/2.0 408 Request Timeout");
}

// Fallback for SipEventNotify when package and id find no match. The handle in referSubs is enough
// to identify the subscription, because SipMsgXfer keeps one "refer" entry per call.
SipSubscription* SipReferSubsFor(SipCall* c, const std::string& package) {
  if (strcasecmp(package.c_str(), "refer") != 0) return nullptr;
  SipSubscription* s = c->referSubs ? SipFindSubscription(c, c->referSubs) : nullptr;
  return s && s->subscriber ? s : nullptr;
}

void SipReferNotified(SipCall* c, SipSubscription* s, const SipMessage& notify) {
  // Called after every accepted NOTIFY, so other packages are turned away here, as are "refer"
  // entries that do not belong to the current transfer.
  if (strcasecmp(s->package.c_str(), "refer") != 0 || s->handle != c->referSubs) return;
  // Each report of progress states how long the transferee will go on reporting.
  if (notify.subscriptionState && notify.subscriptionState->state != SIP_SUBSTATE_TERMINATED &&
      notify.subscriptionState->expires > 0 && s->subsState == SUBS_SUBSCRIBED) {
    s->grantedExpires = static_cast<uint32_t>(notify.subscriptionState->expires);
    s->startTick = SipNowMs();
  }
  std::string frag = notify.textBody ? *notify.textBody : (notify.otherBody ? notify.otherBody->text : "");
  std::string line = frag.substr(0, frag.find_first_of("\r\n"));
  unsigned code = 0;
  // The prefix takes 8 characters and the code 3, hence the minimum of 11: "SIP/2.0 180 Ringing"
  // gives 180. Anything that does not read as 100 to 699 leaves the code at 0, which is handled
  // like a provisional one.
  if (line.compare(0, 8, "SIP/2.0 ") == 0 && line.size() >= 11) {
    code = static_cast<unsigned>(std::strtoul(line.substr(8, 3).c_str(), nullptr, 10));
    if (code < 100 || code > 699) code = 0;
  }
  // Codes below 200 settle nothing, so the transfer goes on waiting as long as the subscription
  // lives.
  if (code == 0 || code < 200) {
    // A terminated subscription without a final status leaves the outcome unknown: a failure.
    if (notify.subscriptionState && notify.subscriptionState->state == SIP_SUBSTATE_TERMINATED &&
        c->state == SIP_TRANSFERING)
      SipReferFailed(c, 0, line);
    return;
  }
  // A repeated final status, for instance one in an active NOTIFY and again in the terminating
  // one, must not produce a second result.
  if (c->state != SIP_TRANSFERING) return;  // reported already
  SipTransferResult r;
  r.code = static_cast<uint16_t>(code);
  r.statusLine = line;
  if (code / 100 == 2) {
    orv::logPrintf(kMod, ORVLOG_INFO, "Transfer Success\n");
    SIP_CALL_CHANGE_STATE(c, SIP_TRANSFERED);
    SipInstCallback(c->inst, c, SIP_CBKMSG_TRANSFERRED_SUCCESS, &r);
  } else {
    // The call was never given up during the transfer, so after a failure it simply carries on.
    SIP_CALL_CHANGE_STATE(c, SIP_CONNECTED);
    SipInstCallback(c->inst, c, SIP_CBKMSG_TRANSFERRED_FAIL, &r);
  }
}

// ---- transferee ----

void SipEventReferRequest(SipCall* c, SipMessage& msg) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipEventRefer() - received packet %d in call state %s\n", msg.code,
         SipCallStateName(c->state));
  // A call that is already being transferred is in SIP_BEING_XFERED, so a second REFER on it gets
  // 403.
  if (c->state != SIP_CONNECTED) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipEventRefer() wrong call state\n");
    SipSendResponse(c, 403, nullptr, msg);
    return;
  }
  const SipHeader* rt = SipFindHeader(msg, SIP_HDR_REFER_TO);
  const auto* list = rt ? std::get_if<SipNameAddrList>(&rt->value) : nullptr;
  // Exactly one target is accepted; with several addresses in Refer-To the pointer stays null and
  // the answer is 400.
  const SipUri* target = list && list->size() == 1 ? &list->front().uri : nullptr;
  if (!target || (target->scheme != "sip" && target->scheme != "sips") || target->host.empty()) {
    SipSendResponse(c, 400, nullptr, msg);
    return;
  }
  SipTransferInfo info;
  SipUri plain = *target;
  // The URI headers are removed from the text shown to the application, because they hold the
  // Replaces data, which is passed separately in decoded form.
  plain.headers.clear();
  info.referTo = SipUriToString(plain);
  info.user = target->user;
  info.host = target->host;
  info.port = target->port;
  info.replaces = replacesOf(target->headers);
  if (const SipHeader* rb = SipFindHeader(msg, SIP_HDR_REFERRED_BY))
    if (const auto* l = std::get_if<SipNameAddrList>(&rb->value); l && !l->empty())
      info.referredBy = SipUriToString(l->front().uri);
  int verdict = SipInstCallback(c->inst, c, SIP_CBKMSG_TRANSFER, &info);
  // The application decides during the callback, before any state is changed, so a refusal leaves
  // the call as it was. Refusals other than 0 are answered with 486.
  if (verdict != SIP_TRANSFER_ACCEPT) {
    // 0 (the default of an application that does not transfer): not offered here.
    SipSendResponse(c, verdict == 0 ? 503 : 486, nullptr, msg);
    return;
  }
  auto s = std::make_unique<SipSubscription>();
  s->handle = SipNewSubscriptionHandle();
  s->call = c;
  s->package = "refer";
  // The REFER's sequence number serves as the event id, so a REFER with CSeq 5 gets NOTIFYs with
  // id "5", the id that the transferor's SipMsgXfer prepares for its own entry.
  s->eventId = std::to_string(msg.cseq->seq);
  s->subscriber = false;
  s->contentType = "message/sipfrag";
  s->grantedExpires = kReferExpires;
  s->startTick = SipNowMs();
  c->subs.push_back(std::move(s));
  c->referSubs = c->subs.back()->handle;
  // The request is kept beyond this function: SipMsgPlaceXfered takes Referred-By from it, and
  // SipMsgXferedOk and SipMsgXferedFail use its presence to tell that a transfer was asked for.
  c->referRequest = msg;
  SIP_CALL_CHANGE_STATE(c, SIP_BEING_XFERED);
  SipRspExtra ex;
  SipHeader e;
  e.id = SIP_HDR_EXPIRES;
  e.value = kReferExpires;
  ex.headers.push_back(e);
  if (SipSendResponse(c, 202, nullptr, msg, ex) != 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SipEventRefer() - can't send message\n");
    return;
  }
  // The first NOTIFY follows the 202 at once, so the transferor hears of progress before the
  // application has placed the new call.
  if (notifyProgress(c, 100, "Trying", false) != 0) orv::logPrintf(kMod, ORVLOG_ERR, "SipMsgSendNotify() - !!!! return error\n");
}

int SipMsgPlaceXfered(SipCall* c, SipCmdPayload* p) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipMsgPlaceXfered() - state: %d", c->state);
  if (!p) return -7;
  SipCall* referred = SipFindCall(p->related);
  // The new call is worthless unless the call it came from is still waiting for its transfer on
  // the same instance, so it is ended here in any other case.
  if (!referred || referred->inst != c->inst || referred->state != SIP_BEING_XFERED) {
    SipReject(c, 481, "SIP/2.0 481 Call Transaction Does Not Exist");
    SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return -7;
  }
  // The calls point at each other by handle, not by address. xferCall later tells SipMsgXferedOk
  // which call to report to the application.
  c->relatedCall = referred->handle;
  referred->xferCall = c->handle;
  // Replaces and Referred-By have to be queued before SipMsgPlace, which starts the INVITE they
  // belong to.
  if (p->replaces && !p->replaces->callId.empty()) {
    SipHeader h;
    h.id = SIP_HDR_REPLACES;
    h.value = *p->replaces;
    c->inviteExtraHeaders.push_back(h);
  }
  if (referred->referRequest)
    if (const SipHeader* rb = SipFindHeader(*referred->referRequest, SIP_HDR_REFERRED_BY))
      c->inviteExtraHeaders.push_back(*rb);
  int rc = SipMsgPlace(c, p);
  // The original call's application is told of the new call only when the INVITE is really under
  // way.
  if (c->state == SIP_INVITING) {
    SipRelatedCallInfo info;
    info.relatedCall = c->handle;
    SipInstCallback(referred->inst, referred, SIP_CBKMSG_TRANSFERRED_AFTER, &info);
  }
  return rc;
}

int SipMsgXferedOk(SipCall* c, unsigned status) {
  logCmd("SipMsgXferedOk()", c);
  if (!c->referRequest) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "SipMsgXferedOk() - no incoming Request");
    // The call was replaced by one that is now answered: it ends (RFC 3891).
    if (status == 200 && (c->state == SIP_CONNECTED || c->state == SIP_INVITING) && SipCallIsReplaced(c))
      return SipMsgHangup(c);
    return -7;
  }
  if (c->state != SIP_BEING_XFERED || !referNotifier(c)) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipMsgXferedOk() wrong call state\n");
    return -7;
  }
  // Any status other than 200 is passed on as 180 Ringing and leaves the transfer open, so this
  // can come several times before the 200.
  if (status != 200) {
    notifyProgress(c, 180, "Ringing", false);
    return 0;
  }
  // The final NOTIFY goes out before the BYE below, since it travels in the dialog that the BYE
  // ends.
  notifyProgress(c, 200, "OK", true);
  SipRelatedCallInfo info;
  info.relatedCall = c->xferCall;
  SipInstCallback(c->inst, c, SIP_CBKMSG_TRANSFERRED_READY, &info);
  // The transfer is complete: this call ends (its new call stays).
  SipMediaStop(c);
  SIP_CALL_CHANGE_STATE(c, SipSendBye(c) == 0 ? SIP_DISCONNECTING : SIP_TERMINATING);
  return 0;
}

int SipMsgXferedFail(SipCall* c, SipCmdPayload* p) {
  logCmd("SipMsgXferedFail()", c);
  if (!c->referRequest) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "SipMsgXferedOk() - no incoming Request");
    return -7;
  }
  if (c->state != SIP_BEING_XFERED || !referNotifier(c)) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipMsgXferedOk() wrong call state\n");
    return -7;
  }
  // Only a final failure code may be reported: 486 is kept, while 0, 200 or a missing payload
  // becomes 503.
  unsigned code = p && p->number >= 300 && p->number <= 699 ? p->number : 503;
  notifyProgress(c, code, phraseOf(code, p ? p->reason : ""), true);
  // The transfer failed: the original call goes on.
  c->xferCall = 0;
  // Back in SIP_CONNECTED the call can take a new REFER, and a second failure report is stopped by
  // the state test above.
  SIP_CALL_CHANGE_STATE(c, SIP_CONNECTED);
  return 0;
}

// ---- Replaces (RFC 3891) on a new INVITE ----

// 0 when the INVITE has no Replaces or a valid one (the call is then marked); else it has been
// answered and the call ends.
int SipCheckReplaces(SipCall* c, const SipMessage& msg) {
  const SipHeader* h = SipFindHeader(msg, SIP_HDR_REPLACES);
  const SipReplaces* r = h ? std::get_if<SipReplaces>(&h->value) : nullptr;
  if (!h) return 0;
  unsigned code = 0;
  SipCall* other = nullptr;
  if (r) {
    for (SipCall* o : c->inst->calls) {
      // Skips the new call itself, as it must not be taken for the one to be replaced.
      if (o == c || o->callId != r->callId) continue;
      // The tags name the dialog from either end's view; both must belong to it.
      bool ours = (o->localParty.tag == r->toTag && o->remoteParty.tag == r->fromTag) ||
                  (o->localParty.tag == r->fromTag && o->remoteParty.tag == r->toTag);
      // Two empty tags would compare equal, so a call that has no remote tag yet could match by
      // accident. Requiring both tags prevents that.
      if (ours && !r->toTag.empty() && !r->fromTag.empty()) {
        other = o;
        break;
      }
    }
  }
  // The order decides the code: other is read from the third test on, after the second has ruled
  // out null. An early-only request that meets a connected call gets 486; a match in a state that
  // can be neither replaced nor hung up gets 603.
  if (c->state != SIP_IDLE) code = 400;
  else if (!other) code = 481;
  else if (r->earlyOnly && other->state != SIP_INVITING && other->state != SIP_INCOMING) code = 486;
  else if (other->state != SIP_INVITING && other->state != SIP_CONNECTED) code = 603;
  if (code) {
    SipSendResponse(c, code, nullptr, msg);
    SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return -1;
  }
  // The old call is merely noted here and keeps running. SipEndReplaced hangs it up later.
  c->relatedCall = other->handle;
  c->replacesOther = true;
  return 0;
}

// relatedCall alone is not enough, because SipMsgPlaceXfered also sets it, to link a new call to
// the one that was referred. replacesOther tells the two uses apart.
bool SipCallIsReplaced(SipCall* c) {
  for (SipCall* o : c->inst->calls)
    if (o != c && o->replacesOther && o->relatedCall == c->handle) return true;
  return false;
}

void SipEndReplaced(SipCall* c) {
  if (!c->replacesOther) return;
  // The old call is looked up afresh by handle, since it may have ended in the meantime. If it is
  // gone or in another state there is nothing left to hang up.
  SipCall* other = SipFindCall(c->relatedCall);
  if (!other || other->inst != c->inst) return;
  if (other->state == SIP_CONNECTED || other->state == SIP_INVITING) SipMsgHangup(other);
}

// ---- API ----

int SipCallTransfer(SipHandle inst, SipHandle call, const char* target) {
  SipUri u;
  // Checked before the payload is allocated, so a bad target is reported to the caller at once.
  // SipMsgXfer parses the text again when the command runs.
  if (!target || !parseSipUri(target, &u)) return -7;
  auto* p = new SipCmdPayload;
  p->text = target;
  return SipPost(SIP_QMSG_CALL_XFER, inst, call, p);
}

int SipCallPlaceXfered(SipHandle instH, SipHandle referredCall, SipHandle* newCall, const char* user,
                       const char* host, uint16_t port, const SipReplacesParams* replaces) {
  SipInstance* inst = SipFindInstance(instH);
  if (!inst || !newCall) return -11;
  std::string ip;
  // The lookup serves as an early check; the payload carries the host name, not the address found.
  if (!host || SipResolveHost(host, 2, &ip) != 0) {
    orv::logPrintf(kApi, ORVLOG_ERR, "SipCallPlaceSIPUrl() - error host %s\n", host ? host : "");
    return -7;
  }
  orv::logPrintf(kApi, ORVLOG_DEBUG, "SipCallPlaceXfered() by call %lx\n", static_cast<unsigned long>(referredCall));
  auto* p = new SipCmdPayload;
  p->user = user ? user : "";
  p->host = host;
  p->port = port;
  p->related = referredCall;
  // Without a call id there is no dialog to name, so the new call is then placed as a plain INVITE
  // without Replaces.
  if (replaces && !replaces->callId.empty()) {
    SipReplaces r;
    r.callId = replaces->callId;
    r.toTag = replaces->toTag;
    r.fromTag = replaces->fromTag;
    r.earlyOnly = replaces->earlyOnly;
    p->replaces = r;
  }
  SipCall* c = SipCallConstruct(inst);
  *newCall = c->handle;
  int rc = SipPost(SIP_QMSG_CALL_PLACE_XFERED, instH, c->handle, p);
  // As nobody will handle the command, the call made for it is destroyed and the caller's handle
  // goes back to 0.
  if (rc != 0) {
    SipCallDestruct(c);
    *newCall = 0;
  }
  return rc;
}

int SipCallPlaceXferedRinging(SipHandle inst, SipHandle referredCall) {
  orv::logPrintf(kApi, ORVLOG_DEBUG, "SipCallPlaceXferedOk()\n");
  // No payload is needed: ringing and answered are told apart by the message type alone, and the
  // referred call finds its new call through xferCall.
  return SipPost(SIP_QMSG_CALL_XFERED_OK1, inst, referredCall, nullptr);
}

int SipCallPlaceXferedOk(SipHandle inst, SipHandle referredCall) {
  orv::logPrintf(kApi, ORVLOG_DEBUG, "SipCallPlaceXferedOk()\n");
  return SipPost(SIP_QMSG_CALL_XFERED_OK2, inst, referredCall, nullptr);
}

int SipCallPlaceXferedFail(SipHandle inst, SipHandle referredCall, int code, const char* reason) {
  orv::logPrintf(kApi, ORVLOG_DEBUG, "SipCallPlaceXferedFail()\n");
  auto* p = new SipCmdPayload;
  // Negative codes become 0 rather than a huge unsigned number, and SipMsgXferedFail then reports
  // 503.
  p->number = code > 0 ? static_cast<uint32_t>(code) : 0;
  p->reason = reason ? reason : "";
  return SipPost(SIP_QMSG_CALL_XFERED_FAIL, inst, referredCall, p);
}
