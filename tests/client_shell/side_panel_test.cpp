/*
 * Drives the side panel with a camera book, a camera table, fake services and a fake scanner.
 * Choosing an ordinary group loads at most four of its cameras into the table and subscribes to
 * them; sessions start on refresh and end at the next switch. Choosing the automatic scan group
 * starts the scanner and locks the controls, shows replies as labels, then has the scanner commit
 * the group to the book before loading it. Service calls are checked through the fake's log, which
 * tests clear between steps.
 */
#include "client/shell/dlg_config.h"
#include "fake_services.h"
#include "shell_fixture.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace orv::client;
using shelltest::FakeScanner;
using shelltest::FakeServices;

namespace {

BookRecord cam(const std::string& phone, const std::string& name, const std::string& mode = "1")
{
    BookRecord r;
    // The address ends in the last digit of the phone, so "1003" gets 127.0.0.3. The phone must
    // not be empty, or substr throws.
    r.f = {phone, "127.0.0." + phone.substr(phone.size() - 1), name, "5060", mode, "pw", "0", "80"};
    return r;
}

class SidePanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        shelltest::app();
        book.createGroup("Home");
        // Six cameras exceed the four slots. Camera 2 has no name and camera 3 has mode "0", the
        // HTTP tunnel, so one group covers both special cases.
        for (int i = 1; i <= 6; ++i) book.addCamera("Home", cam("100" + std::to_string(i), i == 2 ? "" : "Cam" + std::to_string(i), i == 3 ? "0" : "1"));
        book.createGroup("Empty");
        book.createGroup("auto SCAN");
        panel = std::make_unique<DlgConfig>(book, table, svc.all(), &scanner, nullptr);
    }
    std::vector<QString> labels() const
    {
        std::vector<QString> v;
        for (int i = 0; i < 4; ++i) v.push_back(panel->slotText(i));
        return v;
    }
    // Runs the event loop instead of sleeping, so that the panel's timers can fire meanwhile.
    void wait(int ms)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    shelltest::TempDir dir;
    // Needs dir for its path, so dir has to be declared before it.
    CameraBook book{dir.file("group_list")};
    CameraTable table;
    FakeServices svc;
    FakeScanner scanner;
    // Declared last and so destroyed first, while the book, table, services and scanner handed to
    // it still exist.
    std::unique_ptr<DlgConfig> panel;
};

const QString kDash = QString::fromLatin1(kEmptySlotLabel);

}  // namespace

TEST_F(SidePanelTest, GroupListAtStart)
{
    auto* list = panel->findChild<QComboBox*>("GroupList");
    QStringList items;
    for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
    // The stored "auto SCAN" gets no second entry beside "Auto Scan", so the names are matched
    // without regard to case.
    EXPECT_EQ(items, (QStringList{"", "Auto Scan", "Home", "Empty"}));
    EXPECT_EQ(list->currentIndex(), 0);
    EXPECT_TRUE(panel->currentGroup().isEmpty());
    EXPECT_EQ(labels(), (std::vector<QString>{kDash, kDash, kDash, kDash}));
}

TEST_F(SidePanelTest, SwitchingLoadsTheFirstFourCameras)
{
    svc.tunnelOk = false;
    panel->switchToGroup("home");
    EXPECT_EQ(table.count(), 4);
    // The nameless camera 2 shows its phone instead, and cameras 5 and 6 find no slot.
    EXPECT_EQ(labels(), (std::vector<QString>{"Cam1", "1002", "Cam3", "Cam4"}));
    EXPECT_EQ(table.get(2)->book.mode, kModeHttpTunnel);
    // The tunnel camera (slot 2) gets no subscription when its tunnel fails; the others do.
    EXPECT_EQ(svc.log, (std::vector<std::string>{"release", "subscribe 0", "subscribe 1", "tunnel 2", "subscribe 3"}));
    EXPECT_EQ(svc.count("session."), 0) << "loading does not connect";

    svc.log.clear();
    panel->switchToGroup("HOME");  // the same group: nothing happens
    EXPECT_TRUE(svc.log.empty());
}

TEST_F(SidePanelTest, RefreshConnectsAndSwitchingEndsSessions)
{
    panel->switchToGroup("Home");
    svc.log.clear();
    int layouts = 0;
    // Adds 1 only for a request with mode 1; other modes add 0.
    QObject::connect(panel.get(), &DlgConfig::layoutRequested, [&](int mode) { layouts += mode == 1; });
    panel->findChild<QPushButton*>("RefreshButton")->click();
    EXPECT_EQ(svc.count("session.start"), 4);
    EXPECT_EQ(svc.count("media.prepare"), 4);
    EXPECT_EQ(layouts, 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(table.get(i)->mediaOpen);
        EXPECT_EQ(svc.callOf(i), 100 + i);
    }
    panel->refresh();  // within a second of the last: ignored
    // The log was not cleared after the click, so a total still at 4 means no new session.
    EXPECT_EQ(svc.count("session.start"), 4);

    svc.log.clear();
    panel->switchToGroup("Empty");
    EXPECT_EQ(svc.count("session.end"), 4);
    EXPECT_EQ(table.count(), 0);
    EXPECT_EQ(labels(), (std::vector<QString>{kDash, kDash, kDash, kDash}));
    // Waits past the guard, so that the zero below comes from the empty group and not from an
    // ignored refresh.
    wait(DlgConfig::kRefreshGuardMs + 100);
    panel->refresh();
    EXPECT_EQ(svc.count("session.start"), 0) << "a group with only its marker connects nothing";
}

TEST_F(SidePanelTest, AutomaticScanWritesTheBookAndLoadsTheGroup)
{
    book.addScannedCamera("9999", "127.0.0.99", "9999", "");  // a camera of an earlier scan
    auto* list = panel->findChild<QComboBox*>("GroupList");
    auto* refresh = panel->findChild<QPushButton*>("RefreshButton");
    panel->switchToGroup("Auto Scan");
    EXPECT_EQ(scanner.starts, 1);
    EXPECT_FALSE(list->isEnabled());
    EXPECT_FALSE(refresh->isEnabled());
    std::vector<CameraBook::Scanned> found;
    for (int i = 1; i <= 6; ++i) {
        found.push_back({"200" + std::to_string(i), "127.0.1." + std::to_string(i)});
        scanner.found(found.back().phone, found.back().ip);
    }
    EXPECT_EQ(labels(), (std::vector<QString>{"2001", "2002", "2003", "2004"}));
    // The one entry is still 9999 from the earlier scan.
    EXPECT_EQ(book.cameras("Auto Scan").size(), 1u) << "the panel does not write the book per reply";
    // Stands for the scanner's write: when the panel asks for the commit, the six replies go into
    // the book, and the load that follows must find them there.
    scanner.onCommit = [&] { book.writeAutoGroup(found); };
    wait(DlgConfig::kAutoLoadMs + 300);
    EXPECT_EQ(scanner.commits, 1) << "the group is written once before it loads";
    EXPECT_EQ(scanner.requests, 1);
    EXPECT_TRUE(list->isEnabled());
    EXPECT_TRUE(refresh->isEnabled());
    // Six cameras were written, but only the first four are loaded.
    ASSERT_EQ(table.count(), 4);
    EXPECT_EQ(table.get(0)->book.phone, "2001");
    EXPECT_EQ(table.get(0)->book.mode, kModePeerToPeer);
    EXPECT_EQ(table.get(0)->book.stun, 0u);

    // Choosing another group stops a scan that still runs.
    panel->switchToGroup("Home");
    // The count runs from the start of the test, so a stop at the load and another here would give
    // 2.
    EXPECT_EQ(scanner.stops, 1);
}
