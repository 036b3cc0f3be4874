/*
 * Drives the scan dialog through its real widgets, found by object name, and checks the rows it
 * shows against the camera book behind it. The group tests edit the book through the dialog and
 * read it back directly or from a second dialog. The scan tests let a responder on loopback answer
 * a real request and spin the Qt event loop until the rows arrive. Modal windows and message boxes
 * are answered by helpers that must be set up before the call that opens them.
 */
#include "client/lanscan/dlg_scan.h"
#include "../client_shell/shell_fixture.h"
#include "scan_responder.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

using namespace orv::client;
using shelltest::MessageRecorder;

namespace {

// Fields stand in book order, and a list column is the field index plus one because column 0 holds
// the row number: phone is field 0 and column 1. An empty name falls back to the phone, so
// cam("1001", ip) is named "1001".
BookRecord cam(const std::string& phone, const std::string& ip, const std::string& name = "")
{
    BookRecord r;
    r.f = {phone, ip, name.empty() ? phone : name, "", "1", "", "", ""};
    return r;
}

class DlgScanTest : public ::testing::Test {
protected:
    void SetUp() override { shelltest::app(); }

    // Each call builds a new dialog over the same book, so a second one shows what the first one
    // stored.
    std::unique_ptr<DlgScan> open() { return std::make_unique<DlgScan>(book); }
    static QTreeWidget* scanList(DlgScan& d) { return d.findChild<QTreeWidget*>("ScanList"); }
    static QTreeWidget* groupList(DlgScan& d) { return d.findChild<QTreeWidget*>("GroupCameraList"); }
    static QComboBox* groups(DlgScan& d) { return d.findChild<QComboBox*>("GroupList"); }
    static void click(DlgScan& d, const char* name) { d.findChild<QPushButton*>(name)->click(); }
    // Calls loadGroup itself, so the rows are loaded even if the index was already the current one
    // and the combo box signals no change. An unknown name gives index -1.
    static void selectGroup(DlgScan& d, const QString& name)
    {
        const int i = groups(d)->findText(name);
        groups(d)->setCurrentIndex(i);
        d.loadGroup(i);
    }
    // Sets both the current item and the selection, so it does not matter which of the two a
    // button handler reads. The row must exist, because topLevelItem returns null outside the
    // list.
    static void selectRow(QTreeWidget* l, int row)
    {
        l->setCurrentItem(l->topLevelItem(row));
        l->topLevelItem(row)->setSelected(true);
    }
    static std::vector<std::string> column(QTreeWidget* l, int c)
    {
        std::vector<std::string> v;
        for (int i = 0; i < l->topLevelItemCount(); ++i) v.push_back(l->topLevelItem(i)->text(c).toStdString());
        return v;
    }

    // Must stay declared before the book: members are built in order, and the book's path comes
    // from this directory.
    shelltest::TempDir dir;
    CameraBook book{dir.file("group_list")};
};

}  // namespace

TEST_F(DlgScanTest, SelectorListsGroupsReversedWithoutTheAutomaticOne)
{
    book.createGroup("Home");
    // The odd capitals show that the automatic group is recognised whatever its case. The other
    // two come back newest first, with none chosen until the user picks one.
    book.createGroup("AUTO scan");
    book.createGroup("Office");
    auto d = open();
    ASSERT_EQ(groups(*d)->count(), 2);
    EXPECT_EQ(groups(*d)->itemText(0), "Office");
    EXPECT_EQ(groups(*d)->itemText(1), "Home");
    EXPECT_EQ(groups(*d)->currentIndex(), -1);
}

TEST_F(DlgScanTest, AddingToAGroupKeepsItsRules)
{
    book.createGroup("Home");
    auto d = open();
    for (int i = 0; i < 6; ++i) d->addScanRow(cam("100" + std::to_string(i), "127.0.0." + std::to_string(i + 2)));
    MessageRecorder rec;

    click(*d, "ToGroupButton");  // nothing selected: nothing happens
    EXPECT_TRUE(rec.seen.empty());
    selectRow(scanList(*d), 0);
    click(*d, "ToGroupButton");
    EXPECT_EQ(rec.texts(), std::vector<QString>{"Please select a Group first."});

    selectGroup(*d, "Home");
    for (int i = 0; i < 4; ++i) {
        selectRow(scanList(*d), i);
        click(*d, "ToGroupButton");
    }
    // Row 1 is 1001, already a member. The message count stays at one, from the earlier attempt
    // without a group, and the repeat is dropped before the limit of four is reported.
    selectRow(scanList(*d), 1);
    click(*d, "ToGroupButton");  // same IP, phone and name as a member: silently nothing
    EXPECT_EQ(rec.seen.size(), 1u);
    selectRow(scanList(*d), 4);
    click(*d, "ToGroupButton");
    EXPECT_EQ(rec.texts().back(), "A group holds at most four cameras.");
    EXPECT_EQ(d->groupRowCount(), 4);
    EXPECT_EQ(column(groupList(*d), 0), (std::vector<std::string>{"1", "2", "3", "4"}));
    const auto stored = book.cameras("Home");
    ASSERT_EQ(stored.size(), 4u);
    // Row 3 was built with i = 3, so its address ends in 3 + 2 = 5. Comparing the whole field
    // array shows that nothing was lost on the way into the book.
    EXPECT_EQ(stored[3].f, cam("1003", "127.0.0.5").f);
}

TEST_F(DlgScanTest, RemovingRenumbersAndLeavesTheBook)
{
    book.createGroup("Home");
    for (const char* p : {"1001", "1002", "1003"}) book.addCamera("Home", cam(p, "127.0.0.2"));
    {
        // The inner scope destroys this dialog before the next one opens, so the later check can
        // only see what reached the book.
        auto d = open();
        selectGroup(*d, "Home");
        ASSERT_EQ(d->groupRowCount(), 3);
        selectRow(groupList(*d), 1);
        click(*d, "FromGroupButton");
        EXPECT_EQ(column(groupList(*d), 0), (std::vector<std::string>{"1", "2"}));
        EXPECT_EQ(column(groupList(*d), 1), (std::vector<std::string>{"1001", "1003"}));
    }
    auto again = open();
    selectGroup(*again, "Home");
    EXPECT_EQ(column(groupList(*again), 1), (std::vector<std::string>{"1001", "1003"}));
}

TEST_F(DlgScanTest, ModifyChecksThePhoneNumber)
{
    book.createGroup("Home");
    book.addCamera("Home", cam("1001", "127.0.0.2", "Door"));
    auto d = open();
    selectGroup(*d, "Home");
    MessageRecorder rec;
    // Prepares the answer for the next modal window. It has to run before modify(), which does not
    // return while its window is open.
    auto edit = [](const QString& phone) {
        shelltest::onNextModal([phone](QWidget* w) {
            w->findChild<QLineEdit*>("PhoneNumber")->setText(phone);
            w->findChild<QPushButton*>("Ok")->click();
        });
    };
    selectRow(groupList(*d), 0);
    // The two bytes of the accented letter are C3 and A9. The number is refused with a message,
    // and both the row and the stored record keep 1001.
    edit(QString::fromUtf8("10\xC3\xA9"));  // a byte 0x80 or above
    d->modify();
    EXPECT_EQ(rec.texts(), std::vector<QString>{"Please enter the phone number in English letters or digits."});
    EXPECT_EQ(column(groupList(*d), 1), std::vector<std::string>{"1001"});
    EXPECT_EQ(book.cameras("Home")[0][BookRecord::Phone], "1001");

    edit("2002");
    d->modify();
    EXPECT_EQ(column(groupList(*d), 1), std::vector<std::string>{"2002"});
    const auto stored = book.cameras("Home");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][BookRecord::Phone], "2002");
    // Only the phone was edited, so the name has to survive although the record was rewritten.
    EXPECT_EQ(stored[0][BookRecord::Name], "Door");
}

TEST_F(DlgScanTest, NewAndDeleteGroup)
{
    book.createGroup("Home");
    auto d = open();
    MessageRecorder rec;
    // A refused name leaves the window open, so those cases also press Cancel; otherwise
    // newGroup() would not return.
    auto name = [](const QString& n, bool cancelAfter) {
        shelltest::onNextModal([n, cancelAfter](QWidget* w) {
            w->findChild<QLineEdit*>("GroupName")->setText(n);
            w->findChild<QPushButton*>("Ok")->click();
            if (cancelAfter) w->findChild<QPushButton*>("Cancel")->click();  // still open: leave it
        });
    };
    // Differs from "Home" only in case and still counts as the same group.
    name("HOME", true);
    d->newGroup();
    EXPECT_EQ(rec.texts(), std::vector<QString>{"This group already exists."});
    name("", true);
    d->newGroup();
    EXPECT_EQ(rec.texts().back(), "Cannot have an empty group Name.");
    name("Garden", false);
    d->newGroup();
    EXPECT_EQ(groups(*d)->currentText(), "Garden");
    EXPECT_TRUE(book.groupExists("garden"));

    // Queues one answer for the first question only. The group must survive that No, and the
    // second call finds the queue used up.
    rec.answers = {ui::Answer::No};
    d->deleteGroup();
    EXPECT_TRUE(book.groupExists("Garden"));
    d->deleteGroup();  // recorder answers Yes
    EXPECT_EQ(rec.texts().back(), "Are you sure you want to delete this group?");
    EXPECT_FALSE(book.groupExists("Garden"));
    EXPECT_EQ(groups(*d)->currentIndex(), -1);
    EXPECT_EQ(groups(*d)->findText("Garden"), -1);
}

TEST_F(DlgScanTest, HandAddedCameraWithoutPortHasNoPorts)
{
    auto d = open();
    shelltest::onNextModal([](QWidget* w) {
        w->findChild<QLineEdit*>("IP")->setText("127.0.0.9");
        w->findChild<QLineEdit*>("PhoneNumber")->setText("1009");
        // Port 0 means no port: column 4 stays empty, and so does column 8 although 8080 was typed
        // for the HTTP server.
        w->findChild<QLineEdit*>("Port")->setText("0");
        w->findChild<QLineEdit*>("HttpServerPort")->setText("8080");
        w->findChild<QLineEdit*>("Password")->setText("pw");
        w->findChild<QPushButton*>("Ok")->click();
    });
    d->addByHand();
    ASSERT_EQ(d->scanRowCount(), 1);
    auto* row = scanList(*d)->topLevelItem(0);
    EXPECT_EQ(row->text(1), "1009");
    EXPECT_EQ(row->text(2), "127.0.0.9");
    EXPECT_EQ(row->text(4), "");
    EXPECT_EQ(row->text(5), "1");
    EXPECT_EQ(row->text(6), "pw");
    EXPECT_EQ(row->text(7), "1");
    EXPECT_EQ(row->text(8), "");
}

TEST_F(DlgScanTest, ScanFillsTheListFromCameraReplies)
{
    const uint16_t udp = scantest::freePort(SOCK_DGRAM);
    const uint16_t tcp = scantest::freePort(SOCK_STREAM);
    scantest::Responder cams(udp, tcp, {scantest::record("1001x", "127.0.0.2"),
                                        scantest::record("10@02x", "127.0.0.3\n[x]")});
    lanscan::ScanAddress a;
    a.requestHost = "127.0.0.1";
    a.requestPort = udp;
    a.sourceHost = "127.0.0.1";
    a.sourcePort = 0;
    a.listenHost = "127.0.0.1";
    a.listenPort = tcp;
    DlgScan d(book, a);
    // Gives the list a row beforehand, so that the count of zero after the click proves it was
    // cleared.
    d.addScanRow(cam("9", "127.0.0.9"));
    click(d, "ScanButton");
    EXPECT_TRUE(d.scanRunning());
    EXPECT_EQ(d.scanRowCount(), 0) << "a scan starts with an empty list";
    auto* status = d.findChild<QLabel*>("scanStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), "Scanning...");
    click(d, "ScanButton");  // a second press while scanning starts nothing
    QElapsedTimer t;
    t.start();
    while (d.scanRowCount() < 2 && t.elapsed() < 6000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(cams.requests, 1);
    ASSERT_EQ(d.scanRowCount(), 2);
    auto* l = scanList(d);
    EXPECT_EQ(l->topLevelItem(0)->text(1), "1001");
    EXPECT_EQ(l->topLevelItem(0)->text(2), "127.0.0.2");
    EXPECT_EQ(l->topLevelItem(0)->text(3), "1001");
    EXPECT_EQ(l->topLevelItem(0)->text(5), "1");
    EXPECT_EQ(l->topLevelItem(1)->text(1), "1002");
    EXPECT_EQ(l->topLevelItem(1)->text(2), "127.0.0.3x");
    EXPECT_EQ(status->text(), "Scanning... 2 found");
    // The closing text is read only after one more round of events, which lets whatever the ending
    // scan has posted reach the label.
    d.reject();  // closing stops the worker
    EXPECT_FALSE(d.scanRunning());
    QCoreApplication::processEvents();
    EXPECT_EQ(status->text(), "2 cameras answered");
    EXPECT_EQ(d.answeredCount(), 2);
}

// A flood of answers: each camera once, at most the list's limit, the rest counted in the status.
TEST_F(DlgScanTest, ScanListHoldsEachCameraOnceUpToItsLimit)
{
    const uint16_t udp = scantest::freePort(SOCK_DGRAM);
    const uint16_t tcp = scantest::freePort(SOCK_STREAM);
    // Three copies of 1001 and 64 + 7 - 1 = 70 other numbers make 71 different cameras. The list
    // takes 64, leaving 7 out, and the two repeats are not counted.
    std::vector<std::vector<uint8_t>> records(3, scantest::record("1001x", "127.0.0.2"));
    const int extra = 7;
    for (int n = 0; n < static_cast<int>(lanscan::kDialogMaxCameras) + extra - 1; ++n)
        records.push_back(scantest::record(std::to_string(2000 + n) + "x", "127.0.0.3"));
    scantest::Responder cams(udp, tcp, records);
    lanscan::ScanAddress a;
    a.requestHost = "127.0.0.1";
    a.requestPort = udp;
    a.sourceHost = "127.0.0.1";
    a.sourcePort = 0;
    a.listenHost = "127.0.0.1";
    a.listenPort = tcp;
    DlgScan d(book, a);
    click(d, "ScanButton");
    QElapsedTimer t;
    t.start();
    // Waits for both numbers, since a full list alone does not show that the surplus answers have
    // been read. The 8 s limit turns a missing answer into a failed check instead of a hang.
    while ((d.leftOutCount() < extra || d.scanRowCount() < static_cast<int>(lanscan::kDialogMaxCameras)) &&
           t.elapsed() < 8000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(d.scanRowCount(), static_cast<int>(lanscan::kDialogMaxCameras));
    EXPECT_EQ(d.leftOutCount(), extra);
    auto* l = scanList(d);
    EXPECT_EQ(l->topLevelItem(0)->text(1), "1001");
    EXPECT_EQ(l->topLevelItem(1)->text(1), "2000");
    EXPECT_EQ(d.findChild<QLabel*>("scanStatus")->text(), "Scanning... 64 found (7 more left out)");
    d.reject();
    QCoreApplication::processEvents();
    EXPECT_EQ(d.findChild<QLabel*>("scanStatus")->text(), "64 cameras answered (7 more left out)");
}
