// A call to a camera with the NAT flag whose media never arrives: the view tells the user why it
// stays black as soon as the login deadline passes (long before the silence watchdog closes it),
// the notice goes once pictures arrive, and a camera with the same flag whose media does arrive
// shows none. A view the silence watchdog closes keeps the notice, so the user still reads why.
#include "live_window.h"

#include "client/camera/endpoint/ep_ipcam.h"

#include <gtest/gtest.h>

#include <QLabel>

#include <atomic>
#include <chrono>

using namespace livewin;

namespace {

class NatNotice : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(addresses_.claimed()) << "no free loopback addresses";
        dir_ = fs::temp_directory_path() / ("client-nat-notice-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        CamDef blocked{addresses_.at(1), "1201", "1111", {"--model", "7210"}};
        CamDef open{addresses_.at(2), "1202", "2222", {"--model", "7250"}};
        blocked.natFlag = open.natFlag = true;
        cams_ = {blocked, open};
        for (const auto& c : cams_) cameras_.push_back(std::make_unique<Camera>(c.ip, c.phone, c.password, c.extra, dir_));
        for (auto& c : cameras_) ASSERT_TRUE(c->ready()) << "camera did not come up";
    }

    void TearDown() override
    {
        win_.reset();
        cameras_.clear();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Starts the window with the first camera's media off from the start; its view's call.
    int startWithFirstCameraSilent()
    {
        EXPECT_TRUE(cameras_[0]->control(R"({"cmd": "video", "on": false})")["ok"].toBool());
        EXPECT_TRUE(cameras_[0]->control(R"({"cmd": "audio", "on": false})")["ok"].toBool());
        win_ = std::make_unique<LiveWindow>(dir_, addresses_.at(0), cams_,
                                            [this] { return orv::media::monotonicMs() + offset_.load(); });
        EXPECT_TRUE(win_->start());
        EXPECT_TRUE(pumpUntil([&] { return win_->view(0)->callHandle() > 0; }, 30000)) << "no call to the camera";
        return win_->view(0)->callHandle();
    }

    LoopbackBlock addresses_;  // the client, then the two cameras
    std::atomic<uint32_t> offset_{0};  // added to the receive thread's clock (its silence watchdog)
    fs::path dir_;
    std::vector<CamDef> cams_;
    std::vector<std::unique_ptr<Camera>> cameras_;
    std::unique_ptr<LiveWindow> win_;
};

TEST_F(NatNotice, TheViewSaysWhyACallThroughNatsStaysBlackAndForgetsItOncePicturesCome)
{
    // The first camera's media stays behind its "routers": it sends nothing from the start.
    const int call = startWithFirstCameraSilent();
    ASSERT_GT(call, 0);
    const auto connected = std::chrono::steady_clock::now();

    // The notice comes with the login deadline, in the view's status line, and stands.
    const QString expected = orv::client::DlgCamera::noMediaThroughNatsText(orv::camera::Endpoint::kLoginWaitMs);
    ASSERT_TRUE(pumpUntil([&] { return !win_->view(0)->natNotice().isEmpty(); }, 15000)) << "the user was not told";
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connected);
    EXPECT_GE(waited.count(), orv::camera::Endpoint::kLoginWaitMs - 1000) << "told before the deadline";
    EXPECT_LT(waited.count(), orv::camera::Endpoint::kLoginWaitMs + 4000) << "told late";
    EXPECT_EQ(win_->view(0)->natNotice(), expected);
    EXPECT_EQ(win_->view(0)->statusText(), expected);
    EXPECT_TRUE(expected.contains(QStringLiteral("No pictures after 4 s")));
    // Wrapped into the view, not cut off at its edge.
    const auto* line = win_->view(0)->findChild<QLabel*>(QStringLiteral("RecordStatus"));
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(win_->view(0)->rect().contains(line->geometry()))
        << "status line " << line->geometry().width() << "x" << line->geometry().height() << " in a view of "
        << win_->view(0)->width() << "x" << win_->view(0)->height();
    pumpFor(orv::client::DlgCamera::kStatusMs + 500);
    EXPECT_EQ(win_->view(0)->statusText(), expected) << "the notice went by itself";
    EXPECT_EQ(win_->view(0)->callHandle(), call) << "the call did not stand";
    EXPECT_EQ(win_->view(0)->picturesDrawn(), 0u);

    // The camera beside, with the same flag and its media arriving, draws and shows no notice.
    EXPECT_TRUE(pumpUntil([&] { return win_->drawing(1, 5); }, 30000)) << "no pictures from the open camera";
    EXPECT_TRUE(win_->view(1)->natNotice().isEmpty());
    EXPECT_TRUE(win_->view(1)->statusText().isEmpty());

    // The media gets through after all: the pictures replace the notice.
    ASSERT_TRUE(cameras_[0]->control(R"({"cmd": "video", "on": true})")["ok"].toBool());
    ASSERT_TRUE(cameras_[0]->control(R"({"cmd": "audio", "on": true})")["ok"].toBool());
    EXPECT_TRUE(pumpUntil([&] { return win_->drawing(0, 2); }, 30000)) << "no pictures once the media came";
    EXPECT_TRUE(win_->view(0)->natNotice().isEmpty());
    EXPECT_TRUE(win_->view(0)->statusText().isEmpty());
}

TEST_F(NatNotice, AViewClosedBySilenceKeepsTheNotice)
{
    ASSERT_GT(startWithFirstCameraSilent(), 0);
    const QString expected = orv::client::DlgCamera::noMediaThroughNatsText(orv::camera::Endpoint::kLoginWaitMs);
    ASSERT_TRUE(pumpUntil([&] { return win_->view(0)->statusText() == expected; }, 15000)) << "the user was not told";

    // Past the watchdog's 30 seconds (on the receive thread's clock) the view closes its call.
    for (int step = 0; step < 7; ++step) {
        offset_ += 5000;
        pumpFor(300);
    }
    ASSERT_TRUE(pumpUntil([&] { return win_->view(0)->callHandle() == 0; }, 5000)) << "silent camera not closed";
    pumpFor(500);
    EXPECT_EQ(win_->view(0)->statusText(), expected) << "the reason went with the view's call";
}

}  // namespace
