// Feeds arbitrary datagrams to the STUN decoder and the single-response classifier; whatever
// decodes must encode and decode again to the same addresses.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/stun.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    orv::logSetThreshold(0);
    return true;
  }();
  (void)quiet;
  StunMessage m;
  if (stunDecode(data, size, m)) {
    uint8_t buf[kStunBufferSize];
    size_t n = stunEncode(m, buf, sizeof buf, m.hasPassword ? m.password.c_str() : nullptr);
    if (n > 0) {
      StunMessage again;
      if (!stunDecode(buf, n, again)) std::abort();
      if (again.hasMappedAddress != m.hasMappedAddress || again.mappedAddress.addr != m.mappedAddress.addr ||
          again.mappedAddress.port != m.mappedAddress.port || again.username != m.username)
        std::abort();
    }
  }
  uint32_t ip = 0;
  uint16_t port = 0;
  (void)stunClassifyResponse(data, size, &ip, &port);
  return 0;
}
