// lanseek: finds a camera on the local Ethernet segment by its MAC address and changes its
// network settings or its monitor password.
//
//   lanseek [-C DIR]      DIR: the working folder (default: the current one)
//   lanseek --help | --version
#include <QApplication>
#include <QCommandLineParser>
#include <QLocale>
#include <QScreen>
#include <unistd.h>

#include <cstdio>

#include "orv_version.h"

#include "lanseek/src/main_form.h"
#include "lanseek/src/startup.h"
#include "lanseek/src/texts.h"
#include "lanseek/src/ui.h"

namespace {

constexpr int kExitUsage = 2;  // a wrong option or a folder that cannot be entered

}  // namespace

int main(int argc, char** argv)
{
    // Read before the QApplication: --help and --version need no display.
    QStringList args;
    for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Finds a camera on the local Ethernet segment by its MAC address and changes its network "
                       "settings or its monitor password."));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);  // Qt's "-platform"
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption workDir(QStringLiteral("C"), QStringLiteral("Change to DIR before starting."),
                                     QStringLiteral("DIR"));
    parser.addOptions({help, version, workDir});
    // Qt's own options with a value pass through to QApplication.
    for (const char* qtOption : {"platform", "platformpluginpath", "platformtheme", "style", "stylesheet"}) {
        QCommandLineOption o(QString::fromLatin1(qtOption), QString(), QStringLiteral("VALUE"));
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(o);
    }
    // With no application object yet Qt's help does not know the program's name.
    const QString helpText = parser.helpText().replace(QStringLiteral("<executable_name>"), QStringLiteral("lanseek"));
    if (!parser.parse(args) || !parser.positionalArguments().isEmpty()) {
        const QString why = parser.errorText().isEmpty()
                                ? QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first())
                                : parser.errorText();
        std::fprintf(stderr, "lanseek: %s\n\n%s", why.toLocal8Bit().constData(),
                     helpText.toLocal8Bit().constData());
        return kExitUsage;
    }
    if (parser.isSet(help)) {
        std::fputs(helpText.toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("lanseek %s\n", orv::kVersion);
        return 0;
    }
    if (parser.isSet(workDir) && ::chdir(parser.value(workDir).toLocal8Bit().constData()) != 0) {
        std::perror(parser.value(workDir).toLocal8Bit().constData());
        return kExitUsage;
    }
    QApplication app(argc, argv);
    app.setApplicationName("lanseek");
    app.setApplicationVersion(QString::fromLatin1(orv::kVersion));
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
