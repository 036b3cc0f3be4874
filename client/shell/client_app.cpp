#include "client/shell/client_app.h"

#include "client/shell/command_line.h"
#include "client/shell/exit_signals.h"
#include "client/shell/instance_server.h"
#include "platform/debug.h"

#include <QApplication>

namespace orv::client {

int ClientApp::run(Options opts, ClientServices services, AutoScanner* scanner,
                   DlgConfig::PhonebookFn phonebook)
{
    // The system's network-alive answer was never used: nothing to ask here.
    InstanceServer instance;
    const std::string path = opts.instancePath.empty() ? instanceSocketPath() : opts.instancePath;
    switch (instance.claim(path)) {
    case InstanceServer::Claim::Secondary:
        return 0;  // the running copy restores its window
    case InstanceServer::Claim::Failed:
        orv::debugOut("orvane: no single-instance socket at %s; running without it\n", path.c_str());
        break;
    case InstanceServer::Claim::Primary:
        break;
    }
    DlgMain dlg(std::move(opts.main), services, scanner, std::move(phonebook));
    QObject::connect(&instance, &InstanceServer::restoreRequested, &dlg, &DlgMain::restoreFromTray);
    QObject::connect(&instance, &InstanceServer::triggerReceived, &dlg, &DlgMain::handleTrigger);
    // Ended from outside (a signal, or the display going away): the same order as File > Exit,
    // so the cameras see their calls ended and their subscriptions released. A signal that comes
    // during the start is acted on as soon as the window's loop runs.
    ExitSignals signalExit([&dlg] { dlg.exitClient(); });
    if (!dlg.initialize()) {  // no usable network interface (main() looked, but it may have gone since)
        tellNoInterface();
        return kExitNoInterface;
    }
    // The main window lives until Exit; hiding it in the tray must not end a modal loop, so it
    // runs in the application's loop and Exit (done) ends that.
    QObject::connect(&dlg, &QDialog::finished, qApp, &QCoreApplication::quit);
    LostDisplayGuard lostDisplay([&dlg] { dlg.exitClient(); });
    dlg.show();
    QCoreApplication::exec();
    return 0;
}

}  // namespace orv::client
