/*
 * Builds a STUN binding request and recognises its answer among the datagrams handed in.
 * makeRequest keeps the ID of the request it returns through requestSent; read compares an
 * incoming response with that ID and ends the exchange on a match. The caller can pass the Reading
 * on to applyMapping, which decides whether the stored address moves. One ID is held at a time, so
 * a new request makes a late answer to the previous one Unmatched.
 */
#include "client/camera/endpoint/stun_keepalive.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "net/stun.h"

namespace orv::camera {
namespace {

// Fills out from the kernel's cryptographic source; false when it cannot.
bool randomBytes(uint8_t* out, size_t len) {
  while (len > 0) {
    const ssize_t n = ::getrandom(out, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The call may deliver fewer bytes than asked for, so the loop advances by n and asks again
    // for the rest.
    out += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> StunKeepAlive::makeRequest() {
  inFlight_ = false;
  StunMessage req = stunMakeBindingRequest(STUN_TEST_1, nullptr);
  // The codec's own IDs come from a small seeded generator; the keep-alive's answer changes the
  // address the client advertises, so its ID must not be guessable.
  const uint8_t testNibble = req.id[6] & 0xF0;
  if (!randomBytes(req.id, sizeof req.id)) return {};
  // Keeps the codec's upper four bits in byte 6: 0x2A from the codec and 0x9C from the kernel give
  // 0x2C.
  req.id[6] = static_cast<uint8_t>((req.id[6] & 0x0F) | testNibble);
  std::vector<uint8_t> out(kStunBufferSize);
  out.resize(stunEncode(req, out.data(), out.size()));
  if (!out.empty()) requestSent(req.id);
  return out;
}

void StunKeepAlive::requestSent(const uint8_t (&id)[kIdSize]) {
  std::memcpy(id_, id, kIdSize);
  inFlight_ = true;
}

StunKeepAlive::Reading StunKeepAlive::read(const uint8_t* data, size_t len, uint32_t ip, uint16_t port,
                                           uint32_t serverIp, uint16_t serverPort) {
  Reading r;
  StunMessage m;
  if (serverIp == 0 || ip != serverIp || port != serverPort) return r;
  if (!stunDecode(data, len, m) || m.msgType != STUN_BINDING_RESPONSE) return r;
  if (!inFlight_ || std::memcmp(m.id, id_, kIdSize) != 0) {
    r.verdict = Verdict::Unmatched;
    return r;
  }
  inFlight_ = false;
  r.verdict = Verdict::Taken;
  if (m.hasMappedAddress) {
    r.hasMapped = true;
    r.mappedIp = m.mappedAddress.addr;
    r.mappedPort = m.mappedAddress.port;
  }
  return r;
}

bool StunKeepAlive::applyMapping(const Reading& r, uint32_t& mappedIp, uint16_t& mappedPort) {
  if (r.verdict != Verdict::Taken || !r.hasMapped || r.mappedIp == 0) return false;
  if (r.mappedIp == mappedIp && r.mappedPort == mappedPort) return false;
  mappedIp = r.mappedIp;
  mappedPort = r.mappedPort;
  return true;
}

}  // namespace orv::camera
