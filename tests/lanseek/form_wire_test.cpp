// The tool against cameras on a veth link in namespaces of the test's own: the simulator's
// layer-2 responder, or a raw peer where the simulator cannot play the part. Needs root.
#include <thread>

#include "form_fixture.h"
#include "lanseek/src/dialogs.h"

using namespace lanseek;
using lanseektest::FormTest;

namespace {

// Adds the root check and takeShown() to the FormTest fixture, whose window, namespaces and
// recorded dialogs the tests drive through widget names.
class WireForm : public FormTest {
 protected:
    void SetUp() override
    {
        // A skip raised in SetUp() keeps the test body from running, so no test reaches open()
        // without the rights to make namespaces.
        if (!ubixtest::haveRoot()) GTEST_SKIP() << "needs root and iproute2 (namespaces, raw frames)";
    }
    // Copies the messages before clearing the record, so each comparison covers only what was
    // shown since the previous call. Comparing with an empty list therefore means that the last
    // job finished without a message.
    QStringList takeShown()
    {
        QStringList l = shownTexts();
        shown_.clear();
        return l;
    }
};

}  // namespace

TEST_F(WireForm, FindAndChangeASimulatedCamera)
{
    open(1);
    // The address given here is the one typed below without separators. The simulator runs in the
    // camera's namespace, so the window can reach it only over the veth link.
    ubixtest::Camsim sim(ns_->camNs(), "10.231.1.2", "cam0", "02:00:00:00:72:10", "10.231.1.0/24");
    ASSERT_TRUE(sim.ready());

    w<QLineEdit>("MaskEdit1")->setText("020000007210");
    click("Button1");
    waitJob();
    ASSERT_EQ(takeShown(), QStringList());
    EXPECT_EQ(form_->searchMac(), "02-00-00-00-72-10");
    EXPECT_EQ(label("Label14"), "10.231.1.2");
    EXPECT_TRUE(w("Button4")->isEnabled());
    EXPECT_TRUE(w<QTabWidget>("PageControl1")->isTabEnabled(1));

    // a network change: cancelled at the confirmation, then confirmed
    click("RadioButton7");
    w<QLineEdit>("Edit11")->setText("10.231.1.50");
    w<QLineEdit>("Edit13")->setText("255.255.255.0");
    w<QLineEdit>("Edit15")->setText("10.231.1.1");
    // The answer has to be set before the click, because the confirmation opens and closes inside
    // it. A rejected dialog is still recorded in dialogs_, but no job may start.
    answer_ = QDialog::Rejected;
    click("Button4");
    EXPECT_EQ(dialogs_, QStringList{"TOKBottomDlg"});
    EXPECT_FALSE(form_->busy());
    answer_ = QDialog::Accepted;
    click("Button4");
    // The busy state is looked at before waitJob(), while the job that the accepted dialog started
    // is still running.
    ASSERT_TRUE(form_->busy());
    EXPECT_EQ(label("LabelBusy"), "Applying ...");
    waitJob();
    EXPECT_EQ(takeShown(), (QStringList{"Assign OK !", "The device will reboot soon ... "}));
    // The message shows only what the window believes. The simulator's own state proves that the
    // camera took the new address.
    EXPECT_NE(sim.state().find("\"10.231.1.50\""), std::string::npos);
    EXPECT_NE(sim.state().find("\"mode\": \"0\""), std::string::npos) << sim.state();
    // After an accepted change these controls stay off, which is why the next part begins with a
    // new search.
    for (const char* n : {"Button4", "Edit11", "Edit16", "Label28"}) EXPECT_FALSE(w(n)->isEnabled()) << n;

    // the monitor password, in Chinese: a new one with its confirmation, then the default
    form_->ComboBox1Change(1);
    click("Button1");
    waitJob();
    ASSERT_EQ(takeShown(), QStringList());
    EXPECT_EQ(label("Label14"), "10.231.1.50");
    click("RadioButton4");
    click("RadioButton2");
    type("Edit7", "2468");
    type("Edit10", "2468");
    click("Button3");
    waitJob();
    EXPECT_EQ(takeShown(), QStringList{"更改成功!"});
    EXPECT_NE(sim.state().find("\"monitor_password_enable\": 1"), std::string::npos) << sim.state();
    click("Button5");
    waitJob();
    EXPECT_EQ(takeShown(), QStringList{"更改成功!"});

    // switched off
    click("RadioButton5");
    click("Button3");
    waitJob();
    EXPECT_EQ(takeShown(), QStringList{"更改成功!"});
    EXPECT_NE(sim.state().find("\"monitor_password_enable\": 0"), std::string::npos);

    // a refusing camera: the failure text, and the step-3 controls go off
    ASSERT_EQ(sim.ctl("l2 refuse=true"), 0);
    // Goes back to English, since the failure text below is compared in that language while the
    // successes above were compared in Chinese.
    form_->ComboBox1Change(0);
    click("RadioButton4");
    click("Button3");
    waitJob();
    EXPECT_EQ(takeShown(), QStringList{"Assign failed !"});
    for (const char* n : {"Edit7", "Edit10", "RadioButton4", "RadioButton5", "Button4", "Edit11"})
        EXPECT_FALSE(w(n)->isEnabled()) << n;
}

TEST_F(WireForm, OldPasswordIsSentAgain)
{
    open(1);
    // A socket belongs to the network namespace it was opened in, so the peer is constructed
    // inside the camera's namespace.
    auto peer = ns_->inCameraNs([] { return std::make_unique<ubixtest::WirePeer>("cam0"); });
    ASSERT_TRUE(peer->ok());
    const ubix::Mac mac{0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E};
    std::vector<uint8_t> setRequest;
    // Plays the camera: answers the scan with the password 4321, keeps the password request and
    // accepts it. Both waits have a time limit, so join() returns even if the window sends
    // nothing, and setRequest then stays empty.
    std::thread camera([&] {
        if (!peer->nextOfKind(ubix::kScanRequest, 5000)) return;
        peer->send(reply(mac, {1, 2, 0, 0}, 1, "4321", 1));
        auto req = peer->nextOfKind(ubix::kPasswordSet, 10000);
        if (!req) return;
        setRequest = *req;
        peer->send(ubixtest::cameraReply(mac, "10.231.1.2", ubix::kSetAccepted));
    });
    w<QLineEdit>("MaskEdit1")->setText("000A1B2C3D4E");
    click("Button1");
    waitJob();
    ASSERT_EQ(takeShown(), QStringList());
    // Nothing in this test clicks these two buttons, so their state comes from the camera's reply.
    // Button3 below then sends with exactly this choice.
    EXPECT_TRUE(w<QRadioButton>("RadioButton4")->isChecked());
    EXPECT_TRUE(w<QRadioButton>("RadioButton1")->isChecked());
    // the password read from the camera is nowhere on the window
    for (auto* l : form_->findChildren<QLabel*>()) EXPECT_FALSE(l->text().contains("4321")) << l->objectName().toStdString();
    // displayText() is what the field draws, so a field that masks its content passes.
    for (auto* e : form_->findChildren<QLineEdit*>()) EXPECT_FALSE(e->displayText().contains("4321"));
    click("Button3");
    waitJob();
    // The thread writes setRequest, so it may be read only after the join.
    camera.join();
    EXPECT_EQ(takeShown(), QStringList{"Assign OK !"});
    // Checked before the offsets below are used, because the vector is empty when no request
    // arrived.
    ASSERT_EQ(setRequest.size(), ubix::kFrameLen);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&setRequest[ubix::off::kPassword])), "4321");
    // Both bytes of the field are compared, 1 and then 0, so a value stored high byte first would
    // fail.
    EXPECT_EQ(setRequest[ubix::off::kPasswordEnable], 1);
    EXPECT_EQ(setRequest[ubix::off::kPasswordEnable + 1], 0);
    // An Ethernet frame starts with its destination, so this shows that the request went to the
    // one camera and not to the broadcast address.
    EXPECT_EQ(std::vector<uint8_t>(setRequest.begin(), setRequest.begin() + 6), std::vector<uint8_t>(mac.begin(), mac.end()));
}

TEST_F(WireForm, AdapterChoiceWithTwoLinks)
{
    open(2);
    EXPECT_TRUE(w("Button2")->isVisible());
    TSelectDlg* dlg = form_->selectDialog();
    ASSERT_NE(dlg, nullptr);
    ASSERT_EQ(dlg->list()->count(), 2);
    QStringList names{dlg->list()->itemText(0), dlg->list()->itemText(1)};
    // Sorted because the order of the adapters is not part of the check. For the same reason pc1
    // is looked up by its text below.
    names.sort();
    EXPECT_EQ(names, (QStringList{"pc0", "pc1"}));
    const int pc1 = dlg->list()->findText("pc1");
    dlg->list()->setCurrentIndex(pc1);
    // The language is changed before the click so that the dialog's title can be checked in
    // Chinese.
    form_->ComboBox1Change(1);
    click("Button2");
    EXPECT_EQ(dialogs_, QStringList{"TSelectDlg"});
    EXPECT_EQ(dlg->windowTitle(), "網路卡選擇");
    EXPECT_EQ(cam_->openAdapterName(), "pc1");
}

// A forger answers each scan for the simulated camera with a password of its own: the window
// says so, shows none of the values and offers no change, so no password of the forger's ever
// reaches the camera.
TEST_F(WireForm, ForgedReplyStopsTheChange)
{
    open(1);
    ubixtest::Camsim sim(ns_->camNs(), "10.231.1.2", "cam0", "02:00:00:00:72:10", "10.231.1.0/24");
    ASSERT_TRUE(sim.ready());
    // Shares the link with the simulator and answers for the same MAC address, so one scan brings
    // two replies that differ.
    auto forger = ns_->inCameraNs([] { return std::make_unique<ubixtest::WirePeer>("cam0"); });
    ASSERT_TRUE(forger->ok());
    const ubix::Mac mac{0x02, 0, 0, 0, 0x72, 0x10};
    std::thread answers([&] {
        if (forger->nextOfKind(ubix::kScanRequest, 5000)) forger->send(reply(mac, {1, 2, 0, 0}, 1, "6666", 1));
    });
    w<QLineEdit>("MaskEdit1")->setText("020000007210");
    click("Button1");
    waitJob();
    answers.join();
    EXPECT_EQ(takeShown(), QStringList{QString::fromUtf8(text(kRepliesDisputed, kLangEnglish))});
    // The simulator's genuine reply arrives as well, yet its address is not shown either: with two
    // differing replies the window picks neither.
    EXPECT_EQ(label("Label14"), "");
    for (const char* n : {"Button3", "Button4", "Button5", "RadioButton1", "RadioButton4", "Edit11"})
        EXPECT_FALSE(w(n)->isEnabled()) << n;
    // This tab opens after an undisputed search, as the first test checks, and has to stay closed
    // here.
    EXPECT_FALSE(w<QTabWidget>("PageControl1")->isTabEnabled(1));
}
