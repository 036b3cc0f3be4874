/*
 * Lists the machine's network interfaces by joining two sources: getifaddrs supplies names, IPv4
 * and hardware addresses, and files under sysRoot supply type and link state. listInterfaces
 * builds one record per name, and usableInterfaces filters that list for callers. The two
 * formatters at either end turn raw addresses into text and hold no state.
 */
#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace orv {
namespace {

std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The returned pointer is into the vector, so it is good only until the next call that adds an
// element.
NetInterface* findOrAdd(std::vector<NetInterface>& list, const char* name) {
  for (auto& i : list)
    if (i.description == name) return &i;
  list.push_back(NetInterface{});
  list.back().description = name;
  return &list.back();
}

}  // namespace

std::string formatMac(const uint8_t mac[6]) {
  char buf[32];
  // Bytes are not zero-padded: 00 0A FF 01 02 03 becomes "0-A-FF-1-2-3".
  std::snprintf(buf, sizeof buf, "%X-%X-%X-%X-%X-%X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}

std::vector<NetInterface> listInterfaces(const std::string& sysRoot) {
  std::vector<NetInterface> list;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return list;
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface* ni = findOrAdd(list, a->ifa_name);
    if (a->ifa_addr == nullptr) continue;
    // getifaddrs yields one entry per address, so a name can recur; the first IPv4 address is
    // kept.
    if (a->ifa_addr->sa_family == AF_INET && ni->ip.empty()) {
      char text[INET_ADDRSTRLEN];
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) ni->ip = text;
    } else if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* sll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      if (sll->sll_halen == 6) ni->mac = formatMac(sll->sll_addr);
    }
  }
  ::freeifaddrs(head);
  for (auto& ni : list) {
    const std::string dir = sysRoot + "/" + ni.description;
    const std::string type = readFirstLine(dir + "/type");
    // A missing or empty type file gives 0.
    ni.type = type.empty() ? 0 : std::atoi(type.c_str());
    const std::string state = readFirstLine(dir + "/operstate");
    // Drivers that do not report a link state, loopback among them, show "unknown", so it counts
    // as up.
    ni.up = state == "up" || state == "unknown";
  }
  return list;
}

std::vector<NetInterface> usableInterfaces(bool includeLoopback, size_t maxCount, const std::string& sysRoot) {
  std::vector<NetInterface> out;
  for (auto& ni : listInterfaces(sysRoot)) {
    const bool keep = ni.type == kIfTypeEthernet || (ni.type == kIfTypePpp && ni.up) ||
                      (includeLoopback && ni.type == kIfTypeLoopback);
    if (keep && out.size() < maxCount) out.push_back(ni);
  }
  return out;
}

std::string ipv4Text(uint32_t hostOrder) {
  in_addr a{};
  a.s_addr = htonl(hostOrder);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace orv
