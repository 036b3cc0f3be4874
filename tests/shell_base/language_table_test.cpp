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
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace lang = orv::lang;
using lang::LanguageTable;

// Builds a language file: for each code, the texts of its entries (missing entries get length 0).
class LangFile {
 public:
  void set(int code, int entry, std::string bytes) { sets_[code][entry] = std::move(bytes); }
  // A raw index field, overriding the computed one.
  void rawField(int code, int field, const std::string& six) { raw_[code][field] = six; }

  std::string bytes() const {
    std::string out(44000, '\0');
    for (const auto& [code, texts] : sets_) {
      long idx, txt;
      lang::blockOffsets(code, &idx, &txt);
      std::string blob;
      std::vector<long> offs;
      for (int k = 0; k < lang::kEntryCount; ++k) {
        offs.push_back(long(blob.size()));
        auto it = texts.find(k);
        if (it != texts.end()) blob += it->second;
      }
      offs.push_back(long(blob.size()));
      for (int k = 0; k < lang::kFieldCount; ++k) {
        char f[8];
        std::snprintf(f, sizeof f, "%6ld", offs[size_t(k)]);  // right-aligned, leading spaces
        std::string six(f, 6);
        auto r = raw_.find(code);
        if (r != raw_.end() && r->second.count(k)) six = r->second.at(k);
        put(out, size_t(idx) + 6 * size_t(k), six);
      }
      put(out, size_t(txt), blob);
    }
    return out;
  }

  static void put(std::string& out, size_t at, const std::string& s) {
    if (out.size() < at + s.size()) out.resize(at + s.size(), '\0');
    out.replace(at, s.size(), s);
  }

 private:
  std::map<int, std::map<int, std::string>> sets_;
  std::map<int, std::map<int, std::string>> raw_;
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
    EXPECT_EQ(t.text(37), "Loop File ize");
    EXPECT_EQ(t.text(285), "4. Is the new camera behide a NAT?");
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
    m[std::stoi(line.substr(0, tab))] = line.substr(tab + 1);
  }
  return m;
}

TEST(ShippedLanguageFile, LoadsAllFourLanguagesAndEnglishForTheOtherCodes) {
  const std::string src = ORV_SOURCE_DIR;
  const std::string bin = src + "/data/orvane_lang.BIN";
  ASSERT_TRUE(std::filesystem::exists(bin));
  // French, German and Spanish are the English set with their translations so far over it.
  struct {
    int code;
    const char* table;
    const char* over;
  } sets[] = {{0, "en.txt", nullptr}, {4, "zh_CN.txt", nullptr}, {5, "zh_TW.txt", nullptr},
               {6, "ja.txt", nullptr}, {1, "en.txt", "fr.txt"}, {2, "en.txt", "de.txt"},
               {3, "en.txt", "es.txt"}};
  size_t builtIn = 0;
  for (int k = 0; k < lang::kEntryCount; ++k) builtIn += lang::kEnglishTexts[k][0] != '\0';
  for (const auto& s : sets) {
    auto want = readTable(src + "/data/lang/" + s.table);
    if (s.over)
      for (auto& [k, text] : readTable(src + "/data/lang/" + s.over)) want[k] = text;
    ASSERT_EQ(want.size(), builtIn) << s.table;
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
  std::filesystem::remove_all(dir);
}

}  // namespace
