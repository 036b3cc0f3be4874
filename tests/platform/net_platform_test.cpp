/*
 * Checks the network helpers against the running system and against made-up files. The loopback
 * interface and sockets bound by the test serve as known facts on any host, while a temporary
 * folder stands in for the sys tree and for resolv.conf where exact content matters.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/netif.h"
#include "platform/resolv_conf.h"
#include "platform/udp_ports.h"
#include "temp_dir.h"

// Each byte is printed without a leading zero, so 0x00 becomes "0" and 0x0c becomes "C".
TEST(NetIf, MacTextIsUppercaseHexWithoutPadding) {
  const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x0c, 0xd4, 0xff};
  EXPECT_EQ(orv::formatMac(mac), "0-1A-2B-C-D4-FF");
}

TEST(NetIf, LoopbackIsListedOnlyWhenAsked) {
  const auto all = orv::listInterfaces();
  auto lo = std::find_if(all.begin(), all.end(), [](const orv::NetInterface& n) { return n.description == "lo"; });
  ASSERT_NE(lo, all.end());
  EXPECT_EQ(lo->type, orv::kIfTypeLoopback);
  EXPECT_EQ(lo->ip, "127.0.0.1");
  auto hasLo = [](const std::vector<orv::NetInterface>& v) {
    return std::any_of(v.begin(), v.end(), [](const orv::NetInterface& n) { return n.type == orv::kIfTypeLoopback; });
  };
  EXPECT_FALSE(hasLo(orv::usableInterfaces(false)));
  EXPECT_TRUE(hasLo(orv::usableInterfaces(true)));
  // The second argument caps the number of entries returned.
  EXPECT_LE(orv::usableInterfaces(true, 1).size(), 1u);
}

TEST(NetIf, TypesAndStatesFromTheSysTree) {
  // A sys tree where "lo" claims to be a PPP link that is down, then up.
  TempDir dir;
  std::filesystem::create_directories(dir.file("lo"));
  writeFile(dir.file("lo/type"), "512\n");
  writeFile(dir.file("lo/operstate"), "down\n");
  // Loopback is not asked for, yet "lo" can pass here because its type is read from the given
  // tree: 512 takes the place of the loopback type. Only the "down" state keeps it out, as the
  // second half shows.
  auto kept = orv::usableInterfaces(false, 20, dir.path());
  EXPECT_TRUE(std::none_of(kept.begin(), kept.end(), [](auto& n) { return n.description == "lo"; }));
  writeFile(dir.file("lo/operstate"), "up\n");
  kept = orv::usableInterfaces(false, 20, dir.path());
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](auto& n) { return n.description == "lo" && n.type == 512; }));
}

TEST(ResolvConf, FirstServerAndLastDomainOrSearch) {
  TempDir dir;
  const std::string path = dir.file("resolv.conf");
  writeFile(path, "# comment\nsearch corp.example lab.example\nnameserver 10.0.0.53\nnameserver 10.0.0.54\n");
  auto p = orv::readDnsParams(path);
  EXPECT_EQ(p.server, "10.0.0.53");
  EXPECT_EQ(p.domain, "corp.example");
  // The later "domain" line wins over "search", and the nameserver behind ';' is a comment, so no
  // server is found.
  writeFile(path, "search a.example\ndomain b.example\n; nameserver 1.1.1.1\n");
  p = orv::readDnsParams(path);
  EXPECT_EQ(p.server, "");
  EXPECT_EQ(p.domain, "b.example");
  p = orv::readDnsParams(dir.file("missing"));
  EXPECT_EQ(p.server, "");
  EXPECT_EQ(p.domain, "");
}

TEST(UdpPorts, SeesBoundSocketsOfBothFamilies) {
  int s4 = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s4, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // getsockname reads len as the buffer size and overwrites it, so it is set again before the IPv6
  // call.
  socklen_t len = sizeof a;
  getsockname(s4, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port4 = ntohs(a.sin_port);
  EXPECT_TRUE(orv::udpPortInUse(port4));

  int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_addr = in6addr_loopback;
  // A host without IPv6 skips this part instead of failing.
  if (s6 >= 0 && bind(s6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) {
    len = sizeof b;
    getsockname(s6, reinterpret_cast<sockaddr*>(&b), &len);
    const uint16_t port6 = ntohs(b.sin6_port);
    EXPECT_TRUE(orv::udpPortInUse(port6));
    close(s6);
    EXPECT_FALSE(orv::udpPortInUse(port6));
  }
  close(s4);
  EXPECT_FALSE(orv::udpPortInUse(port4));
  EXPECT_FALSE(orv::udpPortInUse(port4, "/nonexistent"));
}
