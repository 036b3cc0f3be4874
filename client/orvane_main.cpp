// orvane: the desktop client for SIP network cameras.
#include "client/camera/live/live_services.h"
#include "client/camera/live/live_video.h"
#include "client/camera/settings/camera_control.h"
#include "client/camera/settings/dlg_info.h"
#include "client/camera/recorder/view_recorders.h"
#include "client/player/dlg_open_file.h"
#include "client/camera/view/dlg_camera.h"
#include "client/lanscan/auto_scan.h"
#include "client/lanscan/dlg_scan.h"
#include "client/shell/app_dirs.h"
#include "client/shell/client_app.h"
#include "client/camera/core/services.h"
#include "client/shell/settings/general_config.h"

#include <QApplication>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

#ifndef ORV_INSTALL_DATADIR
#define ORV_INSTALL_DATADIR "/usr/local/share/orvane"
#endif

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: orvane [-C DIR] [--loopback] [--group NAME] [--no-tray]\n"
                 "  -C DIR       run in DIR (settings, camera book, language file, sounds and\n"
                 "               recordings are relative to it); without it the settings and the\n"
                 "               camera book are in ~/.config/orvane/\n"
                 "  --loopback   also offer the loopback interface (demo and tests without a LAN)\n"
                 "  --group NAME load and connect this group of the camera book at start\n"
                 "  --no-tray    no tray icon\n");
}

// The interface the main window chose; the scan goes out on it (its broadcast address, bound to
// it). The window tells it once it has chosen; the scan asks from its own thread.
class ChosenInterface {
public:
    void set(const orv::NetInterface& nic)
    {
        std::lock_guard<std::mutex> g(mu_);
        description_ = nic.description;
    }
    std::optional<lanscan::ScanAddress> scanAddress() const
    {
        std::string description;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!description_) return std::nullopt;
            description = *description_;
        }
        return lanscan::scanAddressFor(description);
    }

private:
    mutable std::mutex mu_;
    std::optional<std::string> description_;
};

}  // namespace

int main(int argc, char** argv)
{
    orv::client::ClientApp::Options opts;
    const char* workDir = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-C" && i + 1 < argc) {
            workDir = argv[++i];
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
    // Without -C: the desktop's places (see client/shell/app_dirs.h).
    const bool desktop = workDir == nullptr;
    std::string configDir;
    if (desktop) {
        configDir = orv::client::userConfigDir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
        if (configDir.empty() || !orv::client::makePrivateDir(configDir)) {
            std::fprintf(stderr, "orvane: no configuration folder (%s); using the current folder\n",
                         configDir.empty() ? "HOME is not set" : configDir.c_str());
        } else {
            workDir = configDir.c_str();
        }
    }
    if (workDir && ::chdir(workDir) != 0) {
        std::fprintf(stderr, "orvane: cannot use %s: %s\n", workDir, std::strerror(errno));
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orvane"));
    QApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    QApplication::setQuitOnLastWindowClosed(false);
    std::string ringSound;
    if (desktop) {
        const std::string dataDir = orv::client::installedDataDir(
            QCoreApplication::applicationDirPath().toStdString(), ORV_INSTALL_DATADIR);
        opts.main.langPath = orv::client::dataFile(orv::client::kLanguageFileName, dataDir);
        ringSound = orv::client::dataFile(orv::client::kRingSoundName, dataDir);
        const std::string videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation).toStdString();
        std::error_code ec;
        orv::client::applyDefaultRecordingPath(opts.main.configPath, videos, std::filesystem::current_path(ec).string());
    }
    std::fprintf(stderr, "orvane: working folder %s, language file %s\n",
                 std::filesystem::current_path().c_str(), opts.main.langPath.c_str());

    orv::client::LiveServices live;
    if (!ringSound.empty()) live.setRingSound(ringSound);
    const std::string recPath = orv::settings::GeneralConfig().getText(orv::settings::Key::RecordingPath);
    orv::client::ViewRecorders recorders(orv::client::recordingsFolder(recPath));
    recorders.repairInBackground();  // recordings a crash left without their index
    orv::client::LanAutoScanner scanner;
    ChosenInterface chosen;
    opts.main.interfaceChosen = [&chosen](const orv::NetInterface& nic) { chosen.set(nic); };
    scanner.setAddressSource([&chosen] { return chosen.scanAddress(); });
    auto phonebook = [&chosen](QWidget* parent) -> std::optional<QString> {
        orv::client::CameraBook book;
        orv::client::DlgScan dlg(book, chosen.scanAddress().value_or(lanscan::ScanAddress{}), parent);
        if (dlg.exec() != QDialog::Accepted) return std::nullopt;
        return dlg.chosenGroup();
    };
    const orv::client::ClientServices services = live.services(&recorders);
    opts.main.openFile = [recPath](QWidget* parent) {
        orv::client::DlgOpenFile dlg(orv::client::recordingsFolder(recPath), parent);
        dlg.exec();
    };
    opts.main.viewFactory = [services, &live, &recorders](int index, orv::client::DlgMain& main,
                                                            QWidget* parent) -> orv::client::CameraView* {
        using namespace orv::client;
        const std::string recPath =
            orv::settings::GeneralConfig().getText(orv::settings::Key::RecordingPath);
        auto* view = new DlgCamera(index, main.table(), services, recPath, parent);
        view->setPicturePath(livePictures(live.media(), live.player(), orv::settings::kGeneralConfigFile,
                                          [&recorders](int v) { return recorders.recorder(v); }));
        live.setView(index, view);
        attachCameraControl(*view, main, live.player());
        return view;
    };
    opts.main.openSystemInfo = [](QWidget* parent) {
        (new orv::client::DlgSystemInfo(orv::client::DlgSystemInfo::currentFacts(), parent))->open();
    };
    opts.main.openAbout = [](QWidget* parent) { (new orv::client::DlgAbout(parent))->open(); };
    return orv::client::ClientApp::run(std::move(opts), services, &scanner, phonebook);
}
