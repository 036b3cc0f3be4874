/*
 * Checks how a locale string maps to a language code, which of three locale values is used, and
 * how a stored setting outranks both. The first two tests pass strings straight to the functions.
 * The last one goes through real environment variables and an ini file in a temporary folder, so
 * it changes process state, which EnvVar puts back when the test body ends.
 */
#include "client/shell/lang/locale_language.h"
#include "client/shell/lang/language_table.h"
#include "client/shell/settings/general_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace lang = orv::lang;

TEST(LocaleLanguage, LocaleNamesItsLanguage) {
  // Script tags outrank the region for Chinese: zh_TW is Traditional, yet zh-Hans-TW is
  // Simplified. Case does not matter (JA_jp), and it_IT falls back to English.
  const struct {
    const char* locale;
    int code;
  } cases[] = {
      {"en_US.UTF-8", lang::kEnglish},         {"en_GB", lang::kEnglish},
      {"C", lang::kEnglish},                   {"POSIX", lang::kEnglish},
      {"C.UTF-8", lang::kEnglish},             {"", lang::kEnglish},
      {"it_IT.UTF-8", lang::kEnglish},         {"fr_FR.UTF-8", lang::kFrench},
      {"fr_CA", lang::kFrench},                {"fr", lang::kFrench},
      {"de_DE.UTF-8", lang::kGerman},          {"de_CH.ISO-8859-1", lang::kGerman},
      {"es_MX.UTF-8", lang::kSpanish},         {"es_ES@euro", lang::kSpanish},
      {"zh_CN.UTF-8", lang::kSimplifiedChinese}, {"zh_SG.GB2312", lang::kSimplifiedChinese},
      {"zh", lang::kSimplifiedChinese},        {"zh_TW.UTF-8", lang::kTraditionalChinese},
      {"zh_TW.Big5", lang::kTraditionalChinese}, {"zh_HK.UTF-8", lang::kTraditionalChinese},
      {"zh_MO", lang::kTraditionalChinese},    {"zh-Hant-CN", lang::kTraditionalChinese},
      {"zh-Hans-TW", lang::kSimplifiedChinese}, {"ja_JP.UTF-8", lang::kJapanese},
      {"ja_JP.eucJP", lang::kJapanese},        {"JA_jp", lang::kJapanese},
  };
  for (const auto& c : cases) EXPECT_EQ(lang::languageForLocale(c.locale), c.code) << c.locale;
}

TEST(LocaleLanguage, LcAllThenLcMessagesThenLang) {
  EXPECT_EQ(lang::messagesLocale("ja_JP", "fr_FR", "de_DE"), "ja_JP");
  EXPECT_EQ(lang::messagesLocale("", "fr_FR", "de_DE"), "fr_FR");
  EXPECT_EQ(lang::messagesLocale(nullptr, nullptr, "de_DE"), "de_DE");
  EXPECT_EQ(lang::messagesLocale(nullptr, "", ""), "");
}

// Restores an environment variable when it ends.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied before the change below, because setenv may invalidate the text getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LocaleLanguage, TheSettingsChoiceWinsOverTheLocale) {
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer.
  std::string t = (std::filesystem::temp_directory_path() / "orvlocale.XXXXXX").string();
  const std::string dir = ::mkdtemp(t.data());
  const std::string ini = dir + "/general_config.ini";
  EnvVar all("LC_ALL", "de_DE.UTF-8"), messages("LC_MESSAGES", nullptr), langVar("LANG", "en_US.UTF-8");
  // The temporary stream closes at the end of the statement, so the text is on file before
  // GeneralConfig reads it.
  std::ofstream(ini) << "[SIP]\nSIPON=0\n";
  EXPECT_EQ(lang::configuredLanguage(orv::settings::GeneralConfig(ini)), lang::kGerman);
  // LC_ALL still says German, so English here proves that a stored 0 counts as a choice and not as
  // a missing value.
  std::ofstream(ini) << "[Language]\nlang=0\n";  // English chosen by the user
  EXPECT_EQ(lang::configuredLanguage(orv::settings::GeneralConfig(ini)), lang::kEnglish);
  std::ofstream(ini) << "[Language]\nlang=6\n";
  EXPECT_EQ(lang::configuredLanguage(orv::settings::GeneralConfig(ini)), lang::kJapanese);
  std::filesystem::remove_all(dir);
}

}  // namespace
