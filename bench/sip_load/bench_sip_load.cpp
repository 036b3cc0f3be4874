// SIP under load: sipp sends OPTIONS over UDP at rising rates to a running stack instance of ours
// (hosted by this program, worker thread and all) and to baresip, both on loopback. For each
// rate: the share answered with 200 within 2 s, the median and 99th percentile answer time as
// sipp measures them (send of the request to receipt of the answer). Then the delay that a flood
// of junk datagrams (2,000 a second at our SIP port) adds to the answers at a moderate rate.
//
// Needs sipp (package sip-tester) and baresip; addresses 127.0.2.1 (ours), 127.0.2.2 (baresip)
// and 127.0.2.3 (sipp).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sip/stack_api.h"
#include "platform/log.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kOurIp = "127.0.2.1";
constexpr const char* kBaresipIp = "127.0.2.2";
constexpr const char* kSippIp = "127.0.2.3";
constexpr int kSecondsPerRate = 2;

// Binds with the port left at 0, so the kernel picks a free one, and reads the choice back with
// getsockname. The socket is closed before returning so that the caller's program can bind that
// port itself. `type` must match the later use, because UDP and TCP ports are separate.
uint16_t freePort(const char* ip, int type) {
  int s = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(s);
  return ntohs(a.sin_port);
}

// Runs a program to its end with stdout and stderr going to `out`. Returns its exit status, 127 if
// the directory change or the exec fails, or -1 if a signal ended it.
int runAndWait(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // sipp writes its response time file into its working directory, which is where runSipp looks
    // for it.
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    FILE* f = std::fopen(out.c_str(), "w");
    if (f) {
      ::dup2(fileno(f), 1);
      ::dup2(fileno(f), 2);
    }
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    // _exit, not exit: the child holds a copy of the parent's unflushed stdio buffers, and exit
    // would print them a second time.
    _exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The zero defaults are what the summary prints for a side that never answered a rate in full.
struct Result {
  int sent = 0;
  int answered = 0;
  double medianMs = 0, p99Ms = 0;
  bool full() const { return sent > 0 && answered == sent; }
};

// sipp fills in the bracketed fields for each call. Timer 1 starts with the send and stops at the
// 200, so a call that gets no 200 within 2000 ms leaves no response time and counts as unanswered.
const char kScenario[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options">
  <send start_rtd="1">
    <![CDATA[
      OPTIONS sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:load@[local_ip]:[local_port]>;tag=[call_number]
      To: <sip:[service]@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 OPTIONS
      Max-Forwards: 70
      Accept: application/sdp
      Content-Length: 0

    ]]>
  </send>
  <recv response="200" rtd="1" timeout="2000"/>
</scenario>
)";

// One sipp run at `rate` for kSecondsPerRate seconds against ip:port.
Result runSipp(const fs::path& dir, const std::string& ip, uint16_t port, int rate, int seconds = kSecondsPerRate) {
  // The loop that reads the times takes every matching file, so results left from the previous
  // rate would be counted again.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find("_rtt.csv") != std::string::npos) fs::remove(e.path());
  Result r;
  r.sent = rate * seconds;
  const std::string target = ip + ":" + std::to_string(port);
  // -m ends the run after exactly r.sent calls. -l caps the open calls at four seconds' worth, for
  // example 200 at 50/s; a call waits 2 s at most, so unanswered ones do not hold back new
  // requests. -rtt_freq 1 writes out each time, and -timeout bounds a run that hangs.
  runAndWait({"sipp", target, "-sf", (dir / "options.xml").string(), "-s", "cam", "-i", kSippIp, "-p",
              std::to_string(freePort(kSippIp, SOCK_DGRAM)), "-r", std::to_string(rate), "-m", std::to_string(r.sent),
              "-l", std::to_string(std::max(100, rate * 4)), "-trace_rtt", "-rtt_freq", "1", "-timeout",
              std::to_string(seconds + 15) + "s", "-nostdin", "-nd"},
             dir, dir / "sipp.out");
  std::vector<double> times;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find("_rtt.csv") == std::string::npos) continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      // "date_ms;response_time_ms;rtd_no"; the first line names the columns.
      std::stringstream ss(line);
      std::string date, rt;
      if (!std::getline(ss, date, ';') || !std::getline(ss, rt, ';')) continue;
      // The heading line also splits into fields; stod throws on its text, and the catch drops
      // that line.
      try {
        times.push_back(std::stod(rt));
      } catch (...) {
      }
    }
  }
  // One row is one answered call, so the row count is the number of answers; sipp's exit status is
  // not used.
  r.answered = static_cast<int>(times.size());
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    // With 200 times the median is element 100, the upper of the two middle ones, and p99 is
    // element 198.
    r.medianMs = times[times.size() / 2];
    r.p99Ms = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  }
  return r;
}

// Ignores every event, so nothing in this program's own code composes the answers being timed.
int ourCallback(SipHandle, SipHandle, void*, int, void*) { return 0; }

// Sends junk from its own thread from construction until destruction, so the object's scope sets
// how long the flood lasts.
class JunkFlood {
 public:
  JunkFlood(const char* ip, uint16_t port, int perSecond) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    to_.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &to_.sin_addr);
    to_.sin_port = htons(port);
    thread_ = std::thread([this, perSecond] {
      // The fixed seed gives the same sequence of junk in every run.
      std::mt19937 rng(7);
      const auto period = std::chrono::nanoseconds(1000000000L / perSecond);
      auto next = std::chrono::steady_clock::now();
      char junk[200];
      while (!stop_) {
        // Gives 20 to 199 bytes, which fits junk[200]. Only capital letters follow, with no space,
        // colon or line end, so no datagram can form a SIP start line.
        const size_t n = 20 + rng() % 180;
        for (size_t i = 0; i < n; ++i) junk[i] = static_cast<char>('A' + rng() % 26);
        ::sendto(fd_, junk, n, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
        // Steps from the planned time, not from now, so a late send is caught up and the average
        // rate holds. At 2000 a second the period is 500,000 ns.
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~JunkFlood() {
    // The thread must be joined before the socket is closed, as it sends on fd_ until it sees
    // stop_.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  sockaddr_in to_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string cell(const Result& r) {
  char b[96];
  std::snprintf(b, sizeof b, "%5.1f%% %8.3f %8.3f", r.sent ? 100.0 * r.answered / r.sent : 0.0, r.medianMs, r.p99Ms);
  return b;
}

}  // namespace

int main() {
  // Returns 0, so a machine without the tools counts as skipped, not failed.
  if (::access("/usr/bin/sipp", X_OK) != 0 || ::access("/usr/bin/baresip", X_OK) != 0) {
    std::printf("bench_sip_load: sipp (sip-tester) and baresip are needed; skipped\n");
    return 0;
  }
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/orv-sip-load-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "options.xml") << kScenario;

  // Ours: the stack with its worker thread, one instance.
  orv::logSetThreshold(ORVLOG_ERR);
  SipProtocolInit();
  SipProtocolSetUserAgent("Orvane");
  if (SipProtocolStart() != 0) return 1;
  SipHandle inst = 0;
  SipInstConstruct(&inst, nullptr, &ourCallback);
  const uint16_t ourPort = freePort(kOurIp, SOCK_DGRAM);
  SipInstanceSetLocalIP(inst, kOurIp, 2);
  SipInstanceSetLocalPort(inst, ourPort);
  SipInstanceSetUserName(inst, "cam");
  if (SipInstanceStart(inst) != 0) return 1;

  // baresip with one account.
  const fs::path bdir = dir / "baresip";
  fs::create_directories(bdir);
  const uint16_t barePort = freePort(kBaresipIp, SOCK_DGRAM);
  // The temporary stream closes at the end of the statement, so the file is complete before
  // baresip is started.
  std::ofstream(bdir / "config") << "poll_method epoll\nsip_listen " << kBaresipIp << ":" << barePort
                                 << "\nmodule_path /usr/lib/baresip/modules\nmodule_app account.so\n";
  // regint=0 turns registration off, so the account needs no registrar.
  std::ofstream(bdir / "accounts") << "<sip:cam@" << kBaresipIp << ">;regint=0\n";
  std::ofstream(bdir / "contacts") << "";
  pid_t bare = ::fork();
  if (bare == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("baresip", "baresip", "-f", bdir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // baresip reads its configuration

  std::printf("SIP OPTIONS over UDP, sipp at each rate for %d s; answered within 2 s, median and p99 ms\n",
              kSecondsPerRate);
  std::printf("%8s | %-26s | %-26s\n", "rate/s", "ours: ok% median p99", "baresip: ok% median p99");
  int bestOurs = 0, bestBare = 0;
  Result atBestOurs, atBestBare;
  // The two servers are measured one after the other, so neither competes with the other's load.
  for (int rate : {50, 100, 200, 500, 1000, 2000, 4000}) {
    Result o = runSipp(dir, kOurIp, ourPort, rate);
    Result b = runSipp(dir, kBaresipIp, barePort, rate);
    std::printf("%8d | %-26s | %-26s\n", rate, cell(o).c_str(), cell(b).c_str());
    std::fflush(stdout);
    // The comma keeps both assignments under the if, so the rate and its times stay together.
    if (o.full() && rate > bestOurs) bestOurs = rate, atBestOurs = o;
    if (b.full() && rate > bestBare) bestBare = rate, atBestBare = b;
    // Goes on while either side still answers in full, so the weaker one is also measured at rates
    // beyond its limit.
    if (!o.full() && !b.full()) break;
  }
  std::printf("highest rate answered in full: ours %d/s (median %.3f ms, p99 %.3f ms), "
              "baresip %d/s (median %.3f ms, p99 %.3f ms)\n",
              bestOurs, atBestOurs.medianMs, atBestOurs.p99Ms, bestBare, atBestBare.medianMs, atBestBare.p99Ms);

  // The junk flood: 2,000 datagrams a second at our SIP port, OPTIONS at 100 a second.
  Result quiet = runSipp(dir, kOurIp, ourPort, 100, 3);
  // Declared outside the block because the closing brace ends the flood, while the result is still
  // needed for the comparison.
  Result flooded;
  {
    JunkFlood flood(kOurIp, ourPort, 2000);
    flooded = runSipp(dir, kOurIp, ourPort, 100, 3);
  }
  std::printf("junk flood (2000/s) at 100 OPTIONS/s: without %s, with %s; added median %.3f ms, p99 %.3f ms\n",
              cell(quiet).c_str(), cell(flooded).c_str(), flooded.medianMs - quiet.medianMs, flooded.p99Ms - quiet.p99Ms);

  ::kill(bare, SIGTERM);
  ::waitpid(bare, nullptr, 0);
  SipProtocolTerminate();
  SipProtocolJoin();
  fs::remove_all(dir);
  return 0;
}
