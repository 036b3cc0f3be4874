#pragma once
// The client's command line and the checks made before the first window: read before the
// QApplication exists, so --help and --version work without a display and a missing display is
// told in plain words instead of Qt's abort. Runs on the main thread only.
#include <QStringList>

#include <optional>
#include <string>

namespace orv::client {

// Exit codes of orvane besides 0 (also in its manual page).
inline constexpr int kExitFailure = 1;       // the working folder cannot be used
inline constexpr int kExitUsage = 2;         // an unknown option or a missing value
inline constexpr int kExitNoDisplay = 3;     // no display to open the window on
inline constexpr int kExitNoInterface = 4;   // no network interface the client can use

struct CommandLine {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    std::string text;                    // the help or version text, or the error with the usage
    std::optional<std::string> workDir;  // -C DIR
    bool loopback = false;               // --loopback
    std::string group;                   // --group NAME
    bool noTray = false;                 // --no-tray
    bool debug = false;                  // --debug (or ORV_DEBUG in the environment)
    std::string platform;                // Qt's -platform NAME, when given
};

// args as main() has them, the program's name first. Qt's own options with a value (-platform,
// -platformpluginpath, -platformtheme, -style, -stylesheet) pass through to QApplication.
CommandLine parseCommandLine(const QStringList& args);

// Empty when the window can be opened as far as the environment tells; else the message to
// print. platform: Qt's platform choice (-platform, else QT_QPA_PLATFORM; null or empty for Qt's
// default, the X11 one), a list separated by ';' of which one must be usable. X11 ("xcb") needs
// DISPLAY, Wayland WAYLAND_DISPLAY; other platforms (offscreen, vnc...) need neither. A display
// that is named but cannot be reached is left to Qt.
std::string missingDisplayMessage(const char* platform, const char* x11Display, const char* waylandDisplay);

inline constexpr const char* kNoInterfaceMessage =
    "No usable network interface (Ethernet, or PPP that is up) was found, so no camera can be "
    "reached. Connect the computer to a network and start Orvane again.";

// Tells the user there is no usable interface: on standard error, and in a message box when the
// Qt platform has a screen to show it on (a box nobody can see would wait forever).
void tellNoInterface();

// Turns on the full console log of the client's modules (the same as ORV_DEBUG=1).
void enableDebugLog();

}  // namespace orv::client
