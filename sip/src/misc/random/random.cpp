/*
 * Fills buffers from the kernel's random source and renders such bytes as hexadecimal text.
 */
#include "misc/random/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

void SipRandomBytes(void* out, size_t len) {
  auto* p = static_cast<uint8_t*>(out);
  while (len > 0) {
    const ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no kernel source at all: identifiers must never be guessable
    }
    // getrandom may deliver fewer bytes than asked, so the loop continues behind them.
    p += n;
    len -= static_cast<size_t>(n);
  }
}

std::string SipRandomHex(size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  SipRandomBytes(raw.data(), bytes);
  std::string out;
  out.reserve(2 * bytes);
  // Unsigned, so that c >> 4 stays within 0 to 15: 0xA7 gives "a7".
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}
