/*
 * Checks the trigger record that encodeTrigger and decodeTrigger exchange, and the Unix socket
 * through which a running client receives it. The first InstanceServer to claim a path becomes the
 * primary; a later claim on that path turns into a restore request to the first, and sendTrigger
 * makes it emit triggerReceived with the decoded record. Sender and receiver mostly share one
 * process here, so the tests run the Qt event loop through spin before they look at what arrived.
 */
#include "client/shell/instance_server.h"
#include "client/shell/schedule_trigger.h"
#include "shell_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orv::client;

TEST(ScheduleTriggerRecord, FixedLayout)
{
    ScheduleTrigger t{"192.168.1.20", "1001", "B", -2};
    const auto b = encodeTrigger(t);
    // The texts start at bytes 0, 64 and 128 and the number at 160, which leaves them 64, 64 and
    // 32 bytes. Reading each as a C string also checks its terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data())), "192.168.1.20");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 64)), "1001");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 128)), "B");
    for (int i = 161; i < 168; ++i) EXPECT_EQ(b[i], 0xFF);  // -2 little-endian: FE FF .. FF
    EXPECT_EQ(b[160], 0xFE);
    const ScheduleTrigger back = decodeTrigger(b.data());
    EXPECT_EQ(back.ip, t.ip);
    EXPECT_EQ(back.phone, t.phone);
    EXPECT_EQ(back.action, t.action);
    EXPECT_EQ(back.endTime, -2);

    // Texts filling their whole field are cut so the terminator stays; a record without
    // terminators is read within its fields.
    std::array<uint8_t, kTriggerSize> raw;
    raw.fill('x');
    const ScheduleTrigger r = decodeTrigger(raw.data());
    // One byte of each field is reserved for the terminator: 64 - 1 = 63, and 32 - 1 = 31 for the
    // action.
    EXPECT_EQ(r.ip.size(), 63u);
    EXPECT_EQ(r.phone.size(), 63u);
    EXPECT_EQ(r.action.size(), 31u);
}

TEST(ScheduleTriggerRecord, ActionNumbers)
{
    // A single letter from A to E, in either case, gives 1 to 5. "ab" gives 0, so the whole text
    // has to match, not just its first letter.
    const std::pair<const char*, int> cases[] = {{"none", 0}, {"a", 1}, {"A", 1}, {"b", 2}, {"C", 3},
                                                 {"d", 4},    {"E", 5}, {"f", 0}, {"", 0},  {"ab", 0},
                                                 {"NONE", 0}};
    for (const auto& [text, n] : cases) EXPECT_EQ(triggerAction(text), n) << text;
}

class InstanceSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        shelltest::app();
        ::chmod(dir.path().c_str(), 0700);
        path = dir.file("KZRMUTEX");
    }
    template <class Pred>
    bool spin(Pred done, int ms = 3000)
    {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The predicate is evaluated once more for the result, so one that can hold only a single
        // time may end the loop and still return false.
        return done();
    }
    shelltest::TempDir dir;
    std::string path;
};

TEST_F(InstanceSocketTest, SecondCopyRestoresTheFirstAndTriggersArrive)
{
    InstanceServer first;
    ASSERT_EQ(first.claim(path), InstanceServer::Claim::Primary);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int restores = 0;
    std::vector<ScheduleTrigger> triggers;
    // Connected before the second copy claims the path, because a signal emitted with no slot
    // attached is lost.
    QObject::connect(&first, &InstanceServer::restoreRequested, [&] { ++restores; });
    QObject::connect(&first, &InstanceServer::triggerReceived,
                     [&](const ScheduleTrigger& t) { triggers.push_back(t); });

    InstanceServer second;
    // The losing claim itself sends the restore request; the test makes no separate call for it.
    EXPECT_EQ(second.claim(path), InstanceServer::Claim::Secondary);
    ASSERT_TRUE(spin([&] { return restores == 1; }));

    // A result of 0 is not taken as delivery; the arrival is awaited separately through the
    // signal.
    ASSERT_EQ(sendTrigger(path, ScheduleTrigger{"127.0.0.2", "1001", "c", 1767225600}), 0);
    ASSERT_TRUE(spin([&] { return triggers.size() == 1; }));
    EXPECT_EQ(triggers[0].ip, "127.0.0.2");
    EXPECT_EQ(triggers[0].phone, "1001");
    EXPECT_EQ(triggers[0].action, "c");
    EXPECT_EQ(triggers[0].endTime, 1767225600);
}

TEST_F(InstanceSocketTest, StaleSocketIsReplacedAndGarbageIgnored)
{
    {
        InstanceServer gone;
        ASSERT_EQ(gone.claim(path), InstanceServer::Claim::Primary);
    }
    // A socket file left by a copy that crashed.
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path is 29 characters ("/tmp/orvclient" plus 6, a slash and 8) and fits sun_path with
    // its terminator.
    std::strcpy(sa.sun_path, path.c_str());
    // bind fails on a path that exists, so this also checks that gone removed its file. Closing
    // the descriptor afterwards leaves the file with no listener behind it.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(s);

    InstanceServer srv;
    ASSERT_EQ(srv.claim(path), InstanceServer::Claim::Primary);
    int events = 0;
    QObject::connect(&srv, &InstanceServer::restoreRequested, [&] { ++events; });
    // Both signals feed one counter, so a wrong reaction of either kind shows up.
    QObject::connect(&srv, &InstanceServer::triggerReceived, [&](const ScheduleTrigger&) { ++events; });
    // A short trigger and an unknown message are dropped; a restore after them still works.
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // 8 bytes of "trigger\n" and 5 of "short" make 13, far less than a full record after the
    // header.
    ASSERT_EQ(::send(c, "trigger\nshort", 13, 0), 13);
    ::close(c);
    c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::send(c, "shutdown", 8, 0), 8);
    ::close(c);
    // The predicate never holds, so this spends the full 300 ms giving the server time to react.
    spin([&] { return false; }, 300);
    EXPECT_EQ(events, 0);
    ASSERT_EQ(sendRestore(path), 0);
    ASSERT_TRUE(spin([&] { return events == 1; }));
}

TEST_F(InstanceSocketTest, PeersOfAnotherUserAreRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    InstanceServer srv;
    ASSERT_EQ(srv.claim(path), InstanceServer::Claim::Primary);
    int events = 0;
    QObject::connect(&srv, &InstanceServer::restoreRequested, [&] { ++events; });
    // Open the file's mode so only the credential check stands between the peer and the client.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first: once the user is no longer root, setgid would be refused. Exit
        // code 2 means the switch failed, 1 that sending failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(sendRestore(path) == 0 ? 0 : 1);
    }
    // Filled by the waitpid call that reaps the child. The result of spin is not used, since its
    // closing call finds no child left to wait for.
    int status = 0;
    // Serve the accept while the child connects.
    spin([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the peer should have been able to connect";
    // Ends early if a restore gets through, otherwise waits 500 ms before the count is trusted to
    // be zero.
    spin([&] { return events > 0; }, 500);
    EXPECT_EQ(events, 0);
}
