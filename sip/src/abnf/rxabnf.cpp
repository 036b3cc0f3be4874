// Received text -> message record: the SIP grammar matches the start line and each header, and
// the matched tree is converted into the record's fields.
#include <cstring>
#include <string_view>

#include "abnf/sip_codec.h"
#include "abnf/sip_rules.h"
#include "misc/log/log.h"

namespace {

using abnf::Tree;

struct Kids {
  const Tree& t;
  uint32_t i;
  struct It {
    const Tree& t;
    uint32_t c;
    uint32_t operator*() const { return c; }
    It& operator++() {
      c = t.nodes[c].end;
      return *this;
    }
    bool operator!=(const It& o) const { return c != o.c; }
  };
  It begin() const { return {t, i + 1}; }
  It end() const { return {t, t.nodes[i].end}; }
};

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

// Decimal text -> number not above `max`.
bool toNumber(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (max - uint64_t(c - '0')) / 10) return false;
    v = v * 10 + uint64_t(c - '0');
  }
  out = v;
  return true;
}

bool toU32(std::string_view s, uint32_t& out) {
  uint64_t v;
  if (!toNumber(s, 0xFFFFFFFFu, v)) return false;
  out = uint32_t(v);
  return true;
}

// Text of a quoted string without its quotes and with its escapes resolved.
std::string unquote(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::string(s);
  std::string r;
  r.reserve(s.size() - 2);
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\' && i + 2 < s.size()) ++i;
    r += s[i];
  }
  return r;
}

std::string_view trimWs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

class Converter {
 public:
  Converter(const SipRules& r, const Tree& t) : R(r), t_(t) {}

  std::string_view text(uint32_t i) const { return t_.text(i); }
  uint32_t rule(uint32_t i) const { return t_.nodes[i].rule; }
  Kids kids(uint32_t i) const { return {t_, i}; }

  // Generic parameter node -> name, value (value text as written, quotes kept).
  void param(uint32_t i, std::string_view& name, std::string_view& value, bool& hasValue) const {
    hasValue = false;
    value = {};
    for (uint32_t c : kids(i)) {
      if (rule(c) == R.gpname || rule(c) == R.pname) name = text(c);
      else if (rule(c) == R.gpvalue || rule(c) == R.pvalue) {
        value = text(c);
        hasValue = true;
      }
    }
  }

  bool uri(uint32_t i, SipUri& u) const {
    uint32_t r = rule(i);
    u = SipUri{};
    if (r == R.absoluteUri || r == R.bareAbsoluteUri) {
      // sip, sips and tel that do not match their own grammar are malformed, not unknown.
      for (uint32_t c : kids(i))
        if (rule(c) == R.otherScheme &&
            (ieq(text(c), "sip") || ieq(text(c), "sips") || ieq(text(c), "tel")))
          return false;
      SipLog(SIPLOG_MOD_CALL, SIPLOG_DEBUG, "Unsupported URI scheme\n");
      return true;
    }
    bool tel = r == R.telUri || r == R.bareTelUri;
    if (tel) u.scheme = "tel";
    bool discarded = false;
    for (uint32_t c : kids(i)) {
      uint32_t cr = rule(c);
      if (cr == R.uriScheme) {
        u.scheme = text(c);
        for (auto& ch : u.scheme) ch = char(lowerAscii(ch));
      } else if (cr == R.user || cr == R.telNumber) {
        u.user = text(c);
      } else if (cr == R.password) {
        u.password = text(c);
      } else if (cr == R.host) {
        u.host = text(c);
      } else if (cr == R.port) {
        uint64_t p;
        if (!toNumber(text(c), 65535, p)) return false;
        u.port = uint16_t(p);
      } else if (cr == R.uriHeaders) {
        u.headers = text(c);
      } else if (cr == R.uriParam) {
        std::string_view n, v;
        bool hv;
        param(c, n, v, hv);
        if (tel) {
          u.telParams.push_back({std::string(n), std::string(v)});
        } else if (ieq(n, "transport")) {
          u.transport = v;
        } else if (ieq(n, "user")) {
          u.userParam = v;
        } else if (ieq(n, "method")) {
          u.method = v;
        } else if (ieq(n, "ttl")) {
          uint64_t ttl;
          if (!toNumber(v, 255, ttl)) return false;
          u.ttl = int(ttl);
        } else if (ieq(n, "maddr")) {
          u.maddr = v;
        } else if (ieq(n, "lr")) {
          u.lr = true;
        } else {
          discarded = true;
        }
      }
    }
    if (discarded) SipLog(SIPLOG_MOD_CALL, SIPLOG_DEBUG, "Discard the generic params\n");
    return true;
  }

  static bool isUriRule(const SipRules& R, uint32_t r) {
    return r == R.sipUri || r == R.bareSipUri || r == R.telUri || r == R.bareTelUri ||
           r == R.absoluteUri || r == R.bareAbsoluteUri;
  }

  // na-value / contact-param -> name-address; contact parameters go to `contact` when given.
  bool nameAddr(uint32_t i, SipNameAddr& na, SipContact* contact) const {
    na = SipNameAddr{};
    na.angle = false;
    for (uint32_t c : kids(i)) {
      uint32_t cr = rule(c);
      if (cr == R.quotedDisplay) {
        na.displayName = unquote(text(c));
        na.quoted = true;
      } else if (cr == R.tokenDisplay) {
        na.displayName = text(c);
      } else if (isUriRule(R, cr)) {
        if (!uri(c, na.uri)) return false;
        na.angle = cr == R.sipUri || cr == R.telUri || cr == R.absoluteUri;
      } else if (cr == R.genericParam) {
        std::string_view n, v;
        bool hv;
        param(c, n, v, hv);
        if (ieq(n, "tag")) {
          na.tag = v;
        } else if (contact && ieq(n, "q")) {
          contact->q = v;
        } else if (contact && ieq(n, "expires")) {
          uint64_t e;
          if (!toNumber(v, 0xFFFFFFFFu, e)) return false;
          contact->expires = e > INT32_MAX ? INT32_MAX : int(e);
        } else {
          na.params.push_back({std::string(n), std::string(v)});
        }
      }
    }
    return true;
  }

  bool via(uint32_t i, SipVia& v) const {
    v = SipVia{};
    std::string proto;
    for (uint32_t c : kids(i)) {
      uint32_t cr = rule(c);
      if (cr == R.protocolName) proto = text(c);
      else if (cr == R.protocolVersion) v.protocol = proto + "/" + std::string(text(c));
      else if (cr == R.viaTransport) v.transport = text(c);
      else if (cr == R.host) v.host = text(c);
      else if (cr == R.port) {
        uint64_t p;
        if (!toNumber(text(c), 65535, p)) return false;
        v.port = uint16_t(p);
      } else if (cr == R.genericParam) {
        std::string_view n, val;
        bool hv;
        param(c, n, val, hv);
        if (ieq(n, "branch")) v.branch = val;
        else if (ieq(n, "received")) v.received = val;
        else if (ieq(n, "rport")) {
          v.rport = true;
          if (hv) {
            uint64_t p;
            if (!toNumber(val, 65535, p)) return false;
            v.rportValue = int(p);
          }
        } else if (ieq(n, "maddr")) v.maddr = val;
        else if (ieq(n, "ttl")) {
          uint64_t t;
          if (!toNumber(val, 255, t)) return false;
          v.ttl = int(t);
        } else if (ieq(n, "hidden")) v.hidden = true;
        else v.params.push_back({std::string(n), std::string(val)});
      }
    }
    return true;
  }

  void tokens(uint32_t i, SipTokenList& list) const {
    for (uint32_t c : kids(i))
      if (rule(c) == R.listToken || rule(c) == R.mediaRange) {
        std::string s;
        for (char ch : text(c))
          if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') s += ch;
        list.push_back(std::move(s));
      }
  }

  bool auth(uint32_t i, SipAuth& a) const {
    for (uint32_t c : kids(i)) {
      uint32_t cr = rule(c);
      if (cr == R.authScheme) a.scheme = text(c);
      else if (cr == R.token68) a.basic = text(c);
      else if (cr == R.genericParam) {
        std::string_view n, v;
        bool hv;
        param(c, n, v, hv);
        std::string val = unquote(v);
        if (ieq(n, "realm")) a.realm = val;
        else if (ieq(n, "domain")) a.domain = val;
        else if (ieq(n, "nonce")) a.nonce = val;
        else if (ieq(n, "opaque")) a.opaque = val;
        else if (ieq(n, "stale")) a.stale = ieq(val, "true") ? 1 : 0;
        else if (ieq(n, "algorithm")) a.algorithm = val;
        else if (ieq(n, "qop")) {
          // "auth,auth-int" (challenge) or auth (credentials)
          size_t p = 0;
          while (p <= val.size()) {
            size_t e = val.find(',', p);
            if (e == std::string::npos) e = val.size();
            auto item = trimWs(std::string_view(val).substr(p, e - p));
            if (!item.empty()) a.qop.emplace_back(item);
            p = e + 1;
          }
        } else if (ieq(n, "username")) a.username = val;
        else if (ieq(n, "uri")) a.uri = val;
        else if (ieq(n, "response")) a.response = val;
        else if (ieq(n, "cnonce")) a.cnonce = val;
        else if (ieq(n, "nc")) a.nc = val;
        else a.params.push_back({std::string(n), std::string(v)});
      }
    }
    return true;
  }

  uint32_t firstNumber(uint32_t i) const {
    for (uint32_t c : kids(i))
      if (rule(c) == R.number) return c;
    return UINT32_MAX;
  }

  // One matched header -> record. Returns false for a header that is malformed in its meaning
  // (numbers out of range, a known header that only matched as an extension, duplicates).
  bool header(uint32_t i, SipMessage& m, int& contentLength, bool& haveCType) const {
    uint32_t r = rule(i);
    int id = r < R.headerOfRule.size() ? R.headerOfRule[r] : -1;
    if (id < 0) return false;
    auto hid = SipHdrId(id);
    auto number = [&](uint64_t max, uint32_t& out) {
      uint32_t c = firstNumber(i);
      uint64_t v;
      if (c == UINT32_MAX || !toNumber(text(c), max, v)) return false;
      out = uint32_t(v);
      return true;
    };
    switch (hid) {
      case SIP_HDR_EXTENSION: {
        std::string_view name, value;
        for (uint32_t c : kids(i)) {
          if (rule(c) == R.headerName) name = text(c);
          else if (rule(c) == R.textValue) value = text(c);
        }
        // A header of a known name that did not match its grammar is malformed.
        for (int k = 0; k < SIP_HDR_EXTENSION; ++k) {
          auto kid = SipHdrId(k);
          char cf = SipHeaderCompact(kid);
          if (ieq(name, SipHeaderName(kid)) || (cf && name.size() == 1 && std::tolower(name[0]) == cf))
            return false;
        }
        m.headers.push_back({SIP_HDR_EXTENSION, std::string(name), std::string(trimWs(value))});
        return true;
      }
      case SIP_HDR_FROM:
      case SIP_HDR_TO: {
        auto& slot = hid == SIP_HDR_FROM ? m.from : m.to;
        if (slot) return false;
        for (uint32_t c : kids(i))
          if (rule(c) == R.naValue) {
            slot.emplace();
            if (!nameAddr(c, *slot, nullptr)) return false;
          }
        return true;
      }
      case SIP_HDR_CALL_ID:
        if (!m.callId.empty()) return false;
        for (uint32_t c : kids(i))
          if (rule(c) == R.callid) m.callId = text(c);
        return true;
      case SIP_HDR_CSEQ: {
        if (m.cseq) return false;
        SipCSeq cs;
        if (!number(0xFFFFFFFFu, cs.seq)) return false;
        for (uint32_t c : kids(i))
          if (rule(c) == R.method) {
            cs.methodName = text(c);
            cs.method = SipMethodFromName(cs.methodName.data(), cs.methodName.size());
          }
        m.cseq = std::move(cs);
        return true;
      }
      case SIP_HDR_VIA:
        for (uint32_t c : kids(i))
          if (rule(c) == R.viaParm) {
            m.via.emplace_back();
            if (!via(c, m.via.back())) return false;
          }
        return true;
      case SIP_HDR_CONTACT:
        for (uint32_t c : kids(i)) {
          if (rule(c) == R.contactStar) {
            m.contact.emplace_back();
            m.contact.back().star = true;
          } else if (rule(c) == R.contactParam) {
            m.contact.emplace_back();
            if (!nameAddr(c, m.contact.back().addr, &m.contact.back())) return false;
          }
        }
        return true;
      case SIP_HDR_SUBSCRIPTION_STATE: {
        if (m.subscriptionState) return false;
        SipSubscriptionState ss;
        for (uint32_t c : kids(i)) {
          if (rule(c) == R.listToken) {
            auto v = text(c);
            if (ieq(v, "active")) ss.state = SIP_SUBSTATE_ACTIVE;
            else if (ieq(v, "pending")) ss.state = SIP_SUBSTATE_PENDING;
            else if (ieq(v, "terminated")) ss.state = SIP_SUBSTATE_TERMINATED;
            else return false;
          } else if (rule(c) == R.genericParam) {
            std::string_view n, v;
            bool hv;
            param(c, n, v, hv);
            uint64_t x;
            if (ieq(n, "reason")) {
              static const char* const kReasons[] = {"",        "deactivated", "probation", "rejected",
                                                     "timeout", "giveup",      "noresource"};
              for (unsigned k = 1; k < std::size(kReasons); ++k)
                if (ieq(v, kReasons[k])) ss.reason = uint8_t(k);
            } else if (ieq(n, "expires")) {
              if (!toNumber(v, INT32_MAX, x)) return false;
              ss.expires = int(x);
            } else if (ieq(n, "retry-after")) {
              if (!toNumber(v, INT32_MAX, x)) return false;
              ss.retryAfter = int(x);
            }
          }
        }
        m.subscriptionState = ss;
        return true;
      }
      default: break;
    }

    SipHeader h{hid, {}, {}};
    switch (hid) {
      case SIP_HDR_CONTENT_LENGTH: {
        uint32_t v;
        if (contentLength >= 0 || !number(kSipMaxMessage, v)) return false;
        contentLength = int(v);
        h.value = v;
        break;
      }
      case SIP_HDR_MAX_FORWARDS: {
        uint32_t v;
        if (SipFindHeader(m, hid) || !number(255, v)) return false;
        h.value = v;
        break;
      }
      case SIP_HDR_EXPIRES:
      case SIP_HDR_MIN_EXPIRES:
      case SIP_HDR_RSEQ:
      case SIP_HDR_MIN_SE: {
        uint32_t v;
        if (!number(0xFFFFFFFFu, v)) return false;
        h.value = v;
        break;
      }
      case SIP_HDR_CONTENT_TYPE: {
        if (haveCType) return false;
        haveCType = true;
        SipContentType ct;
        for (uint32_t c : kids(i)) {
          if (rule(c) == R.mType) ct.type = text(c);
          else if (rule(c) == R.mSubtype) ct.subtype = text(c);
          else if (rule(c) == R.genericParam) {
            std::string_view n, v;
            bool hv;
            param(c, n, v, hv);
            ct.params.push_back({std::string(n), std::string(v)});
          }
        }
        h.value = std::move(ct);
        break;
      }
      case SIP_HDR_ACCEPT:
      case SIP_HDR_ACCEPT_ENCODING:
      case SIP_HDR_ACCEPT_LANGUAGE:
      case SIP_HDR_ALLOW:
      case SIP_HDR_ALLOW_EVENTS:
      case SIP_HDR_REQUIRE:
      case SIP_HDR_SUPPORTED:
      case SIP_HDR_UNSUPPORTED:
      case SIP_HDR_PROXY_REQUIRE: {
        SipTokenList list;
        tokens(i, list);
        h.value = std::move(list);
        break;
      }
      case SIP_HDR_SIP_IF_MATCH:
      case SIP_HDR_SIP_ETAG:
        for (uint32_t c : kids(i))
          if (rule(c) == R.listToken) h.value = std::string(text(c));
        break;
      case SIP_HDR_DATE:
      case SIP_HDR_SERVER:
      case SIP_HDR_USER_AGENT:
      case SIP_HDR_TIMESTAMP:
      case SIP_HDR_QUEST:
      case SIP_HDR_P_N_UATYPE:
        for (uint32_t c : kids(i)) {
          uint32_t cr = rule(c);
          if (cr == R.textValue || cr == R.sipDate || cr == R.timestampValue)
            h.value = std::string(trimWs(text(c)));
        }
        break;
      case SIP_HDR_EVENT: {
        SipEvent ev;
        for (uint32_t c : kids(i)) {
          if (rule(c) == R.listToken) ev.package = text(c);
          else if (rule(c) == R.genericParam) {
            std::string_view n, v;
            bool hv;
            param(c, n, v, hv);
            if (ieq(n, "id")) ev.id = v;
            else ev.params.push_back({std::string(n), std::string(v)});
          }
        }
        h.value = std::move(ev);
        break;
      }
      case SIP_HDR_RECORD_ROUTE:
      case SIP_HDR_ROUTE:
      case SIP_HDR_ALSO:
      case SIP_HDR_REQUESTED_BY:
      case SIP_HDR_REFER_TO:
      case SIP_HDR_REFERRED_BY: {
        SipNameAddrList list;
        for (uint32_t c : kids(i))
          if (rule(c) == R.naValue) {
            list.emplace_back();
            if (!nameAddr(c, list.back(), nullptr)) return false;
          }
        h.value = std::move(list);
        break;
      }
      case SIP_HDR_RETRY_AFTER: {
        SipRetryAfter ra;
        if (!number(0xFFFFFFFFu, ra.seconds)) return false;
        for (uint32_t c : kids(i)) {
          if (rule(c) == R.raComment) {
            auto s = trimWs(text(c));
            if (s.size() >= 2) s = trimWs(s.substr(1, s.size() - 2));
            ra.comment = s;
          } else if (rule(c) == R.genericParam) {
            std::string_view n, v;
            bool hv;
            param(c, n, v, hv);
            uint64_t d;
            if (ieq(n, "duration")) {
              if (!toNumber(v, INT32_MAX, d)) return false;
              ra.duration = int(d);
            }
          }
        }
        h.value = std::move(ra);
        break;
      }
      case SIP_HDR_SESSION_EXPIRES: {
        SipSessionExpires se;
        if (!number(0xFFFFFFFFu, se.seconds)) return false;
        for (uint32_t c : kids(i))
          if (rule(c) == R.genericParam) {
            std::string_view n, v;
            bool hv;
            param(c, n, v, hv);
            if (ieq(n, "refresher")) {
              if (ieq(v, "uac")) se.refresher = SIP_REFRESHER_UAC;
              else if (ieq(v, "uas")) se.refresher = SIP_REFRESHER_UAS;
              else return false;
            }
          }
        h.value = se;
        break;
      }
      case SIP_HDR_RACK: {
        SipRAck ra;
        int k = 0;
        for (uint32_t c : kids(i)) {
          if (rule(c) == R.number) {
            if (!toU32(text(c), k == 0 ? ra.rseq : ra.cseq)) return false;
            ++k;
          } else if (rule(c) == R.method) {
            ra.methodName = text(c);
            ra.method = SipMethodFromName(ra.methodName.data(), ra.methodName.size());
          }
        }
        h.value = std::move(ra);
        break;
      }
      case SIP_HDR_REPLACES: {
        SipReplaces rp;
        bool discarded = false;
        for (uint32_t c : kids(i)) {
          if (rule(c) == R.callid) rp.callId = text(c);
          else if (rule(c) == R.genericParam) {
            std::string_view n, v;
            bool hv;
            param(c, n, v, hv);
            if (ieq(n, "to-tag")) rp.toTag = v;
            else if (ieq(n, "from-tag")) rp.fromTag = v;
            else if (ieq(n, "early-only")) rp.earlyOnly = true;
            else discarded = true;
          }
        }
        if (discarded) SipLog(SIPLOG_MOD_CALL, SIPLOG_DEBUG, "Discard the generic params of Replaces\n");
        h.value = std::move(rp);
        break;
      }
      case SIP_HDR_WARNING: {
        SipWarningList list;
        for (uint32_t c : kids(i)) {
          if (rule(c) != R.warningValue) continue;
          SipWarning w;
          for (uint32_t d : kids(c)) {
            if (rule(d) == R.warnCode) w.code = uint16_t(std::atoi(std::string(text(d)).c_str()));
            else if (rule(d) == R.warnAgent) w.agent = text(d);
            else if (rule(d) == R.warnText) w.text = unquote(text(d));
          }
          list.push_back(std::move(w));
        }
        h.value = std::move(list);
        break;
      }
      case SIP_HDR_AUTHORIZATION:
      case SIP_HDR_PROXY_AUTHORIZATION:
      case SIP_HDR_WWW_AUTHENTICATE:
      case SIP_HDR_PROXY_AUTHENTICATE: {
        SipAuth a;
        a.scheme.clear();
        auth(i, a);
        h.value = std::move(a);
        break;
      }
      default: return false;
    }
    m.headers.push_back(std::move(h));
    return true;
  }

  bool startLine(uint32_t i, SipMessage& m) const {
    std::string_view major, minor;
    for (uint32_t c : kids(i)) {
      if (rule(c) == R.verMajor) major = text(c);
      else if (rule(c) == R.verMinor) minor = text(c);
    }
    uint64_t ma = 0, mi = 0;
    if (toNumber(major, 255, ma) && toNumber(minor, 255, mi)) m.version = uint16_t(ma << 8 | mi);
    else m.version = 0xFFFF;
    if (rule(i) == R.statusLine) {
      unsigned status = 0;
      for (uint32_t c : kids(i)) {
        if (rule(c) == R.statusCode) status = unsigned(std::atoi(std::string(text(c)).c_str()));
        else if (rule(c) == R.reasonPhrase) m.reasonPhrase = text(c);
      }
      unsigned cls = status / 100;
      if (cls < 1 || cls > 6) return false;
      int code = SipStatusToCode(status);
      if (code >= 0) {
        m.statusCode = uint16_t(status);
      } else {
        // Unknown codes count as the x00 of their class; class 6 keeps its digits.
        m.statusCode = uint16_t(cls == 6 ? status : cls * 100);
        code = SipStatusToCode(cls * 100);
      }
      m.code = uint16_t(code);
      m.receivedStatus = uint16_t(status);
      char line[64];
      std::snprintf(line, sizeof line, "SIP/%.*s.%.*s %3d ", int(std::min<size_t>(major.size(), 8)),
                    major.data(), int(std::min<size_t>(minor.size(), 8)), minor.data(), int(status));
      m.statusLine = line + m.reasonPhrase;
      return true;
    }
    for (uint32_t c : kids(i)) {
      uint32_t cr = rule(c);
      if (cr == R.method) {
        m.methodName = text(c);
      } else if (isUriRule(R, cr)) {
        if (!uri(c, m.requestUri)) return false;
        if (!m.requestUri.headers.empty()) return false;  // no headers in a Request-URI
      }
    }
    uint8_t method = SipMethodFromName(m.methodName.data(), m.methodName.size());
    m.code = uint16_t(SIP_REQUEST_FLAG | method);
    return true;
  }

 private:
  const SipRules& R;
  const Tree& t_;
};

size_t nextLine(const char* buf, size_t len, size_t from) {
  const void* p = from < len ? std::memchr(buf + from, '\n', len - from) : nullptr;
  return p ? size_t(static_cast<const char*>(p) - buf) + 1 : len;
}

// Position after the "\r\n\r\n" that ends the headers, or 0.
size_t headerEnd(const char* buf, size_t len) {
  for (size_t i = 0; i + 3 < len; ++i) {
    const void* p = std::memchr(buf + i, '\r', len - 3 - i);
    if (!p) return 0;
    i = size_t(static_cast<const char*>(p) - buf);
    if (buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n') return i + 4;
  }
  return 0;
}

thread_local abnf::Tree tlTree;

}  // namespace

int SipParsePacket(const char* buf, size_t len, SipMessage& out, size_t& consumed) {
  out = SipMessage{};
  consumed = 0;
  const SipRules& R = SipRules::get();
  abnf::Decoder dec(R.g);
  Tree& tree = tlTree;
  tree.nodes.clear();
  // Empty lines before a start line are keep-alives (RFC 3261 7.5).
  size_t skip = 0;
  while (skip < len && (buf[skip] == '\r' || buf[skip] == '\n')) ++skip;
  if (skip == len) return SIP_PARSE_HEADERS_INCOMPLETE;
  if (skip) {
    int r = SipParsePacket(buf + skip, len - skip, out, consumed);
    if (consumed) consumed += skip;
    return r;
  }
  size_t window = std::min(len, kSipMaxMessage);

  // Start line.
  size_t lineEnd = nextLine(buf, window, 0);
  if (lineEnd == window && (window == 0 || buf[window - 1] != '\n')) {
    if (len > kSipMaxMessage) {
      consumed = nextLine(buf, len, 0);
      return SIP_PARSE_BAD_START_LINE;
    }
    return SIP_PARSE_HEADERS_INCOMPLETE;
  }
  Converter conv(R, tree);
  long n = dec.match(R.requestLine, buf, lineEnd, tree, true);
  uint32_t root = 0;
  if (n < 0) {
    tree.nodes.clear();
    n = dec.match(R.statusLine, buf, lineEnd, tree, true);
  }
  if (n < 0 || !conv.startLine(root, out)) {
    consumed = lineEnd;
    return SIP_PARSE_BAD_START_LINE;
  }

  size_t hend = headerEnd(buf, window);
  if (hend == 0) {
    if (len >= kSipMaxMessage) {
      consumed = lineEnd;
      return SIP_PARSE_BAD_HEADERS;
    }
    return SIP_PARSE_HEADERS_INCOMPLETE;
  }

  // Headers, one at a time, up to the empty line.
  int contentLength = -1;
  bool haveCType = false;
  size_t pos = lineEnd;
  while (pos < hend - 2) {
    tree.nodes.clear();
    long m = dec.match(R.messageHeader, buf + pos, hend - 2 - pos, tree);
    if (m <= 0 || tree.nodes.empty() || !conv.header(0, out, contentLength, haveCType)) {
      consumed = nextLine(buf, hend, pos);
      return SIP_PARSE_BAD_HEADERS;
    }
    pos += size_t(m);
  }

  // Body.
  const SipHeader* ctH = SipFindHeader(out, SIP_HDR_CONTENT_TYPE);
  const SipContentType* ct = ctH ? std::get_if<SipContentType>(&ctH->value) : nullptr;
  size_t bodyLen;
  if (contentLength > 0) {
    if (len - hend < size_t(contentLength)) return SIP_PARSE_SDP_SHORT;
    bodyLen = size_t(contentLength);
  } else if (contentLength < 0 && ct) {
    bodyLen = len - hend;  // no length: the rest of the datagram
    SipLog(SIPLOG_MOD_CALL, SIPLOG_DEBUG, "Content length is %ld\n", long(bodyLen));
  } else {
    bodyLen = 0;
  }
  consumed = hend + bodyLen;
  out.raw.assign(buf, consumed);
  out.bodyOffset = bodyLen ? hend : 0;
  out.bodyLength = bodyLen;
  if (bodyLen == 0) return SIP_PARSE_OK;
  const char* body = buf + hend;
  if (ct && ieq(ct->type, "application") && ieq(ct->subtype, "sdp")) {
    out.sdp.emplace();
    if (SdpParse(body, bodyLen, *out.sdp) != 0) {
      out.sdp.reset();
      return SIP_PARSE_BAD_SDP;
    }
    return SIP_PARSE_OK;
  }
  if (ct && ieq(ct->type, "text")) {
    out.textBody.emplace(body, bodyLen);
    return SIP_PARSE_OK;
  }
  out.otherBody.emplace();
  if (ct) {
    out.otherBody->contentType = ct->type + "/" + ct->subtype;
    for (const auto& p : ct->params) out.otherBody->contentType += ";" + p.name + (p.value.empty() ? "" : "=" + p.value);
  }
  out.otherBody->text.assign(body, bodyLen);
  return SIP_PARSE_OK_OTHER_BODY;
}

int SipParseUri(const char* text, size_t len, SipUri& out) {
  const SipRules& R = SipRules::get();
  abnf::Decoder dec(R.g);
  Tree tree;
  for (uint32_t r : {R.sipUri, R.telUri}) {
    tree.nodes.clear();
    if (dec.match(r, text, len, tree, true) >= 0) {
      Converter conv(R, tree);
      if (conv.uri(0, out)) return 0;
    }
  }
  return -1;
}

int SipCheckPacket(const SipMessage& msg, std::string* reason) {
  const char* why = nullptr;
  if (msg.version != 0x0200) why = "version not support";
  else if (msg.callId.empty()) why = "missing Call-ID header";
  else if (!msg.cseq) why = "missing CSeq header";
  else if (!msg.from) why = "missing From header";
  else if (!msg.to) why = "missing To header";
  else if (msg.via.empty()) why = "missing Via header";
  else if (msg.isRequest() && msg.cseq->methodName != msg.methodName) why = "CSeq method mismatch";
  if (!why) return 0;
  SipLog(SIPLOG_MOD_CALL, SIPLOG_WARNING, "_CheckPacket() - %s\n", why);
  if (reason) *reason = why;
  return -1;
}
