/*
 * Checks that the SIP and General settings dialogs read, validate and store one ini file. Each
 * test prepares or removes that file, builds a dialog on its path, changes widgets by object name
 * and calls apply(). The outcome is then read from three places: the file, the recorded messages
 * and the dialog's result with its shutdown request. Since the dialog loads its values when it is
 * built, the file has to be ready before that.
 */
#include "client/shell/dlg_config_general.h"
#include "client/shell/dlg_config_sip.h"
#include "platform/profile_file.h"
#include "shell_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

using namespace orv::client;
using shelltest::MessageRecorder;

namespace {

class ConfigDialogTest : public ::testing::Test {
protected:
    void SetUp() override { shelltest::app(); }
    shelltest::TempDir dir;
    // Initialised from dir, so dir must stay declared above it.
    std::string ini = dir.file("general_config.ini");
};

// The name must be that of a QLineEdit inside d, because findChild gives null for anything else.
void setText(QWidget& d, const char* name, const QString& text) { d.findChild<QLineEdit*>(name)->setText(text); }

}  // namespace

TEST_F(ConfigDialogTest, SipAddressesAreChecked)
{
    struct Case {
        const char* proxy;
        const char* stun;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"10.0.0.1", "10.0.0.2", nullptr},
        {"", "", nullptr},  // not configured
        {"10.0.0", "10.0.0.2", "Invalid SIP Proxy IP."},
        {"sip.example.org", "10.0.0.2", "Invalid SIP Proxy IP."},
        {"10.0.0.256", "", "Invalid SIP Proxy IP."},
        {"10.0.0.1", "1.2.3.4.5", "Invalid STUN IP."},
        {"bad", "bad", "Invalid SIP Proxy IP."},
    };
    for (const auto& c : cases) {
        ::unlink(ini.c_str());
        MessageRecorder rec;
        // An accepted change leads to the restart question, and Cancel answers it without asking
        // for a shutdown.
        rec.answers = {ui::Answer::Cancel, ui::Answer::Cancel};
        DlgConfigSip d(ini);
        setText(d, "SipProxyIp", c.proxy);
        setText(d, "StunIp", c.stun);
        // A phone number is set in every row, so its presence in the file shows whether apply()
        // got as far as writing.
        setText(d, "SipPhone", "2000");
        d.apply();
        if (c.message) {
            // With both addresses bad only the proxy is reported, so it is checked before STUN and
            // the first fault ends the check.
            EXPECT_EQ(rec.texts(), std::vector<QString>{c.message}) << c.proxy << " " << c.stun;
            EXPECT_EQ(d.result(), 0) << "the dialog stays open";
            EXPECT_FALSE(orv::ProfileFile(ini).hasKey("SIP", "PHONE")) << "nothing written";
        } else {
            EXPECT_EQ(d.result(), QDialog::Accepted) << c.proxy;
            EXPECT_EQ(orv::ProfileFile(ini).getString("SIP", "PHONE"), "2000");
        }
    }
}

TEST_F(ConfigDialogTest, SipUnchangedWritesNothing)
{
    shelltest::writeAll(ini, "[SIP]\nSIPON=1\nSIPIP=10.0.0.1\nSTUNIP=10.0.0.2\nPHONE=1000\n");
    const std::string before = shelltest::readAll(ini);
    MessageRecorder rec;
    DlgConfigSip d(ini);
    d.apply();
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_FALSE(d.shutdownRequested());
    // Comparing the raw text catches even a rewrite that would keep the same values but alter
    // their order or spacing.
    EXPECT_EQ(shelltest::readAll(ini), before);
}

TEST_F(ConfigDialogTest, SipChangeWritesAllKeysThenAsksToRestart)
{
    // The answer decides only whether a shutdown is requested. With Cancel the dialog is accepted
    // and the file is written just the same.
    for (ui::Answer answer : {ui::Answer::Ok, ui::Answer::Cancel}) {
        shelltest::writeAll(ini, "[SIP]\nSIPIP=10.0.0.1\n");
        MessageRecorder rec;
        rec.answers = {answer};
        DlgConfigSip d(ini);
        d.findChild<QCheckBox*>("SipOn")->setChecked(true);
        setText(d, "SipPassword", "s3cret");
        setText(d, "SipLocalPort", "5070");
        d.apply();
        ASSERT_EQ(rec.seen.size(), 1u);
        EXPECT_EQ(rec.seen[0].buttons, ui::Buttons::OkCancel);
        EXPECT_EQ(rec.seen[0].text, "The change takes effect after a restart. Close the client now?");
        EXPECT_EQ(d.shutdownRequested(), answer == ui::Answer::Ok);
        EXPECT_EQ(d.result(), QDialog::Accepted);
        // SIPIP keeps its place and the missing keys are appended after it in a fixed order. Keys
        // whose fields are empty are written too, as SIPDOMAIN= shows.
        EXPECT_EQ(shelltest::lines(shelltest::readAll(ini)),
                  (std::vector<std::string>{"[SIP]", "SIPIP=10.0.0.1", "SIPON=1", "SIPDOMAIN=", "SIPPORT=",
                                            "PHONE=", "SIPUSERNAME=", "SIPPASSWORD=s3cret", "STUNIP=",
                                            "STUNPORT=", "SIPCLIENTPORT=5070"}));
    }
}

TEST_F(ConfigDialogTest, GeneralShowsTheStoredChoices)
{
    // The stored numbers are codes, not the texts shown: lang=5 appears as Traditional Chinese,
    // snapshotnum=2 as 6 pictures and recordtime=3 as Manual Stop. No file size is stored, so the
    // field falls back to 1.
    shelltest::writeAll(ini, "[Language]\nlang=5\n[Recording]\nrecpolicy=1\nLoop Enable=0\n[MD]\nsnapshotnum=2\nrecordtime=3\n");
    DlgConfigGeneral d(ini, {"eth0", "ppp0"}, "ppp0", {});
    EXPECT_EQ(d.findChild<QComboBox*>("Language")->currentText(), "Traditional Chinese");
    auto* policy = d.findChild<QComboBox*>("RecordPriority");
    EXPECT_EQ(policy->currentText(), "Scheduler");
    EXPECT_EQ(policy->itemText(0), "Manual");
    EXPECT_EQ(policy->itemText(2), "Event");
    EXPECT_EQ(d.findChild<QLineEdit*>("MaxFileSize")->text(), "1");
    // Loop recording is stored as off, and the size field is locked with it.
    EXPECT_FALSE(d.findChild<QLineEdit*>("MaxFileSize")->isEnabled());
    EXPECT_TRUE(d.findChild<QRadioButton*>("LoopOff")->isChecked());
    EXPECT_EQ(d.findChild<QComboBox*>("SnapshotCount")->currentText(), "6 pictures");
    EXPECT_EQ(d.findChild<QComboBox*>("RecordDuration")->currentText(), "Manual Stop");
    EXPECT_EQ(d.findChild<QComboBox*>("Interface")->currentText(), "ppp0");
}

TEST_F(ConfigDialogTest, GeneralApplyWritesAndAsksOnlyForANewInterface)
{
    for (bool changeNic : {false, true}) {
        ::unlink(ini.c_str());
        MessageRecorder rec;
        rec.answers = {ui::Answer::Ok};
        std::vector<int> applied;
        // The callback receives the language code, not the list index: index 2 is chosen below and
        // 4 must arrive, once.
        DlgConfigGeneral d(ini, {"eth0", "eth1"}, "eth0", [&](int code) { applied.push_back(code); });
        d.findChild<QComboBox*>("Language")->setCurrentIndex(2);  // Simplified Chinese
        // The path ends in a slash, and apply() must create the OrvaneRec folder beneath it.
        setText(d, "RecordingPath", QString::fromStdString(dir.path() + "/"));
        d.findChild<QCheckBox*>("MdRecord")->setChecked(true);
        if (changeNic) d.findChild<QComboBox*>("Interface")->setCurrentIndex(1);
        d.apply();
        EXPECT_EQ(applied, std::vector<int>{4});
        const orv::ProfileFile f(ini);
        EXPECT_EQ(f.getInt("Language", "lang", -1), 4);
        EXPECT_EQ(f.getInt("Recording", "Loop Enable", -1), 1);
        EXPECT_EQ(f.getString("Recording", "Max File Size"), "1");
        EXPECT_EQ(f.getInt("MD", "record", -1), 1);
        EXPECT_EQ(f.getString("NIC", "ETHR"), changeNic ? "eth1" : "eth0");
        struct stat st {};
        EXPECT_EQ(::stat((dir.path() + "/OrvaneRec").c_str(), &st), 0);
        // Language, path and motion recording change in both rounds, yet the restart question
        // comes only when the interface does. Its Ok answer then becomes the shutdown request.
        EXPECT_EQ(rec.seen.size(), changeNic ? 1u : 0u);
        EXPECT_EQ(d.shutdownRequested(), changeNic);
        EXPECT_EQ(d.result(), QDialog::Accepted);
    }
}

// A recordings path of any length is taken, stored and shown again whole.
TEST_F(ConfigDialogTest, GeneralKeepsALongRecordingsPath)
{
    // The 90-character folder name and the space in the last one would show any cut or split of
    // the stored value.
    const std::string longPath = dir.path() + "/" + std::string(90, 'r') + "/Family Videos/";
    std::filesystem::create_directories(longPath);  // as the folder picker gives it
    {
        DlgConfigGeneral d(ini, {"eth0"}, "eth0", {});
        setText(d, "RecordingPath", QString::fromStdString(longPath));
        d.apply();
    }
    EXPECT_EQ(orv::ProfileFile(ini).getString("Recording", "Path"), longPath);
    struct stat st {};
    EXPECT_EQ(::stat((longPath + "OrvaneRec").c_str(), &st), 0);
    // A second dialog has nothing but the file to load from, so this covers the reading side as
    // well as the writing.
    DlgConfigGeneral again(ini, {"eth0"}, "eth0", {});
    EXPECT_EQ(again.findChild<QLineEdit*>("RecordingPath")->text().toStdString(), longPath);
}

TEST(ConfigLanguageCodes, ListIndexMapping)
{
    // The list order differs from the code order, for example code 5 stands at index 1 and code 1
    // at index 4. Codes outside the range, here -3 and 9, fall back to index 0.
    const std::pair<int, int> langIndex[] = {{0, 0}, {5, 1}, {4, 2}, {6, 3}, {1, 4}, {2, 5}, {3, 6}, {-3, 0}, {9, 0}};
    for (auto [lang, index] : langIndex) EXPECT_EQ(langToIndex(lang), index) << lang;
    EXPECT_EQ(indexToLang(1), 5);
    EXPECT_EQ(indexToLang(2), 4);
    EXPECT_EQ(indexToLang(3), 6);
    EXPECT_EQ(indexToLang(6), 3);
    // One past the last index gives code 0 and not an out-of-range read.
    EXPECT_EQ(indexToLang(7), 0);
}
