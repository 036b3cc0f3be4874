// The language table: kEntryCount numbered window texts, filled for a language code from the
// language file "./orvane_lang.BIN" (opened read-only) or, when it cannot be opened, from the
// built-in English texts.
//
// Texts are kept as the bytes of their language's ANSI code page (English and the Western sets
// cp1252, Simplified Chinese cp936, Traditional Chinese cp950, Japanese cp932); utf8() converts
// for display. Entries 140 and 260 are one and the same text.
//
// Language file layout (offsets from the start of the file), per language code:
//   code:          0      1      2      3      4      5      6
//   index block:   0   7200   4800   2400   9600  12000  14400
//   text block: 20000  32000  28000  24000  36000  40000  44000
// The index block holds 297 fields of 6 bytes (entries 0 to 295 and the end), each a decimal
// number in ASCII (leading blanks and a sign allowed, reading stops at the first non-digit): the
// offset of entry k's text from the start of the text block. Entry k is the bytes from field k to
// field k+1; an entry whose length is 0 or less keeps its current text. Texts have no
// terminators. A text block has room for 4000 bytes.
//
// Later entries (296 on) live in an extension after the last text block, which readers of the
// fixed layout never look at:
//   48000  "ORVLANGX"                  8 bytes, the extension's tag
//   48008  first entry E of the extension   one 6-byte field
//   48014  number of entries N              one 6-byte field
//   48020  for codes 0 to 6 in turn, N+1 fields: the offsets of entries E to E+N-1 and the end,
//          from the start of the extension's text area
//   48020 + 7 x (N+1) x 6: the text area, every code's texts one after the other.
// Entry E+i of a code is the text area's bytes from its field i to its field i+1, with the same
// rules as above; the extension is read after the fixed blocks, so a non-empty text there wins.
// E may lie below 296: an entry that did not fit its code's 4000 bytes has length 0 in the fixed
// block and its text in the extension (readers of the fixed layout keep the text they had). A
// file without the tag has no extension; entries of the extension past kEntryCount are ignored.
//
// Reading is bounded: a text longer than 199 bytes is cut to 199 bytes (at a character boundary of
// its code page); fields and texts that lie past the end of the file are read only as far as the
// file goes (a field with no bytes reads 0, a text with no bytes is skipped).
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace orv::lang {

// Entries the table holds (tools/mklang/mklang.py reads this line).
inline constexpr int kEntryCount = 405;
// Entries in the fixed blocks of the file (tools/mklang/mklang.py reads this line too).
inline constexpr int kFixedEntryCount = 296;
// Entries from here on came after the first language files: a file that lacks them (its fields
// there read 0, or no extension) leaves their built-in English texts.
inline constexpr int kFirstLaterEntry = 294;
inline constexpr size_t kMaxTextBytes = 199;
inline constexpr int kFieldCount = kFixedEntryCount + 1;  // fields of a fixed index block
inline constexpr int kFieldWidth = 6;
inline constexpr size_t kTextBlockRoom = 4000;
inline constexpr long kExtensionAt = 48000;  // where the last fixed text block ends
inline constexpr char kExtensionTag[] = "ORVLANGX";
inline constexpr size_t kExtensionTagSize = sizeof kExtensionTag - 1;
inline constexpr long kExtensionFieldsAt = kExtensionAt + long(kExtensionTagSize) + 2 * kFieldWidth;
inline constexpr const char* kDefaultFile = "./orvane_lang.BIN";

// Language codes, 0 to kLanguageCount - 1.
inline constexpr int kLanguageCount = 7;
enum : int {
  kEnglish = 0,
  kFrench = 1,
  kGerman = 2,
  kSpanish = 3,
  kSimplifiedChinese = 4,
  kTraditionalChinese = 5,
  kJapanese = 6,
};

// Offsets of a code's blocks; false for a code outside 0 to 6.
bool blockOffsets(int code, long* indexBlock, long* textBlock);
// The iconv name of a code's ANSI code page ("CP1252" for codes 0 to 3 and anything unknown).
const char* codePageOf(int code);
// Converts bytes of a code page to UTF-8 (invalid bytes become U+FFFD, an incomplete last
// character is dropped).
std::string toUtf8(std::string_view bytes, const char* codePage);
// The longest prefix of at most maxBytes that does not split a double-byte character.
size_t cutAtCharBoundary(std::string_view bytes, size_t maxBytes, int code);

// The built-in English texts, entries 0 to kEntryCount - 1.
extern const char* const kEnglishTexts[kEntryCount];

class LanguageTable {
 public:
  enum class LoadResult { Loaded, BuiltInEnglish, Ignored };

  // Fills the table for a code. A code outside 0 to 6 changes nothing (Ignored). When the file
  // cannot be opened for reading, every entry takes its built-in English text (BuiltInEnglish;
  // openError() tells why). The file is only ever read.
  LoadResult load(int code, const std::string& path = kDefaultFile);
  // errno of the last load that could not open the file, 0 when it opened.
  int openError() const { return openError_; }

  // Applies a language as the main window does: nothing happens when the code is the current one;
  // otherwise the table is loaded and the code becomes the current one. True when it loaded.
  bool select(int code, const std::string& path = kDefaultFile);
  int currentCode() const { return current_; }  // -1 until a language was selected
  // The last language selected got the built-in English texts because the file could not be
  // read: the user should hear of it. Not so for English without any file (the built-in texts
  // are that language).
  bool fileUnreadable() const;

  // The entry's text as stored (code-page bytes); empty for a number outside the table or an
  // entry never filled.
  const std::string& text(int entry) const;
  // The same converted to UTF-8 with the code page of the set the text came from.
  std::string utf8(int entry) const;

  // Empties every entry (the state at start-up).
  void clear();

 private:
  static int slotOf(int entry) { return entry == 260 ? 140 : entry; }
  void set(int entry, std::string bytes, int code);
  // Reads one text of a set (offsets from base) into the entry; a length of 0 or less keeps it.
  void readText(int fd, long base, long start, long end, int entry, int code);
  void loadExtension(int fd, int code);

  std::array<std::string, kEntryCount> texts_{};
  std::array<int, kEntryCount> codes_{};
  int current_ = -1;
  LoadResult lastLoad_ = LoadResult::Ignored;  // of the last select that loaded
  int openError_ = 0;
};

// The process-wide table used by the client's windows (GUI thread only).
LanguageTable& languageTable();

}  // namespace orv::lang
