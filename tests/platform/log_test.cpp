/*
 * Checks the logger from the outside: text goes in through logPrintf and debugOut and comes back
 * from a loopback UDP socket, from captured stderr or from files read again. The logger is reached
 * through free functions and keeps its settings between calls, so a test that needs a destination
 * or other limits applies a LogConfig with logConfigure, and the fixture puts the default one back
 * afterwards. The tests that open the text log close it themselves before reading it. Host name,
 * process id and time differ between runs, so expected lines are built at run time or matched in
 * part.
 */
#include "platform/log.h"

#include "platform/debug.h"
#include "temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

namespace {

// A UDP receiver on 127.0.0.1 with a kernel-chosen port.
class UdpSink {
 public:
  // Port 0, left by the zeroed address, makes bind choose a free port; getsockname reads it back
  // so that a test can put it into its LogConfig. Datagrams then wait in the socket's queue, so a
  // test can log first and call next() later on the same thread.
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpSink() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // The next datagram, or "" after the timeout.
  std::string next(int timeoutMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    // With one descriptor, poll gives 1 when there is something to read, 0 on timeout and -1 on
    // error. The last two both end as "", and so does an empty datagram.
    if (::poll(&p, 1, timeoutMs) != 1) return {};
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Builds the line a syslog receiver should see, in local time: pri 14 at 09:07:03 on 5 January
// gives "<14>Jan 05 09:07:03 host " and then rest. The day is padded with a zero, not a blank. The
// month comes from a table, so the locale cannot change it.
std::string expectedLine(int pri, std::time_t when, const std::string& rest) {
  static const char* m[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm t {};
  localtime_r(&when, &t);
  char host[256] = {};
  // The last byte is kept out of reach, so the zeroed array still ends the string if the name is
  // cut.
  gethostname(host, sizeof host - 1);
  char head[512];
  snprintf(head, sizeof head, "<%d>%s %02d %02d:%02d:%02d %s ", pri, m[t.tm_mon], t.tm_mday, t.tm_hour, t.tm_min,
           t.tm_sec, host);
  return head + rest;
}

class LogTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a test that returns early does not leave its destination in
  // force for the next one.
  void TearDown() override { orv::logConfigure(orv::LogConfig{}); }
};

TEST_F(LogTest, SyslogLineByteForByte) {
  UdpSink sink;
  orv::LogConfig cfg;
  cfg.syslogAddress = "127.0.0.1";
  cfg.syslogPort = sink.port();
  cfg.tag = "orvane";
  cfg.withPid = true;
  ASSERT_EQ(orv::logConfigure(cfg), 0);

  // The logger takes its own time somewhere between the two readings. If the second turns over in
  // between, either stamp is right.
  const std::time_t before = std::time(nullptr);
  orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_INFO, "call %d: %s -> %s\n", 3, "SIP_IDLE", "SIP_CALLING");
  const std::time_t after = std::time(nullptr);
  const std::string got = sink.next();
  const std::string rest = "orvane[" + std::to_string(getpid()) + "]: call 3: SIP_IDLE -> SIP_CALLING\n";
  // 14 is 1 * 8 + 6, syslog's user facility with informational severity; the ERR line further down
  // gives 1 * 8 + 3 = 11.
  EXPECT_TRUE(got == expectedLine(14, before, rest) || got == expectedLine(14, after, rest)) << got;

  // Without a tag or pid, and a text without its own line feed gets one.
  cfg.tag.clear();
  cfg.withPid = false;
  ASSERT_EQ(orv::logConfigure(cfg), 0);
  const std::time_t t2 = std::time(nullptr);
  orv::logPrintf(ORVLOG_MOD_STUN, ORVLOG_ERR, "Bad message");
  const std::string got2 = sink.next();
  EXPECT_TRUE(got2 == expectedLine(11, t2, "Bad message\n") || got2 == expectedLine(11, t2 + 1, "Bad message\n"))
      << got2;
}

TEST_F(LogTest, ThresholdDropsAndAlwaysModulePasses) {
  UdpSink sink;
  orv::LogConfig cfg;
  cfg.syslogAddress = "127.0.0.1";
  cfg.syslogPort = sink.port();
  ASSERT_EQ(orv::logConfigure(cfg), 0);
  // No threshold has been set, so the default applies: it drops DEBUG and passes INFO, while
  // ORVLOG_MOD_ALWAYS gets through at any of these severities.
  orv::logPrintf(ORVLOG_MOD_API, ORVLOG_DEBUG, "dropped\n");
  orv::logPrintf(ORVLOG_MOD_ALWAYS, ORVLOG_DEBUG, "always\n");
  orv::logPrintf(ORVLOG_MOD_API, ORVLOG_INFO, "info\n");
  // The initialisers run from left to right, so a is the first datagram. "dropped" was logged
  // before both, so a being the "always" line shows that it was not sent.
  std::string a = sink.next(), b = sink.next();
  EXPECT_TRUE(a.starts_with("<15>") && a.ends_with(" always\n")) << a;
  EXPECT_TRUE(b.starts_with("<14>") && b.ends_with(" info\n")) << b;
  orv::logSetThreshold(ORVLOG_DEBUG);
  orv::logPrintf(ORVLOG_MOD_API, ORVLOG_DEBUG, "now kept\n");
  EXPECT_TRUE(sink.next().ends_with(" now kept\n"));
  orv::logSetThreshold(ORVLOG_ERR);
  orv::logPrintf(ORVLOG_MOD_API, ORVLOG_WARNING, "dropped\n");
  // Silence can only be shown by waiting it out, hence 200 ms here in place of the default 2000.
  EXPECT_EQ(sink.next(200), "");
}

TEST_F(LogTest, LongTextIsCutToTheLineLimit) {
  UdpSink sink;
  orv::LogConfig cfg;
  cfg.syslogAddress = "127.0.0.1";
  cfg.syslogPort = sink.port();
  ASSERT_EQ(orv::logConfigure(cfg), 0);
  const std::string big(5000, 'a');
  orv::logPrintf(ORVLOG_MOD_API, ORVLOG_ERR, "%s", big.c_str());
  const std::string got = sink.next();
  // The limit covers the whole datagram, header and line feed included. The cut falls on the text,
  // so the line feed is still the last byte and an 'a' stands right before it.
  EXPECT_EQ(got.size(), ORVLOG_LINE_MAX);
  EXPECT_EQ(got.back(), '\n');
  EXPECT_EQ(got[got.size() - 2], 'a');
}

TEST_F(LogTest, ConsoleShowsWarningsUnlessAskedForAllAndEndsEveryLine) {
  // An empty shown means that nothing may reach stderr. consoleDebug lifts the console's own limit
  // at warnings but not the threshold, so INFO appears and DEBUG still does not.
  struct Case {
    bool consoleDebug;
    int module, severity;
    const char* text;
    const char* shown;
  } cases[] = {
      {false, ORVLOG_MOD_CALL, ORVLOG_INFO, "SIP_IDLE ===> SIP_INVITING", ""},
      {false, ORVLOG_MOD_CALL, ORVLOG_WARNING, "a warning", "a warning\n"},
      {false, ORVLOG_MOD_CALL, ORVLOG_ERR, "an error\n", "an error\n"},
      {false, ORVLOG_MOD_ALWAYS, ORVLOG_INFO, "always", "always\n"},
      {true, ORVLOG_MOD_CALL, ORVLOG_INFO, "SUBS_IDLE ===> SUBS_SUBSCRIBING", "SUBS_IDLE ===> SUBS_SUBSCRIBING\n"},
      {true, ORVLOG_MOD_CALL, ORVLOG_DEBUG, "over the threshold", ""},
  };
  for (const Case& c : cases) {
    orv::LogConfig cfg;
    cfg.consoleDebug = c.consoleDebug;
    ASSERT_EQ(orv::logConfigure(cfg), 0);
    testing::internal::CaptureStderr();
    orv::logPrintf(c.module, c.severity, "%s", c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.shown) << c.text;
  }
}

// Counts matches that do not overlap, as the search goes on behind each one. The part must not be
// empty, or the position would never advance.
size_t lineCount(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// A peer that makes one warning over and over (bad datagrams, say) shows it a few times, then
// once with a count of the rest; other warnings still show; everything shows when asked for all.
TEST_F(LogTest, ConsoleShowsAFewLinesOfEachWarningThenTheirCount) {
  orv::LogConfig cfg;
  cfg.consoleDebug = false;
  cfg.consoleWindowMs = 200;
  ASSERT_EQ(orv::logConfigure(cfg), 0);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 500; ++i) orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_WARNING, "_CheckPacket() - %s\n", "missing Via header");
  orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_ERR, "another fault %d\n", 1);
  std::string out = testing::internal::GetCapturedStderr();
  // consoleBurst keeps its default. The 495 expected below is 500 - 5, so the test as a whole
  // holds that default at 5.
  EXPECT_EQ(lineCount(out, "_CheckPacket() - missing Via header\n"), cfg.consoleBurst) << out;
  EXPECT_EQ(lineCount(out, "another fault 1\n"), 1u);
  // One line more than the burst is the other fault alone: no count may be printed while the
  // window is still open.
  EXPECT_EQ(lineCount(out, "\n"), cfg.consoleBurst + 1) << out;

  // Once the window is over, the next console line brings the count of those not shown.
  std::string later;
  const auto start = std::chrono::steady_clock::now();
  // At 20 ms a round, the 200 ms window takes about ten rounds; the 5 s limit ends the loop if the
  // count never comes.
  while (later.find("not shown") == std::string::npos && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the window is time itself
    testing::internal::CaptureStderr();
    orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_ERR, "another fault %d\n", 2);
    later += testing::internal::GetCapturedStderr();
  }
  // Lines are grouped by their format, not by the finished text, which is why the quoted sample
  // still holds %s. The 200 ms window is reported as 1 s.
  EXPECT_NE(later.find("(495 more lines like \"_CheckPacket() - %s\" not shown in 1 s)\n"), std::string::npos) << later;
  EXPECT_EQ(lineCount(later, "_CheckPacket() - %s\" not shown"), 1u);

  cfg.consoleDebug = true;
  ASSERT_EQ(orv::logConfigure(cfg), 0);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_WARNING, "_CheckPacket() - %s\n", "missing Via header");
  EXPECT_EQ(lineCount(testing::internal::GetCapturedStderr(), "\n"), 50u);
}

TEST_F(LogTest, DebuggerOutputWithoutDestinationAndStderrCopy) {
  testing::internal::CaptureStderr();
  // Nothing is configured in this test yet, so the bare text is expected, without priority, time
  // or tag.
  orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_WARNING, "plain %s\n", "text");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "plain text\n");

  UdpSink sink;
  orv::LogConfig cfg;
  cfg.syslogAddress = "127.0.0.1";
  cfg.syslogPort = sink.port();
  cfg.toStderr = true;
  cfg.tag = "t";
  ASSERT_EQ(orv::logConfigure(cfg), 0);
  testing::internal::CaptureStderr();
  orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_WARNING, "copied\n");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string sent = sink.next();
  // The copy on stderr is the datagram without its leading "<pri>", so the comparison starts one
  // past the first '>'.
  EXPECT_EQ(err, sent.substr(sent.find('>') + 1));
  EXPECT_TRUE(err.ends_with(" t: copied\n")) << err;
}

TEST_F(LogTest, UnresolvableDestinationFallsBackToDebuggerOutput) {
  orv::LogConfig cfg;
  cfg.syslogAddress = "not-an-address";
  // The failure is reported by -1, but the logger has to stay usable: the next warning must still
  // reach stderr.
  EXPECT_EQ(orv::logConfigure(cfg), -1);
  testing::internal::CaptureStderr();
  orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_WARNING, "still here\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "still here\n");
}

TEST_F(LogTest, CircularFileKeepsTheNewestLines) {
  char dir[] = "/tmp/orvlog.XXXXXX";
  // mkdtemp writes the final name over the X's, so dir has to be a writable array.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/sip.log";
  orv::LogConfig cfg;
  cfg.logFile = path;
  cfg.logFileSlots = 3;
  ASSERT_EQ(orv::logConfigure(cfg), 0);
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 5; ++i) orv::logPrintf(ORVLOG_MOD_API, ORVLOG_INFO, "line %d\n", i);
  orv::logPrintf(ORVLOG_MOD_API, ORVLOG_DEBUG, "dropped\n");
  testing::internal::GetCapturedStderr();
  auto lines = orv::logReadFile(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" line 3\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" line 4\n"));
  EXPECT_TRUE(lines[2].ends_with(" line 5\n"));
  EXPECT_TRUE(lines[2].starts_with("<14>"));
  // Reopening continues where it stopped.
  ASSERT_EQ(orv::logConfigure(cfg), 0);
  testing::internal::CaptureStderr();
  orv::logPrintf(ORVLOG_MOD_API, ORVLOG_INFO, "line 6\n");
  testing::internal::GetCapturedStderr();
  lines = orv::logReadFile(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" line 4\n"));
  EXPECT_TRUE(lines[2].ends_with(" line 6\n"));
  // The default configuration goes in before the folder is deleted, so sip.log is no longer the
  // configured file by then.
  orv::logConfigure(orv::LogConfig{});
  std::system((std::string("rm -rf ") + dir).c_str());
}

// The program's log file: rotated at its size into a fixed number of generations, lines whole
// and stamped, debug texts and log texts both, owner-only.
TEST_F(LogTest, TextFileRotatesAtItsSizeAndKeepsItsGenerations) {
  TempDir dir;
  const std::string path = dir.file("orvane.log");
  constexpr size_t kMax = 300;
  // The 3 includes the current file: the generations are path, path.1 and path.2, and a path.3
  // must not appear.
  ASSERT_TRUE(orv::logOpenTextFile(path, kMax, 3));
  EXPECT_EQ(orv::logTextFilePath(), path);
  testing::internal::CaptureStderr();
  orv::debugOut("half ");
  orv::debugOut("and half\n");
  for (int i = 1; i <= 40; ++i) {
    // Both sources take turns, so the numbers run on without a gap only if they share one file in
    // call order. The logPrintf text has no line feed and relies on getting one.
    if (i % 2)
      orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_INFO, "log line %02d", i);
    else
      orv::debugOut("debug line %02d\n", i);
  }
  orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_DEBUG, "below the threshold\n");
  testing::internal::GetCapturedStderr();
  orv::logCloseTextFile();
  EXPECT_EQ(orv::logTextFilePath(), "");

  EXPECT_FALSE(std::filesystem::exists(path + ".3"));
  std::string all;
  for (const std::string& f : {path + ".2", path + ".1", path}) {
    ASSERT_TRUE(std::filesystem::exists(f)) << f;
    EXPECT_LE(std::filesystem::file_size(f), kMax) << f;
    EXPECT_EQ(std::filesystem::status(f).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    all += readFile(f);
  }
  // Oldest first across the generations, every line whole with its stamp, the oldest gone.
  std::istringstream in(all);
  std::string line;
  int expected = -1, lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // Stops the test before the fixed positions below could reach past a short line. In a stamp
    // like 2024-01-05 09:07 the '-' is at index 4 and the ':' at 13.
    ASSERT_GT(line.size(), 20u) << line;
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[13], ':');
    const int n = std::atoi(line.substr(line.size() - 2).c_str());
    if (expected >= 0) {
      EXPECT_EQ(n, expected) << line;
    }
    expected = n + 1;
    EXPECT_EQ(line.find("below the threshold"), std::string::npos);
  }
  EXPECT_EQ(expected, 41) << "the newest line is in the current file";
  EXPECT_LT(lines, 40) << "older lines beyond the generations are dropped";
  EXPECT_EQ(all.find("half and half"), std::string::npos) << "rotated out long ago";
}

TEST_F(LogTest, TextFileJoinsPiecesOfALineAndAppendsAcrossOpens) {
  TempDir dir;
  const std::string path = dir.file("orvane.log");
  ASSERT_TRUE(orv::logOpenTextFile(path));
  testing::internal::CaptureStderr();
  orv::debugOut("first ");
  orv::debugOut("piece\n");
  orv::logCloseTextFile();
  ASSERT_TRUE(orv::logOpenTextFile(path));
  orv::logPrintf(ORVLOG_MOD_APP, ORVLOG_WARNING, "second run");
  testing::internal::GetCapturedStderr();
  orv::logCloseTextFile();
  const std::string text = readFile(path);
  EXPECT_NE(text.find(" first piece\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" second run\n"), std::string::npos) << text;
  // Two line feeds mean two lines: the pieces were joined into one, and the second open added to
  // the file instead of emptying it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_FALSE(orv::logOpenTextFile(dir.file("no/such/folder/orvane.log")));
}

}  // namespace
