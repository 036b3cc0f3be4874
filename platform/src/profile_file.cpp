/*
 * Reads and edits an ini-style file of "[section]" headers and "key=value" lines while leaving
 * comments, blank lines and unknown text in place. No parsed state is kept between calls: a reader
 * loads the file into a Doc, searches it and returns copies. A writer takes the shared lock,
 * loads, changes the line list and hands it to writeDoc, which swaps in a complete new file.
 * Section and key names compare without regard to ASCII case, and lookups use the first match.
 */
#include "platform/profile_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace orv {
namespace {

// Held from the load to the rename; otherwise two writers could start from the same text and the
// later one would undo the other's edit. Readers do not take it, since the rename shows them
// either the old file or the new one.
std::mutex g_writeLock;  // serialises read-modify-write cycles of all ProfileFiles

// ASCII only, so matching does not depend on the process locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "[name]" for a section line (built piecewise: GCC 12 warns falsely on "[" + std::string + "]").
std::string sectionHeader(std::string_view section) {
  const std::string_view name = trim(section);
  std::string head;
  head.reserve(name.size() + 2);
  head += '[';
  head += name;
  head += ']';
  return head;
}

// The file as lines without their endings. Views handed out by the search helpers point into these
// strings, so they must not be used after the line they came from is changed or erased.
struct Doc {
  std::vector<std::string> lines;
  bool crlf = false;
  bool exists = false;
};

// 1 read, 0 no such file, -1 the file exists but cannot be read (a writer must not replace it).
int loadDoc(const std::string& path, Doc* doc) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return errno == ENOENT ? 0 : -1;
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return -1;
  doc->exists = true;
  // A UTF-8 byte order mark would otherwise stick to the first line and hide a header there. It is
  // not written back.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.erase(0, 3);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line may lack a line feed; the rest of the text is then taken. A final line feed
    // adds no empty line, so loading and writing again does not make the file grow.
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      // The first line alone decides the ending that writeDoc uses for the whole file, so mixed
      // endings become uniform on the next write.
      if (doc->lines.empty()) doc->crlf = true;
    }
    doc->lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return 1;
}

bool readDoc(const std::string& path, Doc* doc) { return loadDoc(path, doc) == 1; }

// A section header "[name]" gives the name; anything else gives false.
bool headerName(std::string_view line, std::string_view* name) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() != '[') return false;
  // The name ends at the first ']' and anything after it is ignored: "[ net ] x" gives "net".
  size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  *name = trim(t.substr(1, close - 1));
  return true;
}

bool isComment(std::string_view t) { return !t.empty() && (t.front() == ';' || t.front() == '#'); }

// An entry line "key=value" gives its key and raw value (blanks trimmed).
bool entryOf(std::string_view line, std::string_view* key, std::string_view* value) {
  std::string_view t = trim(line);
  if (t.empty() || isComment(t) || t.front() == '[') return false;
  // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c".
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  *key = trim(t.substr(0, eq));
  *value = trim(t.substr(eq + 1));
  return true;
}

// Lines [begin, end) of the first section with that name; begin is the header line.
bool findSection(const Doc& doc, std::string_view section, size_t* begin, size_t* end) {
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    std::string_view name;
    if (headerName(doc.lines[i], &name) && iequals(name, section)) {
      // The section runs to the next header or the end of the file. A line with '[' but no ']' is
      // not a header and does not end it.
      size_t j = i + 1;
      std::string_view other;
      while (j < doc.lines.size() && !headerName(doc.lines[j], &other)) ++j;
      *begin = i;
      *end = j;
      return true;
    }
  }
  return false;
}

bool findKey(const Doc& doc, std::string_view section, std::string_view key, size_t* line,
             std::string_view* value) {
  size_t b, e;
  if (!findSection(doc, section, &b, &e)) return false;
  for (size_t i = b + 1; i < e; ++i) {
    std::string_view k, v;
    // Later duplicates of the key in the section, and later sections of the same name, are not
    // looked at.
    if (entryOf(doc.lines[i], &k, &v) && iequals(k, key)) {
      *line = i;
      *value = v;
      return true;
    }
  }
  return false;
}

// Strips one pair of matching quotes. Since entryOf trims only outside them, quoting is how a
// value keeps blanks at its ends.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

bool hasBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A ']' inside the name would end it early on reading, and a line break would split the header, so
// the section could not be found again.
bool validSection(std::string_view s) { return !trim(s).empty() && !hasBreak(s) && s.find(']') == s.npos; }
// Rejects keys that would read back as something else: '=' would move the split, and a leading
// '[', ';' or '#' would make the line a header or a comment.
bool validKey(std::string_view k) {
  std::string_view t = trim(k);
  return !t.empty() && !hasBreak(k) && k.find('=') == k.npos && t.front() != '[' && !isComment(t);
}

// "a.ini" gives ".", "/a.ini" gives "/" and "/etc/a.ini" gives "/etc".
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes a temporary file and renames it over the target, so a failure before the rename leaves
// the old content untouched.
bool writeDoc(const std::string& path, const Doc& doc, bool priv) {
  std::string text;
  const char* eol = doc.crlf ? "\r\n" : "\n";
  for (const auto& l : doc.lines) {
    text += l;
    text += eol;
  }
  mode_t mode;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // A private file that others could read (it holds passwords) becomes owner-only.
    mode = priv ? (st.st_mode & 0700) : (st.st_mode & 07777);
  } else if (priv) {
    mode = 0600;
  } else {
    // The umask can only be read by setting it, so it is set and put back at once. The setting is
    // process-wide, and other threads see 022 in between. With a umask of 077 the new file gets
    // 0600.
    mode_t mask = ::umask(022);
    ::umask(mask);
    mode = 0644 & ~mask;
  }
  // The temporary file sits in the target's directory because rename cannot cross file systems;
  // that directory must therefore be writable.
  std::string tmpl = directoryOf(path) + "/.";
  size_t slash = path.rfind('/');
  tmpl += (slash == std::string::npos ? path : path.substr(slash + 1));
  tmpl += ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp creates the file with mode 0600, so the chosen mode has to be set explicitly.
  bool ok = ::fchmod(fd, mode) == 0;
  size_t off = 0;
  while (ok && off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    // An interrupted write is retried, and a short one continues from the new offset.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else off += static_cast<size_t>(w);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(name.data(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(name.data());
  return ok;
}

}  // namespace

ProfileFile::ProfileFile(std::string_view path) : path_(path) {}

// Parses leading digits and stops at the first other character: "12abc" gives 12 and "abc" gives
// 0. The default is returned only if the key is missing, its value is empty or the file cannot be
// read.
int ProfileFile::getInt(std::string_view section, std::string_view key, int def) const {
  Doc doc;
  size_t line;
  std::string_view v;
  if (!readDoc(path_, &doc) || !findKey(doc, section, key, &line, &v)) return def;
  v = unquote(v);
  if (v.empty()) return def;
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
  long long n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + (v[i] - '0');
    // Capping at INT_MAX + 1 on each digit prevents overflow on long input and still lets
    // "-2147483648" come out exactly; the positive side is cut to INT_MAX below.
    if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
  }
  if (neg) n = -n;
  if (n > INT_MAX) n = INT_MAX;
  return static_cast<int>(n);
}

bool ProfileFile::hasKey(std::string_view section, std::string_view key) const {
  Doc doc;
  size_t line;
  std::string_view v;
  return readDoc(path_, &doc) && findKey(doc, section, key, &line, &v);
}

// The default is returned without unquoting but is cut to capacity like a stored value. A capacity
// of 0 means no limit; otherwise one place is kept for a terminator, so 4 allows 3 characters.
std::string ProfileFile::getString(std::string_view section, std::string_view key, std::string_view def,
                                   size_t capacity) const {
  Doc doc;
  size_t line;
  std::string_view v = def;
  if (readDoc(path_, &doc) && findKey(doc, section, key, &line, &v)) v = unquote(v);
  std::string out(v);
  if (capacity > 0 && out.size() > capacity - 1) out.resize(capacity - 1);
  return out;
}

size_t ProfileFile::getString(std::string_view section, std::string_view key, std::string_view def,
                              char* buf, size_t capacity) const {
  if (buf == nullptr || capacity == 0) return 0;
  std::string v = getString(section, key, def, capacity);
  // Fits with its terminator because the call above limited the text to capacity - 1.
  std::memcpy(buf, v.data(), v.size());
  buf[v.size()] = '\0';
  return v.size();
}

bool ProfileFile::writeInt(std::string_view section, std::string_view key, int value) {
  return writeString(section, key, std::to_string(value));
}

namespace {
// writeString's edit of a loaded document.
void putEntry(Doc& doc, std::string_view section, std::string_view key, std::string_view value) {
  std::string line = std::string(trim(key)) + "=" + std::string(value);
  size_t at;
  std::string_view old;
  size_t b, e;
  // The line found is replaced whole, so its old spacing around '=' is lost.
  if (findKey(doc, section, key, &at, &old)) {
    std::string_view k, v;
    entryOf(doc.lines[at], &k, &v);
    doc.lines[at] = std::string(k) + "=" + std::string(value);  // keep the key as spelled
  } else if (findSection(doc, section, &b, &e)) {
    // With the header at 0, "a=1" at 1, a blank at 2 and the next header at 3, pos goes from 3 to
    // 2, so the gap between sections stays. The bound b + 1 keeps the new line below its own
    // header.
    size_t pos = e;
    while (pos > b + 1 && trim(doc.lines[pos - 1]).empty()) --pos;  // before trailing blank lines
    doc.lines.insert(doc.lines.begin() + static_cast<long>(pos), line);
  } else {
    if (!doc.lines.empty() && !trim(doc.lines.back()).empty()) doc.lines.emplace_back();
    doc.lines.push_back(sectionHeader(section));
    doc.lines.push_back(line);
  }
}
}  // namespace

bool ProfileFile::writeString(std::string_view section, std::string_view key, std::string_view value) {
  // A line break in the value would start a new line that reads as a separate entry or header.
  // Checked before the lock and the load, so bad input never touches the file.
  if (!validSection(section) || !validKey(key) || hasBreak(value)) return false;
  std::lock_guard<std::mutex> lk(g_writeLock);
  Doc doc;
  // A missing file is not an error here: the empty Doc is filled and writeDoc creates the file.
  if (loadDoc(path_, &doc) < 0) return false;
  putEntry(doc, section, key, value);
  return writeDoc(path_, doc, private_);
}

bool ProfileFile::replaceKey(std::string_view section, std::string_view oldKey, std::string_view newKey,
                             std::string_view value) {
  if (!validSection(section) || !validKey(newKey) || hasBreak(value)) return false;
  std::lock_guard<std::mutex> lk(g_writeLock);
  Doc doc;
  if (loadDoc(path_, &doc) < 0) return false;
  size_t at;
  std::string_view old;
  // The old entry goes first, and both edits share one write, so readers never see the file with
  // neither key or with both. An absent oldKey still stores the new one.
  if (findKey(doc, section, oldKey, &at, &old)) doc.lines.erase(doc.lines.begin() + static_cast<long>(at));
  putEntry(doc, section, newKey, value);
  return writeDoc(path_, doc, private_);
}

bool ProfileFile::deleteKey(std::string_view section, std::string_view key) {
  std::lock_guard<std::mutex> lk(g_writeLock);
  Doc doc;
  size_t at;
  std::string_view v;
  const int r = loadDoc(path_, &doc);
  if (r < 0) return false;
  // Deleting something absent succeeds without rewriting the file; only a read or write failure
  // gives false.
  if (r == 0 || !findKey(doc, section, key, &at, &v)) return true;  // nothing to do
  doc.lines.erase(doc.lines.begin() + static_cast<long>(at));
  return writeDoc(path_, doc, private_);
}

bool ProfileFile::deleteSection(std::string_view section) {
  std::lock_guard<std::mutex> lk(g_writeLock);
  Doc doc;
  size_t b, e;
  const int r = loadDoc(path_, &doc);
  if (r < 0) return false;
  if (r == 0 || !findSection(doc, section, &b, &e)) return true;
  // Removes the header and everything up to the next header, comments and blank lines included.
  doc.lines.erase(doc.lines.begin() + static_cast<long>(b), doc.lines.begin() + static_cast<long>(e));
  return writeDoc(path_, doc, private_);
}

bool ProfileFile::replaceSection(std::string_view section,
                                 const std::vector<std::pair<std::string, std::string>>& entries) {
  if (!validSection(section)) return false;
  // All entries are checked first, so one bad entry rejects the whole call.
  for (const auto& [k, v] : entries)
    if (!validKey(k) || hasBreak(v)) return false;
  std::lock_guard<std::mutex> lk(g_writeLock);
  Doc doc;
  if (loadDoc(path_, &doc) < 0) return false;
  size_t b, e;
  // Repeated until no section of that name is left; a remaining duplicate could otherwise come
  // first and hide the new section in lookups.
  while (findSection(doc, section, &b, &e))
    doc.lines.erase(doc.lines.begin() + static_cast<long>(b), doc.lines.begin() + static_cast<long>(e));
  if (!doc.lines.empty() && !trim(doc.lines.back()).empty()) doc.lines.emplace_back();
  // The new section is the last in the file, so the scan below can run from here to the end and
  // meet only its own entries.
  const size_t header = doc.lines.size();
  doc.lines.push_back(sectionHeader(section));
  for (const auto& [k, v] : entries) {
    bool replaced = false;
    // Repeated keys collapse into one line with the first spelling and the last value: A=1 then
    // a=2 gives "A=2".
    for (size_t i = header + 1; i < doc.lines.size() && !replaced; ++i) {
      std::string_view ok, ov;
      if (entryOf(doc.lines[i], &ok, &ov) && iequals(ok, trim(k))) {
        doc.lines[i] = std::string(ok) + "=" + v;
        replaced = true;
      }
    }
    if (!replaced) doc.lines.push_back(std::string(trim(k)) + "=" + v);
  }
  return writeDoc(path_, doc, private_);
}

// In file order; a name that occurs twice is listed twice.
std::vector<std::string> ProfileFile::sectionNames() const {
  std::vector<std::string> out;
  Doc doc;
  if (!readDoc(path_, &doc)) return out;
  for (const auto& l : doc.lines) {
    std::string_view name;
    if (headerName(l, &name)) out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> ProfileFile::sectionLines(std::string_view section) const {
  std::vector<std::string> out;
  Doc doc;
  size_t b, e;
  if (!readDoc(path_, &doc) || !findSection(doc, section, &b, &e)) return out;
  for (size_t i = b + 1; i < e; ++i) {
    std::string_view k, v;
    // Comments and lines without '=' are skipped. Values keep their quotes, unlike in getString.
    if (entryOf(doc.lines[i], &k, &v)) out.push_back(std::string(k) + "=" + std::string(v));
  }
  return out;
}

}  // namespace orv
