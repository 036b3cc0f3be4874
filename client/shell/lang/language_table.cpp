/*
 * Loads the interface texts of one language from a file of offset fields and text bytes, and hands
 * them out raw or as UTF-8. select() calls load(), which reads the fixed layout and then an
 * optional extension for later entries; if the file cannot be opened, built-in English is used.
 * Neighbouring offset fields bound one text, so n texts need n + 1 fields. Each slot remembers the
 * language of its bytes, because English fallbacks can stand beside texts in another code page.
 */
#include "client/shell/lang/language_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace orv::lang {
namespace {

struct Blocks {
  long index;
  long text;
};
// Indexed by language code, and the blocks are not in code order: code 1 has its index at 7200 and
// its texts at 32000, code 3 at 2400 and 24000.
constexpr Blocks kBlocks[kLanguageCount] = {{0, 20000},     {7200, 32000},  {4800, 28000}, {2400, 24000},
                               {9600, 36000},  {12000, 40000}, {14400, 44000}};

// Reads up to len bytes at off; fewer (or none) past the end of the file.
std::string readAt(int fd, long off, long len) {
  std::string out;
  if (off < 0 || len <= 0) return out;
  out.resize(static_cast<size_t>(len));
  size_t got = 0;
  // pread() may return less than asked, so it is repeated until the end of the file or an error;
  // the string is then cut to what arrived.
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off + static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Text-to-integer over exactly the bytes given: leading blanks, a sign, then digits.
long parseField(std::string_view f) {
  // Parsing stops at the first other character: " -42x" gives -42, and a blank field gives 0.
  size_t i = 0;
  while (i < f.size() && (f[i] == ' ' || (f[i] >= '\t' && f[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < f.size() && (f[i] == '-' || f[i] == '+')) neg = f[i++] == '-';
  long v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) v = v * 10 + (f[i] - '0');  // at most 6 digits
  return neg ? -v : v;
}

// Tells which bytes open a two-byte character, so that a cut does not split one. In the Japanese
// page 0xA0 to 0xDF are left out, as the half-width katakana there are single bytes.
bool isLeadByte(unsigned char c, int code) {
  switch (code) {
    case kSimplifiedChinese:
    case kTraditionalChinese:
      return c >= 0x81 && c <= 0xFE;
    case kJapanese:
      return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    default:
      return false;
  }
}

// Field k of an index read into bytes; 0 when the bytes end before it.
long fieldAt(std::string_view index, int k) {
  const size_t at = size_t(k) * kFieldWidth;
  // In a truncated index the missing offsets become 0, so the text lengths come out zero or
  // negative and readText() skips them.
  if (at >= index.size()) return 0;
  return parseField(index.substr(at, kFieldWidth));
}

// More entries than any table will hold: a larger count in a file is taken as damage.
constexpr long kMaxExtensionEntries = 100000;

}  // namespace

bool blockOffsets(int code, long* indexBlock, long* textBlock) {
  if (code < 0 || code >= kLanguageCount) return false;
  *indexBlock = kBlocks[code].index;
  *textBlock = kBlocks[code].text;
  return true;
}

const char* codePageOf(int code) {
  switch (code) {
    case kSimplifiedChinese:
      return "CP936";
    case kTraditionalChinese:
      return "CP950";
    case kJapanese:
      return "CP932";
    default:
      return "CP1252";
  }
}

// Walks from the start because a trail byte can look like a lead byte. With a limit of 3 and two
// double-byte characters, i reaches 2, the next would end at 4, and the result is 2.
size_t cutAtCharBoundary(std::string_view bytes, size_t maxBytes, int code) {
  if (bytes.size() <= maxBytes) return bytes.size();
  size_t i = 0;
  while (i < maxBytes) {
    const size_t w = isLeadByte(static_cast<unsigned char>(bytes[i]), code) ? 2 : 1;
    if (i + w > maxBytes) break;
    i += w;
  }
  return i;
}

void LanguageTable::set(int entry, std::string bytes, int code) {
  const int s = slotOf(entry);
  texts_[static_cast<size_t>(s)] = std::move(bytes);
  codes_[static_cast<size_t>(s)] = code;
}

void LanguageTable::readText(int fd, long base, long start, long end, int entry, int code) {
  const long len = end - start;
  if (len <= 0 || start < 0) return;
  // Never more than a text can hold; the read itself stops at the end of the file.
  std::string bytes = readAt(fd, base + start, std::min<long>(len, long(kMaxTextBytes) + 1));
  bytes.resize(cutAtCharBoundary(bytes, kMaxTextBytes, code));
  // An empty text leaves the slot as it was, which keeps an English text set beforehand.
  if (bytes.empty()) return;
  set(entry, std::move(bytes), code);
}

void LanguageTable::loadExtension(int fd, int code) {
  const std::string head = readAt(fd, kExtensionAt, long(kExtensionTagSize) + 2 * kFieldWidth);
  if (head.size() < kExtensionTagSize + 2 * kFieldWidth ||
      head.compare(0, kExtensionTagSize, kExtensionTag) != 0)
    return;  // a file of the fixed layout only
  const std::string_view counts = std::string_view(head).substr(kExtensionTagSize);
  const long firstEntry = fieldAt(counts, 0);
  const long count = fieldAt(counts, 1);
  if (firstEntry < 0 || count <= 0 || count > kMaxExtensionEntries) return;
  const long setFields = count + 1;
  // The field sets of all languages come before the shared text area. With count 10 a set has 11
  // fields, so code 2 starts 22 fields in and the texts start after 77.
  const long textArea = kExtensionFieldsAt + kLanguageCount * setFields * kFieldWidth;
  // Only the fields of the entries this table knows.
  const long known = std::min<long>(count, std::max<long>(0, kEntryCount - firstEntry));
  if (known == 0) return;
  const std::string index = readAt(fd, kExtensionFieldsAt + code * setFields * kFieldWidth, (known + 1) * kFieldWidth);
  long prev = fieldAt(index, 0);
  for (long i = 1; i <= known; ++i) {
    const long next = fieldAt(index, int(i));
    readText(fd, textArea, prev, next, int(firstEntry + i - 1), code);
    prev = next;
  }
}

LanguageTable::LoadResult LanguageTable::load(int code, const std::string& path) {
  long indexBlock, textBlock;
  if (!blockOffsets(code, &indexBlock, &textBlock)) return LoadResult::Ignored;
  // Only read: an installed file belongs to root and is not the user's to write.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    openError_ = errno;
    for (int k = 0; k < kEntryCount; ++k)
      if (kEnglishTexts[k] != nullptr && kEnglishTexts[k][0] != '\0') set(k, kEnglishTexts[k], kEnglish);
    return LoadResult::BuiltInEnglish;
  }
  openError_ = 0;
  // Later entries start in English, so a file without them still yields texts. Their English texts
  // must not be null, as a std::string is built from each without a check.
  for (int k = kFirstLaterEntry; k < kEntryCount; ++k) set(k, kEnglishTexts[k], kEnglish);
  const std::string index = readAt(fd, indexBlock, long(kFieldCount) * kFieldWidth);
  long prev = fieldAt(index, 0);
  for (int k = 1; k <= kFixedEntryCount; ++k) {
    const long next = fieldAt(index, k);
    readText(fd, textBlock, prev, next, k - 1, code);
    prev = next;
  }
  loadExtension(fd, code);
  ::close(fd);
  return LoadResult::Loaded;
}

bool LanguageTable::select(int code, const std::string& path) {
  // Choosing the current language again does not reread the file; after clear() any language code
  // loads afresh.
  if (code == current_) return false;
  lastLoad_ = load(code, path);
  current_ = code;
  return true;
}

bool LanguageTable::fileUnreadable() const {
  // A missing file is no failure when English is chosen, as the built-in texts serve; any other
  // open error counts even then.
  return lastLoad_ == LoadResult::BuiltInEnglish && (current_ != kEnglish || openError_ != ENOENT);
}

// The reference points into the table, so its content changes with the next load; an entry out of
// range gives a shared empty string.
const std::string& LanguageTable::text(int entry) const {
  static const std::string empty;
  if (entry < 0 || entry >= kEntryCount) return empty;
  return texts_[static_cast<size_t>(slotOf(entry))];
}

std::string LanguageTable::utf8(int entry) const {
  if (entry < 0 || entry >= kEntryCount) return {};
  const size_t s = static_cast<size_t>(slotOf(entry));
  // Decoded with the slot's own code rather than current_, which would garble fallback texts.
  return toUtf8(texts_[s], codePageOf(codes_[s]));
}

void LanguageTable::clear() {
  texts_.fill(std::string());
  codes_.fill(kEnglish);
  current_ = -1;
  lastLoad_ = LoadResult::Ignored;
  openError_ = 0;
}

LanguageTable& languageTable() {
  static LanguageTable table;
  return table;
}

}  // namespace orv::lang
