/*
 * Derives the four folders the client keeps its files in, creates them and moves older files into
 * place. startDesktopPlaces() only returns an AppPlaces; setAppPlaces() puts it in force in one
 * static object that appPlaces() and openLogFile() read, so it has to run before the log is
 * opened, or the log lands in the working folder. moveOldFiles() returns its results, which
 * reportOldFileMoves() can write once the log is open. The remaining functions choose installed
 * data files and the default recording path.
 */
#include "client/shell/app_dirs.h"

#include "client/shell/settings/general_config.h"
#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace orv::client {

namespace fs = std::filesystem;

namespace {
constexpr const char* kAppFolder = "/orvane";

// Built on first use, so a reader that comes before setAppPlaces() gets the "." defaults. A later
// assignment changes this same object, so references from appPlaces() stay valid and show the new
// folders.
AppPlaces& placesInForce()
{
    static AppPlaces places;
    return places;
}
}  // namespace

std::optional<AppPlaces> desktopPlaces(const std::string& configHome, const std::string& dataHome,
                                       const std::string& cacheHome, const std::string& stateHome)
{
    if (configHome.empty() || dataHome.empty() || cacheHome.empty() || stateHome.empty()) return std::nullopt;
    AppPlaces p;
    p.configDir = configHome + kAppFolder;
    p.dataDir = dataHome + kAppFolder;
    p.cacheDir = cacheHome + kAppFolder;
    p.stateDir = stateHome + kAppFolder;
    return p;
}

std::optional<AppPlaces> desktopPlaces()
{
    return desktopPlaces(xdgHome(XdgKind::Config), xdgHome(XdgKind::Data), xdgHome(XdgKind::Cache),
                         xdgHome(XdgKind::State));
}

std::optional<AppPlaces> startDesktopPlaces()
{
    std::optional<AppPlaces> places = desktopPlaces();
    // The configuration folder comes first because the others fall back to it: if the cache folder
    // cannot be made, cacheDir becomes configDir and areaShotPath() points there.
    if (!places || !makePrivateDir(places->configDir)) return std::nullopt;
    for (std::string* dir : {&places->dataDir, &places->cacheDir, &places->stateDir})
        if (!makePrivateDir(*dir)) *dir = places->configDir;
    return places;
}

const AppPlaces& appPlaces() { return placesInForce(); }
void setAppPlaces(AppPlaces places) { placesInForce() = std::move(places); }

std::string userConfigDir(const char* xdgConfigHome, const char* home)
{
    const std::string base = xdgHome(XdgKind::Config, xdgConfigHome, home);
    // An unknown base stays empty; appending to it would give "/orvane" at the root of the file
    // system.
    return base.empty() ? base : base + kAppFolder;
}

bool makePrivateDir(const std::string& dir)
{
    std::error_code ec;
    const fs::path p(dir);
    // Parents get default permissions; only the last folder is made private. The error is not
    // examined here, because a missing parent makes mkdir() fail as well.
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    if (!fs::is_directory(p, ec)) return false;
    // The folder holds the camera passwords: an existing one of ours is made owner-only too.
    struct stat st {};
    // Owner bits are kept and the others dropped: 0755 becomes 0700, 0550 becomes 0500.
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::chmod(dir.c_str(), st.st_mode & 0700);
    return true;
}

std::vector<std::string> makePlaces(const AppPlaces& places)
{
    std::vector<std::string> failed;
    for (const std::string* dir : {&places.configDir, &places.dataDir, &places.cacheDir, &places.stateDir})
        if (!makePrivateDir(*dir)) failed.push_back(*dir);
    return failed;
}

std::vector<OldFileMove> moveOldFiles(const AppPlaces& places)
{
    const std::string mark = places.configDir + "/" + kFilesMovedMark;
    struct stat st {};
    if (::lstat(mark.c_str(), &st) == 0) return {};
    std::vector<OldFileMove> moves;
    const auto move = [&](const char* name, const std::string& to) {
        const std::string from = places.configDir + "/" + name;
        std::error_code ec;
        // This also holds where startDesktopPlaces() fell back to configDir. If either file is
        // missing, equivalent() returns false and sets ec, and moveFileOnce() decides.
        if (fs::equivalent(from, to, ec)) return;  // the same folder (-C with the old layout)
        MoveOutcome outcome = moveFileOnce(from, to);
        if (outcome.result != MoveResult::NothingToMove) moves.push_back({from, to, std::move(outcome)});
    };
    move(kRecListName, places.recListPath());
    move(kAreaShotName, places.areaShotPath());
    // A single failure leaves the mark unwritten, so the next call looks at both files again.
    // TargetExists does not hold the mark back.
    for (const auto& m : moves)
        if (m.outcome.result == MoveResult::Failed) return moves;
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    return moves;
}

void reportOldFileMoves(const std::vector<OldFileMove>& moves)
{
    for (const OldFileMove& m : moves) {
        switch (m.outcome.result) {
        case MoveResult::Moved:
            logPrintf(ORVLOG_MOD_APP, ORVLOG_INFO, "orvane: moved %s to %s", m.from.c_str(), m.to.c_str());
            break;
        case MoveResult::TargetExists:
            logPrintf(ORVLOG_MOD_APP, ORVLOG_WARNING, "orvane: %s left where it is: %s already exists",
                      m.from.c_str(), m.to.c_str());
            break;
        case MoveResult::Failed:
            logPrintf(ORVLOG_MOD_APP, ORVLOG_ERR, "orvane: %s could not be moved to %s: %s", m.from.c_str(),
                      m.to.c_str(), m.outcome.error.c_str());
            break;
        case MoveResult::NothingToMove:
            break;
        }
    }
}

bool openLogFile()
{
    const std::string path = appPlaces().logFilePath();
    if (logOpenTextFile(path)) return true;
    std::fprintf(stderr, "orvane: no log file %s\n", path.c_str());
    return false;
}

std::string installedDataDir(const std::string& exeDir, const std::string& fallback)
{
    std::error_code ec;
    const fs::path beside = fs::path(exeDir) / ".." / "share" / "orvane";
    // The ".." is resolved away: "/usr/bin" gives "/usr/share/orvane".
    if (fs::is_directory(beside, ec)) return fs::weakly_canonical(beside, ec).string();
    return fallback;
}

std::string dataFile(const std::string& name, const std::string& dataDir)
{
    std::error_code ec;
    if (fs::exists(fs::path(".") / name, ec) || dataDir.empty()) return "./" + name;
    return (fs::path(dataDir) / name).string();
}

std::optional<std::string> recordingPathFor(const std::string& videosDir)
{
    // Must precede back(), which is undefined on an empty string.
    if (videosDir.empty()) return std::nullopt;
    std::string path = videosDir;
    if (path.back() != '/') path += '/';
    return path;
}

std::optional<std::string> applyDefaultRecordingPath(const std::string& configPath, const std::string& videosDir)
{
    settings::GeneralConfig cfg(configPath);
    // Checked before anything is created, so a settings file that already has the key causes no
    // videos folder to be made.
    if (cfg.has(settings::Key::RecordingPath)) return std::nullopt;
    const auto path = recordingPathFor(videosDir);
    if (!path) return std::nullopt;
    std::error_code ec;
    fs::create_directories(videosDir, ec);
    if (!cfg.setText(settings::Key::RecordingPath, *path)) return std::nullopt;
    return path;
}

}  // namespace orv::client
