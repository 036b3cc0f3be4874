/*
 * Drives the add-camera and add-scan-group dialogs without a user. Each test fills the widgets
 * through their object names, calls the dialog's own apply() or add(), then reads the messages
 * caught by MessageRecorder and the dialog result. A refused input must give one message and leave
 * the result at 0, which is how the tests see that the dialog was not accepted. The group tests
 * share one CameraBook on a temporary file, so a refused name must also leave the book unchanged.
 */
#include "client/shell/dlg_camera_edit.h"
#include "client/shell/dlg_scan_add_group.h"
#include "shell_fixture.h"

#include <QComboBox>
#include <QLineEdit>

#include <gtest/gtest.h>

using namespace orv::client;
using shelltest::MessageRecorder;

TEST(DlgAddCamera, ChecksInOrder)
{
    shelltest::app();
    struct Case {
        int mode;
        const char* ip;
        QString phone;
        // nullptr means the input is accepted and no message appears.
        const char* message;
    } cases[] = {
        {1, "10.0.0.5", "1001", nullptr},
        {2, "", "1001", nullptr},  // through the SIP server no address is needed
        {1, "", "1001", "Invalid IP address."},
        {0, "10.0.5", "", "Invalid IP address."},  // the address is checked first
        {1, "10.0.0.5", QString::fromUtf8("10\xE4\xB8\x80"), "Please enter the phone number in English letters or digits."},
        {1, "10.0.0.5", "", "Phone Number is empty"},
    };
    for (const auto& c : cases) {
        MessageRecorder rec;
        DlgAddCamera d;
        d.findChild<QComboBox*>("ConnectionMode")->setCurrentIndex(c.mode);
        d.findChild<QLineEdit*>("IP")->setText(c.ip);
        d.findChild<QLineEdit*>("PhoneNumber")->setText(c.phone);
        d.findChild<QLineEdit*>("Port")->setText("5062");
        d.apply();
        if (c.message) {
            // Comparing the whole list also proves that checking stops at the first fault: the row
            // with address 10.0.5 and no phone number has two, yet gives one message.
            EXPECT_EQ(rec.texts(), std::vector<QString>{c.message}) << c.ip;
            EXPECT_EQ(d.result(), 0);
        } else {
            EXPECT_TRUE(rec.seen.empty()) << c.ip;
            EXPECT_EQ(d.result(), QDialog::Accepted);
            EXPECT_EQ(d.fields().mode, static_cast<uint32_t>(c.mode));
            EXPECT_EQ(d.fields().port, 5062u);
        }
    }
}

TEST(DlgAddCamera, ModeSetsStunAndAddressField)
{
    shelltest::app();
    DlgAddCamera d;
    auto* mode = d.findChild<QComboBox*>("ConnectionMode");
    auto* stun = d.findChild<QComboBox*>("STUN");
    auto* ip = d.findChild<QLineEdit*>("IP");
    // Mode, expected STUN index, and whether the address can be edited. Only mode 2 locks the
    // address, and going on to mode 1 must unlock it again.
    const std::tuple<int, int, bool> rows[] = {{0, 0, true}, {2, 1, false}, {1, 1, true}};
    for (auto [m, s, enabled] : rows) {
        mode->setCurrentIndex(m);
        EXPECT_EQ(stun->currentIndex(), s) << m;
        EXPECT_EQ(ip->isEnabled(), enabled) << m;
    }
}

TEST(DlgScanAddGroup, RefusesEmptyExistingAndStructuralNames)
{
    shelltest::app();
    shelltest::TempDir dir;
    CameraBook book(dir.file("group_list"));
    book.createGroup("Home");
    // A null text means that some message is required but its wording is left open. hOmE collides
    // with Home, so names are compared without regard to case.
    const std::pair<QString, const char*> refused[] = {
        {"", "Cannot have an empty group Name."},
        {"hOmE", "This group already exists."},
        {"Evil]\n[x", nullptr},
    };
    for (const auto& [name, msg] : refused) {
        MessageRecorder rec;
        DlgScanAddGroup d(book);
        d.findChild<QLineEdit*>("GroupName")->setText(name);
        d.add();
        ASSERT_EQ(rec.seen.size(), 1u) << name.toStdString();
        if (msg) {
            EXPECT_EQ(rec.seen[0].text, msg);
        }
        EXPECT_EQ(d.result(), 0);
    }
    EXPECT_EQ(book.groups(), std::vector<std::string>{"Home"});
    MessageRecorder rec;
    DlgScanAddGroup d(book);
    d.findChild<QLineEdit*>("GroupName")->setText("Garden");
    d.add();
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_EQ(d.groupName(), "Garden");
    EXPECT_EQ(book.readGroup("Garden"), std::vector<std::string>{"added=1"});
}
