#pragma once
// Where the client keeps its files. With -C DIR everything is relative to DIR, as it always was.
// Without it (the installed program started from the desktop menu) the files are in the user's
// base folders, each in an "orvane" folder:
//   $XDG_CONFIG_HOME/orvane   the settings and the camera book (the working folder)
//   $XDG_DATA_HOME/orvane     the list of recordings rec.dat
//   $XDG_CACHE_HOME/orvane    the motion-area picture mdshot.bmp
//   $XDG_STATE_HOME/orvane    the log file orvane.log (and its older generations)
// Files an older version kept in the configuration folder are moved to their place once
// (moveOldFiles). The language file and the sounds come from the installed share/orvane/ unless
// the working folder has its own; a settings file without a recording path gets the user's videos
// folder. File formats are the same either way. No Qt here: main() gives the folders the desktop
// names.
//
// Thread safety: setAppPlaces() is called once by main() before any other thread starts; the
// rest only read.
#include "platform/xdg.h"

#include <optional>
#include <string>
#include <vector>

namespace orv::client {

inline constexpr const char* kLanguageFileName = "orvane_lang.BIN";
inline constexpr const char* kRingSoundName = "in_coming_call.wav";
inline constexpr const char* kRecListName = "rec.dat";
inline constexpr const char* kAreaShotName = "mdshot.bmp";
inline constexpr const char* kLogFileName = "orvane.log";
// Left in the configuration folder once its older files were moved: they are never moved again.
inline constexpr const char* kFilesMovedMark = ".moved-to-base-folders";

struct AppPlaces {
    std::string configDir = ".";  // settings and camera book: the working folder
    std::string dataDir = ".";    // rec.dat
    std::string cacheDir = ".";   // mdshot.bmp
    std::string stateDir = ".";   // orvane.log

    std::string recListPath() const { return dataDir + "/" + kRecListName; }
    std::string areaShotPath() const { return cacheDir + "/" + kAreaShotName; }
    std::string logFilePath() const { return stateDir + "/" + kLogFileName; }
};

// The places of a run without -C from the base folders (xdgHome of each kind); nothing when one
// of them is unknown (no HOME and no absolute XDG variable).
std::optional<AppPlaces> desktopPlaces(const std::string& configHome, const std::string& dataHome,
                                       const std::string& cacheHome, const std::string& stateHome);
// The same from the environment.
std::optional<AppPlaces> desktopPlaces();

// desktopPlaces() with every folder made (owner-only); a folder other than the configuration
// folder that cannot be made is replaced by the configuration folder. Nothing when the
// configuration folder is unknown or cannot be made.
std::optional<AppPlaces> startDesktopPlaces();

// The places in force (every folder "." until main() sets them).
const AppPlaces& appPlaces();
void setAppPlaces(AppPlaces places);

// $XDG_CONFIG_HOME/orvane when that is an absolute path, else $HOME/.config/orvane; empty when
// neither is known.
std::string userConfigDir(const char* xdgConfigHome, const char* home);

// Creates dir (and its parents) with the folder itself owner-only, and makes an existing one of
// ours owner-only; false when it is not a folder afterwards.
bool makePrivateDir(const std::string& dir);

// Creates every folder of places owner-only; the folders that could not be made.
std::vector<std::string> makePlaces(const AppPlaces& places);

// One file of the configuration folder that belongs elsewhere.
struct OldFileMove {
    std::string from, to;
    MoveOutcome outcome;
};
// Moves rec.dat and mdshot.bmp from the configuration folder to their places, once: after a run
// in which no move failed, the mark kFilesMovedMark is left and later calls do nothing. A file
// whose new place already has one stays where it is; a move that fails leaves the old file
// whole (it is tried again at the next start). Returns what was found, nothing after the mark.
std::vector<OldFileMove> moveOldFiles(const AppPlaces& places);

// Writes each move to the log (a failed one as an error, with its reason).
void reportOldFileMoves(const std::vector<OldFileMove>& moves);

// Opens the log file of the places in force (orv::logOpenTextFile); false, told on standard
// error, when it cannot be opened.
bool openLogFile();

// The installed data folder: <exeDir>/../share/orvane when it exists, else fallback.
std::string installedDataDir(const std::string& exeDir, const std::string& fallback);

// name in the working folder when it is there (the user's own copy), else in dataDir.
std::string dataFile(const std::string& name, const std::string& dataDir);

// The recording path to store for videosDir: the folder with a trailing '/', whatever its length;
// nothing for an empty folder.
std::optional<std::string> recordingPathFor(const std::string& videosDir);

// Writes [Recording] Path = recordingPathFor(videosDir) into the settings file when it has no
// such key, and creates the videos folder. Returns the path written, if any.
std::optional<std::string> applyDefaultRecordingPath(const std::string& configPath, const std::string& videosDir);

}  // namespace orv::client
