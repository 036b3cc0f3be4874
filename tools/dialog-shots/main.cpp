// dialog-shots OUTDIR: opens each dialog of the client shell as the main window opens it (a child
// of a window in the client's skin), with a scratch settings file and camera book, and saves a
// PNG of each into OUTDIR. Run it under Xvfb for the pictures in docs/screenshots:
//   xvfb-run -a build/.../tools/dialog-shots/dialog-shots docs/screenshots
#include "client/lanscan/dlg_scan.h"
#include "client/shell/dlg_camera_edit.h"
#include "client/shell/dlg_config_general.h"
#include "client/shell/dlg_config_sip.h"
#include "client/shell/dlg_scan_add_group.h"
#include "client/shell/lang/language_table.h"
#include "client/shell/settings/general_config.h"
#include "client/shell/skin.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

using namespace orv::client;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: dialog-shots OUTDIR\n");
        return 2;
    }
    const QString out = args[1];
    QDir().mkpath(out);
    QTemporaryDir scratch;
    const std::string dir = scratch.path().toStdString();
    orv::lang::languageTable().select(0, "/nonexistent/orvane_lang.BIN");  // the built-in English texts

    orv::settings::GeneralConfig cfg(dir + "/general_config.ini");
    cfg.setText(orv::settings::Key::RecordingPath, "/home/user/Videos/");
    cfg.setText(orv::settings::Key::Phone, "2001");
    cfg.setText(orv::settings::Key::SipClientPort, "5060");
    CameraBook book(dir + "/group_list");
    book.createGroup("Home");
    book.addCamera("Home", {{"1011", "192.168.1.21", "Door", "5060", "1", "1111", "0", "8080"}});
    book.addCamera("Home", {{"1012", "192.168.1.22", "Hall", "5060", "1", "2222", "0", "8080"}});

    QWidget host;  // stands for the main window: its style sheet reaches the dialogs
    host.setStyleSheet(skin::styleSheet());

    struct Shot {
        const char* file;
        std::function<std::unique_ptr<QDialog>()> make;
    };
    const Shot shots[] = {
        {"dlg-config-general.png", [&] {
             return std::make_unique<DlgConfigGeneral>(dir + "/general_config.ini",
                                                       std::vector<std::string>{"eth0", "wlan0", "lo"}, "eth0",
                                                       [](int) {}, &host);
         }},
        {"dlg-config-sip.png", [&] { return std::make_unique<DlgConfigSip>(dir + "/general_config.ini", &host); }},
        {"dlg-scan.png", [&] {
             auto d = std::make_unique<DlgScan>(book, lanscan::ScanAddress{}, &host);
             BookRecord r{{"1013", "192.168.1.23", "1013", "", "1", "", "", ""}};
             d->addScanRow(r);
             return d;
         }},
        {"dlg-add-camera.png", [&] { return std::make_unique<DlgAddCamera>(&host); }},
        {"dlg-scan-add-group.png", [&] { return std::make_unique<DlgScanAddGroup>(book, &host); }},
    };
    int failures = 0;
    for (const auto& s : shots) {
        std::unique_ptr<QDialog> d = s.make();
        d->show();
        QApplication::processEvents();
        const QString path = out + "/" + QString::fromLatin1(s.file);
        if (!d->grab().save(path)) {
            std::fprintf(stderr, "dialog-shots: cannot write %s\n", qPrintable(path));
            ++failures;
        } else {
            std::printf("%s\n", qPrintable(path));
        }
        d->hide();
    }
    return failures == 0 ? 0 : 1;
}
