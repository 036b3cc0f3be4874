/*
 * Looks up grammar rules by their text names once and keeps the results in fields, so that later
 * code can use a field instead of searching by name. One constructor does this for the SIP grammar
 * and one for the SDP grammar, and each get() hands out a single shared read-only table. The SIP
 * side also builds a reverse table that leads from a rule back to its header.
 */
#include <climits>

#include "abnf/sip_rules.h"

SipRules::SipRules() : g(SipGrammar()) {
  // The lookup needs g, which the initializer list has set before the body runs. The names are
  // plain strings, so the compiler can't catch one that differs from the grammar's spelling.
  auto r = [&](const char* n) { return g.rule(n); };
  requestLine = r("Request-Line");
  statusLine = r("Status-Line");
  verMajor = r("ver-major");
  verMinor = r("ver-minor");
  method = r("method");
  statusCode = r("status-code");
  reasonPhrase = r("reason-phrase");
  sipUri = r("SIP-URI");
  bareSipUri = r("bare-SIP-URI");
  uriScheme = r("uri-scheme");
  user = r("user");
  password = r("password");
  host = r("host");
  port = r("port");
  uriParam = r("uri-param");
  pname = r("pname");
  pvalue = r("pvalue");
  uriHeaders = r("uri-headers");
  telUri = r("tel-URI");
  bareTelUri = r("bare-tel-URI");
  telNumber = r("tel-number");
  absoluteUri = r("absoluteURI");
  bareAbsoluteUri = r("bare-absoluteURI");
  otherScheme = r("other-scheme");
  number = r("number");
  textValue = r("text-value");
  listToken = r("list-token");
  mediaRange = r("media-range");
  genericParam = r("generic-param");
  gpname = r("gpname");
  gpvalue = r("gpvalue");
  callid = r("callid");
  quotedDisplay = r("quoted-display");
  tokenDisplay = r("token-display");
  naValue = r("na-value");
  contactStar = r("contact-star");
  contactParam = r("contact-param");
  mType = r("m-type");
  mSubtype = r("m-subtype");
  sipDate = r("sip-date");
  raComment = r("ra-comment");
  timestampValue = r("timestamp-value");
  viaParm = r("via-parm");
  protocolName = r("protocol-name");
  protocolVersion = r("protocol-version");
  viaTransport = r("via-transport");
  warningValue = r("warning-value");
  warnCode = r("warn-code");
  warnAgent = r("warn-agent");
  warnText = r("warn-text");
  authScheme = r("auth-scheme");
  token68 = r("token68");
  headerName = r("header-name");
  messageHeader = r("message-header");
  hsep = r("hsep");
  lsep = r("lsep");
  for (int i = 0; i < SIP_HDR_COUNT; ++i) {
    auto id = SipHdrId(i);
    // The extension slot has no header name of its own to look up, so it takes the generic rule.
    header[i] = id == SIP_HDR_EXTENSION ? r("extension-header") : r(SipHeaderName(id));
    char c = SipHeaderCompact(id);
    // A compact letter 'v' looks up "sn-v"; a header without a compact letter gets UINT32_MAX,
    // which must not be used as an index.
    shortName[i] = c ? r((std::string("sn-") + c).c_str()) : UINT32_MAX;
  }
  // Sized by rule count, with -1 for a rule that is no header's. Filled after the loop above
  // because it reads header[].
  headerOfRule.assign(g.ruleCount(), -1);
  // If header[5] is 42, headerOfRule[42] becomes 5. The int8_t cast limits header ids to 127; were
  // two headers to share a rule, the higher id would win.
  for (int i = 0; i < SIP_HDR_COUNT; ++i) headerOfRule[header[i]] = int8_t(i);
}

const SipRules& SipRules::get() {
  // Built on the first call; the language makes concurrent first callers wait until the
  // constructor is done.
  static const SipRules rules;
  return rules;
}

SdpRules::SdpRules() : g(SdpGrammar()) {
  // These ids index the SDP grammar only; the same number in SipRules means an unrelated rule.
  auto r = [&](const char* n) { return g.rule(n); };
  session = r("session-description");
  oLine = r("o-line");
  oUser = r("o-user");
  oSess = r("o-sess");
  oVer = r("o-ver");
  addrtype = r("addrtype");
  address = r("address");
  sLine = r("s-line");
  sText = r("s-text");
  cLine = r("c-line");
  bLine = r("b-line");
  bwtype = r("bwtype");
  bwValue = r("bw-value");
  media = r("media");
  mediaType = r("media-type");
  mPort = r("m-port");
  mProto = r("m-proto");
  fmt = r("fmt");
  aRtpmap = r("a-rtpmap");
  pt = r("pt");
  encName = r("enc-name");
  clock = r("clock");
  channels = r("channels");
  aFmtp = r("a-fmtp");
  fmtpParams = r("fmtp-params");
  aPtime = r("a-ptime");
  numValue = r("num-value");
  aDirection = r("a-direction");
  direction = r("direction");
  aRtcp = r("a-rtcp");
  aInsideNat = r("a-inside-nat");
  insideAddr = r("inside-addr");
  aMaxprate = r("a-maxprate");
  t38Version = r("t38-version");
  t38Bitrate = r("t38-bitrate");
  t38Fillbit = r("t38-fillbit");
  t38Mmr = r("t38-mmr");
  t38Jbig = r("t38-jbig");
  t38Ratemgmt = r("t38-ratemgmt");
  t38Buffer = r("t38-buffer");
  t38Datagram = r("t38-datagram");
  t38Udpec = r("t38-udpec");
  t38Token = r("t38-token");
  aRtcpFb = r("a-rtcp-fb");
  fbPt = r("fb-pt");
  fbValue = r("fb-value");
}

const SdpRules& SdpRules::get() {
  static const SdpRules rules;
  return rules;
}
