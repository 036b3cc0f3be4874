// One end of a peer-to-peer call for the lab: the SIP stack with a small media layer of two UDP
// sockets (audio, video) that answers address probes the way a camera does and, once the call is
// up, sends and counts test datagrams. Runs inside a lab namespace:
//
//   p2p_peer called --ip A --public P [--seconds N]
//   p2p_peer caller --ip A --public P --to HOST [--to-port 5060] [--user U] [--server S]
//                   [--seconds N] [--talk N]
//
// The caller calls U (default 2000) at HOST, or through the SIP server S, with HOST:to-port as
// the peer-to-peer destination. Test datagrams and RTP packets that arrive are counted.
// --public is the signalling address the application would have learnt by STUN (our Contact).
// The called side also reports it as the public address of its media (a full-cone router keeps
// the ports). Every happening is printed as one line "<ms> WHAT ..." on standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "sip/stack_api.h"
#include "sip/media_callbacks.h"
#include "platform/log.h"
#include "sip/transport_hooks.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point g_start = Clock::now();
std::mutex g_outMutex;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  std::lock_guard<std::mutex> g(g_outMutex);
  long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_start).count());
  std::printf("%ld ", ms);
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::printf("\n");
  std::fflush(stdout);
}

// The caller's exchange state, told once per step. Polled by the main loop and also read in
// the call's own callbacks, so a step the stack takes just before it connects or fails is told
// before that notice. The state only grows, so a stale read never prints out of order.
std::mutex g_p2pMutex;
int g_p2pLastState = -1;
void reportP2P(SipHandle call) {
  SipP2PInfo info;
  if (SipCallGetP2PInfo(call, &info) != 0) return;
  std::lock_guard<std::mutex> g(g_p2pMutex);
  if (info.state <= g_p2pLastState) return;
  g_p2pLastState = info.state;
  say("P2P %d audio=%s:%d video=%s:%d rounds=%u", info.state, info.publicAudioAddr.c_str(),
      info.publicAudioPort, info.publicVideoAddr.c_str(), info.publicVideoPort, info.probeRounds);
}

struct Options {
  bool caller = false;
  std::string ip, publicIp, to, user = "2000", server;
  uint16_t toPort = 5060, sipPort = 5060;
  int seconds = 20, talk = 2;
};

struct Socket {
  int fd = -1;
  uint16_t port = 0;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  bool open(const std::string& ip) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (fd < 0 || inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return false;
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    return true;
  }
};

Options g_opt;
SipHandle g_inst = 0;
Socket g_media[2];  // 0 audio, 1 video
const char* const kName[2] = {"audio", "video"};
std::mutex g_remoteMutex;
std::string g_remoteIp[2];
uint16_t g_remotePort[2] = {0, 0};
std::atomic<bool> g_connected{false}, g_ended{false}, g_stop{false};
std::atomic<int> g_rx[2], g_tx[2];
std::atomic<int> g_rejectCode{0};

int kindOf(const SipMediaCbk* m) { return m->mediaType == SDP_MEDIA_VIDEO ? 1 : 0; }

int callback(SipHandle, SipHandle call, void*, int type, void* payload) {
  switch (type) {
    case SIP_CBKMSG_MEDIA_CREATE: {
      auto* m = static_cast<SipMediaCbk*>(payload);
      if (m->mediaType != SDP_MEDIA_AUDIO && m->mediaType != SDP_MEDIA_VIDEO) return -1;
      m->stream = static_cast<uint32_t>(kindOf(m) + 1);
      return 0;
    }
    case SIP_CBKMSG_MEDIA_QUERY_CAP: {
      auto* m = static_cast<SipMediaCbk*>(payload);
      if (kindOf(m) == 0) m->caps = {{0, "PCMU", 8000, 0, ""}};
      else m->caps = {{34, "H263", 90000, 0, ""}};
      return 0;
    }
    case SIP_CBKMSG_MEDIA_TRANSPORT_QUERY: {
      auto* m = static_cast<SipMediaCbk*>(payload);
      m->address = g_opt.ip;
      m->rtpPort = g_media[kindOf(m)].port;
      return 0;
    }
    case SIP_CBKMSG_MEDIA_GET_DERIVED_TRANS: {
      auto* m = static_cast<SipMediaCbk*>(payload);
      if (g_opt.caller) return 0;
      int k = m->stream == 2 ? 1 : 0;
      m->derivedCount = 1;
      m->derivedAddress = g_opt.publicIp;
      m->derivedRtpPort = g_media[k].port;
      m->derivedRtcpPort = static_cast<uint16_t>(g_media[k].port + 1);
      return 0;
    }
    case SIP_CBKMSG_MEDIA_UPDATE_REMOTE_TRANSPORT: {
      auto* m = static_cast<SipMediaCbk*>(payload);
      int k = m->stream == 2 ? 1 : 0;
      {
        std::lock_guard<std::mutex> g(g_remoteMutex);
        g_remoteIp[k] = m->address;
        g_remotePort[k] = m->rtpPort;
      }
      say("REMOTE %s %s:%d", kName[k], m->address.c_str(), m->rtpPort);
      return 0;
    }
    case SIP_CBKMSG_NAT_INFO: {
      auto* n = static_cast<SipNatInfo*>(payload);
      n->ip = g_opt.publicIp;
      n->port = g_opt.sipPort;
      return 0;
    }
    case SIP_CBKMSG_INCOMING:
      say("INCOMING");
      return 0;
    case SIP_CBKMSG_INCOMING_AFTER:
      say("INCOMING_AFTER");
      SipCallAccept(g_inst, call);
      return 0;
    case SIP_CBKMSG_CONNECTED:
      reportP2P(call);
      say("CONNECTED");
      g_connected = true;
      return 0;
    case SIP_CBKMSG_DISCONNECTED:
      say("DISCONNECTED %s", static_cast<SipRelatedCallInfo*>(payload)->reason.c_str());
      g_ended = true;
      return 0;
    case SIP_CBKMSG_REJECT: {
      auto* r = static_cast<SipRejectInfo*>(payload);
      reportP2P(call);
      say("REJECT %d %s", r->code, r->reason.c_str());
      g_rejectCode = r->code;
      g_ended = true;
      return 0;
    }
    default:
      return 0;
  }
}

// The media sockets: probe replies (called side), test datagrams both ways once connected. The
// caller leaves its sockets alone until the call is up: the stack reads them while probing.
void mediaLoop() {
  uint32_t seq = 0;
  auto nextSend = Clock::now();
  while (!g_stop) {
    if (g_opt.caller && !g_connected) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p[2] = {{g_media[0].fd, POLLIN, 0}, {g_media[1].fd, POLLIN, 0}};
    ::poll(p, 2, 20);
    for (int k = 0; k < 2; ++k) {
      if (!(p[k].revents & POLLIN)) continue;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(g_media[k].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      if (TransIsProbe(buf, static_cast<size_t>(n))) {
        uint8_t reply[12];
        TransProbeReply(reinterpret_cast<const uint8_t*>(&from.sin_addr.s_addr), from.sin_port, reply);
        ::sendto(g_media[k].fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), fl);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        say("PROBE %s from %s:%d", kName[k], ip, ntohs(from.sin_port));
      } else if ((n >= 8 && std::memcmp(buf, "ORVTEST", 7) == 0) || (n >= 12 && (buf[0] & 0xC0) == 0x80)) {
        if (g_rx[k]++ == 0) say("FIRST %s datagram", kName[k]);
      }
    }
    if (g_connected && !g_ended && Clock::now() >= nextSend) {
      nextSend = Clock::now() + std::chrono::milliseconds(50);
      for (int k = 0; k < 2; ++k) {
        std::string ip;
        uint16_t port;
        {
          std::lock_guard<std::mutex> g(g_remoteMutex);
          ip = g_remoteIp[k];
          port = g_remotePort[k];
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        if (port == 0 || inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) continue;
        char msg[32];
        int len = std::snprintf(msg, sizeof msg, "ORVTEST%c %u", k ? 'V' : 'A', ++seq);
        if (::sendto(g_media[k].fd, msg, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == len)
          ++g_tx[k];
      }
    }
  }
}

bool parse(int argc, char** argv) {
  if (argc < 2) return false;
  std::string role = argv[1];
  if (role != "caller" && role != "called") return false;
  g_opt.caller = role == "caller";
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--ip") g_opt.ip = v;
    else if (k == "--public") g_opt.publicIp = v;
    else if (k == "--to") g_opt.to = v;
    else if (k == "--user") g_opt.user = v;
    else if (k == "--server") g_opt.server = v;
    else if (k == "--to-port") g_opt.toPort = static_cast<uint16_t>(std::atoi(v.c_str()));
    else if (k == "--seconds") g_opt.seconds = std::atoi(v.c_str());
    else if (k == "--talk") g_opt.talk = std::atoi(v.c_str());
    else return false;
  }
  return !g_opt.ip.empty() && !g_opt.publicIp.empty() && (!g_opt.caller || !g_opt.to.empty());
}

void printCounts() {
  say("COUNTS audio rx=%d tx=%d video rx=%d tx=%d", g_rx[0].load(), g_tx[0].load(), g_rx[1].load(),
      g_tx[1].load());
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv)) {
    std::fprintf(stderr, "usage: p2p_peer called|caller --ip A --public P [--to HOST] [--to-port N] "
                         "[--user U] [--server S] [--seconds N] [--talk N]\n");
    return 2;
  }
  if (std::getenv("ORV_SIP_TRACE")) orv::logSetThreshold(ORVLOG_DEBUG);
  if (!g_media[0].open(g_opt.ip) || !g_media[1].open(g_opt.ip)) {
    std::perror("media sockets");
    return 1;
  }
  if (SipProtocolInit() != 0) return 1;
  SipProtocolSetUserAgent("Orvane");
  if (SipProtocolStart() != 0) return 1;
  if (SipInstConstruct(&g_inst, nullptr, &callback) != 0) return 1;
  SipInstanceSetLocalIP(g_inst, g_opt.ip.c_str(), 2);
  SipInstanceSetLocalPort(g_inst, g_opt.sipPort);
  SipInstanceSetUserName(g_inst, g_opt.caller ? "1000" : "2000");
  if (SipInstanceStart(g_inst) != 0) return 1;
  std::thread media(mediaLoop);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  say("READY %s media %d %d", g_opt.caller ? "caller" : "called", g_media[0].port, g_media[1].port);

  auto deadline = Clock::now() + std::chrono::seconds(g_opt.seconds);
  SipHandle call = 0;
  if (g_opt.caller) {
    SipP2PParams p;
    p.dstHost = g_opt.to;
    p.dstPort = g_opt.toPort;
    p.audioSocket = g_media[0].fd;
    p.videoSocket = g_media[1].fd;
    p.behindNat = true;
    p.foreign = true;
    const std::string& host = g_opt.server.empty() ? g_opt.to : g_opt.server;
    uint16_t port = g_opt.server.empty() ? g_opt.toPort : 5060;
    if (SipCallPlaceP2P(g_inst, &call, g_opt.user.c_str(), host.c_str(), port, p) != 0) {
      say("PLACE failed");
      return 1;
    }
    Clock::time_point talkEnd{};
    while (Clock::now() < deadline) {
      reportP2P(call);
      if (g_ended) break;
      if (g_connected && talkEnd == Clock::time_point{}) talkEnd = Clock::now() + std::chrono::seconds(g_opt.talk);
      if (talkEnd != Clock::time_point{} && Clock::now() >= talkEnd) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    printCounts();
    if (g_connected) {
      SipCallHangup(g_inst, call);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  } else {
    while (Clock::now() < deadline && !g_ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    printCounts();
  }
  g_stop = true;
  media.join();
  SipProtocolTerminate();
  SipProtocolJoin();
  say("DONE");
  return 0;
}
