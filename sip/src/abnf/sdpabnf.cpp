// SDP text <-> session description record through the SDP grammar.
#include <charconv>
#include <cstring>
#include <deque>

#include "abnf/sdp.h"
#include "abnf/sip_rules.h"

namespace {

using abnf::Tree;

inline unsigned char lowerAscii(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

template <typename T>
bool num(std::string_view s, uint64_t max, T& out) {
  uint64_t v = 0;
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (max - uint64_t(c - '0')) / 10) return false;
    v = v * 10 + uint64_t(c - '0');
  }
  out = T(v);
  return true;
}

// Integer part of "20" or "20.5", saturated at `max`.
uint64_t intPart(std::string_view s, uint64_t max) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + uint64_t(c - '0');
    if (v > max) return max;
  }
  return v;
}

const char* const kMediaTypes[] = {"audio", "video", "text", "image", "data", "application", "message"};

struct StaticPt {
  uint8_t pt;
  const char* name;
  uint32_t clock;
};
const StaticPt kStatic[] = {{0, "PCMU", 8000},  {3, "GSM", 8000},   {4, "G723", 8000}, {8, "PCMA", 8000},
                            {9, "G722", 8000},  {13, "CN", 8000},   {15, "G728", 8000}, {18, "G729", 8000},
                            {31, "H261", 90000}, {34, "H263", 90000}};

struct Conv {
  const SdpRules& R;
  const Tree& t;
  std::string_view text(uint32_t i) const { return t.text(i); }
  uint32_t rule(uint32_t i) const { return t.nodes[i].rule; }
  template <typename F>
  void each(uint32_t i, F f) const {
    for (uint32_t c = i + 1; c < t.nodes[i].end; c = t.nodes[c].end) f(c);
  }
  uint32_t child(uint32_t i, uint32_t r) const {
    for (uint32_t c = i + 1; c < t.nodes[i].end; c = t.nodes[c].end)
      if (rule(c) == r) return c;
    return UINT32_MAX;
  }
  std::string_view childText(uint32_t i, uint32_t r) const {
    uint32_t c = child(i, r);
    return c == UINT32_MAX ? std::string_view() : text(c);
  }

  SdpPayload* payload(SdpMedia& m, std::string_view ptText) const {
    uint8_t pt;
    if (!num(ptText, 255, pt)) return nullptr;
    for (auto& p : m.payloads)
      if (p.payloadType == pt) return &p;
    return nullptr;
  }

  bool direction(std::string_view d, uint8_t& out) const {
    if (ieq(d, "sendrecv")) out = SDP_DIR_SENDRECV;
    else if (ieq(d, "sendonly")) out = SDP_DIR_SENDONLY;
    else if (ieq(d, "recvonly")) out = SDP_DIR_RECVONLY;
    else if (ieq(d, "inactive")) out = SDP_DIR_INACTIVE;
    else return false;
    return true;
  }

  bool media(uint32_t i, SdpMedia& m, uint8_t sessionDir) const {
    m = SdpMedia{};
    m.direction = sessionDir;
    auto type = childText(i, R.mediaType);
    bool known = false;
    for (uint8_t k = 0; k < std::size(kMediaTypes); ++k)
      if (ieq(type, kMediaTypes[k])) {
        m.mediaType = k;
        known = true;
      }
    if (!known || !num(childText(i, R.mPort), 65535, m.port)) return false;
    m.rtcpPort = m.port ? uint16_t(m.port + 1) : 0;
    auto proto = childText(i, R.mProto);
    if (ieq(proto, "RTP/AVP")) m.transport = SDP_TRANSPORT_RTP_AVP;
    else if (ieq(proto, "udptl")) m.transport = SDP_TRANSPORT_UDPTL;
    else if (ieq(proto, "udp")) m.transport = SDP_TRANSPORT_UDP;
    else if (ieq(proto, "tcp")) m.transport = SDP_TRANSPORT_TCP;
    else {
      m.transport = SDP_TRANSPORT_OTHER;
      m.transportText = proto;
    }
    bool ok = true;
    uint32_t tias = 0, as = 0;
    bool haveTias = false;
    each(i, [&](uint32_t c) {
      uint32_t r = rule(c);
      if (r == R.fmt) {
        uint8_t pt;
        if (!num(text(c), 255, pt)) {
          // t38 and other formats of non-RTP transports are not payload types.
          if (m.transport == SDP_TRANSPORT_RTP_AVP) ok = false;
          return;
        }
        if (m.payloads.size() >= 255) {
          ok = false;
          return;
        }
        SdpPayload p;
        p.payloadType = pt;
        for (const auto& s : kStatic)
          if (s.pt == pt) {
            p.encodingName = s.name;
            p.clockRate = s.clock;
          }
        m.payloads.push_back(std::move(p));
      } else if (r == R.cLine) {
        m.addrType = childText(c, R.addrtype);
        m.address = childText(c, R.address);
      } else if (r == R.bLine) {
        uint32_t v;
        if (!num(childText(c, R.bwValue), 0xFFFFFFFFu, v)) {
          ok = false;
          return;
        }
        auto type = childText(c, R.bwtype);
        if (ieq(type, "TIAS")) {
          tias = v;
          haveTias = true;
        } else if (ieq(type, "AS")) {
          as = v;
        }
      } else if (r == R.aRtpmap) {
        SdpPayload* p = payload(m, childText(c, R.pt));
        if (!p) return;
        p->encodingName = childText(c, R.encName);
        if (!num(childText(c, R.clock), 0xFFFFFFFFu, p->clockRate)) ok = false;
        auto ch = childText(c, R.channels);
        p->channels = 1;
        if (!ch.empty() && !num(ch, 255, p->channels)) ok = false;
      } else if (r == R.aFmtp) {
        SdpPayload* p = payload(m, childText(c, R.pt));
        if (p) p->fmtp = childText(c, R.fmtpParams);
      } else if (r == R.aPtime) {
        m.ptime = uint8_t(intPart(childText(c, R.numValue), 255));
      } else if (r == R.aDirection) {
        direction(childText(c, R.direction), m.direction);
      } else if (r == R.aRtcp) {
        if (!num(childText(c, R.mPort), 65535, m.rtcpPort)) ok = false;
        m.rtcpAddress = childText(c, R.address);
      } else if (r == R.aInsideNat) {
        m.insideAddress = childText(c, R.insideAddr);
        if (!num(childText(c, R.mPort), 65535, m.insidePort)) ok = false;
      } else if (r == R.aMaxprate) {
        m.maxprate = uint32_t(intPart(childText(c, R.numValue), 0xFFFFFFFFu));
      } else if (r == R.t38Version) {
        m.t38.faxVersion = uint16_t(intPart(childText(c, R.numValue), 0xFFFF));
        m.t38.hasFaxVersion = true;
      } else if (r == R.t38Bitrate) {
        m.t38.maxBitRate = uint32_t(intPart(childText(c, R.numValue), 0xFFFFFFFFu));
      } else if (r == R.t38Fillbit) {
        m.t38.fillBitRemoval = child(c, R.numValue) == UINT32_MAX || childText(c, R.numValue) != "0";
      } else if (r == R.t38Mmr) {
        m.t38.transcodingMMR = child(c, R.numValue) == UINT32_MAX || childText(c, R.numValue) != "0";
      } else if (r == R.t38Jbig) {
        m.t38.transcodingJBIG = child(c, R.numValue) == UINT32_MAX || childText(c, R.numValue) != "0";
      } else if (r == R.t38Ratemgmt) {
        m.t38.rateManagement = childText(c, R.t38Token);
      } else if (r == R.t38Buffer) {
        m.t38.maxBuffer = uint32_t(intPart(childText(c, R.numValue), 0xFFFFFFFFu));
      } else if (r == R.t38Datagram) {
        m.t38.maxDatagram = uint32_t(intPart(childText(c, R.numValue), 0xFFFFFFFFu));
      } else if (r == R.t38Udpec) {
        m.t38.udpEc = childText(c, R.t38Token);
      }
    });
    if (!ok) return false;
    m.bandwidth = haveTias ? tias : (as > 0xFFFFFFFFu / 1000 ? 0xFFFFFFFFu : as * 1000);
    for (const auto& p : m.payloads) {
      if (ieq(p.encodingName, "telephone-event") || ieq(p.encodingName, "telephone-events")) {
        if (!m.telEventPt) {
          m.telEventPt = p.payloadType;
          m.telEventFmtp = p.fmtp;
        }
      } else if ((ieq(p.encodingName, "red") || ieq(p.encodingName, "CN")) && !m.redCnPt) {
        m.redCnPt = p.payloadType;
      }
    }
    return true;
  }
};

thread_local Tree tlSdpTree;

}  // namespace

const char* SdpMediaTypeName(uint8_t mediaType) {
  return mediaType < std::size(kMediaTypes) ? kMediaTypes[mediaType] : "";
}

const char* SdpTransportName(const SdpMedia& media) {
  switch (media.transport) {
    case SDP_TRANSPORT_RTP_AVP: return "RTP/AVP";
    case SDP_TRANSPORT_UDPTL: return "udptl";
    case SDP_TRANSPORT_UDP: return "udp";
    case SDP_TRANSPORT_TCP: return "tcp";
    default: return media.transportText.c_str();
  }
}

int SdpParse(const char* text, size_t len, SdpSession& out) {
  out = SdpSession{};
  const SdpRules& R = SdpRules::get();
  abnf::Decoder dec(R.g);
  Tree& t = tlSdpTree;
  t.nodes.clear();
  if (dec.match(R.session, text, len, t, true) < 0) return -1;
  Conv conv{R, t};
  bool ok = true;
  uint8_t sessionDir = SDP_DIR_SENDRECV;
  conv.each(0, [&](uint32_t c) {
    if (conv.rule(c) == R.aDirection) conv.direction(conv.childText(c, R.direction), sessionDir);
  });
  conv.each(0, [&](uint32_t c) {
    uint32_t r = conv.rule(c);
    if (!ok) return;
    if (r == R.oLine) {
      out.origin.user = conv.childText(c, R.oUser);
      // Session id and version are 32-bit here; longer values keep their low bits.
      auto low32 = [](std::string_view s) {
        uint32_t v = 0;  // arithmetic modulo 2^32
        for (char ch : s) v = v * 10u + uint32_t(ch - '0');
        return v;
      };
      out.origin.sessionId = low32(conv.childText(c, R.oSess));
      out.origin.version = low32(conv.childText(c, R.oVer));
      out.origin.addrType = conv.childText(c, R.addrtype);
      out.origin.address = conv.childText(c, R.address);
    } else if (r == R.sLine) {
      out.sessionName = conv.childText(c, R.sText);
    } else if (r == R.cLine) {
      out.connection.addrType = conv.childText(c, R.addrtype);
      out.connection.address = conv.childText(c, R.address);
    } else if (r == R.media) {
      if (out.media.size() >= 64) {
        ok = false;
        return;
      }
      out.media.emplace_back();
      ok = conv.media(c, out.media.back(), sessionDir);
    }
  });
  return ok ? 0 : -1;
}

namespace {

class SdpBuilder {
 public:
  // `store` is kept from body to body (cleared, it keeps its first block).
  SdpBuilder(const SdpRules& r, Tree& t, std::deque<std::string>& store) : R(r), b_(t), store_(store) {
    store_.clear();
  }
  std::string_view n(uint64_t v) {
    char b[24];
    auto res = std::to_chars(b, b + sizeof b, v);
    store_.emplace_back(b, res.ptr);
    return store_.back();
  }
  abnf::TreeBuilder& b() { return b_; }
  const SdpRules& R;

 private:
  abnf::TreeBuilder b_;
  std::deque<std::string>& store_;
};

const char* dirName(uint8_t d) {
  switch (d) {
    case SDP_DIR_SENDRECV: return "sendrecv";
    case SDP_DIR_SENDONLY: return "sendonly";
    case SDP_DIR_RECVONLY: return "recvonly";
    default: return "inactive";
  }
}

}  // namespace

int SdpEncode(const SdpSession& sdp, std::string& out) {
  out.clear();
  const SdpRules& R = SdpRules::get();
  Tree& t = tlSdpTree;
  t.nodes.clear();
  thread_local std::deque<std::string> store;
  SdpBuilder sb(R, t, store);
  auto& b = sb.b();
  b.open(R.session);
  b.open(R.oLine);
  b.leaf(R.oUser, sdp.origin.user);
  b.leafTrusted(R.oSess, sb.n(sdp.origin.sessionId));
  b.leafTrusted(R.oVer, sb.n(sdp.origin.version));
  b.leaf(R.addrtype, sdp.origin.addrType);
  b.leaf(R.address, sdp.origin.address);
  b.close();
  b.open(R.sLine);
  b.leaf(R.sText, sdp.sessionName);
  b.close();
  if (!sdp.connection.address.empty()) {
    b.open(R.cLine);
    b.leaf(R.addrtype, sdp.connection.addrType);
    b.leaf(R.address, sdp.connection.address);
    b.close();
  }
  for (const auto& m : sdp.media) {
    b.open(R.media);
    b.leaf(R.mediaType, SdpMediaTypeName(m.mediaType));
    b.leafTrusted(R.mPort, sb.n(m.port));
    b.leaf(R.mProto, SdpTransportName(m));
    if (m.mediaType == SDP_MEDIA_IMAGE && m.payloads.empty()) b.leaf(R.fmt, "t38");
    for (const auto& p : m.payloads) b.leafTrusted(R.fmt, sb.n(p.payloadType));
    if (!m.address.empty() && m.address != sdp.connection.address) {
      b.open(R.cLine);
      b.leaf(R.addrtype, m.addrType);
      b.leaf(R.address, m.address);
      b.close();
    }
    if (m.bandwidth) {
      b.open(R.bLine);
      b.leaf(R.bwtype, "TIAS");
      b.leafTrusted(R.bwValue, sb.n(m.bandwidth));
      b.close();
    }
    if (m.mediaType == SDP_MEDIA_VIDEO && m.maxprate) {
      b.open(R.aMaxprate);
      b.leafTrusted(R.numValue, sb.n(m.maxprate));
      b.close();
    }
    for (const auto& p : m.payloads) {
      if (p.encodingName.empty()) continue;
      b.open(R.aRtpmap);
      b.leafTrusted(R.pt, sb.n(p.payloadType));
      b.leaf(R.encName, p.encodingName);
      b.leafTrusted(R.clock, sb.n(p.clockRate));
      if (p.channels != 1) b.leafTrusted(R.channels, sb.n(p.channels));
      b.close();
    }
    for (const auto& p : m.payloads) {
      if (p.fmtp.empty()) continue;
      b.open(R.aFmtp);
      b.leafTrusted(R.pt, sb.n(p.payloadType));
      b.leaf(R.fmtpParams, p.fmtp);
      b.close();
    }
    if (m.ptime) {
      b.open(R.aPtime);
      b.leafTrusted(R.numValue, sb.n(m.ptime));
      b.close();
    }
    b.open(R.aDirection);
    b.leaf(R.direction, dirName(m.direction));
    b.close();
    uint16_t rtcpPort = m.derivedRtcpPort ? m.derivedRtcpPort
                        : (m.rtcpPort && m.rtcpPort != uint16_t(m.port + 1)) ? m.rtcpPort
                                                                             : 0;
    if (rtcpPort) {
      const std::string& addr = m.derivedRtcpPort ? m.derivedAddress : m.rtcpAddress;
      b.open(R.aRtcp);
      b.leafTrusted(R.mPort, sb.n(rtcpPort));
      if (!addr.empty()) {
        b.leaf(R.addrtype, addr.find(':') == std::string::npos ? "IP4" : "IP6");
        b.leaf(R.address, addr);
      }
      b.close();
    }
    if (!m.insideAddress.empty()) {
      b.open(R.aInsideNat);
      b.leaf(R.insideAddr, m.insideAddress);
      b.leafTrusted(R.mPort, sb.n(m.insidePort));
      b.close();
    }
    if (m.mediaType == SDP_MEDIA_IMAGE) {
      const auto& x = m.t38;
      auto numAttr = [&](uint32_t rule, uint64_t v) {
        b.open(rule);
        b.leafTrusted(R.numValue, sb.n(v));
        b.close();
      };
      auto tokAttr = [&](uint32_t rule, const std::string& v) {
        b.open(rule);
        b.leaf(R.t38Token, v);
        b.close();
      };
      if (x.hasFaxVersion) numAttr(R.t38Version, x.faxVersion);
      if (x.maxBitRate) numAttr(R.t38Bitrate, x.maxBitRate);
      if (x.fillBitRemoval) b.leaf(R.t38Fillbit);
      if (x.transcodingMMR) b.leaf(R.t38Mmr);
      if (x.transcodingJBIG) b.leaf(R.t38Jbig);
      if (!x.rateManagement.empty()) tokAttr(R.t38Ratemgmt, x.rateManagement);
      if (x.maxBuffer) numAttr(R.t38Buffer, x.maxBuffer);
      if (x.maxDatagram) numAttr(R.t38Datagram, x.maxDatagram);
      if (!x.udpEc.empty()) tokAttr(R.t38Udpec, x.udpEc);
    }
    b.close();
  }
  b.close();
  thread_local abnf::Encoder enc(R.g);  // keeps its plans from body to body
  if (!enc.encode(t, 0, out) || out.size() > kSdpMaxText) {
    out.clear();
    return -1;
  }
  return 0;
}
