// Camera information, bandwidth measured from the receive counter, the PC check, the input
// dialogs.
#include "settings_fixture.h"

#include "client/camera/settings/dlg_info.h"
#include "client/camera/view/dlg_input.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QTemporaryDir>

using namespace orv;
using namespace orv::client;
using namespace settings_test;

// Drives the dialogs through their named children and accessors, with input made up in the test: a
// parsed reply string, a counter behind a lambda, a temporary directory in place of the proc and
// sys trees, and typed text. The fixture's make() creates the dialogs and deletes those still open
// at the end. Direct tick() calls replace the passing of time, so no test waits. The system check
// works on plain data and needs no fixture.
TEST_F(DialogTest, ServerInfoShowsTheInfoReply)
{
    // The camera id CAM,01 itself holds a comma, so splitting the reply at every comma would cut
    // it to CAM; the closing comma is not part of the id.
    auto info = camera::parseInfoReply(camera::readReply("QD7210.Reply.Query.INFO(1,1.0,2,0,QD_7250_V2,CAM,01,)"));
    ASSERT_TRUE(info);
    auto* d = make<DlgServerInfo>(*info);
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Camera Information"));
    EXPECT_EQ(child<QLabel>(d, "CameraId")->text(), QStringLiteral("CAM,01"));
    EXPECT_EQ(child<QLabel>(d, "SipRegistered")->text(), QStringLiteral("Yes"));
    EXPECT_EQ(child<QLabel>(d, "UsersConnected")->text(), QStringLiteral("2"));
    EXPECT_EQ(child<QLabel>(d, "HardwareVersion")->text(), QStringLiteral("QD_7250_V2"));
}

TEST_F(DialogTest, BandwidthComesFromTheReceiveCounter)
{
    uint64_t counter = 1'000'000;  // bytes the view had received before the run
    // The lambda captures counter by reference, so the increases below reach the dialog. The start
    // value must not count: 12 ticks of 25,000 give 300,000 bytes, not 1,300,000.
    auto* d = make<DlgBandwidthDetect>(QStringLiteral("1011"), QStringLiteral("127.0.0.11"), [&] { return counter; });
    d->run();
    EXPECT_TRUE(d->running());
    for (int i = 0; i < 12; ++i) {
        counter += 25'000;
        d->tick();
    }
    EXPECT_FALSE(d->running());
    EXPECT_EQ(d->progress(), 120);
    EXPECT_EQ(d->bytes(), 300'000u);
    EXPECT_GT(d->kbps(), 0.0);
    EXPECT_TRUE(d->resultText().endsWith(QStringLiteral("kbit/s"))) << d->resultText().toStdString();

    // Nothing received: said so, not a made-up figure.
    auto* idle = make<DlgBandwidthDetect>(QString(), QString(), [] { return uint64_t{0}; });
    idle->run();
    for (int i = 0; i < 12; ++i) idle->tick();
    EXPECT_EQ(idle->bytes(), 0u);
    EXPECT_EQ(idle->resultText(), QStringLiteral("No video received."));
}

TEST(SystemChecks, FactsFromProcAndTheRequirements)
{
    QTemporaryDir root;
    QDir(root.path()).mkpath(QStringLiteral("proc/sys/kernel"));
    QDir(root.path()).mkpath(QStringLiteral("sys/devices/system/cpu/cpu0/cpufreq"));
    // WriteOnly truncates, so a second write to the same path replaces the file, and f is closed
    // on return, before the facts are read. A failed ASSERT leaves only this lambda, not the test.
    auto write = [&](const char* rel, const char* text) {
        QFile f(root.filePath(QString::fromLatin1(rel)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    write("proc/sys/kernel/osrelease", "6.1.0-13-amd64\n");
    write("proc/meminfo", "MemTotal:        2048000 kB\nMemFree: 1 kB\n");
    write("proc/cpuinfo", "processor\t: 0\nmodel name\t: x\n");  // no "cpu MHz" line
    write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "1200000\n");
    SystemFacts f = readSystemFacts(root.filePath("proc").toStdString(), root.filePath("sys").toStdString());
    EXPECT_EQ(f.os, "Linux 6.1.0-13-amd64");
    EXPECT_EQ(f.kernelMajor, 6);
    EXPECT_EQ(f.memoryBytes, 2048000ull * 1024);
    // Without a clock line in cpuinfo the cpufreq value counts; it is in kHz, so 1200000 becomes
    // 1200.
    EXPECT_EQ(f.cpuMhz, 1200);
    f.colourDepth = 24;
    f.screenWidth = 1280;
    f.screenHeight = 720;
    const auto checks = systemChecks(f);
    ASSERT_EQ(checks.size(), 5u);
    const bool want[5] = {true, true, false, true, false};  // slow processor, screen too low
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(checks[i].pass, want[i]) << checks[i].entry;

    write("proc/cpuinfo", "processor\t: 0\ncpu MHz\t\t: 2894.562\n");
    // 2894.562 is rounded up, not cut to 2894, and a missing sys tree does no harm when cpuinfo
    // has the clock.
    EXPECT_EQ(readSystemFacts(root.filePath("proc").toStdString(), "/nonexistent").cpuMhz, 2895);
    EXPECT_FALSE(systemChecks(SystemFacts{})[1].pass) << "unknown memory is no pass";
}

TEST_F(DialogTest, InputDialogsTakeKeypadDigitsOnly)
{
    struct Case {
        const char* typed;
        bool pwdOk, dtmfOk;
    };
    auto* pwd = make<CDlgInputPwd>();
    auto* dtmf = make<DlgInputDTMF>();
    EXPECT_EQ(pwd->edit()->echoMode(), QLineEdit::Password);
    // The password field refuses # because digits() appends the closing one itself; the DTMF field
    // sends the text as typed and so accepts it.
    for (const Case& c : {Case{"1234", true, true}, Case{"12#", false, true}, Case{"12a", false, false},
                          Case{"*0", true, true}, Case{"1 2", false, false}}) {
        QString s = QString::fromLatin1(c.typed);
        int pos = 0;
        EXPECT_EQ(pwd->edit()->validator()->validate(s, pos) == QValidator::Acceptable, c.pwdOk) << c.typed;
        EXPECT_EQ(dtmf->edit()->validator()->validate(s, pos) == QValidator::Acceptable, c.dtmfOk) << c.typed;
    }
    pwd->edit()->setText(QStringLiteral("1111"));
    EXPECT_EQ(pwd->digits(), "1111#");
    std::vector<std::string> sent;
    QObject::connect(dtmf, &DlgInputDTMF::sendDigits, [&](const std::string& d) { sent.push_back(d); });
    click(dtmf, "Send");  // empty: nothing
    dtmf->edit()->setText(QStringLiteral("12*"));
    click(dtmf, "Send");
    EXPECT_EQ(sent, std::vector<std::string>{"12*"});
}
