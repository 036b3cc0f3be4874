// Registration with a registrar and answering digest challenges for any request.
#include <strings.h>

#include <algorithm>
#include <random>

#include "call/digest.h"
#include "call/sipcall.h"
#include "misc/clock/sipclock.h"
#include "platform/log.h"
#include "misc/random/random.h"

namespace {
constexpr int kMod = ORVLOG_MOD_CALL;

// Tells the application first and changes the state afterwards, so the callback runs while the
// call is still in its registration state.
void registerFailed(SipCall* c) {
  c->inst->registered = 0;
  SipInstCallback(c->inst, c, SIP_CBKMSG_REGISTER_FAILED, nullptr);
  SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
}

// Draws again while the value equals the previous one, so two successive client nonces differ.
uint32_t newCnonce() {
  static uint32_t last = 0;
  uint32_t v;
  do SipRandomBytes(&v, sizeof v); while (v == last);
  last = v;
  return v;
}

// Credentials for a stored challenge, for request `req` of the call.
SipAuth credentials(SipCall* c, const SipAuth& ch, const SipMessage& req) {
  SipAuth a;
  a.scheme = ch.scheme;
  // Basic needs only the encoded user and password, so it returns before any of the digest fields
  // are filled.
  if (strcasecmp(ch.scheme.c_str(), "Basic") == 0) {
    a.scheme = "Basic";
    a.basic = SipBase64(c->inst->authUser + ":" + c->inst->authPassword);
    return a;
  }
  a.username = c->inst->authUser;
  a.realm = ch.realm;
  a.nonce = ch.nonce;
  a.opaque = ch.opaque;
  a.algorithm = ch.algorithm;
  const SipUri& ru = req.requestUri;
  // The same string goes into the header and into the hash below. The server hashes the uri it
  // reads from the header, so the two must not differ.
  a.uri = ru.user.empty() ? "sip:" + ru.host : "sip:" + ru.user + "@" + ru.host;
  SipDigestInput in;
  in.user = c->inst->authUser;
  in.realm = ch.realm;
  in.password = c->inst->authPassword;
  in.method = SipMethodName(req.method());
  in.uri = a.uri;
  in.nonce = ch.nonce;
  in.md5sess = strcasecmp(ch.algorithm.c_str(), "MD5-sess") == 0;
  bool offersAuth = std::any_of(ch.qop.begin(), ch.qop.end(),
                                [](const std::string& q) { return strcasecmp(q.c_str(), "auth") == 0; });
  // A client nonce is needed in two cases: when the server offers a qop, and for MD5-sess, whose
  // session key includes it. A plain challenge without qop gets none.
  if (!ch.qop.empty() || in.md5sess) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(newCnonce()));
    in.cnonce = buf;
  }
  if (!ch.qop.empty()) {
    // "auth" is preferred when offered, for example in "auth-int,auth", because it leaves the body
    // out of the hash. Otherwise "auth-int" is used.
    in.qop = offersAuth ? "auth" : "auth-int";
    char buf[16];
    // The nonce count is written as eight hexadecimal digits, so a count of 10 becomes 0000000a.
    // It is raised before use, and the hash and the header must carry the same text.
    std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(++c->nonceCount));
    in.nc = buf;
    a.qop = {in.qop};
    a.nc = in.nc;
    a.cnonce = in.cnonce;
    if (in.qop == "auth-int") {
      // For auth-int the body is part of the hash, so it must already be in the request when this
      // runs. A session description is encoded here and takes precedence over a text body.
      std::string body;
      if (req.sdp) SdpEncode(*req.sdp, body);
      else if (req.textBody) body = *req.textBody;
      in.body = body;
    }
  } else if (in.md5sess) {
    // Without qop there is no nonce count, but the server still needs the client nonce to build
    // the MD5-sess key.
    a.cnonce = in.cnonce;
  }
  a.response = SipDigestResponse(in);
  return a;
}

// The Expires header wins over the expires parameter of a contact. -1 means the response names no
// lifetime, and SipRegisterSetExpires then keeps the one asked for.
long grantedExpires(SipCall* c, const SipMessage& rsp) {
  if (const SipHeader* h = SipFindHeader(rsp, SIP_HDR_EXPIRES))
    if (auto* v = std::get_if<uint32_t>(&h->value)) return static_cast<long>(*v);
  // The expires parameter of the Contact that is ours.
  for (const SipContact& ct : rsp.contact) {
    if (ct.expires < 0) continue;
    if (ct.addr.uri.user == c->inst->userName &&
        (ct.addr.uri.host == c->inst->localIp || c->inst->localIp.empty() || true))
      return ct.expires;
  }
  return -1;
}
}  // namespace

// Takes over the granted lifetime, unless it is -1 or above 7200 seconds, in which case c->expires
// stays. The refresh is set to half of it: 3600 seconds gives 1,800,000 ms from now. It also moves
// the call to SIP_REGISTERED.
void SipRegisterSetExpires(SipCall* c, long seconds) {
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipRegisterSetExpires():: %ld", seconds);
  if (seconds != -1 && seconds <= 7200) c->expires = seconds;
  c->refreshDue = SipNowMs() + static_cast<uint32_t>(c->expires / 2) * 1000u;
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipRegisterSetExpires() - Expire: %lu ", static_cast<unsigned long>(c->expires));
  SIP_CALL_CHANGE_STATE(c, SIP_REGISTERED);
}

int SipSendRegister(SipCall* c, long expires, bool withCredentials) {
  SipMessage m = SipBuildRequest(c, SIP_REGISTER);
  SipHeader& e = SipAddHeader(m, SIP_HDR_EXPIRES);
  // Expires 0 removes the registration, and negative values are sent as 0 because the field is
  // unsigned.
  e.value = static_cast<uint32_t>(expires < 0 ? 0 : expires);
  if (withCredentials) SipAddStoredCredentials(c, m);
  return SipCallSendPkt(c, m);
}

// Only prepares the call: addresses, identity, Call-ID and target. No packet leaves here; the
// state SIP_REGISTER_STATE makes the next SipRegisterTask send the first REGISTER.
static int setRegister(SipCall* c, const std::string& host, uint16_t port, long expires) {
  SipInstance* inst = c->inst;
  inst->registered = 0;
  if (g_sip.config.family == 23 ? inst->localIp6.empty() : (inst->localIp.empty() || inst->state != 1)) {
    orv::logPrintf(kMod, ORVLOG_ERR, g_sip.config.family == 23 ? "SipSetRegister() - start instance first IPV6"
                                                        : "SipSetRegister() - start instance first");
    return -11;
  }
  orv::logPrintf(kMod, ORVLOG_INFO, "SipSetRegister():: Init register");
  std::string domain = inst->domainName.empty() ? host : inst->domainName;
  c->requestUri = SipUri{};
  c->requestUri.scheme = "sip";
  // A configured proxy name replaces the domain in the request URI only. The user's own address
  // keeps the domain, so the registered identity does not depend on the proxy.
  c->requestUri.host = inst->proxyHostName.empty() ? domain : inst->proxyHostName;
  c->localParty = SipNameAddr{};
  c->localParty.displayName = inst->displayName;
  c->localParty.quoted = !inst->displayName.empty();
  c->localParty.uri.scheme = "sip";
  c->localParty.uri.user = inst->userName;
  c->localParty.uri.host = domain;
  c->localParty.tag = SipGenTag();
  // In a REGISTER, To and From name the same address. To goes out without a tag, as the tag on
  // that side is for the server to add.
  c->remoteParty = c->localParty;
  c->remoteParty.tag.clear();
  if (c->callId.empty()) c->callId = SipGenCallId(domain);
  c->localCseq = 100;
  c->localCseqMethod = SIP_REGISTER;
  c->expires = expires;
  c->regHost = host;
  c->regPort = port;
  SipCallUpdReqTransInfo(c, host, port, inst->useTcp ? TRANS_TCP : TRANS_UDP, "");
  SIP_CALL_CHANGE_STATE(c, SIP_REGISTER_STATE);
  return 0;
}

// Runs in a fixed order: end the old call, build and prepare the new one, then attach it to the
// instance. A call that fails preparation is destroyed before it is attached, which leaves
// currentCall null.
void SipMsgRegister(SipInstance* inst, const std::string& host, uint16_t port, long expires) {
  if (SipCall* old = inst->currentCall) {
    // A new registration replaces the old one (which un-registers when it was registered).
    SipCallDestroy(old);
    inst->currentCall = nullptr;
  }
  SipCall* c = SipCallConstruct(inst);
  if (setRegister(c, host, port, expires) != 0) {
    SipCallDestruct(c);
    return;
  }
  SipInstAddCall(inst, c);
  inst->currentCall = c;
}

void SipMsgUnregister(SipInstance* inst) {
  SipCall* c = inst->currentCall;
  if (!c) return;
  // Only a registration the server has accepted is withdrawn with a request. One that was never
  // accepted, or whose un-register cannot be sent, terminates straight away.
  if (c->registered && (c->state == SIP_REGISTERED || c->state == SIP_REGISTERING)) {
    // Waiting requests are dropped before the un-register goes out. In SIP_UNREGISTERING any 2xx
    // counts as success, so an answer to an older REGISTER could be mistaken for it.
    c->pendingRequests.clear();
    if (SipSendRegister(c, 0) == 0) {
      SIP_CALL_CHANGE_STATE(c, SIP_UNREGISTERING);
      return;
    }
  }
  SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
}

void SipMsgReregister(SipInstance* inst) {
  SipCall* c = inst->currentCall;
  if (!c || !c->registered || c->state != SIP_REGISTERED) return;
  uint32_t now = SipNowMs();
  int32_t remaining = static_cast<int32_t>(c->refreshDue - now);
  // Nothing is sent when the refresh is already due, because SipRegisterTask sends one then.
  if (remaining <= 0) return;
  // Asks for the lifetime that is left rather than a new full one. With 3600 seconds granted and
  // 600 gone, 1200 remain until the refresh; adding the second half, 1800, gives 3000.
  if (SipSendRegister(c, remaining / 1000 + c->expires / 2) == 0)
    SIP_CALL_CHANGE_STATE(c, SIP_REGISTERING);
}

// Drives the registration by time: it sends the first REGISTER after setRegister, and a refresh
// once half the lifetime has passed. The signed difference keeps the comparison right when the
// millisecond clock wraps.
void SipRegisterTask(SipCall* c) {
  if (c->state == SIP_REGISTER_STATE) {
    if (SipSendRegister(c, c->expires) != 0) {
      registerFailed(c);
      return;
    }
    SIP_CALL_CHANGE_STATE(c, SIP_REGISTERING);
    return;
  }
  if (c->state == SIP_REGISTERED && static_cast<int32_t>(SipNowMs() - c->refreshDue) >= 0) {
    if (SipSendRegister(c, c->expires) != 0) {
      registerFailed(c);
      return;
    }
    SIP_CALL_CHANGE_STATE(c, SIP_REGISTERING);
  }
}

void SipRegisterResponse(SipCall* c, const SipMessage& rsp, PendingRequest* req) {
  unsigned code = rsp.statusCode;  // 0: the request timed out
  // Handled before the normal answers, because here a 2xx means the binding is gone. The call
  // terminates whether the server agreed or not; only the callback differs.
  if (c->state == SIP_UNREGISTERING) {
    if (code / 100 == 2) {
      c->registered = false;
      c->inst->registered = 0;
      SipInstCallback(c->inst, c, SIP_CBKMSG_UNREGISTER_SUCCESS, nullptr);
    } else {
      SipInstCallback(c->inst, c, SIP_CBKMSG_UNREGISTER_FAILED, nullptr);
    }
    SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return;
  }
  if (c->state != SIP_REGISTERING) return;
  if (code / 100 == 2) {
    // Sets the expiry, the refresh time and the state before the success callback, so the
    // application sees a completed registration.
    SipRegisterSetExpires(c, grantedExpires(c, rsp));
    c->registered = true;
    c->inst->registered = 1;
    SipInstCallback(c->inst, c, SIP_CBKMSG_REGISTER_SUCCESS, nullptr);
    // The TCP connection is closed once the registration is done, and the pointer is cleared so
    // that the call does not keep using it.
    if (c->reqTrans.kind == TRANS_TCP && c->reqTrans.transport) {
      TransportTcpClose(*c->reqTrans.transport);
      c->reqTrans.transport = nullptr;
    }
    return;
  }
  // The server finds the lifetime too short: adopt its minimum and ask again. The state stays
  // SIP_REGISTERING, so the next answer arrives here too. Without a usable header, or when sending
  // fails, the registration fails.
  if (code == 423) {
    if (const SipHeader* h = SipFindHeader(rsp, SIP_HDR_MIN_EXPIRES))
      if (auto* v = std::get_if<uint32_t>(&h->value)) {
        c->expires = static_cast<long>(*v);
        // The server took our credentials before asking for a longer expiry: keep sending them,
        // or a registrar that challenges again with the same nonce looks like a refusal.
        if (SipSendRegister(c, c->expires, true) == 0) return;
      }
  }
  (void)req;
  if (code == 0) {  // time-out: the call ends, the application is told
    c->inst->registered = 0;
    SipInstCallback(c->inst, c, SIP_CBKMSG_REGISTER_FAILED, nullptr);
    SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
    return;
  }
  registerFailed(c);
}

// Adds credentials for each stored challenge, so a request passing both a proxy and a server can
// carry two headers. It does nothing without a user and password. Call it when the body is
// complete, since auth-int hashes it.
void SipAddStoredCredentials(SipCall* c, SipMessage& req) {
  if (c->inst->authUser.empty() || c->inst->authPassword.empty()) return;
  if (c->wwwChallenge.present) {
    SipHeader& a = SipAddHeader(req, SIP_HDR_AUTHORIZATION);
    a.value = credentials(c, c->wwwChallenge.auth, req);
  }
  if (c->proxyChallenge.present) {
    SipHeader& a = SipAddHeader(req, SIP_HDR_PROXY_AUTHORIZATION);
    a.value = credentials(c, c->proxyChallenge.auth, req);
  }
}

// Repeats a refused request with credentials. True means the repeat has been sent; false means
// there is nothing more to try, for want of a password, attempts or a new challenge. A 407 is
// answered from the proxy header, any other code from the WWW one.
bool SipAnswerChallenge(SipCall* c, const SipMessage& rsp, const SipMessage& request) {
  SipInstance* inst = c->inst;
  if (inst->authUser.empty() || inst->authPassword.empty()) return false;
  if (c->authAttempts >= g_sip.config.maxAuthRetries) return false;
  bool proxy = rsp.statusCode == 407;
  const SipHeader* h = SipFindHeader(rsp, proxy ? SIP_HDR_PROXY_AUTHENTICATE : SIP_HDR_WWW_AUTHENTICATE);
  const SipAuth* ch = h ? std::get_if<SipAuth>(&h->value) : nullptr;
  if (!ch) return false;
  SipChallenge& stored = proxy ? c->proxyChallenge : c->wwwChallenge;
  if (stored.present && stored.auth.realm == ch->realm && stored.auth.nonce == ch->nonce &&
      stored.auth.opaque == ch->opaque)
    return false;  // the same challenge again: the credentials were refused
  // Stored before the request is rebuilt, because SipAddStoredCredentials takes the challenge from
  // the call. Later requests can then carry credentials from the start.
  stored.present = true;
  stored.auth = *ch;
  SipMessage copy;
  SipCopyPkt(copy, request);
  if (!copy.cseq || copy.via.empty()) return false;
  // The repeat is a new transaction and needs a higher sequence number and a new branch. For an
  // INVITE the number is remembered too, since its ACK must repeat it.
  copy.cseq->seq = ++c->localCseq;
  if (copy.method() == SIP_INVITE) c->inviteCseq = copy.cseq->seq;
  copy.via.front().branch.clear();
  // Old credentials are removed from the copy first; both kinds are then rebuilt from the stored
  // challenges. Without this the request would carry the refused header beside the new one.
  copy.headers.erase(std::remove_if(copy.headers.begin(), copy.headers.end(),
                                    [](const SipHeader& x) {
                                      return x.id == SIP_HDR_AUTHORIZATION || x.id == SIP_HDR_PROXY_AUTHORIZATION;
                                    }),
                     copy.headers.end());
  SipAddStoredCredentials(c, copy);
  if (SipCallSendPkt(c, copy) != 0) return false;
  ++c->authAttempts;
  return true;
}

// Checks credentials sent to us by computing the expected digest from the instance's own user and
// password and comparing it with the response, ignoring the case of the hexadecimal digits.
bool SipVerifyAuthorization(SipCall* c, const SipAuth& a, const SipMessage& req) {
  SipInstance* inst = c->inst;
  if (inst->authUser.empty() || inst->authPassword.empty()) return false;
  if (strcasecmp(a.scheme.c_str(), "Digest") != 0 || a.username != inst->authUser || a.response.empty())
    return false;
  // Only a nonce we issued in the last five minutes, and only once.
  auto issued = std::find_if(inst->issuedNonces.begin(), inst->issuedNonces.end(),
                             [&](const auto& n) { return n.first == a.nonce; });
  if (issued == inst->issuedNonces.end() || SipNowMs() - issued->second > 300000u) return false;
  // The nonce is used up before the response is compared, so a wrong answer spends it as well and
  // the sender needs a new challenge.
  inst->issuedNonces.erase(issued);
  SipDigestInput in;
  in.user = inst->authUser;
  in.realm = a.realm;
  in.password = inst->authPassword;
  in.method = SipMethodName(req.method());
  in.uri = a.uri;
  in.nonce = a.nonce;
  in.cnonce = a.cnonce;
  in.nc = a.nc;
  in.qop = a.qop.empty() ? "" : a.qop.front();
  in.md5sess = strcasecmp(a.algorithm.c_str(), "MD5-sess") == 0;
  // Hashes the body as it was received, cut from the raw message, because encoding it again could
  // change bytes. The range check keeps substr within the message.
  if (in.qop == "auth-int" && req.bodyOffset + req.bodyLength <= req.raw.size())
    in.body = req.raw.substr(req.bodyOffset, req.bodyLength);
  std::string expect = SipDigestResponse(in);
  return strcasecmp(expect.c_str(), a.response.c_str()) == 0;
}
