// Idle cost of the client program: CPU and wake-ups per second of each of its threads, with no
// view and with four live views of simulated cameras. A thread that wakes without work costs
// power and shows here as wake-ups; the goal is none without work.
//
//   bench_client_idle [--seconds N] [--reference PATH-OF-ANOTHER-ORVANE]
//
// The real `orvane` program runs offscreen (QT_QPA_PLATFORM=offscreen) in a working folder of
// its own with a camera book of four cameras (camsim on 127.0.0.161 to .164). Over a window of
// N seconds (default 10) it reads /proc/<pid>/task/*/: the CPU time (utime + stime of stat) and
// the context switches (voluntary + nonvoluntary of status: each is a wake-up of the thread),
// grouped by thread name (the GUI thread apart; numbered names such as "decode-2" in one group).
// With --reference the same runs are made with the other program (for example a build of an
// earlier tree) and its figures are printed beside ours.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kCameras = 4;
constexpr const char* kGroup = "Idle";
constexpr uint16_t kCamsimControlPort = 7210;

std::string cameraIp(int i) { return "127.0.0.16" + std::to_string(i + 1); }
std::string cameraPhone(int i) { return "116" + std::to_string(i + 1); }
constexpr const char* kCameraPassword = "1111";

// A child process with its output in a file; SIGTERM ends it with the object (or with us).
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& out, const std::vector<std::string>& env = {}) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool running() const {
    if (pid_ <= 0) return false;
    int st = 0;
    return ::waitpid(pid_, &st, WNOHANG) == 0;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) != 0) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

template <class Pred>
bool waitFor(Pred pred, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return pred();
}

// The number of confirmed calls the camera at ip reports on its control port.
int confirmedCalls(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kCamsimControlPort);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string line = "{\"cmd\": \"calls\"}\n";
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    }
  }
  ::close(fd);
  int n = 0;
  for (size_t p = reply.find("confirmed"); p != std::string::npos; p = reply.find("confirmed", p + 1)) ++n;
  return n;
}

uint16_t freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The client's working folder: the book group with the four cameras (peer-to-peer), settings on
// the loopback interface without SIP server and STUN, and a runtime folder of its own (so that
// another client on the machine is not taken for a running copy).
void writeClientFolder(const fs::path& dir, uint16_t sipPort) {
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  std::ofstream book(dir / "group_list");
  book << "[" << kGroup << "]\nadded=1\n";
  for (int i = 0; i < kCameras; ++i)
    book << cameraPhone(i) << "@" << cameraIp(i) << "@Cam " << i + 1 << "@5060@1@" << kCameraPassword
         << "@0@8080=reserve\n";
  std::ofstream cfg(dir / "general_config.ini");
  cfg << "[SIP]\nSIPON=0\nSTUNON=0\nPHONE=1000\nSIPCLIENTPORT=" << sipPort << "\n[NIC]\nETHR=lo\n";
}

struct TaskSample {
  std::string name;
  uint64_t switches = 0;
  uint64_t cpuTicks = 0;
};

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

uint64_t statusValue(const std::string& status, const char* key) {
  const size_t p = status.find(key);
  return p == std::string::npos ? 0 : std::strtoull(status.c_str() + p + std::strlen(key), nullptr, 10);
}

// Every thread of pid: its group name, wake-ups and CPU ticks so far.
std::map<int, TaskSample> sample(pid_t pid) {
  std::map<int, TaskSample> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    const int tid = std::atoi(e.path().filename().c_str());
    TaskSample s;
    std::string comm = readFile(e.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const size_t digits = comm.find_last_not_of("0123456789") + 1;
    if (digits > 0 && digits < comm.size()) comm = comm.substr(0, digits) + "N";  // "decode-2" -> "decode-N"
    s.name = tid == pid ? "GUI (main thread)" : comm;
    const std::string status = readFile(e.path() / "status");
    s.switches = statusValue(status, "voluntary_ctxt_switches:") + statusValue(status, "nonvoluntary_ctxt_switches:");
    // stat: "pid (comm) state ..." fields after the closing parenthesis; utime and stime are 14 and 15.
    const std::string stat = readFile(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    uint64_t utime = 0, stime = 0;
    for (int field = 3; fields >> f; ++field) {
      if (field == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
      if (field == 15) {
        stime = std::strtoull(f.c_str(), nullptr, 10);
        break;
      }
    }
    s.cpuTicks = utime + stime;
    out[tid] = s;
  }
  return out;
}

struct Group {
  int threads = 0;
  double cpuPercent = 0;
  double wakeupsPerSecond = 0;
};
using Figures = std::map<std::string, Group>;

Figures measure(pid_t pid, int seconds) {
  const auto before = sample(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = sample(pid);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  Figures fig;
  for (const auto& [tid, s] : after) {
    auto it = before.find(tid);
    const uint64_t sw = s.switches - (it == before.end() ? 0 : it->second.switches);
    const uint64_t ticks = s.cpuTicks - (it == before.end() ? 0 : it->second.cpuTicks);
    Group& g = fig[s.name];
    ++g.threads;
    g.wakeupsPerSecond += static_cast<double>(sw) / secs;
    g.cpuPercent += static_cast<double>(ticks) / ticksPerSecond / secs * 100.0;
  }
  Group total;
  for (const auto& [name, g] : fig) {
    total.threads += g.threads;
    total.cpuPercent += g.cpuPercent;
    total.wakeupsPerSecond += g.wakeupsPerSecond;
  }
  fig["(all threads)"] = total;
  return fig;
}

// The four simulated cameras (their state folders under base); empty when they did not come up.
std::vector<std::unique_ptr<Child>> startCameras(const fs::path& base) {
  std::vector<std::unique_ptr<Child>> cams;
  for (int i = 0; i < kCameras; ++i) {
    const fs::path dir = base / ("cam-" + cameraIp(i));
    fs::create_directories(dir);
    fs::remove(dir / "ready");
    cams.push_back(std::make_unique<Child>(
        std::vector<std::string>{"python3", std::string(ORV_SOURCE_DIR) + "/tools/camsim/camsim.py", "--ip", cameraIp(i),
                                 "--phone", cameraPhone(i), "--password", kCameraPassword, "--state-dir", dir.string(),
                                 "--http-port", "0", "--scan", "off"},
        dir / "camsim.out"));
  }
  const bool up = waitFor(
      [&] {
        for (int i = 0; i < kCameras; ++i)
          if (!fs::exists(base / ("cam-" + cameraIp(i)) / "ready")) return false;
        return true;
      },
      180);
  if (!up) {
    std::fprintf(stderr, "the simulated cameras did not come up (see %s)\n", base.c_str());
    cams.clear();
  }
  return cams;
}

struct Run {
  bool ok = false;
  Figures none, live;
};

// One program: idle without a view, then with the group's four cameras live.
Run runProgram(const std::string& orvane, const fs::path& base, int seconds) {
  Run r;
  const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (base / "run").string()};
  {
    writeClientFolder(base, freeUdpPort());
    Child client({orvane, "-C", base.string(), "--loopback", "--no-tray"}, base / "orvane-none.out", env);
    std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up done
    if (!client.running()) {
      std::fprintf(stderr, "%s ended at start (see %s)\n", orvane.c_str(), (base / "orvane-none.out").c_str());
      return r;
    }
    r.none = measure(client.pid(), seconds);
  }
  // Cameras of their own for each program: no call of an earlier run is taken for this one's.
  auto cams = startCameras(base.parent_path() / "cameras");
  if (cams.empty()) return r;
  writeClientFolder(base, freeUdpPort());
  Child client({orvane, "-C", base.string(), "--loopback", "--no-tray", "--group", kGroup}, base / "orvane-live.out",
               env);
  const bool live = waitFor(
      [] {
        for (int i = 0; i < kCameras; ++i)
          if (confirmedCalls(cameraIp(i)) < 1) return false;
        return true;
      },
      90);
  if (!live) {
    std::fprintf(stderr, "the four calls did not come up (see %s)\n", (base / "orvane-live.out").c_str());
    return r;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));  // logins and first pictures done
  r.live = measure(client.pid(), seconds);
  r.ok = true;
  return r;
}

void printTable(const char* title, const Figures& ours, const Figures* reference) {
  std::printf("\n%s\n", title);
  std::printf("%-22s %26s", "thread group", "ours: threads  CPU %  wake/s");
  if (reference) std::printf("   %31s", "reference: threads  CPU %  wake/s");
  std::printf("\n");
  std::map<std::string, int> names;
  for (const auto& [n, g] : ours) names[n] = 0;
  if (reference)
    for (const auto& [n, g] : *reference) names[n] = 0;
  auto row = [](const Figures& f, const std::string& n) {
    auto it = f.find(n);
    char buf[64];
    if (it == f.end()) std::snprintf(buf, sizeof buf, "%7s %7s %7s", "-", "-", "-");
    else std::snprintf(buf, sizeof buf, "%7d %7.2f %7.1f", it->second.threads, it->second.cpuPercent, it->second.wakeupsPerSecond);
    return std::string(buf);
  };
  for (const auto& [n, unused] : names) {
    if (n == "(all threads)") continue;
    std::printf("%-22s %26s", n.c_str(), row(ours, n).c_str());
    if (reference) std::printf("   %31s", row(*reference, n).c_str());
    std::printf("\n");
  }
  std::printf("%-22s %26s", "(all threads)", row(ours, "(all threads)").c_str());
  if (reference) std::printf("   %31s", row(*reference, "(all threads)").c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  std::string reference;
  std::string ours = ORV_ORVANE_PATH;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::max(2, std::atoi(argv[++i]));
    else if (a == "--reference" && i + 1 < argc) reference = argv[++i];
    else if (a == "--ours" && i + 1 < argc) ours = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--reference ORVANE] [--ours ORVANE]\n", argv[0]);
      return 2;
    }
  }
  const fs::path base = fs::temp_directory_path() / ("bench-client-idle-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  const Run mine = runProgram(ours, base / "ours", seconds);
  if (!mine.ok) return 1;
  Run other;
  if (!reference.empty()) {
    other = runProgram(reference, base / "reference", seconds);
    if (!other.ok) return 1;
  }
  std::printf("Idle cost of the client program over %d s (CPU %% of one core; wake-ups = context switches)\n",
              seconds);
  std::printf("ours: %s\n", ours.c_str());
  if (!reference.empty()) std::printf("reference: %s\n", reference.c_str());
  std::printf("goal: no wake-ups without work (with no view, the threads wait)\n");
  printTable("No view (client started, nothing connected)", mine.none, reference.empty() ? nullptr : &other.none);
  printTable("Four live views (four simulated cameras, default stream)", mine.live,
             reference.empty() ? nullptr : &other.live);
  fs::remove_all(base);
  return 0;
}
