/*
 * Checks the settings table and the ini file reader and writer built on it. The table's own
 * consistency comes first, then the defaults given without a file, then the rules for values that
 * are empty, too long or negative, and last the file's mode after a write. A value depends on both
 * the key and the Reader asking, so one key can have several right answers.
 */
#include "client/shell/settings/general_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

using orv::settings::GeneralConfig;
using orv::settings::Key;
using orv::settings::Reader;

// Each test gets its own folder, so no ini file carries over from one test to another.
struct Dir {
  std::string path;
  Dir() {
    std::string t = (std::filesystem::temp_directory_path() / "orvcfg.XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string file(const char* n) const { return path + "/" + n; }
};

TEST(GeneralConfig, TableIsCompleteAndInKeyOrder) {
  std::set<std::string> names;
  for (size_t i = 0; i < orv::settings::kKeyCount; ++i) {
    const auto& ki = orv::settings::kKeys[i];
    // A row's position must equal the numeric value of its key, so a new key goes at the same
    // place in the enum and in the table.
    EXPECT_EQ(static_cast<size_t>(ki.key), i);
    EXPECT_TRUE(names.insert(std::string(ki.section) + "/" + ki.name).second) << ki.name;
    // Text rows must have a default text and all other rows must have none.
    EXPECT_EQ(ki.type == orv::settings::Type::Text, ki.textDefault != nullptr) << ki.name;
  }
  // Adding or removing a key means changing this number as well.
  EXPECT_EQ(names.size(), 38u);
}

TEST(GeneralConfig, NoFileGivesTheDefaults) {
  Dir d;
  GeneralConfig c(d.file("general_config.ini"));
  // The same key can have a different default for each reader: MaxFileSize is 1 for Main and 20
  // for Recorder.
  struct {
    Key k;
    Reader r;
    int want;
  } ints[] = {
      {Key::SipOn, Reader::Main, 0},        {Key::StunOn, Reader::Main, 0},
      {Key::SipPort, Reader::Main, 5060},   {Key::SipClientPort, Reader::Main, 5060},
      {Key::StunPort, Reader::Main, 3478},  {Key::Lang, Reader::Main, 0},
      {Key::CaptionName, Reader::Main, 1},  {Key::CaptionIp, Reader::Main, 1},
      {Key::CaptionStats, Reader::Main, 1}, {Key::CaptionDateTime, Reader::Main, 0},
      {Key::LoopEnable, Reader::ConfigGeneral, 1}, {Key::LoopEnable, Reader::Recorder, 0},
      {Key::MaxFileSize, Reader::Main, 1},  {Key::MaxFileSize, Reader::Recorder, 20},
      {Key::DeviceManual, Reader::Main, 1}, {Key::DeviceLineSpeed, Reader::Main, 0},
  };
  for (const auto& c2 : ints)
    EXPECT_EQ(c.getInt(c2.k, c2.r), c2.want) << orv::settings::info(c2.k).name;
  // With the key absent the argument has no effect; it counts only when the key is present but
  // empty.
  EXPECT_EQ(c.startupPhone(123456), "KZR");
  EXPECT_EQ(c.getText(Key::Phone, Reader::ConfigSip), "");
  EXPECT_EQ(c.getText(Key::SipPort, Reader::ConfigSip), "");
  EXPECT_EQ(c.getText(Key::SipPort), "5060");
  EXPECT_EQ(c.getText(Key::MaxFileSize), "1");
  EXPECT_EQ(c.getText(Key::MaxFileSize, Reader::Recorder), "20");
  // This follows the Recorder's default of 20, not Main's 1, which gives 20971520 bytes.
  EXPECT_EQ(c.maxFileSizeBytes(), 20 * 1048576LL);
  EXPECT_FALSE(std::filesystem::exists(d.file("general_config.ini")));  // reading creates nothing
}

TEST(GeneralConfig, ReaderRulesOnAWrittenFile) {
  Dir d;
  const std::string path = d.file("general_config.ini");
  std::ofstream(path) << "[SIP]\nPHONE=\nSIPIP=123456789012345678901234567890123456789\nSIPPORT=\n"
                         "[Recording]\nrecpolicy=-4\nMax File Size=7\nPath=/a/very/long/recordings/path/x\n";
  GeneralConfig c(path);
  // 1234567 modulo 10000 is 4567. The result is not padded, so 5 gives "5" and not "0005".
  EXPECT_EQ(c.startupPhone(1234567), "4567");  // present but empty: milliseconds modulo 10000
  EXPECT_EQ(c.startupPhone(5), "5");
  EXPECT_EQ(c.getText(Key::SipIp).size(), 39u);                      // capacity 65 at start-up
  // One place of the capacity goes to the terminator, so 32 keeps 31 of the 39 characters, while
  // 65 has room for them all.
  EXPECT_EQ(c.getText(Key::SipIp, Reader::ConfigSip).size(), 31u);   // 32 in the dialog
  EXPECT_EQ(c.getInt(Key::SipPort), 5060);                           // empty: the default
  // The file says -4; a negative policy is read as 0.
  EXPECT_EQ(c.recordPolicy(), 0);
  EXPECT_EQ(c.maxFileSizeBytes(), 7 * 1048576LL);
  // The recordings path is read whole by every reader, whatever its length.
  EXPECT_EQ(c.getText(Key::RecordingPath, Reader::ShortPath), "/a/very/long/recordings/path/x");
  EXPECT_EQ(c.getText(Key::RecordingPath), "/a/very/long/recordings/path/x");

  ASSERT_TRUE(c.setText(Key::SipPort, "5070"));
  ASSERT_TRUE(c.setInt(Key::Lang, orv::settings::kLangTraditionalChinese));
  EXPECT_EQ(c.getInt(Key::SipPort), 5070);
  EXPECT_EQ(c.getInt(Key::Lang), 5);
  // Another reader of the same file sees the write at once: nothing is cached.
  EXPECT_EQ(GeneralConfig(path).getInt(Key::SipPort), 5070);
}

TEST(GeneralConfig, SecretMakesTheFileOwnerOnlyAndStaysOutOfLogs) {
  Dir d;
  const std::string path = d.file("general_config.ini");
  std::ofstream(path) << "[SIP]\nSIPON=1\n";
  ::chmod(path.c_str(), 0644);
  GeneralConfig c(path);
  // The file starts as 0644 and the key written is no secret, yet the mode must still tighten.
  ASSERT_TRUE(c.setInt(Key::SipOn, 0));
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file can hold secrets: any write makes it owner-only
  ASSERT_TRUE(c.setText(Key::SipPassword, "s3cret"));
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(c.getText(Key::SipPassword), "s3cret");
  // The mask depends on the key, and its eight stars do not match the six characters of the value,
  // so the length does not show either.
  EXPECT_EQ(GeneralConfig::forLog(Key::SipPassword, "s3cret"), "********");
  EXPECT_EQ(GeneralConfig::forLog(Key::SipUserName, "alice"), "alice");

  // Here the write itself creates the file, which must come out owner-only with no earlier mode to
  // start from.
  GeneralConfig fresh(d.file("new.ini"));
  ASSERT_TRUE(fresh.setText(Key::Ethr, "eth0"));
  ::stat(d.file("new.ini").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
