// HTTP digest (RFC 2617) and Basic credentials for SIP requests, MD5 and Base64 from nettle.
#pragma once

#include <string>

// Lower-case hex MD5 of a text (32 characters).
std::string SipMd5Hex(const std::string& text);
std::string SipBase64(const std::string& text);

struct SipDigestInput {
  std::string user, realm, password;
  std::string method, uri;
  std::string nonce, cnonce, nc;  // nc as 8 hex digits
  std::string qop;                // "", "auth" or "auth-int"
  bool md5sess = false;
  std::string body;               // for auth-int
};

// The "response" value of a digest credential.
std::string SipDigestResponse(const SipDigestInput& in);
