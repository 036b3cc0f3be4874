// The real window with a simulated camera: REC gives a file ffprobe accepts, Snapshot a BMP an
// image reader opens at the picture's size, and the camera's motion event (through its control
// interface) starts a recording when [MD] record is 1.
#include <gtest/gtest.h>

#include "live_window.h"

#include <QImage>
#include <QPushButton>

#include <cstdio>

namespace {

namespace fs = std::filesystem;
using livewin::pumpUntil;

std::string capture(const std::string& cmd)
{
    std::string out;
    FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::vector<fs::path> filesIn(const fs::path& folder)
{
    std::vector<fs::path> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) v.push_back(e.path());
    std::sort(v.begin(), v.end());
    return v;
}

class WindowRecording : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
        ASSERT_TRUE(addresses_.claimed()) << "no free loopback addresses";
        char tmpl[] = "/tmp/orv_winrec_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        base_ = dir_ / "OrvaneRec";
        cameraFolder_ = base_ / ("1001_" + cameraIp());
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    std::string clientIp() const { return addresses_.at(0); }
    std::string cameraIp() const { return addresses_.at(1); }

    livewin::LoopbackBlock addresses_;
    fs::path dir_, base_, cameraFolder_;
};

TEST_F(WindowRecording, RecSnapshotAndMotionEventOnASimulatedCamera)
{
    livewin::app();
    orv::client::ViewRecorders recorders(base_.string() + "/", (dir_ / "general_config.ini").string(),
                                         (dir_ / "rec.dat").string());
    livewin::Camera cam(cameraIp(), "1001", "1234",
                        {"--codec", "mpeg4", "--width", "352", "--height", "288", "--fps", "10", "--audio", "pcma"},
                        dir_);
    ASSERT_TRUE(cam.ready());
    livewin::LiveWindow win(dir_, clientIp(), {{cameraIp(), "1001", "1234", {}}}, orv::media::monotonicMs,
                            &recorders);
    ASSERT_TRUE(win.start());
    ASSERT_TRUE(pumpUntil([&] { return win.drawing(0, 5); }, 30000)) << "no pictures from the camera";
    orv::client::DlgCamera* view = win.view(0);
    auto* recButton = view->findChild<QPushButton*>(QStringLiteral("1002"));
    ASSERT_NE(recButton, nullptr);

    // REC for five seconds.
    recButton->click();
    ASSERT_TRUE(view->isRecording());
    EXPECT_TRUE(recButton->isChecked());
    EXPECT_TRUE(recorders.isRecording(0));
    livewin::pumpFor(5000);
    recButton->click();
    EXPECT_FALSE(recorders.isRecording(0));
    EXPECT_FALSE(recButton->isChecked());
    const auto avis = filesIn(cameraFolder_ / "Recording");
    ASSERT_EQ(avis.size(), 1u);
    const std::string probe = capture("ffprobe -v error -show_entries stream=codec_type,codec_tag_string,width,height "
                                      "-of csv=p=0 " + avis[0].string());
    EXPECT_NE(probe.find("video,XVID,352,288"), std::string::npos) << probe;
    EXPECT_NE(probe.find("audio"), std::string::npos) << probe;
    const double seconds = std::atof(capture("ffprobe -v error -select_streams v:0 -show_entries format=duration "
                                             "-of csv=p=0 " + avis[0].string()).c_str());
    EXPECT_GT(seconds, 3.0);
    EXPECT_LT(seconds, 6.5);
    EXPECT_EQ(capture("ffmpeg -v error -i " + avis[0].string() + " -f null - 2>&1"), "");

    // Snapshot: the next shown picture as a BMP, and the view says where it went.
    view->takeSnapshot();
    ASSERT_TRUE(pumpUntil([&] { return view->statusText().startsWith(QStringLiteral("Snapshot saved to")); }, 10000))
        << view->statusText().toStdString();
    const auto snaps = filesIn(cameraFolder_ / "Snapshot");
    ASSERT_EQ(snaps.size(), 1u);
    const QImage shot(QString::fromStdString(snaps[0].string()));
    EXPECT_EQ(shot.size(), QSize(352, 288));
    EXPECT_TRUE(view->statusText().contains(QString::fromStdString(snaps[0].filename().string())));

    // A motion event from the camera with [MD] record=1 starts a (motion) recording.
    orv::settings::GeneralConfig cfg((dir_ / "general_config.ini").string());
    cfg.setInt(orv::settings::Key::MdRecord, 1);
    cam.control(R"({"cmd": "event", "kind": "md"})");
    ASSERT_TRUE(pumpUntil([&] { return recorders.isRecording(0); }, 10000));
    EXPECT_EQ(recorders.recorder(0)->kind(), orv::recording::RecordKind::Motion);
    EXPECT_TRUE(pumpUntil([&] { return recButton->isChecked(); }, 5000));
    livewin::pumpFor(1500);
    recButton->click();
    EXPECT_FALSE(recorders.isRecording(0));
    EXPECT_EQ(filesIn(cameraFolder_ / "Recording").size(), 2u);
}

}  // namespace
