// Publication of event state (RFC 3903): the initial PUBLISH with its body, refreshes with
// SIP-If-Match and no body at half the granted expiry, modification, removal, a fresh start after
// 412, the Min-Expires retry after 423; 401/407 are answered by the common challenge code.
#include <algorithm>
#include <mutex>

#include "call/sipcall.h"
#include "misc/clock/sipclock.h"
#include "platform/log.h"

namespace {
constexpr int kMod = ORVLOG_MOD_CALL;
constexpr int kApi = ORVLOG_MOD_API;

// These values serve both the operation now awaiting its answer (op) and the one waiting behind it
// (queued). SipPublishResponse reads a status code differently for each, so op must name the
// request that really went out.
enum SipPublishOp : int { PUB_NONE = 0, PUB_INITIAL = 1, PUB_REFRESH = 2, PUB_MODIFY = 3, PUB_REMOVE = 4 };

void logCmd(const char* name, SipCall* c) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "%s - received CCAPI in call state %s", name, SipCallStateName(c->state));
}

// RFC 3261 token characters.
bool isToken(const std::string& s) {
  // An empty string is no token. isMediaType relies on this to refuse "/plain" and "text/", where
  // one half is missing.
  if (s.empty()) return false;
  for (unsigned char ch : s) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) continue;
    if (std::string_view("-.!%*_+`'~").find(static_cast<char>(ch)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// Splits at the first slash. "a/b/c" fails because the rest still holds a slash, and
// "text/plain;x=1" fails because ';' and '=' are not token characters, so parameters are not
// accepted.
bool isMediaType(const std::string& s) {
  auto slash = s.find('/');
  return slash != std::string::npos && isToken(s.substr(0, slash)) && isToken(s.substr(slash + 1));
}

void report(SipCall* c, unsigned code, const std::string& text) {
  SipReportReqRsp(c, SIP_PUBLISH, code, text);
}

// Clears the queued operation before terminating, so nothing waits behind a publication that has
// ended. It tolerates a call that has no publication.
void endPublication(SipCall* c) {
  if (c->pub) c->pub->queued = PUB_NONE;
  SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
}

// Sends the PUBLISH of `op`; false when it could not leave.
bool sendPublish(SipCall* c, int op) {
  SipPublication* p = c->pub.get();
  // Without an entity tag there is nothing to refresh or modify: publish afresh.
  if ((op == PUB_REFRESH || op == PUB_MODIFY) && p->etag.empty()) op = PUB_INITIAL;
  SipMessage m = SipBuildRequest(c, SIP_PUBLISH);
  SipHeader& ev = SipAddHeader(m, SIP_HDR_EVENT);
  SipEvent e;
  e.package = p->package;
  ev.value = e;
  SipHeader& ex = SipAddHeader(m, SIP_HDR_EXPIRES);
  // Expires 0 is how RFC 3903 asks for removal; the other operations ask for the stored lifetime,
  // which a 423 may have raised.
  ex.value = op == PUB_REMOVE ? 0u : p->expires;
  if (op != PUB_INITIAL) {
    SipHeader& im = SipAddHeader(m, SIP_HDR_SIP_IF_MATCH);
    im.value = p->etag;
  }
  // A refresh carries no body, since the entity tag alone tells the server which state to prolong.
  if (op == PUB_INITIAL || op == PUB_MODIFY) SipAddTextBody(m, p->body, p->contentType);
  SipAddStoredCredentials(c, m);  // after the body: auth-int covers it
  // Stored after the possible switch to PUB_INITIAL above, so the response is judged by the
  // operation that was sent and not by the one requested.
  p->op = op;
  // The state moves to SIP_PUBLISHING only once the packet has left. On failure it stays as it
  // was, and sendOrFail ends the publication.
  if (SipCallSendPkt(c, m) != 0) return false;
  SIP_CALL_CHANGE_STATE(c, SIP_PUBLISHING);
  return true;
}

// Starts an operation or ends the publication: a send failure is reported to the application as
// 597 and is not retried. Callers need no result, because the call state tells the outcome.
void sendOrFail(SipCall* c, int op) {
  if (sendPublish(c, op)) return;
  report(c, 597, "check network");
  endPublication(c);
}

// Keeps the present type and body before overwriting them, so that SipPublishResponse can restore
// them if the server refuses the change. Call it once per modification: a second call would save
// the unaccepted body as the previous one.
void startModify(SipCall* c, const std::string& type, const std::string& body) {
  SipPublication* p = c->pub.get();
  p->prevType = p->contentType;
  p->prevBody = p->body;
  p->contentType = type;
  p->body = body;
  sendOrFail(c, PUB_MODIFY);
}

void startRemove(SipCall* c) {
  if (c->pub->etag.empty()) {  // never accepted: nothing to remove
    orv::logPrintf(kMod, ORVLOG_INFO, "SipMsgPublishRemove() - nothing published\n");
    endPublication(c);
    return;
  }
  sendOrFail(c, PUB_REMOVE);
}

// The status code as received (412 is outside the codec's response table, so statusCode holds
// 400 for it).
unsigned receivedStatus(const SipMessage& rsp) { return rsp.receivedStatus ? rsp.receivedStatus : rsp.statusCode; }

// Takes the lifetime from the response's Expires header. A missing or zero value falls back to the
// lifetime asked for, so the refresh time is not computed from a zero grant.
uint32_t grantedExpires(const SipMessage& rsp, uint32_t asked) {
  if (const SipHeader* h = SipFindHeader(rsp, SIP_HDR_EXPIRES))
    if (auto* v = std::get_if<uint32_t>(&h->value))
      if (*v > 0) return *v;
  return asked;
}
}  // namespace

int SipMsgPublish(SipCall* c, SipCmdPayload* p) {
  logCmd("SipMsgPublish()", c);
  // Accepts only an unused call: idle, without a Call-ID and without a publication. -7 is the
  // wrong-state result in the other commands too.
  if (!p || c->state != SIP_IDLE || !c->callId.empty() || c->pub) return -7;
  SipInstance* inst = c->inst;
  if (p->host.empty()) {
    // The instance's server, for our own address of record.
    if (inst->remoteIp.empty()) {
      orv::logPrintf(kMod, ORVLOG_ERR, "SipMsgPublish() - no server\n");
      report(c, 400, "No server");
      SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
      return 0;
    }
    // The packet goes to the server's address while the URIs name the domain. The request URI and
    // both parties are therefore rewritten after the setup call, with port 0 and the remote party
    // equal to the request URI.
    std::string domain = inst->domainName.empty() ? inst->remoteHost : inst->domainName;
    SipCallSetupOutgoing(c, inst->userName, inst->remoteIp, inst->remotePort);
    c->requestUri.host = domain;
    c->requestUri.port = 0;
    c->remoteParty.uri = c->requestUri;
    c->localParty.uri.host = domain;
  } else {
    SipCallSetupOutgoing(c, p->user, p->host, p->port);
  }
  c->pub = std::make_unique<SipPublication>();
  c->pub->package = p->subs.package;
  c->pub->expires = p->subs.expires;
  c->pub->contentType = p->contentType;
  c->pub->body = p->text;
  // A send failure does not change the return value: sendOrFail has already reported it and moved
  // the call to SIP_TERMINATING.
  sendOrFail(c, PUB_INITIAL);
  return 0;
}

int SipMsgPublishModify(SipCall* c, SipCmdPayload* p) {
  logCmd("SipMsgPublishModify()", c);
  if (!p || !c->pub || (c->state != SIP_PUBLISHING && c->state != SIP_PUBLISHED)) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipMsgPublishModify() wrong call state\n");
    return -7;
  }
  SipPublication* pub = c->pub.get();
  // One request is in flight at a time, so a change made meanwhile is parked. There is a single
  // slot: of two modifications made while waiting, the later one replaces the earlier, and only
  // its body is sent.
  if (c->state == SIP_PUBLISHING) {
    if (pub->queued == PUB_REMOVE) return -7;  // being removed
    pub->queued = PUB_MODIFY;
    pub->queuedType = p->contentType;
    pub->queuedBody = p->text;
    return 0;
  }
  startModify(c, p->contentType, p->text);
  return 0;
}

int SipMsgPublishRemove(SipCall* c) {
  logCmd("SipMsgPublishRemove()", c);
  if (!c->pub || (c->state != SIP_PUBLISHING && c->state != SIP_PUBLISHED)) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!!!! SipMsgPublishRemove() wrong call state\n");
    return -7;
  }
  if (c->state == SIP_PUBLISHING) {
    // Removal overrides a queued modification, whose body would be withdrawn at once anyway. If a
    // removal is already in flight, there is nothing to queue.
    if (c->pub->op != PUB_REMOVE) c->pub->queued = PUB_REMOVE;
    return 0;
  }
  startRemove(c);
  return 0;
}

void SipPublishResponse(SipCall* c, const SipMessage& rsp) {
  SipPublication* p = c->pub.get();
  // Answers that arrive in another state, for example after the call began terminating, are
  // ignored.
  if (!p || c->state != SIP_PUBLISHING) return;
  unsigned code = receivedStatus(rsp);
  // Keeps the operation locally and clears the field, because the branches below may send a
  // follow-up that sets it again.
  int op = p->op;
  p->op = PUB_NONE;
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipPublishResponse() - %u to operation %d\n", code, op);
  if (code / 100 == 2) {
    // Success rearms both one-time recoveries, the fresh start after 412 and the longer expiry
    // after 423, for the next request.
    p->restarted = false;
    p->minExpiresRetried = false;
    if (op == PUB_REMOVE) {
      p->etag.clear();
      report(c, code, rsp.reasonPhrase);
      endPublication(c);
      return;
    }
    // A successful answer may bring a new entity tag, and later requests must quote the newest
    // one. Without the header the old tag stays.
    if (const SipHeader* h = SipFindHeader(rsp, SIP_HDR_SIP_ETAG))
      if (auto* v = std::get_if<std::string>(&h->value)) p->etag = *v;
    // With a grant of 3600 seconds the refresh falls due after 3600 * 500 = 1,800,000 ms, which is
    // 30 minutes. The cap takes effect for grants above 2,000,000 seconds.
    p->granted = grantedExpires(rsp, p->expires);
    // Half the grant; timers compare by 32-bit differences, so at most about 11 days ahead.
    p->refreshDue = SipNowMs() + static_cast<uint32_t>(std::min<uint64_t>(p->granted * 500ull, 1000000000ull));
    SIP_CALL_CHANGE_STATE(c, SIP_PUBLISHED);
    report(c, code, rsp.reasonPhrase);
    // The slot is emptied before its operation starts, so the answer to that follow-up does not
    // run it a second time.
    int queued = p->queued;
    p->queued = PUB_NONE;
    if (queued == PUB_MODIFY) startModify(c, p->queuedType, p->queuedBody);
    else if (queued == PUB_REMOVE) startRemove(c);
    return;
  }
  if (code == 412 && op != PUB_INITIAL && op != PUB_REMOVE && !p->restarted) {
    // The server lost our entity: publish the current state afresh.
    p->restarted = true;
    p->etag.clear();
    sendOrFail(c, PUB_INITIAL);
    return;
  }
  // Retries once, and only when Min-Expires exceeds what was asked; otherwise the same request
  // would be repeated in vain. It goes through sendOrFail and not startModify, so the saved
  // previous body stays intact.
  if (code == 423 && !p->minExpiresRetried && op != PUB_REMOVE) {
    if (const SipHeader* h = SipFindHeader(rsp, SIP_HDR_MIN_EXPIRES))
      if (auto* v = std::get_if<uint32_t>(&h->value); v && *v > p->expires) {
        p->minExpiresRetried = true;
        p->expires = *v;
        sendOrFail(c, op);  // a modification carries its new body again
        return;
      }
  }
  if (code == 0) {
    report(c, 408, "Request Timeout");
    endPublication(c);
    return;
  }
  report(c, code, rsp.reasonPhrase);
  // Only a 4xx other than 412, received before the refresh time, lets the old state live on. With
  // any other failure, or once the refresh is due, the publication ends.
  if (op == PUB_MODIFY && !p->etag.empty() && code / 100 == 4 && code != 412 &&
      static_cast<int32_t>(SipNowMs() - p->refreshDue) < 0) {
    // A refused modification leaves the previous state published.
    p->contentType = p->prevType;
    p->body = p->prevBody;
    SIP_CALL_CHANGE_STATE(c, SIP_PUBLISHED);
    // A removal requested while the refused change was in flight is still carried out, using the
    // tag of the state that remains published.
    if (p->queued == PUB_REMOVE) {
      p->queued = PUB_NONE;
      startRemove(c);
    }
    p->queued = PUB_NONE;
    return;
  }
  endPublication(c);
}

void SipPublishTask(SipCall* c) {
  SipPublication* p = c->pub.get();
  if (!p || c->state != SIP_PUBLISHED) return;
  // The signed difference survives the wrap of the 32-bit clock. With refreshDue at 100 and the
  // clock 16 ms before the wrap, the result is -116, so the refresh still waits.
  if (static_cast<int32_t>(SipNowMs() - p->refreshDue) < 0) return;
  sendOrFail(c, PUB_REFRESH);
}

// Withdraws the published state before the call goes away. While a request is in flight the
// removal is queued, and SipPublishResponse starts it after a success; without a publication the
// call terminates directly.
void SipPublishDestroy(SipCall* c) {
  if (!c->pub) {
    SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return;
  }
  if (c->state == SIP_PUBLISHED) startRemove(c);
  else if (c->state == SIP_PUBLISHING && c->pub->op != PUB_REMOVE) c->pub->queued = PUB_REMOVE;
}

// ---- API ----

int SipCallPublish(SipHandle instH, SipHandle* call, const SipPublishParams& params) {
  if (!call) return SIP_ERR_BAD_ARG;
  *call = 0;
  if (!isToken(params.package) || !isMediaType(params.contentType) || params.body.empty() ||
      params.expires == 0) {
    orv::logPrintf(kApi, ORVLOG_ERR, "SipCallPublish() - bad parameters\n");
    return SIP_ERR_BAD_ARG;
  }
  SipInstance* inst = SipFindInstance(instH);
  if (!inst) return SIP_ERR_STATE;
  // Resolving the host only proves that the name works: the address is dropped and the worker
  // receives the name. Without a host the user is ignored, since SipMsgPublish then uses the
  // instance's own user name.
  if (!params.host.empty()) {
    std::string ip;
    if (SipResolveHost(params.host, 2, &ip) != 0 ||
        (!params.user.empty() && params.user.find_first_of("@:;<> \r\n") != std::string::npos)) {
      orv::logPrintf(kApi, ORVLOG_ERR, "SipCallPublish() - error target %s\n", params.host.c_str());
      return SIP_ERR_BAD_ARG;
    }
  }
  auto* p = new SipCmdPayload;
  p->subs.package = params.package;
  p->subs.expires = params.expires;
  p->contentType = params.contentType;
  p->text = params.body;
  p->user = params.user;
  p->host = params.host;
  p->port = params.port;
  p->newRecord = true;
  // The call is created before the command is posted, so the caller gets its handle at once. If
  // posting fails, the call is destroyed and the handle is set back to 0.
  SipCall* c = SipCallConstruct(inst);
  *call = c->handle;
  int rc = SipPost(SIP_QMSG_CALL_PUBLISH, instH, c->handle, p);
  if (rc != 0) {
    SipCallDestruct(c);
    *call = 0;
  }
  return rc;
}

int SipCallPublishModify(SipHandle inst, SipHandle call, const char* contentType, const char* body) {
  if (!contentType || !isMediaType(contentType) || !body || !*body) return SIP_ERR_BAD_ARG;
  auto* p = new SipCmdPayload;
  p->contentType = contentType;
  p->text = body;
  return SipPost(SIP_QMSG_CALL_PUBLISH_MODIFY, inst, call, p);
}

int SipCallPublishRemove(SipHandle inst, SipHandle call) {
  return SipPost(SIP_QMSG_CALL_PUBLISH_REMOVE, inst, call, nullptr);
}

// Reads the tag under the global lock and copies it out. The tag is empty, with SIP_OK returned,
// until the server has supplied one.
int SipCallGetPublishETag(SipHandle h, std::string* etag) {
  if (!etag) return SIP_ERR_BAD_ARG;
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  SipCall* c = SipFindCall(h);
  if (!c || !c->pub) return SIP_ERR_STATE;
  *etag = c->pub->etag;
  return SIP_OK;
}
