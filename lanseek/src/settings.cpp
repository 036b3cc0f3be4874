/*
 * Finds the tool's ini file and reads two values from it, checking each before a caller sees it.
 * settingsPath only yields a path and loadSettings takes any path, so the two can be used apart. A
 * value of the wrong form is replaced by its own default and the other is kept.
 */
#include "lanseek/src/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/profile_file.h"
#include "platform/xdg.h"

namespace lanseek {
namespace {
constexpr char kSection[] = "lanseek";
constexpr char kDefaultPassword[] = "12345";
constexpr char kDefaultPrefix[] = "020000";
constexpr size_t kPasswordDigits = 5;
constexpr size_t kPrefixDigits = 6;
}  // namespace

std::string settingsPath()
{
    // An empty variable counts as unset. With the override in force the function returns before
    // the old file is moved.
    if (const char* p = std::getenv("LANSEEK_CONFIG"); p && *p) return p;
    std::string base = orv::xdgHome(orv::XdgKind::Config);
    if (base.empty()) base = "/tmp/.config";
    const std::string path = base + "/lanseek/lanseek.ini";
    // Older versions kept it among the client's files: moved once (never over a newer one).
    orv::moveFileOnce(base + "/orvane/lanseek.ini", path);
    return path;
}

Settings loadSettings(const std::string& path)
{
    orv::ProfileFile f(path);
    Settings s;
    s.defaultMonitorPassword = f.getString(kSection, "DefaultMonitorPassword", kDefaultPassword);
    s.vendorPrefix = f.getString(kSection, "VendorPrefix", kDefaultPrefix);
    auto all = [](const std::string& v, int (*pred)(int)) {
        return std::all_of(v.begin(), v.end(), [pred](unsigned char c) { return pred(c) != 0; });
    };
    // The length test also rejects an empty value, for which all_of is true; "1234" falls back to
    // "12345".
    if (s.defaultMonitorPassword.size() != kPasswordDigits || !all(s.defaultMonitorPassword, isdigit))
        s.defaultMonitorPassword = kDefaultPassword;
    if (s.vendorPrefix.size() != kPrefixDigits || !all(s.vendorPrefix, isxdigit)) s.vendorPrefix = kDefaultPrefix;
    std::transform(s.vendorPrefix.begin(), s.vendorPrefix.end(), s.vendorPrefix.begin(), ::toupper);
    return s;
}

}  // namespace lanseek
