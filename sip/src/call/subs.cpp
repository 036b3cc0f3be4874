// Subscriptions (RFC 3265): SUBSCRIBE and NOTIFY as subscriber and notifier, their timers.
#include <strings.h>

#include <algorithm>

#include "call/sipcall.h"
#include "misc/clock/sipclock.h"
#include "platform/log.h"

namespace {
constexpr int kMod = ORVLOG_MOD_CALL;
// The timers below multiply seconds by 1000 in uint32_t. 4294965 * 1000 = 4294965000 still fits
// under 2^32, while a much larger request would wrap and seem to expire early, so requested
// lifetimes are cut to this value.
constexpr uint32_t kMaxExpires = 4294965;
// Time an ended subscription stays in the list, counted in milliseconds from endTick. Until
// SipSubsTask erases it, late responses and NOTIFYs still find their entry.
constexpr uint32_t kSubsLingerMs = 32000;

// Gives null both for an absent header and for one that holds something other than a SipEvent, so
// callers need a single test.
const SipEvent* eventOf(const SipMessage& m) {
  const SipHeader* h = SipFindHeader(m, SIP_HDR_EVENT);
  return h ? std::get_if<SipEvent>(&h->value) : nullptr;
}

// Built from type and subtype alone, as in "message/sipfrag". An empty result stands for a missing
// header, which the SUBSCRIBE and NOTIFY checks use to refuse a body without a type.
std::string contentTypeOf(const SipMessage& m) {
  const SipHeader* h = SipFindHeader(m, SIP_HDR_CONTENT_TYPE);
  if (!h) return "";
  if (auto* ct = std::get_if<SipContentType>(&h->value)) return ct->type + "/" + ct->subtype;
  return "";
}

// A body can sit in any of three members. An empty textBody counts as no body, whereas sdp and
// otherBody count as soon as they are present.
bool hasBody(const SipMessage& m) {
  return m.sdp.has_value() || (m.textBody && !m.textBody->empty()) || m.otherBody.has_value();
}

// Packages compare without regard to case, ids exactly: "Refer" with id "5" finds "refer" with id
// "5", but a peer that leaves the id out finds nothing here, and callers need their own fallback.
// The pointer still belongs to c->subs and dies when the entry is erased.
SipSubscription* findByEvent(SipCall* c, const std::string& package, const std::string& id) {
  for (auto& s : c->subs)
    if (strcasecmp(s->package.c_str(), package.c_str()) == 0 && s->eventId == id) return s.get();
  return nullptr;
}

// Every subscription event but the incoming request goes to the application through here. The info
// is a local, so what the application wants to keep it must copy during the callback. A retry or
// left of -1 means that the value is not given.
void report(SipCall* c, SipSubscription* s, int event, uint16_t code, const std::string& reason = "",
            int64_t retry = -1, int64_t left = -1, const SipMessage* notify = nullptr) {
  SipSubsEventInfo info;
  info.subscription = s->handle;
  info.event = event;
  info.code = code;
  info.package = s->package;
  info.eventId = s->eventId;
  info.reason = reason;
  info.retryAfter = retry;
  info.secondsLeft = left;
  info.userData = s->userData;
  if (notify) {
    if (notify->textBody) info.body = *notify->textBody;
    else if (notify->otherBody) info.body = notify->otherBody->text;
    info.contentType = contentTypeOf(*notify);
  }
  SipInstCallback(c->inst, c, SIP_CBKMSG_SUBSCRIPTION, &info);
}

void addEventHeaders(SipCall* c, SipMessage& m, const SipSubscription* s) {
  SipHeader& ev = SipAddHeader(m, SIP_HDR_EVENT);
  SipEvent e;
  e.package = s->package;
  e.id = s->eventId;
  ev.value = e;
  if (!c->inst->packages.empty()) {
    SipHeader& ae = SipAddHeader(m, SIP_HDR_ALLOW_EVENTS);
    SipTokenList l;
    for (const auto& p : c->inst->packages) l.push_back(p.name);
    ae.value = l;
  }
}

// Splits at the first slash: "text/plain" becomes "text" and "plain". Without a slash, find gives
// npos, so the whole string becomes the type and the subtype stays empty.
void setBody(SipMessage& m, const std::string& type, const std::string& body) {
  if (type.empty() && body.empty()) return;
  auto slash = type.find('/');
  SipHeader& ct = SipAddHeader(m, SIP_HDR_CONTENT_TYPE);
  SipContentType t;
  t.type = type.substr(0, slash);
  t.subtype = slash == std::string::npos ? "" : type.substr(slash + 1);
  ct.value = t;
  m.textBody = body;
}

// The first SUBSCRIBE, each refresh and the closing one all pass through here and differ in
// expires, where 0 asks the peer to end the subscription. The list is searched by address without
// touching *s, so a pointer whose entry is gone yields -11 instead of a read of freed memory.
int SipSendSubscribe(SipCall* c, SipSubscription* s, uint32_t expires) {
  if (std::none_of(c->subs.begin(), c->subs.end(), [&](const auto& p) { return p.get() == s; })) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipSendSubscribe() The subscription has destroyed \n");
    return -11;
  }
  SipMessage m = SipBuildRequest(c, SIP_SUBSCRIBE);
  SipHeader& e = SipAddHeader(m, SIP_HDR_EXPIRES);
  e.value = expires;
  addEventHeaders(c, m, s);
  if (c->inst->acceptTypeFn) {
    std::string type = c->inst->acceptTypeFn(c->inst->userData, s->package);
    // The application's string becomes a header value, so it must be one bare type: "text/plain"
    // passes, "text/plain, text/html" does not, and a line break would split the header. A string
    // that fails is dropped and the SUBSCRIBE goes out without Accept.
    bool wellFormed = type.find('/') != std::string::npos &&
                      type.find_first_of(" ,;\r\n\t") == std::string::npos;
    if (wellFormed) {
      SipHeader& a = SipAddHeader(m, SIP_HDR_ACCEPT);
      a.value = SipTokenList{type};
    }
  }
  setBody(m, s->contentType, s->body);
  return SipCallSendPkt(c, m);
}

SipSubscription* checkedSubs(SipCall* c, SipHandle h) {
  SipSubscription* s = SipFindSubscription(c, h);
  if (!s) orv::logPrintf(kMod, ORVLOG_WARNING, "WARNNING !!! - Invalid pointer to subscription\n");
  return s;
}

// The order must match the reasons table in SipMsgSendNotify, because the same numbers are written
// there and read here. Index 0 and values from 7 up give an empty string.
const char* reasonName(uint8_t r) {
  static const char* names[] = {"", "deactivated", "probation", "rejected", "timeout", "giveup", "noresource"};
  return r < 7 ? names[r] : "";
}
}  // namespace

SipSubscription* SipFindSubscription(SipCall* c, SipHandle h) {
  for (auto& s : c->subs)
    if (s->handle == h) return s.get();
  return nullptr;
}

int SipMsgPlaceSubscribe(SipCall* c, SipCmdPayload* p) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipMsgPlaceSubscribe() - received CCAPI in call state %s",
         SipCallStateName(c->state));
  // From here on the result is 0 even when sending fails: the application hears of the failure
  // through the callback, not through a return code.
  if (!p) return -7;
  const SipSubscribeParams& sp = p->subs;
  // An empty callId marks a call with no dialog identity yet, so it is built from the parameters.
  // A call that already has one keeps it, and the new subscription shares its dialog.
  if (c->callId.empty()) {
    // A call that exists only for its subscriptions.
    SipInstance* inst = c->inst;
    c->requestUri.scheme = "sip";
    c->requestUri.user = sp.user;
    c->requestUri.host = sp.host;
    c->requestUri.port = sp.port;
    c->remoteParty.uri = c->requestUri;
    // The port is cleared after the copy, so requestUri keeps it while the remote party's address
    // goes without.
    c->remoteParty.uri.port = 0;
    c->localParty.uri.scheme = "sip";
    c->localParty.uri.user = inst->userName;
    c->localParty.uri.host = inst->domainName.empty() ? inst->localIp : inst->domainName;
    c->localParty.tag = SipGenTag();
    c->callId = SipGenCallId(c->localParty.uri.host);
    SipCallUpdReqTransInfo(c, sp.host, sp.port, inst->useTcp ? TRANS_TCP : TRANS_UDP, "");
  }
  auto s = std::make_unique<SipSubscription>();
  s->handle = p->subscription;
  s->call = c;
  s->package = sp.package;
  s->eventId = sp.eventId;
  s->subscriber = true;
  s->requestedExpires = std::min<uint32_t>(sp.expires, kMaxExpires);
  s->autoRefresh = sp.autoRefresh != 0;
  s->refreshMargin = sp.refreshMargin;
  s->contentType = sp.contentType;
  s->body = sp.body;
  s->userData = sp.userData;
  // Taken before the move, since s is empty afterwards. The object itself stays where it is on the
  // heap, so the raw pointer remains good while the list owns it.
  SipSubscription* sub = s.get();
  c->subs.push_back(std::move(s));
  if (SipSendSubscribe(c, sub, sub->requestedExpires) != 0) {
    report(c, sub, SIP_SUBS_EV_TERMINATED, 597, "check network");
    // The failed entry is not erased here. It waits in SUBS_TERMINATING until SipSubsTask removes
    // it, so the handle the application was just told about still resolves for a while.
    SIP_SUBS_CHANGE_STATE(sub, SUBS_TERMINATING);
    return 0;
  }
  SIP_SUBS_CHANGE_STATE(sub, SUBS_SUBSCRIBING);
  return 0;
}

int SipMsgResubscribe(SipCall* c, SipCmdPayload* p) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipMsgPlaceResubscribe() - received CCAPI in call state %s",
         SipCallStateName(c->state));
  SipSubscription* s = p ? checkedSubs(c, p->subscription) : nullptr;
  if (!s) return -11;
  // A refresh needs a subscription that the peer has granted. One still waiting for its first
  // answer, or already ending, is refused.
  if (s->subsState != SUBS_RESUBSCRIBING && s->subsState != SUBS_SUBSCRIBED) return -11;
  s->requestedExpires = std::min<uint32_t>(static_cast<uint32_t>(p->expires), kMaxExpires);
  if (SipSendSubscribe(c, s, s->requestedExpires) != 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SipMsgPlaceResubscribe() - !!!! SipSendSubscribe() return error\n");
    return -7;
  }
  // Keeps SipSubsTask from sending an automatic refresh on top of this one. The final response
  // handled in SipEventSubsNxx clears it.
  s->refreshing = true;
  SIP_SUBS_CHANGE_STATE(s, SUBS_RESUBSCRIBING);
  return 0;
}

int SipMsgUnsubscribe(SipCall* c, SipCmdPayload* p) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipMsgPlaceUnsubscribe() - received CCAPI in call state %s",
         SipCallStateName(c->state));
  SipSubscription* s = p ? checkedSubs(c, p->subscription) : nullptr;
  if (!s || s->subsState == SUBS_UNSUBSCRIBING) return -11;
  // A failed send is just logged. The state moves on regardless, so the subscription ends on this
  // side and the linger timer removes it even if the peer never hears of it.
  if (SipSendSubscribe(c, s, 0) != 0)
    orv::logPrintf(kMod, ORVLOG_ERR, "SipMsgPlaceUnsubscribe() - !!!! SipSendSubscribe() return error\n");
  SIP_SUBS_CHANGE_STATE(s, SUBS_UNSUBSCRIBING);
  return 0;
}

int SipMsgSendNotify(SipCall* c, SipCmdPayload* p) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipMsgSendNotify() - received CCAPI in call state %s",
         SipCallStateName(c->state));
  SipSubscription* s = p ? SipFindSubscription(c, p->subscription) : nullptr;
  if (!s) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipSendNotify() subscription has destroyed \n");
    return -11;
  }
  // NOTIFY travels from notifier to subscriber, so an entry on which this end is the subscriber
  // cannot send one. Besides the application's command, notifyProgress in the transfer code calls
  // this function directly.
  if (s->subscriber) return -11;
  SipMessage m = SipBuildRequest(c, SIP_NOTIFY);
  addEventHeaders(c, m, s);
  SipSubscriptionState ss;
  // Any string other than "pending" and "terminated", the empty one included, is sent as active.
  if (p->state == "pending") ss.state = SIP_SUBSTATE_PENDING;
  else if (p->state == "terminated") ss.state = SIP_SUBSTATE_TERMINATED;
  else ss.state = SIP_SUBSTATE_ACTIVE;
  static const char* reasons[] = {"", "deactivated", "probation", "rejected", "timeout", "giveup", "noresource"};
  // Starts at 1 so that an empty reason matches nothing. An unknown reason also leaves ss.reason
  // as it was; "noresource" gives 6.
  for (uint8_t i = 1; i < 7; ++i)
    if (p->reason == reasons[i]) ss.reason = i;
  // A terminated subscription has no time left to announce, so the expires parameter goes with the
  // live states alone.
  if (ss.state != SIP_SUBSTATE_TERMINATED) ss.expires = static_cast<int>(p->expires);
  m.subscriptionState = ss;
  setBody(m, p->contentType, p->text);
  if (SipCallSendPkt(c, m) != 0) return -7;
  // Counted once the packet is out; SipEventSubsNxx takes one off for each final response to a
  // NOTIFY.
  ++s->openNotifies;
  // The final NOTIFY ends the entry. Otherwise the state moves just from SUBS_IDLE, so a
  // subscription that is already SUBS_SUBSCRIBED keeps its state and its handling in SipSubsTask.
  if (ss.state == SIP_SUBSTATE_TERMINATED) SIP_SUBS_CHANGE_STATE(s, SUBS_TERMINATING);
  else if (s->subsState == SUBS_IDLE) SIP_SUBS_CHANGE_STATE(s, SUBS_NOTIFYING);
  return 0;
}

void SipEventSubscribe(SipCall* c, SipMessage& msg) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipEventSubscribe() - received packet %d in call state %s\n", msg.code,
         SipCallStateName(c->state));
  // The checks from here to the creation of the entry each answer and return, so a request refused
  // by one of them leaves no new subscription behind. The application is asked after all of them
  // have passed.
  if (msg.contact.empty()) {
    SipSendResponse(c, 400, "no Contact header", msg);
    return;
  }
  if (!msg.from || msg.from->tag.empty()) {
    SipSendResponse(c, 400, "no From tag", msg);
    return;
  }
  const SipEvent* ev = eventOf(msg);
  if (!ev) {
    SipSendResponse(c, 400, "Omitted the Event header", msg);
    return;
  }
  // A package that is not registered gets 489 (Bad Event), while one that is registered but
  // switched off gets 403.
  auto pkg = std::find_if(c->inst->packages.begin(), c->inst->packages.end(),
                          [&](const SipEventPackage& p) { return strcasecmp(p.name.c_str(), ev->package.c_str()) == 0; });
  if (pkg == c->inst->packages.end()) {
    SipSendResponse(c, 489, nullptr, msg);
    return;
  }
  if (!pkg->enabled) {
    SipSendResponse(c, 403, nullptr, msg);
    return;
  }
  if (hasBody(msg) && contentTypeOf(msg).empty()) {
    SipSendResponse(c, 400, "Omitted the ContentType header", msg);
    return;
  }
  // Lifetime used when the request has no readable Expires header.
  uint32_t expires = 3600;
  if (const SipHeader* h = SipFindHeader(msg, SIP_HDR_EXPIRES))
    if (auto* v = std::get_if<uint32_t>(&h->value)) expires = *v;
  SipSubscription* s = findByEvent(c, ev->package, ev->id);
  // 0 must get past this test because it means unsubscribe. Values 1 to 59 get 423 with
  // Min-Expires 60, so a subscriber that asked for 30 learns what to ask for; 60 itself is
  // accepted.
  if (expires != 0 && expires < 60) {
    SipHeader me;
    me.id = SIP_HDR_MIN_EXPIRES;
    me.value = static_cast<uint32_t>(60);
    SipRspExtra ex;
    ex.headers.push_back(me);
    SipSendResponse(c, 423, nullptr, msg, ex);
    return;
  }
  if (!s && msg.to && !msg.to->tag.empty() && c->state != SIP_IDLE) {
    SipSendResponse(c, 481, nullptr, msg);
    return;
  }
  // The entry is made before the callback so that the application receives a handle it can use in
  // SipCallSendNotify. A refresh finds the existing entry and keeps its handle.
  if (!s) {
    auto n = std::make_unique<SipSubscription>();
    n->handle = SipNewSubscriptionHandle();
    n->call = c;
    n->package = ev->package;
    n->eventId = ev->id;
    n->subscriber = false;
    s = n.get();
    c->subs.push_back(std::move(n));
  }
  // A first request and a refresh both restart the period here, since SipSubsTask measures expiry
  // from startTick.
  s->grantedExpires = expires;
  s->startTick = SipNowMs();
  SipSubsEventInfo info;
  info.subscription = s->handle;
  info.event = SIP_SUBS_EV_REQUEST;
  info.package = s->package;
  info.eventId = s->eventId;
  SipInstCallback(c->inst, c, SIP_CBKMSG_SUBSCRIPTION, &info);
  // The application answers by setting responseCode during the callback. Values outside 200 to 699
  // cannot be a final response, so 0 or 180 becomes 500.
  unsigned code = info.responseCode >= 200 && info.responseCode < 700 ? static_cast<unsigned>(info.responseCode) : 500;
  SipRspExtra ex;
  SipHeader e;
  e.id = SIP_HDR_EXPIRES;
  e.value = expires;
  ex.headers.push_back(e);
  SipSendResponse(c, code, nullptr, msg, ex);
  // A refusal and an unsubscribe both end the entry. An accepted refresh leaves the state alone,
  // because it moves on just from SUBS_IDLE.
  if (code / 100 != 2 || expires == 0) SIP_SUBS_CHANGE_STATE(s, SUBS_TERMINATING);
  else if (s->subsState == SUBS_IDLE) SIP_SUBS_CHANGE_STATE(s, SUBS_SUBSCRIBED);
}

void SipEventNotify(SipCall* c, SipMessage& msg) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipEventNotify() - received packet %d in call state %s\n", msg.code,
         SipCallStateName(c->state));
  const char* bad = nullptr;
  const SipEvent* ev = eventOf(msg);
  std::string ct = contentTypeOf(msg);
  // The order of this chain matters: ev is read in the "refer" branch, which is reached after the
  // null test has failed. "refer" NOTIFYs must carry message/sipfrag because SipReferNotified
  // reads the transfer's outcome from that body.
  if (!msg.cseq || msg.cseq->method != SIP_NOTIFY) bad = "Incorrect method in CSEQ header";
  else if (!ev) bad = "Omitted the Event header";
  else if (hasBody(msg) && ct.empty()) bad = "Omitted the ContentType header";
  else if (strcasecmp(ev->package.c_str(), "refer") == 0 && strcasecmp(ct.c_str(), "message/sipfrag") != 0)
    bad = "ContentType MUST be message/sipfrag";
  else if (!msg.from || msg.from->tag.empty()) bad = "no From tag";
  else if (c->subs.empty() && c->state == SIP_IDLE && msg.contact.empty()) bad = "no Contact header";
  if (bad) {
    SipSendResponse(c, 400, bad, msg);
    // An idle call without subscriptions has nothing else to live for, so the refused NOTIFY also
    // ends the call.
    if (c->state == SIP_IDLE && c->subs.empty()) SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return;
  }
  const SipSubscriptionState* ss = msg.subscriptionState ? &*msg.subscriptionState : nullptr;
  if (ss && ss->state != SIP_SUBSTATE_TERMINATED && ss->expires < 0)
    orv::logPrintf(kMod, ORVLOG_WARNING, "SipEventNotify() - !!!! No expires parameter.\n");
  SipSubscription* s = findByEvent(c, ev->package, ev->id);
  if (!s) s = SipReferSubsFor(c, ev->package);  // a transferee that leaves the id out
  if (!s || !s->subscriber) {
    SipSendResponse(c, 481, nullptr, msg);
    if (c->state == SIP_IDLE && c->subs.empty()) SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return;
  }
  // A NOTIFY can overtake the 2xx to the SUBSCRIBE, so the remote tag and target are learned here
  // as well as in SipEventSubsNxx. A "*" Contact is no address and is skipped.
  if (msg.from) c->remoteParty.tag = msg.from->tag;
  if (!msg.contact.empty() && !msg.contact.front().star) c->remoteTarget = msg.contact.front().addr.uri;
  if (ss && ss->state == SIP_SUBSTATE_TERMINATED) {
    // The state changes before any callback runs, so the application sees the subscription as
    // ended. The NOTIFY callback gets null on this path, and the body travels in the report that
    // follows.
    SIP_SUBS_CHANGE_STATE(s, SUBS_TERMINATING);
    SipSendResponse(c, 200, nullptr, msg);
    SipInstCallback(c->inst, c, SIP_CBKMSG_SIP_NOTIFY, nullptr);
    report(c, s, SIP_SUBS_EV_TERMINATED, 0, reasonName(ss->reason), ss->retryAfter, -1, &msg);
    SipReferNotified(c, s, msg);
    return;
  }
  // When the active NOTIFY comes before the 2xx, the subscription is established here, and the
  // later 2xx finds SUBS_SUBSCRIBED and merely clears refreshing.
  if (ss && ss->state == SIP_SUBSTATE_ACTIVE && s->subsState == SUBS_SUBSCRIBING) {
    SIP_SUBS_CHANGE_STATE(s, SUBS_SUBSCRIBED);
    // A negative expires means the parameter was absent; the period then stays as it was until the
    // 2xx sets it.
    if (ss->expires >= 0) {
      s->grantedExpires = static_cast<uint32_t>(ss->expires);
      s->startTick = SipNowMs();
    }
  }
  SipSendResponse(c, 200, nullptr, msg);
  SipTextInfo body;
  body.body = msg.textBody ? *msg.textBody : (msg.otherBody ? msg.otherBody->text : "");
  body.length = body.body.size();
  body.contentType = ct;
  SipInstCallback(c->inst, c, SIP_CBKMSG_SIP_NOTIFY, &body);
  report(c, s, SIP_SUBS_EV_NOTIFIED, 0, "", -1, -1, &msg);
  SipReferNotified(c, s, msg);
}

void SipEventSubsNxx(SipCall* c, const SipMessage& rsp) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipEventSubsNxx() - received packet %x in call state %s", rsp.code,
         SipCallStateName(c->state));
  // Takes final responses to both SUBSCRIBE and NOTIFY, and also the 408 that
  // SipSubsRequestTimeout builds when no answer came. The Event header picks the subscription, and
  // the CSeq method then tells which request was answered.
  const SipEvent* ev = eventOf(rsp);
  SipSubscription* s = nullptr;
  if (ev) s = findByEvent(c, ev->package, ev->id);
  if (!s && c->subs.size() == 1) s = c->subs.front().get();  // a peer that drops Event from responses
  if (!s) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "SipEventSubsNxx() -- !!!! The Subscription (%s|%s)can't match.",
           ev ? ev->package.c_str() : "", ev ? ev->id.c_str() : "");
    return;
  }
  unsigned code = rsp.statusCode;
  if (code < 200) return;
  if (rsp.cseq->method == SIP_NOTIFY) {
    if (s->openNotifies == 0)
      orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! Why received response in case dwTxNotifyReqCounter equal zero\n");
    else
      --s->openNotifies;
    // 408 and 481 mean that the subscriber no longer answers or no longer knows the subscription,
    // so it ends. Other failures of a NOTIFY leave it running.
    if (code == 408 || code == 481) {
      SIP_SUBS_CHANGE_STATE(s, SUBS_TERMINATING);
      report(c, s, SIP_SUBS_EV_TERMINATED, static_cast<uint16_t>(code));
    }
    return;
  }
  if (code / 100 == 2) {
    if (rsp.to && !rsp.to->tag.empty()) c->remoteParty.tag = rsp.to->tag;
    if (!rsp.contact.empty() && !rsp.contact.front().star) c->remoteTarget = rsp.contact.front().addr.uri;
    if (s->subsState == SUBS_SUBSCRIBING || s->subsState == SUBS_RESUBSCRIBING) {
      const SipHeader* h = SipFindHeader(rsp, SIP_HDR_EXPIRES);
      const uint32_t* v = h ? std::get_if<uint32_t>(&h->value) : nullptr;
      if (!v) orv::logPrintf(kMod, ORVLOG_WARNING, "SipEvent2xx() -- !!!! No expires header.");
      // The notifier may grant less than was asked: after a request for 3600 and an answer of
      // 1800, expiry and refresh count from 1800. Without the header the requested value is
      // assumed.
      s->grantedExpires = v ? *v : s->requestedExpires;
      s->startTick = SipNowMs();
      // Read before the state change below overwrites it; it decides between the refreshed and the
      // subscribed event.
      bool refresh = s->subsState == SUBS_RESUBSCRIBING;
      s->refreshing = false;
      SIP_SUBS_CHANGE_STATE(s, SUBS_SUBSCRIBED);
      report(c, s, refresh ? SIP_SUBS_EV_REFRESHED : SIP_SUBS_EV_SUBSCRIBED, static_cast<uint16_t>(code));
    } else if (s->subsState == SUBS_SUBSCRIBED) {
      s->refreshing = false;
    } else if (s->subsState != SUBS_UNSUBSCRIBING) {
      orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipEvent2xx() wrong subscription state (%d)\n", s->subsState);
    }
    return;
  }
  if (code == 408) {
    SIP_SUBS_CHANGE_STATE(s, SUBS_TERMINATING);
    report(c, s, SIP_SUBS_EV_TERMINATED, 408);
    return;
  }
  // A refused first SUBSCRIBE never created anything, and 481 says that the peer has dropped the
  // subscription. Both end it, and SUBS_UNSUBSCRIBING lingers just as SUBS_TERMINATING does.
  if (s->subsState == SUBS_SUBSCRIBING || code == 481) {
    SIP_SUBS_CHANGE_STATE(s, SUBS_UNSUBSCRIBING);
    report(c, s, SIP_SUBS_EV_TERMINATED, static_cast<uint16_t>(code));
  } else if (s->subsState != SUBS_UNSUBSCRIBING) {
    // A failed refresh does not cut short the period already granted: with 3600 granted and 600
    // seconds gone, 3000 are left. The entry returns to SUBS_SUBSCRIBED, and the event carries the
    // seconds left, never below 0.
    int64_t left = static_cast<int64_t>(s->grantedExpires) - (SipNowMs() - s->startTick) / 1000;
    s->refreshing = false;
    SIP_SUBS_CHANGE_STATE(s, SUBS_SUBSCRIBED);
    report(c, s, SIP_SUBS_EV_TERMINATED, static_cast<uint16_t>(code), "", -1, left < 0 ? 0 : left);
  }
}

// Turns silence into an ordinary failure. CSeq has to be copied because SipEventSubsNxx reads its
// method, and Event because it selects the subscription.
void SipSubsRequestTimeout(SipCall* c, const PendingRequest& p) {
  SipMessage r;
  r.statusCode = 408;
  r.code = static_cast<uint16_t>(SipStatusToCode(408));
  r.cseq = p.msg.cseq;
  for (const auto& h : p.msg.headers)
    if (h.id == SIP_HDR_EVENT) r.headers.push_back(h);
  SipEventSubsNxx(c, r);
}

void SipSubsTask(SipCall* c) {
  uint32_t now = SipNowMs();
  for (size_t i = 0; i < c->subs.size();) {
    SipSubscription* s = c->subs[i].get();
    // Unsigned subtraction stays right when the tick wraps: from 4294967000 to 704 gives 1000. A
    // grantedExpires of 0 means that no period is running, so such an entry cannot expire.
    uint32_t elapsed = now - s->startTick;
    bool expired = s->grantedExpires && elapsed >= s->grantedExpires * 1000u;
    switch (s->subsState) {
      case SUBS_IDLE:
      case SUBS_NOTIFYING:
        if (!s->subscriber && expired) {
          report(c, s, SIP_SUBS_EV_TIMEOUT, 0, "", -1, 0);
          SIP_SUBS_CHANGE_STATE(s, SUBS_TERMINATING);
        }
        break;
      case SUBS_SUBSCRIBED:
      case SUBS_RESUBSCRIBING:
        if (expired) {
          report(c, s, SIP_SUBS_EV_TIMEOUT, 0, "", -1, 0);
          // The state is set before SipReferExpired, because that call may move a "refer" entry on
          // to SUBS_TERMINATING, and this line would otherwise undo it.
          SIP_SUBS_CHANGE_STATE(s, s->subscriber ? SUBS_UNSUBSCRIBING : SUBS_TERMINATING);
          SipReferExpired(c, s);
        } else if (s->subscriber && s->autoRefresh && !s->refreshing && s->subsState == SUBS_SUBSCRIBED &&
                   s->grantedExpires && elapsed + s->refreshMargin * 1000u >= s->grantedExpires * 1000u) {
          // Reached once the margin before expiry begins: with 3600 granted and a margin of 60,
          // from 3540 seconds on. The state changes only if the packet went out, so after a failed
          // send the next pass tries again.
          if (SipSendSubscribe(c, s, s->requestedExpires) == 0) {
            s->refreshing = true;
            SIP_SUBS_CHANGE_STATE(s, SUBS_RESUBSCRIBING);
          }
        }
        break;
      case SUBS_UNSUBSCRIBING:
      case SUBS_TERMINATING:
        if (now - s->endTick >= kSubsLingerMs) {
          // Erasing moves the next entry to index i, so the loop continues without ++i; stepping
          // on would skip that entry. s is dangling from here.
          c->subs.erase(c->subs.begin() + static_cast<long>(i));
          if (c->subs.empty() && c->state == SIP_IDLE) SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
          continue;
        }
        break;
      default:
        break;
    }
    ++i;
  }
}

// Tells the timer when SipSubsTask next has work. The conditions must mirror those in that
// function: a deadline tested there but not named here could be noticed late.
void SipSubsNameDueTimes(const SipCall* c) {
  for (const auto& sub : c->subs) {
    const SipSubscription& s = *sub;
    const uint32_t expiry = s.startTick + s.grantedExpires * 1000u;
    switch (s.subsState) {
      case SUBS_IDLE:
      case SUBS_NOTIFYING:
        if (!s.subscriber && s.grantedExpires) SipTimerDueAt(expiry);
        break;
      case SUBS_SUBSCRIBED:
      case SUBS_RESUBSCRIBING:
        if (!s.grantedExpires) break;
        SipTimerDueAt(expiry);
        if (s.subscriber && s.autoRefresh && !s.refreshing && s.subsState == SUBS_SUBSCRIBED)
          SipTimerDueAt(expiry - s.refreshMargin * 1000u);
        break;
      case SUBS_UNSUBSCRIBING:
      case SUBS_TERMINATING:
        SipTimerDueAt(s.endTick + kSubsLingerMs);
        break;
      default:
        break;
    }
  }
}

// ---- API ----

int SipCallPlaceSubscribe(SipHandle instH, SipHandle* call, SipHandle* subscription,
                          const SipSubscribeParams& params) {
  SipInstance* inst = SipFindInstance(instH);
  if (!inst || !call || !subscription) return -11;
  auto* p = new SipCmdPayload;
  p->subs = params;
  // The handle is made here, not by SipMsgPlaceSubscribe, so the caller has it before the queued
  // command runs and can match the first event to it.
  p->subscription = SipNewSubscriptionHandle();
  *subscription = p->subscription;
  if (*call != 0) return SipPost(SIP_QMSG_SUBS_PLACE, instH, *call, p);
  std::string ip;
  // The lookup just checks the host early, and the address found is not used. A subscription on an
  // existing call skips it.
  if (SipResolveHost(params.host, 2, &ip) != 0) {
    orv::logPrintf(ORVLOG_MOD_API, ORVLOG_ERR, "SipCallPlaceSubscribe() - error host %s\n", params.host.c_str());
    delete p;
    return -7;
  }
  SipCall* c = SipCallConstruct(inst);
  *call = c->handle;
  // The call has to exist before the post, since the message names it by handle. If posting fails,
  // the call is destroyed and the caller's handle is set back to 0.
  int rc = SipPost(SIP_QMSG_SUBS_PLACE, instH, c->handle, p);
  if (rc != 0) {
    SipCallDestruct(c);
    *call = 0;
  }
  return rc;
}

int SipCallResubscribe(SipHandle inst, SipHandle call, SipHandle subscription, uint32_t expires) {
  auto* p = new SipCmdPayload;
  p->subscription = subscription;
  p->expires = std::min<uint32_t>(expires, kMaxExpires);
  return SipPost(SIP_QMSG_SUBS_RESUBSCRIBE, inst, call, p);
}

int SipCallUnsubscribe(SipHandle inst, SipHandle call, SipHandle subscription) {
  auto* p = new SipCmdPayload;
  p->subscription = subscription;
  return SipPost(SIP_QMSG_SUBS_UNSUBSCRIBE, inst, call, p);
}

int SipCallSendNotify(SipHandle inst, SipHandle call, SipHandle subscription, const char* state,
                      const char* reason, uint32_t expires, const char* contentType, const char* body) {
  std::string st = state ? state : "active";
  // A missing reason is merely logged; the NOTIFY is still queued and goes out without one.
  if (st == "terminated" && (!reason || !*reason))
    orv::logPrintf(ORVLOG_MOD_API, ORVLOG_WARNING,
           "WARNNING !!! - Should include reason parameter in Subscription-State header\n");
  auto* p = new SipCmdPayload;
  p->subscription = subscription;
  p->state = st;
  p->reason = reason ? reason : "";
  p->expires = expires;
  p->contentType = contentType ? contentType : "";
  p->text = body ? body : "";
  return SipPost(SIP_QMSG_SUBS_NOTIFY, inst, call, p);
}
