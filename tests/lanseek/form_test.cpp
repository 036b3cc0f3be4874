// The tool's window without a camera on the wire: input rules, texts of both languages, and the
// enable rules after scans whose replies are handed to the control directly.
#include <QPlainTextEdit>
#include <filesystem>

#include "platform/profile_file.h"
#include <QProgressBar>
#include <QToolButton>

#include "form_fixture.h"
#include "lanseek/src/dialogs.h"
#include "lanseek/src/mac_rules.h"
#include "lanseek/src/settings.h"

using namespace lanseek;
using lanseektest::FormTest;

namespace {
// The same address as the entry text 00AABBCCDDEE, so a scan for that text matches a reply built
// with kMac.
const ubix::Mac kMac{0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
}

TEST(MacRules, EntryTexts)
{
    // Each pair holds an entry and the search text expected from it; nullptr means the entry is
    // refused. Twelve bare digits get hyphens after every second one, and the case of the letters
    // is kept.
    const std::pair<const char*, const char*> cases[] = {
        {"00AABBCCDDEE", "00-AA-BB-CC-DD-EE"},
        {"00aabbccddee", "00-aa-bb-cc-dd-ee"},
        {"00-AA-BB-CC-DD-EE", "00-AA-BB-CC-DD-EE"},
        {"00AABBCCDDE", nullptr},           // 11
        {"00AABBCCDDEEF", nullptr},         // 13
        {"00AABBCCDDEG", nullptr},          // a non-hexadecimal digit
        {"00:AA:BB:CC:DD:EE", nullptr},     // wrong separator
        {"00-AA-BB-CC-DDEE-", nullptr},     // separator out of place
        {"0G-AA-BB-CC-DD-EE", nullptr},
        {"", nullptr},
    };
    for (auto [in, out] : cases) {
        auto got = searchMacFromEntry(in);
        if (out) {
            ASSERT_TRUE(got) << in;
            EXPECT_EQ(*got, out);
        } else {
            EXPECT_FALSE(got) << in;
        }
    }
}

TEST(Texts, LocaleAndModes)
{
    // Only the Taiwan and Hong Kong locales select Chinese here. The simplified one, zh_CN_Hans,
    // gets English, as do locales of other languages.
    const std::pair<const char*, int> locales[] = {
        {"zh_TW", kLangChinese}, {"zh_HK_Hant", kLangChinese}, {"zh_CN_Hans", kLangEnglish},
        {"en_US", kLangEnglish}, {"C", kLangEnglish},          {"de_DE", kLangEnglish}};
    for (auto [loc, lang] : locales) EXPECT_EQ(languageOfLocale(loc), lang) << loc;
    EXPECT_STREQ(modeText(1, kLangEnglish), "DHCP");
    EXPECT_STREQ(modeText(2, kLangChinese), "PPPoE");
    EXPECT_STREQ(modeText(0, kLangChinese), "固定 IP");
    // A mode number outside the named ones, such as 7, reads as a static address and not as an
    // empty text.
    EXPECT_STREQ(modeText(7, kLangEnglish), "Static IP");
}

TEST(Settings, DefaultsAndBadValues)
{
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/orvub-lanseek-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::string dir = tmpl, path = dir + "/lanseek.ini";
    Settings s = loadSettings(path);    // no file
    // Without a file the defaults apply. Only their lengths are checked, five characters for the
    // password and twelve for the MAC entry, so the default values can change without touching
    // this test.
    EXPECT_EQ(s.defaultMonitorPassword.size(), 5u);
    EXPECT_EQ(s.defaultMacEntry().size(), 12u);
    orv::ProfileFile f(path);
    f.writeString("lanseek", "DefaultMonitorPassword", "24680");
    f.writeString("lanseek", "VendorPrefix", "00a0b1");
    // The settings are a snapshot taken by loadSettings, so a changed file shows up only after
    // another load.
    s = loadSettings(path);
    EXPECT_EQ(s.defaultMonitorPassword, "24680");
    // The prefix is put in upper case and filled up with FFFFFF to a full address: 00a0b1 becomes
    // 00A0B1FFFFFF.
    EXPECT_EQ(s.defaultMacEntry(), "00A0B1FFFFFF");
    // Both values are malformed in one way each: 12ab5 has the right length but contains letters,
    // and 00A0B1C2 is all hexadecimal but has eight digits where the accepted prefix has six.
    f.writeString("lanseek", "DefaultMonitorPassword", "12ab5");
    f.writeString("lanseek", "VendorPrefix", "00A0B1C2");
    Settings bad = loadSettings(path);
    // A refused value must fall back to the default, which is read here from a path that has no
    // file. The good values stored earlier were overwritten and must not reappear.
    EXPECT_EQ(bad.defaultMonitorPassword, loadSettings(dir + "/none.ini").defaultMonitorPassword);
    EXPECT_EQ(bad.vendorPrefix, loadSettings(dir + "/none.ini").vendorPrefix);
    std::filesystem::remove_all(dir);
}

TEST_F(FormTest, StartState)
{
    open();
    EXPECT_EQ(form_->windowTitle(), "Lanseek V.1.2.5  ");
    EXPECT_EQ(form_->size(), QSize(611, 566));
    // The fixture passes 020000 as the vendor prefix, and the form fills it up to twelve digits.
    EXPECT_EQ(w<QLineEdit>("MaskEdit1")->text(), "020000FFFFFF");
    EXPECT_EQ(label("Label20"), "PPPoE");
    EXPECT_FALSE(w("Button2")->isVisible());    // at most one usable adapter
    for (const char* n : {"RadioButton1", "RadioButton2", "RadioButton4", "RadioButton5", "RadioButton6", "RadioButton7",
                          "RadioButton8", "Edit7", "Edit10", "Edit11", "Edit12", "Edit13", "Edit14", "Edit15", "Edit16",
                          "Edit17", "Button3", "Button4", "Button5"})
        EXPECT_FALSE(w(n)->isEnabled()) << n;
    EXPECT_FALSE(w<QTabWidget>("PageControl1")->isTabEnabled(1));
    EXPECT_EQ(w<QLineEdit>("Edit17")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(w<QLineEdit>("Edit7")->echoMode(), QLineEdit::Password);
}

TEST_F(FormTest, MacEntryTyping)
{
    open();
    auto* e = w<QLineEdit>("MaskEdit1");
    e->clear();
    // Typed keys are filtered one by one and put in upper case. Of these fifteen keys four are
    // dropped, which leaves eleven digits, so there is room for the one typed next.
    type("MaskEdit1", "00aXgbb-cc:ddee");    // X, g, -, : are dropped
    EXPECT_EQ(e->text(), "00ABBCCDDEE");
    type("MaskEdit1", "f");
    EXPECT_EQ(e->text(), "00ABBCCDDEEF");
    e->setText("00-aa-bb-cc-dd-ee");        // pasted: kept, letters upper case
    EXPECT_EQ(e->text(), "00-AA-BB-CC-DD-EE");
    // Twenty characters are cut to 17, the length of an address with hyphens.
    e->setText("00-AA-BB-CC-DD-EE-FF");
    EXPECT_EQ(e->text().size(), 17);

    // malformed texts: the format message, in both languages the same, and no scan
    for (const char* bad : {"00AABBCCDDZZ", "00AABB", "00:AA:BB:CC:DD:EE"}) {
        // The text is set directly, as a paste would do it, because a typed colon would be dropped
        // before the scan button could see it. The three texts fail by digit, by length and by
        // separator.
        e->setText(bad);
        shown_.clear();
        click("Button1");
        ASSERT_EQ(shown_.size(), 1u) << bad;
        EXPECT_EQ(shown_[0].text, "請輸入正確的MAC格式");
        EXPECT_EQ(shown_[0].icon, ui::Icon::Warning);
        EXPECT_FALSE(form_->busy());
    }

    // the password edits take digits only
    auto* p = w<QLineEdit>("Edit7");
    // No scan has run, so the password page and its edits are still disabled, and Qt gives no keys
    // to a disabled widget. A child also stays disabled while its parent is, so the page has to be
    // enabled as well as the edit.
    p->setEnabled(true);
    w("TabSheet2")->setEnabled(true);
    type("Edit7", "12a3-4");
    EXPECT_EQ(p->text(), "1234");
    QTest::keyClick(p, Qt::Key_Backspace);
    EXPECT_EQ(p->text(), "123");
    // The edit already holds 123, so these eleven digits would make fourteen; input stops at ten.
    type("Edit7", "45678901234");
    EXPECT_EQ(p->text().size(), 10);
}

TEST_F(FormTest, TextsOfBothLanguages)
{
    open();
    // One widget with its exact text in both languages. Trailing and doubled spaces are part of
    // the comparison, so a tidied text in the form fails here.
    struct Case {
        const char* name;
        const char* chinese;
        const char* english;
    };
    const Case labels[] = {
        {"Label3", "語 系 : ", "Languages : "},
        {"Label21", "步驟1. 請輸入 MAC  位置 ", "STEP1. INPUT DEVICE MAC ADDRESS (SCAN)"},
        {"Label22", "步驟2. 顯示網路訊息", "STEP2. DISPLAY NETWORK INFORMATION"},
        {"Label23", "步驟3. 修改設定 ", "STEP3. MODIFY NETWORK INFORMATION (APPLY)"},
        {"Label1", "MAC : ", "MAC ID : "},
        {"Label19", "IP 模式 : ", "IP Mode : "},
        {"Label7", "IP 位址 : ", "IP address : "},
        {"Label28", "IP 位址 : ", "IP address : "},
        {"Label30", "子網路遮罩 : ", "Netmask : "},
        {"Label13", "預設閘道 : ", "Gateway : "},
        {"Label29", "DNS 伺服器1 : ", "DNS 1 : "},
        {"Label12", "DNS 伺服器2 : ", "DNS 2 : "},
        {"Label33", "使用者名稱 : ", "User Name : "},
        {"Label34", "密碼 : ", "User Password : "},
        {"Label24", "監控密碼", "Surveillance Password"},
        {"Label26", "新密碼       : ", "New password :"},
        {"Label27", "確認密碼   : ", "Re-type password :"},
        {"Label20", "PPPoE", "PPPoE"},
    };
    const Case buttons[] = {
        {"Button1", "搜  尋", "Scan"},
        {"Button2", "網路卡選擇", "Network Interface"},
        {"Button3", "確  認", "Apply"},
        {"Button4", "確  認", "Apply"},
        {"Button5", "預 設 值", "Default"},
        {"RadioButton6", "自動取得 IP (DHCP)", "DHCP"},
        {"RadioButton7", "固定 IP", "Static IP"},
        {"RadioButton4", "開", "ON"},
        {"RadioButton5", "關", "OFF"},
        {"RadioButton1", "使用舊密碼", "Apply with the OLD password"},
        {"RadioButton2", "使用新密碼", "Apply with the NEW password"},
    };
    auto* combo = w<QComboBox>("ComboBox1");
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(1), "Tradition Chinese");
    // The form opens in English, so the first pass alone would show a switch away and back once.
    // The second pass proves that switching can be repeated and that no text is left over from the
    // other language.
    for (int pass = 0; pass < 2; ++pass) {
        for (int item : {1, 0}) {    // Chinese, then back to English
            combo->setCurrentIndex(item);
            // Setting the index from code does not emit the combo box's activated signal, which Qt
            // keeps for choices by the user. Calling the handler directly makes the switch happen
            // whichever signal the form listens to.
            form_->ComboBox1Change(item);
            const bool zh = item == 1;
            EXPECT_EQ(form_->language(), zh ? kLangChinese : kLangEnglish);
            for (const auto& c : labels) EXPECT_EQ(label(c.name), QString::fromUtf8(zh ? c.chinese : c.english)) << c.name;
            for (const auto& c : buttons)
                EXPECT_EQ(w<QAbstractButton>(c.name)->text(), QString::fromUtf8(zh ? c.chinese : c.english)) << c.name;
            auto* tabs = w<QTabWidget>("PageControl1");
            EXPECT_EQ(tabs->tabText(0), zh ? "網路" : "Network");
            EXPECT_EQ(tabs->tabText(1), zh ? "監控密碼" : "Surveillance Password");
            EXPECT_EQ(w("SpeedButton1")->toolTip(), zh ? "什麼是 MAC ?" : "What is MAC ?");
            EXPECT_EQ(w("Button2")->toolTip(), zh ? "選擇所要搜尋的網路" : "Please select your Network Interface");
        }
    }

    // the dialogs take the form's language when they are shown
    combo->setCurrentIndex(1);
    form_->ComboBox1Change(1);
    QDialog* help = nullptr;
    // Replaces the fixture's recorder to get hold of the dialog itself. The fixture still keeps
    // the runner that was there before its own, and TearDown puts that one back.
    ui::setDialogRunner([&](QDialog* d) {
        help = d;
        return int(QDialog::Accepted);
    });
    click("SpeedButton1");
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->objectName(), "TOKBottomDlg1");
    EXPECT_EQ(help->windowTitle(), "什麼是 MAC ?");
    EXPECT_EQ(help->findChild<QPlainTextEdit*>("Memo1")->toPlainText(),
              "1. 將機器翻到後面 \n2. 查看 MAC 標籤 \n3. 請照該標籤的MAC填入您所要搜尋的機器 ");
    EXPECT_FALSE(help->findChild<QLabel*>("Image1")->pixmap().isNull());
    // The dialog object is kept between showings: the pointer is read after the click has
    // returned, and the second click has to bring the same object up to date in the new language.
    form_->ComboBox1Change(0);
    click("SpeedButton1");
    EXPECT_EQ(help->windowTitle(), "What is MAC ?");
    EXPECT_EQ(help->findChild<QPlainTextEdit*>("Memo1")->toPlainText(),
              "1.Turn over the device \n2.Check with the MAC ID \n3.Please keyin with the MAC ID you've found ");
}

TEST_F(FormTest, CapabilityBytesDecideWhatCanChange)
{
    open();
    // A reply's capability bytes and mode, then what the form must allow after it: changing the
    // network settings, changing the password, and the text in the mode label.
    struct Case {
        std::array<uint8_t, 4> info;
        uint16_t mode;
        bool network, password;
        const char* modeText;
    };
    // With 1 in the first byte and 0 in the third, the second byte decides: 1 allows the network
    // settings, 2 the password too, 3 neither. A 2 in the first byte or a 1 in the third refuses
    // everything, and then the mode label stays empty although mode 2 was reported.
    const Case cases[] = {
        {{1, 1, 0, 0}, 0, true, false, "Static IP"},
        {{1, 2, 0, 0}, 1, true, true, "DHCP"},
        {{2, 1, 0, 0}, 2, false, false, ""},
        {{1, 1, 1, 0}, 2, false, false, ""},
        {{1, 3, 0, 0}, 2, false, false, ""},   // a set-taking camera that offers nothing to change
    };
    for (const auto& c : cases) {
        // Packs the first three bytes into one number for the failure text: {1, 2, 0, 0} shows as
        // 120.
        SCOPED_TRACE(int(c.info[0]) * 100 + int(c.info[1]) * 10 + c.info[2]);
        // The scans all run on one form, so the order matters: the third case also proves that the
        // rights granted by the second are taken away again.
        scanWithReplies("00AABBCCDDEE", {reply(kMac, c.info, c.mode)});
        EXPECT_TRUE(shown_.empty()) << shownTexts().join("|").toStdString();
        EXPECT_EQ(label("Label14"), "127.0.0.1");
        EXPECT_EQ(label("Label15"), "255.255.255.0");
        EXPECT_EQ(label("Label16"), "10.231.1.1");
        EXPECT_EQ(label("Label20"), QString::fromUtf8(c.modeText));
        EXPECT_EQ(w("Button4")->isEnabled(), c.network);
        EXPECT_EQ(w("RadioButton6")->isEnabled(), c.network);
        // The password tab is checked as disabled only here, before any scan has enabled it. In
        // the later cases without password rights, Button3 and Button5 are what must be off.
        if (&c == &cases[0]) {
            EXPECT_FALSE(w<QTabWidget>("PageControl1")->isTabEnabled(1));
        }
        if (c.password) {
            EXPECT_TRUE(w<QTabWidget>("PageControl1")->isTabEnabled(1));
        }
        EXPECT_EQ(w("Button3")->isEnabled(), c.password);
        EXPECT_EQ(w("Button5")->isEnabled(), c.password);
        if (c.network) {
            EXPECT_EQ(w<QLineEdit>("Edit11")->text(), "127.0.0.1");
            EXPECT_EQ(w<QLineEdit>("Edit16")->text(), "ppp-user");
            EXPECT_EQ(w<QLineEdit>("Edit17")->text(), "ppp-secret");
            // Mode 0 enables the address edits and mode 1 enables neither group. No case here
            // combines network rights with mode 2, so the PPPoE edits are seen enabled only after
            // the click on RadioButton8 below.
            EXPECT_EQ(w("Edit11")->isEnabled(), c.mode == 0);    // static: the address edits
            EXPECT_EQ(w("Edit16")->isEnabled(), c.mode == 2);
        }
    }

    // DHCP reported: DHCP checked, address edits off; the mode buttons switch the edits
    scanWithReplies("00-AA-BB-CC-DD-EE", {reply(kMac, {1, 2, 0, 0}, 1, "", 1)});
    EXPECT_TRUE(w<QRadioButton>("RadioButton6")->isChecked());
    EXPECT_FALSE(w("Edit11")->isEnabled());
    EXPECT_FALSE(w("Edit16")->isEnabled());
    // Each mode button enables its own group and disables the other: static the addresses, PPPoE
    // the name and password, DHCP neither. Clicking all three in turn checks that no group stays
    // enabled from the previous choice.
    click("RadioButton7");
    for (const char* n : {"Edit11", "Edit12", "Edit13", "Edit14", "Edit15", "Label28"}) EXPECT_TRUE(w(n)->isEnabled()) << n;
    for (const char* n : {"Edit16", "Edit17", "Label33"}) EXPECT_FALSE(w(n)->isEnabled()) << n;
    click("RadioButton8");
    EXPECT_FALSE(w("Edit11")->isEnabled());
    EXPECT_TRUE(w("Edit17")->isEnabled());
    click("RadioButton6");
    EXPECT_FALSE(w("Edit11")->isEnabled());
    EXPECT_FALSE(w("Edit17")->isEnabled());

    // monitor password switch on: old/new choice enabled, "old" checked, password edits off
    EXPECT_TRUE(w<QRadioButton>("RadioButton4")->isChecked());
    EXPECT_TRUE(w<QRadioButton>("RadioButton1")->isChecked());
    EXPECT_TRUE(w("RadioButton2")->isEnabled());
    EXPECT_FALSE(w("Edit7")->isEnabled());
    click("RadioButton2");
    EXPECT_TRUE(w("Edit7")->isEnabled());
    EXPECT_TRUE(w("Label27")->isEnabled());
    type("Edit7", "1234");
    click("RadioButton5");   // off: choice and edits disabled and emptied
    EXPECT_FALSE(w("RadioButton1")->isEnabled());
    EXPECT_FALSE(w("Edit7")->isEnabled());
    EXPECT_EQ(w<QLineEdit>("Edit7")->text(), "");
    // Switching on again starts from the old password, even though the new one was chosen before
    // the switch went off.
    click("RadioButton4");
    EXPECT_TRUE(w<QRadioButton>("RadioButton4")->isChecked());
    EXPECT_TRUE(w<QRadioButton>("RadioButton1")->isChecked());
    EXPECT_FALSE(w("Edit7")->isEnabled());
    // a click on the checked button of a pair keeps it checked
    click("RadioButton4");
    click("RadioButton1");
    EXPECT_TRUE(w<QRadioButton>("RadioButton4")->isChecked());
    EXPECT_TRUE(w<QRadioButton>("RadioButton1")->isChecked());

    // the language switch shows the stored mode in the new language
    form_->ComboBox1Change(1);
    EXPECT_EQ(label("Label20"), "DHCP");
}

TEST_F(FormTest, NotFoundAndPasswordInputErrors)
{
    open();
    // A camera does answer, but its address ends in EE and the search is for 00, so a reply from
    // another camera must count as not found and leave the address label empty.
    scanWithReplies("00AABBCCDD00", {reply(kMac, {1, 2, 0, 0}, 0)});
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].text, "Search failed !");
    EXPECT_EQ(shown_[0].icon, ui::Icon::Warning);
    EXPECT_EQ(label("Label14"), "");

    // The second capability byte 2 allows the password change, and the last argument reports the
    // password switch as on, so the choice of a new password can be clicked.
    scanWithReplies("00AABBCCDDEE", {reply(kMac, {1, 2, 0, 0}, 0, "", 1)});
    ASSERT_TRUE(shown_.empty());
    click("RadioButton2");
    // The first entry is tested for emptiness before the two are compared: both empty asks for a
    // password, while 1234 with an empty confirmation counts as a mismatch.
    const std::pair<const char*, const char*> cases[] = {{"", ""}, {"1234", "1243"}, {"1234", ""}};
    const char* expected[] = {"Please input password!", "Passwords do not match!", "Passwords do not match!"};
    for (int i = 0; i < 3; ++i) {
        w<QLineEdit>("Edit7")->setText(cases[i].first);
        w<QLineEdit>("Edit10")->setText(cases[i].second);
        shown_.clear();
        click("Button3");
        ASSERT_EQ(shown_.size(), 1u);
        EXPECT_EQ(shown_[0].text, expected[i]);
        EXPECT_FALSE(form_->busy());    // nothing sent
    }
    // The edits still hold the last pair, 1234 and nothing, so the same mismatch must now be told
    // in Chinese.
    form_->ComboBox1Change(1);
    shown_.clear();
    click("Button3");
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].text, "新密碼及確認密碼不相同!");
}

TEST_F(FormTest, BusyWhileScanning)
{
    open();
    w<QLineEdit>("MaskEdit1")->setText("00AABBCCDDEE");
    click("Button1");
    ASSERT_TRUE(form_->busy());
    // No events have been processed since the click, so the click itself has to show the progress
    // bar and disable the button before it returns.
    EXPECT_TRUE(w("ProgressBar1")->isVisible());
    EXPECT_EQ(label("LabelBusy"), "Scanning ...");
    EXPECT_FALSE(w("Button1")->isEnabled());
    QCoreApplication::processEvents();    // the window keeps answering
    click("Button1");                       // a second click while busy does nothing
    waitJob();
    EXPECT_FALSE(w("ProgressBar1")->isVisible());
    EXPECT_TRUE(w("Button1")->isEnabled());
    // Exactly one message shows that the second click did not queue another scan, which would have
    // failed with a message of its own.
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].text, "Search failed !");
}

// Closing the window while a scan runs ends the scan's waits: the window goes at once instead of
// hanging for the rest of the scan's 5-second windows.
TEST_F(FormTest, ClosingDuringAScanDoesNotWaitItOut)
{
    open();
    w<QLineEdit>("MaskEdit1")->setText("00AABBCCDDEE");
    click("Button1");
    ASSERT_TRUE(form_->busy());
    // The form is busy from the click on, but the control starts scanning a little later. Waiting
    // for it, at most 1000 times 2 ms, makes sure the form is destroyed in the middle of a scan
    // and not before one.
    for (int i = 0; i < 1000 && !cam_->scanning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(cam_->scanning());
    const auto start = std::chrono::steady_clock::now();
    // Only the form goes here. It works on a reference to the control, which must outlive it and
    // is still asked below whether it is scanning. TearDown then resets an already empty pointer,
    // which does nothing.
    form_.reset();
    // The limit of 1.5 seconds leaves room for a slow machine but stays well under one 5-second
    // window, so waiting out even a single window fails the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500))
        << "the window waited for the scan's collection window";
    EXPECT_FALSE(cam_->scanning());
}
