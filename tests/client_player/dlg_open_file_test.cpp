// The browser window offscreen: search by camera and kind, "View" of a snapshot and of a
// recording (played to its end on the real clock), the guard against a double "View".
#include <gtest/gtest.h>

#include "client/player/dlg_open_file.h"
#include "client/shell/lang/language_table.h"
#include "rec_test_util.h"
#include "recording/bmp_writer.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLocale>
#include <QSlider>
#include <QTreeWidget>

#include <chrono>
#include <ctime>
#include <thread>

namespace {

namespace rt = orv::recording::test;

// Creates the application on first use and never deletes it. QApplication keeps references to argc
// and argv, so they are static too. The language table is selected only when the application is
// created here.
QApplication& app()
{
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    static QApplication* a = [] {
        // One application for every test of the program (another file's may be up already).
        if (auto* up = qobject_cast<QApplication*>(QCoreApplication::instance())) return up;
        auto* a = new QApplication(argc, argv);
        orv::lang::languageTable().select(0, "/nonexistent/orvane_lang.BIN");
        return a;
    }();
    return *a;
}

// Runs the Qt event loop until pred holds or ms have passed, and returns pred's final value, so a
// condition met right at the deadline still counts. A predicate that is always false makes this a
// plain wait during which timers and queued signals still run.
bool pumpUntil(const std::function<bool()>& pred, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && !pred()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

TEST(DlgOpenFile, FindsShowsAndPlaysRecordings)
{
    if (!rt::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    app();
    rt::ScratchDir dir;
    const std::string base = dir.path() + "OrvaneRec/";
    std::filesystem::create_directories(base + "1001_a/Recording");
    std::filesystem::create_directories(base + "1001_a/Snapshot");
    // One second at 10 pictures a second gives pictures 0 to 9, which the slider and picture
    // counts below rely on.
    rt::run("ffmpeg -y -f lavfi -i testsrc=size=176x144:rate=10 -f lavfi -i sine=sample_rate=8000 -t 1 -c:v h263 "
            "-c:a pcm_alaw -ar 8000 -ac 1 " + base + "1001_a/Recording/filer_2020-1-1_0-0-0.avi");
    // 64x48 differs from the recording's 176x144, so the size of the shown picture tells which of
    // the two files is on view.
    orv::recording::BgraPicture pic{std::vector<uint8_t>(64 * 48 * 4, 0x80), 64, 48};
    ASSERT_TRUE(orv::recording::writeBmp(base + "1001_a/Snapshot/snapr11-000.bmp", pic));

    // The null audio device lets the recording play without a sound card.
    orv::client::DlgOpenFile dlg(base, nullptr, std::make_unique<orv::media::NullAudioDevice>());
    dlg.show();
    ASSERT_EQ(dlg.cameras()->count(), 2);  // "All" and the camera folder
    EXPECT_EQ(dlg.cameras()->itemText(1), QStringLiteral("1001_a"));
    dlg.search();
    ASSERT_EQ(dlg.results()->topLevelItemCount(), 2);
    EXPECT_EQ(dlg.statusText(), QStringLiteral("2 files"));
    dlg.filter()->setCurrentIndex(2);  // Snapshot
    dlg.search();
    ASSERT_EQ(dlg.results()->topLevelItemCount(), 1);
    EXPECT_EQ(dlg.statusText(), QStringLiteral("1 file"));
    dlg.results()->setCurrentItem(dlg.results()->topLevelItem(0));
    dlg.viewSelected();
    EXPECT_EQ(dlg.shownPicture().size(), QSize(64, 48));

    dlg.filter()->setCurrentIndex(1);  // Recording
    dlg.search();
    ASSERT_EQ(dlg.results()->topLevelItemCount(), 1);
    dlg.results()->setCurrentItem(dlg.results()->topLevelItem(0));
    dlg.viewSelected();  // within a second of the last View: ignored
    EXPECT_FALSE(dlg.playing());
    pumpUntil([] { return false; }, orv::client::DlgOpenFile::kViewGuardMs);  // the guard's second passes
    dlg.viewSelected();
    ASSERT_TRUE(dlg.playing());
    // The slider runs over picture indexes, so ten pictures give a maximum of 9.
    ASSERT_TRUE(pumpUntil([&] { return dlg.slider()->maximum() == 9; }, 5000));
    ASSERT_TRUE(pumpUntil([&] { return dlg.playback() && dlg.playback()->ended(); }, 10000));
    // The label may lag behind the end of playback, so it gets up to two seconds. The result is
    // ignored because the next check reports the actual text.
    pumpUntil([&] { return dlg.lengthLabel()->text() == QStringLiteral("0:01 / 0:01"); }, 2000);
    EXPECT_EQ(dlg.lengthLabel()->text(), QStringLiteral("0:01 / 0:01"));
    EXPECT_EQ(dlg.shownPicture().size(), QSize(176, 144));
    // All ten pictures were shown, none dropped or repeated.
    EXPECT_EQ(dlg.playback()->picturesShown(), 10u);
    dlg.stopPlayback();
    EXPECT_FALSE(dlg.playing());
}

// Capture times in the locale's own date and time order, with the whole year and the seconds.
TEST(DlgOpenFile, CaptureTimesInTheLocalesFormat)
{
    app();
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so 118 and 11 mean December 2018. The
    // values are chosen to tell formats apart: day 26 cannot pass for a month, hour 15 separates
    // 12-hour from 24-hour clocks, and minute 4 and second 9 show whether zeros are padded.
    t.tm_year = 2018 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 26;
    t.tm_hour = 15;
    t.tm_min = 4;
    t.tm_sec = 9;
    // A negative value lets mktime work out daylight saving itself; a wrong fixed value could
    // shift the hour.
    t.tm_isdst = -1;
    const std::time_t when = std::mktime(&t);  // local time, as the recordings are named
    const struct {
        QLocale::Language language;
        QLocale::Territory territory;
        // Only the start of the text is compared, so whatever a locale puts after the seconds,
        // such as the AM/PM mark of a 12-hour clock, is left open.
        const char* expected;
    } cases[] = {
        {QLocale::English, QLocale::UnitedStates, "12/26/2018 3:04:09"},
        {QLocale::German, QLocale::Germany, "26.12.2018 15:04:09"},
        {QLocale::French, QLocale::France, "26/12/2018 15:04:09"},
        {QLocale::Japanese, QLocale::Japan, "2018/12/26 15:04:09"},
        {QLocale::English, QLocale::UnitedKingdom, "26/12/2018 15:04:09"},
    };
    for (const auto& c : cases) {
        // The locale is passed in explicitly, so the result does not hang on the machine's own
        // language settings.
        const QString text = orv::client::captureTimeText(when, QLocale(c.language, c.territory));
        EXPECT_TRUE(text.startsWith(QString::fromUtf8(c.expected))) << text.toStdString() << " for " << c.expected;
    }
}

}  // namespace
