#include "client/shell/app_dirs.h"

#include "client/shell/settings/general_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace orv::client {

namespace fs = std::filesystem;

std::string userConfigDir(const char* xdgConfigHome, const char* home)
{
    if (xdgConfigHome && xdgConfigHome[0] == '/') return std::string(xdgConfigHome) + "/orvane";
    if (home && home[0] != '\0') return std::string(home) + "/.config/orvane";
    return {};
}

bool makePrivateDir(const std::string& dir)
{
    std::error_code ec;
    const fs::path p(dir);
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    if (!fs::is_directory(p, ec)) return false;
    // The folder holds the camera passwords: an existing one of ours is made owner-only too.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::chmod(dir.c_str(), st.st_mode & 0700);
    return true;
}

std::string installedDataDir(const std::string& exeDir, const std::string& fallback)
{
    std::error_code ec;
    const fs::path beside = fs::path(exeDir) / ".." / "share" / "orvane";
    if (fs::is_directory(beside, ec)) return fs::weakly_canonical(beside, ec).string();
    return fallback;
}

std::string dataFile(const std::string& name, const std::string& dataDir)
{
    std::error_code ec;
    if (fs::exists(fs::path(".") / name, ec) || dataDir.empty()) return "./" + name;
    return (fs::path(dataDir) / name).string();
}

std::optional<std::string> recordingPathFor(const std::string& videosDir, const std::string& workDir)
{
    if (videosDir.empty()) return std::nullopt;
    std::string abs = videosDir;
    if (abs.back() != '/') abs += '/';
    if (abs.size() <= kRecordingPathMax) return abs;
    std::error_code ec;
    std::string rel = fs::path(videosDir).lexically_proximate(workDir).string();
    if (ec || rel.empty()) return std::nullopt;
    if (rel.back() != '/') rel += '/';
    if (rel.size() <= kRecordingPathMax) return rel;
    return std::nullopt;
}

std::optional<std::string> applyDefaultRecordingPath(const std::string& configPath, const std::string& videosDir,
                                                     const std::string& workDir)
{
    settings::GeneralConfig cfg(configPath);
    if (cfg.has(settings::Key::RecordingPath)) return std::nullopt;
    const auto path = recordingPathFor(videosDir, workDir);
    if (!path) return std::nullopt;
    std::error_code ec;
    fs::create_directories(videosDir, ec);
    if (!cfg.setText(settings::Key::RecordingPath, *path)) return std::nullopt;
    return path;
}

}  // namespace orv::client
