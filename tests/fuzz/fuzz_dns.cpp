// Feeds arbitrary datagrams to the DNS reply parser: every length is bounded by the bytes left,
// compression pointers never loop, and every target stays within 255 characters.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/log.h"
#include "net/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    orv::logSetThreshold(0);
    return true;
  }();
  (void)quiet;
  std::vector<DnsSrvEntry> out;
  if (DnsParseReply(data, size, DNS_TYPE_SRV, out) == DNS_PARSED) {
    if (out.empty()) std::abort();
    for (const auto& e : out)
      if (e.target.empty() || e.target.size() > 255) std::abort();
  }
  return 0;
}
