// Mode 2 end to end: the client and a simulated camera register with Kamailio (started here, each
// of the three on a loopback address of the test's own), and the main window reaches the camera by its phone number through the server:
// the call is placed, the DTMF login succeeds and the view decodes the camera's video.
#include "live_window.h"

#include "client/shell/settings/general_config.h"

#include <gtest/gtest.h>

using namespace livewin;

namespace {

class SipServerMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Kamailio::installed()) GTEST_SKIP() << "kamailio is not installed";
        app();
        ASSERT_TRUE(addresses_.claimed()) << "no free loopback addresses";
        serverIp_ = addresses_.at(0);
        clientIp_ = addresses_.at(1);
        dir_ = fs::temp_directory_path() / ("client-sipserver-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);

        kamailio_ = std::make_unique<Kamailio>(dir_, serverIp_ + ":5060",
                                               Kamailio::Accounts{"9111", "client-secret", "1112", "camera-secret"});
        ASSERT_TRUE(kamailio_->ready()) << log();

        // The camera registers with the server under its phone number.
        camera_ = std::make_unique<Camera>(
            addresses_.at(2), "1112", "1234",
            std::vector<std::string>{"--model", "7250", "--registrar", serverIp_ + ":5060", "--domain",
                                     "example.org", "--reg-user", "1112", "--reg-password", "camera-secret",
                                     "--reg-expires", "60"},
            dir_);
        ASSERT_TRUE(camera_->ready());
        ASSERT_TRUE(pumpUntil([&] { return log().find("REGISTERED 1112") != std::string::npos; }, 15000))
            << "the camera did not register\n" << log();
    }

    void TearDown() override
    {
        win_.reset();
        camera_.reset();
        kamailio_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string log() const { return kamailio_ ? kamailio_->log() : std::string(); }

    LoopbackBlock addresses_;  // the server, the client, the camera
    std::string serverIp_, clientIp_;
    fs::path dir_;
    std::unique_ptr<Kamailio> kamailio_;
    std::unique_ptr<Camera> camera_;
    std::unique_ptr<LiveWindow> win_;
};

TEST_F(SipServerMode, WindowRegistersAndReachesTheCameraThroughTheServer)
{
    // The client's SIP account on the server; the book names the camera by phone number only
    // (its address field is the server's, as the book keeps it for mode 2).
    writeSipAccount(dir_, serverIp_, "9111", "client-secret");
    win_ = std::make_unique<LiveWindow>(dir_, clientIp_, std::vector<CamDef>{});
    {
        orv::client::CameraBook book((dir_ / "group_list").string());
        orv::client::BookRecord r;
        r.f = {"1112", serverIp_, "Server cam", "5060", "2", "1234", "0", ""};
        ASSERT_TRUE(book.addCamera("Live", r));
    }
    ASSERT_TRUE(win_->start());

    ASSERT_TRUE(pumpUntil([&] { return log().find("REGISTERED 9111") != std::string::npos; }, 20000))
        << "the client did not register\n" << log();
    ASSERT_TRUE(pumpUntil([&] { return win_->live().endpoint() && win_->live().endpoint()->registered(); }, 10000));

    // The call goes to the server by phone number; the server hands it to the camera.
    ASSERT_TRUE(pumpUntil([&] { return win_->drawing(0, 5); }, 60000))
        << "no pictures through the server\n" << log();
    EXPECT_NE(log().find("REQ INVITE sip:1112@"), std::string::npos) << log();
    const auto calls = camera_->control(R"({"cmd": "calls"})")["calls"].toArray();
    ASSERT_EQ(calls.size(), 1);
    const QJsonObject call = calls[0].toObject();
    EXPECT_EQ(call["state"].toString(), "confirmed");
    EXPECT_TRUE(call["caller"].toString().startsWith("9111@")) << call["caller"].toString().toStdString();
    EXPECT_TRUE(pumpUntil(
        [&] {
            const auto c = camera_->control(R"({"cmd": "calls"})")["calls"].toArray();
            return !c.isEmpty() && c[0].toObject()["login"].toString() == "ok";
        },
        15000))
        << "DTMF login through the server";

    // Closing the view ends the call at the camera (the BYE follows the route through the server).
    win_->view(0)->closeSession();
    EXPECT_TRUE(pumpUntil(
        [&] {
            for (const auto& v : camera_->control(R"({"cmd": "calls"})")["calls"].toArray())
                if (v.toObject()["state"].toString() == "confirmed") return false;
            return true;
        },
        10000));
}

}  // namespace
