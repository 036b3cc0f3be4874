// A name server that never answers, for tests of code that must not wait for one.
//
// The test runs itself again (only the named test) in a network and mount namespace of its own,
// where /etc/resolv.conf names kSilentNameServer with two tries of 5 s per query, /etc/hosts knows
// only localhost, and nothing but the namespace's loopback exists. Inside, the test holds a UDP
// socket on the name server's port that takes the queries and answers none: any lookup of a name
// other than localhost then waits 10 s or more.
//
//   TEST(Suite, Name) {
//     if (!slowdns::inside()) { slowdns::runInside("Suite.Name"); return; }
//     slowdns::SilentNameServer dns;
//     ...
//   }
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace slowdns {

constexpr const char* kInnerEnv = "ORV_SLOW_DNS_INNER";
constexpr const char* kSilentNameServer = "127.0.0.53";
// A name only the silent server could answer.
constexpr const char* kSlowName = "cam.slow-dns.test";

inline bool inside() { return std::getenv(kInnerEnv) != nullptr; }

// Runs the test named filter in its own namespace; a failure inside fails the calling test (with
// the inner run's output). Skips without root, unshare or ip.
inline void runInside(const std::string& filter) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0 || std::system("ip -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root, unshare and ip for a namespace of its own";
  char tmpl[] = "/tmp/orv_slow_dns_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  std::ofstream(dir / "resolv.conf") << "nameserver " << kSilentNameServer << "\noptions timeout:5 attempts:2\n";
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n";
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string script = "ip link set lo up && mount --bind " + (dir / "resolv.conf").string() +
                             " /etc/resolv.conf && mount --bind " + (dir / "hosts").string() +
                             " /etc/hosts && exec \"$0\" --gtest_filter=" + filter;
  const std::string env = std::string(kInnerEnv) + "=1";
  const std::string log = (dir / "inner.log").string();
  std::vector<std::string> argv = {"env", env, "unshare", "--net", "--mount", "--propagation", "private",
                                   "sh", "-c", script, self};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test killed by its time limit leaves no run behind
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream f(log);
  std::stringstream out;
  out << f.rdbuf();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out.str();
  EXPECT_NE(out.str().find("[  PASSED  ] 1 test"), std::string::npos) << out.str();
}

// Inside the namespace: takes the queries on the name server's port and answers none.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, kSilentNameServer, &a.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    EXPECT_TRUE(ok_) << std::strerror(errno);
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace slowdns
