#pragma once
// The language the client starts in when the settings file has no [Language] lang: the one of the
// user's locale (LC_ALL, else LC_MESSAGES, else LANG, the first that is set and not empty), or
// English when the locale names none of the table's languages.
#include <string>
#include <string_view>

namespace orv::settings {
class GeneralConfig;
}  // namespace orv::settings

namespace orv::lang {

// The language code (kEnglish ... kJapanese) of a locale name such as "fr_FR.UTF-8", "de_CH",
// "zh_TW.Big5", "zh_HK", "ja_JP.eucJP", "es", "C" or "POSIX".
int languageForLocale(std::string_view locale);
// The locale that names the messages' language: the first of lcAll, lcMessages and lang that is
// set and not empty (null pointers allowed); empty when none is.
std::string messagesLocale(const char* lcAll, const char* lcMessages, const char* lang);
// The same from the process environment.
std::string messagesLocale();

// [Language] lang when the settings file has it, else languageForLocale(messagesLocale()).
int configuredLanguage(const settings::GeneralConfig& cfg);

}  // namespace orv::lang
