/*
 * Reads one DNS server and one domain from a resolv.conf file. The first nameserver wins, and only
 * the second word of a line counts, so "search a b" gives "a".
 */
#include "platform/resolv_conf.h"

#include <fstream>
#include <sstream>

namespace orv {

DnsParams readDnsParams(const std::string& path) {
  DnsParams p;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key) || key[0] == '#' || key[0] == ';' || !(words >> value)) continue;
    if (key == "nameserver" && p.server.empty())
      p.server = value;
    else if (key == "domain" || key == "search")
      p.domain = value;  // resolv.conf: the last of "domain" and "search" counts
  }
  return p;
}

}  // namespace orv
