// orvane: the desktop client for SIP network cameras.
#include "client/camera/live/live_services.h"
#include "client/camera/live/live_video.h"
#include "client/camera/recorder/view_recorders.h"
#include "client/player/dlg_open_file.h"
#include "client/camera/view/dlg_camera.h"
#include "client/lanscan/auto_scan.h"
#include "client/lanscan/dlg_scan.h"
#include "client/shell/client_app.h"
#include "client/shell/services.h"
#include "client/shell/settings/general_config.h"

#include <QApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: orvane [-C DIR] [--loopback] [--group NAME] [--no-tray]\n"
                 "  -C DIR       run in DIR (settings, camera book and recordings are relative to it)\n"
                 "  --loopback   also offer the loopback interface (demo and tests without a LAN)\n"
                 "  --group NAME load and connect this group of the camera book at start\n"
                 "  --no-tray    no tray icon\n");
}

}  // namespace

int main(int argc, char** argv)
{
    orv::client::ClientApp::Options opts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-C" && i + 1 < argc) {
            const char* dir = argv[++i];
            if (::chdir(dir) != 0) {
                std::fprintf(stderr, "orvane: cannot use %s: %s\n", dir, std::strerror(errno));
                return 1;
            }
        } else if (a == "--loopback") {
            opts.main.includeLoopback = true;
        } else if (a == "--group" && i + 1 < argc) {
            opts.main.startGroup = argv[++i];
        } else if (a == "--no-tray") {
            opts.main.trayIcon = false;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (a.rfind("-platform", 0) == 0 || a.rfind("-style", 0) == 0) {
            if (a.find('=') == std::string::npos) ++i;  // Qt's own options
        } else {
            usage();
            return 2;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orvane"));
    QApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    QApplication::setQuitOnLastWindowClosed(false);

    orv::client::LiveServices live;
    const std::string recPath = orv::settings::GeneralConfig().getText(orv::settings::Key::RecordingPath);
    orv::client::ViewRecorders recorders(recPath + "OrvaneRec/");
    recorders.repairInBackground();  // recordings a crash left without their index
    orv::client::LanAutoScanner scanner;
    auto phonebook = [](QWidget* parent) -> std::optional<QString> {
        orv::client::CameraBook book;
        orv::client::DlgScan dlg(book, {}, parent);
        if (dlg.exec() != QDialog::Accepted) return std::nullopt;
        return dlg.chosenGroup();
    };
    const orv::client::ClientServices services = live.services(&recorders);
    opts.main.openFile = [recPath](QWidget* parent) {
        orv::client::DlgOpenFile dlg(recPath + "OrvaneRec/", parent);
        dlg.exec();
    };
    opts.main.viewFactory = [services, &live, &recorders](int index, QWidget* parent) -> orv::client::CameraView* {
        const std::string recPath =
            orv::settings::GeneralConfig().getText(orv::settings::Key::RecordingPath);
        auto* view = new orv::client::DlgCamera(index, orv::client::DlgMain::instance()->table(), services,
                                                recPath, parent);
        view->setPicturePath(orv::client::LiveVideo::factory(live.media(), live.player(),
                                                             [&recorders](int v) { return recorders.recorder(v); }));
        live.setView(index, view);
        return view;
    };
    return orv::client::ClientApp::run(std::move(opts), services, &scanner, phonebook);
}
