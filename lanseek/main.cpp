// lanseek: finds a camera on the local Ethernet segment by its MAC address and changes its
// network settings or its monitor password.
//
//   lanseek [-C DIR]      DIR: the working folder (default: the current one)
#include <QApplication>
#include <QLocale>
#include <QScreen>
#include <unistd.h>

#include <cstdio>

#include "lanseek/src/main_form.h"
#include "lanseek/src/startup.h"
#include "lanseek/src/texts.h"
#include "lanseek/src/ui.h"

int main(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "-C" && ::chdir(argv[i + 1]) != 0) {
            std::perror(argv[i + 1]);
            return 2;
        }
    }
    QApplication app(argc, argv);
    app.setApplicationName("lanseek");
    app.setDesktopFileName("lanseek");
    const int lang = lanseek::languageOfLocale(QLocale::system().name().toStdString() + "_" +
                                               QLocale::scriptToString(QLocale::system().script()).toStdString());
    auto say = [lang](lanseek::TextId id, const QString& arg = {}) {
        QString t = QString::fromUtf8(lanseek::text(id, lang));
        if (!arg.isEmpty()) t = t.arg(arg);
        std::fprintf(stderr, "lanseek: %s\n", t.toUtf8().constData());
        lanseek::ui::message(nullptr, t, lanseek::ui::Icon::Warning);
    };
    switch (lanseek::checkStartup()) {
    case lanseek::StartupProblem::None: break;
    case lanseek::StartupProblem::NoPcap: say(lanseek::kNeedPcap); return 1;
    case lanseek::StartupProblem::NoCapability:
        say(lanseek::kNeedCapability,
            QString::fromStdString(lanseek::setcapCommand(ubix::frameHelperPath())));
        return 1;
    case lanseek::StartupProblem::RegisterFailed: say(lanseek::kRegisterFailed); return 1;
    }
    ubix::CameraAccess cam;
    lanseek::TuMainForm form(cam, lanseek::loadSettings(lanseek::settingsPath()), lang);
    if (QScreen* s = app.primaryScreen()) form.move(s->availableGeometry().center() - form.rect().center());
    form.show();
    return app.exec();
}
