// Helpers for the interoperability tests: a peer program run as a child process with its own
// temporary folder, and a stack client that runs the real worker thread and records callbacks.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

#include "main/sipapi.h"
#include "main/sipmedia_cb.h"
#include "misc/log/log.h"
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
              const std::string& password = "", const std::string& domain = "") {
    self = this;
    SipLogSetThreshold(std::getenv("ORV_SIP_TRACE") ? SIPLOG_DEBUG : SIPLOG_ERR);
    EXPECT_EQ(SipProtocolInit(), 0);
    SipProtocolSetUserAgent("Orvane");
    SipProtocolSetRFC2833Payload(101);
    EXPECT_EQ(SipProtocolStart(), 0);
    EXPECT_EQ(SipInstConstruct(&inst, nullptr, &cb), 0);
    port = siptest::freePort();
    SipInstanceSetLocalIP(inst, "127.0.0.1", 2);
    SipInstanceSetLocalPort(inst, port);
    SipInstanceSetUserName(inst, user.c_str());
    if (!domain.empty()) SipInstanceSetDomainName(inst, domain.c_str());
    if (!authUser.empty()) SipInstanceSetAuthentication(inst, authUser.c_str(), password.c_str());
    SipInstanceSetTransProt(inst, transport);
    EXPECT_EQ(SipInstanceStart(inst), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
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
};

}  // namespace peertest
