// Small pieces the endpoint's unit tests share: a STUN answer built with the codec, and a session
// link for sessions that never reach a camera.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/camera/session/camera_session.h"
#include "net/stun.h"

namespace unittest {

// An encoded STUN message of the given type carrying id and a mapped address.
inline std::vector<uint8_t> stunAnswer(const uint8_t* id, uint16_t type, uint32_t mappedIp, uint16_t mappedPort) {
  StunMessage m;
  m.msgType = type;
  std::memcpy(m.id, id, sizeof m.id);
  m.hasMappedAddress = true;
  m.mappedAddress.addr = mappedIp;
  m.mappedAddress.port = mappedPort;
  std::vector<uint8_t> out(kStunBufferSize);
  out.resize(stunEncode(m, out.data(), out.size()));
  return out;
}

// A session link whose camera messages all fail and which holds no tunnels.
struct NoCalls : orv::camera::SessionLink {
  int sendCameraMessage(int, int, const std::string&) override { return -1; }
  void releaseTunnel(uint32_t) override {}
};

}  // namespace unittest
