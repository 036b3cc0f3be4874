/*
 * Tests of the main window against fake services, invented network interfaces and a fixed clock,
 * so the expected addresses and times are known. The fixture keeps the settings, the camera book
 * and the language file path in a temporary folder; a test writes the files it needs first, then
 * builds the window with make and calls initialize. Results are read from the window, from the ini
 * file and from what the fakes recorded. The tests of the cell layout and of the camera title need
 * no window and call plain functions. The schedule tests share a subclass that starts with two
 * connected cameras.
 */
#include "client/shell/dlg_main.h"
#include "client/shell/lang/language_table.h"
#include "fake_services.h"
#include "platform/profile_file.h"
#include "shell_fixture.h"

#include <QAction>
#include <QCoreApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

using namespace orv::client;
using shelltest::FakeScanner;
using shelltest::FakeServices;

namespace {

// The order matters: with nothing stored the tests expect the last entry, ppp0 with index 1, and
// with eth0 stored the entry with index 0.
std::vector<orv::NetInterface> twoNics(bool)
{
    return {{"eth0", "192.0.2.10", "0-1-2-3-4-5", orv::kIfTypeEthernet, true},
            {"ppp0", "198.51.100.7", "", orv::kIfTypePpp, true}};
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override { shelltest::app(); }

    // Empty openFile and exportClip leave the matching menu items disabled. The window gets
    // pointers to the fixture's fakes, so it must be gone before them; a unique_ptr local to the
    // test body sees to that.
    std::unique_ptr<DlgMain> make(std::function<std::vector<orv::NetInterface>(bool)> nics = twoNics,
                                  std::function<void(QWidget*)> openFile = {},
                                  std::function<void(QWidget*)> exportClip = {})
    {
        MainOptions o;
        o.openFile = std::move(openFile);
        o.exportClip = std::move(exportClip);
        o.configPath = ini;
        o.bookPath = dir.file("group_list");
        o.langPath = dir.file("orvane_lang.BIN");
        o.trayIcon = false;
        o.interfaces = std::move(nics);
        // The clock stands at 1000, so the end times of the triggers below, such as 4600, lie
        // ahead of it.
        o.now = [] { return int64_t{1000}; };
        auto d = std::make_unique<DlgMain>(o, svc.all(), &scanner, nullptr);
        d->resize(1024, 720);
        return d;
    }
    // stat succeeds for folders too, which the schedule test uses to check the recordings folder.
    bool fileExists(const std::string& p) const
    {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0;
    }

    // Must stay above ini, which is built from it: members are initialised in the order of their
    // declaration.
    shelltest::TempDir dir;
    std::string ini = dir.file("general_config.ini");
    FakeServices svc;
    FakeScanner scanner;
};

}  // namespace

TEST_F(MainWindowTest, StartsWithDefaultsAndTheLastInterface)
{
    auto d = make();
    ASSERT_TRUE(d->initialize());
    const EndpointSettings& s = d->endpointSettings();
    // No ini file was written, so these values are the defaults.
    EXPECT_FALSE(s.sipOn);
    EXPECT_FALSE(s.stunOn);
    EXPECT_EQ(s.sipPort, 5060);
    EXPECT_EQ(s.localPort, 5060);
    EXPECT_EQ(s.stunPort, 3478);
    EXPECT_EQ(s.phone, "KZR");
    EXPECT_TRUE(d->captions().name);
    EXPECT_TRUE(d->captions().ip);
    EXPECT_TRUE(d->captions().stats);
    EXPECT_FALSE(d->captions().dateTime);
    EXPECT_EQ(d->chosenInterface(), 1);
    EXPECT_EQ(s.localIp, "198.51.100.7");
    // The interface chosen for want of a stored one is written to the ini by name, not by index.
    EXPECT_EQ(orv::ProfileFile(ini).getString("NIC", "ETHR"), "ppp0");
    EXPECT_EQ(d->windowTitle(), "Orvane KZR");
    EXPECT_EQ(d->layoutMode(), 1);
    // Start-up order of the services.
    EXPECT_EQ(svc.log, (std::vector<std::string>{"media.ip 198.51.100.7", "resolver", "endpoint.start 198.51.100.7",
                                                 "audio.start"}));
}

TEST_F(MainWindowTest, StoredInterfaceAndEmptyPhone)
{
    // An empty PHONE is not the same as a missing one: missing gives "KZR", as the test above
    // shows, while empty gives a number of one to four digits that is not stored.
    shelltest::writeAll(ini, "[SIP]\nPHONE=\n[NIC]\nETHR=eth0\n[Caption]\nName=0\nDate&Time=1\n");
    auto d = make();
    ASSERT_TRUE(d->initialize());
    EXPECT_EQ(d->chosenInterface(), 0);
    const std::string phone = d->endpointSettings().phone;
    EXPECT_FALSE(phone.empty());
    EXPECT_LE(phone.size(), 4u);
    EXPECT_EQ(phone.find_first_not_of("0123456789"), std::string::npos);
    // The default "x" tells a key that is gone from one that is still there and empty.
    EXPECT_EQ(orv::ProfileFile(ini).getString("SIP", "PHONE", "x"), "") << "nothing written back";
    EXPECT_FALSE(d->captions().name);
    EXPECT_TRUE(d->captions().dateTime);
}

TEST_F(MainWindowTest, NoInterfaceClosesTheWindow)
{
    auto d = make([](bool) { return std::vector<orv::NetInterface>{}; });
    EXPECT_FALSE(d->initialize());
    // This matches only a start with an empty address, since has compares whole entries; the
    // prefix count below covers a start with any address.
    EXPECT_FALSE(svc.has("endpoint.start "));
    EXPECT_EQ(svc.count("endpoint.start"), 0);
}

TEST(MainWindowLayout, CellsOfTheTwoModes)
{
    const QRect area(4, 46, 866, 650);
    EXPECT_EQ(layoutCells(0, area), std::vector<QRect>{area});
    // The gap is 4 pixels: w = 863 / 2 = 431 and h = 646 / 2 = 323. The right column starts at 4 +
    // 431 + 4 = 439 and the lower row at 46 + 323 + 4 = 373, and 431 + 4 + 431 = 866 and 323 + 4 +
    // 323 = 650 fill the area exactly.
    const int w = (866 - 4 + 1) / 2, h = (650 - 4) / 2;
    EXPECT_EQ(layoutCells(1, area), (std::vector<QRect>{QRect(4, 46, w, h), QRect(4 + w + 4, 46, w, h),
                                                        QRect(4, 46 + h + 4, w, h), QRect(4 + w + 4, 46 + h + 4, w, h)}));
    // An unknown mode gives no cells instead of falling back to one of the two layouts.
    EXPECT_TRUE(layoutCells(3, area).empty());
}

TEST_F(MainWindowTest, LayoutsAndFullscreen)
{
    auto d = make();
    ASSERT_TRUE(d->initialize());
    d->show();
    const QRect va = d->videoArea();
    // The grid keeps 4 pixels free on the left and on the right of the video area, so the width
    // shrinks by 8 while the height stays whole.
    const auto cells = layoutCells(1, QRect(va.x() + 4, va.y(), va.width() - 8, va.height()));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d->view(i)->geometry(), cells[static_cast<size_t>(i)]) << i;
        EXPECT_TRUE(d->view(i)->isVisible());
    }
    // One view: the one double-clicked last.
    emit d->view(2)->doubleClicked(2);
    // The double-click in the four-view layout only marks view 2; it is this switch to one view
    // that shows it alone.
    d->selectLayout(0);
    EXPECT_TRUE(d->view(2)->isVisible());
    EXPECT_FALSE(d->view(0)->isVisible());
    EXPECT_EQ(d->view(2)->geometry(), QRect(va.x() + 4, va.y(), va.width() - 8, va.height()));

    // Back to four views first, since the checks below expect a grid in fullscreen.
    d->selectLayout(1);
    d->enterFullscreen();
    EXPECT_TRUE(d->isFullscreen());
    EXPECT_FALSE(d->panel()->isVisible());
    EXPECT_FALSE(d->findChild<QPushButton*>("FileMenuButton")->isVisible());
    const QRect full = d->rect();
    // Fullscreen has neither margin nor gap: the first cell starts in the corner with half of each
    // side, and the last must end exactly on the window's bottom right pixel.
    EXPECT_EQ(d->view(0)->geometry(), QRect(0, 0, full.width() / 2, full.height() / 2));
    EXPECT_EQ(d->view(3)->geometry().bottomRight(), full.bottomRight());
    // A double-click on a view leaves fullscreen into the four-view layout.
    emit d->view(1)->doubleClicked(1);
    EXPECT_FALSE(d->isFullscreen());
    EXPECT_TRUE(d->panel()->isVisible());
    EXPECT_EQ(d->layoutMode(), 1);
}

TEST_F(MainWindowTest, OpenFileOpensTheRecordingsBrowserWhenThereIsOne)
{
    QWidget* parent = nullptr;
    // Storing the argument shows two things at once: that the item reaches the callback, and that
    // the window passes itself as the parent.
    auto d = make(twoNics, [&](QWidget* p) { parent = p; });
    ASSERT_TRUE(d->initialize());
    auto* open = d->menuOf(MainMenu::File)->findChild<QAction*>(QStringLiteral("OpenFileItem"));
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(open->isEnabled());
    open->trigger();
    EXPECT_EQ(parent, d.get());
}

TEST_F(MainWindowTest, ExportOpensTheClipExportWhenThereIsOne)
{
    QWidget* parent = nullptr;
    // Only exportClip is given, so the Export item must be enabled without openFile.
    auto d = make(twoNics, {}, [&](QWidget* p) { parent = p; });
    ASSERT_TRUE(d->initialize());
    auto* item = d->menuOf(MainMenu::File)->findChild<QAction*>(QStringLiteral("ExportItem"));
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->isEnabled());
    item->trigger();
    EXPECT_EQ(parent, d.get());
}

TEST_F(MainWindowTest, MenusAndCaptions)
{
    auto d = make();
    ASSERT_TRUE(d->initialize());
    using M = MainMenu;
    // Items are found by object name, which stays the same when the language changes the text.
    // Open and Export are disabled because make gets no callbacks here. Texts are compared
    // exactly, including the trailing blanks of "View Log..".
    struct Item {
        MainMenu menu;
        const char* name;
        const char* text;
        bool enabled;
    } items[] = {
        {M::File, "OpenFileItem", "Open..", false},
        {M::File, "ExportItem", "Export..", false},
        {M::File, "ExitItem", "Exit", true},
        {M::View, "ViewLogItem", "View Log..       ", true},
        {M::Setting, "GeneralSettingItem", "General Setting..", true},
        {M::Setting, "SipSettingItem", "SIP..", true},
        {M::Setting, "AccountItem", "Account..", false},
        {M::Window, "OneCameraItem", "1 Camera", true},
        {M::Window, "FourCamerasItem", "4 Cameras", true},
        {M::Window, "FullscreenItem", "Fullscreen", true},
        {M::Help, "HelpItem", "Help..", true},
        {M::Help, "CheckUpdateItem", "Check Update", false},
        {M::Help, "AboutItem", "About..", true},
    };
    for (const auto& it : items) {
        auto* a = d->menuOf(it.menu)->findChild<QAction*>(QString::fromLatin1(it.name));
        ASSERT_NE(a, nullptr) << it.name;
        EXPECT_EQ(a->text(), it.text) << it.name;
        EXPECT_EQ(a->isEnabled(), it.enabled) << it.name;
    }
    const std::pair<const char*, const char*> buttons[] = {{"FileMenuButton", "File"}, {"ViewMenuButton", "View"},
                                                           {"SettingMenuButton", "Setting"}, {"WindowMenuButton", "Window"},
                                                           {"HelpMenuButton", "Help"}};
    for (const auto& [name, text] : buttons) EXPECT_EQ(d->findChild<QPushButton*>(QString::fromLatin1(name))->text(), text);

    d->view(0)->setCamera(0, "Door", "1001", "127.0.0.2");
    // Slot 0 is shown as 1. The statistics caption is on but has no text yet, so the title ends in
    // the two blanks that follow the address.
    EXPECT_EQ(d->view(0)->title(), "1. Door  127.0.0.2  ");
    auto* name = d->menuOf(MainMenu::View)->findChild<QAction*>("CaptionNameItem");
    ASSERT_TRUE(name->isChecked());
    name->trigger();
    EXPECT_FALSE(name->isChecked());
    // Read from the file through a new ProfileFile, so the click must have stored the setting; -1
    // would mean that the key was never written.
    EXPECT_EQ(orv::ProfileFile(ini).getInt("Caption", "Name", -1), 0);
    // Only the name drops out: the blank after "1." and the two blanks that follow the name
    // remain, which makes three before the address.
    EXPECT_EQ(d->view(0)->title(), "1.   127.0.0.2  ");
    d->menuOf(MainMenu::View)->findChild<QAction*>("CaptionDateTimeItem")->trigger();
    EXPECT_EQ(orv::ProfileFile(ini).getInt("Caption", "Date&Time", -1), 1);
}

TEST_F(MainWindowTest, EnterAndEscapeDoNotClose)
{
    auto d = make();
    ASSERT_TRUE(d->initialize());
    d->show();
    // A plain QDialog closes on Escape and presses its default button on Enter, so the window has
    // to keep these keys from doing so. sendEvent delivers at once, and the result can be checked
    // without running the loop.
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(d.get(), &press);
        EXPECT_TRUE(d->isVisible()) << key;
    }
    // The intended way out: it hides the window and stops the endpoint.
    d->exitClient();
    EXPECT_FALSE(d->isVisible());
    EXPECT_TRUE(svc.has("stop"));
}

TEST(CameraTitle, Format)
{
    CaptionFlags f;
    f.stats = false;
    EXPECT_EQ(titleText(0, "Door", "1001", "10.0.0.5", "25 fps", f), "1. Door  10.0.0.5  ");
    // An empty name is replaced by the camera's number. That differs from the name caption being
    // off, which leaves the place blank.
    EXPECT_EQ(titleText(1, "", "1001", "10.0.0.5", "", f), "2. 1001  10.0.0.5  ");
    f.stats = true;
    f.ip = false;
    // With the address off both separators stay, which gives four blanks between the name and the
    // statistics.
    EXPECT_EQ(titleText(3, "Door", "1001", "10.0.0.5", "25 fps", f), "4. Door    25 fps");
    f.ip = true;
    EXPECT_EQ(titleText(0, "Door", "1001", "x", "", f), "1. Door    ") << "a one-character address is not shown";
}

class ScheduleTriggerTest : public MainWindowTest {
protected:
    void SetUp() override
    {
        MainWindowTest::SetUp();
        shelltest::writeAll(ini, "[Recording]\nPath=" + dir.path() + "/\n");
        CameraBook book(dir.file("group_list"));
        book.createGroup("Home");
        BookRecord a, b;
        // The record starts with number, address and name. Triggers are matched on the first two.
        a.f = {"1001", "127.0.0.2", "Door", "", "1", "", "0", ""};
        b.f = {"../x", "127.0.0.3", "", "", "1", "", "0", ""};
        book.addCamera("Home", a);
        book.addCamera("Home", b);
        d = make();
        ASSERT_TRUE(d->initialize());
        d->panel()->switchToGroup("Home");
        d->panel()->refresh();
        // This has to follow the group switch and the refresh: callOf gives 0 until a slot's
        // session has started, then 100 for slot 0 and 101 for slot 1.
        for (int i = 0; i < 2; ++i) d->view(i)->assignSession(svc.callOf(i), i);
    }
    // A member of the subclass, so it is destroyed before the fakes in the base class that it
    // points to.
    std::unique_ptr<DlgMain> d;
};

TEST_F(ScheduleTriggerTest, StartsCruiseAndRecordingOfTheMatchingCamera)
{
    // A trigger carries address, number, cruise letter and end time. The leading 0 in the expected
    // entries is the slot of the command and the view of the recording.
    d->handleTrigger({"127.0.0.2", "1001", "A", 4600});
    EXPECT_EQ(svc.commands, std::vector<std::string>{"0 QD7210.Set.PTZ.Cruise(1,1,1,,,,,,,,,,,,,,,,)"});
    EXPECT_TRUE(svc.pending[0]);
    const std::string folder = dir.path() + "/OrvaneRec/1001_127.0.0.2/Recording/";
    EXPECT_TRUE(fileExists(folder));
    // The folder is made of the configured path, OrvaneRec, number and address joined by an
    // underscore, and Recording; the end time 4600 is passed on unchanged.
    EXPECT_EQ(svc.recordings, std::vector<std::string>{"0 " + folder + " file 4600"});

    // While the reply is pending no second command goes out, and a running recording goes on.
    d->handleTrigger({"127.0.0.2", "1001", "e", 5000});
    // answer was not called, so the first command is still pending, and startUntil has marked view
    // 0 as recording.
    EXPECT_EQ(svc.commands.size(), 1u);
    EXPECT_EQ(svc.recordings.size(), 1u);
    // With recpolicy 2 the schedule replaces a running recording (the recorder stops it).
    orv::ProfileFile(ini).writeInt("Recording", "recpolicy", 2);
    d->handleTrigger({"127.0.0.2", "1001", "none", 6000});
    EXPECT_EQ(svc.recordings.size(), 2u);
}

TEST_F(ScheduleTriggerTest, OtherCamerasAndUnsafeNames)
{
    d->handleTrigger({"127.0.0.2", "1002", "a", 4600});  // address matches, number does not
    // The reverse case: the number matches and the address does not. Both must match before
    // anything is sent or recorded.
    d->handleTrigger({"127.0.0.9", "1001", "a", 4600});
    EXPECT_TRUE(svc.commands.empty());
    EXPECT_TRUE(svc.recordings.empty());
    // "none" records only; a number with a path in it stays inside the recordings folder.
    d->handleTrigger({"127.0.0.3", "../x", "none", 4600});
    EXPECT_TRUE(svc.commands.empty());
    ASSERT_EQ(svc.recordings.size(), 1u);
    // In "../x" the first dot and the slash each become an underscore while the second dot stays,
    // which gives "_._x". The name can then no longer lead out of the folder.
    EXPECT_EQ(svc.recordings[0], "1 " + dir.path() + "/OrvaneRec/_._x_127.0.0.3/Recording/ file 4600");
}

TEST_F(MainWindowTest, StartGroupIsLoadedAndConnected)
{
    CameraBook book(dir.file("group_list"));
    book.createGroup("Demo");
    BookRecord r;
    r.f = {"1011", "127.0.0.11", "Cam 1", "5060", "1", "", "0", ""};
    book.addCamera("Demo", r);
    // Filled in here because make sets no start group.
    MainOptions o;
    o.configPath = ini;
    o.bookPath = dir.file("group_list");
    o.trayIcon = false;
    o.interfaces = twoNics;
    // The book has "Demo": the group is found regardless of case, and the panel then reports the
    // spelling given here.
    o.startGroup = "demo";
    DlgMain d(o, svc.all(), &scanner, nullptr);
    ASSERT_TRUE(d.initialize());
    EXPECT_EQ(d.table().count(), 0) << "loaded once the window runs";
    // Runs the load that initialize left to the event loop; one pass has to be enough.
    QCoreApplication::processEvents();
    ASSERT_EQ(d.table().count(), 1);
    EXPECT_EQ(d.panel()->currentGroup(), "demo");
    // Exactly one session in slot 0 for number 1011, so the camera is not connected twice.
    EXPECT_EQ(svc.count("session.start 0 1011"), 1);
    EXPECT_EQ(d.panel()->slotText(0), "Cam 1");
}

// A language whose file cannot be read is shown in English, and the user is told why, once the
// window is up; English without any file needs no file and no word.
TEST_F(MainWindowTest, ALanguageWhoseFileCannotBeReadIsToldAndShownInEnglish)
{
    for (int code : {6, 0}) {
        // The table is shared by the whole process. Without clearing it, texts from an earlier
        // round or test could hide a file that was not read.
        orv::lang::languageTable().clear();
        shelltest::writeAll(ini, "[Language]\nlang=" + std::to_string(code) + "\n");
        shelltest::MessageRecorder rec;
        auto d = make();
        ASSERT_TRUE(d->initialize());
        QCoreApplication::processEvents();
        auto* file = d->findChild<QPushButton*>(QStringLiteral("FileMenuButton"));
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->text(), "File");
        if (code == 6) {
            ASSERT_EQ(rec.texts().size(), 1u);
            // The fixture only names the language file and never creates it, so the reason is the
            // system's text for a missing file.
            EXPECT_EQ(rec.texts()[0], QStringLiteral("The language file %1 cannot be read (%2): the texts are shown in English.")
                                          .arg(QString::fromStdString(dir.file("orvane_lang.BIN")),
                                               QString::fromLocal8Bit(std::strerror(ENOENT))));
        } else {
            EXPECT_TRUE(rec.texts().empty());
        }
    }
    // Sets the shared table to English for the tests that follow. Code 0 needs no file, so a path
    // that leads nowhere will do.
    orv::lang::languageTable().select(0, "/nonexistent/orvane_lang.BIN");
}
