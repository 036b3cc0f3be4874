/*
 * Turns the program's arguments into a CommandLine value and judges whether a display is named for
 * the window. parseCommandLine prints nothing and does not exit: an error, the help and the
 * version come back as an action with its text, for the caller to act on. missingDisplayMessage
 * works from the strings it is handed and needs no application object. tellNoInterface does need
 * one, because it asks Qt for the platform in use and may open a message box.
 */
#include "client/shell/command_line.h"

#include "client/shell/ui_message.h"
#include "orv_version.h"
#include "platform/log.h"

#include <QCommandLineParser>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>

namespace orv::client {
namespace {

// An empty value counts as unset, so DISPLAY= names no display, just as an absent DISPLAY does.
bool isSet(const char* v) { return v != nullptr && *v != '\0'; }

QString helpText(const QCommandLineParser& parser)
{
    // Qt's own helpText() names the options (and, with no application object yet, not the
    // program); the lines below say how the folders are chosen.
    return parser.helpText().replace(QStringLiteral("<executable_name>"), QStringLiteral("orvane")) +
           QStringLiteral("\nWithout -C the settings and the camera book are in $XDG_CONFIG_HOME/orvane\n"
                          "(~/.config/orvane). ORV_DEBUG=1 in the environment is the same as --debug.\n");
}

}  // namespace

CommandLine parseCommandLine(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Orvane, the desktop client for SIP network cameras."));
    // "-platform" is one option, not -p -l -a ...
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    // Words after a single dash are read as long names, so the folder has to be a word of its own:
    // "-C demo" works, while "-Cdemo" is looked up as an option called Cdemo.
    const QCommandLineOption workDir(
        QStringLiteral("C"),
        QStringLiteral("Run in DIR: the settings, camera book, language file, sounds and recordings are relative to it."),
        QStringLiteral("DIR"));
    const QCommandLineOption loopback(QStringLiteral("loopback"),
                                      QStringLiteral("Also offer the loopback interface (demo and tests without a LAN)."));
    const QCommandLineOption group(QStringLiteral("group"),
                                   QStringLiteral("Load and connect this group of the camera book at start."),
                                   QStringLiteral("NAME"));
    const QCommandLineOption noTray(QStringLiteral("no-tray"), QStringLiteral("No tray icon."));
    const QCommandLineOption debug(QStringLiteral("debug"),
                                   QStringLiteral("Write the full diagnostic log to standard error."));
    parser.addOptions({help, version, workDir, loopback, group, noTray, debug});
    // Qt's own options with a value pass through to QApplication.
    for (const char* qtOption : {"platform", "platformpluginpath", "platformtheme", "style", "stylesheet"}) {
        // The value name makes the parser take the next word as the option's value. Without it,
        // "fusion" in "-style fusion" would count as a positional argument and end in the error
        // below.
        QCommandLineOption o(QString::fromLatin1(qtOption), QString(), QStringLiteral("VALUE"));
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(o);
    }

    CommandLine out;
    // parse() reports trouble through its result, where process() would print and end the program
    // itself.
    const bool parsed = parser.parse(args);
    // Errors come before help and version, so "--help extra" gives Error.
    if (!parsed || !parser.positionalArguments().isEmpty()) {
        const QString why = parsed ? QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first())
                                   : parser.errorText();
        out.action = CommandLine::Action::Error;
        // Both values go into one arg() call, so a "%2" typed by the user and quoted in the first
        // is not taken for a placeholder.
        out.text = QStringLiteral("orvane: %1\n\n%2").arg(why, helpText(parser)).toStdString();
        return out;
    }
    if (parser.isSet(help)) {
        out.action = CommandLine::Action::Help;
        out.text = helpText(parser).toStdString();
        return out;
    }
    if (parser.isSet(version)) {
        out.action = CommandLine::Action::Version;
        out.text = std::string("orvane ") + kVersion + "\n";
        return out;
    }
    // Stays without a value when -C is not given, so the caller can tell that from an empty folder
    // name.
    if (parser.isSet(workDir)) out.workDir = parser.value(workDir).toStdString();
    out.loopback = parser.isSet(loopback);
    out.group = parser.value(group).toStdString();
    out.noTray = parser.isSet(noTray);
    out.debug = parser.isSet(debug) || orv::logDebugRequested();
    out.platform = parser.value(QStringLiteral("platform")).toStdString();
    return out;
}

std::string missingDisplayMessage(const char* platform, const char* x11Display, const char* waylandDisplay)
{
    bool usable = false;
    if (!isSet(platform)) {
        // Qt's default here is X11; a Wayland session names itself.
        usable = isSet(x11Display) || isSet(waylandDisplay);
    } else {
        for (const QString& entry : QString::fromLocal8Bit(platform).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            // "vnc:size=800x600" is compared as "vnc". One usable entry is enough: "wayland;xcb"
            // with just DISPLAY set fails on the first and passes on the second.
            const QString name = entry.section(QLatin1Char(':'), 0, 0).trimmed();  // "name:arguments"
            if (name == QLatin1String("xcb"))
                usable = usable || isSet(x11Display);
            else if (name.startsWith(QLatin1String("wayland")))
                usable = usable || isSet(waylandDisplay);
            else
                usable = true;
        }
    }
    if (usable) return {};
    return "orvane: no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
           "Start Orvane from a desktop session, or give it a Qt platform (for example\n"
           "QT_QPA_PLATFORM=offscreen for a run without a screen).\n";
}

void tellNoInterface()
{
    std::fprintf(stderr, "orvane: %s\n", kNoInterfaceMessage);
    const QString platform = QGuiApplication::platformName();
    if (!platform.startsWith(QLatin1String("offscreen")) && platform != QLatin1String("minimal"))
        ui::message(nullptr, QString::fromLatin1(kNoInterfaceMessage));
}

// An existing ORV_DEBUG is overwritten, even one set to 0. Call this before other threads start,
// since setenv can collide with a getenv running in one of them.
void enableDebugLog()
{
    // Modules that read the environment later see the same switch.
    ::setenv("ORV_DEBUG", "1", 1);
    orv::logSetDebug(true);
}

}  // namespace orv::client
