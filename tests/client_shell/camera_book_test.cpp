#include "client/shell/camera_book.h"
#include "platform/profile_file.h"
#include "shell_fixture.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orv::client;
using shelltest::TempDir;

namespace {

BookRecord rec(std::string phone, std::string ip, std::string name, std::string port = "0",
               std::string mode = "1", std::string pw = "", std::string stun = "0",
               std::string http = "0")
{
    BookRecord r;
    r.f = {phone, ip, name, port, mode, pw, stun, http};
    return r;
}

}  // namespace

TEST(CameraBookReading, LinesGiveTheirFields)
{
    struct Case {
        const char* line;
        CameraBookFields want;
    } cases[] = {
        {"1001@10.0.0.5@Door@5062@0@secret@1@8080=reserve", {"Door", "1001", "10.0.0.5", "secret", 5062, 8080, 0, 1}},
        // The automatic scan's seven-field line: peer-to-peer, STUN off, no HTTP port.
        {"1002@10.0.0.6@1002@0@1@@0=stuff", {"1002", "1002", "10.0.0.6", "", 0, 0, 1, 0}},
        {"1003@10.0.0.7@@@@@@=reserve", {"", "1003", "10.0.0.7", "", 0, 0, 0, 0}},
        {"1004@10.0.0.8=reserve", {"", "1004", "10.0.0.8", "", 0, 0, 0, 0}},
        {"1005@10.0.0.9@Yard@x@2@pw@@=reserve", {"Yard", "1005", "10.0.0.9", "pw", 0, 0, 2, 0}},
    };
    for (const auto& c : cases) {
        const CameraBookFields f = CameraBook::toFields(CameraBook::parseLine(c.line));
        EXPECT_EQ(f.name, c.want.name) << c.line;
        EXPECT_EQ(f.phone, c.want.phone) << c.line;
        EXPECT_EQ(f.ip, c.want.ip) << c.line;
        EXPECT_EQ(f.password, c.want.password) << c.line;
        EXPECT_EQ(f.port, c.want.port) << c.line;
        EXPECT_EQ(f.httpPort, c.want.httpPort) << c.line;
        EXPECT_EQ(f.mode, c.want.mode) << c.line;
        EXPECT_EQ(f.stun, c.want.stun) << c.line;
    }
}

TEST(CameraBook, GroupsAndCamerasRoundTrip)
{
    TempDir dir;
    CameraBook book(dir.file("group_list"));
    EXPECT_TRUE(book.groups().empty());  // a missing file is an empty book

    ASSERT_TRUE(book.createGroup("Home"));
    EXPECT_FALSE(book.createGroup("home"));  // same group, other case
    EXPECT_TRUE(book.groupExists("HOME"));
    ASSERT_TRUE(book.createGroup("Office"));

    const BookRecord a = rec("1001", "10.0.0.5", "Door", "5060", "1", "pw1", "1", "80");
    const BookRecord b = rec("1002", "10.0.0.6", "", "", "0", "pw2", "0", "");
    ASSERT_TRUE(book.addCamera("Home", a));
    ASSERT_TRUE(book.addCamera("Home", b));
    const auto lines = book.readGroup("home");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "added=1");
    EXPECT_EQ(lines[1], "1001@10.0.0.5@Door@5060@1@pw1@1@80=reserve");
    EXPECT_EQ(book.cameras("Home"), (std::vector<BookRecord>{a, b}));

    const BookRecord a2 = rec("1001", "10.0.0.50", "Front door", "5060", "2", "pw1", "1", "80");
    ASSERT_TRUE(book.modifyCamera("Home", a, a2));
    ASSERT_TRUE(book.deleteCamera("Home", b));
    EXPECT_EQ(book.cameras("Home"), (std::vector<BookRecord>{a2}));

    ASSERT_TRUE(book.deleteGroup("HOME"));
    EXPECT_EQ(book.groups(), (std::vector<std::string>{"Office"}));

    struct stat st {};
    ASSERT_EQ(::stat(dir.file("group_list").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the book holds camera passwords";
}

// An edit replaces the book file once: a crash in the middle leaves the old or the new book, never
// one without the camera. The edited camera goes where delete and add put it.
TEST(CameraBook, ModifyingACameraReplacesTheFileOnce)
{
    TempDir dir;
    CameraBook book(dir.file("group_list"));
    const BookRecord a = rec("1001", "10.0.0.5", "Door", "5060", "1", "pw1", "1", "80");
    const BookRecord b = rec("1002", "10.0.0.6", "Yard");
    ASSERT_TRUE(book.createGroup("Home"));
    ASSERT_TRUE(book.addCamera("Home", a));
    ASSERT_TRUE(book.addCamera("Home", b));

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // Each replacement writes a new temporary file beside the book (".group_list.XXXXXX") and
    // renames it over the book; the temporary names differ, so no two events are merged.
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    const BookRecord a2 = rec("1001", "10.0.0.50", "Front door", "5060", "2", "pw1", "1", "80");
    ASSERT_TRUE(book.modifyCamera("Home", a, a2));
    int replacements = 0;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(watch, buf, sizeof buf)) > 0)
        for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
            if (std::string(reinterpret_cast<inotify_event*>(p)->name).rfind(".group_list.", 0) == 0) ++replacements;
    ::close(watch);
    EXPECT_EQ(replacements, 1);
    EXPECT_EQ(book.cameras("Home"), (std::vector<BookRecord>{b, a2}));
}

TEST(CameraBook, AutomaticGroup)
{
    TempDir dir;
    CameraBook book(dir.file("group_list"));
    book.resetAutoGroup();
    ASSERT_TRUE(book.addScannedCamera("1001", "192.168.1.20", "1001", ""));
    EXPECT_EQ(book.readGroup("Auto Scan"),
              (std::vector<std::string>{"added=1", "1001@192.168.1.20@1001@0@1@@0=stuff"}));
    book.resetAutoGroup();
    EXPECT_EQ(book.readGroup("auto scan"), (std::vector<std::string>{"added=1"}));
    EXPECT_TRUE(CameraBook::isAutoScan("AUTO SCAN"));
    EXPECT_FALSE(CameraBook::isAutoScan("Auto Scan2"));

    // The whole group in one write gives the lines the reset and one write per camera give.
    ASSERT_TRUE(book.addScannedCamera("7", "10.0.0.7", "7", ""));  // left from an earlier scan
    ASSERT_TRUE(book.writeAutoGroup({{"1001", "192.168.1.20"}, {"10@02", "192.168.1.21\n[x]"}}));
    EXPECT_EQ(book.readGroup("Auto Scan"),
              (std::vector<std::string>{"added=1", "1001@192.168.1.20@1001@0@1@@0=stuff",
                                        "1002@192.168.1.21x@1002@0@1@@0=stuff"}));
}

TEST(CameraBook, FieldTextCannotChangeTheFileStructure)
{
    TempDir dir;
    const std::string path = dir.file("group_list");
    CameraBook book(path);
    ASSERT_TRUE(book.createGroup("Home"));
    // Every field tries something: an extra field, a value, a new line, a section, a comment.
    const BookRecord hostile = rec(";1001@x", "10.0.0.5\n[Evil]", "Do=or", "50@60", "1\r\nadded=2",
                                   "p@ss=\n[x]", "1", "8]0");
    ASSERT_TRUE(book.addCamera("Home", hostile));
    EXPECT_EQ(book.groups(), (std::vector<std::string>{"Home"}));
    const auto cams = book.cameras("Home");
    ASSERT_EQ(cams.size(), 1u);
    EXPECT_EQ(cams[0].f, rec("1001x", "10.0.0.5Evil", "Door", "5060", "1added2", "pssx", "1", "80").f);
    const auto fileLines = shelltest::lines(shelltest::readAll(path));
    EXPECT_EQ(fileLines.size(), 3u) << shelltest::readAll(path);
    // Deleting by the fields as typed finds the cleaned line.
    ASSERT_TRUE(book.deleteCamera("Home", hostile));
    EXPECT_TRUE(book.cameras("Home").empty());
}
