// Method, response and header tables; header list helpers; identifier generators.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "abnf/sip_codec.h"
#include "misc/random/random.h"
#include "abnf/sip_msg.h"

namespace {

// Constant tables translate between wire names or numbers and the compact codes kept in
// SipMessage, and small functions search them in both directions. Position carries the meaning: a
// method's row is its SipMethod value, a header's row is its SipHdrId, and a status row gives the
// low byte of the internal response code. Inserting or moving a row therefore changes codes used
// elsewhere. Further helpers search and extend a message's header list, and the last ones build
// identifiers from random hexadecimal text.
const char* const kMethods[SIP_METHOD_COUNT] = {
    "SUBSCRIBE", "REGISTER", "OPTIONS", "MESSAGE", "INVITE", "CANCEL", "UPDATE", "REFER",
    "QUEST",     "PRACK",    "INFO",    "ACK",     "BYE",    "NOTIFY", "PUBLISH"};

// A row with code 0 and no phrase is a gap that only holds its index. Lookups by status cannot hit
// it, because a status that passes the class check is at least 100.
struct Status {
  unsigned code;
  const char* phrase;
};

// Per class, in table order; the position is the internal index. Gaps keep the indices of the
// table (302 = 2, 305 = 4; 411 = 11, 413 = 13).
const Status kClass1[] = {{100, "Trying"}, {180, "Ringing"}, {181, "Call Is Being Forwarded"},
                          {182, "Queued"}, {183, "Session Progress"}};
// The index is not the last digits of the status: 202 sits at position 1 and becomes 0x0201.
const Status kClass2[] = {{200, "OK"}, {202, "Accepted"}};
// The gap at position 3 keeps 305 at 0x0304; 380 follows as 0x0305.
const Status kClass3[] = {{300, "Mutliple Choices"}, {301, "Moved Permanently"},
                          {302, "Moved Temporarily"}, {0, nullptr},
                          {305, "Use Proxy"}, {380, "Alternative Service"}};
// Up to 415 the index equals the last two digits, helped by the gap at 12. After that it does not:
// 486 is at position 25, giving 0x0419.
const Status kClass4[] = {{400, "Bad Request"},
                          {401, "Unauthorized"},
                          {402, "Payment Required"},
                          {403, "Forbidden"},
                          {404, "Not Found"},
                          {405, "Method Not Allowed"},
                          {406, "Not Accepetable"},
                          {407, "Proxy Authentication Required"},
                          {408, "Request Timeout"},
                          {409, "Conflict"},
                          {410, "Gone"},
                          {411, "Length Required"},
                          {0, nullptr},
                          {413, "Request Entity Too Large"},
                          {414, "Request-URI Too Large"},
                          {415, "Unsupported Media Type"},
                          {420, "Bad Extension"},
                          {422, "Session Interval Too Small"},
                          {423, "Interval Too Small"},
                          {480, "Temporarily not available"},
                          {481, "Call Transaction Does Not Exist"},
                          {482, "Loop Detected"},
                          {483, "Too Many Hops"},
                          {484, "Address Incomplete"},
                          {485, "Ambiguous"},
                          {486, "Busy Here"},
                          {487, "Request Cancelled"},
                          {488, "Not Acceptable Here"},
                          {489, "Bad Event"},
                          {491, "Request Pending"}};
const Status kClass5[] = {{500, "Internal Server Error"}, {501, "Not Implemented"},
                          {502, "Bad Gateway"},           {503, "Service Unavailable"},
                          {504, "Gateway Timeout"},       {505, "SIP Version not supported"}};
// 603 is at position 1 and so becomes 0x0601, not 0x0603, which stands for 606.
const Status kClass6[] = {{600, "Busy Everywhere"}, {603, "Decline"},
                          {604, "Does not exist anywhere"}, {606, "Not Accepetable"}};

struct ClassTable {
  const Status* rows;
  size_t count;
};
// The empty entry 0 lets the class digit index the array directly. std::size keeps each count in
// step when rows are added.
const ClassTable kClasses[7] = {{nullptr, 0},
                                {kClass1, std::size(kClass1)},
                                {kClass2, std::size(kClass2)},
                                {kClass3, std::size(kClass3)},
                                {kClass4, std::size(kClass4)},
                                {kClass5, std::size(kClass5)},
                                {kClass6, std::size(kClass6)}};

// A compact value of 0 means that the header has no short form.
struct HeaderName {
  const char* name;
  char compact;
};
// Rows must follow SipHdrId exactly. The compiler accepts too few rows and fills the rest with
// null names. The final empty name is for extension headers, whose name is stored in SipHeader
// itself.
const HeaderName kHeaders[SIP_HDR_COUNT] = {
    {"Accept", 0},
    {"Accept-Encoding", 0},
    {"Accept-Language", 0},
    {"Allow", 0},
    {"Call-ID", 'i'},
    {"Contact", 'm'},
    {"Content-Length", 'l'},
    {"Content-Type", 'c'},
    {"CSeq", 0},
    {"Date", 0},
    {"SIP-If-Match", 0},
    {"SIP-ETag", 0},
    {"Subscription-State", 0},
    {"Allow-Events", 'u'},
    {"Min-Expires", 0},
    {"Event", 'o'},
    {"Expires", 0},
    {"From", 'f'},
    {"To", 't'},
    {"Max-Forwards", 0},
    {"Record-Route", 0},
    {"Route", 0},
    {"Require", 0},
    {"Retry-After", 0},
    {"Server", 0},
    {"Supported", 'k'},
    {"Unsupported", 0},
    {"Timestamp", 0},
    {"User-Agent", 0},
    {"Via", 'v'},
    {"Warning", 0},
    {"Authorization", 0},
    {"Proxy-Authorization", 0},
    {"WWW-Authenticate", 0},
    {"Proxy-Authenticate", 0},
    {"Proxy-Require", 0},
    {"RAck", 0},
    {"RSeq", 0},
    {"Also", 0},
    {"Requested-By", 0},
    {"Refer-To", 'r'},
    {"Referred-By", 'b'},
    {"Session-Expires", 'x'},
    {"Min-SE", 0},
    {"Quest", 0},
    {"Replaces", 0},
    {"P-N-UAType", 0},
    {"", 0},
};

}  // namespace

// Indexed by SipMethod: INVITE (4) and ACK (11) get 6, QUEST (8) gets 0 and the others 10.
const uint8_t kSipDefaultRetransmissions[SIP_METHOD_COUNT] = {10, 10, 10, 10, 6,  10, 10, 10,
                                                              0,  10, 10, 6,  10, 10, 10};

// Expects the bare method number; a full request code such as 0x8004 gives nullptr, as does
// SIP_METHOD_UNKNOWN.
const char* SipMethodName(unsigned method) {
  return method < SIP_METHOD_COUNT ? kMethods[method] : nullptr;
}

uint8_t SipMethodFromName(const char* name, size_t len) {
  // Comparing lengths first lets `name` be a slice without a terminating zero, and stops "INVITEX"
  // from matching "INVITE".
  for (unsigned i = 0; i < SIP_METHOD_COUNT; ++i)
    if (std::strlen(kMethods[i]) == len && std::memcmp(kMethods[i], name, len) == 0) return uint8_t(i);
  return SIP_METHOD_UNKNOWN;
}

int SipStatusToCode(unsigned status) {
  unsigned cls = status / 100;
  // Must precede the table access, since kClasses ends at index 6; 700 returns -1 here.
  if (cls < 1 || cls > 6) return -1;
  const auto& t = kClasses[cls];
  for (size_t i = 0; i < t.count; ++i)
    if (t.rows[i].code == status) return int((cls << 8) | i);
  return -1;
}

unsigned SipCodeToStatus(uint16_t code) {
  unsigned cls = code >> 8, idx = code & 0xFF;
  // Request codes end here too: 0x8004 has class 0x80. A gap such as 0x0303 passes this check, but
  // its row holds 0, the same "not in the table" answer.
  if (cls < 1 || cls > 6 || idx >= kClasses[cls].count) return 0;
  return kClasses[cls].rows[idx].code;
}

const char* SipStatusPhrase(unsigned status) {
  int c = SipStatusToCode(status);
  return c < 0 ? nullptr : kClasses[c >> 8].rows[c & 0xFF].phrase;
}

// 303 and 412 are the two gaps in the tables, so a known status can still have no internal code
// and a null phrase.
bool SipStatusKnown(unsigned status) {
  return SipStatusToCode(status) >= 0 || status == 303 || status == 412;
}

const char* SipHeaderName(SipHdrId id) { return id < SIP_HDR_COUNT ? kHeaders[id].name : ""; }
char SipHeaderCompact(SipHdrId id) { return id < SIP_HDR_COUNT ? kHeaders[id].compact : 0; }

// The pointer refers into the vector, so adding a header afterwards may invalidate it.
SipHeader* SipFindHeader(SipMessage& msg, SipHdrId id) {
  for (auto& h : msg.headers)
    if (h.id == id) return &h;
  return nullptr;
}

const SipHeader* SipFindHeader(const SipMessage& msg, SipHdrId id) {
  for (const auto& h : msg.headers)
    if (h.id == id) return &h;
  return nullptr;
}

// Does not look for an existing header of the same identifier, so repeated calls add duplicates.
// The returned reference may dangle after the next addition.
SipHeader& SipAddHeader(SipMessage& msg, SipHdrId id) {
  // The value starts as an empty string, the variant's first alternative; for other headers the
  // caller has to assign the type that belongs to the identifier.
  msg.headers.push_back(SipHeader{id, {}, {}});
  return msg.headers.back();
}

// The fixed prefix is the RFC 3261 marker for branches that are unique per transaction; 16
// hexadecimal digits follow it.
std::string SipGenBranch() { return "z9hG4bK" + SipRandomHex(8); }

std::string SipGenTag() { return SipRandomHex(8); }

// The domain is appended unchecked, so an empty one leaves the text ending in "@".
std::string SipGenCallId(const std::string& domain) { return SipRandomHex(16) + "@" + domain; }
