// Every text the tool shows, in its two languages (Traditional Chinese 1028, English 1033).
// Texts are UTF-8.
#pragma once
#include <span>
#include <string>

namespace lanseek {

constexpr int kLangChinese = 1028;
constexpr int kLangEnglish = 1033;

// The language of a locale name ("zh_TW", "zh_Hant_HK", "en_US.UTF-8", ...): Chinese for
// Traditional Chinese locales, English for everything else.
int languageOfLocale(const std::string& name);

enum class Prop { Text, ToolTip, Tab };

// A text of a main-form control, found by its object name.
struct ControlText {
    const char* name;
    Prop prop;
    const char* chinese;
    const char* english;
};
std::span<const ControlText> mainFormTexts();

enum TextId {
    kModeDhcp, kModeStatic, kModePppoe,
    kSearchFailed, kAssignOk, kAssignFailed, kRebootNotice, kPasswordMissing, kPasswordsDiffer,
    kMacFormat,            // the same text in both languages
    kBusyScan, kBusyAssign,
    kConfirmCaption, kConfirmLine1, kConfirmLine2, kOk, kCancel,
    kHelpCaption, kHelpLine1, kHelpLine2, kHelpLine3, kHelpOk,
    kSelectCaption, kSelectPrompt,
    kNeedPcap, kNeedCapability, kRegisterFailed,
    kRepliesDisputed, kTooManyReplies,
    kTextCount
};
const char* text(TextId id, int lang);
// The IP-mode text of a model_no value: 1 DHCP, 2 PPPoE, anything else static.
const char* modeText(unsigned mode, int lang);

}  // namespace lanseek
