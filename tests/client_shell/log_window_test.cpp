/*
 * Tests of the log window and of the search for the user guide. Lines go into a real log file in a
 * temporary folder through the logger, and the tests read back the text the window shows. New
 * lines reach an open window through the event loop, so checks on them run the loop until the text
 * is there or the time is up. The open log file is state of the whole process: a guard object
 * closes it at the end of a test, and the test without a file closes it first.
 */
#include "client/shell/dlg_log.h"
#include "platform/log.h"
#include "shell_fixture.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

using namespace orv::client;

namespace {

// Runs the event loop until cond holds or the time is up.
bool waitFor(const std::function<bool()>& cond, int ms = 10000)
{
    QDeadlineTimer deadline(ms);
    // The condition is tested before the deadline, so one that already holds succeeds even with ms
    // at 0.
    while (!cond()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Returns the new window, which the caller deletes, or null when none was opened.
DlgLog* openLog()
{
    // A window left from before is deleted first, or the search below could return the old one.
    // topLevelWidgets gives a list of its own, so deleting does not upset the loop.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<DlgLog*>(w)) delete d;
    openLogWindow(nullptr);
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<DlgLog*>(w)) return d;
    return nullptr;
}

// Closes the log file at the end of the scope, also when a failed ASSERT leaves the test early.
struct LogFileOpen {
    explicit LogFileOpen(const std::string& path, size_t max = orv::kLogFileMaxBytes)
    {
        ok = orv::logOpenTextFile(path, max, 2);
    }
    ~LogFileOpen() { orv::logCloseTextFile(); }
    bool ok;
};

}  // namespace

// "View Log.." shows what the program logged, follows new lines as they are written and
// starts over on the new file after a rotation.
TEST(LogWindow, ShowsTheLogAndFollowsIt)
{
    shelltest::app();
    shelltest::TempDir dir;
    const std::string path = dir.file("orvane.log");
    // A limit of 4096 bytes lets a few dozen lines bring on the rotation.
    LogFileOpen file(path, 4096);
    ASSERT_TRUE(file.ok);
    orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_WARNING, "camera 1001: first line for the window");
    DlgLog* dlg = openLog();
    ASSERT_NE(dlg, nullptr);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(dlg->shownText().contains("camera 1001: first line for the window")) << dlg->shownText().toStdString();

    orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_WARNING, "camera 1002: written while the window is open");
    EXPECT_TRUE(waitFor([&] { return dlg->shownText().contains("camera 1002: written while the window is open"); }))
        << dlg->shownText().toStdString();

    // Past the size the file is rotated: the window shows the new file.
    const std::string filler(200, 'x');
    // Each line has at least 200 + 1 + 1 = 202 characters, so thirty make 6060 or more, past the
    // limit of 4096.
    for (int i = 0; i < 30; ++i) orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_WARNING, "%s %d", filler.c_str(), i);
    orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_WARNING, "after the rotation");
    ASSERT_TRUE(std::filesystem::exists(path + ".1"));
    // Both halves are needed: the new line could also stand below the old text, and the old text
    // would also be missing from an empty window.
    EXPECT_TRUE(waitFor([&] {
        return dlg->shownText().contains("after the rotation") && !dlg->shownText().contains("camera 1001");
    })) << dlg->shownText().toStdString();

    // Refresh reads it again whole.
    dlg->findChild<QPushButton*>("Refresh")->click();
    // The click runs its handler before it returns, so no waiting is needed here.
    EXPECT_TRUE(dlg->shownText().endsWith("after the rotation"));
    delete dlg;
}

TEST(LogWindow, WithoutALogFileTheUserIsTold)
{
    shelltest::app();
    orv::logCloseTextFile();
    shelltest::MessageRecorder rec;
    EXPECT_EQ(openLog(), nullptr);
    ASSERT_EQ(rec.texts().size(), 1u);
    EXPECT_TRUE(rec.texts()[0].startsWith("There is no log file yet")) << rec.texts()[0].toStdString();
}

// Help.. finds the guide installed beside the program.
TEST(LogWindow, UserGuideBesideTheProgram)
{
    shelltest::app();
    shelltest::TempDir dir;
    std::filesystem::create_directories(dir.path() + "/bin");
    std::filesystem::create_directories(dir.path() + "/share/doc/orvane");
    const QString bin = QString::fromStdString(dir.path() + "/bin");
    const QString beside = QString::fromStdString(dir.path() + "/share/doc/orvane/user-guide.md");
    // Asked once before the guide exists, so that the second check shows that the file decides the
    // result and not the folders alone.
    EXPECT_NE(userGuidePath(bin), beside);
    shelltest::writeAll(beside.toStdString(), "# Orvane user guide\n");
    EXPECT_EQ(userGuidePath(bin), beside);
}
