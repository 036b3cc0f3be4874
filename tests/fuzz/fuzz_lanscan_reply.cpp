// Feeds arbitrary LAN-scan replies (what a camera sends on the scan's TCP connection) to the
// reply reader. The texts it gives are the ones that go into the camera book: never a character
// that carries structure there, never more than the reply holds.
#include <cstdint>
#include <cstdlib>

#include "client/lanscan/lan_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > lanscan::kMaxReply) size = lanscan::kMaxReply;  // the client reads at most this much
  const lanscan::ScanReply r = lanscan::parseReply(data, size);
  if (r.phone.size() > 31 || r.ip.size() + 32 > size + 32) std::abort();
  for (const std::string* s : {&r.phone, &r.ip})
    for (char c : *s)
      if (c < 0x21 || c > 0x7E || c == '@' || c == '=' || c == '[' || c == ']') std::abort();
  return 0;
}
