// orvane: the desktop client for SIP network cameras.
#include "client/camera/live/live_services.h"
#include "client/camera/live/live_video.h"
#include "client/camera/settings/camera_control.h"
#include "client/camera/settings/dlg_info.h"
#include "client/camera/recorder/view_recorders.h"
#include "client/player/dlg_export.h"
#include "client/player/dlg_open_file.h"
#include "client/camera/view/dlg_camera.h"
#include "client/lanscan/auto_scan.h"
#include "client/lanscan/dlg_scan.h"
#include "client/shell/app_dirs.h"
#include "client/shell/client_app.h"
#include "client/camera/core/services.h"
#include "client/shell/command_line.h"
#include "client/shell/dlg_log.h"
#include "client/shell/notifier.h"
#include "client/shell/settings/general_config.h"
#include "media/media_log.h"
#include "orv_version.h"
#include "platform/netif.h"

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
// Applies only when the build does not define its own directory. main() passes it to
// installedDataDir() along with the folder the program runs from.
#define ORV_INSTALL_DATADIR "/usr/local/share/orvane"
#endif

namespace {

// The interface the main window chose; the scan goes out on it (its broadcast address, bound to
// it). The window tells it once it has chosen; the scan asks from its own thread.
class ChosenInterface {
public:
    // Only the description is kept; scanAddress() uses it as the system's interface name.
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
            // Copied so the lock is released before the system's interface list is walked, and
            // set() does not have to wait for that. The address is looked up afresh on each call,
            // so a changed IP address is picked up by the next scan.
            description = *description_;
        }
        return lanscan::scanAddressFor(description);
    }

private:
    mutable std::mutex mu_;
    // Empty until the window has chosen, which scanAddress() reports as no address.
    std::optional<std::string> description_;
};

}  // namespace

int main(int argc, char** argv)
{
    QStringList args;
    // The arguments are parsed before QApplication exists, so help, version and usage errors work
    // without a display.
    for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const orv::client::CommandLine cl = orv::client::parseCommandLine(args);
    switch (cl.action) {
    case orv::client::CommandLine::Action::Help:
    case orv::client::CommandLine::Action::Version:
        std::fputs(cl.text.c_str(), stdout);
        return 0;
    case orv::client::CommandLine::Action::Error:
        std::fputs(cl.text.c_str(), stderr);
        return orv::client::kExitUsage;
    case orv::client::CommandLine::Action::Run:
        break;
    }
    // Checked ahead of QApplication, because Qt aborts the process when it cannot start its
    // platform plugin. A platform given on the command line takes precedence over QT_QPA_PLATFORM.
    const std::string noDisplay = orv::client::missingDisplayMessage(
        cl.platform.empty() ? std::getenv("QT_QPA_PLATFORM") : cl.platform.c_str(), std::getenv("DISPLAY"),
        std::getenv("WAYLAND_DISPLAY"));
    if (!noDisplay.empty()) {
        std::fputs(noDisplay.c_str(), stderr);
        return orv::client::kExitNoDisplay;
    }
    if (cl.debug) {
        orv::client::enableDebugLog();
        orv::media::setMediaDebug(true);
    }
    orv::client::ClientApp::Options opts;
    opts.main.includeLoopback = cl.loopback;
    opts.main.startGroup = cl.group;
    opts.main.trayIcon = !cl.noTray;
    // Borrows the text held in `cl`; null means no folder was given.
    const char* workDir = cl.workDir ? cl.workDir->c_str() : nullptr;
    // Without -C: the desktop's places (see client/shell/app_dirs.h).
    const bool desktop = workDir == nullptr;
    std::vector<orv::client::OldFileMove> movedFiles;
    if (desktop) {
        if (const auto places = orv::client::startDesktopPlaces()) {
            // There is no log or window yet, so the outcome is kept in movedFiles and passed on
            // further down, once to the log step and once after QApplication is up.
            movedFiles = orv::client::moveOldFiles(*places);
            // Has to precede the next line, which reads the folder back through appPlaces().
            orv::client::setAppPlaces(*places);
            workDir = orv::client::appPlaces().configDir.c_str();
        } else {
            std::fprintf(stderr, "orvane: no configuration folder (HOME is not set or %s cannot be made); "
                                 "using the current folder\n",
                         orv::client::userConfigDir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")).c_str());
        }
    }
    // From here on relative file names resolve against this folder, so it precedes the opening of
    // the log and the settings. A null workDir leaves the current folder in place; a folder that
    // cannot be entered ends the program.
    if (workDir && ::chdir(workDir) != 0) {
        std::fprintf(stderr, "orvane: cannot use %s: %s\n", workDir, std::strerror(errno));
        return orv::client::kExitFailure;
    }
    orv::client::openLogFile();
    orv::client::reportOldFileMoves(movedFiles);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orvane"));
    QApplication::setApplicationVersion(QString::fromLatin1(orv::kVersion));
    // By default Qt leaves the event loop when the last visible window closes; with this off,
    // closing windows does not end the client.
    QApplication::setQuitOnLastWindowClosed(false);
    // Loopback counts as usable only when the command line asked for it, so a machine with nothing
    // else stops here by default.
    if (orv::usableInterfaces(opts.main.includeLoopback).empty()) {
        orv::client::tellNoInterface();
        return orv::client::kExitNoInterface;
    }
    orv::client::tellFailedMoves(movedFiles);
    std::string ringSound;
    // With -C this block is skipped: langPath keeps the default from Options, and ringSound stays
    // empty, so setRingSound() is not called below.
    if (desktop) {
        const std::string dataDir = orv::client::installedDataDir(
            QCoreApplication::applicationDirPath().toStdString(), ORV_INSTALL_DATADIR);
        opts.main.langPath = orv::client::dataFile(orv::client::kLanguageFileName, dataDir);
        ringSound = orv::client::dataFile(orv::client::kRingSoundName, dataDir);
        const std::string videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation).toStdString();
        // Done before main() reads RecordingPath below.
        orv::client::applyDefaultRecordingPath(opts.main.configPath, videos);
    }
    std::fprintf(stderr, "orvane: working folder %s, language file %s\n",
                 std::filesystem::current_path().c_str(), opts.main.langPath.c_str());

    // This object, the recorders, the scanner and the chosen interface are captured by reference
    // or passed by pointer. They stay valid because ClientApp::run() is called from main() and
    // returns before these locals are destroyed, in reverse order of declaration.
    orv::client::LiveServices live;
    if (!ringSound.empty()) live.setRingSound(ringSound);
    const std::string recPath = orv::settings::GeneralConfig().getText(orv::settings::Key::RecordingPath);
    orv::client::ViewRecorders recorders(orv::client::recordingsFolder(recPath), opts.main.configPath,
                                         orv::client::appPlaces().recListPath());
    recorders.repairInBackground();  // recordings a crash left without their index
    orv::client::LanAutoScanner scanner;
    ChosenInterface chosen;
    // The window writes the choice through this callback and the scanner reads it through the next
    // one; the mutex in ChosenInterface is what lets them run on different threads.
    opts.main.interfaceChosen = [&chosen](const orv::NetInterface& nic) { chosen.set(nic); };
    scanner.setAddressSource([&chosen] { return chosen.scanAddress(); });
    auto phonebook = [&chosen](QWidget* parent) -> std::optional<QString> {
        // Declared before the dialog, which keeps a reference to it, so the book is destroyed
        // after the dialog.
        orv::client::CameraBook book;
        orv::client::DlgScan dlg(book, chosen.scanAddress().value_or(lanscan::ScanAddress{}), parent);
        // An empty optional means the dialog was not accepted, which differs from an accepted one
        // whose group text is empty.
        if (dlg.exec() != QDialog::Accepted) return std::nullopt;
        return dlg.chosenGroup();
    };
    const orv::client::ClientServices services = live.services(&recorders);
    opts.main.notificationBus = orv::client::Notifier::kSessionBus;  // desktop notifications
    // recPath is captured by value, so this dialog and the export below use the folder read at
    // startup.
    opts.main.openFile = [recPath](QWidget* parent) {
        orv::client::DlgOpenFile dlg(orv::client::recordingsFolder(recPath), parent);
        dlg.exec();
    };
    opts.main.exportClip = [recPath](QWidget* parent) {
        orv::client::exportRecordingDialog(orv::client::recordingsFolder(recPath), parent);
    };
    opts.main.viewFactory = [services, &live, &recorders](int index, orv::client::DlgMain& main,
                                                            QWidget* parent) -> orv::client::CameraView* {
        using namespace orv::client;
        // Read again for each view, so a view built after the setting changed gets the new path,
        // unlike the two dialogs above.
        const std::string recPath =
            orv::settings::GeneralConfig().getText(orv::settings::Key::RecordingPath);
        auto* view = new DlgCamera(index, main.table(), services, recPath, parent);
        view->setPicturePath(livePictures(live.media(), live.player(), orv::settings::kGeneralConfigFile,
                                          [&recorders](int v) { return recorders.recorder(v); }));
        // Runs for each view built, ahead of the request for that view's session.
        live.attach(main.table());
        view->attachSession(live.session(index));
        attachCameraControl(*view, main, live.player());
        return view;
    };
    // open() returns at once, so the dialog is allocated on the heap and owned by its parent; a
    // local one would be destroyed as soon as the lambda ended.
    opts.main.openSystemInfo = [](QWidget* parent) {
        (new orv::client::DlgSystemInfo(orv::client::DlgSystemInfo::currentFacts(), parent))->open();
    };
    opts.main.openAbout = [](QWidget* parent) { (new orv::client::DlgAbout(parent))->open(); };
    // `opts` is moved away here, so all its callbacks have to be set before this line.
    return orv::client::ClientApp::run(std::move(opts), services, &scanner, phonebook);
}
