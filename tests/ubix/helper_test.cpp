// The frame helper ubix-l2helper: its arguments, what it relays and what it drops, the privilege
// it keeps; and a process without any privilege that scans through a copy of the helper that
// holds cap_net_raw, as lanseek does once installed. Needs root (namespaces, setcap).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "netns.h"
#include "ubix/camera_access.h"

using namespace ubix;
using namespace std::chrono_literals;

namespace {

const std::string kHelper = std::string(ORV_BINARY_DIR) + "/ubix/ubix-l2helper";
const Mac kPcMac{0x02, 0x00, 0x00, 0x31, 0x00, 0x00};    // pc0 of the fixture
const Mac kCamMac{0x02, 0, 0, 0, 0x72, 0x10};

int runHelper(const std::string& arg)
{
    return WEXITSTATUS(ubixtest::run("'" + kHelper + "' '" + arg + "' </dev/null >/dev/null 2>&1"));
}

std::string statusLine(pid_t pid, const std::string& key)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

// The helper on one adapter, with its pipes.
class Running {
 public:
    explicit Running(const std::string& ifname)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string a0 = kHelper, a1 = ifname;
        char* argv[] = {a0.data(), a1.data(), nullptr};
        if (::posix_spawn(&pid_, kHelper.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Running()
    {
        closeInput();
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    void closeInput()
    {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }
    bool send(const uint8_t* d, size_t n)
    {
        std::vector<uint8_t> m{uint8_t(n >> 8), uint8_t(n)};
        m.insert(m.end(), d, d + n);
        return ::write(to_, m.data(), m.size()) == ssize_t(m.size());
    }
    bool send(const Frame& f) { return send(f.data(), f.size()); }
    std::optional<std::vector<uint8_t>> next(int timeoutMs)
    {
        pollfd p{from_, POLLIN, 0};
        uint8_t len[2];
        if (::poll(&p, 1, timeoutMs) <= 0 || ::read(from_, len, 2) != 2) return std::nullopt;
        std::vector<uint8_t> m(size_t(len[0]) << 8 | len[1]);
        size_t got = 0;
        while (got < m.size()) {
            ssize_t n = ::read(from_, m.data() + got, m.size() - got);
            if (n <= 0) return std::nullopt;
            got += size_t(n);
        }
        return m;
    }
    // Waits for the helper's end; its exit status.
    int wait()
    {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

 private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

Frame ourFrame(uint8_t marker)
{
    Frame f = buildScanRequest(kPcMac);
    f[off::kIp] = marker;
    return f;
}

class Helper : public ::testing::Test {
 protected:
    void SetUp() override
    {
        if (!ubixtest::haveRoot()) GTEST_SKIP() << "needs root and iproute2 (namespaces, raw frames)";
        ns_ = std::make_unique<ubixtest::Netns>(1);
        ASSERT_TRUE(ns_->ok());
    }
    std::unique_ptr<ubixtest::Netns> ns_;
};

}  // namespace

TEST_F(Helper, RefusesWhatIsNotAnEthernetAdapterName)
{
    const std::pair<const char*, int> cases[] = {
        {"-i", 2}, {"../pc0", 2}, {"pc0/x", 2}, {"pc0 x", 2}, {"", 2}, {"abcdefghijklmnop", 2},
        {"nosuch0", 4}, {"lo", 4},
    };
    for (auto [arg, code] : cases) EXPECT_EQ(runHelper(arg), code) << arg;
    EXPECT_EQ(WEXITSTATUS(ubixtest::run("'" + kHelper + "' >/dev/null 2>&1")), 2);
    EXPECT_EQ(runHelper("--check"), 0);    // root may
}

// Out: only whole discovery frames from the adapter's own address. In: only the EtherType's frames
// addressed to this machine. Without promiscuous mode and without any capability left.
TEST_F(Helper, RelaysOnlyDiscoveryFramesOfItsOwnAdapter)
{
    auto peer = ns_->inCameraNs([] { return std::make_unique<ubixtest::WirePeer>("cam0"); });
    ASSERT_TRUE(peer->ok());
    Running h("pc0");
    ASSERT_GT(h.pid(), 0);
    auto ready = h.next(10000);
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, std::vector<uint8_t>(kPcMac.begin(), kPcMac.end()));

    EXPECT_EQ(statusLine(h.pid(), "CapEff"), "\t0000000000000000");
    EXPECT_EQ(statusLine(h.pid(), "CapPrm"), "\t0000000000000000");
    EXPECT_EQ(statusLine(h.pid(), "NoNewPrivs"), "\t1");
    EXPECT_EQ(ubixtest::run("ip -d -n " + ns_->name() + " link show pc0 | grep -q 'promiscuity 0'"), 0);

    Frame otherType = ourFrame(1);
    otherType[off::kType] = 0x08;
    otherType[off::kType + 1] = 0x00;
    Frame otherSource = ourFrame(2);
    otherSource[off::kSrc + 5] = 0x99;
    const Frame shortOne = ourFrame(3);
    const Frame four = ourFrame(4);
    std::vector<uint8_t> tooLong(four.begin(), four.end());
    tooLong.push_back(0);
    ASSERT_TRUE(h.send(otherType));
    ASSERT_TRUE(h.send(otherSource));
    ASSERT_TRUE(h.send(shortOne.data(), 60));
    ASSERT_TRUE(h.send(tooLong.data(), tooLong.size()));
    ASSERT_TRUE(h.send(ourFrame(9)));
    auto out = peer->next(3000);    // the first frame on the wire is the good one
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), kFrameLen);
    EXPECT_EQ((*out)[off::kIp], 9);

    // a frame for another machine is not handed over; a broadcast one is
    Frame elsewhere = ubixtest::cameraReply(kCamMac, "10.231.1.2");
    std::fill_n(elsewhere.begin() + off::kDst, 6, 0x02);
    ASSERT_TRUE(peer->send(elsewhere));
    Frame forUs = ubixtest::cameraReply(kCamMac, "7.0.0.0");    // broadcast
    ASSERT_TRUE(peer->send(forUs));
    auto in = h.next(3000);
    ASSERT_TRUE(in);
    ASSERT_EQ(in->size(), kFrameLen);
    EXPECT_EQ((*in)[off::kIp], 7);

    h.closeInput();    // libubix has gone: the helper ends
    EXPECT_EQ(h.wait(), 0);
}

// Run as "nobody" by the next test (never on its own).
TEST(Unprivileged, DISABLED_ScansThroughTheHelper)
{
    if (!std::getenv("ORV_UBIX_UNPRIVILEGED_RUN")) GTEST_SKIP() << "started by Helper.UnprivilegedProcessScans";
    EXPECT_EQ(statusLine(::getpid(), "CapEff"), "\t0000000000000000");
    EXPECT_NE(::geteuid(), 0u);
    CameraAccess cam;
    ASSERT_EQ(cam.get_OLDTotal(), 1u);
    cam.Scan();
    ASSERT_EQ(cam.get_CameraTotal(), 1);
    EXPECT_EQ(cam.get_arr_mac_address(0), "02-00-00-00-72-10");
    EXPECT_EQ(cam.get_arr_ip_addr(0), ::inet_addr("10.231.1.2"));
}

// A process without any privilege (lanseek as installed) finds the simulated camera through a
// copy of the helper that holds cap_net_raw and nothing else.
TEST_F(Helper, UnprivilegedProcessScans)
{
    ubixtest::Camsim sim(ns_->camNs(), "10.231.1.2", "cam0", "02:00:00:00:72:10", "10.231.1.0/24");
    ASSERT_TRUE(sim.ready());
    char tmpl[] = "/tmp/orvub-helper-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::string dir = tmpl, copy = dir + "/ubix-l2helper", log = dir + "/child.log";
    ::chmod(dir.c_str(), 0777);
    std::filesystem::copy_file(kHelper, copy);
    ASSERT_EQ(ubixtest::run("setcap cap_net_raw=ep '" + copy + "'"), 0);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const int rc = ubixtest::run("ip netns exec " + ns_->name() +
                                 " setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all"
                                 " env ORV_UBIX_UNPRIVILEGED_RUN=1 ORV_UBIX_HELPER='" + copy + "' '" + self +
                                 "' --gtest_also_run_disabled_tests --gtest_filter=Unprivileged.DISABLED_ScansThroughTheHelper > '" + log + "' 2>&1");
    std::ifstream f(log);
    std::stringstream out;
    out << f.rdbuf();
    EXPECT_EQ(rc, 0) << out.str();
    EXPECT_NE(out.str().find("[  PASSED  ] 1 test"), std::string::npos) << out.str();
    std::filesystem::remove_all(dir);
}
