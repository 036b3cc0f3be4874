// Runs the client's network services inside a lab namespace and prints what they found.
//   netlab_probe nat <stun-server-ip> <port> <local-ip> [wait-unit-ms]
//   netlab_probe quick <stun-server-ip> <port> <local-ip>
//   netlab_probe srv <dns-server> <service-name> [domain]
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "net/dns.h"
#include "net/stun.h"

namespace {

// Takes the address in host byte order and swaps it for inet_ntop, so 0x7F000001 prints as
// 127.0.0.1. An address left at 0 prints as 0.0.0.0.
std::string dotted(uint32_t ip) {
  in_addr a{htonl(ip)};
  char b[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

int usage() {
  std::fprintf(stderr,
               "usage: netlab_probe nat|quick <server-ip> <port> <local-ip> [wait-unit-ms]\n"
               "       netlab_probe srv <dns-server> <service> [domain]\n");
  return 2;
}

// Reads argv[2] to argv[4] without checking them, so main calls it only when argc is at least 5.
// The wait unit is optional: with argc 5 it is 150, with argc 6 it comes from argv[5].
StunSettings settingsFrom(char** argv, int argc) {
  StunSettings s;
  s.serverIp = static_cast<uint32_t>(stunResolveServer(argv[2]));
  s.serverPort = static_cast<uint16_t>(std::atoi(argv[3]));
  s.localIp = static_cast<uint32_t>(stunResolveServer(argv[4]));
  s.waitUnitMs = argc > 5 ? static_cast<uint32_t>(std::atoi(argv[5])) : 150;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string cmd = argv[1];
  // With too few arguments, nat and quick match no branch and fall through to the usage text and
  // exit code 2.
  if (cmd == "nat" && argc >= 5) {
    stunSetSettings(settingsFrom(argv, argc));
    uint32_t ip = 0;
    uint16_t port = 0;
    const uint8_t identity[6] = {0x00, 0x0e, 0x53, 0x01, 0x02, 0x03};
    NatType t = stunNatType(0, &ip, &port, identity);
    std::printf("type=%d mapped=%s:%u\n", static_cast<int>(t), dotted(ip).c_str(), port);
    return 0;
  }
  if (cmd == "quick" && argc >= 5) {
    StunSettings s = settingsFrom(argv, argc);
    stunSetSettings(s);
    int sock = stunBindSocket(0, s.localIp);
    uint32_t ip = 0;
    uint16_t port = 0;
    int r = stunQuickDetect(sock, 0, 0, nullptr, nullptr, &ip, &port, 6);
    ::close(sock);
    std::printf("answered=%d mapped=%s:%u\n", r, dotted(ip).c_str(), port);
    return 0;
  }
  if (cmd == "srv") {
    // The argc check at the top of main guarantees argv[2] and argv[3] here; only the domain may
    // be absent, and it is then passed as an empty string.
    const char* servers[] = {argv[2]};
    if (DnsInit(1, servers, argc > 4 ? argv[4] : "") != 0) return 1;
    std::string target;
    uint32_t addr = 0;
    uint16_t port = 0;
    int rc = DnsResolveService(AF_INET, argv[3], &target, &addr, &port);
    // A failed lookup still exits with 0, so a calling script has to read rc from the printed
    // line. Only a failing DnsInit exits with 1.
    std::printf("rc=%d target=%s addr=%s port=%u\n", rc, target.c_str(), dotted(addr).c_str(), port);
    return 0;
  }
  return usage();
}
