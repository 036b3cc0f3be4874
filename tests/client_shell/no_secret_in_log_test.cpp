/*
 * Takes the window through start, connecting a group, a trigger and a change of the SIP settings
 * with debug logging on, then checks that none of three known passwords shows up in the log file
 * or on standard error. Each password comes in by its own way: the ini, the camera book and the
 * settings dialog. Both outputs must also contain a known debug phrase, because a search in an
 * empty capture would succeed without proving anything.
 */
#include "client/shell/dlg_config_sip.h"
#include "client/shell/dlg_main.h"
#include "fake_services.h"
#include "shell_fixture.h"
#include "unavailable_services.h"
#include "platform/log.h"

#include <QLineEdit>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

using namespace orv::client;

namespace {

// Collects what is written to standard error (where the debug output goes) while it lives.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& path) : path_(path)
    {
        // Text buffered so far belongs to the old target and must leave before descriptor 2 is
        // switched.
        std::fflush(stderr);
        // Keeps the real standard error for finish. Switching the descriptor itself also catches
        // output that does not pass through stderr's buffer.
        saved_ = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    std::string finish()
    {
        // Flushed while descriptor 2 still leads to the file, or the last lines would miss the
        // capture.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        // Marks the capture as ended, so the destructor does not restore a second time.
        saved_ = -1;
        return shelltest::readAll(path_);
    }
    ~StderrCapture()
    {
        // Still open when a failed ASSERT left the test before finish was called.
        if (saved_ >= 0) finish();
    }

private:
    std::string path_;
    int saved_ = -1;
};

}  // namespace

TEST(NoSecretInLog, StartConnectTriggerAndSettings)
{
    shelltest::app();
    shelltest::TempDir dir;
    const std::string ini = dir.file("general_config.ini");
    shelltest::writeAll(ini, "[SIP]\nSIPPASSWORD=SipSecret77\nSIPUSERNAME=alice\n[Recording]\nPath=" + dir.path() + "/\n");
    CameraBook book(dir.file("group_list"));
    book.createGroup("Home");
    BookRecord r;
    r.f = {"1001", "127.0.0.2", "Door", "5060", "0", "CamSecret55", "0", "80"};
    book.addCamera("Home", r);

    StderrCapture cap(dir.file("stderr.txt"));
    ASSERT_TRUE(orv::logOpenTextFile(dir.file("orvane.log")));
    orv::logSetDebug(true);  // everything that may be logged goes to the file
    {
        // Declared before the window that uses it, so it outlives the window. The block ends
        // before the log is closed, so what the shutdown writes is searched too.
        UnavailableServices unavailable;  // the real stand-ins write debug lines
        MainOptions o;
        o.configPath = ini;
        o.bookPath = dir.file("group_list");
        o.trayIcon = false;
        o.interfaces = [](bool) {
            return std::vector<orv::NetInterface>{{"eth0", "192.0.2.10", "", orv::kIfTypeEthernet, true}};
        };
        DlgMain d(o, unavailable.all(), nullptr, nullptr);
        ASSERT_TRUE(d.initialize());
        d.panel()->switchToGroup("Home");
        d.panel()->refresh();
        d.handleTrigger({"127.0.0.2", "1001", "a", 99});
        shelltest::MessageRecorder rec;
        rec.answers = {ui::Answer::Cancel};
        DlgConfigSip sip(ini);
        sip.findChild<QLineEdit*>("SipPassword")->setText("NewSecret99");
        sip.apply();
        d.exitClient();
    }
    orv::logSetDebug(false);
    orv::logCloseTextFile();
    // Read only after the file is closed, when all lines are in it.
    const std::string file = shelltest::readAll(dir.file("orvane.log"));
    EXPECT_NE(file.find("not part of this build"), std::string::npos) << "the log file must get the debug output";
    for (const char* secret : {"SipSecret77", "CamSecret55", "NewSecret99"})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret << " in the log file:\n" << file;
    const std::string log = cap.finish();
    EXPECT_NE(log.find("not part of this build"), std::string::npos) << "the capture must see the debug output";
    for (const char* secret : {"SipSecret77", "CamSecret55", "NewSecret99"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
}
