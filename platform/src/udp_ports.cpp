#include "platform/udp_ports.h"

#include <fstream>
#include <sstream>

namespace orv {
namespace {

// Lines look like "  12: 0100007F:13C4 00000000:0000 07 ...": the port is hex after the colon
// of the second column.
bool tableHasPort(const std::string& path, uint16_t port) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string slot, local;
    if (!(words >> slot >> local)) continue;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long p = 0;
    try {
      p = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (...) {
      continue;
    }
    if (p == port) return true;
  }
  return false;
}

}  // namespace

bool udpPortInUse(uint16_t port, const std::string& procRoot) {
  return tableHasPort(procRoot + "/udp", port) || tableHasPort(procRoot + "/udp6", port);
}

}  // namespace orv
