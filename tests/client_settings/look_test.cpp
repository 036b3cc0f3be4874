// Every camera dialog and panel is legible on the client's skin: the text of each label, check
// box, radio button and button stands out from what it is drawn on. With ORV_SCREENSHOT_DIR set,
// a picture of each is written there (docs/screenshots is made this way).
#include "settings_fixture.h"

#include "client/camera/ptz/dlg_ptz_config.h"
#include "client/camera/ptz/ptz_panels.h"
#include "client/camera/settings/dlg_config_device.h"
#include "client/camera/settings/dlg_config_dido.h"
#include "client/camera/settings/dlg_config_image.h"
#include "client/camera/settings/dlg_config_md.h"
#include "client/camera/settings/dlg_config_network.h"
#include "client/camera/settings/dlg_info.h"
#include "client/camera/view/dlg_input.h"
#include "client/shell/skin.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

#include <cmath>
#include <memory>

using namespace orv;
using namespace orv::client;
using namespace settings_test;

namespace {

// WCAG relative luminance and contrast ratio.
double luminance(const QColor& c)
{
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}
double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour a widget's text is drawn on: the picture of the widget where no text is, sampled at
// its corners (inside a border of 2 pixels).
QColor groundOf(QWidget* w)
{
    const QImage img = w->grab().toImage();
    if (img.width() < 6 || img.height() < 6) return {};
    return img.pixelColor(2, 2);
}

}  // namespace

TEST_F(DialogTest, EveryDialogIsLegibleOnTheSkin)
{
    QTemporaryDir tmp;
    const std::string ini = tmp.filePath("g.ini").toStdString();
    camera::MdParams md;
    md.areas[0] = {1, 20, 30, 120, 100};
    camera::PresetNames names;
    names.names[0] = "Gate";
    names.names[1] = "Yard";
    auto info = camera::parseInfoReply(camera::readReply("QD7210.Reply.Query.INFO(1,1.0.0,1,0,QD_7230_V2,CAMSIM1014,)"));
    SystemFacts facts{"Linux 6.1.0-13-amd64", 6, 1, 4ull << 30, 2900, 24, 1280, 1024};
    QImage picture(352, 288, QImage::Format_RGB32);
    picture.fill(QColor(40, 90, 60));
    // The view's picture as its recorder hands it over: a BMP file.
    const QString shotPath = tmp.filePath(QStringLiteral("mdshot.bmp"));
    picture.save(shotPath, "BMP");
    const AreaShotRequest areaShot = [shotPath](AreaShotDone done) {
        done(shotPath, {});
        return true;
    };

    std::vector<std::pair<QString, QWidget*>> shots = {
        {"device", make<DlgConfigDevice>(camera::VideoParams{4, 1, 512, 10, 10, 75}, 96, ini, cam.link())},
        {"image", make<DlgConfigImage>(camera::ColorParams{50, 50, 50, 50, 0, 1, 0, 0, 0}, "7230", cam.link())},
        {"network", make<DlgConfigNetwork>(camera::NetParams{"0", "127.0.0.14", "255.0.0.0", "127.0.0.1",
                                                             "127.0.0.1", "", "", "", "127.0.0.14"},
                                           cam.link())},
        {"motion", make<DlgConfigMD>(md, "127.0.0.1", "2001", areaShot, cam.link())},
        {"motion-area", make<DlgConfigMDArea>(0, md.areas[0], areaShot)},
        {"ftp", make<DlgConfigFtp>(cam.link())},
        {"email", make<DlgConfigSmtp>(cam.link())},
        {"dido", make<DlgConfigDido>(camera::DiParams{1, 0, "", "", 1, 1, 0, 1, 0}, cam.link())},
        {"camera-info", make<DlgServerInfo>(*info)},
        {"bandwidth", make<DlgBandwidthDetect>("1014", "127.0.0.14", [] { return uint64_t{0}; })},
        {"system-check", make<DlgSystemInfo>(facts)},
        {"about", make<DlgAbout>()},
        {"preset-setting", make<DlgConfigPreset>(names, cam.link())},
        {"cruise-setting", make<DlgConfigCruise>(names, cam.link())},
        {"password", make<CDlgInputPwd>()},
        {"dtmf", make<DlgInputDTMF>()},
    };
    auto* panels = make<PtzPanels>([](const std::string&) {});
    for (int i = 0; i < 4; ++i) shots.emplace_back(QStringLiteral("ptz-panel-%1").arg(i), panels->panel(i));

    // As in the program: the dialogs belong to the main window, which carries the skin's style.
    auto skinned = std::make_unique<QWidget>();
    skinned->setStyleSheet(skin::styleSheet());
    for (auto& [name, w] : shots)
        if (!w->parentWidget()) w->setParent(skinned.get(), w->windowFlags());

    const QString outDir = qEnvironmentVariable("ORV_SCREENSHOT_DIR");
    for (auto& [name, w] : shots) {
        SCOPED_TRACE(name.toStdString());
        if (auto* p = w->parentWidget(); p == panels) {
            panels->showPanel(panels->children().indexOf(w));
            panels->show();
        } else {
            w->show();
        }
        w->adjustSize();
        QCoreApplication::processEvents();
        const QColor ground = groundOf(w);
        ASSERT_TRUE(ground.isValid());
        for (QWidget* t : w->findChildren<QWidget*>()) {
            if (!t->isVisible() || !t->isEnabled()) continue;
            if (!qobject_cast<QLabel*>(t) && !qobject_cast<QAbstractButton*>(t)) continue;
            if (auto* l = qobject_cast<QLabel*>(t); l && l->text().isEmpty()) continue;
            // Buttons draw on their own face; everything else on the dialog.
            const QColor under = qobject_cast<QPushButton*>(t) ? groundOf(t) : ground;
            const QColor text = t->palette().color(QPalette::WindowText);
            const QColor buttonText = t->palette().color(QPalette::ButtonText);
            const QColor fg = qobject_cast<QPushButton*>(t) ? buttonText : text;
            EXPECT_GE(contrast(fg, under), 4.5) << t->objectName().toStdString() << " " << fg.name().toStdString()
                                                << " on " << under.name().toStdString();
        }
        if (!outDir.isEmpty()) {
            QDir().mkpath(outDir);
            EXPECT_TRUE(w->grab().save(outDir + QStringLiteral("/") + name + QStringLiteral(".png")));
        }
    }
}
