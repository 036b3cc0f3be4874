// Building and sending requests and responses of a call, and choosing where they go.
#include <algorithm>
#include <cstring>
#include <random>

#include "call/p2p.h"
#include "call/sipcall.h"
#include "misc/clock/sipclock.h"
#include "platform/log.h"

namespace {
constexpr int kMod = ORVLOG_MOD_CALL;

// Family 23 selects the IPv6 address, but only if the instance has one; otherwise `localIp` is
// used for it as well.
std::string localIpOf(const SipCall* c) {
  const SipInstance* inst = c->inst;
  return c->family == 23 && !inst->localIp6.empty() ? inst->localIp6 : inst->localIp;
}

bool isTcp(const TransInfo& t) { return t.kind == TRANS_TCP; }

// An IPv6 address needs brackets, or its colons would be confused with the one before the port:
// "::1" becomes "[::1]". Names, IPv4 addresses and text already in brackets pass unchanged, and
// front() is not reached for an empty string.
std::string hostForUri(const std::string& ip) {
  return ip.find(':') != std::string::npos && ip.front() != '[' ? "[" + ip + "]" : ip;
}
}  // namespace

// The log line comes first, while the old state is still there to be printed. The tick restarts
// even when the new state equals the old one.
void SipCallChangeStateAt(SipCall* c, int state, const char* file, int line) {
  orv::logPrintf(kMod, ORVLOG_INFO, "SipCallChangeState():: file %s line %d: %s ===> %s\n", file,
         line, SipCallStateName(c->state), SipCallStateName(state));
  c->state = state;
  c->stateTick = SipNowMs();
}

void SipSubsChangeStateAt(SipSubscription* s, int state, const char* file, int line) {
  orv::logPrintf(kMod, ORVLOG_INFO, "SipSubsChangeState():: file %s line %d: %s ===> %s\n", file,
         line, SipSubsStateName(s->subsState), SipSubsStateName(state));
  s->subsState = state;
  // Only the two ending states stamp `endTick`; other changes leave its former value in place.
  if (state == SUBS_UNSUBSCRIBING || state == SUBS_TERMINATING) s->endTick = SipNowMs();
}

// Builds the address at which the peer can reach this call. Instance address and port are the
// default, and outside a tunnel the application may replace them through the callback.
SipContact SipLocalContact(SipCall* c) {
  SipInstance* inst = c->inst;
  SipContact ct;
  ct.addr.uri.scheme = "sip";
  ct.addr.uri.user = inst->userName;
  std::string ip = localIpOf(c);
  uint16_t port = inst->localPort;
  if (!c->tunnel) {
    SipNatInfo nat;
    // The answer is taken only if the callback returns 0 and gives both address and port, so an
    // outside address is not paired with the local port.
    if (SipInstCallback(inst, c, SIP_CBKMSG_NAT_INFO, &nat) == 0 && !nat.ip.empty() && nat.port) {
      ip = nat.ip;
      port = nat.port;
    }
    orv::logPrintf(kMod, ORVLOG_DEBUG, "AppCbkGetLocalInfo() %s:%d\n", ip.c_str(), port);
  }
  ct.addr.uri.host = hostForUri(ip);
  ct.addr.uri.port = port;
  if (isTcp(c->reqTrans)) ct.addr.uri.transport = "tcp";
  return ct;
}

// Points the call's requests at a new destination. If no address can be resolved it logs and
// returns with the old destination untouched, and the caller gets no result to tell it so.
void SipCallUpdReqTransInfo(SipCall* c, const std::string& host, uint16_t port, int kind,
                            const std::string& firstChoice) {
  if (port == 0) port = c->inst->remotePort ? c->inst->remotePort : 5060;
  std::string ip;
  // `firstChoice` is tried first, and `host` is resolved only when the first is empty or fails.
  if ((firstChoice.empty() || SipResolveHost(firstChoice, c->family, &ip) != 0) &&
      SipResolveHost(host, c->family, &ip) != 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SipCallUpdReqTransInfo():: GetHostAddr() return Error\n");
    return;
  }
  TransInfo& t = c->reqTrans;
  // Nothing changed, so an open TCP connection is kept instead of being closed below. For UDP the
  // transport must also be set already; for TCP it may still be null.
  if (t.destIp == ip && t.destPort == port && t.kind == kind &&
      (t.transport || kind == TRANS_TCP))
    return;
  // The old connection leads to the former destination, so it is closed before the pointer to it
  // is overwritten.
  if (t.transport && t.transport->kind == TRANS_TCP) {
    TransportTcpClose(*t.transport);
    orv::logPrintf(kMod, ORVLOG_DEBUG, "SipCallUpdReqTransInfo():: TransportTcpClose()\n");
  }
  if (kind == TRANS_TCP) {
    t.transport = nullptr;
    orv::logPrintf(kMod, ORVLOG_DEBUG, "SipCallUpdReqTransInfo() - TCP pInfo->hTransport = %x\n", 0u);
  } else {
    t.transport = c->family == 23 ? c->inst->udp6Transport : c->inst->udpTransport;
    orv::logPrintf(kMod, ORVLOG_DEBUG, "SipCallUpdReqTransInfo() - UDP pInfo->hTransport = %x\n",
           t.transport ? static_cast<unsigned>(t.transport->sock) : 0u);
  }
  t.destIp = ip;
  t.destPort = port;
  t.kind = kind;
}

TransInfo SipResponseDest(const SipMessage& req, const TransInfo& from) {
  // Back to the address the request came from (its Via then carries it as `received`), on the
  // port the Via names, or the one it came from when the sender asked for `rport`. What the Via
  // claims as host or `maddr` is not looked up: that would send our answer wherever a stranger
  // names and wait for a name server on the worker.
  TransInfo d = from;
  // Over TCP or a tunnel the answer returns the way the request came, so the ports in the Via play
  // no part.
  if (from.kind == TRANS_TCP || from.tunnel || req.via.empty()) return d;
  const SipVia& v = req.via.front();
  // With an rport value of 40001 and a Via port of 5070 the answer goes to 40001; without the
  // value to 5070; with neither to 5060.
  d.destPort = v.rportValue > 0 ? static_cast<uint16_t>(v.rportValue) : (v.port ? v.port : 5060);
  return d;
}

// Fills in everything a request shares with its call. The branch of the Via is left empty for
// SipCallSendPkt to settle, and building most methods uses up a CSeq number even if the request is
// not sent.
SipMessage SipBuildRequest(SipCall* c, uint8_t method) {
  SipInstance* inst = c->inst;
  SipMessage m;
  m.code = SIP_REQUEST_FLAG | method;
  m.methodName = SipMethodName(method);
  m.requestUri = c->remoteTarget ? *c->remoteTarget : c->requestUri;
  m.from = c->localParty;
  m.to = c->remoteParty;
  m.callId = c->callId;
  SipCSeq cs;
  // ACK and CANCEL must carry the number of the INVITE they belong to. If the INVITE had 5 and an
  // INFO has since used 6, the ACK still says 5, and the next new request gets 7.
  if (method == SIP_ACK || method == SIP_CANCEL) {
    cs.seq = c->inviteCseq;
  } else {
    cs.seq = ++c->localCseq;
    c->localCseqMethod = method;
  }
  cs.method = method;
  cs.methodName = m.methodName;
  m.cseq = cs;
  SipVia via;
  via.transport = isTcp(c->reqTrans) ? "TCP" : "UDP";
  via.host = hostForUri(localIpOf(c));
  via.port = inst->localPort;
  m.via.push_back(via);
  SipHeader& mf = SipAddHeader(m, SIP_HDR_MAX_FORWARDS);
  mf.value = static_cast<uint32_t>(g_sip.maxForwards);
  if (!c->routeSet.empty()) {
    SipHeader& r = SipAddHeader(m, SIP_HDR_ROUTE);
    r.value = SipNameAddrList(c->routeSet);
  }
  if (method == SIP_INVITE || method == SIP_SUBSCRIBE || method == SIP_REFER ||
      method == SIP_REGISTER || method == SIP_NOTIFY || method == SIP_UPDATE)
    m.contact.push_back(SipLocalContact(c));
  if (!g_sip.userAgent.empty()) {
    SipHeader& ua = SipAddHeader(m, SIP_HDR_USER_AGENT);
    ua.value = g_sip.userAgent;
  }
  return m;
}

namespace {
// A tunnel goes through the UDP path whatever its kind. `t` is a reference, so a transport filled
// in here stays with the caller's object and is reused for the next packet.
int transmit(SipCall* c, TransInfo& t, const std::string& text) {
  if (t.kind == TRANS_TCP && !t.tunnel)
    return TransSendTcp(t, c->inst, c->family, text.data(), text.size());
  if (!t.transport) t.transport = c->family == 23 ? c->inst->udp6Transport : c->inst->udpTransport;
  return TransSendUdp(t, text.data(), text.size());
}

// The method is part of the key because an INVITE shares its number with its ACK and CANCEL.
// Number 3 with method id 2 gives "3/2"; messages without a CSeq all share the empty key.
std::string keyOf(const SipMessage& m) {
  return m.cseq ? std::to_string(m.cseq->seq) + "/" + std::to_string(m.cseq->method) : "";
}
}  // namespace

// Encodes, sends and then keeps a message for retransmission. A request needs at least one Via
// entry, and an INVITE a CSeq as well. `msg` is changed on the way: the Via gets its final branch
// and transport. Returns 0, -7 when encoding fails, or the negative code of the transport.
int SipCallSendPkt(SipCall* c, SipMessage& msg) {
  uint32_t now = SipNowMs();
  std::string text;
  if (msg.isRequest()) {
    uint8_t method = msg.method();
    if (g_sip.rportEnabled && !msg.via.empty()) msg.via.front().rport = true;
    TransInfo* trans = &c->reqTrans;
    if (method == SIP_CANCEL) {
      // CANCEL follows the INVITE: same request URI, branch and destination.
      if (c->ourInvite) msg.requestUri = c->ourInvite->requestUri;
      msg.via.front().branch = c->inviteBranch;
      // The INVITE's destination is used only if one was recorded; otherwise the CANCEL takes the
      // current request destination.
      if (c->inviteTrans.transport || c->inviteTrans.kind == TRANS_TCP) trans = &c->inviteTrans;
    } else if (method == SIP_ACK && !msg.via.front().branch.empty()) {
      // The ACK of a failure response belongs to the INVITE transaction (branch preset).
      if (c->inviteTrans.transport || c->inviteTrans.kind == TRANS_TCP) trans = &c->inviteTrans;
    } else if (msg.via.front().branch.empty()) {
      // Also reached by the ACK of a 2xx, which is a transaction of its own and so needs a new
      // branch.
      msg.via.front().branch = SipGenBranch();
    }
    // Set after the destination is chosen, since the INVITE may have used another transport than
    // requests do now. It has to precede encoding to show up in the text.
    if (!msg.via.empty()) msg.via.front().transport = isTcp(*trans) ? "TCP" : "UDP";
    if (SipEncodePacket(SipEncodeOptions{g_sip.config.shortHeaderNames != 0}, msg, text) != 0)
      return -7;
    SipP2PDecorateRequest(c, msg, text);
    if (method == SIP_INVITE) {
      c->ourInvite = msg;
      c->inviteBranch = msg.via.front().branch;
      c->inviteCseq = msg.cseq->seq;
    }
    int rc = transmit(c, *trans, text);
    // Copied after sending because transmit may have filled in the transport. This happens before
    // the error check, so a failed INVITE records its destination too.
    if (method == SIP_INVITE) c->inviteTrans = c->reqTrans;
    if (rc < 0) return rc;
    if (method == SIP_ACK) {
      // An ACK is never re-sent by the timer; it is kept to answer a repeated 2xx.
      c->pendingRequests.erase(
          std::remove_if(c->pendingRequests.begin(), c->pendingRequests.end(),
                         [](const PendingRequest& p) { return p.msg.method() == SIP_ACK; }),
          c->pendingRequests.end());
    }
    PendingRequest p;
    p.msg = msg;
    p.text = std::move(text);
    p.trans = *trans;
    p.firstTick = now;
    // The retransmission limit depends on the method.
    p.maxCount = g_sip.retrans[method];
    p.step = g_sip.t1;
    p.dueAfter = g_sip.t1;
    // An ACK waits 8 * t2 and a request over TCP 64 * t1 instead of a single t1. With t1 at 500 ms
    // and t2 at 4000 ms both come to 32 seconds. TCP delivers reliably by itself, so early repeats
    // would be of no use.
    if (method == SIP_ACK) p.dueAfter = 8 * g_sip.t2;
    else if (trans->kind == TRANS_TCP) p.dueAfter = 64 * g_sip.t1;
    if (method == SIP_CANCEL) {
      // A CANCEL only stops the INVITE's retransmission.
      for (auto& q : c->pendingRequests)
        if (q.msg.method() == SIP_INVITE) q.proceeding = true;
    } else {
      // Sending the same number and method again replaces the earlier entry, so that two copies
      // are not repeated side by side.
      std::string k = keyOf(msg);
      c->pendingRequests.erase(
          std::remove_if(c->pendingRequests.begin(), c->pendingRequests.end(),
                         [&](const PendingRequest& q) { return keyOf(q.msg) == k; }),
          c->pendingRequests.end());
    }
    c->pendingRequests.push_back(std::move(p));
    return 0;
  }
  // Response.
  if (!g_sip.userAgent.empty() && !SipFindHeader(msg, SIP_HDR_USER_AGENT)) {
    SipHeader& ua = SipAddHeader(msg, SIP_HDR_USER_AGENT);
    ua.value = g_sip.userAgent;
  }
  if (SipEncodePacket(SipEncodeOptions{g_sip.config.shortHeaderNames != 0}, msg, text) != 0)
    return -7;
  // A copy, so a transport chosen by transmit does not change the call's own record, but is kept
  // with the response for repeats.
  TransInfo dest = c->rxTrans;
  int rc = transmit(c, dest, text);
  if (rc < 0) return rc;
  std::string k = keyOf(msg);
  // A newer response to the same request takes the place of the older one: once a 200 is sent, the
  // 180 before it is no longer kept.
  c->sentResponses.erase(std::remove_if(c->sentResponses.begin(), c->sentResponses.end(),
                                        [&](const KeptResponse& r) { return keyOf(r.msg) == k; }),
                         c->sentResponses.end());
  KeptResponse r;
  r.msg = msg;
  r.text = std::move(text);
  r.trans = dest;
  r.firstTick = now;
  r.step = g_sip.t1;
  r.dueAfter = g_sip.t1;
  r.maxCount = (msg.statusCode / 100 == 2) ? g_sip.retrans[SIP_INVITE] : 11;
  // The number is read only if the header really holds one; the entry keeps it beside the message.
  if (const SipHeader* rs = SipFindHeader(msg, SIP_HDR_RSEQ))
    if (auto* v = std::get_if<uint32_t>(&rs->value)) r.rseq = *v;
  c->sentResponses.push_back(std::move(r));
  return 0;
}

namespace {
SipHeader tokenHeader(SipHdrId id, const std::string& csv) {
  SipHeader h;
  h.id = id;
  SipTokenList list;
  size_t start = 0;
  // Empty pieces are skipped, so ",," and an empty text give an empty list. Spaces are not
  // trimmed, so the input must have none around its commas.
  while (start <= csv.size()) {
    size_t comma = csv.find(',', start);
    if (comma == std::string::npos) comma = csv.size();
    if (comma > start) list.push_back(csv.substr(start, comma - start));
    start = comma + 1;
  }
  h.value = list;
  return h;
}

std::string allowText() {
  std::string a = "REFER,UPDATE,INFO,PUBLISH,MESSAGE,OPTIONS,SUBSCRIBE,NOTIFY";
  if (g_sip.prackEnabled) a += ",PRACK";
  return a;
}

std::string allowEventsText(const SipInstance* inst) {
  std::string s;
  for (const auto& p : inst->packages) s += (s.empty() ? "" : ",") + p.name;
  return s;
}
}  // namespace

// Answers `req` by copying From, To, Call-ID, CSeq and the whole Via list, which lead the response
// back to its transaction. `c` is null for a stateless answer; whatever needs a call, such as
// Contact or the session interval, is then left out.
SipMessage SipBuildResponse(SipCall* c, unsigned status, const char* reason, const SipMessage& req,
                            const SipRspExtra& extra) {
  SipMessage r;
  int code = SipStatusToCode(status);
  // A status without a code of its own keeps just its class in the high byte: 499 becomes 4 << 8,
  // or 1024. The exact number is in `statusCode`, which the encoder prefers.
  r.code = code >= 0 ? static_cast<uint16_t>(code) : static_cast<uint16_t>((status / 100) << 8);
  r.statusCode = static_cast<uint16_t>(status);
  const char* phrase = reason ? reason : SipStatusPhrase(status);
  r.reasonPhrase = phrase ? phrase : "";
  r.from = req.from;
  r.to = req.to;
  r.callId = req.callId;
  r.cseq = req.cseq;
  r.via = req.via;
  uint8_t method = req.method();
  // The tag made for the first answer is stored in the call, so later ones carry the same tag and
  // belong to the same dialog. A 100 does not get one, and a tag already in the request is kept.
  if (r.to && r.to->tag.empty() && status != 100) {
    if (c && c->localParty.tag.empty())
      c->localParty.tag = SipGenTag();
    r.to->tag = c ? c->localParty.tag : SipGenTag();
  }
  SipInstance* inst = c ? c->inst : nullptr;
  if (status / 100 == 2 && (method == SIP_INVITE || method == SIP_OPTIONS)) {
    r.headers.push_back(tokenHeader(SIP_HDR_SUPPORTED, g_sip.prackEnabled ? "timer,100rel" : "timer"));
    r.headers.push_back(tokenHeader(SIP_HDR_ALLOW, allowText()));
    if (inst && !inst->packages.empty())
      r.headers.push_back(tokenHeader(SIP_HDR_ALLOW_EVENTS, allowEventsText(inst)));
    if (method == SIP_OPTIONS) r.headers.push_back(tokenHeader(SIP_HDR_ACCEPT, "application/sdp"));
  }
  if (status / 100 == 2 && c && c->sessionInterval && (method == SIP_INVITE || method == SIP_UPDATE)) {
    SipHeader& se = SipAddHeader(r, SIP_HDR_SESSION_EXPIRES);
    se.value = SipSessionExpires{c->sessionInterval, static_cast<uint8_t>(c->refresher)};
  }
  if (status == 405) r.headers.push_back(tokenHeader(SIP_HDR_ALLOW, allowText()));
  if (status == 489 && inst) r.headers.push_back(tokenHeader(SIP_HDR_ALLOW_EVENTS, allowEventsText(inst)));
  if (status == 422) {
    SipHeader& h = SipAddHeader(r, SIP_HDR_MIN_SE);
    h.value = static_cast<uint32_t>(g_sip.config.minSE);
  }
  // Reliable provisional responses need both headers: Require names the extension and RSeq is what
  // the peer's PRACK refers to. A plain 100 is excluded, as it is not sent reliably.
  if (c && c->reliable && status > 100 && status < 200) {
    SipHeader& rq = SipAddHeader(r, SIP_HDR_REQUIRE);
    rq.value = SipTokenList{"100rel"};
    static std::mt19937 rng(std::random_device{}());
    SipHeader& rs = SipAddHeader(r, SIP_HDR_RSEQ);
    rs.value = static_cast<uint32_t>(std::uniform_int_distribution<uint32_t>(1, 2147483647u)(rng));
  }
  // Copied in the order received, because the peer derives its route for later requests from it.
  if (method == SIP_INVITE || method == SIP_SUBSCRIBE) {
    for (const auto& h : req.headers)
      if (h.id == SIP_HDR_RECORD_ROUTE) r.headers.push_back(h);
  }
  if ((status == 180 || status == 183) && g_sip.config.uaTypeHeader) {
    SipHeader& h = SipAddHeader(r, SIP_HDR_P_N_UATYPE);
    h.value = std::string("ip");
  }
  if (c && (extra.withContact || (status / 100 == 2 && (method == SIP_INVITE || method == SIP_SUBSCRIBE ||
                                                         method == SIP_UPDATE)) ||
            (status > 100 && status < 200 && method == SIP_INVITE)))
    r.contact.push_back(SipLocalContact(c));
  for (const auto& h : extra.headers) r.headers.push_back(h);
  if (extra.sdp) r.sdp = *extra.sdp;
  // Without a content type no header is added, and the encoder then writes text/plain. If SDP is
  // set as well, the encoder takes the SDP and ignores this text.
  if (extra.textBody) {
    r.textBody = *extra.textBody;
    if (!extra.contentType.empty()) {
      SipHeader& ct = SipAddHeader(r, SIP_HDR_CONTENT_TYPE);
      SipContentType t;
      auto slash = extra.contentType.find('/');
      t.type = extra.contentType.substr(0, slash);
      t.subtype = slash == std::string::npos ? "" : extra.contentType.substr(slash + 1);
      ct.value = t;
    }
  }
  return r;
}

int SipSendResponse(SipCall* c, unsigned status, const char* reason, const SipMessage& req,
                    const SipRspExtra& extra) {
  SipMessage r = SipBuildResponse(c, status, reason, req, extra);
  return SipCallSendPkt(c, r);
}

// Answers a request without a call, so nothing is kept and a repeated request has to be answered
// anew. Returns 0, -7 if the message cannot be encoded or there is no TCP connection, and -1 if
// sending fails.
int SipSendStateless(SipInstance* inst, const TransInfo& from, const SipMessage& req,
                     unsigned status, const char* reason, const std::vector<SipHeader>& extra) {
  SipRspExtra ex;
  ex.headers = extra;
  SipMessage r = SipBuildResponse(nullptr, status, reason, req, ex);
  if (!g_sip.userAgent.empty()) {
    SipHeader& ua = SipAddHeader(r, SIP_HDR_USER_AGENT);
    ua.value = g_sip.userAgent;
  }
  std::string text;
  if (SipEncodePacket(SipEncodeOptions{g_sip.config.shortHeaderNames != 0}, r, text) != 0) return -7;
  TransInfo dest = SipResponseDest(req, from);
  if (dest.kind == TRANS_TCP) {
    // The answer must use the connection the request came in on; without it the function gives up
    // instead of passing on an empty transport.
    if (!dest.transport) return -7;
    return TransSendTcp(dest, inst, 2, text.data(), text.size()) < 0 ? -1 : 0;
  }
  return TransSendUdp(dest, text.data(), text.size()) < 0 ? -1 : 0;
}
