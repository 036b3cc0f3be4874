// Helpers for the interoperability tests: a peer program run as a child process with its own
// temporary folder, and a stack client that runs the real worker thread and records callbacks.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sip/stack_api.h"
#include "sip/media_callbacks.h"
#include "platform/log.h"
#include "sip_fixture.h"

namespace peertest {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/orv_sip_peer_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream f(path / name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

// A child process; stdout and stderr go to `logFile`. Stopped (SIGTERM, then SIGKILL) on exit.
struct Child {
  pid_t pid = -1;
  Child(const std::vector<std::string>& argv, const fs::path& logFile) {
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test killed by its time limit leaves no peer behind
      int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      int nul = ::open("/dev/null", O_RDONLY);
      ::dup2(nul, 0);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  bool running() const {
    int st = 0;
    return pid > 0 && ::waitpid(pid, &st, WNOHANG) == 0;
  }
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
};

// A port that is free for both UDP and TCP on 127.0.0.1 right now (peers listen on both; a
// UDP-only probe may pick a port some TCP socket holds).
inline uint16_t freeDualPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
      ::close(t);
      continue;
    }
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // baresip also listens for SIP over TLS on the next port: it must be free too.
    sockaddr_in next = a;
    next.sin_port = htons(static_cast<uint16_t>(ntohs(a.sin_port) + 1));
    int n = ::socket(AF_INET, SOCK_STREAM, 0);
    ok = ok && ntohs(a.sin_port) < 65535 && ::bind(n, reinterpret_cast<sockaddr*>(&next), sizeof next) == 0;
    ::close(n);
    ::close(u);
    ::close(t);
    if (ok) return ntohs(a.sin_port);
  }
  return siptest::freePort();
}

// True once something listens for TCP on 127.0.0.1:port (read from /proc/net/tcp: the stack
// opens its TCP listener on its worker after SipInstanceStart returns; its UDP socket is bound
// before).
inline bool tcpListening(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;  // 0A: LISTEN
  }
  return false;
}

inline bool waitFor(const std::function<bool()>& cond, int ms = 8000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// The stack with its worker thread, one instance on 127.0.0.1, and a recorded callback that
// also plays the media layer (streams on fixed ports, PCMU/PCMA audio and VP8 video).
class StackClient {
 public:
  struct Event {
    int type;
    SipHandle call;
    std::string text;
    int code;
  };
  static inline StackClient* self = nullptr;
  SipHandle inst = 0;
  uint16_t port = 0;
  std::vector<std::string> chosen;  // "audio PCMU", "video VP8" as set by the stack

  StackClient(int transport, const std::string& user, const std::string& authUser = "",
              const std::string& password = "", const std::string& domain = "",
              uint16_t serverPort = 0) {
    self = this;
    orv::logSetThreshold(std::getenv("ORV_SIP_TRACE") ? ORVLOG_DEBUG : ORVLOG_ERR);
    EXPECT_EQ(SipProtocolInit(), 0);
    SipProtocolSetUserAgent("Orvane");
    SipProtocolSetRFC2833Payload(101);
    EXPECT_EQ(SipProtocolStart(), 0);
    EXPECT_EQ(SipInstConstruct(&inst, nullptr, &cb), 0);
    port = freeDualPort();
    SipInstanceSetLocalIP(inst, "127.0.0.1", 2);
    SipInstanceSetLocalPort(inst, port);
    SipInstanceSetUserName(inst, user.c_str());
    if (!domain.empty()) SipInstanceSetDomainName(inst, domain.c_str());
    if (!authUser.empty()) SipInstanceSetAuthentication(inst, authUser.c_str(), password.c_str());
    SipInstanceSetTransProt(inst, transport);
    if (serverPort) {
      SipInstanceSetRemoteIP(inst, "127.0.0.1");
      SipInstanceSetRemotePort(inst, serverPort);
    }
    EXPECT_EQ(SipInstanceStart(inst), 0);
    EXPECT_TRUE(waitFor([&] { return tcpListening(port); }, 5000));
  }
  ~StackClient() {
    SipProtocolTerminate();
    SipProtocolJoin();
    self = nullptr;
  }
  static int cb(SipHandle, SipHandle call, void*, int type, void* payload) { return self->onEvent(call, type, payload); }

  int onEvent(SipHandle call, int type, void* payload) {
    Event e{type, call, "", 0};
    int rc = 0;
    switch (type) {
      case SIP_CBKMSG_SIP_MESSAGE: e.text = static_cast<SipTextInfo*>(payload)->body; break;
      case SIP_CBKMSG_DISCONNECTED: e.text = static_cast<SipRelatedCallInfo*>(payload)->reason; break;
      case SIP_CBKMSG_REJECT:
        e.text = static_cast<SipRejectInfo*>(payload)->reason;
        e.code = static_cast<SipRejectInfo*>(payload)->code;
        break;
      case SIP_CBKMSG_IM_RSP: e.code = static_cast<SipReqRspInfo*>(payload)->code; break;
      case SIP_CBKMSG_TRANSFER: {
        std::lock_guard<std::mutex> g(mu);
        lastTransfer = *static_cast<SipTransferInfo*>(payload);
        rc = transferVerdict;
        break;
      }
      case SIP_CBKMSG_TRANSFERRED_SUCCESS:
      case SIP_CBKMSG_TRANSFERRED_FAIL:
        e.code = static_cast<SipTransferResult*>(payload)->code;
        e.text = static_cast<SipTransferResult*>(payload)->statusLine;
        break;
      case SIP_CBKMSG_CONNECTED:
        // A call placed for a transfer reports its answer on the referred call.
        if (auto* r = static_cast<SipRelatedCallInfo*>(payload); r && r->relatedCall)
          SipCallPlaceXferedOk(inst, r->relatedCall);
        break;
      case SIP_CBKMSG_MEDIA_CREATE: static_cast<SipMediaCbk*>(payload)->stream = ++streams; break;
      case SIP_CBKMSG_MEDIA_QUERY_CAP: {
        auto* m = static_cast<SipMediaCbk*>(payload);
        if (m->mediaType == 0) {
          m->caps = {{0, "PCMU", 8000, 0, ""}, {8, "PCMA", 8000, 0, ""}};
          m->telephoneEvents = true;
        } else {
          m->caps = {{96, "VP8", 90000, 0, ""}};
        }
        break;
      }
      case SIP_CBKMSG_MEDIA_TRANSPORT_QUERY: {
        auto* m = static_cast<SipMediaCbk*>(payload);
        m->address = "127.0.0.1";
        m->rtpPort = static_cast<uint16_t>(42000 + 2 * m->mediaIndex);
        break;
      }
      case SIP_CBKMSG_MEDIA_SET_CAP: {
        auto* m = static_cast<SipMediaCbk*>(payload);
        std::lock_guard<std::mutex> g(mu);
        if (!m->chosen.empty())
          chosen.push_back(std::string(m->media && m->media->mediaType == 1 ? "video " : "audio ") +
                           m->chosen.front().encodingName);
        break;
      }
      default: break;
    }
    std::lock_guard<std::mutex> g(mu);
    events.push_back(e);
    return rc;
  }
  // A further instance on 127.0.0.1 with the same recorded callback.
  SipHandle addInstance(const std::string& user, uint16_t* outPort) {
    SipHandle h = 0;
    EXPECT_EQ(SipInstConstruct(&h, nullptr, &cb), 0);
    *outPort = freeDualPort();
    SipInstanceSetLocalIP(h, "127.0.0.1", 2);
    SipInstanceSetLocalPort(h, *outPort);
    SipInstanceSetUserName(h, user.c_str());
    EXPECT_EQ(SipInstanceStart(h), 0);
    EXPECT_TRUE(waitFor([&] { return tcpListening(*outPort); }, 5000));
    return h;
  }
  SipTransferInfo transferCopy() {
    std::lock_guard<std::mutex> g(mu);
    return lastTransfer;
  }
  int transferVerdict = 0;

  int count(int type) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (auto& e : events) n += e.type == type;
    return n;
  }
  bool waitEvent(int type, int atLeast = 1, int ms = 8000) {
    return waitFor([&] { return count(type) >= atLeast; }, ms);
  }
  Event last(int type) {
    std::lock_guard<std::mutex> g(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->type == type) return *it;
    return Event{-1, 0, "", 0};
  }
  std::vector<std::string> chosenCopy() {
    std::lock_guard<std::mutex> g(mu);
    return chosen;
  }

 private:
  std::mutex mu;
  std::vector<Event> events;
  uint32_t streams = 0;
  SipTransferInfo lastTransfer;
};

// baresip's ctrl_tcp interface: JSON commands in netstrings.
class BaresipCtrl {
 public:
  bool connect(uint16_t port) {
    for (int i = 0; i < 100; ++i) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      // While baresip is not yet listening, the kernel may give the connecting socket the very
      // port it dials (both come from the ephemeral range) and connect it to itself.
      sockaddr_in self{};
      socklen_t len = sizeof self;
      // A link counts once baresip has answered a command on it: a connection accepted by
      // something else, or not (yet) served by baresip's control module, is dialled again.
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) == 0 && self.sin_port != a.sin_port) {
        if (sendCommand("reginfo") && waitFor("\"response\":true", 2000)) return true;
      }
      ::close(fd_);
      fd_ = -1;
      log_.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~BaresipCtrl() {
    if (fd_ >= 0) ::close(fd_);
  }
  void command(const std::string& cmd, const std::string& params = "") {
    ASSERT_TRUE(sendCommand(cmd, params));
  }
  // Everything received so far (events and responses).
  std::string received() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      log_.append(buf, static_cast<size_t>(n));
    }
    return log_;
  }
  bool waitFor(const std::string& text, int ms = 8000) {
    return peertest::waitFor([&] { return received().find(text) != std::string::npos; }, ms);
  }
  size_t occurrences(const std::string& text) {
    std::string all = received();
    size_t n = 0;
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }

 private:
  bool sendCommand(const std::string& cmd, const std::string& params = "") {
    std::string json = "{\"command\":\"" + cmd + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
    std::string ns = std::to_string(json.size()) + ":" + json + ",";
    return ::send(fd_, ns.data(), ns.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ns.size());
  }
  int fd_ = -1;
  std::string log_;
};

// Ten seconds of an 8 kHz, 16-bit mono 440 Hz tone for baresip's file audio source.
inline void writeTone(const fs::path& path) {
  const uint32_t rate = 8000, samples = rate * 10, bytes = samples * 2;
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(bytes);
  for (uint32_t i = 0; i < samples; ++i)
    u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate))));
}


// A baresip configuration folder: SIP on sipPort (UDP and TCP), control on ctrlPort, file audio,
// fake video, G.711 and VP8.
inline void writeBaresipConfig(const TempDir& dir, uint16_t sipPort, uint16_t ctrlPort,
                               const std::string& account, const std::string& contacts) {
  writeTone(dir.path / "tone.wav");
  dir.write("config",
            "poll_method poll\n"
            "sip_listen 127.0.0.1:" + std::to_string(sipPort) + "\n"
            "audio_player aufile," + (dir.path / "play.wav").string() + "\n"
            "audio_source aufile," + (dir.path / "tone.wav").string() + "\n"
            "audio_alert aufile," + (dir.path / "alert.wav").string() + "\n"
            "video_source fakevideo,nil\nvideo_display fakevideo,nil\n"
            "module_path /usr/lib/baresip/modules\n"
            "module g711.so\nmodule aufile.so\nmodule fakevideo.so\nmodule vp8.so\n"
            "module_app account.so\nmodule_app contact.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
            "ctrl_tcp_listen 127.0.0.1:" + std::to_string(ctrlPort) + "\n");
  dir.write("accounts", account + "\n");
  dir.write("contacts", contacts + "\n");
}

}  // namespace peertest
