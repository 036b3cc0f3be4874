// Motion events on the player's timeline: side files to slider marks (a table), the jumps to
// the previous and next event, the browser's "with motion only", and the export of a part marked
// on the slider (DlgOpenFile offscreen, the clip read back by ffprobe).
#include <gtest/gtest.h>

#include "client/player/dlg_export.h"
#include "client/player/dlg_open_file.h"
#include "client/player/timeline.h"
#include "client/shell/lang/language_table.h"
#include "client/shell/texts.h"
#include "client/shell/ui_message.h"
#include "rec_test_util.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QTreeWidget>

#include <chrono>
#include <thread>

namespace {

namespace rt = orv::recording::test;
using orv::player::TimelineMark;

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

bool pumpUntil(const std::function<bool()>& pred, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && !pred()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

TEST(Timeline, SideFilesBecomeMarksInPictures)
{
    struct Row {
        const char* name;
        std::string sideFile;  // "-": none
        std::vector<TimelineMark> marks;
    } rows[] = {
        {"three events", "orvane-motion-events 1\n2000 4000\n8000 10000\n15000 18000\n",
         {{60, 120}, {240, 300}, {450, 540}}},
        {"one past the end, one after it", "orvane-motion-events 1\n15000 30000\n21000 22000\n", {{450, 599}}},
        {"an instant", "orvane-motion-events 1\n1000 1000\n", {{30, 30}}},
        {"no side file", "-", {}},
        {"garbled", "orvane-motion-events 1\n2000 4000\nthree\n", {}},
        {"not a side file", "\x7f" "ELF\x02\x01\x01", {}},
    };
    rt::ScratchDir dir;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string rec = dir.file("r" + std::to_string(++n) + ".avi");
        if (row.sideFile != "-") rt::writeFile(orv::recording::motionEventsPath(rec), row.sideFile);
        // A 20-second recording at 30 pictures a second.
        EXPECT_EQ(orv::player::timelineMarks(orv::recording::readMotionEvents(rec), 30.0, 600), row.marks);
    }
}

TEST(Timeline, PreviousAndNextEventJumpToTheMarksStart)
{
    const std::vector<TimelineMark> marks{{60, 120}, {240, 300}, {450, 540}};
    struct Row {
        uint32_t position;
        std::optional<uint32_t> next, previous;
    } rows[] = {
        {0, 60, std::nullopt}, {60, 240, std::nullopt}, {61, 240, std::nullopt}, {100, 240, 60},
        {241, 450, 60},        {300, 450, 240},         {450, std::nullopt, 240}, {599, std::nullopt, 450},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.position);
        EXPECT_EQ(orv::player::nextEvent(marks, row.position), row.next);
        EXPECT_EQ(orv::player::previousEvent(marks, row.position, 30), row.previous);
    }
    // Picture times and back, at a rate that is not a whole number of milliseconds a picture.
    for (int64_t p : {0, 1, 29, 30, 17999, 18000})
        EXPECT_EQ(orv::player::pictureAt(orv::player::pictureTimeMs(p, 30.0), 30.0), p) << p;
    EXPECT_EQ(orv::player::pictureTimeMs(18000, 30.0), 600000);  // ten minutes, not 594 s
}

class PlayerTimeline : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!rt::haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
        app();
        previous_ = ui::setPresenter([this](QWidget*, const ui::Message& m) {
            told_.push_back(m.text);
            return ui::Answer::Ok;
        });
        std::filesystem::create_directories(base_ + "1001_a/Recording");
        // 20 s of H.263 at 30 pictures a second, a key frame every second, with A-law sound.
        ASSERT_EQ(rt::run("ffmpeg -y -f lavfi -i testsrc=size=176x144:rate=30 -f lavfi -i sine=sample_rate=8000 -t 20 "
                          "-c:v h263 -g 30 -c:a pcm_alaw -ar 8000 -ac 1 " + motion_),
                  0);
        std::filesystem::copy_file(motion_, still_);
        rt::writeFile(orv::recording::motionEventsPath(motion_),
                      "orvane-motion-events 1\n2000 4000\n8000 10000\n15000 30000\n");
    }
    void TearDown() override { ui::setPresenter(previous_); }

    rt::ScratchDir dir_;
    std::string base_ = dir_.path() + "OrvaneRec/";
    std::string motion_ = base_ + "1001_a/Recording/filer_2020-1-1_0-0-0.avi";
    std::string still_ = base_ + "1001_a/Recording/filer_2020-1-1_1-0-0.avi";
    std::vector<QString> told_;
    ui::Presenter previous_;
};

TEST_F(PlayerTimeline, MarksJumpsFilterAndExportOfAMarkedPart)
{
    orv::client::DlgOpenFile dlg(base_, nullptr, std::make_unique<orv::media::NullAudioDevice>());
    dlg.show();

    // The browser keeps only the recording with motion when asked.
    dlg.search();
    EXPECT_EQ(dlg.results()->topLevelItemCount(), 2);
    dlg.motionOnly()->setChecked(true);
    dlg.search();
    ASSERT_EQ(dlg.results()->topLevelItemCount(), 1);
    EXPECT_EQ(dlg.results()->topLevelItem(0)->text(0).toStdString(), "filer_2020-1-1_0-0-0.avi");

    // Without a recording played, Export says what to do.
    dlg.exportClip();
    ASSERT_EQ(told_.size(), 1u);
    EXPECT_EQ(told_[0], orv::client::txt(orv::client::tx::NoRecordingOpen));

    // Opened and playing: the status names the file.
    auto play = [&] {
        dlg.viewFile(motion_);
        return pumpUntil([&] { return dlg.statusText() == QStringLiteral("filer_2020-1-1_0-0-0.avi"); }, 10000);
    };
    ASSERT_TRUE(play());
    EXPECT_EQ(dlg.slider()->maximum(), 599);
    EXPECT_EQ(dlg.timeline()->marks(), (std::vector<TimelineMark>{{60, 120}, {240, 300}, {450, 599}}));
    dlg.stopPlayback();
    EXPECT_FALSE(dlg.nextEvent());  // nothing plays
    ASSERT_TRUE(play());
    EXPECT_EQ(dlg.timeline()->marks().size(), 3u);
    dlg.playPause();  // pause
    ASSERT_EQ(dlg.playback()->state(), orv::player::Playback::kPaused);

    auto at = [&](uint32_t picture) {
        // A jump shows its picture: the next to show is the one after it.
        return pumpUntil([&] { return dlg.playback()->position() == picture + 1; }, 5000);
    };
    ASSERT_TRUE(dlg.nextEvent());
    ASSERT_TRUE(at(60));
    ASSERT_TRUE(dlg.nextEvent());
    ASSERT_TRUE(at(240));
    ASSERT_TRUE(dlg.previousEvent());
    ASSERT_TRUE(at(60));
    EXPECT_FALSE(dlg.previousEvent());
    EXPECT_EQ(dlg.statusText(), orv::client::txt(orv::client::tx::NoMotionEvent));

    // The part from the second event to the start of the third.
    ASSERT_TRUE(dlg.nextEvent());
    ASSERT_TRUE(at(240));
    dlg.markStart();
    ASSERT_TRUE(dlg.nextEvent());
    ASSERT_TRUE(at(450));
    dlg.markEnd();
    EXPECT_EQ(dlg.timeline()->partFirst(), 240u);
    EXPECT_EQ(dlg.timeline()->partLast(), 450u);
    const std::string target = dir_.file("part.3gp");
    const auto rq = dlg.exportRequest(target);
    ASSERT_TRUE(rq);
    EXPECT_EQ(rq->startMs, 8000);
    EXPECT_EQ(rq->endMs, 15033);  // before picture 451 (15033.3 ms)
    EXPECT_EQ(rq->container, orv::recording::ExportContainer::ThreeGp);

    told_.clear();
    std::optional<orv::recording::ExportResult> result;
    orv::client::DlgExport* exporting = dlg.startExport(target);
    ASSERT_NE(exporting, nullptr);
    exporting->setFinished([&](const orv::recording::ExportResult& r) { result = r; });
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }, 60000));
    ASSERT_EQ(result->error, orv::recording::ExportResult::Error::None) << result->message;
    EXPECT_EQ(result->pictures, 211u);  // 240 .. 450
    ASSERT_EQ(told_.size(), 1u);
    EXPECT_EQ(told_[0], orv::client::txt(orv::client::tx::ExportDone).arg(QString::fromStdString(target)));
    EXPECT_EQ(rt::capture("ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets "
                          "-of csv=p=0 " + target),
              "211\n");
    EXPECT_EQ(rt::capture("ffmpeg -nostdin -v error -i " + target + " -f null -", true), "");
    dlg.stopPlayback();
}

}  // namespace
