// The client's real services call simulated cameras: every view shows a moving picture, a view
// that closes or a camera that hangs up stops its decode thread, and the main window's grid of
// four live views renders pictures that are not black and change over time.
#include "tests/client_window/live_window.h"

#include <gtest/gtest.h>

#include <QImage>

using namespace orv::client;
using livewin::app;
using livewin::CamDef;
using livewin::Camera;
using livewin::LiveWindow;
using livewin::pumpUntil;
namespace fs = std::filesystem;

namespace {

// Share of bright pixels (an empty tile's dark gradient does not count).
double litShare(const QImage& img)
{
    const QImage im = img.convertToFormat(QImage::Format_RGB32);
    if (im.isNull()) return 0;
    size_t lit = 0;
    for (int y = 0; y < im.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(im.constScanLine(y));
        for (int x = 0; x < im.width(); ++x)
            if (qRed(row[x]) + qGreen(row[x]) + qBlue(row[x]) > 150) ++lit;  // above an empty tile's gradient
    }
    return double(lit) / double(im.width() * im.height());
}

// Share of pixels that differ between two images of the same size.
double changedShare(const QImage& a, const QImage& b)
{
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    if (x.size() != y.size() || x.isNull()) return 0;
    size_t diff = 0;
    for (int r = 0; r < x.height(); ++r) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(r));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(r));
        for (int c = 0; c < x.width(); ++c)
            if (p[c] != q[c]) ++diff;
    }
    return double(diff) / double(x.width() * x.height());
}

// Four simulated cameras in a group of the camera book, and the client's main window with the
// real services and DlgCamera views, started with that group.
class LiveViews : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(addresses_.claimed()) << "no free loopback addresses";
        const std::vector<CamDef> cams = {
            {addresses_.at(1), "1081", "1111", {"--model", "7210"}},
            {addresses_.at(2), "1082", "2222", {"--model", "7250", "--audio", "pcmu"}},
            {addresses_.at(3), "1083", "3333", {"--model", "7211", "--codec", "h263", "--width", "176", "--height", "144"}},
            {addresses_.at(4), "1084", "4444", {"--model", "7230"}},
        };
        dir_ = fs::temp_directory_path() / ("client-live-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const auto& c : cams)
            cams_.push_back(std::make_unique<Camera>(c.ip, c.phone, c.password, c.extra, dir_));
        for (auto& c : cams_) ASSERT_TRUE(c->ready()) << "camera did not come up";

        win_ = std::make_unique<LiveWindow>(dir_, addresses_.at(0), cams);
        ASSERT_TRUE(win_->start());
    }

    void TearDown() override
    {
        win_.reset();
        cams_.clear();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    DlgCamera* view(int i) { return win_->view(i); }

    LiveVideo* live(int i) { return dynamic_cast<LiveVideo*>(view(i)->picturePath()); }

    // What view i shows in its video area.
    QImage shown(int i) { return view(i)->grab(view(i)->videoRect()).toImage(); }

    bool allDrawing(uint32_t atLeast) { return win_->allDrawing(4, atLeast); }

    livewin::LoopbackBlock addresses_;  // the client, then the four cameras
    fs::path dir_;
    std::vector<std::unique_ptr<Camera>> cams_;
    std::unique_ptr<LiveWindow> win_;
};

TEST_F(LiveViews, EveryViewShowsAMovingPicture)
{
    // The start group connects once the endpoint has started; every view gets its own decode
    // thread when its camera connects.
    ASSERT_TRUE(pumpUntil([&] { return allDrawing(3); }, 60000))
        << "pictures drawn: " << view(0)->picturesDrawn() << " " << view(1)->picturesDrawn() << " "
        << view(2)->picturesDrawn() << " " << view(3)->picturesDrawn();
    std::vector<QImage> first;
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(view(i)->picturePath(), nullptr);
        EXPECT_GT(view(i)->callHandle(), 0);
        first.push_back(shown(i));
        EXPECT_GT(litShare(first.back()), 0.3) << "view " << i << " is black";
    }
    const auto counts = [&] {
        std::vector<uint32_t> c;
        for (int i = 0; i < 4; ++i) c.push_back(live(i)->channel().picturesCompleted());
        return c;
    }();
    // The simulated cameras burn the frame number into the picture: a second later every view
    // shows a different picture and its decoder has completed more.
    pumpUntil([] { return false; }, 1500);
    for (int i = 0; i < 4; ++i) {
        EXPECT_GT(live(i)->channel().picturesCompleted(), counts[static_cast<size_t>(i)]) << i;
        EXPECT_GT(changedShare(first[static_cast<size_t>(i)], shown(i)), 0.001) << "view " << i << " stands still";
    }
    EXPECT_EQ(live(2)->channel().size(), (orv::media::PictureSize{176, 144})) << "H.263 QCIF camera";
    EXPECT_EQ(live(0)->channel().size(), (orv::media::PictureSize{352, 288}));
}

TEST_F(LiveViews, AudioViewSoundReachesThePlayer)
{
    ASSERT_TRUE(pumpUntil([&] { return allDrawing(2); }, 60000));
    orv::media::AudioPlayer* player = win_->live().player();
    ASSERT_TRUE(player->created()) << "the null device stands in for the sound card";
    player->setAudioView(1);
    player->soundOn();
    const uint32_t at = player->writePosition();
    // The audio view's decode thread plays its camera's sound (PCMU from camera 2).
    EXPECT_TRUE(pumpUntil([&] { return player->writePosition() != at; }, 10000));
    player->soundOff();
}

TEST_F(LiveViews, MainWindowGridShowsFourMovingPictures)
{
    ASSERT_TRUE(pumpUntil([&] { return allDrawing(3); }, 60000));
    const QImage a = win_->main().grab().toImage();
    pumpUntil([] { return false; }, 1500);
    const QImage b = win_->main().grab().toImage();
    ASSERT_EQ(a.size(), b.size());
    for (int i = 0; i < 4; ++i) {
        // The tile's video area in window coordinates.
        const QRect r(view(i)->mapTo(&win_->main(), view(i)->videoRect().topLeft()), view(i)->videoRect().size());
        ASSERT_TRUE(r.width() > 50 && r.height() > 50) << "tile " << i << " is not laid out";
        EXPECT_GT(litShare(a.copy(r)), 0.3) << "tile " << i << " is black";
        EXPECT_GT(changedShare(a.copy(r), b.copy(r)), 0.001) << "tile " << i << " stands still";
    }
    a.save(QString::fromStdString((dir_ / "grid.png").string()));
}

TEST_F(LiveViews, DecodeThreadEndsWithTheSession)
{
    ASSERT_TRUE(pumpUntil([&] { return allDrawing(2); }, 60000));

    // Closing a view ends its call and its decode thread; the picture is gone.
    view(0)->closeSession();
    EXPECT_EQ(view(0)->picturePath(), nullptr);
    EXPECT_EQ(view(0)->callHandle(), 0);

    // A camera that hangs up: its view closes the session and stops decoding.
    cams_[1]->control(R"({"cmd": "hangup"})");
    EXPECT_TRUE(pumpUntil([&] { return view(1)->picturePath() == nullptr && view(1)->callHandle() == 0; }, 15000));

    // The other views keep running.
    const uint32_t drawn = view(3)->picturesDrawn();
    EXPECT_TRUE(pumpUntil([&] { return view(3)->picturesDrawn() > drawn + 2; }, 10000));

    // Reconnect starts a new call and a new decode thread.
    const uint32_t before = view(0)->picturesDrawn();
    view(0)->reconnect();
    EXPECT_TRUE(pumpUntil(
        [&] { return view(0)->picturePath() && view(0)->callHandle() > 0 && view(0)->picturesDrawn() > before + 2; },
        30000));
}

}  // namespace
