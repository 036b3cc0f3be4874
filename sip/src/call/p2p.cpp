// Peer-to-peer call set-up: texts, request-URI parameters, the called side's announcement, the
// caller's probe rounds and result, and the NAT handling of a new INVITE.
#include "call/p2p.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "call/sipcall.h"
#include "misc/clock/sipclock.h"
#include "sip/media_callbacks.h"
#include "platform/log.h"

namespace {
constexpr int kMod = ORVLOG_MOD_CALL;
constexpr size_t kMaxField = 63;  // longer than any address or number the texts carry
std::atomic<bool> g_forceProbe{false};

// Fields are separated by whitespace, so an empty address would shift those after it. The tilde
// keeps its place, and addrField turns it back into an empty string.
std::string addrOrTilde(const std::string& a) { return a.empty() ? "~" : a; }

// Splits the text after `key` into at most `max` whitespace-separated fields of bounded length.
// A field with a control character (NUL included) fails the whole text: addresses go on into
// probes and SDP, and a NUL would cut them short there.
bool fieldsAfter(const std::string& body, const char* key, size_t max, std::vector<std::string>* out) {
  // The key may stand anywhere in the body, so the marker in front of it needs no separate
  // parsing.
  size_t pos = body.find(key);
  if (pos == std::string::npos) return false;
  pos += std::strlen(key);
  out->clear();
  // Stops at `max` fields; text after them is left unread and can't make the parse fail.
  while (pos < body.size() && out->size() < max) {
    while (pos < body.size() && std::isspace(static_cast<unsigned char>(body[pos]))) ++pos;
    if (pos >= body.size()) break;
    size_t end = pos;
    while (end < body.size() && !std::isspace(static_cast<unsigned char>(body[end]))) {
      if (std::iscntrl(static_cast<unsigned char>(body[end]))) return false;
      ++end;
    }
    // A field of 63 characters passes and one of 64 fails the whole text; it is not cut short,
    // since a shortened address would be a different one.
    if (end - pos > kMaxField) return false;
    out->push_back(body.substr(pos, end - pos));
    pos = end;
  }
  return !out->empty();
}

bool toPort(const std::string& s, uint16_t* out) {
  // Five digits at most keep v at 99999 or below, so the sum can't overflow before the range
  // check: 65535 passes, 65536 fails. Zero is accepted here, and callers that need a real port
  // test for it.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  if (v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

std::string addrField(const std::string& s) { return s == "~" ? std::string() : s; }

bool ieqPrefix(const std::string& s, size_t pos, const char* p) {
  size_t n = std::strlen(p);
  // `pos` must not exceed the length of s, as the unsigned subtraction would wrap round.
  return s.size() - pos >= n && strncasecmp(s.c_str() + pos, p, n) == 0;
}

// Sends an UPDATE of the (early) dialog with a text/plain body.
int sendText(SipCall* c, const std::string& text) {
  SipMessage up = SipBuildRequest(c, SIP_UPDATE);
  up.textBody = text;
  SipHeader& ct = SipAddHeader(up, SIP_HDR_CONTENT_TYPE);
  SipContentType t;
  t.type = "text";
  t.subtype = "plain";
  ct.value = t;
  int rc = SipCallSendPkt(c, up);
  // Logged here because the callers in this file go on without looking at the result.
  if (rc != 0) orv::logPrintf(kMod, ORVLOG_WARNING, "p2p: UPDATE could not be sent (%d)\n", rc);
  return rc;
}

bool toSockaddr(const std::string& ip, uint16_t port, sockaddr_in* sa) {
  *sa = sockaddr_in{};
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  // Fails for port 0 and for anything but a dotted IPv4 address; a host name has to be resolved
  // first.
  return port != 0 && inet_pton(AF_INET, ip.c_str(), &sa->sin_addr) == 1;
}

bool sendProbe(int sock, const std::string& ip, uint16_t port, bool audio) {
  static const uint8_t probe[4] = {0xEF, 0xCD, 0xDC, 0xFE};
  sockaddr_in sa;
  ssize_t n = -1;
  // Stands in the log when the address can't be converted and no send takes place; n then stays at
  // -1 and the probe counts as failed.
  int err = EINVAL;
  if (toSockaddr(ip, port, &sa)) {
    n = ::sendto(sock, probe, sizeof probe, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // errno is saved straight after the send, before logging can change it.
    err = errno;
  }
  if (n == 4) return true;
  if (audio) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!! check %s %d,err=%lu\n", __FILE__, __LINE__, static_cast<unsigned long>(err));
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!! port=%d,ip=%s\n", port, ip.c_str());
  } else {
    orv::logPrintf(kMod, ORVLOG_WARNING, "!!! check %s %d\n", __FILE__, __LINE__);
  }
  return false;
}

// One round to the given addresses: from the audio socket to the audio address and from the
// video socket (when there is one) to the video address.
bool probeRound(SipP2P& p, const std::string& audioIp, uint16_t audioPort, const std::string& videoIp,
                uint16_t videoPort) {
  bool ok = true;
  // The send stands to the left of `&& ok` on purpose: the other way round, a failed audio probe
  // would skip the video probe. A socket that is absent doesn't count as a failure.
  if (p.audioSocket >= 0) ok = sendProbe(p.audioSocket, audioIp, audioPort, true) && ok;
  if (p.videoSocket >= 0) ok = sendProbe(p.videoSocket, videoIp, videoPort, false) && ok;
  return ok;
}

// A round to the peer's announced addresses, and to dstHost:dstPort when we are behind NAT and
// the peer is foreign.
bool probeAll(SipP2P& p) {
  // The announcement may carry no video address, in which case video is expected at the audio
  // address, on its own port.
  const std::string& videoIp = p.peerVideoAddr.empty() ? p.peerAudioAddr : p.peerVideoAddr;
  bool ok = probeRound(p, p.peerAudioAddr, p.peerAudioPort, videoIp, p.peerVideoPort);
  if (p.behindNat && p.foreign) {
    std::string ip;
    // An unresolved name is tried as it stands. sendProbe then rejects it unless it is a numeric
    // IPv4 address, which makes the round fail.
    if (SipResolveHost(p.dstHost, 2, &ip) != 0) ip = p.dstHost;
    ok = probeRound(p, ip, p.dstPort, ip, p.dstPort) && ok;
  }
  return ok;
}

// Reads one datagram waiting on a socket; true when it was a probe reply.
bool readReply(int sock, std::string* ip, uint16_t* port) {
  uint8_t buf[64];
  // MSG_DONTWAIT makes this a poll: with nothing waiting, recv returns -1 and the next SipP2PTask
  // run tries again.
  ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
  if (n <= 0) return false;
  return TransParseProbeReply(buf, static_cast<size_t>(n), ip, port);
}

// Finds the first medium of a type that is in use; port 0 marks a refused or disabled one in SDP.
// The index is also the medium's place in c->streams.
const SdpMedia* mediaOf(const SdpSession& s, uint8_t type, size_t* index) {
  for (size_t i = 0; i < s.media.size(); ++i)
    if (s.media[i].mediaType == type && s.media[i].port != 0) {
      if (index) *index = i;
      return &s.media[i];
    }
  return nullptr;
}

// Called side: the streams send to the caller's public addresses from now on.
void useCallerAddresses(SipCall* c) {
  if (!c->localSdp) return;
  SipP2P& p = *c->p2p;
  const struct {
    uint8_t type;
    // Refers to strings inside *c->p2p without copying them, so that record must stay in place
    // while the loop runs.
    const std::string& addr;
    uint16_t port;
  } sides[] = {{SDP_MEDIA_AUDIO, p.peerAudioAddr, p.peerAudioPort},
               {SDP_MEDIA_VIDEO, p.peerVideoAddr.empty() ? p.peerAudioAddr : p.peerVideoAddr, p.peerVideoPort}};
  for (const auto& s : sides) {
    size_t i = 0;
    // A side with no address or port, or one the local SDP doesn't use, keeps its present
    // destination.
    if (s.addr.empty() || s.port == 0 || !mediaOf(*c->localSdp, s.type, &i)) continue;
    if (i >= c->streams.size() || !c->streams[i]) continue;
    SipMediaCbk m;
    m.mediaIndex = static_cast<int>(i);
    m.mediaType = s.type;
    m.stream = c->streams[i];
    m.address = s.addr;
    m.rtpPort = s.port;
    // RTCP is taken to be on the port after RTP, so 4000 gives 4001.
    m.rtcpPort = static_cast<uint16_t>(s.port + 1);
    SipInstCallback(c->inst, c, SIP_CBKMSG_MEDIA_UPDATE_REMOTE_TRANSPORT, &m);
  }
}

void calledSideResult(SipCall* c, SipMessage& msg) {
  SipP2P& p = *c->p2p;
  if (p.resultSeen || (p.p2pState != 1 && p.p2pState != 2)) return;
  // Set before parsing, so only the first result text counts, even if it turns out to be
  // unreadable. A repeat can't ring or reject the call a second time.
  p.resultSeen = true;
  P2PResult r;
  // P2PParseResult also returns true for a status such as "err", so the status has to be tested as
  // well.
  bool fin = P2PParseResult(*msg.textBody, &r) && r.status == "fin" && !r.audioAddr.empty();
  if (fin) {
    p.peerAudioAddr = r.audioAddr;
    p.peerAudioPort = r.audioPort;
    p.peerVideoAddr = r.videoAddr;
    p.peerVideoPort = r.videoPort;
    orv::logPrintf(kMod, ORVLOG_INFO, "p2p: caller public audio %s:%d video %s:%d\n", r.audioAddr.c_str(),
           r.audioPort, addrOrTilde(r.videoAddr).c_str(), r.videoPort);
    useCallerAddresses(c);
    // Zero from the callback lets the incoming call go on. Anything else falls through to the
    // rejection below, as a failed set-up does.
    if (SipInstCallback(c->inst, c, SIP_CBKMSG_INCOMING_AFTER, nullptr) == 0) return;
  }
  // A call that has left SIP_INCOMING is past the point where a 486 could refuse it, so it is left
  // alone.
  if (c->state != SIP_INCOMING) return;
  SipMediaStop(c);
  if (c->rxInvite) SipSendResponse(c, 486, nullptr, *c->rxInvite);
  SipDisconnected(c, "Reject incoming call");
  SIP_CALL_CHANGE_STATE(c, SIP_TERMINATING);
}

void sendResult(SipCall* c) {
  SipP2P& p = *c->p2p;
  P2PResult r;
  r.status = "fin";
  r.audioAddr = p.publicAudioAddr;
  r.audioPort = p.publicAudioPort;
  r.videoAddr = p.publicVideoAddr;
  r.videoPort = p.publicVideoPort;
  sendText(c, P2PFormatResult(r));
}

// Caller: a round now; state 5 and the round count follow.
void startProbing(SipCall* c) {
  SipP2P& p = *c->p2p;
  bool ok = probeAll(p);
  p.p2pState = 5;
  p.probeDue = SipNowMs() + kP2PRoundMs;
  // The first round counts as 1. A failed send stores kP2PSendFailed instead, which stops
  // SipP2PTask from sending more rounds, though it still reads replies.
  p.probeRounds = ok ? 1 : kP2PSendFailed;
}

void callerAnnouncement(SipCall* c, SipMessage& msg) {
  SipP2P& p = *c->p2p;
  // The caller goes from 4 (waiting for the announcement) to 5 (probing), then to 6 (public
  // addresses known) or 7 (timed out); without probing it goes from 4 straight to 6. A repeated
  // announcement finds another state and is dropped.
  if (p.p2pState != 4) return;
  P2PAnnouncement a;
  if (!P2PParseAnnouncement(*msg.textBody, &a) || a.status != "fin") {
    orv::logPrintf(kMod, ORVLOG_INFO, "p2p: announcement ignored\n");
    return;
  }
  p.peerAudioAddr = a.audioAddr;
  p.peerAudioPort = a.audioPort;
  p.peerVideoAddr = a.videoAddr;
  p.peerVideoPort = a.videoPort;
  p.peerAudioPort2 = a.audioPort2;
  p.peerVideoPort2 = a.videoPort2;
  // Any one of the three is enough to probe; the forced setting applies even when neither side
  // needs it.
  if (p.behindNat || p.foreign || g_forceProbe) {
    startProbing(c);
    return;
  }
  // Nothing stands between us: our own addresses are the ones the peer reaches.
  if (c->localSdp) {
    const SdpSession& s = *c->localSdp;
    if (const SdpMedia* m = mediaOf(s, SDP_MEDIA_AUDIO, nullptr)) {
      // An address on the medium itself overrides the one for the whole session, as SDP defines
      // it.
      p.publicAudioAddr = m->address.empty() ? s.connection.address : m->address;
      p.publicAudioPort = m->port;
    }
    if (const SdpMedia* m = mediaOf(s, SDP_MEDIA_VIDEO, nullptr)) {
      p.publicVideoAddr = m->address.empty() ? s.connection.address : m->address;
      p.publicVideoPort = m->port;
    }
  }
  // State 6 is what lets SipP2PRewriteLocalSdp put these addresses into the local SDP.
  p.p2pState = 6;
  sendResult(c);
}
}  // namespace

// ---- texts ----

std::string P2PFormatAnnouncement(const P2PAnnouncement& a) {
  // Field order matters, since P2PParseAnnouncement reads by position: status, audio address,
  // audio port, video port, video address, then the second audio and video ports. For example,
  // "uas = fin A 4000 4002 ~ 0 0" has audio at A:4000, video on 4002 and no separate video
  // address.
  char buf[320];
  std::snprintf(buf, sizeof buf, "%suas = %s %s %d %d %s %d %d\r\n\r\n", kP2PMarker,
                a.status.empty() ? "fin" : a.status.c_str(), addrOrTilde(a.audioAddr).c_str(), a.audioPort,
                a.videoPort, addrOrTilde(a.videoAddr).c_str(), a.audioPort2, a.videoPort2);
  return buf;
}

// Each address is followed by its own port here, unlike in the announcement. The status is written
// as "fin" whatever r.status holds; a failure has its own text below.
std::string P2PFormatResult(const P2PResult& r) {
  char buf[320];
  std::snprintf(buf, sizeof buf, "%suac = fin %s %d %s %d\r\n\r\n", kP2PMarker,
                addrOrTilde(r.audioAddr).c_str(), r.audioPort, addrOrTilde(r.videoAddr).c_str(), r.videoPort);
  return buf;
}

std::string P2PFormatFailure() { return std::string(kP2PMarker) + "uac = err\r\n\r\n"; }

bool P2PParseAnnouncement(const std::string& body, P2PAnnouncement* out) {
  std::vector<std::string> f;
  if (!fieldsAfter(body, "uas = ", 7, &f)) return false;
  P2PAnnouncement a;
  a.status = f[0];
  // Any other status is a valid text without addresses, so the parse succeeds and the caller must
  // look at the status before using the rest.
  if (a.status != "fin") {
    *out = a;
    return true;
  }
  // All seven fields must be there and every port must be a number. On failure *out is left
  // untouched.
  if (f.size() < 7 || !toPort(f[2], &a.audioPort) || !toPort(f[3], &a.videoPort) ||
      !toPort(f[5], &a.audioPort2) || !toPort(f[6], &a.videoPort2))
    return false;
  a.audioAddr = addrField(f[1]);
  a.videoAddr = addrField(f[4]);
  *out = a;
  return true;
}

bool P2PParseResult(const std::string& body, P2PResult* out) {
  std::vector<std::string> f;
  if (!fieldsAfter(body, "uac = ", 5, &f)) return false;
  P2PResult r;
  r.status = f[0];
  // "uac = err" ends up here: true is returned with only the status filled in.
  if (r.status != "fin") {
    *out = r;
    return true;
  }
  if (f.size() < 5 || !toPort(f[2], &r.audioPort) || !toPort(f[4], &r.videoPort)) return false;
  r.audioAddr = addrField(f[1]);
  r.videoAddr = addrField(f[3]);
  *out = r;
  return true;
}

// Reads the parameters that SipP2PDecorateRequest writes. From "INVITE
// sip:bob@h;p2p_dst=peer:5070;qma=2 SIP/2.0" come host "peer", port 5070 and qma 2. Parameters
// that are missing or malformed leave the defaults of P2PUriParams.
P2PUriParams P2PReadUriParams(const std::string& requestLine) {
  P2PUriParams out;
  size_t sp = requestLine.find(' ');
  if (sp == std::string::npos) return out;
  size_t end = requestLine.find(' ', sp + 1);
  std::string uri = requestLine.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
  size_t q = uri.find('?');
  // What follows the question mark is URI headers; a semicolon in there must not be taken for a
  // parameter.
  if (q != std::string::npos) uri.resize(q);
  size_t pos = uri.find(';');
  while (pos != std::string::npos) {
    size_t next = uri.find(';', pos + 1);
    std::string param = uri.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    if (ieqPrefix(param, 0, "p2p_dst=")) {
      // Eight is the length of "p2p_dst=".
      std::string v = param.substr(8);
      std::string host = v;
      uint16_t port = 5060;
      size_t colon = v.rfind(':');
      bool ok = true;
      // Exactly one colon splits host and port. With none the port stays 5060, and with several
      // the whole value is kept as the host.
      if (colon != std::string::npos && v.find(':') == colon) {  // host:port (not IPv6)
        host = v.substr(0, colon);
        ok = toPort(v.substr(colon + 1), &port) && port != 0;
      }
      // A bad port or an overlong host drops this parameter as a whole, so `present` isn't set by
      // half a destination. If the parameter is repeated, the last good one wins.
      if (ok && !host.empty() && host.size() <= kP2PMaxHost) {
        out.present = true;
        out.host = host;
        out.port = port;
      }
    } else if (ieqPrefix(param, 0, "qma=")) {
      uint16_t v = 0;
      if (toPort(param.substr(4), &v)) out.qma = v;
    }
    pos = next;
  }
  return out;
}

// ---- hooks ----

void SipP2PFromInvite(SipCall* c, const SipMessage& msg) {
  // Only the request line is searched. If there is no line end, find returns npos and the whole
  // text is taken.
  P2PUriParams u = P2PReadUriParams(msg.raw.substr(0, msg.raw.find("\r\n")));
  // Without p2p_dst the call gets no p2p record, and the other functions here treat it as an
  // ordinary call.
  if (!u.present) return;
  auto p = std::make_unique<SipP2P>();
  p->dstHost = u.host;
  p->dstPort = u.port;
  p->behindNat = !c->viaNamesSource;
  SipInstance* inst = c->inst;
  // Foreign means that the destination the caller named isn't this instance: either the host
  // matches neither our address nor our host name, or the port differs.
  p->foreign = (u.host != inst->localIp && u.host != inst->localHost) || u.port != inst->localPort;
  p->qmaMode = u.qma == 2;
  // A qma other than zero starts the called side in state 1, zero in state 2; calledSideResult
  // takes a result in both.
  p->p2pState = u.qma ? 1 : 2;
  orv::logPrintf(kMod, ORVLOG_INFO, "p2p: INVITE for %s:%d, behind NAT %d, foreign %d\n", u.host.c_str(), u.port,
         p->behindNat ? 1 : 0, p->foreign ? 1 : 0);
  c->p2p = std::move(p);
}

void SipNatRewriteInvite(SipCall* c, SipMessage& msg, const TransInfo& from) {
  // The rewrite is for a peer that reached us directly: with a Record-Route or a tunnel on the
  // way, the packet's source isn't known to be the peer itself.
  if (!c->viaNamesSource || !c->noRecordRoute || !c->inst->registered || from.tunnel) return;
  if (msg.contact.empty() || msg.contact.front().star) return;
  SipUri& ct = msg.contact.front().addr.uri;
  // A Contact without a port means 5060, so it has to be compared as 5060. One that already names
  // the packet's source needs no change.
  uint16_t ctPort = ct.port ? ct.port : 5060;
  if (ct.host == from.destIp && ctPort == from.destPort) return;
  orv::logPrintf(kMod, ORVLOG_INFO, "Contact %s:%d of a NATed peer becomes %s:%d\n", ct.host.c_str(), ctPort,
         from.destIp.c_str(), from.destPort);
  ct.host = from.destIp;
  ct.port = from.destPort;
  // The remote target has to follow the changed Contact, or later requests in the dialog would
  // still go to the unreachable address.
  c->remoteTarget = ct;
  if (!msg.sdp) return;
  SdpSession& s = *msg.sdp;
  s.connection.address = from.destIp;
  for (SdpMedia& m : s.media) {
    // A medium without an address of its own takes the session's, which was replaced just above,
    // so only one that has its own needs changing.
    if (!m.address.empty()) m.address = from.destIp;
    if (m.insidePort && m.port) {
      // The inside port takes the place of the announced one when both are set; a medium refused
      // with port 0 stays refused.
      m.port = m.insidePort;
      m.rtcpPort = static_cast<uint16_t>(m.insidePort + 1);
    }
  }
}

namespace {
// An address of a private network (RFC 1918) or of a carrier-grade NAT (RFC 6598).
bool privateIpv4(const std::string& host) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  // The extra %c catches trailing text: a plain address gives exactly 4 conversions, while one
  // with a letter after it gives 5 and is refused. So a host name that merely starts like an
  // address isn't taken for one.
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255) return false;
  // The first two numbers decide: 172 with 20 is private, 172 with 32 isn't; 100 with 64 is, 100
  // with 128 isn't.
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 100 && b >= 64 && b <= 127);
}
}  // namespace

// Changes only the message, not the call's remote target, so the Contact has to be read after this
// has run.
void SipNatRewriteResponse(SipCall* c, SipMessage& rsp, const TransInfo& from) {
  if (from.tunnel || from.kind != TRANS_UDP || rsp.contact.empty() || rsp.contact.front().star) return;
  if (SipFindHeader(rsp, SIP_HDR_RECORD_ROUTE)) return;  // the server on the path knows the way
  SipUri& ct = rsp.contact.front().addr.uri;
  // A public Contact is left alone even when it differs from the source, because the peer may want
  // later requests sent elsewhere.
  if (!privateIpv4(ct.host) || ct.host == from.destIp) return;
  orv::logPrintf(kMod, ORVLOG_INFO, "Contact %s:%d of a NATed peer becomes %s:%d\n", ct.host.c_str(), ct.port ? ct.port : 5060,
         from.destIp.c_str(), from.destPort);
  ct.host = from.destIp;
  ct.port = from.destPort;
  // The new address is the source of a UDP packet, so a transport the peer named for its old
  // address no longer fits.
  ct.transport.clear();
}

void SipP2PAnswerInvite(SipCall* c, const SipMessage& invite) {
  SipP2P& p = *c->p2p;
  // The 183 goes first because it sets up the early dialog that the UPDATE with the announcement
  // is sent in. If it fails, no announcement follows. The call must already have its p2p record.
  if (SipSendResponse(c, 183, "This is a p2p call.", invite) != 0) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "p2p: 183 could not be sent\n");
    return;
  }
  P2PAnnouncement a;
  a.status = "fin";
  a.audioAddr = c->inst->localIp;
  if (c->localSdp) {
    if (const SdpMedia* m = mediaOf(*c->localSdp, SDP_MEDIA_AUDIO, nullptr))
      a.audioPort = m->insidePort ? m->insidePort : m->port;
    if (const SdpMedia* m = mediaOf(*c->localSdp, SDP_MEDIA_VIDEO, nullptr)) {
      // The inside port is preferred where there is one, because the announcement pairs it with
      // our local address. A video address left empty is sent as a tilde.
      a.videoPort = m->insidePort ? m->insidePort : m->port;
      a.videoAddr = m->address;
    }
  }
  if (p.foreign) {
    a.audioPort2 = a.audioPort;
    a.videoPort2 = a.videoPort;
  }
  p.p2pState = 2;
  sendText(c, P2PFormatAnnouncement(a));
}

// Returns false for an UPDATE without the marker at the very start of its text, which then needs
// normal handling. True means it has been answered here, even if its content was ignored.
bool SipP2PUpdate(SipCall* c, SipMessage& msg) {
  if (!msg.textBody || msg.textBody->compare(0, std::strlen(kP2PMarker), kP2PMarker) != 0) return false;
  // Answered before the text is handled, since handling it may send an UPDATE of our own or reject
  // the call.
  SipSendResponse(c, 200, nullptr, msg);
  if (!c->p2p) {
    orv::logPrintf(kMod, ORVLOG_INFO, "p2p: text for a call without set-up ignored\n");
    return true;
  }
  const std::string& b = *msg.textBody;
  // "uas" texts come from the called side and so are handled as the caller; "uac" texts go the
  // other way.
  if (b.find("uas = ") != std::string::npos) callerAnnouncement(c, msg);
  else if (b.find("uac = ") != std::string::npos) calledSideResult(c, msg);
  return true;
}

void SipP2PTask(SipCall* c) {
  if (!c->p2p || c->p2p->p2pState != 5 || c->state != SIP_INVITING) return;
  SipP2P& p = *c->p2p;
  // SipCallGetP2PInfo takes the same lock, so an application thread can't copy an address while it
  // is being filled in here.
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  // Read only until the address is known, so later replies to further rounds don't replace the
  // first.
  if (p.audioSocket >= 0 && p.publicAudioAddr.empty()) readReply(p.audioSocket, &p.publicAudioAddr, &p.publicAudioPort);
  if (p.videoSocket >= 0 && p.publicVideoAddr.empty()) readReply(p.videoSocket, &p.publicVideoAddr, &p.publicVideoPort);
  // A missing socket counts as done; otherwise a call without video would wait for its reply until
  // the timeout.
  bool audioDone = p.audioSocket < 0 || !p.publicAudioAddr.empty();
  bool videoDone = p.videoSocket < 0 || !p.publicVideoAddr.empty();
  if (audioDone && videoDone) {
    orv::logPrintf(kMod, ORVLOG_INFO, "p2p: public audio %s:%d video %s:%d\n", p.publicAudioAddr.c_str(),
           p.publicAudioPort, addrOrTilde(p.publicVideoAddr).c_str(), p.publicVideoPort);
    p.p2pState = 6;
    sendResult(c);
    return;
  }
  uint32_t now = SipNowMs();
  // The signed difference stays right when the 32-bit millisecond clock wraps: with probeDue 16
  // before the wrap and now at 5, it is 21, so the round is due. A plain comparison would wait for
  // weeks.
  if (p.probeRounds != kP2PSendFailed && static_cast<int32_t>(now - p.probeDue) >= 0) {
    if (probeAll(p)) {
      p.probeDue = now + kP2PRoundMs;
      ++p.probeRounds;
    } else {
      p.probeRounds = kP2PSendFailed;
    }
  }
  // Reached in the same pass that counts one round more than kP2PMaxRounds. State 7 then ends the
  // polling, and the peer is told through the failure text.
  if (p.probeRounds > static_cast<uint32_t>(kP2PMaxRounds)) {
    orv::logPrintf(kMod, ORVLOG_INFO, "p2pUAC timeout\n");
    p.p2pState = 7;
    sendText(c, P2PFormatFailure());
  }
}

void SipP2PRewriteLocalSdp(SipCall* c) {
  // Needs state 6, so while probing is going on or after a timeout the SDP keeps its local
  // addresses. Running it twice gives the same result.
  if (!c->p2p || c->p2p->p2pState != 6 || !c->localSdp) return;
  SipP2P& p = *c->p2p;
  SdpSession& s = *c->localSdp;
  if (!p.publicAudioAddr.empty()) s.connection.address = p.publicAudioAddr;
  for (SdpMedia& m : s.media) {
    // Port 0 marks a medium as refused; giving it a port would switch it on again.
    if (m.port == 0) continue;
    uint16_t port = m.mediaType == SDP_MEDIA_AUDIO ? p.publicAudioPort
                    : m.mediaType == SDP_MEDIA_VIDEO ? p.publicVideoPort
                                                     : 0;
    // No public port is known for this medium, or it is neither audio nor video, so it keeps its
    // own port and address.
    if (!port) continue;
    m.port = port;
    m.rtcpPort = static_cast<uint16_t>(port + 1);
    m.address.clear();  // the session's (public) address
  }
}

void SipP2PDecorateRequest(const SipCall* c, const SipMessage& msg, std::string& text) {
  if (!c->p2p || c->p2p->p2pState < 4) return;  // caller records only
  // The first INVITE, and what belongs to its transaction: its CANCEL and the ACK of a failure.
  uint8_t method = msg.method();
  // The call is still idle while its first INVITE is being written, which sets that one apart from
  // a later INVITE in the dialog.
  bool initial = method == SIP_INVITE && c->state == SIP_IDLE;
  // SIP requires a CANCEL, and the ACK of a failure, to carry the same request URI as their
  // INVITE. The branch finds them: the ACK of a 2xx has a branch of its own and stays undecorated.
  bool sameTransaction = (method == SIP_CANCEL || method == SIP_ACK) && !msg.via.empty() &&
                         !c->inviteBranch.empty() && msg.via.front().branch == c->inviteBranch &&
                         c->ourInvite && c->ourInvite->requestUri == c->requestUri;
  if (!initial && !sameTransaction) return;
  size_t sp = text.find(' ');
  size_t end = sp == std::string::npos ? sp : text.find(' ', sp + 1);
  // The second space must lie within the first line, otherwise this isn't a request line and the
  // text is left as it is.
  if (end == std::string::npos || end > text.find("\r\n")) return;
  char params[128];
  std::snprintf(params, sizeof params, ";p2p_dst=%s:%d;qma=%d", c->p2p->dstHost.c_str(), c->p2p->dstPort,
                c->p2p->qmaMode ? 2 : 1);
  // Inserted just before the space that ends the URI: "INVITE sip:bob@h SIP/2.0" becomes "INVITE
  // sip:bob@h;p2p_dst=peer:5070;qma=2 SIP/2.0".
  text.insert(end, params);
}

// ---- API ----

int SipProtocolSetP2PProbing(int on) {
  // Applies to all calls, and is atomic because callerAnnouncement reads it without a lock. A
  // change counts for announcements that arrive later.
  g_forceProbe = on != 0;
  return 0;
}

int SipCallPlaceP2P(SipHandle instH, SipHandle* call, const char* user, const char* host, uint16_t port,
                    const SipP2PParams& params) {
  std::string ip;
  if (!call || !host || SipResolveHost(host, 2, &ip) != 0) {
    orv::logPrintf(ORVLOG_MOD_API, ORVLOG_ERR, "SipCallPlaceP2P() - error host %s\n", host ? host : "");
    return -7;
  }
  // dstHost is written into the request line as it is, so characters that would end the URI or
  // start another parameter are refused; a colon would upset the host:port split on the other
  // side. An audio socket is required, while a negative video socket means no video.
  if (params.dstHost.empty() || params.dstHost.size() > kP2PMaxHost ||
      params.dstHost.find_first_of(" ;:?\r\n") != std::string::npos || params.dstPort == 0 ||
      (params.qma != 1 && params.qma != 2) || params.audioSocket < 0)
    return -7;
  SipInstance* inst = SipFindInstance(instH);
  if (!inst) return -11;
  SipCall* c = SipCallConstruct(inst);
  auto p = std::make_unique<SipP2P>();
  p->p2pState = 4;
  p->dstHost = params.dstHost;
  p->dstPort = params.dstPort;
  // The sockets are used for probing but not closed in these functions.
  p->audioSocket = params.audioSocket;
  p->videoSocket = params.videoSocket;
  p->behindNat = params.behindNat;
  p->foreign = params.foreign;
  p->qmaMode = params.qma == 2;
  c->p2p = std::move(p);  // the worker sees the call only once the message below arrives
  auto* payload = new SipCmdPayload;
  payload->user = user ? user : "";
  payload->host = host;
  payload->port = port;
  *call = c->handle;
  int rc = SipPost(SIP_QMSG_CALL_PLACE, instH, c->handle, payload);
  // The worker won't see this call, so the record is destroyed here, p2p data included, and the
  // caller's handle is cleared.
  if (rc != 0) {
    SipCallDestruct(c);
    *call = 0;
  }
  return rc;
}

int SipCallGetP2PInfo(SipHandle callH, SipP2PInfo* out) {
  if (!out) return -7;
  // Held until the copy is complete, so state, addresses and round count belong together. An
  // unknown call and a call without p2p data both give -11, with *out unchanged.
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  SipCall* c = SipFindCall(callH);
  if (!c || !c->p2p) return -11;
  const SipP2P& p = *c->p2p;
  out->state = p.p2pState;
  out->behindNat = p.behindNat;
  out->foreign = p.foreign;
  out->peerAudioAddr = p.peerAudioAddr;
  out->peerAudioPort = p.peerAudioPort;
  out->peerVideoAddr = p.peerVideoAddr;
  out->peerVideoPort = p.peerVideoPort;
  out->publicAudioAddr = p.publicAudioAddr;
  out->publicAudioPort = p.publicAudioPort;
  out->publicVideoAddr = p.publicVideoAddr;
  out->publicVideoPort = p.publicVideoPort;
  out->probeRounds = p.probeRounds;
  return 0;
}
