#pragma once
// Where the client keeps its files. With -C DIR everything is relative to DIR, as it always was.
// Without it (the installed program started from the desktop menu) the working folder is the
// user's configuration folder ($XDG_CONFIG_HOME/orvane, else ~/.config/orvane): the settings,
// the camera book and the recording index live there under their usual names; the language
// file and the sounds come from the installed share/orvane/ unless the working folder has its
// own; a settings file without a recording path gets the user's videos folder. File formats
// are the same either way. No Qt here: main() gives the folders the desktop names.
#include <optional>
#include <string>

namespace orv::client {

inline constexpr const char* kLanguageFileName = "orvane_lang.BIN";
inline constexpr const char* kRingSoundName = "in_coming_call.wav";
// [Recording] Path is read with room for 31 characters.
inline constexpr size_t kRecordingPathMax = 31;

// $XDG_CONFIG_HOME/orvane when that is an absolute path, else $HOME/.config/orvane; empty when
// neither is known.
std::string userConfigDir(const char* xdgConfigHome, const char* home);

// Creates dir (and its parents) with the folder itself owner-only, and makes an existing one of
// ours owner-only; false when it is not a folder afterwards.
bool makePrivateDir(const std::string& dir);

// The installed data folder: <exeDir>/../share/orvane when it exists, else fallback.
std::string installedDataDir(const std::string& exeDir, const std::string& fallback);

// name in the working folder when it is there (the user's own copy), else in dataDir.
std::string dataFile(const std::string& name, const std::string& dataDir);

// The recording path to store for videosDir: the folder with a trailing '/', or, when that is
// too long to be read back whole, the same folder relative to workDir; nothing when neither fits.
std::optional<std::string> recordingPathFor(const std::string& videosDir, const std::string& workDir);

// Writes [Recording] Path = recordingPathFor(videosDir, workDir) into the settings file when it
// has no such key, and creates the videos folder. Returns the path written, if any.
std::optional<std::string> applyDefaultRecordingPath(const std::string& configPath, const std::string& videosDir,
                                                     const std::string& workDir);

}  // namespace orv::client
