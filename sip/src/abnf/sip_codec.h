// SIP text codec: received bytes -> message record, record -> text, checks, copies, identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "abnf/sip_msg.h"

// Results of SipParsePacket.
enum SipParseResult : int {
  SIP_PARSE_OK = 0,              // a complete message
  SIP_PARSE_BAD_START_LINE = 1,  // start line not matched; `consumed` skips to the next line
  SIP_PARSE_BAD_HEADERS = 2,     // headers not matched; `consumed` skips to the next line
  SIP_PARSE_HEADERS_INCOMPLETE = 3,  // no empty line yet
  SIP_PARSE_BAD_SDP = 4,         // SDP body not matched; `consumed` skips the message
  SIP_PARSE_SDP_INCOMPLETE = 5,  // SDP body not complete yet (no Content-Length given)
  SIP_PARSE_SDP_SHORT = 6,       // fewer bytes than Content-Length
  SIP_PARSE_OK_OTHER_BODY = 7,   // a complete message with a body of another type
};

// Largest message the parser accepts; longer input is rejected as bad headers.
inline constexpr size_t kSipMaxMessage = 65535;

// Parses one message from the start of `buf`. `consumed` receives the number of bytes that
// belong to this message (or that are to be skipped for results 1, 2 and 4; 0 for results 3, 5
// and 6: keep the bytes and wait for more). `out` is reset first. Text bodies shorter than
// Content-Length also give result 6 (a text body never takes more than the bytes present).
int SipParsePacket(const char* buf, size_t len, SipMessage& out, size_t& consumed);

// Verifies a received message. Returns 0 when it is acceptable; otherwise -1 with the reason
// ("version not support", "missing Call-ID header", ...) in `reason` (which the stack answers a
// request with in a 400). Logs "_CheckPacket() - %s\n".
int SipCheckPacket(const SipMessage& msg, std::string* reason = nullptr);

struct SipEncodeOptions {
  bool shortNames = false;  // compact header names where a header has one
};

// Writes the message text into `out` (capacity `len`), zero-terminated; `len` receives the
// text length (the zero byte not counted). Returns 0, or -1 when the buffer is too small or a
// field cannot be written (len then 0).
int SipEncodePacket(const SipEncodeOptions& opts, const SipMessage& msg, char* out, size_t& len);
// Same into a string.
int SipEncodePacket(const SipEncodeOptions& opts, const SipMessage& msg, std::string& out);

// Deep copy of a record, header by header.
void SipCopyPkt(SipMessage& dst, const SipMessage& src);

// URI text <-> record (for headers the stack builds from settings, e.g. "sip:100@host").
// SipParseUri returns 0 or -1.
int SipParseUri(const char* text, size_t len, SipUri& out);
std::string SipUriToString(const SipUri& uri);

// Identifier generators: lower-case hexadecimal from the cryptographic random source, so that
// a peer that saw one cannot guess another (RFC 3261 sections 8.1.1.4, 19.3).
// "z9hG4bK" and 64 random bits.
std::string SipGenBranch();
// 64 random bits.
std::string SipGenTag();
// 128 random bits, "@" and the domain.
std::string SipGenCallId(const std::string& domain);
