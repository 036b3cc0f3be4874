// SIP message record: start line, the header set the stack understands, and the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sip/sdp_records.h"

// ---------------------------------------------------------------------------------------------
// Methods, in the order of the grammar's method alternation.
enum SipMethod : uint8_t {
  SIP_SUBSCRIBE = 0,
  SIP_REGISTER = 1,
  SIP_OPTIONS = 2,
  SIP_MESSAGE = 3,
  SIP_INVITE = 4,
  SIP_CANCEL = 5,
  SIP_UPDATE = 6,
  SIP_REFER = 7,
  SIP_QUEST = 8,
  SIP_PRACK = 9,
  SIP_INFO = 10,
  SIP_ACK = 11,
  SIP_BYE = 12,
  SIP_NOTIFY = 13,
  SIP_PUBLISH = 14,
  SIP_METHOD_COUNT = 15,
  SIP_METHOD_UNKNOWN = 0xFF,  // a syntactically valid extension method
};

// Method name ("INVITE"), or nullptr for a number outside the table.
const char* SipMethodName(unsigned method);
// Method number of a name (case-sensitive as RFC 3261 wants), SIP_METHOD_UNKNOWN otherwise.
uint8_t SipMethodFromName(const char* name, size_t len);
// Default maximum retransmission counts per method (QUEST: 0, it is never sent).
extern const uint8_t kSipDefaultRetransmissions[SIP_METHOD_COUNT];

// Message codes: a request is 0x8000 + method; a response is (class << 8) + index.
inline constexpr uint16_t SIP_REQUEST_FLAG = 0x8000;
inline constexpr bool SipIsRequestCode(uint16_t code) { return (code & SIP_REQUEST_FLAG) != 0; }

// ---------------------------------------------------------------------------------------------
// Response table.
// Internal code (class << 8 | index) of a numeric status code in the table, or -1.
int SipStatusToCode(unsigned status);
// Numeric status code of an internal code, or 0 when not in the table.
unsigned SipCodeToStatus(uint16_t code);
// Reason phrase of a numeric status code in the table, or nullptr.
const char* SipStatusPhrase(unsigned status);
// True for the codes the grammar knows (the table plus 303 and 412).
bool SipStatusKnown(unsigned status);

// ---------------------------------------------------------------------------------------------
// Header identifiers. SIP_HDR_EXTENSION carries any other header by name and text.
enum SipHdrId : uint8_t {
  SIP_HDR_ACCEPT,
  SIP_HDR_ACCEPT_ENCODING,
  SIP_HDR_ACCEPT_LANGUAGE,
  SIP_HDR_ALLOW,
  SIP_HDR_CALL_ID,
  SIP_HDR_CONTACT,
  SIP_HDR_CONTENT_LENGTH,
  SIP_HDR_CONTENT_TYPE,
  SIP_HDR_CSEQ,
  SIP_HDR_DATE,
  SIP_HDR_SIP_IF_MATCH,
  SIP_HDR_SIP_ETAG,
  SIP_HDR_SUBSCRIPTION_STATE,
  SIP_HDR_ALLOW_EVENTS,
  SIP_HDR_MIN_EXPIRES,
  SIP_HDR_EVENT,
  SIP_HDR_EXPIRES,
  SIP_HDR_FROM,
  SIP_HDR_TO,
  SIP_HDR_MAX_FORWARDS,
  SIP_HDR_RECORD_ROUTE,
  SIP_HDR_ROUTE,
  SIP_HDR_REQUIRE,
  SIP_HDR_RETRY_AFTER,
  SIP_HDR_SERVER,
  SIP_HDR_SUPPORTED,
  SIP_HDR_UNSUPPORTED,
  SIP_HDR_TIMESTAMP,
  SIP_HDR_USER_AGENT,
  SIP_HDR_VIA,
  SIP_HDR_WARNING,
  SIP_HDR_AUTHORIZATION,
  SIP_HDR_PROXY_AUTHORIZATION,
  SIP_HDR_WWW_AUTHENTICATE,
  SIP_HDR_PROXY_AUTHENTICATE,
  SIP_HDR_PROXY_REQUIRE,
  SIP_HDR_RACK,
  SIP_HDR_RSEQ,
  SIP_HDR_ALSO,
  SIP_HDR_REQUESTED_BY,
  SIP_HDR_REFER_TO,
  SIP_HDR_REFERRED_BY,
  SIP_HDR_SESSION_EXPIRES,
  SIP_HDR_MIN_SE,
  SIP_HDR_QUEST,
  SIP_HDR_REPLACES,
  SIP_HDR_P_N_UATYPE,
  SIP_HDR_EXTENSION,
  SIP_HDR_COUNT
};

// Full name ("Call-ID") and compact form ('i', or 0) of a header identifier.
const char* SipHeaderName(SipHdrId id);
char SipHeaderCompact(SipHdrId id);

// ---------------------------------------------------------------------------------------------
// Field records.

struct SipParam {
  std::string name;
  std::string value;  // "" for a parameter without value
  bool operator==(const SipParam&) const = default;
};

// URI record (sip, sips or tel).
struct SipUri {
  std::string scheme;  // "sip", "sips", "tel"; "" = empty (unsupported scheme)
  std::string user;    // user part, or the number of a tel URI (escapes kept as received)
  std::string password;
  std::string host;    // name, IPv4 or bracketed IPv6 ("[::1]")
  uint16_t port = 0;   // 0 = absent
  std::string transport;  // "udp" / "tcp" / other token, "" = absent
  std::string userParam;  // user= ("phone" marks a telephone user)
  std::string method;     // method=
  int ttl = -1;           // ttl=, -1 = absent
  std::string maddr;      // maddr=
  bool lr = false;
  std::vector<SipParam> telParams;  // parameters of a tel URI, in order
  std::string headers;    // text after '?', without it
  bool empty() const { return scheme.empty(); }
  bool operator==(const SipUri&) const = default;
};

// Name-address: display name, URI, tag and other parameters (From, To, Route, Refer-To ...).
struct SipNameAddr {
  std::string displayName;  // without quotes, escapes resolved
  bool quoted = false;      // display name was (and will be) written as a quoted string
  SipUri uri;
  bool angle = true;        // written as <uri>; false only for a bare addr-spec without params
  std::string tag;          // tag= ("" = none)
  std::vector<SipParam> params;  // other parameters in order
  bool operator==(const SipNameAddr&) const = default;
};

// Contact value: a name-address, or "*".
struct SipContact {
  bool star = false;
  SipNameAddr addr;
  std::string q;        // q value text ("0.5"), "" = none
  int expires = -1;     // expires parameter, -1 = none
  bool operator==(const SipContact&) const = default;
};

struct SipCSeq {
  uint32_t seq = 0;
  uint8_t method = SIP_METHOD_UNKNOWN;
  std::string methodName;  // as received (for extension methods)
  bool operator==(const SipCSeq&) const = default;
};

struct SipVia {
  std::string protocol = "SIP/2.0";
  std::string transport = "UDP";  // "UDP" or "TCP" (other tokens kept)
  std::string host;
  uint16_t port = 0;  // 0 = absent
  std::string branch;
  std::string received;
  bool rport = false;        // rport present
  int rportValue = -1;       // rport=<n>, -1 = no value
  std::string maddr;
  int ttl = -1;
  bool hidden = false;
  std::vector<SipParam> params;  // other parameters
  bool operator==(const SipVia&) const = default;
};

enum SipSubState : uint8_t { SIP_SUBSTATE_ACTIVE, SIP_SUBSTATE_PENDING, SIP_SUBSTATE_TERMINATED };
enum SipSubReason : uint8_t {
  SIP_SUBREASON_NONE,
  SIP_SUBREASON_DEACTIVATED,
  SIP_SUBREASON_PROBATION,
  SIP_SUBREASON_REJECTED,
  SIP_SUBREASON_TIMEOUT,
  SIP_SUBREASON_GIVEUP,
  SIP_SUBREASON_NORESOURCE,
};

struct SipSubscriptionState {
  uint8_t state = SIP_SUBSTATE_ACTIVE;
  uint8_t reason = SIP_SUBREASON_NONE;
  int expires = -1;     // -1 = absent
  int retryAfter = -1;  // -1 = absent
  bool operator==(const SipSubscriptionState&) const = default;
};

// Digest / Basic challenge (WWW-/Proxy-Authenticate) or credentials (Authorization ...).
struct SipAuth {
  std::string scheme = "Digest";  // "Digest" or "Basic"
  std::string realm, domain, nonce, opaque;
  int stale = -1;                 // -1 absent, 0 false, 1 true
  std::string algorithm;          // "MD5", "MD5-sess", "" = absent
  std::vector<std::string> qop;   // challenge: the offered list; credentials: one value
  std::string username, uri, response, cnonce;
  std::string nc;                 // 8 hex digits as text, "" = absent
  std::string basic;              // Basic credentials (token68)
  std::vector<SipParam> params;   // other auth parameters
  bool operator==(const SipAuth&) const = default;
};

struct SipContentType {
  std::string type, subtype;  // "application", "sdp"
  std::vector<SipParam> params;
  bool operator==(const SipContentType&) const = default;
};

struct SipEvent {
  std::string package;  // "presence", "eps" (with its template, "a.b", kept whole)
  std::string id;       // id= ("" = none)
  std::vector<SipParam> params;
  bool operator==(const SipEvent&) const = default;
};

struct SipRetryAfter {
  uint32_t seconds = 0;
  std::string comment;  // without parentheses
  int duration = -1;    // -1 = absent
  bool operator==(const SipRetryAfter&) const = default;
};

enum SipRefresher : uint8_t { SIP_REFRESHER_NONE, SIP_REFRESHER_UAC, SIP_REFRESHER_UAS };

struct SipSessionExpires {
  uint32_t seconds = 0;
  uint8_t refresher = SIP_REFRESHER_NONE;
  bool operator==(const SipSessionExpires&) const = default;
};

struct SipRAck {
  uint32_t rseq = 0;
  uint32_t cseq = 0;
  uint8_t method = SIP_METHOD_UNKNOWN;
  std::string methodName;
  bool operator==(const SipRAck&) const = default;
};

struct SipReplaces {
  std::string callId;
  std::string toTag, fromTag;
  bool earlyOnly = false;
  bool operator==(const SipReplaces&) const = default;
};

struct SipWarning {
  uint16_t code = 0;
  std::string agent;
  std::string text;  // without quotes
  bool operator==(const SipWarning&) const = default;
};

using SipTokenList = std::vector<std::string>;
using SipNameAddrList = std::vector<SipNameAddr>;
using SipWarningList = std::vector<SipWarning>;

// Value of a header record. Which alternative a header uses:
//   std::string      Date, SIP-If-Match, SIP-ETag, Server, User-Agent, Timestamp, Quest,
//                    P-N-UAType, extension headers, Call-ID (only when added to `headers`)
//   uint32_t         Content-Length, Expires, Max-Forwards, Min-Expires, RSeq, Min-SE
//   SipTokenList     Accept ("type/subtype"), Accept-Encoding, Accept-Language, Allow,
//                    Allow-Events, Require, Supported, Unsupported, Proxy-Require
//   SipNameAddrList  Route, Record-Route, Also, Requested-By, Refer-To, Referred-By
//   SipAuth          Authorization, Proxy-Authorization, WWW-Authenticate, Proxy-Authenticate
//   SipContentType, SipEvent, SipRetryAfter, SipSessionExpires, SipRAck, SipReplaces,
//   SipWarningList   the header of that name
using SipHeaderValue =
    std::variant<std::string, uint32_t, SipTokenList, SipNameAddrList, SipAuth, SipContentType,
                 SipEvent, SipRetryAfter, SipSessionExpires, SipRAck, SipReplaces, SipWarningList>;

struct SipHeader {
  SipHdrId id = SIP_HDR_EXTENSION;
  std::string name;  // extension headers only
  SipHeaderValue value;
  bool operator==(const SipHeader&) const = default;
};

struct SipOtherBody {
  std::string contentType;  // "type/subtype[;params]"
  std::string text;
  bool operator==(const SipOtherBody&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The message record.
struct SipMessage {
  uint16_t code = 0;       // request: 0x8000 + method; response: (class << 8) + index
  uint16_t version = 0x0200;
  std::string statusLine;  // responses: "SIP/2.0 200 OK" as rebuilt from the received line
  uint16_t statusCode = 0;      // codes outside the response table count as the x00 of their class
  uint16_t receivedStatus = 0;  // responses: the code as received (0 in a record built here)
  std::string reasonPhrase;  // responses: the phrase as received
  std::string methodName;    // requests: the method as received (extension methods)
  SipUri requestUri;

  std::optional<SipNameAddr> from;
  std::optional<SipNameAddr> to;
  std::vector<SipContact> contact;
  std::optional<SipCSeq> cseq;
  std::string callId;  // "" = missing
  std::vector<SipVia> via;
  std::optional<SipSubscriptionState> subscriptionState;

  std::optional<SdpSession> sdp;
  std::optional<std::string> textBody;
  std::optional<SipOtherBody> otherBody;

  std::vector<SipHeader> headers;  // further headers, in wire order

  // Received text and the position of the body within it (0 when none).
  std::string raw;
  size_t bodyOffset = 0;
  size_t bodyLength = 0;

  bool operator==(const SipMessage&) const = default;
  bool isRequest() const { return SipIsRequestCode(code); }
  uint8_t method() const { return isRequest() ? uint8_t(code & 0xFF) : uint8_t(SIP_METHOD_UNKNOWN); }
};

// Header list helpers: the first header of an identifier (nullptr when none), and adding one at
// the end of the list (returned for the caller to fill).
SipHeader* SipFindHeader(SipMessage& msg, SipHdrId id);
const SipHeader* SipFindHeader(const SipMessage& msg, SipHdrId id);
SipHeader& SipAddHeader(SipMessage& msg, SipHdrId id);
