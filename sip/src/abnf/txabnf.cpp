// Message record -> text: the record is turned into a tree of the SIP grammar's captured rules
// and the grammar engine writes it, checking every text it copies against its rule.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "abnf/sip_codec.h"
#include "abnf/sip_rules.h"
#include "platform/log.h"

namespace {

// Text of leaves that are not fields of the record (numbers, quoted strings): blocks that are
// kept from message to message, so that the texts neither move nor cost an allocation each.
class TextStore {
 public:
  // Everything handed out before is overwritten by later allocations, so a reset may come only
  // when no tree refers to the old texts any more; SipEncodePacket empties its tree just before
  // calling this.
  void reset() {
    if (blocks_.size() > 1) blocks_.resize(1);  // (a large message's blocks are not kept)
    used_ = 0;
  }
  char* alloc(size_t n) {
    // Only the last block is filled, so whatever is left in it is given up when a request does not
    // fit. With 4000 bytes used of 4096, a request for 200 opens a new block and counting restarts
    // at 0; a request for 5000 gets a block of exactly that size.
    if (blocks_.empty() || blocks_.back().size - used_ < n) {
      size_t size = std::max(kBlock, n);
      blocks_.push_back({std::make_unique<char[]>(size), size});
      used_ = 0;
    }
    char* p = blocks_.back().data.get() + used_;
    used_ += n;
    return p;
  }

 private:
  static constexpr size_t kBlock = 4096;
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size;
  };
  // The vector may reallocate as it grows, but that moves only the owning pointers: the character
  // arrays stay where they are, and the views into them stay valid.
  std::vector<Block> blocks_;
  size_t used_ = 0;  // in the last block
};

// Appends the nodes of one message or URI to the tree, parent first and children after it. Leaves
// refer to their text, so each text must outlive the encoding: it is a field of the record, a
// literal, or a copy in the store. Methods returning bool report a missing URI; the text itself is
// judged later, when the encoder runs.
class Builder {
 public:
  Builder(const SipRules& r, abnf::Tree& t, TextStore& store, bool shortNames)
      : R(r), t_(t), b_(t), short_(shortNames), store_(store) {}

  // Owned text for leaves that are not fields of the record.
  std::string_view keep(std::string_view s) {
    char* p = store_.alloc(s.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for a length of
    // 0.
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }
  std::string_view num(uint64_t v) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its
    // error code needs no check. The buffer dies on return, hence the copy into the store.
    char b[24];
    auto res = std::to_chars(b, b + sizeof b, v);
    return keep(std::string_view(b, size_t(res.ptr - b)));
  }

  // Starts a header: its rule, the compact name when asked for, the separator.
  uint32_t open(SipHdrId id) {
    uint32_t root = uint32_t(t_.nodes.size());
    b_.open(R.header[id]);
    // UINT32_MAX in the table marks a header that has no compact name; such a header gets no name
    // leaf even when short names are asked for.
    if (short_ && R.shortName[id] != UINT32_MAX) b_.leaf(R.shortName[id]);
    return root;
  }
  void hsep() { b_.leafTrusted(R.hsep, " "); }
  void close() { b_.close(); }
  void leaf(uint32_t rule, std::string_view text) { b_.leaf(rule, text); }
  void leaf(uint32_t rule) { b_.leaf(rule); }
  // For literals and for digits this code has produced itself, such as a port number or the SIP
  // version. Text that comes from outside belongs in leaf(), where its rule is applied.
  void fixed(uint32_t rule, std::string_view text) { b_.leafTrusted(rule, text); }

  // `name` is one of the codec's own parameter names unless `fromRecord`.
  void param(std::string_view name, std::string_view value, bool withValue = true, bool fromRecord = false) {
    b_.open(R.genericParam);
    if (fromRecord) b_.leaf(R.gpname, name);
    else b_.leafTrusted(R.gpname, name);
    // Without a value the parameter is a bare flag, as `hidden` or `early-only`. With `withValue`
    // left true, an empty value still adds a value leaf, and its rule then has to accept empty
    // text.
    if (withValue) b_.leaf(R.gpvalue, value);
    b_.close();
  }
  void params(const std::vector<SipParam>& ps) {
    // An empty value in the record stands for a parameter that has none, so it is written as a
    // flag.
    for (const auto& p : ps) param(p.name, p.value, !p.value.empty(), true);
  }
  void quotedParam(std::string_view name, const std::string& value) {
    param(name, quoted(value));
  }
  // Quotes, backslashes and control characters are escaped; CR and LF cannot be and make the
  // text fail its rule.
  static bool escaped(char c) {
    // Plain char may be signed; without the cast the bytes of UTF-8 text from 0x80 up would be
    // negative, pass the `< 0x20` test and be escaped one by one.
    auto u = static_cast<unsigned char>(c);
    return c == '"' || c == '\\' || (u < 0x20 && c != '\r' && c != '\n' && c != '\t') || u == 0x7F;
  }
  // Returns a string of its own for callers that build it into a longer text, as the Warning
  // header does. The input a"b becomes "a\"b" with the outer quotes included.
  static std::string quote(std::string_view s) {
    std::string q = "\"";
    for (char c : s) {
      if (escaped(c)) q += '\\';
      q += c;
    }
    q += '"';
    return q;
  }
  // The same, kept in the store.
  std::string_view quoted(std::string_view s) {
    // Sized for the worst case, where each character needs a backslash, plus the two quotes: 3
    // characters reserve 8 bytes. What is not used stays idle until the store is reset.
    char* q = store_.alloc(2 * s.size() + 2);
    size_t n = 0;
    q[n++] = '"';
    for (char c : s) {
      if (escaped(c)) q[n++] = '\\';
      q[n++] = c;
    }
    q[n++] = '"';
    return {q, n};
  }

  // Adds the URI as one node, or returns false and adds nothing when it is empty. `bare` picks the
  // rule without angle brackets and leaves out parameters and headers, so a caller must pass it
  // only for a URI that has none; nameAddr makes sure of that through uriHasParams.
  bool uri(const SipUri& u, bool bare) {
    if (u.empty()) return false;
    bool tel = u.scheme == "tel";
    // For a tel URI `user` holds the number and `telParams` the parameters; host, port and the
    // other SIP fields are not looked at.
    if (tel) {
      b_.open(bare ? R.bareTelUri : R.telUri);
      b_.leaf(R.telNumber, u.user);
      if (!bare)
        for (const auto& p : u.telParams) uriParam(p.name, p.value);
      b_.close();
      return true;
    }
    b_.open(bare ? R.bareSipUri : R.sipUri);
    b_.leaf(R.uriScheme, u.scheme);
    if (!u.user.empty()) {
      b_.leaf(R.user, u.user);
      // A password is written only together with a user, since it has no place in the URI without
      // one.
      if (!u.password.empty()) b_.leaf(R.password, u.password);
    }
    b_.leaf(R.host, u.host);
    if (u.port) b_.leafTrusted(R.port, num(u.port));
    if (!bare) {
      if (!u.transport.empty()) uriParam("transport", u.transport);
      if (!u.userParam.empty()) uriParam("user", u.userParam);
      if (!u.method.empty()) uriParam("method", u.method);
      // A negative ttl means it is not set, while 0 is a real value and is written. For the port
      // above it is 0 that means not set.
      if (u.ttl >= 0) uriParam("ttl", num(unsigned(u.ttl)));
      if (!u.maddr.empty()) uriParam("maddr", u.maddr);
      if (u.lr) uriParam("lr", {});
      if (!u.headers.empty()) b_.leaf(R.uriHeaders, u.headers);
    }
    b_.close();
    return true;
  }
  void uriParam(std::string_view name, std::string_view value) {
    b_.open(R.uriParam);
    b_.leaf(R.pname, name);
    // An empty value gives a name alone, which is how `lr` is written.
    if (!value.empty()) b_.leaf(R.pvalue, value);
    b_.close();
  }

  static bool uriHasParams(const SipUri& u) {
    // In a name-address, a semicolon after a URI without brackets starts a header parameter, not a
    // URI parameter. Any field added to uri() that is left out for bare URIs has to be tested here
    // too, or it would be dropped silently.
    return !u.transport.empty() || !u.userParam.empty() || !u.method.empty() || u.ttl >= 0 ||
           !u.maddr.empty() || u.lr || !u.headers.empty() || !u.telParams.empty();
  }

  // The content of a name-address (inside an na-value or contact-param node).
  bool nameAddr(const SipNameAddr& na) {
    // Brackets are forced when there is a display name or the URI has parameters, even if the
    // record does not ask for them. A Route URI with `lr` and `angle` false is thus written with
    // brackets, and `lr` stays part of the URI.
    bool angle = na.angle || !na.displayName.empty() || uriHasParams(na.uri);
    if (!na.displayName.empty()) {
      // The name goes out without quotes only if the record does not ask for them and the token
      // rule accepts the whole name. Anything else is quoted and escaped, so an unusual name does
      // not fail the message for want of quotes.
      bool token = !na.quoted && abnf::Decoder(R.g).matches(R.tokenDisplay, na.displayName);
      if (token) b_.leafTrusted(R.tokenDisplay, na.displayName);  // (just checked by its rule)
      else b_.leaf(R.quotedDisplay, quoted(na.displayName));
      b_.leafTrusted(R.lsep, " ");
    }
    // A false return leaves the display name's nodes in the tree. The caller has to drop them or
    // give up the message.
    if (!uri(na.uri, !angle)) return false;
    if (!na.tag.empty()) param("tag", na.tag);
    params(na.params);
    return true;
  }
  bool naValue(const SipNameAddr& na) {
    b_.open(R.naValue);
    bool ok = nameAddr(na);
    b_.close();
    return ok;
  }

 private:
  const SipRules& R;
  abnf::Tree& t_;
  // Writes to the same tree as `t_`, so indexes taken from the tree's size also count nodes that
  // buildMessage pushes by hand.
  abnf::TreeBuilder b_;
  bool short_;
  TextStore& store_;
};

// Working memory for encoding, reused so that a message does not start from empty containers.
// `text` serves only the overload that fills a caller's buffer.
struct EncodeState {
  abnf::Tree tree;
  std::vector<uint32_t> roots;
  std::string text;
  TextStore store;
  // One encoder per thread keeps its plans from message to message.
  abnf::Encoder enc{SipRules::get().g};
};
// One per thread, so encoding needs no lock. As it outlives each call, the tree, the roots and the
// store must be emptied before the next message is built.
thread_local EncodeState tlState;

// Both tables are indexed by the record's numeric values, so their order has to follow the
// enumerations. buildMessage checks the upper bounds before indexing, and reason 0 is not written
// at all.
const char* kSubStates[] = {"active", "pending", "terminated"};
const char* kSubReasons[] = {"", "deactivated", "probation", "rejected", "timeout", "giveup", "noresource"};

// Adds one header from the record's list. The type held in the value must fit the id: get_if gives
// null for any other type, and the function returns false before opening a node. From, To, CSeq,
// Via, Contact and Subscription-State have fields of their own in the message, so here they end in
// the default case.
bool encodeHeader(Builder& b, const SipRules& R, const SipHeader& h) {
  const auto* s = std::get_if<std::string>(&h.value);
  const auto* n = std::get_if<uint32_t>(&h.value);
  const auto* list = std::get_if<SipTokenList>(&h.value);
  switch (h.id) {
    case SIP_HDR_EXTENSION:
      if (!s) return false;
      b.open(SIP_HDR_EXTENSION);
      b.leaf(R.headerName, h.name);
      b.hsep();
      b.leaf(R.textValue, *s);
      break;
    // The value in the record is not read: the header is written as `en` with q=0.8 whatever it
    // holds.
    case SIP_HDR_ACCEPT_LANGUAGE:
      b.open(h.id);
      b.hsep();
      b.leaf(R.listToken, "en");
      b.param("q", "0.8");
      break;
    case SIP_HDR_ACCEPT_ENCODING:
      b.open(h.id);
      b.fixed(R.hsep, "  ");  // the separator and a single space as the value
      break;
    case SIP_HDR_ACCEPT:
    case SIP_HDR_ALLOW:
    case SIP_HDR_ALLOW_EVENTS:
    case SIP_HDR_REQUIRE:
    case SIP_HDR_SUPPORTED:
    case SIP_HDR_UNSUPPORTED:
    case SIP_HDR_PROXY_REQUIRE:
      if (!list) return false;
      b.open(h.id);
      b.hsep();
      // One leaf for each token. Unlike the name-address and Warning lists, an empty list is not
      // refused here.
      for (const auto& tok : *list) b.leaf(h.id == SIP_HDR_ACCEPT ? R.mediaRange : R.listToken, tok);
      break;
    case SIP_HDR_CALL_ID:
      if (!s) return false;
      b.open(h.id);
      b.hsep();
      b.leaf(R.callid, *s);
      break;
    case SIP_HDR_SIP_IF_MATCH:
    case SIP_HDR_SIP_ETAG:
      if (!s) return false;
      b.open(h.id);
      b.hsep();
      b.leaf(R.listToken, *s);
      break;
    case SIP_HDR_DATE:
    case SIP_HDR_SERVER:
    case SIP_HDR_USER_AGENT:
    case SIP_HDR_TIMESTAMP:
    case SIP_HDR_QUEST:
    case SIP_HDR_P_N_UATYPE:
      if (!s) return false;
      b.open(h.id);
      b.hsep();
      b.leaf(h.id == SIP_HDR_DATE ? R.sipDate : h.id == SIP_HDR_TIMESTAMP ? R.timestampValue : R.textValue, *s);
      break;
    case SIP_HDR_CONTENT_LENGTH:
    case SIP_HDR_EXPIRES:
    case SIP_HDR_MIN_EXPIRES:
    case SIP_HDR_MAX_FORWARDS:
    case SIP_HDR_RSEQ:
    case SIP_HDR_MIN_SE:
      if (!n) return false;
      b.open(h.id);
      b.hsep();
      b.fixed(R.number, b.num(*n));
      break;
    case SIP_HDR_CONTENT_TYPE: {
      const auto* ct = std::get_if<SipContentType>(&h.value);
      if (!ct) return false;
      b.open(h.id);
      b.hsep();
      b.leaf(R.mType, ct->type);
      b.leaf(R.mSubtype, ct->subtype);
      b.params(ct->params);
      break;
    }
    case SIP_HDR_EVENT: {
      const auto* ev = std::get_if<SipEvent>(&h.value);
      if (!ev) return false;
      b.open(h.id);
      b.hsep();
      b.leaf(R.listToken, ev->package);
      if (!ev->id.empty()) b.param("id", ev->id);
      b.params(ev->params);
      break;
    }
    case SIP_HDR_RECORD_ROUTE:
    case SIP_HDR_ROUTE:
    case SIP_HDR_ALSO:
    case SIP_HDR_REQUESTED_BY:
    case SIP_HDR_REFER_TO:
    case SIP_HDR_REFERRED_BY: {
      const auto* nas = std::get_if<SipNameAddrList>(&h.value);
      // A header without a single address has no meaning, so an empty list counts as a failure and
      // the header is left out.
      if (!nas || nas->empty()) return false;
      b.open(h.id);
      b.hsep();
      for (const auto& na : *nas)
        if (!b.naValue(na)) return false;
      break;
    }
    case SIP_HDR_RETRY_AFTER: {
      const auto* ra = std::get_if<SipRetryAfter>(&h.value);
      if (!ra) return false;
      b.open(h.id);
      b.hsep();
      b.fixed(R.number, b.num(ra->seconds));
      // The brackets and the space before them are part of the leaf's text: `in a meeting` becomes
      // ` (in a meeting)`. The joined string is a temporary, so the leaf has to point to a kept
      // copy.
      if (!ra->comment.empty()) b.leaf(R.raComment, b.keep(" (" + ra->comment + ")"));
      if (ra->duration >= 0) b.param("duration", b.num(unsigned(ra->duration)));
      break;
    }
    case SIP_HDR_SESSION_EXPIRES: {
      const auto* se = std::get_if<SipSessionExpires>(&h.value);
      if (!se) return false;
      b.open(h.id);
      b.hsep();
      b.fixed(R.number, b.num(se->seconds));
      // With any other refresher value the parameter is left out and only the interval is written.
      if (se->refresher == SIP_REFRESHER_UAC) b.param("refresher", "uac");
      if (se->refresher == SIP_REFRESHER_UAS) b.param("refresher", "uas");
      break;
    }
    case SIP_HDR_RACK: {
      const auto* ra = std::get_if<SipRAck>(&h.value);
      if (!ra) return false;
      b.open(h.id);
      b.hsep();
      // RSeq comes first and CSeq second, as in `776656 1 INVITE`. Both are plain numbers, so
      // swapping them would still satisfy the grammar and go unnoticed here.
      b.fixed(R.number, b.num(ra->rseq));
      b.fixed(R.number, b.num(ra->cseq));
      // A method name in the record wins over the numeric id here, while the CSeq header and the
      // request line prefer the id and use the name only for ids outside the table.
      b.leaf(R.method, ra->methodName.empty() && ra->method < SIP_METHOD_COUNT
                           ? std::string_view(SipMethodName(ra->method))
                           : std::string_view(ra->methodName));
      break;
    }
    case SIP_HDR_REPLACES: {
      const auto* rp = std::get_if<SipReplaces>(&h.value);
      if (!rp) return false;
      b.open(h.id);
      b.hsep();
      b.leaf(R.callid, rp->callId);
      if (!rp->toTag.empty()) b.param("to-tag", rp->toTag);
      if (!rp->fromTag.empty()) b.param("from-tag", rp->fromTag);
      if (rp->earlyOnly) b.param("early-only", {}, false);
      break;
    }
    case SIP_HDR_WARNING: {
      const auto* ws = std::get_if<SipWarningList>(&h.value);
      if (!ws || ws->empty()) return false;
      b.open(h.id);
      b.hsep();
      for (const auto& w : *ws) {
        // The whole warning is a single leaf, for example `399 host "Busy now"`. Only the text is
        // escaped; code and agent go in as they are, and the rule checks the result.
        b.leaf(R.warningValue, b.keep(std::to_string(w.code) + " " + w.agent + " " + Builder::quote(w.text)));
      }
      break;
    }
    case SIP_HDR_AUTHORIZATION:
    case SIP_HDR_PROXY_AUTHORIZATION:
    case SIP_HDR_WWW_AUTHENTICATE:
    case SIP_HDR_PROXY_AUTHENTICATE: {
      const auto* a = std::get_if<SipAuth>(&h.value);
      if (!a) return false;
      bool challenge = h.id == SIP_HDR_WWW_AUTHENTICATE || h.id == SIP_HDR_PROXY_AUTHENTICATE;
      b.open(h.id);
      b.hsep();
      b.leaf(R.authScheme, a->scheme);
      // Basic credentials are one token after the scheme, so the digest fields and the extra
      // parameters are skipped when it is present.
      if (!a->basic.empty()) {
        b.leaf(R.token68, a->basic);
        break;
      }
      if (!a->username.empty()) b.quotedParam("username", a->username);
      if (!a->realm.empty()) b.quotedParam("realm", a->realm);
      if (!a->domain.empty()) b.quotedParam("domain", a->domain);
      if (!a->nonce.empty()) b.quotedParam("nonce", a->nonce);
      if (!a->uri.empty()) b.quotedParam("uri", a->uri);
      if (!a->response.empty()) b.quotedParam("response", a->response);
      // Algorithm, stale, nc and the qop of credentials go without quotes, the other named fields
      // with them, following the syntax of digest authentication.
      if (!a->algorithm.empty()) b.param("algorithm", a->algorithm);
      if (!a->cnonce.empty()) b.quotedParam("cnonce", a->cnonce);
      if (!a->opaque.empty()) b.quotedParam("opaque", a->opaque);
      // A negative value means the parameter is absent, 0 gives `false` and anything above gives
      // `true`.
      if (a->stale >= 0) b.param("stale", a->stale ? "true" : "false");
      if (!a->qop.empty()) {
        // A challenge offers all its qop values in one quoted list, so `auth` and `auth-int`
        // become "auth,auth-int". Credentials name the one that was chosen, so only the first is
        // written, unquoted.
        if (challenge) {
          std::string q;
          for (const auto& v : a->qop) q += (q.empty() ? "" : ",") + v;
          b.quotedParam("qop", q);
        } else {
          b.param("qop", a->qop.front());
        }
      }
      if (!a->nc.empty()) b.param("nc", a->nc);
      b.params(a->params);
      break;
    }
    default: return false;
  }
  b.close();
  return true;
}

// Builds the whole message without writing any text: the start line and each header become a
// separate root, and the encoder later writes them in the order of `roots`. The body is returned
// apart, because its size has to be known for Content-Length. False means that the message cannot
// be sent at all.
bool buildMessage(Builder& b, const SipRules& R, const SipMessage& m, std::vector<uint32_t>& roots,
                  abnf::Tree& tree, std::string& body, std::string& contentType) {
  // Records the index that the next node will get, so it must be called before that node is added.
  auto root = [&] { roots.push_back(uint32_t(tree.nodes.size())); };
  // Start line.
  root();
  if (m.isRequest()) {
    uint8_t method = m.method();
    std::string_view name = method < SIP_METHOD_COUNT ? std::string_view(SipMethodName(method))
                                                      : std::string_view(m.methodName);
    // Start lines are not in the header table that open() uses, so the node is pushed by hand with
    // an end of 0, which is set once the children are in. It is reached by index, since growing
    // the vector may move the nodes.
    tree.nodes.push_back({R.requestLine, 0, nullptr, 0});
    b.leaf(R.method, name);
    if (!b.uri(m.requestUri, false)) return false;
    b.fixed(R.verMajor, "2");
    b.fixed(R.verMinor, "0");
    tree.nodes[roots.back()].end = uint32_t(tree.nodes.size());
  } else {
    unsigned status = m.statusCode ? m.statusCode : SipCodeToStatus(m.code);
    // This range also keeps the digits below valid: 486 gives '4', '8' and '6', and there are
    // always exactly three.
    if (status < 100 || status > 699) return false;
    const char* phrase = SipStatusPhrase(status);
    // The record's own phrase comes first, then the standard one. If neither exists the reason is
    // empty, and the null pointer does not reach the view.
    std::string_view reason = !m.reasonPhrase.empty() || !phrase ? std::string_view(m.reasonPhrase)
                                                                 : std::string_view(phrase);
    const char digits[] = {char('0' + status / 100), char('0' + status / 10 % 10), char('0' + status % 10)};
    tree.nodes.push_back({R.statusLine, 0, nullptr, 0});
    b.fixed(R.verMajor, "2");
    b.fixed(R.verMinor, "0");
    b.fixed(R.statusCode, b.keep(std::string_view(digits, 3)));
    b.leaf(R.reasonPhrase, reason);
    tree.nodes[roots.back()].end = uint32_t(tree.nodes.size());
  }

  if (!m.callId.empty()) {
    root();
    b.open(SIP_HDR_CALL_ID);
    b.hsep();
    b.leaf(R.callid, m.callId);
    b.close();
  }
  // From in the first round, To in the second. A missing one is skipped, but one that is present
  // with an empty URI fails the message.
  for (int k = 0; k < 2; ++k) {
    const auto& na = k == 0 ? m.from : m.to;
    if (!na) continue;
    root();
    b.open(k == 0 ? SIP_HDR_FROM : SIP_HDR_TO);
    b.hsep();
    if (!b.naValue(*na)) return false;
    b.close();
  }
  if (m.cseq) {
    root();
    b.open(SIP_HDR_CSEQ);
    b.hsep();
    b.fixed(R.number, b.num(m.cseq->seq));
    std::string_view name = m.cseq->method < SIP_METHOD_COUNT ? std::string_view(SipMethodName(m.cseq->method))
                                                              : std::string_view(m.cseq->methodName);
    b.leaf(R.method, name);
    b.close();
  }
  // Each entry becomes a header of its own, in the record's order, which responses depend on to
  // find their way back hop by hop.
  for (const auto& v : m.via) {
    root();
    b.open(SIP_HDR_VIA);
    b.hsep();
    tree.nodes.push_back({R.viaParm, 0, nullptr, 0});
    uint32_t vp = uint32_t(tree.nodes.size() - 1);
    size_t slash = v.protocol.find('/');
    std::string_view proto(v.protocol);
    // "SIP/2.0" splits into "SIP" and "2.0". Without a slash the whole text is the name and the
    // version falls back to 2.0.
    b.leaf(R.protocolName, proto.substr(0, slash));
    b.leaf(R.protocolVersion, slash == std::string::npos ? std::string_view("2.0") : proto.substr(slash + 1));
    b.leaf(R.viaTransport, v.transport);
    b.leaf(R.host, v.host);
    if (v.port) b.fixed(R.port, b.num(v.port));
    if (!v.branch.empty()) b.param("branch", v.branch);
    if (!v.received.empty()) b.param("received", v.received);
    // `rport` alone asks the receiver to fill in the source port; with a known value it carries
    // that port.
    if (v.rport) {
      if (v.rportValue >= 0) b.param("rport", b.num(unsigned(v.rportValue)));
      else b.param("rport", {}, false);
    }
    if (!v.maddr.empty()) b.param("maddr", v.maddr);
    if (v.ttl >= 0) b.param("ttl", b.num(unsigned(v.ttl)));
    if (v.hidden) b.param("hidden", {}, false);
    b.params(v.params);
    tree.nodes[vp].end = uint32_t(tree.nodes.size());
    b.close();
  }
  if (!m.contact.empty()) {
    root();
    b.open(SIP_HDR_CONTACT);
    b.hsep();
    // All contacts share one header, each in a node of its own so that its q and expires stay with
    // its address.
    for (const auto& c : m.contact) {
      if (c.star) {
        b.leaf(R.contactStar);
        continue;
      }
      tree.nodes.push_back({R.contactParam, 0, nullptr, 0});
      uint32_t cp = uint32_t(tree.nodes.size() - 1);
      if (!b.nameAddr(c.addr)) return false;
      if (!c.q.empty()) b.param("q", c.q);
      if (c.expires >= 0) b.param("expires", b.num(unsigned(c.expires)));
      tree.nodes[cp].end = uint32_t(tree.nodes.size());
    }
    b.close();
  }
  if (m.subscriptionState) {
    const auto& ss = *m.subscriptionState;
    // Must come before the table lookups below, which would otherwise read past the end for an
    // unknown value.
    if (ss.state > SIP_SUBSTATE_TERMINATED || ss.reason > SIP_SUBREASON_NORESOURCE) return false;
    root();
    b.open(SIP_HDR_SUBSCRIPTION_STATE);
    b.hsep();
    b.leaf(R.listToken, kSubStates[ss.state]);
    if (ss.reason) b.param("reason", kSubReasons[ss.reason]);
    if (ss.expires >= 0) b.param("expires", b.num(unsigned(ss.expires)));
    if (ss.retryAfter >= 0) b.param("retry-after", b.num(unsigned(ss.retryAfter)));
    b.close();
  }

  // Body and its type.
  const SipHeader* listCType = SipFindHeader(m, SIP_HDR_CONTENT_TYPE);
  contentType.clear();
  body.clear();
  bool ownCType = false;  // the list's Content-Type is written in its place
  // The first body present wins, in the order SDP, text, other. `contentType` is set when the type
  // has to be added after the list; `ownCType` when the list's own header is to stand. At most one
  // of the two applies, so the message does not get a second type from here.
  if (m.sdp) {
    if (SdpEncode(*m.sdp, body) != 0) return false;
    contentType = "application/sdp";
  } else if (m.textBody) {
    body = *m.textBody;
    if (listCType) ownCType = true;
    else contentType = "text/plain";
  } else if (m.otherBody) {
    body = m.otherBody->text;
    contentType = m.otherBody->contentType;
  } else if (listCType) {
    ownCType = true;
  }

  for (const auto& h : m.headers) {
    if (h.id == SIP_HDR_CONTENT_LENGTH) continue;  // always computed
    if (h.id == SIP_HDR_CONTENT_TYPE && !ownCType) continue;
    if (h.id >= SIP_HDR_COUNT) {
      orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_WARNING, "not defined header id in SipEncodePacket()=%d\n", int(h.id));
      continue;
    }
    // If the header cannot be built, the tree is cut back to this size and its root is removed, so
    // the message goes out without it. A text that fails its rule is different: that shows only
    // during encoding and fails the whole message.
    size_t mark = tree.nodes.size();
    root();
    if (!encodeHeader(b, R, h)) {
      orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_WARNING, "not defined header id in SipEncodePacket()=%d\n", int(h.id));
      tree.nodes.resize(mark);
      roots.pop_back();
    }
  }
  if (!contentType.empty()) {
    // "type/subtype[;params]" is checked by the Content-Type rule itself.
    size_t slash = contentType.find('/');
    if (slash == std::string::npos) return false;
    size_t semi = contentType.find(';', slash);
    std::string_view ct(contentType);
    root();
    b.open(SIP_HDR_CONTENT_TYPE);
    b.hsep();
    b.leaf(R.mType, ct.substr(0, slash));
    // In "multipart/mixed;boundary=x" the slash is at 9 and the semicolon at 15, so the subtype is
    // the 5 characters from 10, "mixed". Without a semicolon it runs to the end.
    b.leaf(R.mSubtype, ct.substr(slash + 1, semi == std::string::npos ? std::string::npos : semi - slash - 1));
    while (semi != std::string::npos) {
      size_t next = contentType.find(';', semi + 1);
      std::string_view p = ct.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1);
      // Split at the first equals sign, so later ones stay in the value.
      size_t eq = p.find('=');
      if (eq == std::string::npos) b.param(p, {}, false);
      else b.param(p.substr(0, eq), p.substr(eq + 1));
      semi = next;
    }
    b.close();
  }
  // Written for each message, with 0 when there is no body. The count is in bytes, which is what a
  // stream receiver needs to find the end of the message.
  root();
  b.open(SIP_HDR_CONTENT_LENGTH);
  b.hsep();
  b.fixed(R.number, b.num(body.size()));
  b.close();
  return true;
}

}  // namespace

// Returns 0 with the complete message in `out`, or -1 with `out` empty, so a half-written message
// is not left behind.
int SipEncodePacket(const SipEncodeOptions& opts, const SipMessage& msg, std::string& out) {
  out.clear();
  const SipRules& R = SipRules::get();
  EncodeState& st = tlState;
  st.tree.nodes.clear();
  st.roots.clear();
  st.store.reset();
  Builder b(R, st.tree, st.store, opts.shortNames);
  std::string body, contentType;
  if (!buildMessage(b, R, msg, st.roots, st.tree, body, contentType)) return -1;
  abnf::Encoder& enc = st.enc;
  for (size_t k = 0; k < st.roots.size(); ++k) {
    // Each root is appended to `out`. This is where texts are checked, so one field with a
    // character its rule forbids makes the whole call fail.
    if (!enc.encode(st.tree, st.roots[k], out)) {
      out.clear();
      return -1;
    }
    if (k > 0) out += "\r\n";  // the start line rules end with their own CRLF
  }
  // The last header already has its line end, so this one forms the empty line before the body.
  out += "\r\n";
  out += body;
  return 0;
}

// `len` is the size of the buffer on entry and the text length without the terminator on return. A
// message of 500 bytes needs a buffer of 501. On failure `len` is 0 and the buffer is left as it
// was.
int SipEncodePacket(const SipEncodeOptions& opts, const SipMessage& msg, char* out, size_t& len) {
  std::string& text = tlState.text;
  if (SipEncodePacket(opts, msg, text) != 0 || text.size() + 1 > len) {
    len = 0;
    return -1;
  }
  std::memcpy(out, text.data(), text.size() + 1);
  len = text.size();
  return 0;
}

// Uses a tree and store of its own, so the thread's message state is left alone and only its
// encoder is shared. The URI is the first node, hence root 0. An empty URI and one that fails its
// rules both give an empty string.
std::string SipUriToString(const SipUri& uri) {
  const SipRules& R = SipRules::get();
  abnf::Tree tree;
  TextStore store;
  Builder b(R, tree, store, false);
  std::string out;
  if (!b.uri(uri, false)) return out;
  if (!tlState.enc.encode(tree, 0, out)) out.clear();
  return out;
}

// Copies the whole record, then removes headers whose id lies outside the table, logging each one.
void SipCopyPkt(SipMessage& dst, const SipMessage& src) {
  dst = src;
  std::erase_if(dst.headers, [](const SipHeader& h) {
    if (h.id < SIP_HDR_COUNT) return false;
    orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_WARNING, "not defined header id in _SipCopyPkt()=%d\n", int(h.id));
    return true;
  });
}
