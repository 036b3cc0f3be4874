// Feeds datagrams to the endpoint's STUN keep-alive reader with a request in flight. The input is
// a run of records: [flags][length, 2 bytes little-endian][datagram]. Flags: 1 copies the ID in
// flight into the datagram, 2 sends it from another address, 4 from another port, 8 sends a new
// request first, 16 makes the datagram a Binding Response.
// Checks: only a Binding Response from the server with the ID in flight is taken, and only once;
// a datagram that is not taken never changes the mapped address; a taken address is the one the
// datagram carries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/camera/endpoint/stun_keepalive.h"
#include "platform/log.h"
#include "net/stun.h"

using orv::camera::StunKeepAlive;

namespace {
constexpr uint32_t kServerIp = 0x7F000102;  // 127.0.1.2, only compared: nothing is sent
constexpr uint16_t kServerPort = 3478;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    orv::logSetThreshold(0);
    return true;
  }();
  (void)quiet;
  StunKeepAlive ka;
  uint8_t id[StunKeepAlive::kIdSize];
  for (size_t i = 0; i < sizeof id; ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  ka.requestSent(id);
  uint32_t mappedIp = 0x7F000009;
  uint16_t mappedPort = 4000;

  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t flags = data[pos];
    size_t len = data[pos + 1] | (static_cast<size_t>(data[pos + 2]) << 8);
    pos += 3;
    if (len > size - pos) len = size - pos;
    std::vector<uint8_t> dgram(data + pos, data + pos + len);
    pos += len;

    if (flags & 8) {
      ++id[15];
      ka.requestSent(id);
    }
    if ((flags & 1) && dgram.size() >= 20) std::memcpy(dgram.data() + 4, id, sizeof id);
    if ((flags & 16) && dgram.size() >= 2) {
      dgram[0] = STUN_BINDING_RESPONSE >> 8;
      dgram[1] = STUN_BINDING_RESPONSE & 0xFF;
    }
    const uint32_t ip = (flags & 2) ? kServerIp + 1 : kServerIp;
    const uint16_t port = (flags & 4) ? kServerPort + 1 : kServerPort;

    const bool wasInFlight = ka.inFlight();
    const StunKeepAlive::Reading r = ka.read(dgram.data(), dgram.size(), ip, port, kServerIp, kServerPort);

    StunMessage m;
    const bool fromServer = ip == kServerIp && port == kServerPort;
    const bool isResponse = stunDecode(dgram.data(), dgram.size(), m) && m.msgType == STUN_BINDING_RESPONSE;
    const bool idMatches = isResponse && std::memcmp(m.id, id, sizeof id) == 0;
    using V = StunKeepAlive::Verdict;
    const V expected = !(fromServer && isResponse) ? V::NotAnswer
                       : (wasInFlight && idMatches) ? V::Taken
                                                    : V::Unmatched;
    if (r.verdict != expected) std::abort();
    if (r.verdict == V::Taken) {
      if (ka.inFlight()) std::abort();  // an answer is taken once
      if (r.hasMapped != m.hasMappedAddress) std::abort();
      if (r.hasMapped && (r.mappedIp != m.mappedAddress.addr || r.mappedPort != m.mappedAddress.port)) std::abort();
    } else if (ka.inFlight() != wasInFlight) {
      std::abort();
    }

    const uint32_t beforeIp = mappedIp;
    const uint16_t beforePort = mappedPort;
    const bool changed = StunKeepAlive::applyMapping(r, mappedIp, mappedPort);
    if (r.verdict != V::Taken && (mappedIp != beforeIp || mappedPort != beforePort)) std::abort();
    if (changed != (mappedIp != beforeIp || mappedPort != beforePort)) std::abort();
    if (changed && (mappedIp == 0 || mappedIp != m.mappedAddress.addr || mappedPort != m.mappedAddress.port))
      std::abort();
  }
  return 0;
}
