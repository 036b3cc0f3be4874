/*
 * Holds the tool's wording as two constant tables and picks the column for a language. Texts fixed
 * to a main-form control are handed out whole, to be matched by object name and property. The
 * others are looked up by TextId through an array that is put in id order at compile time.
 * Language values other than kLangChinese select English in the lookups here.
 */
#include "lanseek/src/texts.h"

#include <array>

namespace lanseek {
namespace {

// A control may have several rows, one for each property: Button2 has a caption and a tooltip. The
// names are plain strings that the compiler does not check, so renaming a widget means changing
// its rows too.
constexpr ControlText kControls[] = {
    {"Label3", Prop::Text, "語 系 : ", "Languages : "},
    {"Button2", Prop::Text, "網路卡選擇", "Network Interface"},
    {"Button2", Prop::ToolTip, "選擇所要搜尋的網路", "Please select your Network Interface"},
    {"SpeedButton1", Prop::ToolTip, "什麼是 MAC ?", "What is MAC ?"},
    {"Label21", Prop::Text, "步驟1. 請輸入 MAC  位置 ", "STEP1. INPUT DEVICE MAC ADDRESS (SCAN)"},
    {"Label22", Prop::Text, "步驟2. 顯示網路訊息", "STEP2. DISPLAY NETWORK INFORMATION"},
    {"Label23", Prop::Text, "步驟3. 修改設定 ", "STEP3. MODIFY NETWORK INFORMATION (APPLY)"},
    {"Button1", Prop::Text, "搜  尋", "Scan"},
    {"Label1", Prop::Text, "MAC : ", "MAC ID : "},
    {"Label19", Prop::Text, "IP 模式 : ", "IP Mode : "},
    {"Label7", Prop::Text, "IP 位址 : ", "IP address : "},
    {"Label28", Prop::Text, "IP 位址 : ", "IP address : "},
    {"Label11", Prop::Text, "子網路遮罩 : ", "Netmask : "},
    {"Label30", Prop::Text, "子網路遮罩 : ", "Netmask : "},
    {"Label13", Prop::Text, "預設閘道 : ", "Gateway : "},
    {"Label32", Prop::Text, "預設閘道 : ", "Gateway : "},
    {"Label10", Prop::Text, "DNS 伺服器1 : ", "DNS 1 : "},
    {"Label29", Prop::Text, "DNS 伺服器1 : ", "DNS 1 : "},
    {"Label12", Prop::Text, "DNS 伺服器2 : ", "DNS 2 : "},
    {"Label31", Prop::Text, "DNS 伺服器2 : ", "DNS 2 : "},
    {"TabSheet1", Prop::Tab, "網路", "Network"},
    {"RadioButton6", Prop::Text, "自動取得 IP (DHCP)", "DHCP"},
    {"RadioButton7", Prop::Text, "固定 IP", "Static IP"},
    {"RadioButton8", Prop::Text, "PPPoE", "PPPoE"},
    {"Label33", Prop::Text, "使用者名稱 : ", "User Name : "},
    {"Label34", Prop::Text, "密碼 : ", "User Password : "},
    {"Button4", Prop::Text, "確  認", "Apply"},
    {"Button3", Prop::Text, "確  認", "Apply"},
    {"TabSheet2", Prop::Tab, "監控密碼", "Surveillance Password"},
    {"Label24", Prop::Text, "監控密碼", "Surveillance Password"},
    {"RadioButton4", Prop::Text, "開", "ON"},
    {"RadioButton5", Prop::Text, "關", "OFF"},
    {"RadioButton1", Prop::Text, "使用舊密碼", "Apply with the OLD password"},
    {"RadioButton2", Prop::Text, "使用新密碼", "Apply with the NEW password"},
    {"Label26", Prop::Text, "新密碼       : ", "New password :"},
    {"Label27", Prop::Text, "確認密碼   : ", "Re-type password :"},
    {"Button5", Prop::Text, "預 設 值", "Default"},
};

struct Row {
    TextId id;
    const char* chinese;
    const char* english;
};

// The rows may stand in any order, because each carries its id. The %1 in kNeedCapability is a
// placeholder to be filled in, so both languages must keep it.
constexpr Row kTexts[] = {
    {kModeDhcp, "DHCP", "DHCP"},
    {kModeStatic, "固定 IP", "Static IP"},
    {kModePppoe, "PPPoE", "PPPoE"},
    {kSearchFailed, "搜尋失敗!", "Search failed !"},
    {kAssignOk, "更改成功!", "Assign OK !"},
    {kAssignFailed, "更改失敗!", "Assign failed !"},
    {kRebootNotice, "機器將會重新開機 ...", "The device will reboot soon ... "},
    {kPasswordMissing, "請輸入密碼!", "Please input password!"},
    {kPasswordsDiffer, "新密碼及確認密碼不相同!", "Passwords do not match!"},

    {kMacFormat, "請輸入正確的MAC格式", "請輸入正確的MAC格式"},
    {kBusyScan, "搜尋中 ...", "Scanning ..."},
    {kBusyAssign, "更新中 ...", "Applying ..."},
    {kConfirmCaption, "更新", "Assign"},
    {kConfirmLine1, "是否確定更新網路設定     ", "Update network configuration    "},
    {kConfirmLine2, "( 機器將會重新開機 ) ? ", "(The device will reboot ) ? "},
    {kOk, "確  定", "OK"},
    {kCancel, "取  消", "Cancel"},
    {kHelpCaption, "什麼是 MAC ?", "What is MAC ?"},
    {kHelpLine1, "1. 將機器翻到後面 ", "1.Turn over the device "},
    {kHelpLine2, "2. 查看 MAC 標籤 ", "2.Check with the MAC ID "},
    {kHelpLine3, "3. 請照該標籤的MAC填入您所要搜尋的機器 ", "3.Please keyin with the MAC ID you've found "},
    {kHelpOk, "確  認", "OK"},
    {kSelectCaption, "網路卡選擇", "Network Interface"},
    {kSelectPrompt, "請選擇您所要搜尋的網路卡介面 : ", "Please select the network interface needs to be scanned :"},
    {kNeedPcap, "執行 UBIX 程式須先安裝 libpcap\n(套件 libpcap0.8) 才能正常執行.",
     "Please install libpcap (package libpcap0.8) before you run lanseek."},
    {kNeedCapability,
     "lanseek 需要原始網路封包的權限 (CAP_NET_RAW).\n請以 root 執行, 或授權一次給它的封包輔助程式:\n\n%1",
     "lanseek needs permission to capture and send raw network frames (CAP_NET_RAW).\n"
     "Run it as root, or grant the permission once to its frame helper with:\n\n%1"},
    {kRegisterFailed, "UBIX.dll 註冊失敗!", "UBIX.dll register failed!"},
    {kRepliesDisputed, "此 MAC 位址有不同的回應: 另一台裝置冒用此機器的名義回應.\n設定無法更改. 請檢查網路後再搜尋.",
     "Different answers came for this MAC address: another device answers in the camera's name.\n"
     "Nothing can be changed. Check the network and scan again."},
    {kTooManyReplies, "搜尋失敗! 超過 20 台裝置回應, 此機器可能在未列入的裝置中.",
     "Search failed ! More than 20 devices answered; the camera may be among those left out."},
};

// Puts each row in the slot of its id, so that text() can index directly: kModePppoe is 2 and
// lands in t[2]. If an id came twice, the later row would win.
constexpr auto kTable = [] {
    std::array<Row, kTextCount> t{};
    for (const Row& r : kTexts) t[r.id] = r;
    return t;
}();
// Stops the build when a TextId is added without a row. It compares counts only, so each id must
// also appear exactly once.
static_assert(std::size(kTexts) == kTextCount, "every text has a row");

}  // namespace

int languageOfLocale(const std::string& name)
{
    // The match is case-sensitive, and the name must both begin with "zh" and contain one of the
    // four markers. "zh_TW" gives 1028, while "zh_CN" and a bare "zh" give 1033.
    auto has = [&](const char* s) { return name.find(s) != std::string::npos; };
    if (name.rfind("zh", 0) == 0 && (has("TW") || has("HK") || has("MO") || has("Hant"))) return kLangChinese;
    return kLangEnglish;
}

// The span refers to a constant table with static storage, so it stays valid for the whole run.
std::span<const ControlText> mainFormTexts() { return kControls; }

const char* text(TextId id, int lang)
{
    // Keeps the index inside the table; kTextCount itself is a count, not a text, and gives the
    // empty string.
    if (id < 0 || id >= kTextCount) return "";
    return lang == kLangChinese ? kTable[id].chinese : kTable[id].english;
}

const char* modeText(unsigned mode, int lang)
{
    // The mode can't be used as a TextId, because the two are numbered differently: mode 1 is
    // DHCP, but the id with value 1 is kModeStatic. Modes 0 and 3 both end at the static text.
    return text(mode == 1 ? kModeDhcp : mode == 2 ? kModePppoe : kModeStatic, lang);
}

}  // namespace lanseek
