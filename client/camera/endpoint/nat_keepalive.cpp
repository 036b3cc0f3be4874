/*
 * Finds a STUN server, detects the NAT type through it, and then keeps the mapping alive and up to
 * date. Setup stores the server first and applies the detected type second, which decides whether
 * STUN stays on. While it is on, each tick creates a binding request, and incoming datagrams are
 * matched against that request to update the mapped address. The timer and the receiving side
 * share the state and the request under one mutex, and both copy out what they need before calling
 * the Link.
 */
#include "client/camera/endpoint/nat_keepalive.h"

#include <arpa/inet.h>

#include <vector>

#include "platform/log.h"
#include "net/dns.h"
#include "net/stun.h"
#include "platform/netif.h"

namespace orv::camera {
namespace {

constexpr int kMod = ORVLOG_MOD_APP;

// The identity the NAT type detection introduces itself with.
constexpr uint8_t kStunIdentity[6] = {0x02, 0x00, 0x00, 0x00, 0x72, 0x10};

constexpr uint16_t kFirstUnprivilegedPort = 1024;


// Printable prefix of an unexpected datagram for the log.
std::string printable(const uint8_t* d, size_t n) {
  // At most 32 bytes are shown, and a byte outside 0x20 to 0x7E becomes a dot, so 41 0A 42 gives
  // "A.B" and cannot break the log line.
  std::string s;
  for (size_t i = 0; i < n && i < 32; ++i) s += (d[i] >= 0x20 && d[i] < 0x7F) ? char(d[i]) : '.';
  return s;
}

}  // namespace

void NatKeepAlive::setup() {
  if (settings_.stunPort < kFirstUnprivilegedPort) orv::logPrintf(kMod, ORVLOG_DEBUG, "QDSip: Stun Port error\n");
  uint32_t server = 0;
  uint16_t port = settings_.stunPort;
  if (!settings_.srvDomain.empty()) {
    std::string target;
    uint32_t addr = 0;
    uint16_t srvPort = 0;
    std::string service = "_stun._udp." + settings_.srvDomain;
    // A lookup that succeeds with a zero address counts as no answer, so the configured host is
    // still tried.
    if (DnsResolveService(AF_INET, service.c_str(), &target, &addr, &srvPort) == 0 && addr) {
      server = addr;
      // An SRV port of 0 keeps the configured port; any other replaces it.
      if (srvPort) port = srvPort;
    }
  }
  if (!server && !settings_.stunHost.empty()) {
    int64_t a = stunResolveServer(settings_.stunHost.c_str());
    if (a > 0) server = static_cast<uint32_t>(a);
  }
  if (!server) {
    orv::logPrintf(kMod, ORVLOG_DEBUG, "stun server not configured\n");
    std::lock_guard<std::mutex> g(lock_);
    state_.enabled = false;
    return;
  }
  // Must come before applyNatType: setServer turns STUN on for any non-zero address, so calling it
  // afterwards would undo a detection that turned it off.
  setServer(server, port);
  StunSettings s;
  s.serverIp = server;
  s.serverPort = port;
  in_addr local{};
  inet_pton(AF_INET, settings_.localIp.c_str(), &local);
  s.localIp = ntohl(local.s_addr);
  stunSetSettings(s);
  uint32_t mappedIp = 0;
  uint16_t mappedPort = 0;
  NatType t = stunNatType(settings_.localPort, &mappedIp, &mappedPort, kStunIdentity);
  applyNatType(t, mappedIp, mappedPort);
}

void NatKeepAlive::setServer(uint32_t ip, uint16_t port) {
  std::lock_guard<std::mutex> g(lock_);
  // Address 0 turns STUN off. The mapping and NAT type found earlier stay as they were.
  state_.enabled = ip != 0;
  state_.serverIp = ip;
  state_.serverPort = port;
  state_.keepAlive = settings_.keepAlive;
  state_.interval = settings_.keepAliveSeconds;
}

void NatKeepAlive::applyNatType(int natType, uint32_t mappedIp, uint16_t mappedPort) {
  std::lock_guard<std::mutex> g(lock_);
  state_.natType = natType;
  switch (natType) {
    case NatCone:
    case NatRestricted:
    case NatPortRestricted:
      orv::logPrintf(kMod, ORVLOG_DEBUG, "%s", stunNatTypeText(static_cast<NatType>(natType)));
      // A zero address means no mapping was learned, so the previous one is kept.
      if (mappedIp) {
        state_.mappedIp = mappedIp;
        state_.mappedPort = mappedPort;
      }
      break;
    case NatSymmetric:
    case NatOpen:
    case NatBlocked:
    case NatSymmetricFirewall:
      orv::logPrintf(kMod, ORVLOG_DEBUG, "%s", stunNatTypeText(static_cast<NatType>(natType)));
      state_.enabled = false;
      break;
    // Neither an undetermined nor an unknown type changes the enabled flag, so STUN stays on if
    // setServer turned it on.
    case NatUndetermined:
      orv::logPrintf(kMod, ORVLOG_DEBUG, "%s", stunNatTypeText(static_cast<NatType>(natType)));
      break;
    default:
      orv::logPrintf(kMod, ORVLOG_DEBUG, "Unknow stun type:%d\n", natType);
      break;
  }
  orv::logPrintf(kMod, ORVLOG_DEBUG, "STUN is %d, IP %lX\n", state_.enabled ? 1 : 0,
         static_cast<unsigned long>(state_.mappedIp));
  orv::logPrintf(kMod, ORVLOG_DEBUG, ">STUN is %s\n", state_.enabled ? "ON" : "OFF");
}

NatKeepAlive::State NatKeepAlive::state() const {
  std::lock_guard<std::mutex> g(lock_);
  return state_;
}

void NatKeepAlive::keepAliveTick() {
  uint32_t serverIp = 0;
  uint16_t serverPort = 0;
  std::vector<uint8_t> req;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!state_.enabled) return;
    serverIp = state_.serverIp;
    serverPort = state_.serverPort;
    // Made under the lock because onRawDatagram reads the same request from another thread.
    req = request_.makeRequest();
  }
  // An empty request skips only this datagram; "alive" below is still sent.
  if (!req.empty()) link_.send(req.data(), req.size(), ipv4Text(serverIp).c_str(), serverPort);
  if (settings_.sipServer && !settings_.proxyIp.empty())
    link_.send("alive", 5, settings_.proxyIp.c_str(), settings_.proxyPort);
}

void NatKeepAlive::onRawDatagram(const uint8_t* data, size_t len, uint32_t ip, uint16_t port) {
  bool reregister = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    StunKeepAlive::Reading r;
    if (state_.enabled) r = request_.read(data, len, ip, port, state_.serverIp, state_.serverPort);
    if (r.verdict == StunKeepAlive::Verdict::NotAnswer) {
      orv::logPrintf(kMod, ORVLOG_DEBUG, "Unknow message=%s\n", printable(data, len).c_str());
      return;
    }
    if (r.verdict == StunKeepAlive::Verdict::Unmatched) {
      ++ignored_;
      orv::logPrintf(kMod, ORVLOG_DEBUG, "STUN response for no request in flight ignored\n");
      return;
    }
    reregister = StunKeepAlive::applyMapping(r, state_.mappedIp, state_.mappedPort);
    if (reregister) orv::logPrintf(kMod, ORVLOG_DEBUG, "NatIP changed,Have to reRegister SIP server\n");
  }
  // Called after the lock is released: the mutex is not recursive, so a registration that asks for
  // state() would otherwise deadlock.
  if (reregister && settings_.sipServer) link_.registerAgain();
}

}  // namespace orv::camera
