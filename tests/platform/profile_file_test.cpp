/*
 * Checks the INI reader and writer by comparing what ProfileFile returns with the exact bytes left
 * on disk. Each test works on its own file in a TempDir, and many start from the same hand-written
 * fixture. Writes are expected to change only the line or section concerned, to refuse text that
 * would alter the structure, and to keep line endings and file modes. Further tests cover failure
 * to read, several threads writing at once and reading by another INI parser.
 */
#include "platform/profile_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "temp_dir.h"

using orv::ProfileFile;

namespace {

// Holds the awkward cases on purpose: blanks around keys and values, an empty value, a line
// without '=', and [SIP] and [sip], which are the same section to a lookup that ignores case.
const char* const kFixture =
    "; written by hand\n"
    "[SIP]\n"
    "SIPON=1\n"
    "SIPPORT = 5070 \n"
    "PHONE=\n"
    "Neg=-42\n"
    "Lead=12ab\n"
    "Word=abc\n"
    "Plus=+7\n"
    "Spaces=  -3  \n"
    "Big=99999999999\n"
    "Quoted=\"a b\"\n"
    "SIPIP=192.168.100.200\n"
    "just a line without equals\n"
    "\n"
    "[Caption]\n"
    "Name=0\n"
    "Date&Time=1\n"
    "[sip]\n"
    "SIPON=7\n";

// One lookup: def is passed as the default, and want differs from it wherever the key's own value
// should be used.
struct IntCase {
  const char* section;
  const char* key;
  int def;
  int want;
};

TEST(ProfileFile, IntegerReading) {
  TempDir dir;
  const std::string path = dir.file("a.ini");
  writeFile(path, kFixture);
  ProfileFile pf(path);
  const IntCase cases[] = {
      {"SIP", "SIPON", 0, 1},        // first of two same-named sections wins
      {"sip", "sipport", 0, 5070},   // case-insensitive, blanks around key and value
      {"SIP", "PHONE", 9, 9},        // present but empty: the default
      {"SIP", "Neg", 0, -42},        // sign
      {"SIP", "Plus", 0, 7},
      {"SIP", "Lead", 0, 12},        // leading digits only
      {"SIP", "Word", 5, 0},         // non-numeric: 0, not the default
      {"SIP", "Spaces", 0, -3},
      {"SIP", "Big", 0, 2147483647}, // saturates instead of overflowing
      {"SIP", "Missing", 5060, 5060},
      {"Nope", "SIPON", -1, -1},
      {"CAPTION", "date&time", 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(pf.getInt(c.section, c.key, c.def), c.want) << c.section << "/" << c.key;
  // A file that does not exist reads like one without the key.
  EXPECT_EQ(ProfileFile(dir.file("none.ini")).getInt("SIP", "SIPPORT", 5060), 5060);
}

TEST(ProfileFile, StringReadingCutsToCapacityLessOne) {
  TempDir dir;
  const std::string path = dir.file("a.ini");
  writeFile(path, kFixture);
  ProfileFile pf(path);
  char buf[8];
  // The result counts the characters stored without the terminator: eight bytes hold the seven of
  // "192.168" and a zero. With a capacity of 1 only the terminator fits.
  EXPECT_EQ(pf.getString("SIP", "SIPIP", "", buf, sizeof buf), 7u);
  EXPECT_STREQ(buf, "192.168");
  EXPECT_EQ(pf.getString("SIP", "SIPIP", "", buf, 1), 0u);
  EXPECT_STREQ(buf, "");
  // The default is cut by the same rule as a stored value: capacity 4 leaves "KZR".
  EXPECT_EQ(pf.getString("SIP", "missing", "KZR-default", buf, 4), 3u);
  EXPECT_STREQ(buf, "KZR");
  EXPECT_EQ(pf.getString("SIP", "PHONE", "KZR"), "");  // present and empty is not missing
  EXPECT_TRUE(pf.hasKey("SIP", "phone"));
  EXPECT_FALSE(pf.hasKey("SIP", "nothere"));
  EXPECT_EQ(pf.getString("SIP", "Quoted"), "a b");
  EXPECT_EQ(pf.getString("SIP", "SIPIP", "", 65), "192.168.100.200");
}

TEST(ProfileFile, WritesKeepOtherLinesAndOrder) {
  TempDir dir;
  const std::string path = dir.file("a.ini");
  writeFile(path, kFixture);
  ProfileFile pf(path);
  ASSERT_TRUE(pf.writeInt("sip", "sipport", -5));           // replaced in place, spelling kept
  ASSERT_TRUE(pf.writeString("Caption", "Stats", "1"));     // new key after the section's last entry
  ASSERT_TRUE(pf.writeString("Recording", "Path", "/tmp/x y"));  // new section at the end
  const std::string text = readFile(path);
  // The line was "SIPPORT = 5070 ". The key keeps the file's spelling, but the blanks around '='
  // and after the value are gone.
  EXPECT_NE(text.find("SIPPORT=-5\n"), std::string::npos);
  EXPECT_NE(text.find("Date&Time=1\nStats=1\n[sip]\n"), std::string::npos);
  EXPECT_NE(text.find("; written by hand\n"), std::string::npos);
  EXPECT_NE(text.find("just a line without equals\n\n[Caption]"), std::string::npos);
  // A blank line is put between the old last entry and the new section.
  EXPECT_TRUE(text.ends_with("SIPON=7\n\n[Recording]\nPath=/tmp/x y\n")) << text;
  EXPECT_EQ(pf.getInt("SIP", "SIPPORT", 0), -5);
  EXPECT_EQ(pf.getString("recording", "path"), "/tmp/x y");

  // Names come in file order and as spelled, so both SIP and sip are listed although lookups treat
  // them as one name.
  EXPECT_EQ(pf.sectionNames(), (std::vector<std::string>{"SIP", "Caption", "sip", "Recording"}));
  EXPECT_EQ(pf.sectionLines("caption"), (std::vector<std::string>{"Name=0", "Date&Time=1", "Stats=1"}));

  ASSERT_TRUE(pf.deleteKey("CAPTION", "name"));
  EXPECT_EQ(pf.sectionLines("Caption"), (std::vector<std::string>{"Date&Time=1", "Stats=1"}));
  ASSERT_TRUE(pf.deleteSection("Sip"));  // the first one
  EXPECT_EQ(pf.sectionNames(), (std::vector<std::string>{"Caption", "sip", "Recording"}));
  // With the first section gone, the lookup reaches [sip] and finds its 7 instead of the earlier
  // 1.
  EXPECT_EQ(pf.getInt("SIP", "SIPON", 0), 7);
  EXPECT_TRUE(pf.deleteKey("Nope", "x"));  // nothing to delete is not a failure
  // rfind from position 0 tests for a prefix: the comment above the deleted section is still the
  // first line.
  EXPECT_EQ(readFile(path).rfind("; written by hand\n", 0), 0u);
}

TEST(ProfileFile, ReplaceSectionWritesWhatDeleteAndWritesWouldInOneGo) {
  TempDir dir;
  const std::string one = dir.file("one.ini"), many = dir.file("many.ini");
  const char* const text = "[A]\nx=1\n\n[Cam]\nold=1\nstale=2\n[B]\ny=2\n";
  writeFile(one, text);
  writeFile(many, text);
  // One key appears twice. The later value replaces the earlier one but stays in the first one's
  // place, so three lines result, with "again" in the second.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"added", "1"}, {"1001@10.0.0.5", "stuff"}, {"1002@10.0.0.6", "stuff"}, {"1001@10.0.0.5", "again"}};
  ProfileFile a(one), b(many);
  ASSERT_TRUE(a.replaceSection("cam", entries));
  ASSERT_TRUE(b.deleteSection("cam"));
  for (const auto& [k, v] : entries) ASSERT_TRUE(b.writeString("cam", k, v));
  // The two files must match byte for byte, so replaceSection also has to place and space the
  // section as the single calls do.
  EXPECT_EQ(readFile(one), readFile(many));
  EXPECT_EQ(a.sectionLines("Cam"), (std::vector<std::string>{"added=1", "1001@10.0.0.5=again", "1002@10.0.0.6=stuff"}));

  // An entry that would add structure refuses the whole write.
  const std::string before = readFile(one);
  // The valid "ok" entry comes first and still must not be written: one bad entry leaves the file
  // as it was.
  EXPECT_FALSE(a.replaceSection("cam", {{"ok", "1"}, {"k", "v\n[Evil]"}}));
  EXPECT_FALSE(a.replaceSection("cam", {{"a=b", "1"}}));
  EXPECT_EQ(readFile(one), before);
  // A missing file is created with just the section.
  ProfileFile fresh(dir.file("fresh.ini"));
  ASSERT_TRUE(fresh.replaceSection("Auto Scan", {{"added", "1"}}));
  EXPECT_EQ(readFile(fresh.path()), "[Auto Scan]\nadded=1\n");
}

TEST(ProfileFile, RefusesTextThatWouldChangeTheStructure) {
  TempDir dir;
  ProfileFile pf(dir.file("a.ini"));
  ASSERT_TRUE(pf.writeString("Cam", "Name", "front"));
  const std::string before = readFile(pf.path());
  // A line feed in the value would open a new section, '=' would split the key in the wrong place,
  // and ']' would end the section name early. An empty section name is refused as well.
  EXPECT_FALSE(pf.writeString("Cam", "Name", "x\n[Evil]\nkey=1"));
  EXPECT_FALSE(pf.writeString("Cam", "a=b", "1"));
  EXPECT_FALSE(pf.writeString("Ca]m", "k", "1"));
  EXPECT_FALSE(pf.writeString("", "k", "1"));
  EXPECT_EQ(readFile(pf.path()), before);
}

TEST(ProfileFile, PrivateFileIsOwnerOnlyOtherFilesKeepTheirMode) {
  TempDir dir;
  ProfileFile pf(dir.file("secret.ini"));
  pf.setPrivate(true);
  ASSERT_TRUE(pf.writeString("SIP", "SIPPASSWORD", "pw"));
  struct stat st {};
  ASSERT_EQ(::stat(pf.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A camera book left world-readable (it holds passwords) is tightened on the next write.
  ASSERT_EQ(::chmod(pf.path().c_str(), 0644), 0);
  ASSERT_TRUE(pf.writeInt("SIP", "SIPON", 1));
  ASSERT_EQ(::stat(pf.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ProfileFile open(dir.file("open.ini"));
  ASSERT_TRUE(open.writeInt("A", "k", 1));
  ASSERT_EQ(::chmod(open.path().c_str(), 0640), 0);
  ASSERT_TRUE(open.writeInt("A", "k", 2));
  ASSERT_EQ(::stat(open.path().c_str(), &st), 0);
  // Without setPrivate, a rewrite has to carry the file's existing mode over.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::filesystem::remove(open.path());
  // No temporary file is left behind.
  int n = 0;
  // open.ini was removed above, so secret.ini is the only file that may be counted.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) n += e.is_regular_file();
  EXPECT_EQ(n, 1);
}

TEST(ProfileFile, UnreadableFileIsNotReplaced) {
  // Root is not held back by the mode bits, so the read would succeed and the case could not
  // arise.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  const std::string path = dir.file("a.ini");
  writeFile(path, "[A]\nk=1\n");
  ::chmod(path.c_str(), 0200);
  // The mode is now write-only. A writer that took the failed read for an empty file would replace
  // [A] with just the new key, so the write has to fail.
  ProfileFile pf(path);
  EXPECT_FALSE(pf.writeString("A", "j", "2"));
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(readFile(path), "[A]\nk=1\n");
}

TEST(ProfileFile, LongPathNamesTheSameFile) {
  TempDir dir;
  std::string sub = dir.path();
  while (sub.size() < 300) sub += "/abcdefghijklmnopqrstuvwxyz";
  // Each round adds 27 characters, so a start of 20 ends at 317. The length comes from nesting, as
  // a single name is limited to 255 bytes on common file systems.
  std::filesystem::create_directories(sub);
  ProfileFile pf(sub + "/group_list");
  ASSERT_TRUE(pf.writeInt("G", "n", 4));
  EXPECT_EQ(readFile(sub + "/group_list"), "[G]\nn=4\n");
}

TEST(ProfileFile, CrLfFilesStayCrLf) {
  TempDir dir;
  const std::string path = dir.file("w.ini");
  writeFile(path, "[NIC]\r\nETHR=eth0\r\n");
  ProfileFile pf(path);
  // The carriage return belongs to the line ending and must not show up in the value.
  EXPECT_EQ(pf.getString("NIC", "ETHR"), "eth0");
  ASSERT_TRUE(pf.writeString("NIC", "ETHR", "eth1"));
  EXPECT_EQ(readFile(path), "[NIC]\r\nETHR=eth1\r\n");
}

TEST(ProfileFile, ConcurrentWritersLoseNothing) {
  TempDir dir;
  ProfileFile pf(dir.file("c.ini"));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&pf, t] {
      // All threads share one ProfileFile and one file, each writing to its own section. If two
      // calls worked from the same old content, the later one would drop the other's key and a
      // section would end up with fewer than 25 lines.
      for (int i = 0; i < 25; ++i) pf.writeInt("T" + std::to_string(t), "k" + std::to_string(i), i);
    });
  for (auto& t : ts) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(pf.sectionLines("T" + std::to_string(t)).size(), 25u);
}

TEST(ProfileFile, ReadableByPythonConfigparser) {
  if (std::system("python3 -c 'import configparser' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  TempDir dir;
  ProfileFile pf(dir.file("g.ini"));
  ASSERT_TRUE(pf.writeInt("SIP", "SIPPORT", 5062));
  ASSERT_TRUE(pf.writeString("SIP", "PHONE", "1234"));
  ASSERT_TRUE(pf.writeString("Recording", "Max File Size", "20"));
  ASSERT_TRUE(pf.writeInt("Language", "lang", -1));
  const std::string out = dir.file("out.txt");
  // configparser lowercases option names but not section names, so "sipport" finds SIPPORT while
  // "SIP" must match exactly. Interpolation is off so that a '%' in a value would have no special
  // meaning.
  const std::string cmd = "python3 -c \"import configparser,sys; c=configparser.ConfigParser(interpolation=None); "
                          "c.read(sys.argv[1]); print(c['SIP']['sipport'], c['SIP']['PHONE'], "
                          "c['Recording']['max file size'], c['Language']['lang'], sep='|', end='')\" " +
                          pf.path() + " > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(readFile(out), "5062|1234|20|-1");
}

}  // namespace
