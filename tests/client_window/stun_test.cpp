// STUN end to end: stund on two loopback addresses and Kamailio on a third, the client on a fourth,
// all of the test's own. The window's
// endpoint detects the NAT type at start-up (loopback: no NAT, so STUN is switched off), and a
// keep-alive answer that names a mapping other than the one the client holds makes it register
// again with the SIP server.
#include "live_window.h"

#include "client/shell/settings/general_config.h"
#include "net/stun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using namespace livewin;

namespace {

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

uint32_t hostOrder(const std::string& ip)
{
    in_addr a{};
    ::inet_pton(AF_INET, ip.c_str(), &a);
    return ntohl(a.s_addr);
}

// Whether a UDP socket of this machine is bound to ip:port (from /proc/net/udp, whose local
// address is the raw 32-bit address in the machine's byte order and the port in host order).
bool udpBound(const std::string& ip, uint16_t port)
{
    in_addr a{};
    ::inet_pton(AF_INET, ip.c_str(), &a);
    char local[16];
    std::snprintf(local, sizeof local, "%08X:%04X", a.s_addr, port);
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line))
        if (line.find(std::string(" ") + local + " ") != std::string::npos) return true;
    return false;
}

class StunEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Kamailio::installed()) GTEST_SKIP() << "kamailio is not installed";
        if (::access("/usr/sbin/stund", X_OK) != 0) GTEST_SKIP() << "stund is not installed";
        app();
        ASSERT_TRUE(addresses_.claimed()) << "no free loopback addresses";
        dir_ = fs::temp_directory_path() / ("client-stun-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        stund_ = std::make_unique<Process>(
            std::vector<std::string>{"stund", "-v", "-h", stunIp(), "-a", addresses_.at(1)}, dir_ / "stund.log");

        kamailio_ = std::make_unique<Kamailio>(dir_, serverIp() + ":5060",
                                               Kamailio::Accounts{"9123", "client-secret", "1199", "unused-secret"});
        ASSERT_TRUE(kamailio_->ready()) << log();
        // stund answers from two addresses and two ports: its four sockets are bound.
        ASSERT_TRUE(pumpUntil(
            [&] {
                return udpBound(stunIp(), 3478) && udpBound(stunIp(), 3479) && udpBound(addresses_.at(1), 3478) &&
                       udpBound(addresses_.at(1), 3479);
            },
            10000))
            << readAll(dir_ / "stund.log");

        writeSipAccount(dir_, serverIp(), "9123", "client-secret");
        orv::settings::GeneralConfig c((dir_ / "general_config.ini").string());
        using K = orv::settings::Key;
        c.setInt(K::StunOn, 1);
        c.setText(K::StunIp, stunIp());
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

    std::string stunIp() const { return addresses_.at(0); }
    std::string serverIp() const { return addresses_.at(2); }
    std::string clientIp() const { return addresses_.at(3); }
    // Registrations (not un-registrations) the server accepted from the client's address.
    std::string accepted() const
    {
        return "REGISTERED 9123 from " + clientIp() + ":" + std::to_string(win_->sipPort()) + " expires 3600";
    }

    // The stun server's two addresses, the SIP server, the client, the system's DNS server (named
    // only), and an address the client is told the NAT maps it to.
    LoopbackBlock addresses_;
    fs::path dir_;
    std::unique_ptr<Process> stund_;
    std::unique_ptr<Kamailio> kamailio_;
    std::unique_ptr<LiveWindow> win_;
};

TEST_F(StunEndToEnd, DetectionAtStartAndNewMappingRegistersAgain)
{
    win_ = std::make_unique<LiveWindow>(dir_, clientIp(), std::vector<CamDef>{});
    ASSERT_NE(win_->sipPort(), 0);
    // The system's DNS server and domain reach the endpoint's resolver.
    const std::string dns = addresses_.at(4);
    std::ofstream(dir_ / "resolv.conf") << "nameserver " << dns << "\nsearch example.org\n";
    orv::client::MainOptions o = win_->options();
    o.resolvConf = (dir_ / "resolv.conf").string();
    ASSERT_TRUE(win_->start(o));
    // The window is up at once; detection runs on the start-up worker.
    ASSERT_TRUE(pumpUntil([&] { return win_->live().startFinished(); }, 30000)) << "start-up did not finish";
    ASSERT_EQ(win_->live().startResult(), 0);
    orv::camera::Endpoint* ep = win_->live().endpoint();
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->config().dnsServer, dns);
    EXPECT_EQ(ep->config().dnsDomain, "example.org");

    // stund sees the client's own address: no NAT, and STUN is switched off.
    const auto found = ep->stunState();
    EXPECT_EQ(found.natType, NatOpen);
    EXPECT_FALSE(found.enabled);
    EXPECT_EQ(found.serverIp, hostOrder(stunIp()));

    ASSERT_TRUE(pumpUntil([&] { return ep->registered(); }, 15000)) << log();
    // The server logs the registration after its answer has gone out (save() replies).
    ASSERT_TRUE(pumpUntil([&] { return occurrences(log(), accepted()) >= 1; }, 5000)) << log();
    const size_t registered = occurrences(log(), accepted());

    // As behind a cone NAT that had mapped the SIP port to another address: the keep-alive's
    // binding answer from stund names the real mapping, and the client registers again.
    ep->setStunServer(hostOrder(stunIp()), 3478);
    ep->applyNatType(NatCone, hostOrder(addresses_.at(5)), 40000);
    ep->keepAliveTick();
    EXPECT_TRUE(pumpUntil([&] { return ep->stunState().mappedIp == hostOrder(clientIp()); }, 5000));
    EXPECT_EQ(ep->stunState().mappedPort, win_->sipPort());
    EXPECT_TRUE(pumpUntil([&] { return occurrences(log(), accepted()) > registered; }, 10000))
        << "no new registration\n" << log();
    EXPECT_TRUE(pumpUntil([&] { return ep->registered(); }, 10000));

    // The same mapping again changes nothing.
    pumpFor(500);
    const size_t after = occurrences(log(), accepted());
    ep->keepAliveTick();
    pumpFor(1500);
    EXPECT_EQ(occurrences(log(), accepted()), after);
}

}  // namespace
