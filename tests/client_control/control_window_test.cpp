// The main window against simulated cameras: each settings dialog opens from the camera's own
// reply with the camera's values, a changed value applied changes the camera, an unchanged
// Apply and Cancel send nothing (the camera counts the commands it receives); the PTZ panels
// and the side-panel buttons reach the camera; the model rules of the side panel and the menu.
#include "client_window/live_window.h"

#include "client/camera/ptz/dlg_ptz_config.h"
#include "client/camera/ptz/ptz_panels.h"
#include "client/camera/settings/camera_control.h"
#include "client/camera/settings/dlg_config_device.h"
#include "client/camera/settings/dlg_config_dido.h"
#include "client/camera/settings/dlg_config_image.h"
#include "client/camera/settings/dlg_config_md.h"
#include "client/camera/settings/dlg_config_network.h"
#include "client/camera/settings/dlg_info.h"
#include "media/audio_device.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSlider>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

using namespace livewin;
using namespace orv::client;

namespace {

// The same number picks the view in the window, the camera in cams_ and the tone in kTones, so the
// camera definitions in the set-up must stay in this order.
constexpr int kFixedView = 0, kTalkView = 1, kPtzView = 2;  // models 7210, 7250, 7230

// Holds one window and three simulated cameras for the whole suite, since starting them is slow. A
// test selects a view, works its dialogs and panels, and then asks the simulated camera through
// its control channel what it received. Settings changed by one test stay in the camera for the
// next, so tests compare with a state read beforehand or set the value themselves.
class ControlWindow : public ::testing::Test {
protected:
    // Keeps the reason for a failed start as text, empty on success; SetUp reads it before each
    // test.
    static void SetUpTestSuite() { setUpError_ = new std::string(startCamerasAndWindow()); }
    // A set-up that fails fails each test with its reason: an assertion in SetUpTestSuite would
    // have every test of the suite reported as skipped.
    static std::string startCamerasAndWindow()
    {
        app();
        addresses_ = new LoopbackBlock;  // the client, then the three cameras
        if (!addresses_->claimed()) return "no free loopback addresses";
        // The process id keeps two runs on one machine out of each other's files.
        dir_ = new fs::path(fs::temp_directory_path() / ("orv-control-" + std::to_string(::getpid())));
        fs::create_directories(*dir_);
        // The sound the client plays goes to a file the tests read.
        ::setenv(orv::media::kAudioOutFileVariable, heardFile().c_str(), 1);
        // Each camera has its own tone (the tone and 1.5 times it, half a second each).
        const std::vector<CamDef> defs = {
            {addresses_->at(1), "1511", "1111",
             {"--model", "7210", "--camera-id", "CAM-DOOR", "--label", "Door 7210", "--tone-hz",
              std::to_string(kTones[kFixedView])}},
            {addresses_->at(2), "1512", "2222",
             {"--model", "7250", "--pattern", "smptebars", "--label", "Hall 7250", "--tone-hz",
              std::to_string(kTones[kTalkView])}},
            {addresses_->at(3), "1514", "4444",
             {"--model", "7230", "--pattern", "mandelbrot", "--label", "PTZ 7230", "--tone-hz",
              std::to_string(kTones[kPtzView])}},
        };
        for (const auto& d : defs) cams_.push_back(new Camera(d.ip, d.phone, d.password, d.extra, *dir_));
        // A camera that fails ends the set-up here. The cameras are already in cams_, so
        // TearDownTestSuite still deletes them, while win_ stays null.
        for (auto* c : cams_)
            if (!c->ready()) return "camera " + c->ip() + " did not start";
        win_ = new LiveWindow(*dir_, addresses_->at(0), defs);
        MainOptions o = win_->options();
        // The factory is copied before it is replaced, and the lambda holds the copy. Reading
        // o.viewFactory inside the lambda would make it call itself.
        auto base = o.viewFactory;
        o.viewFactory = [base](int index, DlgMain& main, QWidget* parent) -> CameraView* {
            // The cast is unchecked and relies on the base factory making DlgCamera views. win_ is
            // already set when this runs, because the factory is used only from start() on.
            auto* v = static_cast<DlgCamera*>(base(index, main, parent));
            attachCameraControl(*v, main, win_->live().player());
            return v;
        };
        if (!win_->start(o)) return "the main window did not start";
        // Three ASan builds of camsim, ffmpeg and the client share a loaded machine: the bounds
        // are generous, and a condition that holds ends the wait at once.
        if (!pumpUntil([] { return win_->allDrawing(3, 2); }, 120000)) return "the three views show no video";
        // Each view learns its camera's model when it is selected.
        for (int v : {kFixedView, kTalkView, kPtzView})
            if (!select(v)) return "view " + std::to_string(v) + " was not selected or did not learn its model";
        return {};
    }
    static void TearDownTestSuite()
    {
        // The window goes first, while its cameras and the directory with the sound file still
        // exist. The addresses go last, after the cameras that use them.
        delete win_;
        win_ = nullptr;
        for (auto* c : cams_) delete c;
        cams_.clear();
        ::unsetenv(orv::media::kAudioOutFileVariable);
        // With an error code remove_all does not throw, so a file that cannot be removed does not
        // stop the rest of the clean-up. dir_ is null if the set-up ended before it was made.
        std::error_code ec;
        if (dir_) fs::remove_all(*dir_, ec);
        delete dir_;
        delete setUpError_;
        setUpError_ = nullptr;
        dir_ = nullptr;
        delete addresses_;
        addresses_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so no test touches a window that
    // was not started.
    void SetUp() override { ASSERT_TRUE(setUpError_->empty()) << *setUpError_; }
    void TearDown() override
    {
        // Null when the set-up ended before the window was made; TearDown runs even after SetUp
        // has failed.
        if (!win_) return;
        // A test that stops at an ASSERT leaves its dialogs open, and waitDialog of the next test
        // could then find an old one. The main window is spared by name, as it may be a QDialog
        // itself.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QDialog*>(w) && w->isVisible() && w != &win_->main()) w->close();
        // Lets the closing be processed before the next test begins.
        pumpFor(50);
    }

    // Selects view v as a click does; true once it is selected, knows its model and its camera
    // has answered (the INFO query a selection may send is answered before the next command).
    static bool select(int v)
    {
        // A press alone selects; no release is sent. The point is given in the view's own
        // coordinates and again in screen coordinates, as the event needs both.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(40, 60), win_->view(v)->mapToGlobal(QPointF(40, 60)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(win_->view(v), &press);
        // The waits run in this order and stop at the first that fails: selected within 10 s, the
        // model known within 20 s, then no command pending.
        return pumpUntil([v] { return CameraView::selectedView() == v; }, 10000) &&
               pumpUntil([v] { return !win_->view(v)->model().isEmpty(); }, 20000) && idle(v);
    }
    static fs::path heardFile() { return *dir_ / "heard.pcm"; }
    static Camera& cam(int v) { return *cams_[static_cast<size_t>(v)]; }
    static QJsonObject state(int v) { return cam(v).control(R"({"cmd":"state"})"); }
    // Counts what the camera has received. Asking for the state is not itself counted, which is
    // why two readings can be compared to show that nothing was sent. A missing key reads as 0.
    static int commands(int v) { return state(v)["commands"].toObject()["count"].toInt(); }
    static QString lastCommand(int v) { return state(v)["commands"].toObject()["last"].toString(); }
    // The view's camera has answered its last command.
    static bool idle(int v)
    {
        // The session is fetched anew on each round, so one that is closed or replaced during the
        // wait is not used through an old pointer. A view without a session is not idle, and the
        // wait then ends with false.
        return pumpUntil([v] {
            const orv::camera::CameraSession* s = win_->view(v)->session();
            return s && !s->commandPending();
        }, 15000);
    }
    static void menu(int v, const char* name)
    {
        // Actions are found by object name, not by their visible text. An ASSERT here leaves only
        // this helper: the test goes on, and it is the check of the dialog after it that stops it.
        QAction* a = win_->view(v)->cameraMenu()->findChild<QAction*>(QString::fromLatin1(name));
        ASSERT_NE(a, nullptr) << name;
        ASSERT_TRUE(a->isEnabled()) << name;
        a->trigger();
    }
    template <class D>
    static D* waitDialog(int v)
    {
        // Set once a visible dialog of type D is found below the view. Hidden ones are passed
        // over, so a closed dialog that still exists is not taken for the new one. Stays null
        // after 15 s.
        D* found = nullptr;
        pumpUntil([&] {
            for (D* d : win_->view(v)->findChildren<D*>())
                if (d->isVisible()) found = d;
            return found != nullptr;
        }, 15000);
        return found;
    }
    template <class W = QWidget>
    static W* child(QObject* o, const char* name)
    {
        // Searches the whole tree below o. A null parent gives null, so click() reports a missing
        // dialog as a missing button instead of crashing.
        return o ? o->findChild<W*>(QString::fromLatin1(name)) : nullptr;
    }
    static void click(QObject* o, const char* name)
    {
        auto* b = child<QAbstractButton>(o, name);
        ASSERT_NE(b, nullptr) << name;
        // QAbstractButton::click does nothing on a disabled button, so such a click shows up only
        // in the check that follows it.
        b->click();
    }
    static bool stateBecomes(int v, const std::function<bool(const QJsonObject&)>& pred)
    {
        // Asks the camera again on each round and hands the predicate the inner "state" object,
        // not the whole answer with its command count.
        return pumpUntil([&] { return pred(state(v)["state"].toObject()); }, 15000);
    }

    // With their 1.5-fold partners these are 440/660, 1000/1500 and 1600/2400: six different
    // frequencies, all below the 4000 Hz that 8000 samples a second can carry.
    static constexpr int kTones[] = {440, 1000, 1600};  // Hz, by view
    // The shared objects are pointers, so SetUpTestSuite and TearDownTestSuite decide when they
    // are made and in which order they go.
    static LoopbackBlock* addresses_;
    static fs::path* dir_;
    static std::string* setUpError_;
    static std::vector<Camera*> cams_;
    static LiveWindow* win_;
};

LoopbackBlock* ControlWindow::addresses_ = nullptr;
fs::path* ControlWindow::dir_ = nullptr;
std::string* ControlWindow::setUpError_ = nullptr;
std::vector<Camera*> ControlWindow::cams_;
LiveWindow* ControlWindow::win_ = nullptr;

// One row per settings dialog: how it opens, what of the camera's state it shows, the change
// the test makes and how the camera's state shows it.
struct DialogCase {
    // The object name of the menu action, as menu() looks it up.
    const char* menuId;
    const char* name;
    // Returns the common base, so that one loop can handle five dialog types; the lambda knows the
    // real type to wait for.
    std::function<QDialog*(int view)> wait;
    std::function<void(QDialog*, const QJsonObject& state)> checkFilled;
    std::function<void(QDialog*)> change;
    // Gets the same inner state object as checkFilled and is polled until it holds.
    std::function<bool(const QJsonObject& state)> changed;
    // True for a dialog whose Apply sends its command even if nothing was changed; the loop then
    // expects exactly one more command instead of none.
    bool sendsUnchanged;
};

TEST_F(ControlWindow, EachDialogOpensFromTheReplyAndChangesTheCamera)
{
    const DialogCase cases[] = {
        {"DeviceItem", "device", [](int v) -> QDialog* { return waitDialog<DlgConfigDevice>(v); },
         [](QDialog* d, const QJsonObject& s) {
             const int kbps = s["video"].toObject()["bitrate"].toInt();
             EXPECT_EQ(child<QComboBox>(d, "Bitrate")->currentIndex(), orv::camera::bitrateIndex(kbps));
             EXPECT_EQ(child<QComboBox>(d, "Resolution")->count(), 4) << "MPEG-4 video: four sizes";
         },
         [](QDialog* d) {
             child<QRadioButton>(d, "Manual")->setChecked(true);
             // Index 6 must reach the camera as 1024, which the next function checks.
             child<QComboBox>(d, "Bitrate")->setCurrentIndex(6);
         },
         [](const QJsonObject& s) { return s["video"].toObject()["bitrate"].toInt() == 1024; }, false},
        {"ImageItem", "image", [](int v) -> QDialog* { return waitDialog<DlgConfigImage>(v); },
         [](QDialog* d, const QJsonObject& s) {
             EXPECT_EQ(child<QSlider>(d, "Brightness")->value(), s["color"].toObject()["brightness"].toInt());
         },
         [](QDialog* d) { child<QSlider>(d, "Brightness")->setValue(77); },
         [](const QJsonObject& s) { return s["color"].toObject()["brightness"].toInt() == 77; }, false},
        {"NetworkItem", "network", [](int v) -> QDialog* { return waitDialog<DlgConfigNetwork>(v); },
         [](QDialog* d, const QJsonObject& s) {
             // Two different values: the label shows the address the camera reports as current,
             // the edit field the one stored in its network settings.
             EXPECT_EQ(child<QLabel>(d, "CameraIp")->text(), s["current_ip"].toString());
             EXPECT_EQ(child<QLineEdit>(d, "IP")->text(), s["net"].toObject()["ip"].toString());
         },
         [](QDialog* d) { child<QLineEdit>(d, "DNS1")->setText(QStringLiteral("127.0.5.53")); },
         [](const QJsonObject& s) { return s["net"].toObject()["dns1"].toString() == "127.0.5.53"; }, true},
        {"MotionItem", "motion", [](int v) -> QDialog* { return waitDialog<DlgConfigMD>(v); },
         [](QDialog* d, const QJsonObject& s) {
             const auto sens = s["md"].toObject()["sens"].toArray();
             // Only the first of the three numbers is looked at: 50 is index 0, 15 is index 2, and
             // anything else is index 1, the same fallback to the middle level as in
             // sensitivityOf.
             const int want = sens[0].toInt() == 50 ? 0 : sens[0].toInt() == 15 ? 2 : 1;
             EXPECT_EQ(child<QComboBox>(d, "Sensitivity")->currentIndex(), want);
         },
         [](QDialog* d) {
             child<QComboBox>(d, "Sensitivity")->setCurrentIndex(2);
             child<QAbstractButton>(d, "InvokeDo")->setChecked(true);
         },
         [](const QJsonObject& s) {
             const QJsonObject md = s["md"].toObject();
             // Index 2 stands for 15,10,7. The notify address is not typed by the test: the dialog
             // must put in the client's own address, the first of the block.
             return md["sens"].toArray() == QJsonArray{15, 10, 7} && md["invoke_do"].toInt() == 1 &&
                    md["notify_ip"].toString() == QString::fromStdString(addresses_->at(0));
         },
         false},
        {"DidoItem", "DIDO", [](int v) -> QDialog* { return waitDialog<DlgConfigDido>(v); },
         [](QDialog* d, const QJsonObject& s) {
             EXPECT_EQ(child<QComboBox>(d, "DoType")->currentIndex(), s["di"].toObject()["output_type"].toInt());
         },
         [](QDialog* d) { child<QComboBox>(d, "DoType")->setCurrentIndex(1); },
         [](const QJsonObject& s) { return s["di"].toObject()["output_type"].toInt() == 1; }, false},
    };
    const int v = kPtzView;
    ASSERT_TRUE(select(v));
    for (const DialogCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cancel: the query goes out, nothing else.
        menu(v, c.menuId);
        QDialog* d = c.wait(v);
        ASSERT_NE(d, nullptr) << "no dialog from the reply";
        // The query that opened the dialog has to be answered before the commands are counted;
        // counted later, it would look like something Cancel had sent.
        ASSERT_TRUE(idle(v));
        int before = commands(v);
        click(d, "Cancel");
        // Nothing can be waited for when nothing should happen, so a stray command gets 300 ms to
        // arrive.
        pumpFor(300);
        EXPECT_EQ(commands(v), before) << "Cancel sent something";

        // Unchanged Apply: nothing (the network dialog sends all the same).
        menu(v, c.menuId);
        d = c.wait(v);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(idle(v));
        // Read while the dialog is open and the camera idle, so the widgets are compared with the
        // values the reply was made from.
        const QJsonObject s = state(v)["state"].toObject();
        c.checkFilled(d, s);
        before = commands(v);
        click(d, "Apply");
        if (c.sendsUnchanged)
            EXPECT_TRUE(pumpUntil([&] { return commands(v) == before + 1; }, 5000));
        else {
            pumpFor(300);
            EXPECT_EQ(commands(v), before) << "an unchanged Apply sent something";
        }
        ASSERT_TRUE(idle(v));

        // A change reaches the camera.
        menu(v, c.menuId);
        d = c.wait(v);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(idle(v));
        // The dialog was opened a third time, so the change is made on values fresh from the
        // camera and not on the dialog applied before.
        c.change(d);
        click(d, "Apply");
        EXPECT_TRUE(stateBecomes(v, c.changed)) << "the camera did not take the change";
        ASSERT_TRUE(idle(v));
    }
}

TEST_F(ControlWindow, CameraInfoFtpAndEmailFromTheirReplies)
{
    const int v = kFixedView;
    ASSERT_TRUE(select(v));
    menu(v, "InfoItem");
    auto* info = waitDialog<DlgServerInfo>(v);
    ASSERT_NE(info, nullptr);
    // The id is the one given to this camera on its command line in the set-up.
    EXPECT_EQ(child<QLabel>(info, "CameraId")->text(), QStringLiteral("CAM-DOOR"));
    EXPECT_EQ(child<QLabel>(info, "HardwareVersion")->text(), state(v)["state"].toObject()["hw_version"].toString());
    click(info, "Close");
    ASSERT_TRUE(idle(v));

    menu(v, "MotionItem");
    auto* md = waitDialog<DlgConfigMD>(v);
    ASSERT_NE(md, nullptr);
    ASSERT_TRUE(idle(v));
    click(md, "FtpSetting");
    // The sub-dialog is reached through its owner. idle() afterwards waits for its query, so the
    // reply cannot overwrite the texts entered next.
    ASSERT_TRUE(pumpUntil([&] { return md->ftpDialog() != nullptr; }, 2000));
    ASSERT_TRUE(idle(v));
    child<QLineEdit>(md->ftpDialog(), "Server")->setText(QStringLiteral("ftp.example"));
    child<QLineEdit>(md->ftpDialog(), "Password")->setText(QStringLiteral("s3cret"));
    click(md->ftpDialog(), "Apply");
    EXPECT_TRUE(stateBecomes(v, [](const QJsonObject& s) {
        return s["ftp"].toObject()["server"].toString() == "ftp.example" &&
               s["ftp"].toObject()["password"].toString() == "s3cret";
    }));
    ASSERT_TRUE(idle(v));
    click(md, "FtpSetting");  // opened again: filled from the camera
    // Waits for the text and not just for the dialog, because the fields are filled only once the
    // reply is in. The pointer is read again on each round as it may be null at first.
    ASSERT_TRUE(pumpUntil([&] {
        return md->ftpDialog() && child<QLineEdit>(md->ftpDialog(), "Server")->text() == "ftp.example";
    }, 5000));
    click(md->ftpDialog(), "Cancel");
    ASSERT_TRUE(idle(v));
    click(md, "EmailSetting");
    ASSERT_TRUE(pumpUntil([&] { return md->smtpDialog() != nullptr; }, 2000));
    ASSERT_TRUE(idle(v));
    child<QLineEdit>(md->smtpDialog(), "Subject")->setText(QStringLiteral("Motion"));
    click(md->smtpDialog(), "Apply");
    EXPECT_TRUE(stateBecomes(v, [](const QJsonObject& s) { return s["smtp"].toObject()["subject"].toString() == "Motion"; }));
    // The FTP and mail settings went out through their own dialogs, so leaving the motion dialog
    // by Cancel does not take them back.
    click(md, "Cancel");
}

TEST_F(ControlWindow, PtzControlsReachTheCamera)
{
    const int v = kPtzView;
    ASSERT_TRUE(select(v));
    auto* side = win_->main().panel()->findChild<SidePanelControl*>();
    ASSERT_NE(side, nullptr);
    PtzPanels* panels = side->panels();
    auto* list = win_->main().panel()->findChild<QComboBox*>(QStringLiteral("PtzList"));
    ASSERT_TRUE(panels->isVisible());
    // Optional: only with the variable set is a picture of the window written. The half second
    // gives the panels time to paint, and the result is not checked.
    if (const QString out = qEnvironmentVariable("ORV_SCREENSHOT_DIR"); !out.isEmpty()) {
        pumpFor(500);
        QDir().mkpath(out);
        win_->main().grab().save(out + QStringLiteral("/main-window-ptz.png"));
    }
    struct Case {
        int panel;
        const char* button;
        const char* want;
    };
    // Index 2 of the speed list is what puts the 3 into Turn(7,3) below.
    child<QComboBox>(panels->panel(0), "SpeedList")->setCurrentIndex(2);  // "High"
    // The order matters for the state checked after the loop: Stop follows the start of path C, so
    // no cruise is left running, and auto pan is started last and stays on.
    const Case cases[] = {
        {0, "UpLeftButton", "QD7210.Set.PTZ.Turn(7,3)"},
        {0, "ZoomInButton", "QD7210.Set.PTZ.Zoom(1)"},
        {1, "Preset4", "QD7210.Set.PTZ.Preset(0,4,)"},
        {2, "C", "QD7210.Set.PTZ.Cruise(1,1,3,,,,,,,,,,,,,,,,)"},
        {2, "Stop", "QD7210.Set.PTZ.Cruise(0,,,,,,,,,,,,,,,,,,)"},
        {3, "StartButton", "QD7210.Set.PTZ.AutoPan(1,1)"},
    };
    for (const Case& c : cases) {
        list->setCurrentIndex(c.panel);  // the side panel's list picks the panel
        EXPECT_TRUE(panels->panel(c.panel)->isVisible());
        // Switching panels may itself send something, so the camera must be idle before the click;
        // otherwise the last command might not be the button's.
        ASSERT_TRUE(idle(v));
        click(panels->panel(c.panel), c.button);
        EXPECT_TRUE(pumpUntil([&] { return lastCommand(v) == c.want; }, 5000)) << c.want << " got "
                                                                                << lastCommand(v).toStdString();
    }
    const QJsonObject ptz = state(v)["state"].toObject()["ptz"].toObject();
    EXPECT_EQ(ptz["autopan"].toInt(), 1);
    EXPECT_EQ(ptz["cruise_running"].toInt(), 0);

    // Preset..: name preset 2 after moving; Cruise..: path A with an empty third step.
    ASSERT_TRUE(idle(v));
    menu(v, "PresetItem");
    auto* preset = waitDialog<DlgConfigPreset>(v);
    ASSERT_NE(preset, nullptr);
    ASSERT_TRUE(idle(v));
    // Replaces the question box by a fixed Yes. A real modal box would wait for a user and hold up
    // the test.
    preset->ask = [](const QString&) { return QMessageBox::Yes; };
    // The list counts from 0, so index 1 is preset 2, which the camera keeps at presets[1].
    child<QComboBox>(preset, "PresetList")->setCurrentIndex(1);
    child<QLineEdit>(preset, "Name")->setText(QStringLiteral("Gate"));
    click(preset, "Accept");
    EXPECT_TRUE(stateBecomes(v, [](const QJsonObject& s) {
        return s["ptz"].toObject()["presets"].toArray()[1].toObject()["name"].toString() == "Gate";
    }));
    click(preset, "Close");
    ASSERT_TRUE(idle(v));

    menu(v, "CruiseItem");
    auto* cruise = waitDialog<DlgConfigCruise>(v);
    ASSERT_NE(cruise, nullptr) << "Cruise.. opens the cruise dialog";
    EXPECT_TRUE(pumpUntil([&] { return lastCommand(v) == "QD7210.Query.PTZ.Cruise(1,1)"; }, 5000));
    ASSERT_TRUE(idle(v));
    cruise->ask = [](const QString&) { return QMessageBox::Yes; };
    child<QComboBox>(cruise, "DurationList")->setCurrentIndex(9);  // 10 s
    // Entry 0 of a step list means no step, so the index equals the preset number. Index 2
    // therefore shows the name "Gate" saved a moment ago.
    cruise->stepList(0)->setCurrentIndex(2);
    EXPECT_EQ(cruise->stepName(0), QStringLiteral("Gate"));
    cruise->stepList(1)->setCurrentIndex(5);
    cruise->stepList(3)->setCurrentIndex(7);  // after the empty third step
    click(cruise, "Accept");
    EXPECT_TRUE(stateBecomes(v, [](const QJsonObject& s) {
        const QJsonObject a = s["ptz"].toObject()["cruises"].toArray()[0].toObject();
        return a["dwell"].toString() == "10" && a["steps"].toArray()[0].toInt() == 2 &&
               a["steps"].toArray()[1].toInt() == 5 && a["steps"].toArray()[2].toInt() == 0 &&
               a["steps"].toArray()[3].toInt() == 7;
    }));
    // Dwell 10, path 1, count 2, then the steps 2,5,0,7 and twelve zeros. The count ends at the
    // empty third step, although the fourth is sent and stored.
    EXPECT_EQ(lastCommand(v), QStringLiteral("QD7210.Set.PTZ.Cruise(2,10,1,2,2,5,0,7,0,0,0,0,0,0,0,0,0,0,0,0)"));
    click(cruise, "Cancel");
}

TEST_F(ControlWindow, ModelRulesOfSidePanelAndMenu)
{
    auto* panel = win_->main().panel();
    auto* side = panel->findChild<SidePanelControl*>();
    ASSERT_NE(side, nullptr);
    struct Case {
        int view;
        const char* model;
        bool ptz, buttons;
    };
    // The model decides alone: the PTZ list, panels and menu entries belong to the 7230, the
    // output and talk buttons to the 7250, and the 7210 has neither.
    for (const Case& c : {Case{kFixedView, "7210", false, false}, Case{kTalkView, "7250", false, true},
                          Case{kPtzView, "7230", true, false}}) {
        ASSERT_TRUE(select(c.view));
        EXPECT_EQ(win_->view(c.view)->model(), QString::fromLatin1(c.model));
        EXPECT_EQ(panel->findChild<QComboBox*>(QStringLiteral("PtzList"))->isVisible(), c.ptz) << c.model;
        EXPECT_EQ(side->panels()->isVisible(), c.ptz) << c.model;
        EXPECT_EQ(panel->findChild<QPushButton*>(QStringLiteral("OutputButton"))->isVisible(), c.buttons) << c.model;
        EXPECT_EQ(panel->findChild<QPushButton*>(QStringLiteral("TalkButton"))->isVisible(), c.buttons) << c.model;
        QMenu* m = win_->view(c.view)->cameraMenu();
        EXPECT_EQ(m->findChild<QAction*>(QStringLiteral("PresetItem"))->isEnabled(), c.ptz) << c.model;
        EXPECT_EQ(m->findChild<QAction*>(QStringLiteral("CruiseItem"))->isEnabled(), c.ptz) << c.model;
    }
    // The statistics show what arrives.
    const QRegularExpression received(QStringLiteral("[1-9]\\d* kbps  [1-9]\\d* fps$"));
    EXPECT_TRUE(pumpUntil([&] { return received.match(win_->view(kFixedView)->title()).hasMatch(); }, 5000))
        << win_->view(kFixedView)->title().toStdString();

    // Trigger DO from the side panel of the 7250.
    ASSERT_TRUE(select(kTalkView));
    // The count is compared with its earlier value and not with 1, as the camera keeps it for the
    // life of the suite.
    const int before = state(kTalkView)["state"].toObject()["do_count"].toInt();
    click(panel, "OutputButton");
    EXPECT_TRUE(stateBecomes(kTalkView, [before](const QJsonObject& s) { return s["do_count"].toInt() == before + 1; }));
}

// The power of the frequency hz in 8000 Hz samples (Goertzel), summed over 50 ms blocks.
double tonePower(const std::vector<int16_t>& pcm, double hz)
{
    // 400 samples are 50 ms, in which the six test frequencies make whole numbers of cycles: 440
    // Hz makes 22, 660 Hz 33, 2400 Hz 120. A tone therefore hardly leaks into the result for
    // another one. A changed tone should stay a multiple of 20 Hz.
    constexpr size_t kBlock = 400;
    // For 1000 Hz the angle per sample is a quarter of pi, so coeff is about 1.414.
    const double coeff = 2 * std::cos(2 * M_PI * hz / 8000);
    double total = 0;
    // A last block shorter than 400 samples is left out. The 8000 samples of the sound test make
    // exactly 20 blocks.
    for (size_t b = 0; b + kBlock <= pcm.size(); b += kBlock) {
        // Starting each block from zero makes the sum independent of the phase and of the moment
        // the tone changes.
        double q1 = 0, q2 = 0;
        for (size_t i = b; i < b + kBlock; ++i) {
            const double q0 = coeff * q1 - q2 + pcm[i];
            q2 = q1;
            q1 = q0;
        }
        // The squared magnitude for this block. It is not scaled to a physical unit, so the
        // results serve only for comparing frequencies over the same samples.
        total += q1 * q1 + q2 * q2 - coeff * q1 * q2;
    }
    return total;
}

// n bytes of 16-bit samples from byte from of a growing file; empty until it holds them.
std::vector<int16_t> samplesAt(const fs::path& file, size_t from, size_t n)
{
    // Opened anew on each call, so what the player has appended since the last poll is seen.
    std::ifstream f(file, std::ios::binary);
    std::vector<int16_t> pcm(n / 2);
    // A file that is still too short makes the read fail, and the empty result tells the caller to
    // poll again; a partial read is never returned. The bytes are taken in the machine's own
    // order, and n must be even.
    if (!f.seekg(static_cast<std::streamoff>(from)) || !f.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(n)))
        return {};
    return pcm;
}

// What the sound output plays is the selected camera's tone, and no other camera's.
TEST_F(ControlWindow, SoundFollowsTheSelectedView)
{
    // The audio written ahead before a selection plays out within 2 s (the player's high mark);
    // the second after that is the new view's.
    constexpr size_t kSettleBytes = orv::media::AudioPlayer::kHighMark, kMeasureBytes = 16000;
    // Neighbours in this list differ, so each step is a real change of view, and the last one
    // returns to a view heard before.
    for (int v : {kTalkView, kFixedView, kPtzView, kTalkView}) {
        SCOPED_TRACE("view " + std::to_string(v));
        ASSERT_TRUE(select(v));
        ASSERT_TRUE(win_->live().player()->soundIsOn());
        // Measured from the file's length after the selection. The bytes skipped are those that
        // may still belong to the view before.
        const size_t from = fs::file_size(heardFile()) + kSettleBytes;
        std::vector<int16_t> pcm;
        // The samples are assigned inside the condition, so pcm holds the full second once the
        // wait succeeds.
        ASSERT_TRUE(pumpUntil([&] { return !(pcm = samplesAt(heardFile(), from, kMeasureBytes)).empty(); }, 30000))
            << "the sound output does not play";
        double energy = 0;
        for (int16_t x : pcm) energy += double(x) * x;
        // Checks the root mean square first, so that silence is reported as such and not as a
        // wrong tone.
        EXPECT_GT(std::sqrt(energy / double(pcm.size())), 1000.0) << "silence";
        double power[3];
        // A camera plays its two frequencies for half a second each, so both are added; one alone
        // would depend on where the measured second begins.
        for (int c : {kFixedView, kTalkView, kPtzView})
            power[c] = tonePower(pcm, kTones[c]) + tonePower(pcm, kTones[c] * 1.5);
        for (int c : {kFixedView, kTalkView, kPtzView}) {
            if (c != v) {
                // Ten times the power is about 3.2 times the amplitude. The wanted tone must stand
                // out this far from both others; exact zeros cannot be expected.
                EXPECT_GT(power[v], 10 * power[c]) << "the tone of view " << c << " is heard as well";
            }
        }
    }
}

TEST_F(ControlWindow, ClosedSessionClosesItsDialogWithoutSending)
{
    const int v = kFixedView;
    ASSERT_TRUE(select(v));
    menu(v, "ImageItem");
    auto* d = waitDialog<DlgConfigImage>(v);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(idle(v));
    // Becomes null when the dialog is deleted, so the wait below can tell a deleted dialog from a
    // hidden one without touching freed memory.
    QPointer<DlgConfigImage> guard(d);
    // Changed but not applied: closing the session must drop this value, not send it.
    child<QSlider>(d, "Contrast")->setValue(3);
    const int before = commands(v);
    ASSERT_TRUE(win_->live().player()->soundIsOn());
    win_->view(v)->closeSession();
    // Either end is accepted, deleted or merely hidden.
    EXPECT_TRUE(pumpUntil([&] { return !guard || !guard->isVisible(); }, 2000));
    EXPECT_FALSE(win_->live().player()->soundIsOn()) << "the heard view closed: its sound stops";
    pumpFor(300);
    // The camera itself still runs and answers its control channel, so it can be asked after the
    // session is gone.
    EXPECT_EQ(commands(v), before);
    EXPECT_NE(state(v)["state"].toObject()["color"].toObject()["contrast"].toInt(), 3);
    // Back on: Refresh connects the view again for the tests that follow.
    win_->main().panel()->connectOne(win_->view(v)->tableIndex() < 0 ? 0 : win_->view(v)->tableIndex());
    // A call handle other than 0 shows that the view has a call again. Without this wait the next
    // test could select a view that is not yet connected.
    EXPECT_TRUE(pumpUntil([&] { return win_->view(v)->callHandle() != 0; }, 20000));
}

}  // namespace
