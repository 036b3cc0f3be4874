// Received text -> message record: the SIP grammar matches the start line and each header, and
// the matched tree is converted into the record's fields.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>

#include "abnf/sip_codec.h"
#include "abnf/sip_rules.h"
#include "platform/log.h"

namespace {

using abnf::Tree;

// Bytes are handled as unsigned and folded by hand, so the result does not depend on the locale
// and bytes from 0x80 up come back unchanged.
inline unsigned char lowerAscii(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
}

// Compares two runtime strings without regard to ASCII case. Use is() when one side is a literal;
// that one needs the literal in lower case, while here both sides are folded.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// Case-insensitive compare with a lower-case literal; inlined, so a name of another length costs
// one comparison.
template <size_t N>
inline bool is(std::string_view a, const char (&lower)[N]) {
  // N counts the terminating zero of the literal, so "sip" has N = 4 and takes only a
  // three-character name.
  if (a.size() != N - 1) return false;
  for (size_t i = 0; i + 1 < N; ++i) {
    // A letter of the literal matches either case (setting bit 5 maps A-Z onto a-z and nothing
    // else into a-z); any other character only itself.
    bool letter = lower[i] >= 'a' && lower[i] <= 'z';
    // The letter test matters for literals such as "to-tag": '-' is 0x2D, and a carriage return
    // (0x0D) with bit 5 set is 0x2D as well, so folding every character would let it pass as a
    // hyphen.
    if ((letter ? (a[i] | 0x20) : a[i]) != lower[i]) return false;
  }
  return true;
}

// Decimal text -> number not above `max` (at most 2^32 - 1, so that v * 10 + digit cannot wrap
// before it is compared).
inline bool toNumber(std::string_view s, uint32_t max, uint64_t& out) {
  // Empty text is refused rather than read as 0, so a parameter such as "ttl" without a value
  // fails its header. Up to 20 characters are taken, which leaves room for leading zeros.
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
    // Checking after each digit keeps v small however long the text is. With max 65535, "65536"
    // reaches 6553, then 65536, and is refused there. `out` is written only on success.
    if (v > max) return false;
  }
  out = v;
  return true;
}

// Takes the full 32-bit range: "4294967295" is accepted and "4294967296" is refused, leaving `out`
// as it was.
bool toU32(std::string_view s, uint32_t& out) {
  uint64_t v;
  if (!toNumber(s, 0xFFFFFFFFu, v)) return false;
  out = uint32_t(v);
  return true;
}

// Value of the leading digits (a 3DIGIT field: status and warning codes).
unsigned leadingDigits(std::string_view s) {
  // There is no overflow check, so the field has to be short, as a three-digit code is. Text that
  // does not start with a digit gives 0, which startLine() then refuses as a status class.
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + unsigned(c - '0');
  }
  return v;
}

// Text of a quoted string without its quotes and with its escapes resolved, into `dst`.
void unquoteTo(std::string& dst, std::string_view s) {
  // Text that is not enclosed in a pair of quotes is copied as it stands, so callers can pass
  // tokens and quoted strings alike. The size test keeps a single '"' from counting as both the
  // opening and the closing quote.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') {
    dst.assign(s.data(), s.size());
    return;
  }
  std::string_view in = s.substr(1, s.size() - 2);
  // Most quoted strings carry no escape; without a backslash the inner text is copied in one go
  // and the character loop below is skipped.
  if (!std::memchr(in.data(), '\\', in.size())) {
    dst.assign(in.data(), in.size());
    return;
  }
  dst.clear();
  dst.reserve(in.size());
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    // A backslash is dropped and the character after it is taken literally, so "a\"b" inside its
    // quotes becomes a"b. The bound stops a backslash that stands right before the closing quote
    // from pulling that quote into the result; such a backslash is kept as text.
    if (s[i] == '\\' && i + 2 < s.size()) ++i;
    dst += s[i];
  }
}

std::string unquote(std::string_view s) {
  std::string r;
  unquoteTo(r, s);
  return r;
}

// CR and LF are trimmed along with blanks because a folded header value can begin or end with a
// line break. White space inside the text stays, and text made of white space alone gives an empty
// view.
std::string_view trimWs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What a captured rule means to the conversion: one table read per tree node instead of a chain
// of comparisons with the rule indices.
enum Kind : uint8_t {
  // Must stay the first value or at least the one the table is filled with: rules without an entry
  // of their own map to it and fall through the converters' switches unnoticed.
  K_OTHER,
  K_VER_MAJOR,
  K_VER_MINOR,
  K_METHOD,
  K_STATUS_CODE,
  K_REASON_PHRASE,
  // The URI kinds from here to K_BARE_ABSOLUTE_URI have to stay next to each other in this order,
  // because isUriKind() tests them as a range. A kind inserted among them would be passed to uri()
  // as if it were a URI.
  K_SIP_URI,
  K_BARE_SIP_URI,
  K_TEL_URI,
  K_BARE_TEL_URI,
  K_ABSOLUTE_URI,
  K_BARE_ABSOLUTE_URI,
  K_URI_SCHEME,
  K_USER,  // user of a SIP URI, number of a tel URI
  K_PASSWORD,
  K_HOST,
  K_PORT,
  K_URI_PARAM,
  K_PNAME,   // parameter name (URI or generic parameter)
  K_PVALUE,  // parameter value (URI or generic parameter)
  K_URI_HEADERS,
  K_OTHER_SCHEME,
  K_NUMBER,
  K_TEXT_VALUE,
  K_LIST_TOKEN,
  K_MEDIA_RANGE,
  K_GENERIC_PARAM,
  K_CALLID,
  K_QUOTED_DISPLAY,
  K_TOKEN_DISPLAY,
  K_NA_VALUE,
  K_CONTACT_STAR,
  K_CONTACT_PARAM,
  K_M_TYPE,
  K_M_SUBTYPE,
  K_SIP_DATE,
  K_RA_COMMENT,
  K_TIMESTAMP_VALUE,
  K_VIA_PARM,
  K_PROTOCOL_NAME,
  K_PROTOCOL_VERSION,
  K_VIA_TRANSPORT,
  K_WARNING_VALUE,
  K_WARN_CODE,
  K_WARN_AGENT,
  K_WARN_TEXT,
  K_AUTH_SCHEME,
  K_TOKEN68,
  K_HEADER_NAME,
};

// Lookup from rule index to Kind, sized to the grammar. Several rules can share one kind where the
// conversion treats them alike: user and telNumber both become K_USER, and the names of URI and
// generic parameters both become K_PNAME. A newly captured rule needs an entry here before a
// converter can see it.
struct KindTable {
  std::vector<uint8_t> kind;
  explicit KindTable(const SipRules& R) : kind(R.g.ruleCount(), K_OTHER) {
    auto set = [&](uint32_t rule, Kind k) { kind[rule] = k; };
    set(R.verMajor, K_VER_MAJOR);
    set(R.verMinor, K_VER_MINOR);
    set(R.method, K_METHOD);
    set(R.statusCode, K_STATUS_CODE);
    set(R.reasonPhrase, K_REASON_PHRASE);
    set(R.sipUri, K_SIP_URI);
    set(R.bareSipUri, K_BARE_SIP_URI);
    set(R.telUri, K_TEL_URI);
    set(R.bareTelUri, K_BARE_TEL_URI);
    set(R.absoluteUri, K_ABSOLUTE_URI);
    set(R.bareAbsoluteUri, K_BARE_ABSOLUTE_URI);
    set(R.uriScheme, K_URI_SCHEME);
    set(R.user, K_USER);
    set(R.telNumber, K_USER);
    set(R.password, K_PASSWORD);
    set(R.host, K_HOST);
    set(R.port, K_PORT);
    set(R.uriParam, K_URI_PARAM);
    set(R.pname, K_PNAME);
    set(R.gpname, K_PNAME);
    set(R.pvalue, K_PVALUE);
    set(R.gpvalue, K_PVALUE);
    set(R.uriHeaders, K_URI_HEADERS);
    set(R.otherScheme, K_OTHER_SCHEME);
    set(R.number, K_NUMBER);
    set(R.textValue, K_TEXT_VALUE);
    set(R.listToken, K_LIST_TOKEN);
    set(R.mediaRange, K_MEDIA_RANGE);
    set(R.genericParam, K_GENERIC_PARAM);
    set(R.callid, K_CALLID);
    set(R.quotedDisplay, K_QUOTED_DISPLAY);
    set(R.tokenDisplay, K_TOKEN_DISPLAY);
    set(R.naValue, K_NA_VALUE);
    set(R.contactStar, K_CONTACT_STAR);
    set(R.contactParam, K_CONTACT_PARAM);
    set(R.mType, K_M_TYPE);
    set(R.mSubtype, K_M_SUBTYPE);
    set(R.sipDate, K_SIP_DATE);
    set(R.raComment, K_RA_COMMENT);
    set(R.timestampValue, K_TIMESTAMP_VALUE);
    set(R.viaParm, K_VIA_PARM);
    set(R.protocolName, K_PROTOCOL_NAME);
    set(R.protocolVersion, K_PROTOCOL_VERSION);
    set(R.viaTransport, K_VIA_TRANSPORT);
    set(R.warningValue, K_WARNING_VALUE);
    set(R.warnCode, K_WARN_CODE);
    set(R.warnAgent, K_WARN_AGENT);
    set(R.warnText, K_WARN_TEXT);
    set(R.authScheme, K_AUTH_SCHEME);
    set(R.token68, K_TOKEN68);
    set(R.headerName, K_HEADER_NAME);
  }
};

const uint8_t* kindsOf(const SipRules& R) {
  // Built once, on the first call, from the R passed then; later calls get the same table whatever
  // R they bring. It therefore holds only as long as there is a single set of rules, the one
  // SipRules::get() returns to the callers below.
  static const KindTable t(R);
  return t.kind.data();
}

// Full and compact names of the known headers, to refuse a known header that only matched as
// an extension.
struct KnownNames {
  std::string_view name[SIP_HDR_EXTENSION];
  char compact[SIP_HDR_EXTENSION];
  KnownNames() {
    for (int k = 0; k < SIP_HDR_EXTENSION; ++k) {
      name[k] = SipHeaderName(SipHdrId(k));
      compact[k] = SipHeaderCompact(SipHdrId(k));
    }
  }
};

// Checks the name against both forms of each known header. A compact entry of 0 means that the
// header has no short form, and the length test keeps the one-letter comparison from looking at
// the first letter of a longer name.
bool isKnownHeaderName(std::string_view n) {
  static const KnownNames known;
  for (int k = 0; k < SIP_HDR_EXTENSION; ++k)
    if (ieq(n, known.name[k]) || (known.compact[k] && n.size() == 1 && std::tolower(n[0]) == known.compact[k]))
      return true;
  return false;
}

// Converts the tree of one start line or header into the record. Records are filled in place:
// every record handed to a function here is freshly constructed.
class Converter {
 public:
  Converter(const SipRules& r, const Tree& t) : Converter(r, kindsOf(r), t) {}
  // Keeps bare pointers to the node array and the kind table, so the tree must outlive the
  // converter and must not gain nodes while it is in use. SipParsePacket() builds a new converter
  // after each match for that reason.
  Converter(const SipRules& r, const uint8_t* kinds, const Tree& t) : R(r), n_(t.nodes.data()), kind_(kinds) {}

  // Header lines left in the message, this one included (for the size of the header list).
  void setLinesLeft(size_t n) { linesLeft_ = n ? n : 1; }

  // A node without captured text yields an empty view on a real string rather than a null pointer,
  // so the result can go straight into assign() and the comparisons.
  std::string_view text(uint32_t i) const { return {n_[i].text ? n_[i].text : "", n_[i].len}; }
  uint8_t kind(uint32_t i) const { return kind_[n_[i].rule]; }
  // Nodes lie in pre-order: the children of i start at i + 1, and end(i) is the index just past
  // its subtree. The loops in this class use c = end(c) to step to the next sibling without
  // entering grandchildren. If node 0 ends at 6 and its child 1 ends at 4, the loop visits 1 and
  // then 4.
  uint32_t end(uint32_t i) const { return n_[i].end; }

  // Generic parameter node -> name, value (value text as written, quotes kept).
  void param(uint32_t i, std::string_view& name, std::string_view& value, bool& hasValue) const {
    // hasValue tells a bare parameter from one with a value, which via() needs for "rport" against
    // "rport=5060". The name is not reset here, so callers pass in a fresh view.
    hasValue = false;
    value = {};
    for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
      uint8_t k = kind(c);
      if (k == K_PNAME) {
        name = text(c);
      } else if (k == K_PVALUE) {
        value = text(c);
        hasValue = true;
      }
    }
  }

  static void assign(std::string& s, std::string_view v) { s.assign(v.data(), v.size()); }
  static void addParam(std::vector<SipParam>& list, std::string_view n, std::string_view v) {
    SipParam& p = list.emplace_back();
    assign(p.name, n);
    assign(p.value, v);
  }

  // URI node -> `u`, which must be fresh.
  bool uri(uint32_t i, SipUri& u) const {
    // Returns false for a URI whose numbers are out of range or that uses a known scheme wrongly;
    // the caller then refuses the whole header or start line. An unknown scheme is no error: `u`
    // stays as it was constructed and the call returns true.
    uint8_t k = kind(i);
    if (k == K_ABSOLUTE_URI || k == K_BARE_ABSOLUTE_URI) {
      // sip, sips and tel that do not match their own grammar are malformed, not unknown.
      for (uint32_t c = i + 1, e = end(i); c < e; c = end(c))
        if (kind(c) == K_OTHER_SCHEME && (is(text(c), "sip") || is(text(c), "sips") || is(text(c), "tel")))
          return false;
      orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_DEBUG, "Unsupported URI scheme\n");
      return true;
    }
    bool tel = k == K_TEL_URI || k == K_BARE_TEL_URI;
    // For a tel URI the scheme follows from the node kind and is set before the children are read,
    // so it does not depend on a scheme node being captured.
    if (tel) u.scheme = "tel";
    bool discarded = false;
    for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
      switch (kind(c)) {
        case K_URI_SCHEME: {
          std::string_view v = text(c);
          if (is(v, "sip")) {
            u.scheme.assign("sip", 3);
          } else if (is(v, "sips")) {
            u.scheme.assign("sips", 4);
          } else {
            // Any other scheme text is stored in lower case, so later comparisons of the scheme
            // can be exact.
            assign(u.scheme, v);
            for (auto& ch : u.scheme) ch = char(lowerAscii(ch));
          }
          break;
        }
        case K_USER: assign(u.user, text(c)); break;
        case K_PASSWORD: assign(u.password, text(c)); break;
        case K_HOST: assign(u.host, text(c)); break;
        case K_PORT: {
          uint64_t p;
          // 65535 is the largest port, so the cast to 16 bits below loses nothing; "65536" makes
          // the URI malformed instead of wrapping to 0.
          if (!toNumber(text(c), 65535, p)) return false;
          u.port = uint16_t(p);
          break;
        }
        case K_URI_HEADERS: assign(u.headers, text(c)); break;
        case K_URI_PARAM: {
          std::string_view n, v;
          bool hv;
          param(c, n, v, hv);
          // Parameters of a tel URI are kept as a list with their names as written. Those of a SIP
          // URI go into fixed fields, and names without a field are dropped with one log line for
          // the URI, however many there were.
          if (tel) {
            addParam(u.telParams, n, v);
          } else if (is(n, "transport")) {
            assign(u.transport, v);
          } else if (is(n, "user")) {
            assign(u.userParam, v);
          } else if (is(n, "method")) {
            assign(u.method, v);
          } else if (is(n, "ttl")) {
            uint64_t ttl;
            // ttl is one byte wide, so 255 is the upper limit. A missing value is refused too,
            // because toNumber() rejects empty text.
            if (!toNumber(v, 255, ttl)) return false;
            u.ttl = int(ttl);
          } else if (is(n, "maddr")) {
            assign(u.maddr, v);
          } else if (is(n, "lr")) {
            u.lr = true;
          } else {
            discarded = true;
          }
          break;
        }
        default: break;
      }
    }
    if (discarded) orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_DEBUG, "Discard the generic params\n");
    return true;
  }

  // Relies on the order of the Kind values: the six URI kinds are contiguous.
  static bool isUriKind(uint8_t k) { return k >= K_SIP_URI && k <= K_BARE_ABSOLUTE_URI; }

  // na-value / contact-param -> name-address (fresh); contact parameters go to `contact` when
  // given.
  bool nameAddr(uint32_t i, SipNameAddr& na, SipContact* contact) const {
    na.angle = false;
    for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
      uint8_t k = kind(c);
      switch (k) {
        case K_QUOTED_DISPLAY:
          // Escapes are resolved here, and `quoted` records that the name came in quotes, since
          // the stored text no longer shows it.
          unquoteTo(na.displayName, text(c));
          na.quoted = true;
          break;
        case K_TOKEN_DISPLAY: assign(na.displayName, text(c)); break;
        case K_SIP_URI:
        case K_BARE_SIP_URI:
        case K_TEL_URI:
        case K_BARE_TEL_URI:
        case K_ABSOLUTE_URI:
        case K_BARE_ABSOLUTE_URI:
          if (!uri(c, na.uri)) return false;
          // The BARE kinds stand for a URI written without angle brackets. Recording the form here
          // keeps the difference once the URI itself has been converted by the same uri() call.
          na.angle = k == K_SIP_URI || k == K_TEL_URI || k == K_ABSOLUTE_URI;
          break;
        case K_GENERIC_PARAM: {
          std::string_view n, v;
          bool hv;
          param(c, n, v, hv);
          // The tag has a field of its own, while "q" and "expires" are special only for a
          // Contact. In other headers `contact` is null and both names land in the general
          // parameter list with their text unchanged.
          if (is(n, "tag")) {
            assign(na.tag, v);
          } else if (contact && is(n, "q")) {
            assign(contact->q, v);
          } else if (contact && is(n, "expires")) {
            uint64_t x;
            if (!toNumber(v, 0xFFFFFFFFu, x)) return false;
            // Values that fit 32 bits but not a signed int are capped instead of refused:
            // "4294967295" is stored as 2147483647. "4294967296" has already failed in toNumber()
            // and makes the header malformed.
            contact->expires = x > INT32_MAX ? INT32_MAX : int(x);
          } else {
            addParam(na.params, n, v);
          }
          break;
        }
        default: break;
      }
    }
    return true;
  }

  // via-parm -> `v` (fresh: protocol "SIP/2.0", transport "UDP").
  bool via(uint32_t i, SipVia& v) const {
    std::string_view proto;
    for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
      switch (kind(c)) {
        case K_PROTOCOL_NAME: proto = text(c); break;
        case K_PROTOCOL_VERSION: {
          std::string_view ver = text(c);
          // The protocol is stored only if it differs from the default the record already holds,
          // which saves an assignment for nearly every message. The test is case-sensitive, so
          // "sip" and "2.0" are stored as "sip/2.0". The name must come before the version in the
          // tree, as it does in the text, because `proto` is read here.
          if (proto != "SIP" || ver != "2.0") {
            v.protocol.assign(proto.data(), proto.size());
            v.protocol += '/';
            v.protocol.append(ver.data(), ver.size());
          }
          break;
        }
        case K_VIA_TRANSPORT: {
          std::string_view t = text(c);
          // Same shortcut as for the protocol: a fresh record already says "UDP". Another spelling
          // such as "udp" is stored as received.
          if (t != "UDP") assign(v.transport, t);
          break;
        }
        case K_HOST: assign(v.host, text(c)); break;
        case K_PORT: {
          uint64_t p;
          if (!toNumber(text(c), 65535, p)) return false;
          v.port = uint16_t(p);
          break;
        }
        case K_GENERIC_PARAM: {
          std::string_view n, val;
          bool hv;
          param(c, n, val, hv);
          if (is(n, "branch")) {
            assign(v.branch, val);
          } else if (is(n, "received")) {
            assign(v.received, val);
          } else if (is(n, "rport")) {
            // A bare "rport" is a request to fill in the source port (RFC 3581), so the flag is
            // set even without a number. With a value, as in "rport=5060", the port is kept as
            // well and has to be within range.
            v.rport = true;
            if (hv) {
              uint64_t p;
              if (!toNumber(val, 65535, p)) return false;
              v.rportValue = int(p);
            }
          } else if (is(n, "maddr")) {
            assign(v.maddr, val);
          } else if (is(n, "ttl")) {
            uint64_t t;
            if (!toNumber(val, 255, t)) return false;
            v.ttl = int(t);
          } else if (is(n, "hidden")) {
            v.hidden = true;
          } else {
            addParam(v.params, n, val);
          }
          break;
        }
        default: break;
      }
    }
    return true;
  }

  // Collects the items of a comma-separated header. A first pass counts them so that the list is
  // allocated once; both passes have to accept the same kinds, or the reservation no longer fits.
  void tokens(uint32_t i, SipTokenList& list) const {
    size_t count = 0;
    for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
      uint8_t k = kind(c);
      count += k == K_LIST_TOKEN || k == K_MEDIA_RANGE;
    }
    list.reserve(count);
    for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
      uint8_t k = kind(c);
      if (k == K_LIST_TOKEN) {
        list.emplace_back(text(c));  // a token holds no white space
      } else if (k == K_MEDIA_RANGE) {
        std::string& s = list.emplace_back();
        for (char ch : text(c))
          if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') s += ch;
      }
    }
  }

  void auth(uint32_t i, SipAuth& a) const {
    for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
      switch (kind(c)) {
        case K_AUTH_SCHEME: assign(a.scheme, text(c)); break;
        case K_TOKEN68: assign(a.basic, text(c)); break;
        case K_GENERIC_PARAM: {
          std::string_view n, v;
          bool hv;
          param(c, n, v, hv);
          std::string* dst = nullptr;
          // Choosing by length first leaves at most three comparisons for a name. A new field has
          // to go under the case that matches the length of its name, otherwise it is not found
          // and ends up in `params`.
          switch (n.size()) {
            case 2:
              if (is(n, "nc")) dst = &a.nc;
              break;
            case 3:
              if (is(n, "uri")) dst = &a.uri;
              break;
            case 5:
              if (is(n, "realm")) dst = &a.realm;
              else if (is(n, "nonce")) dst = &a.nonce;
              break;
            case 6:
              if (is(n, "domain")) dst = &a.domain;
              else if (is(n, "opaque")) dst = &a.opaque;
              else if (is(n, "cnonce")) dst = &a.cnonce;
              break;
            case 8:
              if (is(n, "username")) dst = &a.username;
              else if (is(n, "response")) dst = &a.response;
              break;
            case 9:
              if (is(n, "algorithm")) dst = &a.algorithm;
              break;
            default: break;
          }
          if (dst) {
            // Known fields are stored without quotes and with escapes resolved. Parameters that go
            // to `params` below keep their value as written, quotes included.
            unquoteTo(*dst, v);
          } else if (is(n, "stale")) {
            // Set to 1 for "true" in any case, quoted or not, and to 0 for any other value.
            a.stale = is(unquote(v), "true") ? 1 : 0;
          } else if (is(n, "qop")) {
            // "auth,auth-int" (challenge) or auth (credentials)
            std::string val = unquote(v);
            size_t p = 0;
            // Splits at commas. For "auth,auth-int", 13 characters long, the items are cut at 0-4
            // and 5-13, then p becomes 14 and the loop ends. Since p may equal the size, a
            // trailing comma gives one last empty item, which is skipped like other empty ones.
            while (p <= val.size()) {
              size_t e2 = val.find(',', p);
              if (e2 == std::string::npos) e2 = val.size();
              auto item = trimWs(std::string_view(val).substr(p, e2 - p));
              if (!item.empty()) a.qop.emplace_back(item);
              p = e2 + 1;
            }
          } else {
            addParam(a.params, n, v);
          }
          break;
        }
        default: break;
      }
    }
  }

  // Looks only at direct children and converts the first number among them. Returns false both
  // when there is none and when it exceeds `max`; `out` is untouched in either case.
  bool firstNumber(uint32_t i, uint32_t max, uint32_t& out) const {
    for (uint32_t c = i + 1, e = end(i); c < e; c = end(c))
      if (kind(c) == K_NUMBER) {
        uint64_t v;
        if (!toNumber(text(c), max, v)) return false;
        out = uint32_t(v);
        return true;
      }
    return false;
  }

  // A new entry of the header list, built in place. The list is sized once, to the lines left.
  SipHeader& addHeader(SipMessage& m, SipHdrId id) const {
    // Capacity is zero only before the first entry, so the reservation happens once per message.
    // Headers that go to fields of the record, such as Via or From, are counted too, so the
    // estimate can be larger than needed.
    if (m.headers.capacity() == 0) m.headers.reserve(linesLeft_);
    SipHeader& h = m.headers.emplace_back();
    h.id = id;
    return h;
  }

  // One matched header -> record. Returns false for a header that is malformed in its meaning
  // (numbers out of range, a known header that only matched as an extension, duplicates).
  bool header(uint32_t i, SipMessage& m, int& contentLength, bool& haveCType) const {
    uint32_t r = n_[i].rule;
    // Maps the matched rule to a header id; a negative entry or a rule beyond the table means that
    // the node is not a header, and the line is refused.
    int id = r < R.headerOfRule.size() ? R.headerOfRule[r] : -1;
    if (id < 0) return false;
    auto hid = SipHdrId(id);
    switch (hid) {
      case SIP_HDR_EXTENSION: {
        std::string_view name, value;
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
          uint8_t k = kind(c);
          if (k == K_HEADER_NAME) name = text(c);
          else if (k == K_TEXT_VALUE) value = text(c);
        }
        // A header of a known name that did not match its grammar is malformed.
        if (isKnownHeaderName(name)) return false;
        SipHeader& h = addHeader(m, SIP_HDR_EXTENSION);
        h.name.assign(name.data(), name.size());
        // std::get needs the string alternative to be the active one, which a newly made entry is
        // expected to hold; otherwise it would throw.
        assign(std::get<std::string>(h.value), trimWs(value));
        return true;
      }
      case SIP_HDR_FROM:
      case SIP_HDR_TO: {
        auto& slot = hid == SIP_HDR_FROM ? m.from : m.to;
        // From and To may each occur once; an engaged slot means that a header of the same kind
        // came before, and the second one makes the message malformed.
        if (slot) return false;
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c))
          if (kind(c) == K_NA_VALUE) {
            slot.emplace();
            if (!nameAddr(c, *slot, nullptr)) return false;
          }
        return true;
      }
      case SIP_HDR_CALL_ID:
        // Text already present marks a repeated Call-ID.
        if (!m.callId.empty()) return false;
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c))
          if (kind(c) == K_CALLID) assign(m.callId, text(c));
        return true;
      case SIP_HDR_CSEQ: {
        if (m.cseq) return false;
        uint32_t seq;
        // The number is checked before the record is created, so a sequence number out of range
        // leaves m.cseq empty.
        if (!firstNumber(i, 0xFFFFFFFFu, seq)) return false;
        SipCSeq& cs = m.cseq.emplace();
        cs.seq = seq;
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c))
          if (kind(c) == K_METHOD) {
            assign(cs.methodName, text(c));
            cs.method = SipMethodFromName(cs.methodName.data(), cs.methodName.size());
          }
        return true;
      }
      case SIP_HDR_VIA:
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c))
          if (kind(c) == K_VIA_PARM) {
            // Entries are appended in the order received, across several Via lines as well as
            // within one comma-separated line, so the first element is the topmost Via of the
            // message.
            if (!via(c, m.via.emplace_back())) return false;
          }
        return true;
      case SIP_HDR_CONTACT:
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
          uint8_t k = kind(c);
          if (k == K_CONTACT_STAR) {
            // "*" stands for all registered addresses and has no URI, so the entry carries nothing
            // but the flag.
            m.contact.emplace_back().star = true;
          } else if (k == K_CONTACT_PARAM) {
            SipContact& ct = m.contact.emplace_back();
            if (!nameAddr(c, ct.addr, &ct)) return false;
          }
        }
        return true;
      case SIP_HDR_SUBSCRIPTION_STATE: {
        if (m.subscriptionState) return false;
        // Built in a local and stored at the end, so a refused header leaves m.subscriptionState
        // empty. An unknown state is refused, while an unknown reason is tolerated and leaves
        // `reason` at its initial value.
        SipSubscriptionState ss;
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
          uint8_t k = kind(c);
          if (k == K_LIST_TOKEN) {
            auto v = text(c);
            if (is(v, "active")) ss.state = SIP_SUBSTATE_ACTIVE;
            else if (is(v, "pending")) ss.state = SIP_SUBSTATE_PENDING;
            else if (is(v, "terminated")) ss.state = SIP_SUBSTATE_TERMINATED;
            else return false;
          } else if (k == K_GENERIC_PARAM) {
            std::string_view n, v;
            bool hv;
            param(c, n, v, hv);
            uint64_t x;
            if (is(n, "reason")) {
              static const char* const kReasons[] = {"",        "deactivated", "probation", "rejected",
                                                     "timeout", "giveup",      "noresource"};
              // The position in kReasons is the stored code: "rejected" gives 3 and "giveup" gives
              // 5. Position 0 is a placeholder that the loop skips, so an empty value does not
              // match. Reordering the table changes the meaning of stored codes.
              for (unsigned q = 1; q < std::size(kReasons); ++q)
                if (ieq(v, kReasons[q])) ss.reason = uint8_t(q);
            } else if (is(n, "expires")) {
              if (!toNumber(v, INT32_MAX, x)) return false;
              ss.expires = int(x);
            } else if (is(n, "retry-after")) {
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

    // Headers of the list: checks that need no record first, then the entry built in place
    // (taken back out when its value turns out malformed).
    uint32_t num = 0;
    switch (hid) {
      case SIP_HDR_CONTENT_LENGTH:
        // contentLength starts at -1, so a value of 0 or more means that the header was seen
        // before. The limit keeps the number within what SipParsePacket() can add to a buffer
        // offset.
        if (contentLength >= 0 || !firstNumber(i, uint32_t(kSipMaxMessage), num)) return false;
        contentLength = int(num);
        addHeader(m, hid).value = num;
        return true;
      case SIP_HDR_MAX_FORWARDS:
        // One byte is the whole range (0-255), and a second Max-Forwards is refused by searching
        // the list built so far.
        if (SipFindHeader(m, hid) || !firstNumber(i, 255, num)) return false;
        addHeader(m, hid).value = num;
        return true;
      case SIP_HDR_EXPIRES:
      case SIP_HDR_MIN_EXPIRES:
      case SIP_HDR_RSEQ:
      case SIP_HDR_MIN_SE:
        if (!firstNumber(i, 0xFFFFFFFFu, num)) return false;
        addHeader(m, hid).value = num;
        return true;
      case SIP_HDR_CONTENT_TYPE:
        // A flag is kept by the caller because the body is later interpreted through a single
        // Content-Type.
        if (haveCType) return false;
        haveCType = true;
        break;
      default: break;
    }
    SipHeader& h = addHeader(m, hid);
    if (!headerValue(i, hid, h)) {
      // The entry was appended before its value was converted, so it is the last one and can be
      // taken out again without disturbing the others.
      m.headers.pop_back();
      return false;
    }
    return true;
  }

  // Fills the value of one list header by choosing the variant alternative that suits its id. Code
  // that reads a header back has to ask for the same alternative. Returning false makes header()
  // remove the entry, so a partly filled value needs no clean-up here.
  bool headerValue(uint32_t i, SipHdrId hid, SipHeader& h) const {
    switch (hid) {
      case SIP_HDR_CONTENT_TYPE: {
        auto& ct = h.value.emplace<SipContentType>();
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
          uint8_t k = kind(c);
          if (k == K_M_TYPE) {
            assign(ct.type, text(c));
          } else if (k == K_M_SUBTYPE) {
            assign(ct.subtype, text(c));
          } else if (k == K_GENERIC_PARAM) {
            std::string_view n, v;
            bool hv;
            param(c, n, v, hv);
            addParam(ct.params, n, v);
          }
        }
        return true;
      }
      case SIP_HDR_ACCEPT:
      case SIP_HDR_ACCEPT_ENCODING:
      case SIP_HDR_ACCEPT_LANGUAGE:
      case SIP_HDR_ALLOW:
      case SIP_HDR_ALLOW_EVENTS:
      case SIP_HDR_REQUIRE:
      case SIP_HDR_SUPPORTED:
      case SIP_HDR_UNSUPPORTED:
      case SIP_HDR_PROXY_REQUIRE:
        tokens(i, h.value.emplace<SipTokenList>());
        return true;
      case SIP_HDR_SIP_IF_MATCH:
      case SIP_HDR_SIP_ETAG: {
        // No emplace as in the other cases: the new entry is expected to hold a string already.
        auto& s = std::get<std::string>(h.value);
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c))
          if (kind(c) == K_LIST_TOKEN) assign(s, text(c));
        return true;
      }
      case SIP_HDR_DATE:
      case SIP_HDR_SERVER:
      case SIP_HDR_USER_AGENT:
      case SIP_HDR_TIMESTAMP:
      case SIP_HDR_QUEST:
      case SIP_HDR_P_N_UATYPE: {
        auto& s = std::get<std::string>(h.value);
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
          uint8_t k = kind(c);
          if (k == K_TEXT_VALUE || k == K_SIP_DATE || k == K_TIMESTAMP_VALUE) assign(s, trimWs(text(c)));
        }
        return true;
      }
      case SIP_HDR_EVENT: {
        auto& ev = h.value.emplace<SipEvent>();
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
          uint8_t k = kind(c);
          if (k == K_LIST_TOKEN) {
            assign(ev.package, text(c));
          } else if (k == K_GENERIC_PARAM) {
            std::string_view n, v;
            bool hv;
            param(c, n, v, hv);
            if (is(n, "id")) assign(ev.id, v);
            else addParam(ev.params, n, v);
          }
        }
        return true;
      }
      case SIP_HDR_RECORD_ROUTE:
      case SIP_HDR_ROUTE:
      case SIP_HDR_ALSO:
      case SIP_HDR_REQUESTED_BY:
      case SIP_HDR_REFER_TO:
      case SIP_HDR_REFERRED_BY: {
        auto& list = h.value.emplace<SipNameAddrList>();
        size_t count = 0;
        // Counts the addresses first so that the list is allocated once and entries are not moved
        // while it grows.
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) count += kind(c) == K_NA_VALUE;
        list.reserve(count);
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c))
          if (kind(c) == K_NA_VALUE) {
            if (!nameAddr(c, list.emplace_back(), nullptr)) return false;
          }
        return true;
      }
      case SIP_HDR_RETRY_AFTER: {
        auto& ra = h.value.emplace<SipRetryAfter>();
        if (!firstNumber(i, 0xFFFFFFFFu, ra.seconds)) return false;
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
          uint8_t k = kind(c);
          if (k == K_RA_COMMENT) {
            auto s = trimWs(text(c));
            // Cuts the parentheses off the comment and trims again, so "( in a meeting )" becomes
            // "in a meeting". The size test keeps the subtraction from wrapping on shorter text.
            if (s.size() >= 2) s = trimWs(s.substr(1, s.size() - 2));
            assign(ra.comment, s);
          } else if (k == K_GENERIC_PARAM) {
            std::string_view n, v;
            bool hv;
            param(c, n, v, hv);
            uint64_t d;
            if (is(n, "duration")) {
              if (!toNumber(v, INT32_MAX, d)) return false;
              ra.duration = int(d);
            }
          }
        }
        return true;
      }
      case SIP_HDR_SESSION_EXPIRES: {
        auto& se = h.value.emplace<SipSessionExpires>();
        if (!firstNumber(i, 0xFFFFFFFFu, se.seconds)) return false;
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c))
          if (kind(c) == K_GENERIC_PARAM) {
            std::string_view n, v;
            bool hv;
            param(c, n, v, hv);
            if (is(n, "refresher")) {
              if (is(v, "uac")) se.refresher = SIP_REFRESHER_UAC;
              else if (is(v, "uas")) se.refresher = SIP_REFRESHER_UAS;
              else return false;
            }
          }
        return true;
      }
      case SIP_HDR_RACK: {
        auto& ra = h.value.emplace<SipRAck>();
        int k = 0;
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
          uint8_t kc = kind(c);
          if (kc == K_NUMBER) {
            // The two numbers are told apart by position alone: in "776656 1 INVITE" the first
            // goes to rseq and the second to cseq.
            if (!toU32(text(c), k == 0 ? ra.rseq : ra.cseq)) return false;
            ++k;
          } else if (kc == K_METHOD) {
            assign(ra.methodName, text(c));
            ra.method = SipMethodFromName(ra.methodName.data(), ra.methodName.size());
          }
        }
        return true;
      }
      case SIP_HDR_REPLACES: {
        auto& rp = h.value.emplace<SipReplaces>();
        bool discarded = false;
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
          uint8_t k = kind(c);
          if (k == K_CALLID) {
            assign(rp.callId, text(c));
          } else if (k == K_GENERIC_PARAM) {
            std::string_view n, v;
            bool hv;
            param(c, n, v, hv);
            if (is(n, "to-tag")) assign(rp.toTag, v);
            else if (is(n, "from-tag")) assign(rp.fromTag, v);
            else if (is(n, "early-only")) rp.earlyOnly = true;
            else discarded = true;
          }
        }
        if (discarded) orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_DEBUG, "Discard the generic params of Replaces\n");
        return true;
      }
      case SIP_HDR_WARNING: {
        auto& list = h.value.emplace<SipWarningList>();
        for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
          // Two levels are walked here: the outer loop finds the warnings, the inner one the parts
          // of each. A code is three digits long, so it fits the 16-bit field.
          if (kind(c) != K_WARNING_VALUE) continue;
          SipWarning& w = list.emplace_back();
          for (uint32_t d = c + 1, de = end(c); d < de; d = end(d)) {
            uint8_t k = kind(d);
            if (k == K_WARN_CODE) w.code = uint16_t(leadingDigits(text(d)));
            else if (k == K_WARN_AGENT) assign(w.agent, text(d));
            else if (k == K_WARN_TEXT) unquoteTo(w.text, text(d));
          }
        }
        return true;
      }
      case SIP_HDR_AUTHORIZATION:
      case SIP_HDR_PROXY_AUTHORIZATION:
      case SIP_HDR_WWW_AUTHENTICATE:
      case SIP_HDR_PROXY_AUTHENTICATE: {
        auto& a = h.value.emplace<SipAuth>();
        // Drops whatever the record starts with, so the scheme reflects the received text alone.
        a.scheme.clear();
        auth(i, a);
        return true;
      }
      default: return false;
    }
  }

  bool startLine(uint32_t i, SipMessage& m) const {
    std::string_view major, minor;
    for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
      uint8_t k = kind(c);
      if (k == K_VER_MAJOR) major = text(c);
      else if (k == K_VER_MINOR) minor = text(c);
    }
    uint64_t ma = 0, mi = 0;
    // Packs the version as major in the high byte and minor in the low one: "2.0" gives 0x0200,
    // the value SipCheckPacket() asks for. A part above 255 or missing gives 0xFFFF, so the
    // message still parses and is turned down by that later check.
    if (toNumber(major, 255, ma) && toNumber(minor, 255, mi)) m.version = uint16_t(ma << 8 | mi);
    else m.version = 0xFFFF;
    if (n_[i].rule == R.statusLine) {
      unsigned status = 0;
      for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
        uint8_t k = kind(c);
        if (k == K_STATUS_CODE) status = leadingDigits(text(c));
        else if (k == K_REASON_PHRASE) assign(m.reasonPhrase, text(c));
      }
      unsigned cls = status / 100;
      // The hundreds digit is the class; 1 to 6 are valid. "099" and "700" make the start line
      // malformed.
      if (cls < 1 || cls > 6) return false;
      int code = SipStatusToCode(status);
      if (code >= 0) {
        m.statusCode = uint16_t(status);
      } else {
        // Unknown codes count as the x00 of their class; class 6 keeps its digits.
        m.statusCode = uint16_t(cls == 6 ? status : cls * 100);
        // The lookup is repeated with the class code, so an unlisted 499 is handled as 400.
        // receivedStatus below keeps the 499 for callers that need the original number.
        code = SipStatusToCode(cls * 100);
      }
      m.code = uint16_t(code);
      m.receivedStatus = uint16_t(status);
      // "SIP/<major>.<minor> <code> <reason>", the version numbers cut at eight digits.
      major = major.substr(0, 8);
      minor = minor.substr(0, 8);
      std::string& line = m.statusLine;
      // Sized exactly: "SIP/" is 4, the dot 1, and the code with a blank on either side 5, so the
      // appends below cause no further allocation.
      line.reserve(4 + major.size() + 1 + minor.size() + 5 + m.reasonPhrase.size());
      line.append("SIP/", 4);
      line.append(major.data(), major.size());
      line += '.';
      line.append(minor.data(), minor.size());
      // Splits the number back into digits, so 486 gives '4', '8', '6'. One digit per place is
      // enough because the class check has limited the status to 699.
      char code3[5] = {' ', char('0' + status / 100), char('0' + status / 10 % 10), char('0' + status % 10), ' '};
      line.append(code3, 5);
      line += m.reasonPhrase;
      return true;
    }
    for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
      uint8_t k = kind(c);
      if (k == K_METHOD) {
        assign(m.methodName, text(c));
      } else if (isUriKind(k)) {
        if (!uri(c, m.requestUri)) return false;
        if (!m.requestUri.headers.empty()) return false;  // no headers in a Request-URI
      }
    }
    uint8_t method = SipMethodFromName(m.methodName.data(), m.methodName.size());
    // The flag shares the field with the codes of responses and marks the message as a request;
    // the method sits in the bits below it.
    m.code = uint16_t(SIP_REQUEST_FLAG | method);
    return true;
  }

 private:
  const SipRules& R;
  const Tree::Node* n_;
  const uint8_t* kind_;
  size_t linesLeft_ = 1;
};

// Gives the position after the next line feed, or `len` when there is none. A result of `len` can
// therefore also mean a line that ends exactly there, so callers that care look at the last byte.
size_t nextLine(const char* buf, size_t len, size_t from) {
  const void* p = from < len ? std::memchr(buf + from, '\n', len - from) : nullptr;
  return p ? size_t(static_cast<const char*>(p) - buf) + 1 : len;
}

// Position after the "\r\n\r\n" that ends the headers, or 0; `lines` counts the CRs before it
// (at least the number of lines).
size_t headerEnd(const char* buf, size_t len, size_t& lines) {
  lines = 0;
  for (size_t i = 0; i + 3 < len; ++i) {
    // The search stops three bytes before the end, so the tests of i + 1 to i + 3 below stay
    // inside the buffer.
    const void* p = std::memchr(buf + i, '\r', len - 3 - i);
    if (!p) return 0;
    i = size_t(static_cast<const char*>(p) - buf);
    ++lines;
    if (buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n') return i + 4;
  }
  return 0;
}

// One tree per thread, cleared before each match. Clearing a vector keeps its memory, so after the
// first messages a parse seldom allocates nodes.
thread_local abnf::Tree tlTree;

}  // namespace

// Parses one message from the front of `buf`. `consumed` tells the caller how far to advance; it
// stays 0 while more bytes are needed, and on a malformed line it points past that line. After an
// error `out` may be partly filled, so its contents count only with a result that reports success.
int SipParsePacket(const char* buf, size_t len, SipMessage& out, size_t& consumed) {
  // A fresh record in place (cheaper than assigning a temporary, and it cannot throw).
  static_assert(std::is_nothrow_default_constructible_v<SipMessage>);
  // The old record is gone from here on, so `buf` must not point into out.raw or any other part of
  // `out`.
  out.~SipMessage();
  ::new (&out) SipMessage;  // default-initialised: the members set themselves, no zeroing first
  consumed = 0;
  const SipRules& R = SipRules::get();
  abnf::Decoder dec(R.g);
  Tree& tree = tlTree;
  tree.nodes.clear();
  // Empty lines before a start line are keep-alives (RFC 3261 7.5).
  size_t skip = 0;
  while (skip < len && (buf[skip] == '\r' || buf[skip] == '\n')) ++skip;
  // Nothing but line breaks so far: `consumed` stays 0 and they are looked at again with the next
  // data.
  if (skip == len) return SIP_PARSE_HEADERS_INCOMPLETE;
  if (skip) {
    // Goes one level deep at most, as the remaining text starts with something other than a line
    // break. The skipped bytes are added only when the inner call consumed something, so 0 keeps
    // its meaning of "wait for more".
    int r = SipParsePacket(buf + skip, len - skip, out, consumed);
    if (consumed) consumed += skip;
    return r;
  }
  // Start line and headers have to fit in this window; the body is measured against `len` further
  // down.
  size_t window = std::min(len, kSipMaxMessage);

  // Start line.
  size_t lineEnd = nextLine(buf, window, 0);
  // True when the window holds no line feed at all, since nextLine() returns its end in that case
  // too.
  if (lineEnd == window && (window == 0 || buf[window - 1] != '\n')) {
    if (len > kSipMaxMessage) {
      // More data cannot help once the line is longer than the limit, so the input is skipped up
      // to the next line feed, searched over the full length.
      consumed = nextLine(buf, len, 0);
      return SIP_PARSE_BAD_START_LINE;
    }
    return SIP_PARSE_HEADERS_INCOMPLETE;
  }
  long n = dec.match(R.requestLine, buf, lineEnd, tree, true);
  if (n < 0) {
    // Nodes left from the failed attempt must go, because node 0 is taken as the root of the
    // match.
    tree.nodes.clear();
    n = dec.match(R.statusLine, buf, lineEnd, tree, true);
  }
  // Fetched once per message and handed to each converter, which spares the check of the
  // function-local static for every header.
  const uint8_t* kinds = kindsOf(R);
  if (n < 0 || !Converter(R, kinds, tree).startLine(0, out)) {
    consumed = lineEnd;
    return SIP_PARSE_BAD_START_LINE;
  }

  size_t lines;
  size_t hend = headerEnd(buf, window, lines);
  if (hend == 0) {
    // A full window without the closing empty line will not be completed by further data, so it is
    // an error; with less data the caller is asked to wait.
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
  size_t done = 1;  // lines converted: the start line
  // The last two bytes before hend are the empty line itself, so the headers end at hend - 2, with
  // the line break of the last header included.
  while (pos < hend - 2) {
    tree.nodes.clear();
    long m = dec.match(R.messageHeader, buf + pos, hend - 2 - pos, tree);
    // A match of length 0 counts as failure, because `pos` would not move and the loop would not
    // end.
    bool ok = m > 0 && !tree.nodes.empty();
    if (ok) {
      Converter conv(R, kinds, tree);
      // `lines` includes the start line, and so does `done`. With a start line and five headers
      // the first header sees 6 - 1 = 5 lines left. CRs inside a header can raise the count, which
      // costs only some capacity.
      conv.setLinesLeft(lines > done ? lines - done : 1);
      ok = conv.header(0, out, contentLength, haveCType);
    }
    if (!ok) {
      consumed = nextLine(buf, hend, pos);
      return SIP_PARSE_BAD_HEADERS;
    }
    pos += size_t(m);
    ++done;
  }

  // Body.
  const SipHeader* ctH = SipFindHeader(out, SIP_HDR_CONTENT_TYPE);
  const SipContentType* ct = ctH ? std::get_if<SipContentType>(&ctH->value) : nullptr;
  size_t bodyLen;
  if (contentLength > 0) {
    // hend is not above `len`, so the subtraction cannot wrap. `consumed` is still 0 here, which
    // lets the caller come back with the rest of the body.
    if (len - hend < size_t(contentLength)) return SIP_PARSE_SDP_SHORT;
    bodyLen = size_t(contentLength);
  } else if (contentLength < 0 && ct) {
    bodyLen = len - hend;  // no length: the rest of the datagram
    orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_DEBUG, "Content length is %ld\n", long(bodyLen));
  } else {
    // Reached with an explicit length of 0, or with neither length nor type. Bytes after the empty
    // line are then not consumed and remain for the next call.
    bodyLen = 0;
  }
  consumed = hend + bodyLen;
  // The copy starts at the start line, with skipped line breaks left out, so bodyOffset is an
  // index into out.raw.
  out.raw.assign(buf, consumed);
  out.bodyOffset = bodyLen ? hend : 0;
  out.bodyLength = bodyLen;
  if (bodyLen == 0) return SIP_PARSE_OK;
  const char* body = buf + hend;
  if (ct && is(ct->type, "application") && is(ct->subtype, "sdp")) {
    out.sdp.emplace();
    if (SdpParse(body, bodyLen, *out.sdp) != 0) {
      // A failed SDP leaves no half-read description behind. `consumed` already covers the whole
      // message, so the caller can go on with the next one.
      out.sdp.reset();
      return SIP_PARSE_BAD_SDP;
    }
    return SIP_PARSE_OK;
  }
  // Any subtype of text is taken here, not just text/plain.
  if (ct && is(ct->type, "text")) {
    out.textBody.emplace(body, bodyLen);
    return SIP_PARSE_OK;
  }
  out.otherBody.emplace();
  if (ct) {
    // Rebuilds the type in one string with its parameters, for example
    // "multipart/mixed;boundary=x". Values still have their quotes, so they can be put back as
    // they are. Without a Content-Type the string stays as constructed.
    out.otherBody->contentType = ct->type + "/" + ct->subtype;
    for (const auto& p : ct->params) out.otherBody->contentType += ";" + p.name + (p.value.empty() ? "" : "=" + p.value);
  }
  out.otherBody->text.assign(body, bodyLen);
  return SIP_PARSE_OK_OTHER_BODY;
}

// Parses a lone URI, sip and sips by the first rule and tel by the second; other schemes give -1.
// `out` is meaningful only when 0 is returned: it is reset as soon as a rule matches and may be
// half filled if the conversion then fails.
int SipParseUri(const char* text, size_t len, SipUri& out) {
  const SipRules& R = SipRules::get();
  abnf::Decoder dec(R.g);
  Tree tree;
  for (uint32_t r : {R.sipUri, R.telUri}) {
    tree.nodes.clear();
    if (dec.match(r, text, len, tree, true) >= 0) {
      Converter conv(R, tree);
      out = SipUri{};
      if (conv.uri(0, out)) return 0;
    }
  }
  return -1;
}

// Checks what a parsed message needs before it can be processed and reports the first problem
// found. Returns 0 when there is none, otherwise -1 with the text in `reason`, which may be null.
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
  orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_WARNING, "_CheckPacket() - %s\n", why);
  if (reason) *reason = why;
  return -1;
}
