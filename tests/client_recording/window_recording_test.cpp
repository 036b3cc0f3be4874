// The real window with a simulated camera: REC gives a file ffprobe accepts, Snapshot a BMP an
// image reader opens at the picture's size, the camera's motion event (through its control
// interface) starts a recording when [MD] record is 1, and the motion area editor shows the
// camera's picture, taken by the view's recorder. The start-up repair of the recorders leaves a
// file being recorded alone.
#include <gtest/gtest.h>

#include "live_window.h"

#include "client/camera/command/camera_settings.h"
#include "client/camera/settings/camera_control.h"
#include "client/camera/settings/dlg_config_md.h"
#include "recording/avi_reader.h"
#include "recording/motion_events.h"

#include <QImage>
#include <QPushButton>

#include <cstdio>
#include <fstream>
#include <unistd.h>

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
    auto* recButton = view->findChild<QPushButton*>(QStringLiteral("RecordButton"));
    ASSERT_NE(recButton, nullptr);

    // REC for five seconds. The button answers at once; the recorder's writer opens and closes
    // the file on its own thread.
    recButton->click();
    ASSERT_TRUE(view->isRecording());
    EXPECT_TRUE(recButton->isChecked());
    EXPECT_TRUE(pumpUntil([&] { return recorders.isRecording(0); }, 5000));
    livewin::pumpFor(5000);
    recButton->click();
    EXPECT_FALSE(recButton->isChecked());
    EXPECT_TRUE(pumpUntil([&] { return !recorders.isRecording(0); }, 5000));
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
    // Everything ffmpeg reports while decoding (its standard error through the pipe). The camera's
    // VOL counts tenths of a second and the file 30 pictures a second: the output keeps the file's
    // time base, or ffmpeg's null output would complain of pictures it put on the same tenth.
    EXPECT_EQ(capture("ffmpeg -nostdin -v error -i " + avis[0].string() + " -enc_time_base -1 -f null - 2>&1 | cat"), "");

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
    EXPECT_TRUE(pumpUntil([&] { return !recorders.isRecording(0); }, 5000));
    // The two recordings, and beside the motion recording its motion event (from its start).
    std::vector<fs::path> avis2;
    for (const fs::path& f : filesIn(cameraFolder_ / "Recording"))
        if (f.extension() == ".avi") avis2.push_back(f);
    ASSERT_EQ(avis2.size(), 2u);
    const fs::path motionFile = avis2[0] == avis[0] ? avis2[1] : avis2[0];
    const auto events = orv::recording::readMotionEvents(motionFile.string());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].startMs, 0);
    EXPECT_EQ(filesIn(cameraFolder_ / "Recording").size(), 3u);  // nothing else
}

// The motion area editor of a view showing smptebars: its background is the camera's picture
// (the seven bars, left to right), written by the view's recorder to mdshot.bmp in the client's
// working folder. Addresses 127.0.3.10 (client) and 127.0.3.11 (camera).
TEST_F(WindowRecording, AreaEditorShowsTheCamerasPicture)
{
    // The client's working folder is the test's folder while the window runs.
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{before};

    livewin::app();
    orv::client::ViewRecorders recorders(base_.string() + "/", (dir_ / "general_config.ini").string(),
                                         (dir_ / "rec.dat").string());
    livewin::Camera cam("127.0.3.11", "1301", "4321",
                        {"--codec", "mpeg4", "--width", "352", "--height", "288", "--fps", "10", "--pattern",
                         "smptebars"},
                        dir_);
    ASSERT_TRUE(cam.ready());
    livewin::LiveWindow win(dir_, "127.0.3.10", {{"127.0.3.11", "1301", "4321", {}}}, orv::media::monotonicMs,
                            &recorders);
    orv::client::MainOptions o = win.options();
    auto makeView = o.viewFactory;
    o.viewFactory = [makeView](int index, orv::client::DlgMain& main, QWidget* parent) -> orv::client::CameraView* {
        orv::client::CameraView* v = makeView(index, main, parent);
        orv::client::attachCameraControl(*static_cast<orv::client::DlgCamera*>(v), main, nullptr);
        return v;
    };
    ASSERT_TRUE(win.start(o));
    ASSERT_TRUE(pumpUntil([&] { return win.drawing(0, 5); }, 30000)) << "no pictures from the camera";
    orv::client::DlgCamera* view = win.view(0);

    // The camera's motion settings open the motion dialog; its first area opens the editor.
    ASSERT_TRUE(pumpUntil([&] { return view->sendCommand(orv::camera::kQueryMd); }, 10000));
    orv::client::DlgConfigMD* md = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (md = view->findChild<orv::client::DlgConfigMD*>()) != nullptr; }, 10000));
    md->openArea(0);
    orv::client::DlgConfigMDArea* area = md->areaDialog();
    ASSERT_NE(area, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !area->picture()->picture().isNull(); }, 10000))
        << area->pictureStatus().toStdString();
    EXPECT_EQ(area->pictureStatus(), QString());
    const QImage shown = area->picture()->picture();
    ASSERT_EQ(shown.size(), QSize(320, 240));
    EXPECT_EQ(QImage(QString::fromStdString((dir_ / "mdshot.bmp").string())).size(), QSize(320, 240));

    // smptebars: grey, yellow, cyan, green, magenta, red, blue across the top two thirds.
    const bool bars[7][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}};
    for (int k = 0; k < 7; ++k) {
        const QColor c = shown.pixelColor(320 * (2 * k + 1) / 14, 60);
        const int rgb[3] = {c.red(), c.green(), c.blue()};
        for (int ch = 0; ch < 3; ++ch) {
            if (bars[k][ch]) EXPECT_GT(rgb[ch], 140) << "bar " << k << " channel " << ch;
            else EXPECT_LT(rgb[ch], 70) << "bar " << k << " channel " << ch;
        }
    }
    area->reject();
}

}  // namespace

namespace {

std::string readBytes(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// The start-up repair takes the files a crash left without their index, never one a recorder is
// writing (it has no index yet either).
TEST(StartUpRepair, RepairsWhatACrashLeftAndNotAFileBeingRecorded)
{
    livewin::app();
    char tmpl[] = "/tmp/orv_repair_XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path folder = dir / "OrvaneRec" / "1001_127.0.0.1" / "Recording";
    fs::create_directories(folder);
    orv::client::ViewRecorders recorders((dir / "OrvaneRec").string() + "/", (dir / "general_config.ini").string(),
                                         (dir / "rec.dat").string());
    orv::recording::Recorder* rec = recorders.recorder(0);
    rec->setPictureSizeSource([] { return orv::media::PictureSize{352, 288}; });
    ASSERT_EQ(0, rec->start(folder.string() + "/", "file", orv::recording::RecorderSettings{}));
    rec->flush();
    const std::string open = rec->currentFile();
    ASSERT_FALSE(open.empty());
    std::vector<uint8_t> key(2000, 0x11);
    key[0] = 0, key[1] = 0, key[2] = 1, key[3] = 0xB0;  // a visual object sequence: a key frame
    rec->allowStart();
    rec->videoPicture(key.data(), key.size(), true, 96, 0);
    rec->flush();
    // The bytes of the open file as a crash would have left another one, listed before it.
    const fs::path crashed = folder / "filer_2020-1-1_0-0-0.avi";
    {
        std::ofstream f(crashed, std::ios::binary);
        const std::string b = readBytes(open);
        f.write(b.data(), std::streamsize(b.size()));
    }
    {
        const std::string list = readBytes(dir / "rec.dat");
        std::ofstream f(dir / "rec.dat", std::ios::binary | std::ios::trunc);
        f << crashed.string() << '^' << list;
    }
    const std::string before = readBytes(open);
    EXPECT_EQ(recorders.repairListed(), 1);
    EXPECT_EQ(readBytes(open), before) << "the repair wrote to a file being recorded";
    EXPECT_FALSE(orv::recording::AviReader::needsRepair(crashed.string()));
    rec->stop();
    rec->flush();
    EXPECT_FALSE(orv::recording::AviReader::needsRepair(open));
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// What the recorder says of a full disk reaches the user in the language chosen: the words are
// the language table's, in English exactly the recorder's own.
TEST(RecorderNotices, AFullDiskIsToldInTheUsersLanguage)
{
    livewin::app();
    char tmpl[] = "/tmp/orv_diskfull_XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path folder = dir / "OrvaneRec" / "1001_127.0.0.1" / "Recording";
    fs::create_directories(folder);
    orv::client::ViewRecorders recorders((dir / "OrvaneRec").string() + "/", (dir / "general_config.ini").string(),
                                         (dir / "rec.dat").string(), [](const std::string&) { return uint64_t{0}; });
    std::vector<std::string> told;
    recorders.setNotify(0, [&](const orv::client::RecorderNotice& n) { told.push_back(n.message); });
    const struct {
        int code;
        const char* want;
    } cases[] = {
        {orv::lang::kEnglish, "Recording did not start: the disk is full"},
        {orv::lang::kJapanese, "\u9332\u753b\u3092\u958b\u59cb\u3067\u304d\u307e\u305b\u3093: "
                               "\u30c7\u30a3\u30b9\u30af\u304c\u3044\u3063\u3071\u3044\u3067\u3059"},
        {orv::lang::kGerman, "Aufnahme nicht gestartet: die Festplatte ist voll"},
    };
    for (const auto& c : cases) {
        orv::lang::languageTable().load(c.code, ORV_SOURCE_DIR "/data/orvane_lang.BIN");
        told.clear();
        ASSERT_EQ(0, recorders.startRecording(0, folder.string() + "/", "file"));
        ASSERT_TRUE(pumpUntil([&] { return !told.empty(); }, 5000)) << c.code;
        EXPECT_EQ(told[0], c.want) << c.code;
    }
    orv::lang::languageTable().clear();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
