// Local network interfaces: the stand-in of the system's interface and adapter tables.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace orv {

// Hardware types of /sys/class/net/<if>/type.
enum : int { kIfTypeEthernet = 1, kIfTypePpp = 512, kIfTypeLoopback = 772 };

struct NetInterface {
  std::string description;  // the interface name, e.g. "eth0" (stored as [NIC] ETHR)
  std::string ip;           // first IPv4 address as dotted text, empty when it has none
  std::string mac;          // "%X-%X-%X-%X-%X-%X", e.g. "0-1A-2B-3C-4D-5E"; empty without one
  int type = 0;             // kIfType*
  bool up = false;          // operational state "up" (or "unknown" for links that do not report it)
};

// Formats six bytes as "%X-%X-%X-%X-%X-%X".
std::string formatMac(const uint8_t mac[6]);
// Dotted text of an IPv4 address given in host byte order ("192.168.1.20").
std::string ipv4Text(uint32_t hostOrder);

// Every interface, in the system's order, with its type and state read from sysRoot
// ("/sys/class/net" unless a test gives another tree).
std::vector<NetInterface> listInterfaces(const std::string& sysRoot = "/sys/class/net");

// The interfaces the client may use: Ethernet ones, and PPP ones that are up; loopback too when
// asked (tests and isolated namespaces). At most maxCount entries.
std::vector<NetInterface> usableInterfaces(bool includeLoopback = false, size_t maxCount = 20,
                                           const std::string& sysRoot = "/sys/class/net");

}  // namespace orv
