// Simulated cameras on loopback aliases, the client endpoint on its own address, and a sink
// that records what the endpoint tells the application.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/camera/endpoint/ep_ipcam.h"
#include "media/picture_handoff.h"
#include "media/video_channel.h"
#include "platform/log.h"

namespace eptest {

inline QJsonObject readJsonFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return QJsonDocument::fromJson(QByteArray::fromStdString(ss.str())).object();
}

// The log of a run: errors only, everything when ORV_DEBUG asks for it.
inline void quietLogUnlessDebug() {
  if (orv::logDebugRequested())
    orv::logSetDebug(true);
  else
    orv::logSetThreshold(ORVLOG_ERR);
}

// Waits until pred holds or the time is up; returns the last value of pred.
inline bool waitFor(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// A UDP port that is free on ip right now (the kernel picks it).
inline uint16_t freeUdpPort(const char* ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  socklen_t l = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// True when a UDP socket of this process's machine is bound to exactly ip:port (/proc/net/udp
// lists "local_address" as hex IPv4 in network byte order read as a host integer, and hex port).
inline bool udpBound(const char* ip, uint16_t port) {
  in_addr addr{};
  inet_pton(AF_INET, ip, &addr);
  char want[16];
  std::snprintf(want, sizeof want, "%08X:%04X", addr.s_addr, port);
  std::ifstream f("/proc/net/udp");
  std::string line;
  std::getline(f, line);  // heading
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local;
    in >> slot >> local;
    if (local == want) return true;
  }
  return false;
}

// One camsim process.
class Camera {
 public:
  Camera(const std::string& ip, const std::string& phone, const std::string& password, const std::string& model,
         const std::vector<std::string>& extra = {})
      : ip_(ip) {
    dir_ = std::filesystem::temp_directory_path() / ("ep-camsim-" + ip + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::vector<std::string> args = {"python3", std::string(ORV_SOURCE_DIR) + "/tools/camsim/camsim.py",
                                     "--ip", ip, "--phone", phone, "--password", password, "--model", model,
                                     "--state-dir", dir_.string(), "--http-port", "0", "--scan", "off"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test killed by its time limit leaves no camera behind
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Camera() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready(int ms = 60000) const {
    return waitFor([&] { return std::filesystem::exists(dir_ / "ready"); }, ms);
  }
  QJsonObject state() const { return readJsonFile((dir_ / "state.json").string()); }
  // One request on the control interface.
  QJsonObject control(const std::string& json) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7210);
    inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
    QJsonObject out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string line = json + "\n";
      if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        std::string reply;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
        out = QJsonDocument::fromJson(QByteArray::fromStdString(reply)).object();
      }
    }
    ::close(fd);
    return out;
  }
  const std::string& ip() const { return ip_; }

 private:
  std::string ip_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// The replies the camera sessions read, as a view sees them: (slot, reply).
struct ReplyLog : orv::camera::SessionObserver {
  std::mutex mu;
  std::vector<std::pair<int, orv::camera::Reply>> replies;
  void replyReceived(int index, const orv::camera::Reply& r) override {
    std::lock_guard<std::mutex> g(mu);
    replies.emplace_back(index, r);
  }
  // The first reply of this kind, if any.
  std::optional<orv::camera::Reply> first(orv::camera::ReplyKind kind) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& [index, r] : replies)
      if (r.kind == kind) return r;
    return std::nullopt;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return replies.size();
  }
};

struct RecordingSink : orv::camera::EndpointSink {
  std::mutex mu;
  std::vector<int> connected, ended, attentions, connectRequests;
  void sessionConnected(int index, int) override {
    std::lock_guard<std::mutex> g(mu);
    connected.push_back(index);
  }
  void sessionEnded(int index, int, int) override {
    std::lock_guard<std::mutex> g(mu);
    ended.push_back(index);
  }
  void attention(int index, int) override {
    std::lock_guard<std::mutex> g(mu);
    attentions.push_back(index);
  }
  void connectForAttention(int index) override {
    std::lock_guard<std::mutex> g(mu);
    connectRequests.push_back(index);
  }
  size_t count(std::vector<int>& v) {
    std::lock_guard<std::mutex> g(mu);
    return v.size();
  }
};

// An endpoint on its own loopback address with a camera table, media sessions and the receive
// thread; tests add cameras with addEntry().
class EndpointFixture : public ::testing::Test {
 protected:
  explicit EndpointFixture(const char* clientIp) : clientIp_(clientIp) {}

  // The endpoint's SIP port: a free one on the fixture's own address, so no other test or
  // program on the machine that holds 5060 can answer in its place.
  uint16_t sipPort = 0;

  orv::client::CameraTable table;
  orv::media::MediaTable mediaTable;
  RecordingSink sink;
  std::shared_ptr<ReplyLog> replies = std::make_shared<ReplyLog>();
  std::unique_ptr<orv::camera::Endpoint> ep;
  std::unique_ptr<orv::media::MediaReceiver> receiver;

  void SetUp() override {
    quietLogUnlessDebug();
    table.setStopHook([this](int index, orv::client::CameraEntry&) {
      std::lock_guard<std::recursive_mutex> g(mediaTable.tableLock());
      if (orv::media::MediaSession* s = mediaTable.session(index)) s->stop();
    });
    ep = std::make_unique<orv::camera::Endpoint>(table, mediaTable, sink);
    for (int i = 0; i < orv::camera::SessionList::kSlots; ++i) ep->sessions().at(i)->addObserver(replies);
    orv::camera::EndpointConfig cfg;
    cfg.localIp = clientIp_;
    sipPort = freeUdpPort(clientIp_);
    ASSERT_NE(sipPort, 0);
    cfg.localPort = sipPort;
    cfg.userName = "9000";
    ASSERT_EQ(ep->start(cfg), 0);
    receiver = std::make_unique<orv::media::MediaReceiver>(mediaTable);
    receiver->start();
  }

  void TearDown() override {
    ep->stop();
    receiver->stop();
  }

  // Adds a camera to the table with open media sockets; returns its index.
  int addEntry(const orv::client::CameraBookFields& f) {
    int index = table.add(f).index;
    // The receive thread reads the session under the table lock; the sockets open under it too.
    std::lock_guard g(mediaTable.tableLock());
    EXPECT_EQ(mediaTable.use(index).openSockets(orv::media::monotonicMs()), 1);
    return index;
  }

  bool connected(int index) { return (ep->sessionStatus(index) & orv::client::kStatusConnected) != 0; }

  // A view's channel on the camera's session decodes pictures of the camera's size, and keeps
  // decoding (its counter advances).
  void expectVideoDecodes(int index, orv::media::PictureSize size) {
    orv::media::PictureHandoff handoff;
    orv::media::VideoChannel channel(mediaTable, index, handoff);
    ASSERT_EQ(channel.initialise(), 0);
    channel.start();
    ASSERT_TRUE(waitFor([&] { return channel.picturesCompleted() >= 5; }, 15000));
    const uint32_t seen = channel.picturesCompleted();
    EXPECT_TRUE(waitFor([&] { return channel.picturesCompleted() > seen + 5; }, 10000)) << "the counter advances";
    EXPECT_EQ(channel.size(), size);
    channel.stop();
  }

 private:
  const char* clientIp_;
};

}  // namespace eptest
