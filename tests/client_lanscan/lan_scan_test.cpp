/*
 * Tests the scan below the user interface: parsing a reply, sending the request, collecting
 * replies on a worker thread and removing repeats. A scan sends one small UDP datagram, and
 * cameras answer by connecting back over TCP with a record. The listener therefore has to be
 * listening before the request goes out. Its callbacks run on the worker, so the tests guard what
 * they share with a mutex or atomics and poll with a time limit.
 */
#include "client/lanscan/lan_scan.h"
#include "scan_responder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

using namespace lanscan;
using scantest::freePort;
using scantest::record;

namespace {

ScanReply parse(const std::vector<uint8_t>& b) { return parseReply(b.data(), b.size()); }

}  // namespace

TEST(LanScanReply, ReadsPhoneAndAddress)
{
    // A record holds the phone in its first 32 bytes and the address after them. The last
    // character of the phone is always dropped: "1001x" gives 1001, "7" gives nothing, and 32
    // nines without a terminator give 31.
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        std::string phone, ip;
    } cases[] = {
        {"typical record", record("1001x", "192.168.1.20"), "1001", "192.168.1.20"},
        {"empty phone stays empty", record("", "10.0.0.2"), "", "10.0.0.2"},
        {"one character phone", record("7", "10.0.0.2"), "", "10.0.0.2"},
        {"short read has no address", std::vector<uint8_t>{'5', '5', 'x', 0}, "55", ""},
        {"no terminator within 32 bytes", std::vector<uint8_t>(32, '9'), std::string(31, '9'), ""},
        {"address without terminator", [] {
             auto b = record("42x", "");
             // Cuts the record back to the phone field and appends the address without a zero
             // byte, so the parser has to stop at the end of the data.
             b.resize(32);
             for (char c : std::string("10.1.1.1")) b.push_back(static_cast<uint8_t>(c));
             return b;
         }(), "42", "10.1.1.1"},
    };
    for (const auto& c : cases) {
        const ScanReply r = parse(c.data);
        EXPECT_EQ(r.phone, c.phone) << c.name;
        EXPECT_EQ(r.ip, c.ip) << c.name;
    }
}

TEST(LanScanReply, NetworkTextCannotCarryBookStructure)
{
    // A hostile reply tries to add a field, a line and a section to the camera book.
    const auto r = parse(record("10@01\n[evil]=1x", "1.2.3.4@5=\r\n[x]"));
    for (const std::string& s : {r.phone, r.ip}) {
        for (char bad : std::string("@=[]\r\n")) EXPECT_EQ(s.find(bad), std::string::npos) << s;
    }
    // The final x goes as the phone's last character, then the structural characters are removed.
    // The address is not shortened, so its x stays and the 5 joins the 4.
    EXPECT_EQ(r.phone, "1001evil1");
    EXPECT_EQ(r.ip, "1.2.3.45x");
}

TEST(LanScanRequest, SevenBytesFromTheSourcePort)
{
    const uint16_t udp = freePort(SOCK_DGRAM);
    const uint16_t src = freePort(SOCK_DGRAM);
    // Has no records to send back, as only the request matters here.
    scantest::Responder responder(udp, freePort(SOCK_STREAM), {});
    ScanAddress a;
    a.requestHost = "127.0.0.1";
    a.requestPort = udp;
    a.sourceHost = "127.0.0.1";
    a.sourcePort = src;
    ASSERT_TRUE(sendScanRequest(a));
    // The responder counts requests on its own, so this polls for up to 100 × 20 ms = 2 s before
    // the checks.
    for (int i = 0; i < 100 && responder.requests == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(responder.requests, 1);
    EXPECT_EQ(responder.lastSize, 7);
    EXPECT_EQ(responder.lastPayload, "anythin");
    // Shows that the request was sent from the port given in sourcePort and not from one the
    // system picked.
    EXPECT_EQ(responder.lastSourcePort, src);
}

TEST(LanScanListener, CollectsEveryReplyUntilTheWindowEnds)
{
    const uint16_t udp = freePort(SOCK_DGRAM);
    const uint16_t tcp = freePort(SOCK_STREAM);
    // The listener hands over every reply, a camera answering twice too (FoundCameras sorts them).
    scantest::Responder responder(udp, tcp,
                                  {record("1001x", "127.0.0.2"), record("1002x", "127.0.0.3"),
                                   record("1001x", "127.0.0.2")});
    ScanAddress a;
    a.requestHost = "127.0.0.1";
    a.requestPort = udp;
    a.sourceHost = "127.0.0.1";
    a.sourcePort = 0;
    a.listenHost = "127.0.0.1";
    a.listenPort = tcp;

    // Guards the vector, which the worker fills through the callback while the test thread waits.
    std::mutex mu;
    std::vector<ScanReply> got;
    std::atomic<bool> done{false};
    ScanListener l;
    // The numbers are the window of 1500 ms and the pause of 50 ms. The first callback runs for
    // each reply, the second once the window is over.
    ASSERT_TRUE(l.start(a, 1500, 50, [&](const ScanReply& r) {
        std::lock_guard<std::mutex> g(mu);
        got.push_back(r);
    }, [&] { done = true; }));
    EXPECT_FALSE(l.start(a, 1500, 50, {}));  // one worker at a time
    // Cameras connect back as soon as they hear the request, so the port must be open before it is
    // sent.
    ASSERT_TRUE(l.waitListening(2000));
    ASSERT_TRUE(sendScanRequest(a));
    // Allows up to 300 × 20 ms = 6 s, well beyond the window of 1.5 s.
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(done) << "the listener must end by itself after its window";
    // By the time the end is reported, the listener must already count as stopped.
    EXPECT_FALSE(l.running());
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].phone, "1001");
    EXPECT_EQ(got[0].ip, "127.0.0.2");
    EXPECT_EQ(got[1].phone, "1002");
    EXPECT_EQ(got[2].phone, "1001");
}

TEST(LanScanListener, NoConnectionAcceptedAfterTheWindow)
{
    const uint16_t tcp = freePort(SOCK_STREAM);
    ScanAddress a;
    a.listenHost = "127.0.0.1";
    a.listenPort = tcp;
    // Written by the worker and read here without a lock, hence atomic.
    std::atomic<int> replies{0};
    std::atomic<bool> done{false};
    ScanListener l;
    // A short window that ends by itself; a camera that answers after it is not read (a window of
    // 0 would race the clock: a turn that starts within the same millisecond still reads).
    ASSERT_TRUE(l.start(a, 50, 10, [&](const ScanReply&) { ++replies; }, [&] { done = true; }));
    for (int i = 0; i < 250 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(done) << "the listener must end by itself after its window";
    scantest::sendRecord(tcp, record("1001x", "127.0.0.2"));  // refused, or never read
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time for a wrongly open listener to read it
    l.stop();
    EXPECT_EQ(replies, 0);
}

TEST(LanScanListener, StopEndsAWaitingWorkerPromptly)
{
    ScanAddress a;
    a.listenHost = "127.0.0.1";
    a.listenPort = freePort(SOCK_STREAM);
    ScanListener l;
    ASSERT_TRUE(l.start(a, kDialogWindowMs, kDialogPauseMs, {}));
    ASSERT_TRUE(l.waitListening(2000));
    // Taken after waitListening, so the time measured is that of stop() alone and not of the
    // start.
    const auto t0 = std::chrono::steady_clock::now();
    l.stop();
    EXPECT_FALSE(l.running());
    // Without the wake-up the worker would sit in its 2 s wait and 2 s pause.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    // A stopped listener can scan again.
    ASSERT_TRUE(l.start(a, 100, 10, {}));
    l.stop();
}

TEST(LanScanListener, IdleConnectionsDoNotHoldTheOthers)
{
    const uint16_t tcp = freePort(SOCK_STREAM);
    ScanAddress a;
    a.listenHost = "127.0.0.1";
    a.listenPort = tcp;
    std::mutex mu;
    std::vector<std::string> phones;
    std::atomic<bool> done{false};
    ScanListener l;
    // Four connections that never write would each have held the worker for its whole read wait
    // (8 s together): longer than this window.
    ASSERT_TRUE(l.start(a, 3000, 50, [&](const ScanReply& r) {
        std::lock_guard<std::mutex> g(mu);
        phones.push_back(r.phone);
    }, [&] { done = true; }));
    ASSERT_TRUE(l.waitListening(2000));
    std::vector<int> idle;
    // These connect before the two real answers and so stand ahead of them in the queue. The
    // sockets are kept open until the end, because closing one would end its read at once.
    for (int i = 0; i < 4; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(tcp);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        idle.push_back(c);
    }
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(scantest::sendRecord(tcp, record("1001x", "127.0.0.2")));
    ASSERT_TRUE(scantest::sendRecord(tcp, record("1002x", "127.0.0.3")));
    for (int i = 0; i < 200 && !done; ++i) {
        {
            // The inner scope releases the lock before the sleep; holding it would keep the
            // callback from adding the phones being waited for.
            std::lock_guard<std::mutex> g(mu);
            if (phones.size() == 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(phones, (std::vector<std::string>{"1001", "1002"}));
    }
    // Each silent connection would cost 8 s / 4 = 2 s, so even a single one served in turn would
    // break this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500))
        << "the answers waited behind the idle connections";
    l.stop();
    for (int c : idle) ::close(c);
}

TEST(LanScanRequest, GoesToTheChosenInterfacesBroadcastAddress)
{
    // An interface that does not exist yields no address at all, not a default one.
    EXPECT_FALSE(scanAddressFor("no-such-if0").has_value());
    const auto lo = scanAddressFor("lo");
    ASSERT_TRUE(lo.has_value());
    EXPECT_EQ(lo->requestHost, "127.255.255.255") << "loopback has no broadcast: its network's one";
    EXPECT_EQ(lo->sourceHost, "127.0.0.1");
    EXPECT_EQ(lo->device, "lo");
    EXPECT_EQ(lo->requestPort, kScanPort);
    EXPECT_EQ(lo->listenHost, "127.0.0.1") << "replies are awaited on the interface's own address only";

    // A camera listening on the network's broadcast address hears the request, from the
    // interface's own address.
    const uint16_t udp = freePort(SOCK_DGRAM);
    int cam = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    ::setsockopt(cam, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(udp);
    inet_pton(AF_INET, "127.255.255.255", &sa.sin_addr);
    ASSERT_EQ(::bind(cam, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ScanAddress a = *lo;
    a.requestPort = udp;
    a.sourcePort = 0;
    ASSERT_TRUE(sendScanRequest(a));
    pollfd pf{cam, POLLIN, 0};
    // Waits at most 2 s, so a lost request fails here and recvfrom below cannot block.
    ASSERT_EQ(::poll(&pf, 1, 2000), 1);
    char buf[16];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    EXPECT_EQ(::recvfrom(cam, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 7);
    char fromText[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
    EXPECT_STREQ(fromText, "127.0.0.1");
    ::close(cam);
}

// The listener of a scan on one interface takes connections to that interface's address only:
// a program that reaches another address of the machine is refused.
TEST(LanScanListener, ListensOnTheChosenInterfacesAddressOnly)
{
    auto a = scanAddressFor("lo");
    ASSERT_TRUE(a.has_value());
    a->listenPort = freePort(SOCK_STREAM);
    std::atomic<int> replies{0};
    ScanListener l;
    ASSERT_TRUE(l.start(*a, 3000, 50, [&](const ScanReply&) { ++replies; }));
    ASSERT_TRUE(l.waitListening(2000));
    // Returns true only if the connection was made and the whole record was sent. MSG_NOSIGNAL
    // keeps a closed peer from ending the test with SIGPIPE.
    auto connectTo = [&](const char* host) {
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(a->listenPort);
        inet_pton(AF_INET, host, &sa.sin_addr);
        const auto rec = record("1001x", "127.0.0.2");
        const bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                        ::send(c, rec.data(), rec.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(rec.size());
        ::close(c);
        return ok;
    };
    EXPECT_FALSE(connectTo("127.0.0.2"));
    EXPECT_TRUE(connectTo("127.0.0.1"));
    for (int i = 0; i < 200 && replies == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(replies, 1);
    l.stop();
}

TEST(LanScanFound, SameCameraOnceAndAtMostTheLimit)
{
    // With room for two, the phone and address together identify a camera. add() returns true only
    // for a new one that is kept; 1003 and 1004 find the list full and make dropped() 2.
    FoundCameras f(2);
    EXPECT_TRUE(f.add({"1001", "10.0.0.1"}));
    EXPECT_FALSE(f.add({"1001", "10.0.0.1"}));    // answered again
    EXPECT_TRUE(f.add({"1001", "10.0.0.2"}));     // same number, another address: another camera
    EXPECT_FALSE(f.add({"1003", "10.0.0.3"}));
    EXPECT_FALSE(f.add({"1004", "10.0.0.4"}));
    // The list is full here, so the check for a repeat has to come before the check for room, or
    // dropped() would be 3.
    EXPECT_FALSE(f.add({"1001", "10.0.0.1"}));    // a repeat is no answer left out
    EXPECT_EQ(f.size(), 2u);
    EXPECT_EQ(f.dropped(), 2u);
    auto taken = f.takeNew();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[1].ip, "10.0.0.2");
    EXPECT_TRUE(f.takeNew().empty());    // each camera is handed out once
    // Resets the dropped count and frees the places as well, so 1003, refused before, is now
    // accepted.
    f.clear();
    EXPECT_EQ(f.size(), 0u);
    EXPECT_EQ(f.dropped(), 0u);
    EXPECT_TRUE(f.add({"1003", "10.0.0.3"}));
}
