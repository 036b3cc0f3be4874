// The user's base folders of the freedesktop base-directory rules, and the one-time move of a
// file from an older place into its base folder. No Qt here (lanseek, ubix and the client use it).
//
// Thread safety: plain functions; moveFileOnce works on the file system only.
#pragma once
#include <string>

namespace orv {

enum class XdgKind { Config, Data, Cache, State };

// The variable of a kind: "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME".
const char* xdgVariable(XdgKind kind);
// The base folder of a kind: the variable's value when it is an absolute path (a relative one is
// ignored, as the rules say), else under home: .config, .local/share, .cache, .local/state.
// Empty when neither is usable.
std::string xdgHome(XdgKind kind, const char* value, const char* home);
// The same from the process environment.
std::string xdgHome(XdgKind kind);

enum class MoveResult {
  NothingToMove,  // no file at the old place
  Moved,          // the file is now at the new place only
  TargetExists,   // the new place already has a file: both are left as they are
  Failed,         // not moved; the old file is untouched (error tells why)
};
struct MoveOutcome {
  MoveResult result = MoveResult::NothingToMove;
  std::string error;  // strerror text when Failed
};

// Moves the regular file `from` to `to`, creating to's folder (owner-only) when missing. An
// existing file at `to` is never overwritten. Across file systems the file is copied to a
// temporary name beside `to`, synced and renamed into place before `from` is removed, so a
// failure at any step leaves `from` whole and no partial file at `to`.
MoveOutcome moveFileOnce(const std::string& from, const std::string& to);

}  // namespace orv
