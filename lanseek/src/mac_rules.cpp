/*
 * Decides by length and character class which entry texts become a search MAC and which typed keys
 * pass, and keeps no state.
 */
#include "lanseek/src/mac_rules.h"

namespace lanseek {
namespace {
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

std::optional<std::string> searchMacFromEntry(const std::string& t)
{
    if (t.size() == 12) {
        std::string out;
        for (size_t i = 0; i < 12; ++i) {
            if (!isHex(t[i])) return std::nullopt;
            // "00AABBCCDDEE" becomes "00-AA-BB-CC-DD-EE"; the case of the letters is kept.
            if (i && i % 2 == 0) out += '-';
            out += t[i];
        }
        return out;
    }
    if (t.size() == 17) {
        for (size_t i = 0; i < 17; ++i) {
            const bool dash = i % 3 == 2;
            if (dash ? t[i] != '-' : !isHex(t[i])) return std::nullopt;
        }
        return t;
    }
    return std::nullopt;
}

// The range test comes first because the cast would cut U+0141 down to 0x41, the letter A.
bool macKeyAccepted(char32_t c) { return c < 0x80 && isHex(char(c)); }

bool passwordKeyAccepted(char32_t c) { return c >= '0' && c <= '9'; }

}  // namespace lanseek
