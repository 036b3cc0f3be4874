// UDP ports in use: the stand-in of the system's UDP endpoint table.
#pragma once
#include <cstdint>
#include <string>

namespace orv {

// True when a local UDP endpoint (IPv4 or IPv6, any address) is bound to the port. A table that
// cannot be read counts as "not in use". procRoot is "/proc/net" unless a test gives another.
bool udpPortInUse(uint16_t port, const std::string& procRoot = "/proc/net");

}  // namespace orv
