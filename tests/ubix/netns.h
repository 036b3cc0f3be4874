// Test helpers for the layer-2 tests: a network namespace of our own with veth links, a raw
// Ethernet peer on a link's far end, and the camera simulator's layer-2 responder.
//
// Netns makes two namespaces of the test's own: "orvub<pid>" for our side, where it moves the
// calling thread (the test's main thread; threads it starts afterwards, like the control's capture
// worker, live there too), and "orvub<pid>c" for the cameras. Link k is pc<k> (10.231.<k+1>.1/24,
// our side) <-> cam<k> (10.231.<k+1>.2/24, the cameras' side).
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ubix/frame.h"

namespace ubixtest {

inline bool haveRoot() { return ::geteuid() == 0 && std::system("ip -V >/dev/null 2>&1") == 0; }

inline int run(const std::string& cmd) { return std::system(cmd.c_str()); }

class Netns {
 public:
    explicit Netns(int links = 1) : name_("orvub" + std::to_string(::getpid())), cam_(name_ + "c")
    {
        for (const auto& n : {name_, cam_}) {
            run("ip netns del " + n + " 2>/dev/null");
            ok_ = run("ip netns add " + n) == 0 && run("ip -n " + n + " link set lo up") == 0;
            if (!ok_) return;
        }
        for (int k = 0; ok_ && k < links; ++k) {
            const std::string n = std::to_string(k), net = "10.231." + std::to_string(k + 1);
            ok_ = run("ip -n " + name_ + " link add pc" + n + " address 02:00:00:31:00:0" + n +
                      " type veth peer name cam" + n + " netns " + cam_) == 0 &&
                  run("ip -n " + name_ + " addr add " + net + ".1/24 dev pc" + n) == 0 &&
                  run("ip -n " + cam_ + " addr add " + net + ".2/24 dev cam" + n) == 0 &&
                  run("ip -n " + name_ + " link set pc" + n + " up") == 0 &&
                  run("ip -n " + cam_ + " link set cam" + n + " up") == 0;
        }
        if (!ok_) return;
        home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ok_ = home_ >= 0 && enter(name_);
        // veth links come up asynchronously: wait until our ends carry traffic
        for (int k = 0; ok_ && k < links; ++k) waitOperUp("pc" + std::to_string(k));
    }
    ~Netns()
    {
        if (home_ >= 0) {
            ::setns(home_, CLONE_NEWNET);
            ::close(home_);
        }
        run("ip netns del " + name_ + " 2>/dev/null");
        run("ip netns del " + cam_ + " 2>/dev/null");
    }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    const std::string& camNs() const { return cam_; }
    // Runs f with the calling thread in the cameras' namespace (sockets made there stay there).
    template <class F>
    auto inCameraNs(F f)
    {
        enter(cam_);
        struct Back { Netns* n; ~Back() { n->enter(n->name_); } } back{this};
        return f();
    }

 private:
    static bool enter(const std::string& n)
    {
        int fd = ::open(("/run/netns/" + n).c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }
    void waitOperUp(const std::string& ifname) const
    {
        for (int i = 0; i < 100; ++i) {
            if (run("ip -n " + name_ + " link show " + ifname + " | grep -q 'state UP'") == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string name_, cam_;
    int home_ = -1;
    bool ok_ = false;
};

// A raw Ethernet socket on one interface, for frames of the cameras' EtherType.
class WirePeer {
 public:
    explicit WirePeer(const std::string& ifname)
    {
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ubix::kEtherType));
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ubix::kEtherType);
        a.sll_ifindex = int(if_nametoindex(ifname.c_str()));
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~WirePeer()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(const uint8_t* d, size_t n) { return ::send(fd_, d, n, 0) == ssize_t(n); }
    bool send(const ubix::Frame& f) { return send(f.data(), f.size()); }
    // The next frame that arrives within the timeout.
    std::optional<std::vector<uint8_t>> next(int timeoutMs)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        std::vector<uint8_t> buf(2048);
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(size_t(n));
        return buf;
    }
    // The next frame of the given kind (others are skipped).
    std::optional<std::vector<uint8_t>> nextOfKind(uint8_t kind, int timeoutMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            auto f = next(int(left));
            if (f && f->size() > ubix::off::kKind && (*f)[ubix::off::kKind] == kind) return f;
        }
    }

 private:
    int fd_ = -1;
};

// A scan reply as a camera would send it.
inline ubix::Frame cameraReply(const ubix::Mac& cam, const char* ip, ubix::FrameKind kind = ubix::kScanReply,
                               std::array<uint8_t, 4> info = {1, 2, 0, 0})
{
    ubix::CameraRecord r;
    r.dst = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    r.src = cam;
    r.ip_addr = ::inet_addr(ip);
    r.netmask = ::inet_addr("255.255.255.0");
    r.http_port = 80;
    r.rtsp_port = 554;
    r.sip_port = 5060;
    r.info_version = info;
    return ubix::encodeReply(r, kind);
}

// The camera simulator with its layer-2 responder on cam<link>, in the current namespace.
class Camsim {
 public:
    Camsim(const std::string& ns, const std::string& ip, const std::string& ifname, const std::string& mac,
           const std::string& net)
    {
        char tmpl[] = "/tmp/orvub-camsim-XXXXXX";
        dir_ = ::mkdtemp(tmpl) ? tmpl : "";
        const std::string script = std::string(ORV_SOURCE_DIR) + "/tools/camsim/camsim.py";
        std::vector<std::string> args = {"ip", "netns", "exec", ns, "python3", script, "--ip", ip, "--state-dir", dir_,
                                         "--l2-interface", ifname, "--mac", mac, "--http-port", "0",
                                         "--control-socket", dir_ + "/ctl", "--allow-nets", net};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "ip", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        for (int i = 0; pid_ > 0 && i < 600 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~Camsim()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    bool ready() const { return std::filesystem::exists(dir_ + "/ready"); }
    std::string state() const
    {
        std::ifstream f(dir_ + "/state.json");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // One request on the control socket, e.g. ctl("l2 refuse=true").
    int ctl(const std::string& args) const
    {
        return run("python3 " + std::string(ORV_SOURCE_DIR) + "/tools/camsim/camsimctl.py --socket " + dir_ +
                   "/ctl local " + args + " >/dev/null");
    }
    const std::string& dir() const { return dir_; }

 private:
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace ubixtest
