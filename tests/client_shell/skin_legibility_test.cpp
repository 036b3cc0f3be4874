// Every dialog of the shell, shown in the client's skin (the main window's style sheet, which its
// dialogs inherit), has readable labels: enough contrast between the text and what is behind it,
// and room for the whole text.
#include "client/shell/dlg_camera_edit.h"
#include "client/shell/dlg_config_general.h"
#include "client/shell/dlg_config_sip.h"
#include "client/shell/dlg_scan_add_group.h"
#include "client/shell/skin.h"
#include "shell_fixture.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

using namespace orv::client;

namespace {

double luminance(QRgb c)
{
    auto lin = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
}

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of a piece of text as drawn: its background is the colour of the corner pixel, its
// text the pixel farthest from that in luminance.
double drawnContrast(const QImage& img)
{
    const QRgb bg = img.pixel(0, 0);
    double best = 1.0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) best = std::max(best, contrast(bg, img.pixel(x, y)));
    return best;
}

struct DialogCase {
    const char* name;
    std::function<std::unique_ptr<QDialog>(QWidget* host, const std::string& dir, CameraBook& book)> make;
};

}  // namespace

TEST(SkinLegibility, DialogTextsAreReadableInTheClientsSkin)
{
    shelltest::app();
    shelltest::TempDir dir;
    CameraBook book(dir.file("group_list"));
    book.createGroup("Home");
    const DialogCase cases[] = {
        {"DlgConfigGeneral", [](QWidget* h, const std::string& d, CameraBook&) -> std::unique_ptr<QDialog> {
             return std::make_unique<DlgConfigGeneral>(d + "/general_config.ini",
                                                       std::vector<std::string>{"eth0", "lo"}, "lo",
                                                       [](int) {}, h);
         }},
        {"DlgConfigSip", [](QWidget* h, const std::string& d, CameraBook&) -> std::unique_ptr<QDialog> {
             return std::make_unique<DlgConfigSip>(d + "/general_config.ini", h);
         }},
        {"DlgAddCamera", [](QWidget* h, const std::string&, CameraBook&) -> std::unique_ptr<QDialog> {
             return std::make_unique<DlgAddCamera>(h);
         }},
        {"DlgScanAddGroup", [](QWidget* h, const std::string&, CameraBook& b) -> std::unique_ptr<QDialog> {
             return std::make_unique<DlgScanAddGroup>(b, h);
         }},
    };
    QWidget host;
    host.setStyleSheet(skin::styleSheet());
    for (const auto& c : cases) {
        auto dlg = c.make(&host, dir.path(), book);
        dlg->show();
        QCoreApplication::processEvents();
        // The dialog as it is drawn on screen; each text is judged in its own rectangle of it.
        const QImage whole = dlg->grab().toImage();
        int texts = 0;
        for (QWidget* w : dlg->findChildren<QWidget*>()) {
            QString text;
            if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
            else if (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)) text = static_cast<QAbstractButton*>(w)->text();
            if (text.isEmpty() || !w->isVisible()) continue;
            ++texts;
            EXPECT_GE(w->width(), w->sizeHint().width()) << c.name << ": \"" << text.toStdString() << "\" is cut off";
            const QRect r(w->mapTo(dlg.get(), QPoint(0, 0)), w->size());
            const double k = drawnContrast(whole.copy(r));
            EXPECT_GE(k, 4.5) << c.name << ": \"" << text.toStdString() << "\" has contrast " << k;
        }
        EXPECT_GT(texts, 0) << c.name;
        // Typed text too: the first line edit, filled.
        if (auto* e = dlg->findChild<QLineEdit*>()) {
            e->setText(QStringLiteral("WWWW"));
            QImage img = dlg->grab().toImage().copy(QRect(e->mapTo(dlg.get(), QPoint(0, 0)), e->size()));
            // The edit's own background is inside its frame.
            const QRgb bg = img.pixel(img.width() - 4, img.height() / 2);
            double k = 1.0;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width() / 2; ++x) k = std::max(k, contrast(bg, img.pixel(x, y)));
            EXPECT_GE(k, 4.5) << c.name << ": typed text has contrast " << k;
        }
        dlg->hide();
    }
}
