/*
 * Maps a locale name to one of the language table's codes and picks the code to start in. A lang
 * value in the settings is returned as it stands and the environment is then not looked at.
 * Otherwise the locale is split into language, territory and script, and these choose the code.
 * Nothing is kept between calls.
 */
#include "client/shell/lang/locale_language.h"

#include "client/shell/lang/language_table.h"
#include "client/shell/settings/general_config.h"

#include <cctype>
#include <cstdlib>

namespace orv::lang {

namespace {

// "zh_TW.UTF-8@x" -> language "zh", territory "TW", script from a "Hant"/"Hans" part if any.
struct LocaleParts {
    std::string language, territory, script;
};

LocaleParts split(std::string_view locale)
{
    // Without a codeset or modifier the search gives npos, and substr then keeps the whole name.
    const size_t end = locale.find_first_of(".@");
    locale = locale.substr(0, end);
    LocaleParts p;
    size_t i = 0;
    while (i < locale.size() && std::isalpha(static_cast<unsigned char>(locale[i])))
        p.language += char(std::tolower(static_cast<unsigned char>(locale[i++])));
    // The rest: "_TW", "-Hant-TW", "_Hans" ...
    while (i < locale.size()) {
        // Stepping over one character on each pass, whatever it is, makes the loop end even when
        // no letter or digit follows.
        ++i;  // the separator
        std::string part;
        while (i < locale.size() && std::isalnum(static_cast<unsigned char>(locale[i]))) part += locale[i++];
        // A part of four characters is the script; the first other part is the territory.
        // "zh-Hant-TW" gives "Hant" and "TW".
        if (part.size() == 4)
            p.script = part;
        else if (!part.empty() && p.territory.empty())
            for (char c : part) p.territory += char(std::toupper(static_cast<unsigned char>(c)));
    }
    return p;
}

}  // namespace

int languageForLocale(std::string_view locale)
{
    const LocaleParts p = split(locale);
    if (p.language == "fr") return kFrench;
    if (p.language == "de") return kGerman;
    if (p.language == "es") return kSpanish;
    if (p.language == "ja") return kJapanese;
    if (p.language == "zh") {
        // The script outranks the territory: "zh_Hans_HK" is Simplified although HK alone means
        // Traditional.
        if (p.script == "Hant" || p.script == "hant") return kTraditionalChinese;
        if (p.script == "Hans" || p.script == "hans") return kSimplifiedChinese;
        if (p.territory == "TW" || p.territory == "HK" || p.territory == "MO") return kTraditionalChinese;
        return kSimplifiedChinese;
    }
    return kEnglish;
}

std::string messagesLocale(const char* lcAll, const char* lcMessages, const char* lang)
{
    for (const char* v : {lcAll, lcMessages, lang})
        if (v && *v) return v;
    return {};
}

std::string messagesLocale()
{
    return messagesLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

int configuredLanguage(const settings::GeneralConfig& cfg)
{
    if (cfg.has(settings::Key::Lang)) return cfg.getInt(settings::Key::Lang);
    return languageForLocale(messagesLocale());
}

}  // namespace orv::lang
