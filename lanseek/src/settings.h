// The tool's own settings: $XDG_CONFIG_HOME/lanseek/lanseek.ini (XDG_CONFIG_HOME when absolute,
// else ~/.config), or the file named by $LANSEEK_CONFIG; section [lanseek]. A file older versions
// kept in $XDG_CONFIG_HOME/orvane/ is moved there once, never over an existing one. A missing file
// or key gives the defaults; the tool never writes the file.
//   DefaultMonitorPassword  five decimal digits sent by "Default"              (12345)
//   VendorPrefix            the cameras' three-byte MAC prefix, six hex digits  (020000)
#pragma once
#include <string>

namespace lanseek {

struct Settings {
    std::string defaultMonitorPassword;
    std::string vendorPrefix;
    // The default MAC entry text: the prefix followed by FFFFFF.
    std::string defaultMacEntry() const { return vendorPrefix + "FFFFFF"; }
};

std::string settingsPath();
// Values that break their form (not five digits, not six hexadecimal digits) give the default.
Settings loadSettings(const std::string& path);

}  // namespace lanseek
