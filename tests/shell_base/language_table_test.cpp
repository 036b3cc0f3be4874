#include "client/shell/lang/language_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace lang = orv::lang;
using lang::LanguageTable;

// Builds a language file: for each code, the texts of its entries (missing entries get length 0).
// Entries past the fixed blocks, and those moved there by toExtension, go to the extension.
class LangFile {
 public:
  void set(int code, int entry, std::string bytes) { sets_[code][entry] = std::move(bytes); }
  // A raw index field, overriding the computed one.
  void rawField(int code, int field, const std::string& six) { raw_[code][field] = six; }
  // The entry's text of every set goes to the extension; the fixed block gives it length 0.
  void toExtension(int entry) { moved_.insert(entry); }
  // The extension's tag and its count of entries as written (a count of -1: the real one).
  void extensionHead(std::string tag, long count = -1) {
    tag_ = std::move(tag);
    count_ = count;
  }

  bool inExtension(int entry) const { return entry >= lang::kFixedEntryCount || moved_.count(entry) != 0; }

  std::string bytes() const {
    std::string out(44000, '\0');
    int first = lang::kEntryCount;
    for (const auto& [code, texts] : sets_) {
      long idx, txt;
      lang::blockOffsets(code, &idx, &txt);
      std::string blob;
      std::vector<long> offs;
      for (int k = 0; k < lang::kFixedEntryCount; ++k) {
        offs.push_back(long(blob.size()));
        auto it = texts.find(k);
        if (it != texts.end() && !inExtension(k)) blob += it->second;
      }
      offs.push_back(long(blob.size()));
      for (int k = 0; k < lang::kFieldCount; ++k) {
        auto r = raw_.find(code);
        const std::string six = r != raw_.end() && r->second.count(k) ? r->second.at(k) : field(offs[size_t(k)]);
        put(out, size_t(idx) + 6 * size_t(k), six);
      }
      put(out, size_t(txt), blob);
      for (const auto& [k, text] : texts)
        if (inExtension(k)) first = std::min(first, k);
    }
    if (first == lang::kEntryCount) return out;
    const long real = lang::kEntryCount - first;
    const long written = count_ > 0 && count_ <= 1000 ? count_ : real;  // entries the fields cover
    std::string fields, area;
    for (int code = 0; code < lang::kLanguageCount; ++code) {
      const auto set = sets_.find(code);
      for (int k = first; k < first + written; ++k) {
        fields += field(long(area.size()));
        if (set == sets_.end()) continue;
        auto it = set->second.find(k);
        if (it != set->second.end() && inExtension(k)) area += it->second;
      }
      fields += field(long(area.size()));
    }
    put(out, size_t(lang::kExtensionAt), tag_ + field(first) + field(count_ < 0 ? real : count_) + fields + area);
    return out;
  }

  static std::string field(long n) {
    char f[16];
    std::snprintf(f, sizeof f, "%6ld", n);  // right-aligned, leading spaces
    return std::string(f, 6);
  }
  static void put(std::string& out, size_t at, const std::string& s) {
    if (out.size() < at + s.size()) out.resize(at + s.size(), '\0');
    out.replace(at, s.size(), s);
  }

 private:
  std::map<int, std::map<int, std::string>> sets_;
  std::map<int, std::map<int, std::string>> raw_;
  std::set<int> moved_;
  std::string tag_ = lang::kExtensionTag;
  long count_ = -1;
};

class LanguageTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "orvlang.XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    path_ = dir_ + "/orvane_lang.BIN";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }

  std::string dir_, path_;
  LanguageTable t_;
};

TEST_F(LanguageTableTest, RightAlignedOffsetsSelectTheFirstBytes) {
  LangFile f;
  f.set(0, 0, "Fich");
  f.set(0, 1, "Open");
  std::string b = f.bytes();
  ASSERT_EQ(b.substr(0, 12), "     0     4");
  ASSERT_EQ(b.substr(20000, 8), "FichOpen");
  write(b);
  EXPECT_EQ(t_.load(lang::kEnglish, path_), LanguageTable::LoadResult::Loaded);
  EXPECT_EQ(t_.text(0), "Fich");
  EXPECT_EQ(t_.text(1), "Open");
  EXPECT_EQ(t_.text(2), "");  // length 0 and nothing loaded before: stays empty
}

TEST_F(LanguageTableTest, EmptyEntryKeepsTheTextOfThePreviousLanguage) {
  LangFile f;
  f.set(0, 243, "System Check..");
  f.set(0, 244, "Operating System");
  f.set(6, 244, "OS-ja");
  write(f.bytes());
  t_.load(lang::kEnglish, path_);
  t_.load(lang::kJapanese, path_);
  EXPECT_EQ(t_.text(243), "System Check..");
  EXPECT_EQ(t_.text(244), "OS-ja");
}

TEST_F(LanguageTableTest, FilesWithoutTheLaterEntriesLeaveTheirEnglishTexts) {
  LangFile f;
  f.set(0, 0, "Fichier");
  f.set(6, 0, "ja-file");
  f.set(6, lang::kFirstLaterEntry, "ja-reconnecting");
  // Set 0 as files of the earlier layout hold it: its index ends after entry 293, and the bytes
  // where the later fields would be are zero.
  for (int k = lang::kFirstLaterEntry + 1; k < lang::kFieldCount; ++k) f.rawField(0, k, std::string(6, '\0'));
  write(f.bytes());
  ASSERT_EQ(t_.load(lang::kEnglish, path_), LanguageTable::LoadResult::Loaded);
  EXPECT_EQ(t_.text(0), "Fichier");
  EXPECT_EQ(t_.text(lang::kFirstLaterEntry), lang::kEnglishTexts[lang::kFirstLaterEntry]);
  EXPECT_EQ(t_.text(lang::kFirstLaterEntry + 1), lang::kEnglishTexts[lang::kFirstLaterEntry + 1]);
  t_.load(lang::kJapanese, path_);
  EXPECT_EQ(t_.text(lang::kFirstLaterEntry), "ja-reconnecting");
  EXPECT_EQ(t_.text(lang::kFirstLaterEntry + 1), lang::kEnglishTexts[lang::kFirstLaterEntry + 1]);
  // A file of the fixed layout has no extension: the entries past it keep English, in any set.
  for (int k = lang::kFixedEntryCount; k < lang::kEntryCount; ++k) EXPECT_EQ(t_.text(k), lang::kEnglishTexts[k]) << k;
}

// Entries past the fixed blocks, and texts moved out of a full block, come from the extension; a
// reader of the fixed layout finds the same bytes it always did.
TEST_F(LanguageTableTest, TheExtensionHoldsLaterEntriesAndTextsMovedOutOfTheFixedBlock) {
  const int later = lang::kFixedEntryCount;
  const int last = lang::kEntryCount - 1;
  LangFile f;
  f.set(0, 0, "File");
  f.set(0, later, "en-later");
  f.set(6, 0, "ja-file");
  f.set(6, 140, "ja-server");
  f.set(6, later, "ja-later");
  f.set(6, last, "ja-last");
  f.set(4, 12, "zh-moved");
  f.set(4, 13, "zh-kept");
  f.toExtension(12);
  const std::string withExtension = f.bytes();
  LangFile fixedOnly;  // the same fixed entries without any extension
  fixedOnly.set(0, 0, "File");
  fixedOnly.set(6, 0, "ja-file");
  fixedOnly.set(6, 140, "ja-server");
  fixedOnly.set(4, 13, "zh-kept");
  ASSERT_GT(withExtension.size(), size_t(lang::kExtensionAt));
  std::string fixedPart = fixedOnly.bytes();
  fixedPart.resize(size_t(lang::kExtensionAt), '\0');
  EXPECT_TRUE(withExtension.substr(0, size_t(lang::kExtensionAt)) == fixedPart);

  write(withExtension);
  ASSERT_EQ(t_.load(lang::kEnglish, path_), LanguageTable::LoadResult::Loaded);
  EXPECT_EQ(t_.text(later), "en-later");
  EXPECT_EQ(t_.text(last), lang::kEnglishTexts[last]);  // none in the English set
  t_.load(lang::kJapanese, path_);
  EXPECT_EQ(t_.text(0), "ja-file");
  EXPECT_EQ(t_.text(260), "ja-server");
  EXPECT_EQ(t_.text(later), "ja-later");
  EXPECT_EQ(t_.text(last), "ja-last");
  t_.load(lang::kSimplifiedChinese, path_);
  EXPECT_EQ(t_.text(12), "zh-moved");
  EXPECT_EQ(t_.text(13), "zh-kept");
  EXPECT_EQ(t_.text(0), "ja-file");  // length 0 in both parts: kept
  EXPECT_EQ(t_.text(later), lang::kEnglishTexts[later]);

  // A file from a later program with more entries than this table: the known ones are read.
  LangFile more;
  more.set(6, last, "ja-last");
  more.extensionHead(lang::kExtensionTag, lang::kEntryCount + 50 - last);
  write(more.bytes());
  t_.load(lang::kJapanese, path_);
  EXPECT_EQ(t_.text(last), "ja-last");

  // Without the tag, or with a count that cannot be, there is no extension.
  for (const auto& [tag, count] : std::vector<std::pair<std::string, long>>{{"ORVLANGY", -1}, {lang::kExtensionTag, 0}, {lang::kExtensionTag, 999999}}) {
    LangFile bad;
    bad.set(6, later, "ja-later");
    bad.extensionHead(tag, count);
    write(bad.bytes());
    LanguageTable t;
    ASSERT_EQ(t.load(lang::kJapanese, path_), LanguageTable::LoadResult::Loaded);
    EXPECT_EQ(t.text(later), lang::kEnglishTexts[later]) << tag << " " << count;
  }
  // An extension cut short is read as far as it goes.
  write(withExtension.substr(0, size_t(lang::kExtensionAt) + 10));
  LanguageTable t;
  ASSERT_EQ(t.load(lang::kJapanese, path_), LanguageTable::LoadResult::Loaded);
  EXPECT_EQ(t.text(0), "ja-file");
  EXPECT_EQ(t.text(later), lang::kEnglishTexts[later]);
}

TEST_F(LanguageTableTest, Entry260OverwritesEntry140) {
  LangFile f;
  f.set(5, 140, "Server-140");
  f.set(5, 260, "Server-260");
  write(f.bytes());
  t_.load(lang::kTraditionalChinese, path_);
  EXPECT_EQ(t_.text(140), "Server-260");
  EXPECT_EQ(t_.text(260), "Server-260");
  LangFile g;
  g.set(4, 140, "only-140");
  write(g.bytes());
  t_.load(lang::kSimplifiedChinese, path_);
  EXPECT_EQ(t_.text(260), "only-140");
}

TEST_F(LanguageTableTest, MissingOrUnopenableFileGivesBuiltInEnglish) {
  for (int code : {0, 4, 5, 6}) {
    LanguageTable t;
    EXPECT_EQ(t.load(code, dir_ + "/none.BIN"), LanguageTable::LoadResult::BuiltInEnglish);
    EXPECT_EQ(t.text(0), "File");
    EXPECT_EQ(t.text(37), "Loop File Size");
    EXPECT_EQ(t.text(285), "4. Is the new camera behind a NAT?");
    EXPECT_EQ(t.text(293), "Date&Time");
    // Every entry with a built-in text (the reserved ones have none).
    for (int k = 0; k < lang::kEntryCount; ++k)
      if (lang::kEnglishTexts[k][0] != '\0') {
        EXPECT_FALSE(t.text(k).empty()) << k;
      }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/none.BIN"));  // never created
}

// Runs fn in a child process as an ordinary user (nobody when the test runs as root, whom file
// modes do not stop) and returns its exit status.
template <class Fn>
int asOrdinaryUser(Fn fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// An installed language file is not the user's: it can be read, not written. It loads all the
// same; one that cannot even be read gives English, and the table says so.
TEST_F(LanguageTableTest, ReadOnlyFileLoadsAndAnUnreadableOneIsReported) {
  LangFile f;
  f.set(lang::kJapanese, 0, "\x83\x74\x83\x40\x83\x43\x83\x8B");  // "File" in cp932
  write(f.bytes());
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  std::filesystem::permissions(path_, std::filesystem::perms(0444));
  EXPECT_EQ(asOrdinaryUser([&] {
              LanguageTable t;
              if (!t.select(lang::kJapanese, path_) || t.fileUnreadable()) return 1;
              return t.utf8(0) == "\u30d5\u30a1\u30a4\u30eb" ? 0 : 2;
            }),
            0);

  std::filesystem::permissions(path_, std::filesystem::perms::none);
  EXPECT_EQ(asOrdinaryUser([&] {
              LanguageTable t;
              if (t.load(lang::kJapanese, path_) != LanguageTable::LoadResult::BuiltInEnglish) return 1;
              if (t.openError() != EACCES || t.text(0) != "File") return 2;
              t.select(lang::kJapanese, path_);
              return t.fileUnreadable() ? 0 : 3;
            }),
            0);

  // No file at all: English needs none, any other language is missing its texts.
  LanguageTable t;
  t.select(lang::kEnglish, dir_ + "/none.BIN");
  EXPECT_FALSE(t.fileUnreadable());
  t.select(lang::kJapanese, dir_ + "/none.BIN");
  EXPECT_TRUE(t.fileUnreadable());
  EXPECT_EQ(t.openError(), ENOENT);
}

TEST_F(LanguageTableTest, CodeOutOfRangeChangesNothing) {
  EXPECT_EQ(t_.load(7, path_), LanguageTable::LoadResult::Ignored);
  EXPECT_EQ(t_.load(-1, path_), LanguageTable::LoadResult::Ignored);
  EXPECT_EQ(t_.text(0), "");
  t_.load(0, dir_ + "/none.BIN");
  EXPECT_EQ(t_.load(9, dir_ + "/none.BIN"), LanguageTable::LoadResult::Ignored);
  EXPECT_EQ(t_.text(0), "File");
  EXPECT_EQ(t_.text(-1), "");
  EXPECT_EQ(t_.text(lang::kEntryCount), "");
  EXPECT_EQ(t_.utf8(500), "");
}

TEST_F(LanguageTableTest, SelectingTheCurrentLanguageDoesNotReadTheFile) {
  LangFile f;
  f.set(6, 0, "first");
  write(f.bytes());
  EXPECT_TRUE(t_.select(lang::kJapanese, path_));
  EXPECT_EQ(t_.currentCode(), 6);
  LangFile g;
  g.set(6, 0, "second");
  write(g.bytes());
  EXPECT_FALSE(t_.select(lang::kJapanese, path_));
  EXPECT_EQ(t_.text(0), "first");
  EXPECT_TRUE(t_.select(lang::kEnglish, path_));
  EXPECT_TRUE(t_.select(lang::kJapanese, path_));
  EXPECT_EQ(t_.text(0), "second");
}

TEST_F(LanguageTableTest, OverLongTextsAreCutAtACharacterBoundary) {
  LangFile f;
  f.set(0, 10, std::string(300, 'x'));
  std::string big5;
  for (int i = 0; i < 150; ++i) big5 += "\xA4\xA4";  // 150 x U+4E2D in cp950, 300 bytes
  f.set(5, 10, big5);
  f.set(5, 11, "ok");
  write(f.bytes());
  t_.load(0, path_);
  EXPECT_EQ(t_.text(10), std::string(199, 'x'));
  t_.load(5, path_);
  EXPECT_EQ(t_.text(10).size(), 198u);
  EXPECT_EQ(t_.text(11), "ok");
  std::string want;
  for (int i = 0; i < 99; ++i) want += "\xE4\xB8\xAD";
  EXPECT_EQ(t_.utf8(10), want);
}

TEST_F(LanguageTableTest, OddFieldsAndTruncatedFilesAreReadOnlyAsFarAsTheyGo) {
  LangFile f;
  f.set(6, 0, "aaaa");
  f.set(6, 1, "bbbb");
  f.set(6, 2, "cccc");
  f.set(6, 3, "dddd");
  f.rawField(6, 4, "  -3  ");  // entry 3 gets a negative length, entry 4 a negative start
  f.rawField(6, 5, "xx12  ");  // no digits: 0
  std::string b = f.bytes();
  // The file ends inside entry 2's text: "aaaabbbbcc".
  b.resize(44000 + 10);
  write(b);
  t_.load(6, path_);
  EXPECT_EQ(t_.text(0), "aaaa");
  EXPECT_EQ(t_.text(1), "bbbb");
  EXPECT_EQ(t_.text(2), "cc");
  EXPECT_EQ(t_.text(3), "");
  EXPECT_EQ(t_.text(4), "");

  // A file that ends inside the index block: the fields past the end read 0, nothing is read.
  LangFile g;
  g.set(0, 0, "zz");
  write(g.bytes().substr(0, 3));
  EXPECT_EQ(t_.load(0, path_), LanguageTable::LoadResult::Loaded);
  EXPECT_EQ(t_.text(0), "aaaa");  // kept
  write("");
  EXPECT_EQ(t_.load(5, path_), LanguageTable::LoadResult::Loaded);
  EXPECT_EQ(t_.text(1), "bbbb");
}

TEST(CodePage, ConversionToUtf8) {
  EXPECT_EQ(lang::toUtf8("\xA4\xA4\xA4\xE5", "CP950"), "\xE4\xB8\xAD\xE6\x96\x87");  // 中文
  EXPECT_EQ(lang::toUtf8("\xD6\xD0", "CP936"), "\xE4\xB8\xAD");
  EXPECT_EQ(lang::toUtf8("\x83\x4A\x83\x81\x83\x89", "CP932"), "\xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9");  // カメラ
  EXPECT_EQ(lang::toUtf8("caf\xE9", "CP1252"), "caf\xC3\xA9");
  EXPECT_EQ(lang::toUtf8("ab\xA4", "CP950"), "ab");                    // incomplete last character
  EXPECT_EQ(lang::toUtf8("a\x80" "b", "CP932"), "a\xEF\xBF\xBD" "b");  // unmapped byte
  EXPECT_EQ(lang::cutAtCharBoundary("\x83\x4A\x83\x81", 3, lang::kJapanese), 2u);
  EXPECT_EQ(lang::cutAtCharBoundary("abcd", 3, lang::kJapanese), 3u);
}

// The shipped file and its UTF-8 tables.
std::map<int, std::string> readTable(const std::string& path) {
  std::map<int, std::string> m;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    // The table's escapes: \n line feed, \t tab, \\ backslash.
    std::string text;
    for (size_t i = tab + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char e = line[++i];
        text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else {
        text += line[i];
      }
    }
    m[std::stoi(line.substr(0, tab))] = text;
  }
  return m;
}

TEST(ShippedLanguageFile, LoadsEveryLanguage) {
  const std::string src = ORV_SOURCE_DIR;
  const std::string bin = src + "/data/orvane_lang.BIN";
  ASSERT_TRUE(std::filesystem::exists(bin));
  struct {
    int code;
    const char* table;
  } sets[] = {{0, "en.txt"}, {1, "fr.txt"}, {2, "de.txt"}, {3, "es.txt"},
               {4, "zh_CN.txt"}, {5, "zh_TW.txt"}, {6, "ja.txt"}};
  for (const auto& s : sets) {
    const auto want = readTable(src + "/data/lang/" + s.table);
    ASSERT_EQ(want.size(), size_t(lang::kEntryCount)) << s.table;
    LanguageTable t;
    ASSERT_EQ(t.load(s.code, bin), LanguageTable::LoadResult::Loaded);
    for (const auto& [k, text] : want) EXPECT_EQ(t.utf8(k), text) << s.table << " entry " << k;
  }
  // The file's English set is the built-in one.
  LanguageTable t;
  t.load(0, bin);
  for (int k = 0; k < lang::kEntryCount; ++k) EXPECT_EQ(t.text(k), lang::kEnglishTexts[k]) << k;
}

TEST(ShippedLanguageFile, ToolRebuildsItByteForByte) {
  if (std::system("python3 --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  const std::string src = ORV_SOURCE_DIR;
  std::string t = (std::filesystem::temp_directory_path() / "orvmk.XXXXXX").string();
  const std::string dir = ::mkdtemp(t.data());
  const std::string out = dir + "/out.BIN";
  const std::string cmd = "python3 " + src + "/tools/mklang/mklang.py --manifest " + src +
                          "/data/lang/languages.txt -o " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_TRUE(slurp(out) == slurp(src + "/data/orvane_lang.BIN")) << "data/orvane_lang.BIN is stale";

  // Tables the tool must refuse.
  struct {
    const char* name;
    std::string table;
  } bad[] = {
      {"too long", "1\t" + std::string(200, 'x') + "\n"},
      {"not in the code page", "1\t\xF0\x9F\x98\x80\n"},
      {"twice", "1\ta\n1\tb\n"},
      {"out of range", std::to_string(lang::kEntryCount) + "\ta\n"},
      {"140 and 260 differ", "140\tServer\n260\tHost\n"},
  };
  for (const auto& b : bad) {
    std::ofstream(dir + "/t.txt") << b.table;
    const std::string c = "python3 " + src + "/tools/mklang/mklang.py --set 5:cp950:" + dir + "/t.txt -o " + dir +
                          "/bad.BIN 2>/dev/null";
    EXPECT_NE(std::system(c.c_str()), 0) << b.name;
    EXPECT_FALSE(std::filesystem::exists(dir + "/bad.BIN")) << b.name;
  }

  // A set over its block's 4000 bytes: what does not fit goes to the extension and still loads.
  {
    std::ofstream big(dir + "/big.txt");
    for (int k = 0; k < 30; ++k) big << k << '\t' << std::string(150, char('a' + k % 26)) << '\n';
  }
  const std::string c = "python3 " + src + "/tools/mklang/mklang.py --set 2:cp1252:" + dir + "/big.txt -o " + dir + "/big.BIN";
  ASSERT_EQ(std::system(c.c_str()), 0);
  LanguageTable big;
  ASSERT_EQ(big.load(2, dir + "/big.BIN"), LanguageTable::LoadResult::Loaded);
  for (int k = 0; k < 30; ++k) EXPECT_EQ(big.text(k), std::string(150, char('a' + k % 26))) << k;
  std::filesystem::remove_all(dir);
}

}  // namespace
