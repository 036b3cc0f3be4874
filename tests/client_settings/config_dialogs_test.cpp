// The configuration dialogs: pre-filled from the reply, Apply sends the Set only when a value
// changed (the network dialog always), Cancel and a lost camera send nothing.
#include "settings_fixture.h"

#include "client/camera/settings/dlg_config_device.h"
#include "client/camera/settings/dlg_config_dido.h"
#include "client/camera/settings/dlg_config_image.h"
#include "client/camera/settings/dlg_config_md.h"
#include "client/camera/settings/dlg_config_network.h"
#include "client/shell/settings/general_config.h"

#include <QCheckBox>
#include <QMouseEvent>
#include <QLineEdit>
#include <QRadioButton>
#include <QSlider>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

using namespace orv;
using namespace orv::client;
using namespace settings_test;

namespace {
// The values stand in the order Set.video sends them: resolution code, mode, bitrate, frame rate,
// quality and a last number. The expected strings below depend on these values wherever a case
// leaves a control alone.
const camera::VideoParams kVideo{4, 1, 512, 10, 10, 75};
}

namespace {

// Runs the event loop until done() holds, so queued timers and callbacks get their turn. It
// returns false once more than ms milliseconds have passed without that.
bool pumpUntil(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    // The condition is tested before the clock, so a result brought by the last round of events
    // still counts even when that round ran past the limit.
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace

// Each case opens a fresh dialog on its own FakeCamera, works the controls as a user would, and
// compares the whole list of commands sent. All cases write to one ini file, which is how the last
// check sees what an earlier dialog stored.
TEST_F(DialogTest, DeviceDialogSendsWhatWasChosen)
{
    QTemporaryDir dir;
    const std::string ini = dir.filePath("general_config.ini").toStdString();
    struct Case {
        const char* what;
        bool lineSpeed;
        // Except for quality, these are positions in the combo boxes, not values: bitrate 4 is the
        // 512 entry. -1 leaves the control as the dialog filled it.
        int resolution, mode, bitrate, fps, quality, line;
        const char* want;  // "" when nothing goes out
    };
    const Case cases[] = {
        {"unchanged", false, -1, -1, -1, -1, -1, -1, ""},
        {"manual VGA CBR 512k 25 fps q20", false, 2, 1, 4, 25 - 3, 20, -1, "QD7210.Set.video(7,1,512,25,20,75)"},
        {"line speed Cable", true, -1, -1, -1, -1, -1, 2, "QD7210.Set.video(4,1,384,20,10,60)"},
        {"line speed 56k", true, -1, -1, -1, -1, -1, 0, "QD7210.Set.video(1,1,64,10,12,30)"},
    };
    for (const Case& c : cases) {
        FakeCamera camera;
        auto* d = make<DlgConfigDevice>(kVideo, 96, ini, camera.link());
        // The mode has to be picked before the other controls, because it decides which of them
        // are enabled.
        child<QRadioButton>(d, c.lineSpeed ? "LineSpeedMode" : "Manual")->setChecked(true);
        if (c.resolution >= 0) choose(d, "Resolution", c.resolution);
        if (c.mode >= 0) choose(d, "VideoMode", c.mode);
        if (c.bitrate >= 0) choose(d, "Bitrate", c.bitrate);
        if (c.fps >= 0) choose(d, "Framerate", c.fps);
        if (c.quality >= 0) child<QSlider>(d, "Quality")->setValue(c.quality);
        if (c.line >= 0) choose(d, "LineSpeed", c.line);
        EXPECT_EQ(child<QComboBox>(d, "LineSpeed")->isEnabled(), c.lineSpeed) << c.what;
        EXPECT_EQ(child<QComboBox>(d, "Bitrate")->isEnabled(), !c.lineSpeed) << c.what;
        click(d, "Apply");
        // An empty want becomes an empty list, not a list holding an empty string, so the
        // "unchanged" case really demands that nothing was sent.
        EXPECT_EQ(camera.sent, (*c.want ? std::vector<std::string>{c.want} : std::vector<std::string>{})) << c.what;
        settings::GeneralConfig cfg(ini);
        // The mode is expected in the ini file after each Apply, including the first case, where
        // the camera is sent nothing.
        EXPECT_EQ(cfg.getInt(settings::Key::DeviceManual), c.lineSpeed ? 0 : 1) << c.what;
        if (c.line >= 0) {
            EXPECT_EQ(cfg.getInt(settings::Key::DeviceLineSpeed), c.line) << c.what;
        }
    }
    // The stored mode comes back the next time.
    auto* again = make<DlgConfigDevice>(kVideo, 96, ini, cam.link());
    // This relies on the order of the cases: the last one applied line speed entry 0. A case added
    // after it that chooses otherwise would change what is expected here.
    EXPECT_TRUE(child<QRadioButton>(again, "LineSpeedMode")->isChecked());
    EXPECT_EQ(child<QComboBox>(again, "LineSpeed")->currentIndex(), 0);
}

TEST_F(DialogTest, DeviceResolutionListFollowsThePayloadType)
{
    QTemporaryDir dir;
    const std::string ini = dir.filePath("g.ini").toStdString();
    struct Case {
        // pt is the payload type and code the resolution the camera reported; count and index are
        // the length of the list and the entry selected. The same code can sit at different
        // places: 7 is entry 1 of 2 for type 34, but entry 2 of 4 for type 99.
        int pt, code, count, index;
    };
    for (const Case& c : {Case{34, 1, 2, 0}, Case{34, 7, 2, 1}, Case{96, 10, 4, 3}, Case{99, 7, 4, 2}, Case{0, 4, 0, -1}}) {
        camera::VideoParams v = kVideo;
        v.resolution = c.code;
        auto* d = make<DlgConfigDevice>(v, c.pt, ini, cam.link());
        auto* res = child<QComboBox>(d, "Resolution");
        EXPECT_EQ(res->count(), c.count) << c.pt;
        EXPECT_EQ(res->currentIndex(), c.index) << c.pt << " " << c.code;
    }
    // No video known: the list stays empty and an unchanged Apply still sends nothing.
    auto* d = make<DlgConfigDevice>(kVideo, 0, ini, cam.link());
    // With an empty list the current index is -1, so there is no chosen resolution to compare, and
    // that must not pass for a change.
    click(d, "Apply");
    EXPECT_TRUE(cam.sent.empty());
}

TEST_F(DialogTest, ImageDialogChangesAndReset)
{
    const camera::ColorParams reply{50, 40, 30, 20, 0, 1, 0, 0, 1};
    auto* same = make<DlgConfigImage>(reply, QStringLiteral("7230"), cam.link());
    EXPECT_EQ(child<QSlider>(same, "Contrast")->value(), 40);
    click(same, "Apply");
    EXPECT_TRUE(cam.sent.empty());

    auto* wb = make<DlgConfigImage>(reply, QStringLiteral("7230"), cam.link());
    // Entry 2 changes only the seventh value, from 0 to 2; the other eight must come back exactly
    // as the camera gave them.
    choose(wb, "AutoWhiteBalance", 2);
    click(wb, "Apply");
    ASSERT_EQ(cam.sent.size(), 1u);
    EXPECT_EQ(cam.sent[0], "QD7210.Set.color(50,40,30,20,0,1,2,0,1)");

    auto* reset = make<DlgConfigImage>(reply, QString(), cam.link());
    QString asked;
    // The ask hook stands in for a message box, which would block the test waiting for a click. It
    // answers No to a question with text; an empty question gets Yes, so the Reset would go out
    // and the count below would fail.
    reset->ask = [&](const QString& q) {
        asked = q;
        return asked.isEmpty() ? QMessageBox::Yes : QMessageBox::No;
    };
    click(reset, "Reset");  // answered No
    // The one command is still the white balance Set from above, since cam.sent is never cleared
    // in this test.
    EXPECT_EQ(cam.sent.size(), 1u);
    EXPECT_EQ(asked, QStringLiteral("Are you sure you want to reset image?"));
    reset->ask = [](const QString&) { return QMessageBox::Yes; };
    click(reset, "Reset");
    EXPECT_EQ(cam.sent.back(), "QD7210.Reset.color");

    // Models without automatic controls.
    for (const char* model : {"723X", "7231", "7232", "7230"}) {
        auto* d = make<DlgConfigImage>(reply, QString::fromLatin1(model), cam.link());
        const bool autoOn = std::string(model) == "7230";
        for (const char* name : {"AutoExposure", "AutoWhiteBalance", "Frequency"})
            EXPECT_EQ(child<QWidget>(d, name)->isEnabled(), autoOn) << model << " " << name;
        EXPECT_TRUE(child<QWidget>(d, "Rotation")->isEnabled());
    }
}

TEST_F(DialogTest, NetworkDialogModesAndEveryApply)
{
    // Nine values come in the reply but Set.net carries eight: the last one here, a second copy of
    // the camera's address, is not sent back.
    const camera::NetParams reply{"0", "10.0.0.5", "255.0.0.0", "10.0.0.1", "10.0.0.2", "", "", "", "10.0.0.5"};
    auto* d = make<DlgConfigNetwork>(reply, cam.link());
    EXPECT_EQ(child<QLabel>(d, "CameraIp")->text(), QStringLiteral("10.0.0.5"));
    struct Case {
        const char* mode;
        bool pppoe, address;
    };
    // FixedIP has to come last. It is mode 0, the mode of the reply, so the dialog is back to its
    // unchanged state when Apply is clicked after the loop.
    for (const Case& c : {Case{"DHCP", false, false}, Case{"PPPoE", true, false}, Case{"FixedIP", false, true}}) {
        child<QRadioButton>(d, c.mode)->setChecked(true);
        EXPECT_EQ(child<QWidget>(d, "Username")->isEnabled(), c.pppoe) << c.mode;
        EXPECT_EQ(child<QWidget>(d, "Password")->isEnabled(), c.pppoe) << c.mode;
        for (const char* f : {"IP", "Netmask", "Gateway", "DNS2"})
            EXPECT_EQ(child<QWidget>(d, f)->isEnabled(), c.address) << c.mode << " " << f;
        // DNS1 is the one address field that can be edited in all three modes.
        EXPECT_TRUE(child<QWidget>(d, "DNS1")->isEnabled());
    }
    EXPECT_EQ(child<QLineEdit>(d, "Password")->echoMode(), QLineEdit::Password);
    click(d, "Apply");  // unchanged: sent all the same
    EXPECT_EQ(cam.sent, std::vector<std::string>{"QD7210.Set.net(0,10.0.0.5,255.0.0.0,10.0.0.1,10.0.0.2,,,)"});

    // A comma cannot be typed into a field.
    auto* e = make<DlgConfigNetwork>(reply, cam.link());
    QLineEdit* user = child<QLineEdit>(e, "Username");
    // The validator is asked directly because QLineEdit::setText does not consult it. validate()
    // takes both arguments by non-const reference, so they must be variables. Commas separate the
    // values of a command, so one inside a name would shift all the values after it.
    int pos = 0;
    QString typed = QStringLiteral("a,b");
    EXPECT_EQ(user->validator()->validate(typed, pos), QValidator::Invalid);
}

TEST_F(DialogTest, CancelAndLostCameraSendNothing)
{
    const camera::ColorParams reply{50, 50, 50, 50, 0, 1, 0, 0, 0};
    auto* cancelled = make<DlgConfigImage>(reply, QString(), cam.link());
    // A real change is made first; without it Apply would send nothing either, and the test would
    // not show that Cancel drops the change.
    choose(cancelled, "Rotation", 1);
    click(cancelled, "Cancel");
    EXPECT_TRUE(cam.sent.empty());

    camera::NetParams dhcp;
    dhcp.mode = "1";
    // The network dialog sends on Apply even when nothing changed, so an empty list here can only
    // come from the camera being absent.
    auto* gone = make<DlgConfigNetwork>(dhcp, cam.link());
    // The dialog must be shown first, or the isVisible() check at the end would hold without the
    // dialog having closed itself.
    gone->show();
    cam.present = false;
    click(gone, "Apply");
    EXPECT_TRUE(cam.sent.empty());
    EXPECT_FALSE(gone->isVisible());

    // The camera is present again, so it is the call to cameraGone() alone that closes the next
    // dialog.
    cam.present = true;
    auto* told = make<DlgConfigImage>(reply, QString(), cam.link());
    told->show();
    told->cameraGone();
    EXPECT_FALSE(told->isVisible());
}

TEST_F(DialogTest, DidoComparesTheSixUserValues)
{
    // "x" and "y" go out as empty values in the Set below. If they were compared, an untouched
    // dialog would look changed and send a command.
    const camera::DiParams reply{1, 0, "x", "y", 1, 1, 0, 1, 0};
    auto* same = make<DlgConfigDido>(reply, cam.link());
    click(same, "Apply");
    EXPECT_TRUE(cam.sent.empty()) << "fields 3, 4 and 6 are not the user's";
    auto* d = make<DlgConfigDido>(reply, cam.link());
    choose(d, "DoType", 1);
    child<QCheckBox>(d, "SendEmail")->setChecked(true);
    click(d, "Apply");
    // Two of the nine values differ from the reply because of the user, the seventh and the ninth,
    // both from 0 to 1.
    EXPECT_EQ(cam.sent, std::vector<std::string>{"QD7210.Set.DI(1,0,,,1,1,1,1,1)"});
}

// Without the view's picture the area dialog still opens, on a plain background, and says why.
TEST_F(DialogTest, AreaDialogSaysWhenTheViewsPictureDoesNotCome)
{
    QTemporaryDir tmp;
    const QString notAPicture = tmp.filePath(QStringLiteral("mdshot.bmp"));
    QFile f(notAPicture);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file exists and starts like a BMP but has no usable header, so opening it works and only
    // decoding it fails.
    f.write("BM not a picture");
    f.close();
    struct Case {
        const char* name;
        // The request returns false when no picture can be asked for. Otherwise it returns true
        // and may later call done with a path, or with an empty path and the reason for the
        // failure.
        AreaShotRequest request;
        const char* says;
    };
    const Case cases[] = {
        {"no camera in the view", [](AreaShotDone) { return false; }, "the view shows no camera"},
        {"no answer", [](AreaShotDone) { return true; }, "none came in time"},
        {"the shot failed",
         [](AreaShotDone done) {
             // The zero timer makes the answer arrive from the event loop, after the request has
             // returned. done is captured by value because the parameter is gone by then.
             QTimer::singleShot(0, [done] { done({}, QStringLiteral("disk full")); });
             return true;
         },
         "disk full"},
        {"unreadable file",
         [notAPicture](AreaShotDone done) {
             QTimer::singleShot(0, [done, notAPicture] { done(notAPicture, {}); });
             return true;
         },
         "cannot be read"},
    };
    for (const Case& c : cases) {
        auto* d = make<DlgConfigMDArea>(0, camera::MdArea{1, 10, 10, 100, 100}, c.request, nullptr, 100);
        EXPECT_TRUE(pumpUntil([&] { return d->pictureStatus().contains(QString::fromLatin1(c.says)); }, 3000))
            << c.name << ": " << d->pictureStatus().toStdString();
        EXPECT_TRUE(d->pictureStatus().startsWith(QStringLiteral("No picture from the camera"))) << c.name;
        EXPECT_TRUE(d->picture()->picture().isNull()) << c.name;
        EXPECT_EQ(d->area().w, 100) << c.name << ": the area can still be set";
    }
}

TEST_F(DialogTest, MotionDialogAreasSensitivityAndSubDialogs)
{
    camera::MdParams reply;
    reply.sens = {50, 50, 15};
    reply.areas[0] = {1, 10, 10, 100, 100};
    reply.notifyIp = "127.0.0.9";  // the address of another client: not compared
    // The picture is deliberately not 320x240, so the size check further down proves that it was
    // scaled to the editor's surface.
    QImage picture(352, 288, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    QTemporaryDir tmp;
    const QString shotPath = tmp.filePath(QStringLiteral("mdshot.bmp"));
    picture.save(shotPath, "BMP");
    // The view's recorder answers later, on the GUI thread's queue.
    const AreaShotRequest areaShot = [shotPath](AreaShotDone done) {
        QTimer::singleShot(0, [done, shotPath] { done(shotPath, {}); });
        return true;
    };
    auto* same = make<DlgConfigMD>(reply, "127.0.0.1", "2001", areaShot, cam.link());
    EXPECT_EQ(child<QComboBox>(same, "Sensitivity")->currentIndex(), 0);
    click(same, "Apply");
    EXPECT_TRUE(cam.sent.empty());

    auto* d = make<DlgConfigMD>(reply, "127.0.0.1", "2001", areaShot, cam.link());
    choose(d, "Sensitivity", 1);
    // Area 1 is opened while the reply has only area 0 set, so the final command shows both the
    // kept area and the new one.
    d->openArea(1);
    DlgConfigMDArea* area = d->areaDialog();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->picture()->size(), QSize(320, 240));
    EXPECT_TRUE(area->picture()->picture().isNull()) << "plain until the picture comes";
    ASSERT_TRUE(pumpUntil([&] { return !area->picture()->picture().isNull(); }, 2000));
    EXPECT_EQ(area->picture()->picture().size(), QSize(320, 240));
    // A picture of one colour keeps that colour when scaled, so the centre pixel can be compared
    // exactly.
    EXPECT_EQ(area->picture()->picture().pixelColor(160, 120), QColor(Qt::darkGreen));
    EXPECT_EQ(area->pictureStatus(), QString());
    child<QRadioButton>(area, "Enable")->setChecked(true);
    // Drag from (200, 150) to (20, 30) on the picture.
    QWidget* surface = area->picture();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(200, 150), surface->mapToGlobal(QPointF(200, 150)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // The release lies above and to the left of the press, so the corners have to be put in order:
    // x = 20, y = 30, width 200 - 20 = 180, height 150 - 30 = 120.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(20, 30), surface->mapToGlobal(QPointF(20, 30)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(surface, &press);
    QApplication::sendEvent(surface, &release);
    // The area dialog's Apply only hands the rectangle to the motion dialog. It must come before
    // the second Apply, which sends the single command counted below.
    click(area, "Apply");
    click(d, "Apply");
    ASSERT_EQ(cam.sent.size(), 1u);
    EXPECT_EQ(cam.sent[0], "QD7210.Set.MD(20,20,10,5,1,10,10,100,100,1,20,30,180,120,0,0,0,0,0,127.0.0.1,2001,1,0,0,0)");

    // FTP and e-mail: the dialog opens, asks the camera, and the reply fills it.
    cam.sent.clear();
    auto* md = make<DlgConfigMD>(reply, "127.0.0.1", "2001", nullptr, cam.link());
    click(md, "FtpSetting");
    ASSERT_NE(md->ftpDialog(), nullptr);
    EXPECT_EQ(cam.sent, std::vector<std::string>{"QD7210.Query.ftp"});
    // Calling fill() plays the part of the camera's reply. It also sets the values that Apply
    // compares with, so the Apply that follows finds no difference.
    md->ftpDialog()->fill({"ftp.example", "bob", "pw"});
    EXPECT_EQ(child<QLineEdit>(md->ftpDialog(), "Password")->echoMode(), QLineEdit::Password);
    click(md->ftpDialog(), "Apply");
    // The one command counted is the query sent when the dialog opened.
    EXPECT_EQ(cam.sent.size(), 1u) << "unchanged FTP settings are not sent";
    click(md, "EmailSetting");
    ASSERT_NE(md->smtpDialog(), nullptr);
    md->smtpDialog()->fill({"mx", "u", "p", "a@b", "c@d", "", "", "Alarm", "Motion"});
    child<QLineEdit>(md->smtpDialog(), "To2")->setText(QStringLiteral("e@f"));
    click(md->smtpDialog(), "Apply");
    // Only the last command is looked at, since cam.sent still holds the FTP query. The new
    // recipient takes the sixth place, and the empty seventh keeps its comma so that the subject
    // stays eighth.
    EXPECT_EQ(cam.sent.back(), "QD7210.Set.smtp(mx,u,p,a@b,c@d,e@f,,Alarm,Motion)");
}
