// "Reconnect automatically" in the main window against a simulated camera that is killed and
// started again (the client and the camera on loopback addresses of the test's own): with the
// option on the view counts down and shows the camera again without a click; with it off the
// view stays closed.
#include "live_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "client/camera/session/camera_session.h"

using namespace livewin;

namespace {

class Reconnect : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(addresses_.claimed()) << "no free loopback addresses";
        camDef_ = {addresses_.at(1), "1121", "1111", {"--model", "7250"}};
        dir_ = fs::temp_directory_path() / ("client-reconnect-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(dir_ / "general_config.ini") << "[General]\nAutoReconnect=" << (GetParam() ? 1 : 0) << "\n";
        startCamera();
        win_ = std::make_unique<LiveWindow>(dir_, addresses_.at(0), std::vector<CamDef>{camDef_},
                                            [this] { return orv::media::monotonicMs() + offset_.load(); });
        ASSERT_TRUE(win_->start());
        ASSERT_TRUE(pumpUntil([&] { return win_->drawing(0, 2); }, 60000)) << "no pictures";
    }
    void TearDown() override
    {
        win_.reset();
        cam_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void startCamera()
    {
        cam_ = std::make_unique<Camera>(camDef_.ip, camDef_.phone, camDef_.password, camDef_.extra, dir_);
        ASSERT_TRUE(cam_->ready()) << "camera did not come up";
    }
    // The camera is gone without a word: the receive thread's clock moves past the silence
    // watchdog so the view closes as it would after 30 s.
    void killCamera()
    {
        cam_.reset();
        for (int i = 0; i < 8 && win_->view(0)->callHandle() != 0; ++i) {
            offset_ += 5000;
            pumpFor(300);
        }
        ASSERT_TRUE(pumpUntil([&] { return win_->view(0)->callHandle() == 0; }, 10000)) << "view not closed";
    }

    LoopbackBlock addresses_;  // the client, then the camera
    CamDef camDef_;
    fs::path dir_;
    std::atomic<uint32_t> offset_{0};
    std::unique_ptr<Camera> cam_;
    std::unique_ptr<LiveWindow> win_;
};

}  // namespace

TEST_P(Reconnect, KilledCameraIsShownAgainOnlyWithTheOption)
{
    const bool on = GetParam();
    killCamera();
    auto* session = win_->view(0)->session();
    ASSERT_NE(session, nullptr);
    if (on) {
        EXPECT_TRUE(pumpUntil([&] { return win_->view(0)->reconnectText().startsWith("Reconnecting in "); }, 10000))
            << "the view counts down";
    } else {
        EXPECT_EQ(session->state(), orv::camera::SessionState::Ended);
    }

    startCamera();
    const uint32_t drawn = win_->view(0)->picturesDrawn();
    if (on) {
        // The back-off is at most a minute; an attempt that went out while the camera was down
        // ends with the INVITE's time-out.
        EXPECT_TRUE(pumpUntil([&] { return win_->view(0)->picturesDrawn() > drawn + 2; }, 150000))
            << "the camera was not shown again";
        EXPECT_GT(win_->view(0)->callHandle(), 0);
        EXPECT_EQ(session->state(), orv::camera::SessionState::Live);
        EXPECT_TRUE(win_->view(0)->reconnectText().isEmpty());

        // The user's close button ends it for good.
        win_->view(0)->closeSession();
        pumpFor(1500);
        EXPECT_EQ(session->state(), orv::camera::SessionState::Idle);
        EXPECT_EQ(win_->view(0)->callHandle(), 0);
    } else {
        // Longer than the first steps of the back-off would have been.
        pumpFor(5000);
        EXPECT_EQ(win_->view(0)->callHandle(), 0);
        EXPECT_EQ(win_->view(0)->picturesDrawn(), drawn);
        EXPECT_TRUE(cam_->control(R"({"cmd": "calls"})")["calls"].toArray().isEmpty()) << "no call reached the camera";
    }
}

INSTANTIATE_TEST_SUITE_P(Option, Reconnect, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("On") : std::string("Off"); });
