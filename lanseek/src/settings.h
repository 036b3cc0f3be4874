// The tool's own settings: $XDG_CONFIG_HOME/orvane/lanseek.ini (else ~/.config/orvane/lanseek.ini,
// or the file named by $LANSEEK_CONFIG), section [lanseek]. A missing file or key gives the
// defaults; the tool never writes the file.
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
