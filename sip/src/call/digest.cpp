/*
 * Computes hex MD5 values, Base64 text and the digest response with nettle. SipDigestResponse
 * joins its inputs with colons and hashes them in stages, feeding the hex text of one hash, not
 * its raw bytes, into the next. No state is kept between calls.
 */
#include "call/digest.h"

#include <nettle/base64.h>
#include <nettle/md5.h>

std::string SipMd5Hex(const std::string& text) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof digest, digest);
  static const char hex[] = "0123456789abcdef";
  std::string out(2 * MD5_DIGEST_SIZE, '0');
  for (size_t i = 0; i < MD5_DIGEST_SIZE; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 15];
  }
  return out;
}

std::string SipBase64(const std::string& text) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(text.size()), '\0');
  base64_encode_raw(out.data(), text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  return out;
}

namespace {
// "a:b:c" (appends rather than chains operator+, which GCC 12 mis-warns about at -O3).
std::string joined(std::initializer_list<const std::string*> parts) {
  std::string out;
  for (const std::string* p : parts) {
    // Comparing with the first pointer keeps the place of empty parts: "", "r", "p" gives ":r:p".
    if (!out.empty() || p != *parts.begin()) out.push_back(':');
    out.append(*p);
  }
  return out;
}
}  // namespace

std::string SipDigestResponse(const SipDigestInput& in) {
  std::string ha1 = SipMd5Hex(joined({&in.user, &in.realm, &in.password}));
  if (in.md5sess) ha1 = SipMd5Hex(joined({&ha1, &in.nonce, &in.cnonce}));
  std::string a2 = joined({&in.method, &in.uri});
  if (in.qop == "auth-int") {
    std::string bodyHash = SipMd5Hex(in.body);
    a2 = joined({&a2, &bodyHash});
  }
  std::string ha2 = SipMd5Hex(a2);
  // Without qop the hash leaves out nc and cnonce, so those inputs have no effect here unless
  // md5sess is set.
  if (in.qop.empty()) return SipMd5Hex(joined({&ha1, &in.nonce, &ha2}));
  return SipMd5Hex(joined({&ha1, &in.nonce, &in.nc, &in.cnonce, &in.qop, &ha2}));
}
