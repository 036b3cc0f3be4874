// The system's DNS server and domain: the stand-in of the network parameters call.
#pragma once
#include <string>

namespace orv {

struct DnsParams {
  std::string server;  // first "nameserver" address, as written
  std::string domain;  // "domain", else the first name of "search"; the later line wins
};

DnsParams readDnsParams(const std::string& path = "/etc/resolv.conf");

}  // namespace orv
