// The desktop side of the main window: notifications on a session bus of the test's own (the
// test is the notification service), the window's keys, the tray menu, accessible names, and the
// window as it was left coming back at the next start.
#include "client/shell/desktop_options.h"
#include "client/shell/dlg_config_general.h"
#include "client/shell/dlg_main.h"
#include "client/shell/notifier.h"
#include "client/shell/settings/general_config.h"
#include "client/shell/window_state.h"
#include "fake_services.h"
#include "notification_bus.h"
#include "platform/profile_file.h"
#include "shell_fixture.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QDBusArgument>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

using namespace orv::client;
using orv::settings::GeneralConfig;
using orv::settings::Key;
using shelltest::FakeScanner;
using shelltest::FakeServices;

namespace {

// An upper limit in milliseconds for waits on the window; a wait ends as soon as its condition
// holds.
constexpr int kWaitMs = 10000;
using shelltest::NotificationBus;

BookRecord cam(const std::string& phone, const std::string& name)
{
    BookRecord r;
    // The last digit of the phone number becomes the last part of the address, so 1001 gets
    // 127.0.0.1. The notification test relies on this when it checks the message body.
    r.f = {phone, "127.0.0." + phone.substr(phone.size() - 1), name, "5060", "1", "pw", "0", "80"};
    return r;
}

// A view that records what the keys ask of it.
class KeyedView : public CameraView {
public:
    using CameraView::CameraView;
    int snapshots = 0, recordToggles = 0, talkToggles = 0;
    // Flipped by toggleTalk(), so a test can tell a start from a stop, which the counter alone
    // does not show.
    bool talking = false;
    void takeSnapshot() override { ++snapshots; }
    void toggleRecording() override { ++recordToggles; }
    void toggleTalk() override
    {
        ++talkToggles;
        talking = !talking;
    }
    bool isTalking() const override { return talking; }
};

// Gives each test its own folder with a group Office holding Door and Yard in the first two slots.
// Windows made by one test share its ini file, which is how a restart is played: end one window,
// then make another.
class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        shelltest::app();
        // The selection is static in CameraView and outlives any window, so it is cleared before
        // and after each test to keep one test from steering the next.
        CameraView::clearSelection();
        CameraBook book(dir.file("group_list"));
        book.createGroup("Office");
        book.addCamera("Office", cam("1001", "Door"));
        book.addCamera("Office", cam("1002", "Yard"));
    }
    void TearDown() override { CameraView::clearSelection(); }

    std::unique_ptr<DlgMain> make(const QString& bus = {})
    {
        MainOptions o;
        o.configPath = ini;
        o.bookPath = dir.file("group_list");
        o.langPath = dir.file("orvane_lang.BIN");
        o.trayIcon = false;
        // One fixed Ethernet interface keeps the start independent of the network of the machine
        // that runs the test.
        o.interfaces = [](bool) {
            return std::vector<orv::NetInterface>{{"eth0", "192.0.2.10", "0-1-2-3-4-5", orv::kIfTypeEthernet, true}};
        };
        o.now = [] { return int64_t{1000}; };
        o.notificationBus = bus.toStdString();
        // Each view is also noted in views by its index, so a test can read the counters. These
        // are plain pointers that the next make() replaces, so use them only while their window
        // lives.
        o.viewFactory = [this](int i, DlgMain&, QWidget* parent) -> CameraView* {
            auto* v = new KeyedView(i, parent);
            views[static_cast<size_t>(i)] = v;
            return v;
        };
        return std::make_unique<DlgMain>(o, svc.all(), &scanner, nullptr);
    }
    // A fatal assertion leaves only this helper, not the calling test. Key tests need the active
    // window, and the notification test needs it to show that notices stop.
    void showActive(DlgMain& d)
    {
        d.show();
        d.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    }

    shelltest::TempDir dir;
    // Built from dir, so it must stay declared after it. As members, svc and scanner also outlive
    // the windows that the test bodies hold.
    std::string ini = dir.file("general_config.ini");
    FakeServices svc;
    FakeScanner scanner;
    std::array<KeyedView*, 4> views{};
};

TEST_F(DesktopTest, NotificationsReachTheDesktopServiceUnlessTurnedOff)
{
    NotificationBus bus;
    ASSERT_TRUE(bus.ready) << "dbus-daemon did not start or the service could not register";
    auto d = make(bus.address);
    ASSERT_TRUE(d->initialize());
    ASSERT_NE(d->notifier(), nullptr);
    d->panel()->switchToGroup("Office");
    ASSERT_EQ(d->view(0)->cameraName(), "Door");
    // The ratio is 4:3, so a thumbnail 96 pixels high, as checked below, is 128 wide.
    QImage picture(320, 240, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    d->view(0)->setPicture(picture);

    // Motion with the view's picture, the call button, a failed recording.
    emit d->view(0)->cameraNotice(NoticeKind::Motion, QString());
    d->notifyAttention(0);
    emit d->view(0)->cameraNotice(NoticeKind::RecordingFailed, QStringLiteral("disk full"));
    ASSERT_TRUE(bus.waitFor(3));
    // A reference to the service's own list, so entries that arrive later in this test show up in
    // n without fetching it again.
    const auto& n = bus.service.seen;
    EXPECT_EQ(n[0].app, "Orvane");
    EXPECT_EQ(n[0].summary, "Motion at Door");
    EXPECT_FALSE(n[0].body.isEmpty());
    ASSERT_TRUE(n[0].hints.contains("image-data"));
    NoticeImage img;
    // The image travels as a D-Bus structure and has to be unpacked into NoticeImage before its
    // fields can be read.
    n[0].hints.value("image-data").value<QDBusArgument>() >> img;
    EXPECT_EQ(img.width, Notifier::kThumbnailWidth);
    EXPECT_EQ(img.height, 96);
    // The row stride, not the width, gives the bytes per row, because rows may carry padding.
    EXPECT_EQ(img.data.size(), qsizetype(img.rowStride) * img.height);
    EXPECT_EQ(n[1].summary, "Door is calling");
    EXPECT_EQ(n[1].body, "1001  127.0.0.1");
    EXPECT_EQ(n[2].summary, "Recording of Door failed");
    EXPECT_EQ(n[2].body, "disk full");

    // The same camera's motion again at once is held back; another camera's goes out.
    emit d->view(0)->cameraNotice(NoticeKind::Motion, QString());
    emit d->view(1)->cameraNotice(NoticeKind::Motion, QString());
    ASSERT_TRUE(bus.waitFor(4));
    // Notices arrive in the order sent. With Yard in fourth place, the repeated Door motion sent
    // just before it cannot have gone out.
    EXPECT_EQ(n[3].summary, "Motion at Yard");

    // Motion turned off in the General settings: the next motion sends nothing (the attention
    // notice after it arrives, on the same connection, alone).
    {
        DlgConfigGeneral g(ini, {"eth0"}, "eth0", {}, nullptr);
        auto* motion = g.findChild<QCheckBox*>("NotifyMotion");
        ASSERT_NE(motion, nullptr);
        EXPECT_TRUE(motion->isChecked());
        motion->setChecked(false);
        // The notifier built earlier must follow this change without a new window, since the next
        // motion is sent through the same one.
        g.apply();
    }
    EXPECT_EQ(orv::ProfileFile(ini).getInt("Notifications", "Motion", -1), 0);
    int64_t now = 0;
    // The clock reads now by reference, so the test moves time by assigning to the variable.
    d->notifier()->setClock([&now] { return now; });
    now = Notifier::kMinIntervalMs * 10;
    emit d->view(1)->cameraNotice(NoticeKind::Motion, QString());
    d->notifyAttention(1);
    ASSERT_TRUE(bus.waitFor(5));
    // The attention notice was sent after the motion. Had the motion gone out, it would stand here
    // in its place.
    EXPECT_EQ(n[4].summary, "Yard is calling");
    QCoreApplication::processEvents();
    EXPECT_EQ(n.size(), 5u);
    EXPECT_EQ(d->notifier()->failed(), 0);

    // While the user works in the window, nothing is sent.
    showActive(*d);
    // A full interval has passed since Yard's last call, so the rate limit no longer applies and
    // only the active window can hold this one back.
    now += Notifier::kMinIntervalMs;
    d->notifyAttention(1);
    EXPECT_EQ(d->notifier()->sent(), 5);
    d->exitClient();
}

TEST_F(DesktopTest, ARateOfOnePerCameraAndKind)
{
    NotificationBus bus;
    ASSERT_TRUE(bus.ready);
    Notifier notifier(ini, bus.address);
    int64_t now = 1000;
    notifier.setClock([&now] { return now; });
    EXPECT_TRUE(notifier.notify(NoticeKind::Motion, "Door", "x"));
    // The first notice went out at 1000. One millisecond short of the interval the next is
    // refused, and at exactly the interval it passes, so the refused attempt does not start the
    // wait again.
    now += Notifier::kMinIntervalMs - 1;
    EXPECT_FALSE(notifier.notify(NoticeKind::Motion, "Door", "x"));
    EXPECT_TRUE(notifier.notify(NoticeKind::Attention, "Door", "x"));  // another kind
    now += 1;
    EXPECT_TRUE(notifier.notify(NoticeKind::Motion, "Door", "x"));
    // Two motions and one attention notice; the refused motion must not be among them.
    ASSERT_TRUE(bus.waitFor(3));
    // Without a bus nothing is sent and nothing waits.
    Notifier none(ini, QStringLiteral("unix:path=/nonexistent/bus"));
    EXPECT_FALSE(none.notify(NoticeKind::Motion, "Door", "x"));
    // A session without a bus: none is looked for (or started).
    const QByteArray oldAddress = qgetenv("DBUS_SESSION_BUS_ADDRESS"), oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The runtime folder is the other place where a session bus is looked for, so it is pointed at
    // the test's folder, which has no bus socket.
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir.path()));
    {
        Notifier session(ini, Notifier::kSessionBus);
        EXPECT_FALSE(session.notify(NoticeKind::Motion, "Door", "x"));
    }
    // A null value means that the variable was not set. It is then removed and not set to empty,
    // so later tests in this process find the environment as it was.
    if (oldAddress.isNull()) qunsetenv("DBUS_SESSION_BUS_ADDRESS"); else qputenv("DBUS_SESSION_BUS_ADDRESS", oldAddress);
    if (oldRuntime.isNull()) qunsetenv("XDG_RUNTIME_DIR"); else qputenv("XDG_RUNTIME_DIR", oldRuntime);
}

TEST_F(DesktopTest, KeysActOnTheChosenView)
{
    auto d = make();
    ASSERT_TRUE(d->initialize());
    showActive(*d);
    auto press = [&](int key, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(d.get(), Qt::Key(key), mods); };

    // Without a chosen view the camera keys say so.
    press(Qt::Key_S);
    EXPECT_EQ(d->statusText(), "Select a view first (keys 1 to 4).");

    // The rows run in order and each starts from the state the last one left. Stopping talk needs
    // the row that started it, and the row without a text is the second F11 press.
    struct Row {
        const char* what;
        int key;
        Qt::KeyboardModifiers mods;
        std::function<bool()> done;
    } rows[] = {
        {"2 chooses view 2", Qt::Key_2, Qt::NoModifier, [] { return CameraView::selectedView() == 1; }},
        {"S takes a snapshot", Qt::Key_S, Qt::NoModifier, [&] { return views[1]->snapshots == 1; }},
        {"R records", Qt::Key_R, Qt::NoModifier, [&] { return views[1]->recordToggles == 1; }},
        {"T talks", Qt::Key_T, Qt::NoModifier, [&] { return views[1]->talking; }},
        {"T again stops", Qt::Key_T, Qt::NoModifier, [&] { return !views[1]->talking && views[1]->talkToggles == 2; }},
        {"F11 goes full screen", Qt::Key_F11, Qt::NoModifier, [&] { return d->isFullscreen(); }},
        {"Escape leaves it", Qt::Key_Escape, Qt::NoModifier, [&] { return !d->isFullscreen(); }},
        {"F11 twice comes back", Qt::Key_F11, Qt::NoModifier, [&] { return d->isFullscreen(); }},
        {"", Qt::Key_F11, Qt::NoModifier, [&] { return !d->isFullscreen() && d->isVisible(); }},
        {"4 chooses view 4", Qt::Key_4, Qt::NoModifier, [] { return CameraView::selectedView() == 3; }},
    };
    for (const Row& r : rows) {
        press(r.key, r.mods);
        EXPECT_TRUE(r.done()) << r.what;
    }
    // In the one-view layout a digit shows that view.
    d->selectLayout(kLayoutOne);
    press(Qt::Key_3);
    // Key 4 had chosen index 3 before. In this layout choosing a view also changes which one is
    // visible, so view 3 has to be gone.
    EXPECT_EQ(d->singleView(), 2);
    EXPECT_TRUE(d->view(2)->isVisible());
    EXPECT_FALSE(d->view(3)->isVisible());

    // Ctrl+arrows press the side panel's PTZ pad, which is there for a camera with PTZ.
    auto* pad = new QWidget(d->panel());
    // The keys find the pad and its buttons by object name, so a pad built here is enough to
    // receive the press.
    pad->setObjectName("PtzPanels");
    auto* up = new QPushButton(pad);
    up->setObjectName("UpButton");
    int ups = 0;
    QObject::connect(up, &QPushButton::clicked, [&] { ++ups; });
    pad->show();
    press(Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(ups, 1);
    pad->hide();  // a camera without PTZ
    press(Qt::Key_Up, Qt::ControlModifier);
    // The hidden pad still exists and can still be found, so it is its visibility that decides
    // whether the key acts.
    EXPECT_EQ(ups, 1);

    // A text field keeps its letters and digits.
    auto* field = new QLineEdit(d.get());
    field->show();
    field->setFocus();
    // Both typed characters are also window keys: s would take a snapshot in the selected view and
    // 2 would select index 1. Neither may happen while the field has the focus.
    const int snaps = views[2]->snapshots;
    QTest::keyClicks(field, "s2");
    EXPECT_EQ(field->text(), "s2");
    EXPECT_EQ(views[2]->snapshots, snaps);
    EXPECT_EQ(CameraView::selectedView(), 2);

    // The menus show the keys.
    auto* keys = d->menuOf(MainMenu::Window)->findChild<QMenu*>("CameraKeysMenu");
    ASSERT_NE(keys, nullptr);
    // Maps each menu text to its shortcut; a missing entry reads as an empty string and fails the
    // comparison.
    std::map<QString, QString> shown;
    for (QAction* a : keys->actions())
        if (!a->isSeparator()) shown[a->text()] = a->shortcut().toString();
    EXPECT_EQ(shown["View 1"], "1");
    EXPECT_EQ(shown["Snapshot"], "S");
    EXPECT_EQ(shown["Record"], "R");
    EXPECT_EQ(shown["Talk"], "T");
    EXPECT_EQ(shown["Up"], "Ctrl+Up");
    EXPECT_EQ(d->menuOf(MainMenu::Window)->findChild<QAction*>("FullscreenItem")->shortcut().toString(), "F11");
    d->exitClient();
}

TEST_F(DesktopTest, PushToTalkTalksWhileTheKeyIsHeld)
{
    // Stored before the window is made, so it is in force from the start.
    GeneralConfig(ini).setInt(Key::PushToTalk, 1);
    auto d = make();
    ASSERT_TRUE(d->initialize());
    showActive(*d);
    QTest::keyClick(d.get(), Qt::Key_1);
    QTest::keyPress(d.get(), Qt::Key_T);
    EXPECT_TRUE(views[0]->talking);
    // A second press without a release plays the repeat of a held key. The count stays at 1 and
    // the release brings it to 2, one toggle for the start and one for the end.
    QTest::keyPress(d.get(), Qt::Key_T, Qt::NoModifier);  // held: no second toggle
    EXPECT_EQ(views[0]->talkToggles, 1);
    QTest::keyRelease(d.get(), Qt::Key_T);
    EXPECT_FALSE(views[0]->talking);
    EXPECT_EQ(views[0]->talkToggles, 2);
    d->exitClient();
}

TEST_F(DesktopTest, TrayMenuAndAccessibleNames)
{
    auto d = make();
    ASSERT_TRUE(d->initialize());
    showActive(*d);
    d->panel()->switchToGroup("Office");
    d->selectLayout(kLayoutOne);
    // Sent by hand, because the menu is never opened here and its entries have to match the
    // current group before they are read.
    emit d->trayMenu()->aboutToShow();
    std::vector<QString> items;
    for (QAction* a : d->trayMenu()->actions())
        if (!a->isSeparator()) items.push_back(a->text());
    // Only the two filled slots are listed, and the last but one entry reads Hide because the
    // window is visible.
    EXPECT_EQ(items, (std::vector<QString>{"1. Door", "2. Yard", "Hide", "Exit"}));
    // A camera of the menu shows its view.
    d->trayMenu()->findChild<QAction*>("TrayCamera2")->trigger();
    // TrayCamera2 counts from 1 and the view index from 0. The one-view layout is active, so the
    // view must also become the visible one.
    EXPECT_EQ(CameraView::selectedView(), 1);
    EXPECT_TRUE(d->view(1)->isVisible());
    d->trayMenu()->findChild<QAction*>("TrayShowHideItem")->trigger();
    EXPECT_FALSE(d->isVisible());
    emit d->trayMenu()->aboutToShow();
    d->trayMenu()->findChild<QAction*>("TrayShowHideItem")->trigger();
    // The same item works both ways: the first trigger hid the window and this one brings it back.
    EXPECT_TRUE(d->isVisible());

    EXPECT_EQ(d->view(0)->accessibleName(), "Camera view 1: Door");
    // A slot without a camera has just its number as the name, with no colon left over.
    EXPECT_EQ(d->view(3)->accessibleName(), "Camera view 4");
    for (const char* name : {"FileMenuButton", "MinimizeButton", "LoginButton"})
        EXPECT_FALSE(d->findChild<QPushButton*>(name)->accessibleName().isEmpty()) << name;

    // REC on the picture: a solid plate with a white dot, at the video area's corner.
    CameraView* v = d->view(1);
    const QPoint corner = v->videoRect().topLeft();
    // Offsets are counted from the corner of the video area. Each call grabs the view anew, so a
    // change of the badge shows at once.
    auto at = [&](int x, int y) { return v->grab().toImage().pixelColor(corner + QPoint(x, y)); };
    const QColor before = at(6, 14);
    v->setRecordingBadge(true);
    const QColor plate = at(6, 14), dot = at(13, 14);
    EXPECT_NE(plate, before);
    // The limits describe a strong red with little green for the plate and a near-white dot, and
    // leave room for small differences in drawing.
    EXPECT_GT(plate.red(), 150);
    EXPECT_LT(plate.green(), 60);
    EXPECT_GT(dot.lightness(), 200);
    v->setRecordingBadge(false);
    EXPECT_EQ(at(6, 14), before);
    d->exitClient();
}

TEST_F(DesktopTest, TheWindowComesBackAsItWasLeft)
{
    const QRect placed(20, 30, 1100, 800);
    {
        auto d = make();
        ASSERT_TRUE(d->initialize());
        EXPECT_EQ(d->size(), QSize(1024, 720));  // the first start
        EXPECT_EQ(d->layoutMode(), kLayoutFour);
        d->setGeometry(placed);
        d->panel()->switchToGroup("Office");
        d->selectLayout(kLayoutOne);
        d->chooseView(2);
        d->menuOf(MainMenu::View)->findChild<QAction*>("CaptionIpItem")->trigger();
        // Everything the next window restores has to be in the files once this returns, since the
        // two windows share nothing else but the services.
        d->exitClient();
    }
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    auto restarted = [&] {
        auto d = make();
        EXPECT_TRUE(d->initialize());
        // The group may come back after initialize() has returned, so it is waited for.
        EXPECT_TRUE(QTest::qWaitFor([&] { return d->panel()->currentGroup() == "Office"; }, kWaitMs));
        return d;
    };
    {
        auto d = restarted();
        EXPECT_EQ(d->geometry(), placed);
        EXPECT_EQ(d->layoutMode(), kLayoutOne);
        EXPECT_EQ(d->singleView(), 2);
        EXPECT_FALSE(d->captions().ip);
        EXPECT_EQ(svc.count("session.start"), 0);  // not connected: the option is off by default
        d->exitClient();
    }
    // With "connect the last group at start" the group's cameras are called, the layout kept.
    GeneralConfig(ini).setInt(Key::ConnectLastGroup, 1);
    {
        auto d = restarted();
        // One call for Door and one for Yard. The counter runs on over all windows of this test,
        // and it was still 0 after the restart above.
        EXPECT_EQ(svc.count("session.start"), 2);
        EXPECT_EQ(d->layoutMode(), kLayoutOne);
        EXPECT_EQ(d->singleView(), 2);
        d->exitClient();
    }
    // A place on no screen keeps the size on the screen.
    GeneralConfig(ini).setText(Key::WindowGeometry, "-9000,-9000,900,700");
    auto d = make();
    ASSERT_TRUE(d->initialize());
    EXPECT_EQ(d->size(), QSize(900, 700));
    // Only the top left corner has to lie on the screen, so a small screen need not hold all of
    // the 900 by 700 window.
    EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(d->geometry().topLeft()));
    d->exitClient();
}

TEST_F(DesktopTest, LampsCarryAMarkBesidesTheirColour)
{
    // Added before the window reads the book, which gives three filled slots for the three states
    // compared.
    CameraBook(dir.file("group_list")).addCamera("Office", cam("1003", "Hall"));
    auto d = make();
    ASSERT_TRUE(d->initialize());
    d->panel()->switchToGroup("Office");
    // Set after the group is chosen, with no event loop run before the grab, so the panel must
    // take these states while it paints.
    svc.status[0] = kStatusConnected | kStatusReachable;
    svc.status[1] = kStatusReachable;
    // The failed state comes through the user status and not through the flag word used for the
    // other two.
    svc.userStatuses[2].kind = orv::camera::StatusKind::Unreachable;
    const QImage shot = d->panel()->grab().toImage();
    // The pixels of lamp i that stand out from the lamp's own ground.
    auto mark = [&](int i) {
        const QLabel* label = d->panel()->findChild<QLabel*>(QStringLiteral("SlotLabel%1").arg(i));
        // The lamp has no widget of its own, so its place is worked out from the label: it starts
        // at 8 and ends 6 pixels before the label, as 8 + (x - 14) is x - 6.
        const QRect lamp(8, label->y() + 1, label->x() - 14, label->height() - 2);
        const int ground = qGray(shot.pixel(lamp.x() + 2, lamp.y() + lamp.height() - 4));
        // Inside the rounded border, under the highlight strip.
        QImage out(lamp.width(), lamp.height() - 8, QImage::Format_Mono);
        out.fill(0);
        for (int y = 0; y < out.height(); ++y)
            for (int x = 5; x < out.width() - 5; ++x)
                if (std::abs(qGray(shot.pixel(lamp.x() + x, lamp.y() + 6 + y)) - ground) > 60)
                    out.setPixel(x, y, 1);
        return out;
    };
    const QImage connected = mark(0), reachable = mark(1), failed = mark(2);
    auto marked = [](const QImage& m) {
        int n = 0;
        for (int y = 0; y < m.height(); ++y)
            for (int x = 0; x < m.width(); ++x) n += m.pixelIndex(x, y);
        return n;
    };
    // A blank mask would also differ from the other two, so each lamp must first show a few marked
    // pixels before they are compared.
    for (const QImage* m : {&connected, &reachable, &failed}) EXPECT_GE(marked(*m), 3) << "no mark";
    EXPECT_NE(connected, reachable);
    EXPECT_NE(connected, failed);
    EXPECT_NE(reachable, failed);
    d->exitClient();
}

TEST(WindowGeometryText, ReadsOnlyFourIntegersWithASize)
{
    // Negative positions are valid, since a screen may lie left of or above the main one. A zero
    // width, a missing or extra number, and text after the last number each refuse the whole
    // string.
    struct {
        const char* text;
        std::optional<QRect> want;
    } cases[] = {
        {"10,20,800,600", QRect(10, 20, 800, 600)},
        {"-10,-20,800,600", QRect(-10, -20, 800, 600)},
        {"10,20,0,600", std::nullopt},
        {"10,20,800", std::nullopt},
        {"10,20,800,600,1", std::nullopt},
        {"10,20,800,600x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseGeometry(c.text), c.want) << c.text;
    // What is written must be read back unchanged, as the window's place is stored as this text
    // between runs.
    EXPECT_EQ(parseGeometry(geometryText(QRect(1, 2, 3, 4))), QRect(1, 2, 3, 4));
}

}  // namespace

