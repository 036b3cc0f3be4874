// STUN end to end: stund on 127.0.0.120 and .121 and Kamailio on 127.0.0.122. The window's
// endpoint detects the NAT type at start-up (loopback: no NAT, so STUN is switched off), and a
// keep-alive answer that names a mapping other than the one the client holds makes it register
// again with the SIP server.
#include "live_window.h"

#include "client/shell/settings/general_config.h"
#include "net/stun.h"

#include <gtest/gtest.h>

using namespace livewin;

namespace {

constexpr const char* kStunIp = "127.0.0.120";
constexpr const char* kStunAltIp = "127.0.0.121";
constexpr const char* kServerIp = "127.0.0.122";
constexpr const char* kClientIp = "127.0.0.123";

// Registrations (not un-registrations) the server accepted from the client's address.
constexpr const char* kAccepted = "REGISTERED 9123 from 127.0.0.123:5060 expires 3600";

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

uint32_t hostOrder(const char* ip)
{
    in_addr a{};
    ::inet_pton(AF_INET, ip, &a);
    return ntohl(a.s_addr);
}

class StunEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Kamailio::installed()) GTEST_SKIP() << "kamailio is not installed";
        if (::access("/usr/sbin/stund", X_OK) != 0) GTEST_SKIP() << "stund is not installed";
        app();
        dir_ = fs::temp_directory_path() / ("client-stun-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        stund_ = std::make_unique<Process>(
            std::vector<std::string>{"stund", "-v", "-h", kStunIp, "-a", kStunAltIp}, dir_ / "stund.log");

        kamailio_ = std::make_unique<Kamailio>(dir_, std::string(kServerIp) + ":5060",
                                               Kamailio::Accounts{"9123", "client-secret", "1199", "unused-secret"});
        ASSERT_TRUE(kamailio_->ready()) << log();
        pumpFor(300);  // stund binds its four sockets meanwhile

        writeSipAccount(dir_, kServerIp, "9123", "client-secret");
        orv::settings::GeneralConfig c((dir_ / "general_config.ini").string());
        using K = orv::settings::Key;
        c.setInt(K::StunOn, 1);
        c.setText(K::StunIp, kStunIp);
        c.setInt(K::StunPort, 3478);
    }

    void TearDown() override
    {
        win_.reset();
        kamailio_.reset();
        stund_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string log() const { return kamailio_ ? kamailio_->log() : std::string(); }

    fs::path dir_;
    std::unique_ptr<Process> stund_;
    std::unique_ptr<Kamailio> kamailio_;
    std::unique_ptr<LiveWindow> win_;
};

TEST_F(StunEndToEnd, DetectionAtStartAndNewMappingRegistersAgain)
{
    win_ = std::make_unique<LiveWindow>(dir_, kClientIp, std::vector<CamDef>{});
    // The system's DNS server and domain reach the endpoint's resolver.
    std::ofstream(dir_ / "resolv.conf") << "nameserver 127.0.0.124\nsearch example.org\n";
    orv::client::MainOptions o = win_->options();
    o.resolvConf = (dir_ / "resolv.conf").string();
    ASSERT_TRUE(win_->start(o));
    // The window is up at once; detection runs on the start-up worker.
    ASSERT_TRUE(pumpUntil([&] { return win_->live().startFinished(); }, 30000)) << "start-up did not finish";
    ASSERT_EQ(win_->live().startResult(), 0);
    orv::camera::Endpoint* ep = win_->live().endpoint();
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->config().dnsServer, "127.0.0.124");
    EXPECT_EQ(ep->config().dnsDomain, "example.org");

    // stund sees the client's own address: no NAT, and STUN is switched off.
    const auto found = ep->stunState();
    EXPECT_EQ(found.natType, NatOpen);
    EXPECT_FALSE(found.enabled);
    EXPECT_EQ(found.serverIp, hostOrder(kStunIp));

    ASSERT_TRUE(pumpUntil([&] { return ep->registered(); }, 15000)) << log();
    const size_t registered = occurrences(log(), kAccepted);
    ASSERT_GE(registered, 1u);

    // As behind a cone NAT that had mapped the SIP port to another address: the keep-alive's
    // binding answer from stund names the real mapping, and the client registers again.
    ep->setStunServer(hostOrder(kStunIp), 3478);
    ep->applyNatType(NatCone, hostOrder("127.0.0.199"), 40000);
    ep->keepAliveTick();
    EXPECT_TRUE(pumpUntil([&] { return ep->stunState().mappedIp == hostOrder(kClientIp); }, 5000));
    EXPECT_EQ(ep->stunState().mappedPort, 5060);
    EXPECT_TRUE(pumpUntil([&] { return occurrences(log(), kAccepted) > registered; }, 10000))
        << "no new registration\n" << log();
    EXPECT_TRUE(pumpUntil([&] { return ep->registered(); }, 10000));

    // The same mapping again changes nothing.
    pumpFor(500);
    const size_t after = occurrences(log(), kAccepted);
    ep->keepAliveTick();
    pumpFor(1500);
    EXPECT_EQ(occurrences(log(), kAccepted), after);
}

}  // namespace
