// ProfileFile: one INI file read and written key by key with the private-profile semantics.
//
// - Sections and keys match without regard to ASCII case; the first match counts.
// - Values are read with surrounding blanks removed and one pair of matching quotes stripped.
// - Integer reading: optional blanks, sign, then leading decimal digits ("12ab" gives 12, "ab"
//   gives 0); a missing key, or a present key with an empty value, gives the default.
// - String reading copies at most capacity - 1 bytes (a missing key gives the default, cut alike).
// - Writing keeps every other line as it was (comments, blank lines, unknown lines, key order);
//   a new key goes after the last entry of its section, a new section at the end of the file.
// - Every call reads the file afresh; nothing is cached. A write goes to a temporary file in the
//   same folder which then replaces the file by rename, so the file is never half-written.
//   Writers within the process are serialised by a lock.
// - The write calls return false when the file could not be written or an argument is refused;
//   deleting what is not there succeeds.
// - Values, keys and section names containing a line break, keys containing '=' and section
//   names containing ']' are refused (they would change the file's structure).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

class ProfileFile {
 public:
  // The path is copied whole (a cut path would name another file). Relative paths resolve
  // against the working directory at each call.
  explicit ProfileFile(std::string_view path);

  const std::string& path() const { return path_; }

  // New files are created with mode 0600 (owner only) when private, else 0644 less the umask.
  // Writing a private file that exists takes away every permission of group and others.
  // An existing file keeps its mode.
  void setPrivate(bool on) { private_ = on; }

  int getInt(std::string_view section, std::string_view key, int def) const;

  // Copies the value (or def) into buf, cut to capacity - 1 bytes and NUL-terminated; returns the
  // number of bytes copied. capacity 0 copies nothing.
  size_t getString(std::string_view section, std::string_view key, std::string_view def, char* buf,
                   size_t capacity) const;
  // The same as a std::string, cut to capacity - 1 bytes; capacity 0 means no limit.
  std::string getString(std::string_view section, std::string_view key, std::string_view def = {},
                        size_t capacity = 0) const;
  // True when the key is present (even with an empty value).
  bool hasKey(std::string_view section, std::string_view key) const;

  // Writes; false when refused or the file could not be written.
  bool writeInt(std::string_view section, std::string_view key, int value);
  bool writeString(std::string_view section, std::string_view key, std::string_view value);
  bool deleteKey(std::string_view section, std::string_view key);
  // deleteKey(section, oldKey) then writeString(section, newKey, value) in one write of the file:
  // a crash leaves the file before or after the edit, never between. A refused newKey or value
  // refuses the whole call.
  bool replaceKey(std::string_view section, std::string_view oldKey, std::string_view newKey,
                  std::string_view value);
  bool deleteSection(std::string_view section);
  // Removes every section of that name and writes it anew at the end of the file with the
  // entries in order (a repeated key keeps its first place and its last value), in one write:
  // the file deleteSection and writeString per entry would give, without a write per entry.
  // One refused entry refuses the whole call (the file stays as it was).
  bool replaceSection(std::string_view section,
                      const std::vector<std::pair<std::string, std::string>>& entries);

  // Section names in file order, as spelled in the file.
  std::vector<std::string> sectionNames() const;
  // The entries of a section in file order as "key=value" (value as stored, blanks trimmed).
  std::vector<std::string> sectionLines(std::string_view section) const;

 private:
  std::string path_;
  bool private_ = false;
};

}  // namespace orv
