// SDP text <-> session description record through the SDP grammar.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>

#include "sip/sdp_records.h"
#include "abnf/sip_rules.h"

namespace {

using abnf::Tree;

// Converts SDP text into an SdpSession and back, with a grammar tree as the middle form in both
// directions. The tree is a flat array in which a node's children follow it and its end index
// points past its last descendant, so the walks jump from sibling to sibling. Parsing matches the
// text, then copies values from the nodes into the record, while encoding opens and closes nodes
// in grammar order and lets the encoder write them out. Both use the same per-thread tree and
// clear it first, so no view into it may be kept across calls.
inline unsigned char lowerAscii(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
}

// Case-insensitive compare with a literal; inlined, so a text of another length costs one
// comparison.
template <size_t N>
inline bool is(std::string_view a, const char (&lit)[N]) {
  // N counts the literal's terminating zero, so "AS" has N = 3 and matches only texts of length 2.
  if (a.size() != N - 1) return false;
  for (size_t i = 0; i + 1 < N; ++i) {
    // A letter matches either case (setting bit 5 maps A-Z onto a-z and nothing else into
    // a-z); any other character only itself.
    unsigned char l = lowerAscii(lit[i]);
    bool letter = l >= 'a' && l <= 'z';
    // Bit 5 is forced only for letters. Without that test the control byte 0x0F would become 0x2F
    // and pass for the '/' in "RTP/AVP".
    if ((letter ? (static_cast<unsigned char>(a[i]) | 0x20) : static_cast<unsigned char>(a[i])) != l) return false;
  }
  return true;
}

// Decimal text -> number not above `max` (at most 2^32 - 1, so that v * 10 + digit cannot wrap
// before it is compared).
template <typename T>
inline bool num(std::string_view s, uint32_t max, T& out) {
  uint64_t v = 0;
  // Leading zeros are accepted, but only up to 20 characters in all; an empty text is a failure,
  // not zero.
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
    // Checking after each digit keeps v small: "256" with max 255 goes 2, 25, 256 and stops there.
    if (v > max) return false;
  }
  // `out` is written only on success, and the cast loses nothing as long as `max` fits T, which
  // callers must ensure (255 for a uint8_t, 65535 for a port).
  out = T(v);
  return true;
}

// Whether an rtcp-fb value asks for key frame requests: "nack pli" or "ccm fir" (extra
// parameters after them allowed), names without case.
bool keyFrameFeedback(std::string_view v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // "ccm fir x" splits into "ccm" and "fir", and the rest is dropped below. A lone "nack" has no
  // second word and is not a key frame request.
  const size_t second = v.find(' ');
  if (second == std::string_view::npos) return false;
  const std::string_view type = v.substr(0, second);
  std::string_view param = v.substr(second + 1);
  while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
  param = param.substr(0, param.find(' '));
  return (is(type, "nack") && is(param, "pli")) || (is(type, "ccm") && is(param, "fir"));
}

// Integer part of "20" or "20.5", saturated at `max`.
uint64_t intPart(std::string_view s, uint64_t max) {
  // Unlike num() this cannot fail: an empty text gives 0, "20.5" stops at the dot with 20, and
  // "300" with max 255 gives 255.
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + uint64_t(c - '0');
    if (v > max) return max;
  }
  return v;
}

// SdpMediaTypeName indexes this table by media type number, so its order has to follow the
// SDP_MEDIA_* values.
const char* const kMediaTypes[] = {"audio", "video", "text", "image", "data", "application", "message"};

// Media type number of a name (any case), or -1.
int mediaTypeOf(std::string_view t) {
  // Choosing by length first leaves at most three comparisons for a name.
  switch (t.size()) {
    case 4:
      if (is(t, "text")) return SDP_MEDIA_TEXT;
      if (is(t, "data")) return SDP_MEDIA_DATA;
      return -1;
    case 5:
      if (is(t, "audio")) return SDP_MEDIA_AUDIO;
      if (is(t, "video")) return SDP_MEDIA_VIDEO;
      if (is(t, "image")) return SDP_MEDIA_IMAGE;
      return -1;
    case 7: return is(t, "message") ? SDP_MEDIA_MESSAGE : -1;
    case 11: return is(t, "application") ? SDP_MEDIA_APPLICATION : -1;
    default: return -1;
  }
}

// Name and clock rate that a payload gets when it is listed on the m-line, before an rtpmap line
// may replace them.
struct StaticPt {
  const char* name;
  uint32_t clock;
};

// Encoding of a static payload type that the stack knows, or nullptr.
const StaticPt* staticPt(uint8_t pt) {
  // The entries are static because the caller receives a pointer to them. G722 has an 8000 Hz RTP
  // clock although the codec samples at 16 kHz.
  static const StaticPt kPcmu{"PCMU", 8000}, kGsm{"GSM", 8000}, kG723{"G723", 8000}, kPcma{"PCMA", 8000},
      kG722{"G722", 8000}, kCn{"CN", 8000}, kG728{"G728", 8000}, kG729{"G729", 8000}, kH261{"H261", 90000},
      kH263{"H263", 90000};
  switch (pt) {
    case 0: return &kPcmu;
    case 3: return &kGsm;
    case 4: return &kG723;
    case 8: return &kPcma;
    case 9: return &kG722;
    case 13: return &kCn;
    case 15: return &kG728;
    case 18: return &kG729;
    case 31: return &kH261;
    case 34: return &kH263;
    default: return nullptr;
  }
}

// What a captured SDP rule means to the conversion (one table read per tree node).
enum Kind : uint8_t {
  // Value of captured rules that the conversion does not act on, such as fb-pt; the walks pass
  // over them in their default branches.
  K_OTHER,
  K_O_LINE,
  K_O_USER,
  K_O_SESS,
  K_O_VER,
  K_ADDRTYPE,
  K_ADDRESS,
  K_S_LINE,
  K_S_TEXT,
  K_C_LINE,
  K_B_LINE,
  K_BWTYPE,
  K_BW_VALUE,
  K_MEDIA,
  K_MEDIA_TYPE,
  K_M_PORT,
  K_M_PROTO,
  K_FMT,
  K_A_RTPMAP,
  K_PT,
  K_ENC_NAME,
  K_CLOCK,
  K_CHANNELS,
  K_A_FMTP,
  K_FMTP_PARAMS,
  K_A_PTIME,
  K_NUM_VALUE,
  K_A_DIRECTION,
  K_DIRECTION,
  K_A_RTCP,
  K_A_INSIDE_NAT,
  K_INSIDE_ADDR,
  K_A_MAXPRATE,
  K_T38_VERSION,
  K_T38_BITRATE,
  K_T38_FILLBIT,
  K_T38_MMR,
  K_T38_JBIG,
  K_T38_RATEMGMT,
  K_T38_BUFFER,
  K_T38_DATAGRAM,
  K_T38_UDPEC,
  K_T38_TOKEN,
  K_A_RTCP_FB,
  K_FB_VALUE,
};

// Rule numbers are known only at run time and cannot be case labels, so this table turns each one
// into a Kind that a switch can use. It has one entry per grammar rule, so a node's rule number
// can index it directly.
struct KindTable {
  std::vector<uint8_t> kind;
  explicit KindTable(const SdpRules& R) : kind(R.g.ruleCount(), K_OTHER) {
    const std::pair<uint32_t, Kind> map[] = {
        {R.oLine, K_O_LINE},         {R.oUser, K_O_USER},           {R.oSess, K_O_SESS},
        {R.oVer, K_O_VER},           {R.addrtype, K_ADDRTYPE},      {R.address, K_ADDRESS},
        {R.sLine, K_S_LINE},         {R.sText, K_S_TEXT},           {R.cLine, K_C_LINE},
        {R.bLine, K_B_LINE},         {R.bwtype, K_BWTYPE},          {R.bwValue, K_BW_VALUE},
        {R.media, K_MEDIA},          {R.mediaType, K_MEDIA_TYPE},   {R.mPort, K_M_PORT},
        {R.mProto, K_M_PROTO},       {R.fmt, K_FMT},                {R.aRtpmap, K_A_RTPMAP},
        {R.pt, K_PT},                {R.encName, K_ENC_NAME},       {R.clock, K_CLOCK},
        {R.channels, K_CHANNELS},    {R.aFmtp, K_A_FMTP},           {R.fmtpParams, K_FMTP_PARAMS},
        {R.aPtime, K_A_PTIME},       {R.numValue, K_NUM_VALUE},     {R.aDirection, K_A_DIRECTION},
        {R.direction, K_DIRECTION},  {R.aRtcp, K_A_RTCP},           {R.aInsideNat, K_A_INSIDE_NAT},
        {R.insideAddr, K_INSIDE_ADDR}, {R.aMaxprate, K_A_MAXPRATE}, {R.t38Version, K_T38_VERSION},
        {R.t38Bitrate, K_T38_BITRATE}, {R.t38Fillbit, K_T38_FILLBIT}, {R.t38Mmr, K_T38_MMR},
        {R.t38Jbig, K_T38_JBIG},     {R.t38Ratemgmt, K_T38_RATEMGMT}, {R.t38Buffer, K_T38_BUFFER},
        {R.t38Datagram, K_T38_DATAGRAM}, {R.t38Udpec, K_T38_UDPEC}, {R.t38Token, K_T38_TOKEN},
        {R.aRtcpFb, K_A_RTCP_FB},    {R.fbValue, K_FB_VALUE},
    };
    // A rule left out of the map stays K_OTHER and is ignored without an error, so a newly read
    // attribute needs an enum value, a map entry and a case in the walk.
    for (const auto& [rule, k] : map) kind[rule] = k;
  }
};

const uint8_t* kindsOf(const SdpRules& R) {
  // The table is built from the R of the first call and later arguments are not looked at, so
  // callers have to pass the same rules each time.
  static const KindTable t(R);
  return t.kind.data();
}

// A reader over a finished tree. It owns neither pointer, so the node array must not grow or be
// cleared while a Conv is in use.
struct Conv {
  const Tree::Node* n;
  const uint8_t* kinds;

  std::string_view text(uint32_t i) const { return {n[i].text ? n[i].text : "", n[i].len}; }
  uint8_t kind(uint32_t i) const { return kinds[n[i].rule]; }
  uint32_t end(uint32_t i) const { return n[i].end; }
  // First child of a kind, or UINT32_MAX.
  uint32_t child(uint32_t i, uint8_t k) const {
    // Only direct children are visited. If node 5 ends at 9 and its child 6 ends at 8, the walk
    // looks at 6 and 8 but not at 7, so the port inside an rtcp attribute is not taken for the
    // port of the m-line.
    for (uint32_t c = i + 1, e = end(i); c < e; c = end(c))
      if (kind(c) == k) return c;
    return UINT32_MAX;
  }
  // A missing child gives an empty view, which num() rejects and intPart() reads as 0; the choice
  // between them decides whether absence is an error.
  std::string_view childText(uint32_t i, uint8_t k) const {
    uint32_t c = child(i, k);
    return c == UINT32_MAX ? std::string_view() : text(c);
  }
  static void assign(std::string& s, std::string_view v) { s.assign(v.data(), v.size()); }

  // Returns the first entry with that number, so when a format is listed twice only the first gets
  // the rtpmap and fmtp data. The pointer holds until `payloads` grows, which no longer happens
  // once the attribute lines are reached.
  SdpPayload* payload(SdpMedia& m, std::string_view ptText) const {
    uint8_t pt;
    if (!num(ptText, 255, pt)) return nullptr;
    for (auto& p : m.payloads)
      if (p.payloadType == pt) return &p;
    return nullptr;
  }

  // An unknown word leaves `out` as it was, so the direction set earlier stays in force.
  static bool direction(std::string_view d, uint8_t& out) {
    if (is(d, "sendrecv")) out = SDP_DIR_SENDRECV;
    else if (is(d, "sendonly")) out = SDP_DIR_SENDONLY;
    else if (is(d, "recvonly")) out = SDP_DIR_RECVONLY;
    else if (is(d, "inactive")) out = SDP_DIR_INACTIVE;
    else return false;
    return true;
  }

  // A t38 flag attribute: set unless its value is "0".
  bool flag(uint32_t c) const {
    uint32_t v = child(c, K_NUM_VALUE);
    // The bare attribute and ":1" both mean set. The text is compared as it stands, so only the
    // exact "0" clears the flag.
    return v == UINT32_MAX || text(v) != "0";
  }

  // media node -> `m` (fresh).
  bool media(uint32_t i, SdpMedia& m, uint8_t sessionDir) const {
    // The session's direction is the default; a direction line of this media replaces it in the
    // second walk.
    m.direction = sessionDir;
    // The m-line's fields come first; count the formats on the way.
    uint32_t typeNode = UINT32_MAX, portNode = UINT32_MAX, protoNode = UINT32_MAX;
    size_t formats = 0;
    // This first walk settles the transport before formats are read, because the K_FMT case needs
    // it to judge a format that is not a number.
    for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
      switch (kind(c)) {
        case K_MEDIA_TYPE:
          if (typeNode == UINT32_MAX) typeNode = c;
          break;
        case K_M_PORT:
          if (portNode == UINT32_MAX) portNode = c;
          break;
        case K_M_PROTO:
          if (protoNode == UINT32_MAX) protoNode = c;
          break;
        case K_FMT: ++formats; break;
        default: break;
      }
    }
    auto nodeText = [&](uint32_t c) { return c == UINT32_MAX ? std::string_view() : text(c); };
    int type = mediaTypeOf(nodeText(typeNode));
    // An unknown media type or a port above 65535 makes the whole body fail, not just this media.
    // Port 0 is accepted.
    if (type < 0 || !num(nodeText(portNode), 65535, m.port)) return false;
    m.mediaType = uint8_t(type);
    // RTCP defaults to the next port, 4001 for 4000, until an rtcp attribute overrides it. Port
    // 65535 wraps to 0, which the encoder treats as no RTCP port.
    m.rtcpPort = m.port ? uint16_t(m.port + 1) : 0;
    auto proto = nodeText(protoNode);
    if (is(proto, "RTP/AVP")) m.transport = SDP_TRANSPORT_RTP_AVP;
    else if (is(proto, "udptl")) m.transport = SDP_TRANSPORT_UDPTL;
    else if (is(proto, "udp")) m.transport = SDP_TRANSPORT_UDP;
    else if (is(proto, "tcp")) m.transport = SDP_TRANSPORT_TCP;
    else {
      // The text is kept for transports without a number of their own, such as RTP/SAVP, so that
      // SdpTransportName can write it back.
      m.transport = SDP_TRANSPORT_OTHER;
      assign(m.transportText, proto);
    }
    m.payloads.reserve(std::min<size_t>(formats, 255));
    uint32_t tias = 0, as = 0;
    bool haveTias = false;
    for (uint32_t c = i + 1, e = end(i); c < e; c = end(c)) {
      switch (kind(c)) {
        case K_FMT: {
          uint8_t pt;
          if (!num(text(c), 255, pt)) {
            // t38 and other formats of non-RTP transports are not payload types.
            if (m.transport == SDP_TRANSPORT_RTP_AVP) return false;
            break;
          }
          // A 256th numeric format fails the body. Duplicates count too, as each one gets its own
          // entry.
          if (m.payloads.size() >= 255) return false;
          SdpPayload& p = m.payloads.emplace_back();
          p.payloadType = pt;
          // Static types get their name here because they may come without an rtpmap line; other
          // numbers stay unnamed unless one follows.
          if (const StaticPt* s = staticPt(pt)) {
            p.encodingName = s->name;
            p.clockRate = s->clock;
          }
          break;
        }
        case K_C_LINE:
          // With several connection lines the last one wins.
          assign(m.addrType, childText(c, K_ADDRTYPE));
          assign(m.address, childText(c, K_ADDRESS));
          break;
        case K_B_LINE: {
          uint32_t v;
          // The value is checked before the type, so a number above 2^32 - 1 fails the body even
          // for a bandwidth type that is otherwise ignored.
          if (!num(childText(c, K_BW_VALUE), 0xFFFFFFFFu, v)) return false;
          auto bt = childText(c, K_BWTYPE);
          // TIAS and AS are kept apart until the walk ends, since they can come in either order.
          if (is(bt, "TIAS")) {
            tias = v;
            haveTias = true;
          } else if (is(bt, "AS")) {
            as = v;
          }
          break;
        }
        case K_A_RTPMAP: {
          SdpPayload* p = payload(m, childText(c, K_PT));
          // An rtpmap for a payload that the m-line does not list is skipped, and its clock is not
          // checked.
          if (!p) break;
          assign(p->encodingName, childText(c, K_ENC_NAME));
          if (!num(childText(c, K_CLOCK), 0xFFFFFFFFu, p->clockRate)) return false;
          auto ch = childText(c, K_CHANNELS);
          // The channel count is optional: "PCMU/8000" gives 1 and "opus/48000/2" gives 2.
          p->channels = 1;
          if (!ch.empty() && !num(ch, 255, p->channels)) return false;
          break;
        }
        case K_A_FMTP:
          if (SdpPayload* p = payload(m, childText(c, K_PT))) assign(p->fmtp, childText(c, K_FMTP_PARAMS));
          break;
        // The field holds one byte, so the fraction is cut and larger values stop at 255.
        case K_A_PTIME: m.ptime = uint8_t(intPart(childText(c, K_NUM_VALUE), 255)); break;
        case K_A_DIRECTION: direction(childText(c, K_DIRECTION), m.direction); break;
        case K_A_RTCP:
          // Replaces the port + 1 default. The address part is optional, and without it
          // rtcpAddress becomes empty.
          if (!num(childText(c, K_M_PORT), 65535, m.rtcpPort)) return false;
          assign(m.rtcpAddress, childText(c, K_ADDRESS));
          break;
        case K_A_INSIDE_NAT:
          assign(m.insideAddress, childText(c, K_INSIDE_ADDR));
          if (!num(childText(c, K_M_PORT), 65535, m.insidePort)) return false;
          break;
        case K_A_MAXPRATE: m.maxprate = uint32_t(intPart(childText(c, K_NUM_VALUE), 0xFFFFFFFFu)); break;
        case K_A_RTCP_FB:
          // Any payload's picture loss indication or full intra request: the peer takes key
          // frame requests.
          if (keyFrameFeedback(childText(c, K_FB_VALUE))) m.keyFrameFeedback = true;
          break;
        case K_T38_VERSION:
          m.t38.faxVersion = uint16_t(intPart(childText(c, K_NUM_VALUE), 0xFFFF));
          // Version 0 is a real value, so presence needs its own flag; for the bit rate and the
          // buffer sizes 0 stands for absent.
          m.t38.hasFaxVersion = true;
          break;
        case K_T38_BITRATE: m.t38.maxBitRate = uint32_t(intPart(childText(c, K_NUM_VALUE), 0xFFFFFFFFu)); break;
        case K_T38_FILLBIT: m.t38.fillBitRemoval = flag(c); break;
        case K_T38_MMR: m.t38.transcodingMMR = flag(c); break;
        case K_T38_JBIG: m.t38.transcodingJBIG = flag(c); break;
        case K_T38_RATEMGMT: assign(m.t38.rateManagement, childText(c, K_T38_TOKEN)); break;
        case K_T38_BUFFER: m.t38.maxBuffer = uint32_t(intPart(childText(c, K_NUM_VALUE), 0xFFFFFFFFu)); break;
        case K_T38_DATAGRAM: m.t38.maxDatagram = uint32_t(intPart(childText(c, K_NUM_VALUE), 0xFFFFFFFFu)); break;
        case K_T38_UDPEC: assign(m.t38.udpEc, childText(c, K_T38_TOKEN)); break;
        default: break;
      }
    }
    // AS counts kilobits and TIAS bits per second, so AS 64 becomes 64000. Above 4294967 the
    // product would not fit 32 bits and is saturated instead. TIAS wins whenever it is given, even
    // as 0.
    m.bandwidth = haveTias ? tias : (as > 0xFFFFFFFFu / 1000 ? 0xFFFFFFFFu : as * 1000);
    // This has to run after the attribute walk, because names and fmtp texts arrive after the
    // formats. The first match in m-line order is kept, and 0 means that none was found yet.
    for (const auto& p : m.payloads) {
      if (is(p.encodingName, "telephone-event") || is(p.encodingName, "telephone-events")) {
        if (!m.telEventPt) {
          m.telEventPt = p.payloadType;
          m.telEventFmtp = p.fmtp;
        }
      } else if ((is(p.encodingName, "red") || is(p.encodingName, "CN")) && !m.redCnPt) {
        m.redCnPt = p.payloadType;
      }
    }
    return true;
  }
};

thread_local Tree tlSdpTree;

}  // namespace

const char* SdpMediaTypeName(uint8_t mediaType) {
  // A number outside the table gives an empty name instead of reading past its end.
  return mediaType < std::size(kMediaTypes) ? kMediaTypes[mediaType] : "";
}

// For other transports the pointer belongs to `media` and holds only while its transportText is
// unchanged. The known ones get one fixed spelling, so a parsed "UDPTL" is written as "udptl".
const char* SdpTransportName(const SdpMedia& media) {
  switch (media.transport) {
    case SDP_TRANSPORT_RTP_AVP: return "RTP/AVP";
    case SDP_TRANSPORT_UDPTL: return "udptl";
    case SDP_TRANSPORT_UDP: return "udp";
    case SDP_TRANSPORT_TCP: return "tcp";
    default: return media.transportText.c_str();
  }
}

// Returns 0, or -1 when the text does not match the grammar or a media section is rejected. In the
// second case `out` keeps what was read so far, so callers should use it only on success.
int SdpParse(const char* text, size_t len, SdpSession& out) {
  out = SdpSession{};
  const SdpRules& R = SdpRules::get();
  abnf::Decoder dec(R.g);
  Tree& t = tlSdpTree;
  t.nodes.clear();
  if (dec.match(R.session, text, len, t, true) < 0) return -1;
  Conv conv{t.nodes.data(), kindsOf(R)};
  uint8_t sessionDir = SDP_DIR_SENDRECV;
  size_t media = 0;
  // Node 0 is the session itself, so its children start at 1. This pass gathers what the second
  // one needs: the default direction and the number of media sections.
  for (uint32_t c = 1, e = conv.end(0); c < e; c = conv.end(c)) {
    uint8_t k = conv.kind(c);
    if (k == K_A_DIRECTION) conv.direction(conv.childText(c, K_DIRECTION), sessionDir);
    else if (k == K_MEDIA) ++media;
  }
  out.media.reserve(std::min<size_t>(media, 64));
  for (uint32_t c = 1, e = conv.end(0); c < e; c = conv.end(c)) {
    switch (conv.kind(c)) {
      case K_O_LINE: {
        Conv::assign(out.origin.user, conv.childText(c, K_O_USER));
        // Session id and version are 32-bit here; longer values keep their low bits.
        auto low32 = [](std::string_view s) {
          uint32_t v = 0;  // arithmetic modulo 2^32
          // The o-sess and o-ver rules admit only digits, so no check is needed. 4294967301, which
          // is 2^32 + 5, becomes 5.
          for (char ch : s) v = v * 10u + uint32_t(ch - '0');
          return v;
        };
        out.origin.sessionId = low32(conv.childText(c, K_O_SESS));
        out.origin.version = low32(conv.childText(c, K_O_VER));
        Conv::assign(out.origin.addrType, conv.childText(c, K_ADDRTYPE));
        Conv::assign(out.origin.address, conv.childText(c, K_ADDRESS));
        break;
      }
      case K_S_LINE: Conv::assign(out.sessionName, conv.childText(c, K_S_TEXT)); break;
      case K_C_LINE:
        Conv::assign(out.connection.addrType, conv.childText(c, K_ADDRTYPE));
        Conv::assign(out.connection.address, conv.childText(c, K_ADDRESS));
        break;
      case K_MEDIA:
        // The 65th media section fails the whole body; sections are not dropped silently.
        if (out.media.size() >= 64) return -1;
        if (!conv.media(c, out.media.emplace_back(), sessionDir)) return -1;
        break;
      default: break;
    }
  }
  return 0;
}

namespace {

// Pairs the tree builder with storage for the numbers written as text. The store is a deque
// because adding at its end leaves earlier strings in place, so views handed out by n() stay
// valid; a vector could move them.
class SdpBuilder {
 public:
  // `store` is kept from body to body (cleared, it keeps its first block).
  SdpBuilder(const SdpRules& r, Tree& t, std::deque<std::string>& store) : R(r), b_(t), store_(store) {
    store_.clear();
  }
  std::string_view n(uint64_t v) {
    // The largest 64-bit number has 20 digits, so to_chars cannot run out of room and its error
    // code is not checked.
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
    // A value outside the known directions is written as "inactive".
    default: return "inactive";
  }
}

}  // namespace

// Builds the whole tree first and turns it into text in one step at the end. Nodes have to be
// opened in the order of the grammar rules, with a close for each open. On failure it returns -1
// and leaves `out` empty.
int SdpEncode(const SdpSession& sdp, std::string& out) {
  out.clear();
  const SdpRules& R = SdpRules::get();
  Tree& t = tlSdpTree;
  t.nodes.clear();
  // Holds the number texts that the leaves refer to, so it must not be cleared before the encoder
  // has run.
  thread_local std::deque<std::string> store;
  SdpBuilder sb(R, t, store);
  auto& b = sb.b();
  b.open(R.session);
  b.open(R.oLine);
  b.leaf(R.oUser, sdp.origin.user);
  // leafTrusted takes numbers formatted here and a few fixed texts; strings that come from the
  // record go through leaf.
  b.leafTrusted(R.oSess, sb.n(sdp.origin.sessionId));
  b.leafTrusted(R.oVer, sb.n(sdp.origin.version));
  b.leaf(R.addrtype, sdp.origin.addrType);
  b.leaf(R.address, sdp.origin.address);
  b.close();
  b.open(R.sLine);
  b.leaf(R.sText, sdp.sessionName);
  b.close();
  // Without a session address the line is left out, and each media that has an address then writes
  // its own.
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
    // The parser does not keep the non-numeric "t38" format, so it is put back here for an image
    // section without payloads.
    if (m.mediaType == SDP_MEDIA_IMAGE && m.payloads.empty()) b.leaf(R.fmt, "t38");
    for (const auto& p : m.payloads) b.leafTrusted(R.fmt, sb.n(p.payloadType));
    // The session's connection line already covers a media with the same address.
    if (!m.address.empty() && m.address != sdp.connection.address) {
      b.open(R.cLine);
      b.leaf(R.addrtype, m.addrType);
      b.leaf(R.address, m.address);
      b.close();
    }
    if (m.bandwidth) {
      b.open(R.bLine);
      // `bandwidth` is in bits per second, so a limit that was read as AS 64 goes out as TIAS
      // 64000.
      b.leaf(R.bwtype, "TIAS");
      b.leafTrusted(R.bwValue, sb.n(m.bandwidth));
      b.close();
    }
    if (m.keyFrameFeedback) {
      b.open(R.aRtcpFb);
      // The record has one flag for the whole media and not one per payload, hence the wildcard.
      b.leafTrusted(R.fbPt, "*");
      b.leafTrusted(R.fbValue, "nack pli");
      b.close();
    }
    if (m.mediaType == SDP_MEDIA_VIDEO && m.maxprate) {
      b.open(R.aMaxprate);
      b.leafTrusted(R.numValue, sb.n(m.maxprate));
      b.close();
    }
    for (const auto& p : m.payloads) {
      // A payload without a name has nothing to map; its number still stands on the m-line.
      if (p.encodingName.empty()) continue;
      b.open(R.aRtpmap);
      b.leafTrusted(R.pt, sb.n(p.payloadType));
      b.leaf(R.encName, p.encodingName);
      b.leafTrusted(R.clock, sb.n(p.clockRate));
      if (p.channels != 1) b.leafTrusted(R.channels, sb.n(p.channels));
      b.close();
    }
    // A second loop puts the fmtp lines after all the rtpmap lines of the media.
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
    // Written for every media, since no direction is put at session level for it to fall back on.
    b.open(R.aDirection);
    b.leaf(R.direction, dirName(m.direction));
    b.close();
    // A derived port comes first. Otherwise the port is written only when it differs from the
    // default: with port 4000, 4001 gives no line and 5001 does.
    uint16_t rtcpPort = m.derivedRtcpPort ? m.derivedRtcpPort
                        : (m.rtcpPort && m.rtcpPort != uint16_t(m.port + 1)) ? m.rtcpPort
                                                                             : 0;
    if (rtcpPort) {
      // The address has to come from the same source as the port, or the line would join halves of
      // two different endpoints.
      const std::string& addr = m.derivedRtcpPort ? m.derivedAddress : m.rtcpAddress;
      b.open(R.aRtcp);
      b.leafTrusted(R.mPort, sb.n(rtcpPort));
      if (!addr.empty()) {
        // A colon occurs in IPv6 addresses but not in dotted IPv4 ones, so it decides the type.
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
      // Tests the flag and not the value, so that version 0 is written too.
      if (x.hasFaxVersion) numAttr(R.t38Version, x.faxVersion);
      if (x.maxBitRate) numAttr(R.t38Bitrate, x.maxBitRate);
      // Flags go out without a value, which flag() reads back as set; a cleared flag is expressed
      // by leaving the attribute out.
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
  // Encoding starts at node 0, the session. The size limit is checked on the finished text, and a
  // body that is too long counts as a failure and is not cut short.
  if (!enc.encode(t, 0, out) || out.size() > kSdpMaxText) {
    out.clear();
    return -1;
  }
  return 0;
}
