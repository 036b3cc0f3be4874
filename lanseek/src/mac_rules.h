// Input rules of the MAC entry and the monitor-password edits.
#pragma once
#include <optional>
#include <string>

namespace lanseek {

// The search MAC of an entry text: 12 hexadecimal digits get "-" after every second one; 17
// characters must be hexadecimal pairs joined by "-" and are taken as they are. nullopt for any
// other text.
std::optional<std::string> searchMacFromEntry(const std::string& text);

// Characters typed into the MAC entry: 0-9, A-F, a-f.
bool macKeyAccepted(char32_t c);
// Characters typed into the new-password edits: 0-9 (backspace is an edit key, always taken).
bool passwordKeyAccepted(char32_t c);

}  // namespace lanseek
