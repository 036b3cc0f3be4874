/*
 * Runs the tunnel client against loopback servers that play the camera, in one process and over
 * real sockets. A tunnel is one GET connection, on which frames come from the camera, and one POST
 * connection, on which frames go to it; tests write to the camera's end of the first and read from
 * its end of the second. Local UDP sockets stand for the SIP stack and the media views, so what
 * the tunnel relays is seen as datagrams with their source ports. Fixture tests start the service
 * before connecting and stop it afterwards. The service has its own receive thread, and pump()
 * runs further receive passes beside it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <poll.h>
#include <map>
#include <thread>

#include "sip/stack_api.h"
#include "platform/log.h"
#include "net/tunnel.h"
#include "sip/transport_hooks.h"
#include "net_test_util.h"

using namespace nettest;
using orv::net::Fd;

namespace {

// A camera's "/stream.cgi" end: answers each GET with 200 and keeps it for sending, keeps each
// POST for reading; connections are grouped by session cookie.
class FakeCamera {
 public:
  // Method and path are cut out of head, which holds the raw request up to and including its blank
  // line. The socket stays open for as long as the camera object lives.
  struct Conn {
    std::string method, path, head;
    Fd fd;
  };
  // The port in the zeroed address asks the kernel for a free one, which getsockname reads back
  // into port. The thread starts last, when the socket already listens, so a client may connect as
  // soon as the constructor returns.
  explicit FakeCamera(int getStatus = 200) : getStatus_(getStatus) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip("127.0.0.1"));
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    ::listen(listener_.get(), 64);
    thread_ = std::thread([this] { run(); });
  }
  // The join comes before the members are destroyed, since run() uses them until it returns. The
  // accepted sockets close after that, with the map.
  ~FakeCamera() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port = 0;

  // The connections of one cookie (or of the only cookie), waiting up to 3 s for count of them.
  std::vector<Conn*> conns(size_t count, std::string cookie = "") {
    // The wait counts connections of all cookies together, and after 3 s the function returns
    // whatever is there, so callers check the size. A count of 0 returns without waiting.
    std::unique_lock lk(m_);
    cv_.wait_for(lk, std::chrono::seconds(3), [&] { return total() >= count; });
    // With no cookie named, the lowest one in map order is taken, which is unambiguous just when
    // the camera has seen a single session.
    if (cookie.empty() && !byCookie_.empty()) cookie = byCookie_.begin()->first;
    std::vector<Conn*> out;
    // The pointers stay valid while the camera lives: the vector holds unique_ptr, so its growth
    // moves the owners and not the Conn objects.
    for (auto& c : byCookie_[cookie]) out.push_back(c.get());
    return out;
  }
  std::vector<std::string> cookies() {
    std::lock_guard lk(m_);
    std::vector<std::string> out;
    for (auto& [k, v] : byCookie_) out.push_back(k);
    return out;
  }
  // Waits for two connections because a tunnel opens a GET and a POST; the result is null if no
  // GET arrived in time.
  Conn* get(const std::string& cookie = "") {
    for (auto* c : conns(2, cookie))
      if (c->method == "GET") return c;
    return nullptr;
  }
  // Connections are stored in order of arrival, so the last match is the newest POST. The total
  // counts the GET as well: 2 after a connect, 3 after one renewal.
  Conn* lastPost(size_t total, const std::string& cookie = "") {
    Conn* last = nullptr;
    for (auto* c : conns(total, cookie))
      if (c->method == "POST") last = c;
    return last;
  }

 private:
  // The caller must hold m_; the mutex is not recursive, so locking here again would deadlock
  // conns().
  size_t total() {
    size_t n = 0;
    for (auto& [k, v] : byCookie_) n += v.size();
    return n;
  }
  void run() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ again when nobody connects; a blocking accept
      // would hold up the destructor's join.
      if (::poll(&p, 1, 20) <= 0) continue;
      auto c = std::make_unique<Conn>();
      c->fd.reset(::accept(listener_.get(), nullptr, nullptr));
      setRecvTimeout(c->fd.get(), 2000);
      // The head is read byte by byte so that nothing behind the blank line is consumed. Frames
      // that follow a POST's head stay in the socket for readFrame().
      char ch;
      while (c->head.find("\r\n\r\n") == std::string::npos && ::recv(c->fd.get(), &ch, 1, 0) == 1) c->head += ch;
      c->method = c->head.substr(0, c->head.find(' '));
      // For "GET /stream.cgi HTTP/1.0" the first space is at 3, so ps is 4; the next space is at
      // 15, which gives a path of 11 characters.
      size_t ps = c->head.find(' ') + 1;
      c->path = c->head.substr(ps, c->head.find(' ', ps) - ps);
      std::string key = "x-sessioncookie: ";
      size_t k = c->head.find(key);
      // A request without the cookie header is filed under the empty string. Otherwise the value
      // runs from behind the key to the end of that line.
      std::string cookie = k == std::string::npos ? "" : c->head.substr(k + key.size(), c->head.find("\r\n", k) - k - key.size());
      // A GET is answered before it is recorded, so whoever finds it through conns() can send
      // frames that follow the response head. The text after the status stays "OK" even for 404; a
      // POST gets no answer.
      if (c->method == "GET") {
        std::string r = "HTTP/1.0 " + std::to_string(getStatus_) + " OK\r\nContent-Type: application/x-sip-tunnelled\r\n\r\n";
        ::send(c->fd.get(), r.data(), r.size(), MSG_NOSIGNAL);
      }
      // The lock is taken after the slow socket work, so a peer that sends its head slowly does
      // not block callers of conns().
      std::lock_guard lk(m_);
      byCookie_[cookie].push_back(std::move(c));
      cv_.notify_all();
    }
  }
  int getStatus_;
  Fd listener_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> byCookie_;
  // Set by the destructor's thread and read by run() without the mutex, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Builds a whole frame: 8 header bytes, then the payload. For "abc" that is 11 bytes with 3 in the
// length field, as the length does not count the header. The length field has 16 bits, so a
// payload must stay below 65536 bytes.
std::vector<uint8_t> frame(uint8_t type, uint16_t dst, uint16_t src, const std::string& payload) {
  std::vector<uint8_t> f(8 + payload.size());
  tunnelWriteFrameHeader(f.data(), type, dst, static_cast<uint16_t>(payload.size()), src);
  std::copy(payload.begin(), payload.end(), f.begin() + 8);
  return f;
}

// MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end the
// test program. A failed ASSERT leaves this helper and not the calling test.
void sendBytes(int fd, const std::vector<uint8_t>& b) { ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }

// Runs the receive task until pred holds or a second has passed.
template <class Pred>
bool pump(Pred pred, int ms = 1000) {
  // The predicate is checked after a receive pass, so it sees what that pass relayed. The
  // service's own thread may have taken the data first; tests therefore wait for an effect and do
  // not count passes. A predicate that blocks can stretch the run beyond ms.
  uint32_t t0 = orv::net::tick();
  while (orv::net::tick() - t0 < static_cast<uint32_t>(ms)) {
    TunnelServerTaskRx();
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Reads one frame (header and payload) from a camera-side socket.
bool readFrame(int fd, std::vector<uint8_t>& hdr, std::string& payload) {
  // The timeout keeps a missing frame from hanging the test; the function then returns false.
  setRecvTimeout(fd, 2000);
  hdr.assign(8, 0);
  if (::recv(fd, hdr.data(), 8, MSG_WAITALL) != 8) return false;
  // The length is big-endian: bytes 0x06 and 0x30 give 6 * 256 + 48 = 1584.
  size_t len = static_cast<size_t>(hdr[4] << 8 | hdr[5]);
  payload.assign(len, 0);
  // A frame without payload is complete after its header; a recv of 0 bytes would tell nothing
  // about it.
  return len == 0 || ::recv(fd, payload.data(), len, MSG_WAITALL) == static_cast<ssize_t>(len);
}

// Reads away whatever is still queued, because the end of the stream shows up behind it. A result
// of 0 is an orderly close; a timeout or an error gives -1 and counts as not closed.
bool peerClosed(int fd) {
  setRecvTimeout(fd, 1000);
  char b[64];
  ssize_t n;
  while ((n = ::recv(fd, b, sizeof b, 0)) > 0) {
  }
  return n == 0;
}

// Filled in by the relay listener. They are globals so that a lambda without captures can write
// them and a test can read them after SetUp().
uint32_t g_listenerIp = 0;
uint16_t g_listenerPort = 0;

// Gives a test a running service on loopback, with the listener installed before the start so that
// it catches the relay address.
class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnelSetRelayListener([](uint32_t ip, uint16_t port) {
      g_listenerIp = ip;
      g_listenerPort = port;
    });
    ASSERT_EQ(tunnelStart("127.0.0.1"), 0);
    // A short take-over delay keeps the renewal tests quick; tests that need a renewal to stay in
    // its wait set a longer one.
    tunnelSetRenewalDelay(50);
  }
  void TearDown() override {
    tunnelStop();
    tunnelSetRelayListener(nullptr);
  }
};

// Does not use the fixture, because the service must not be running yet. The order matters: both
// failed starts must leave it able to start, a second start while it runs is refused with -1, and
// the stop takes the relay address away again.
TEST(TunnelStart, ErrorsAndListener) {
  tunnelSetRelayListener([](uint32_t ip, uint16_t port) {
    g_listenerIp = ip;
    g_listenerPort = port;
  });
  EXPECT_EQ(tunnelStart("not-an-address"), -82);
  EXPECT_EQ(tunnelStart("192.0.2.1"), -91) << "an address this machine does not have";
  ASSERT_EQ(tunnelStart("127.0.0.1"), 0);
  EXPECT_EQ(tunnelStart("127.0.0.1"), -1);
  // The address is asked for directly and compared with what the listener was told, so both ways
  // of learning it must agree.
  uint32_t rip = 0;
  uint16_t rport = 0;
  ASSERT_TRUE(tunnelRelayAddress(&rip, &rport));
  EXPECT_EQ(rip, ip("127.0.0.1"));
  EXPECT_EQ(g_listenerIp, rip);
  EXPECT_EQ(g_listenerPort, rport);
  EXPECT_NE(rport, 0);
  tunnelStop();
  EXPECT_FALSE(tunnelRelayAddress(&rip, &rport));
  tunnelSetRelayListener(nullptr);
}

TEST_F(Tunnel, ConnectRequestsAndSharedNode) {
  FakeCamera cam;
  uint32_t h = 0;
  ASSERT_NE(tunnelConnect(&h, "127.0.0.1", cam.port), 0u);
  ASSERT_NE(h, 0u);
  auto conns = cam.conns(2);
  ASSERT_EQ(conns.size(), 2u);
  std::string cookie = cam.cookies().at(0);
  // Cookies end in a fixed four-character suffix; the part before it is taken as it comes, and the
  // expected requests below are built from the cookie received.
  EXPECT_EQ(cookie.substr(cookie.size() - 4), "FOrz");
  EXPECT_EQ(conns[0]->head, "GET /stream.cgi HTTP/1.0\r\nx-sessioncookie: " + cookie +
                                "\r\nUser-Agent: StreamClient\r\nAccept: application/x-sip-tunnelled\r\n"
                                "Pragma: no-cache\r\nCache-Control: no-cache\r\n\r\n");
  // The POST has the GET's cookie, which is how the camera pairs the two connections. It also
  // declares a body length, since the frames sent later are the body of this one request.
  EXPECT_EQ(conns[1]->head, "POST /stream.cgi HTTP/1.0\r\nx-sessioncookie: " + cookie +
                                "\r\nUser-Agent: StreamClient\r\nAccept: application/x-sip-tunnelled\r\n"
                                "Pragma: no-cache\r\nCache-Control: no-cache\r\n"
                                "Content-Length: 9999999\r\nExpires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n");

  // A second connect to the same address and port returns the same handle and adds a user instead
  // of opening connections. That is why two releases are needed before the node goes.
  uint32_t h2 = 0;
  EXPECT_EQ(tunnelConnect(&h2, "127.0.0.1", cam.port), h);
  EXPECT_EQ(h2, h);
  EXPECT_EQ(tunnelNodeCount(), 1);
  EXPECT_EQ(tunnelAddressText(h), "127.0.0.1");
  EXPECT_EQ(tunnelFindNode("127.0.0.1", cam.port), h);
  // The port is part of a node's identity, so the same address with the next port finds nothing.
  EXPECT_EQ(tunnelFindNode("127.0.0.1", static_cast<uint16_t>(cam.port + 1)), 0u);

  tunnelRelease(h);
  EXPECT_EQ(tunnelNodeCount(), 1) << "one user left";
  tunnelRelease(h);
  EXPECT_EQ(tunnelNodeCount(), 0);
  EXPECT_TRUE(peerClosed(conns[0]->fd.get()));
  EXPECT_TRUE(peerClosed(conns[1]->fd.get()));
  // A released handle gives an empty text, which the address hook further down uses to report an
  // unknown tunnel.
  EXPECT_EQ(tunnelAddressText(h), "");
}

TEST_F(Tunnel, FailedGetOrUnreachableCameraGivesNoHandle) {
  FakeCamera refusing(404);
  // Starts at a non-zero value so that the check for 0 proves the failed connect cleared it.
  uint32_t h = 5;
  EXPECT_EQ(tunnelConnect(&h, "127.0.0.1", refusing.port), 0u);
  EXPECT_EQ(h, 0u);
  // Recording starts after the 404 case, so the message looked for can come only from the
  // unreachable port.
  LogRecorder rec;
  uint16_t closedPort = 0;
  { auto probe = udpSocket("127.0.0.1", &closedPort); }  // nothing listens on TCP there
  EXPECT_EQ(tunnelConnect(&h, "127.0.0.1", closedPort), 0u);
  EXPECT_TRUE(rec.has("TcpClientConnectTo() - cannot connect\n"));
  EXPECT_EQ(tunnelNodeCount(), 0);
}

TEST_F(Tunnel, FramesFromCameraReachStackAndMedia) {
  FakeCamera cam;
  // The output pointer may be null; the handle is also the return value.
  uint32_t h = tunnelConnect(nullptr, "127.0.0.1", cam.port);
  ASSERT_NE(h, 0u);
  int camGet = cam.get()->fd.get();
  uint16_t sipPort = 0, mediaPort = 0;
  auto sip = udpSocket("127.0.0.1", &sipPort);
  auto media = udpSocket("127.0.0.1", &mediaPort);
  // These sockets are read inside pump()'s predicate. The short timeout hands control back soon,
  // so that the next receive pass can run.
  setRecvTimeout(sip.get(), 50);
  setRecvTimeout(media.get(), 50);
  uint32_t relayIp = 0;
  uint16_t relayPort = 0;
  ASSERT_TRUE(tunnelRelayAddress(&relayIp, &relayPort));
  // Both destinations are made known before the frames are sent: SIP goes to the one port set
  // here, media to ports registered for this tunnel.
  tunnelSetSipPort(sipPort);
  const uint16_t mediaRelayPort = tunnelAddMediaPorts(h, {mediaPort});
  ASSERT_NE(mediaRelayPort, 0);
  EXPECT_NE(mediaRelayPort, relayPort) << "media comes from the tunnel's own socket";

  // Returns false on a timeout and on an empty datagram. On success the buffer is cut to the
  // datagram's size, so comparisons see no padding.
  auto recvFrom = [](int fd, std::vector<uint8_t>& out, uint16_t* fromPort) {
    out.assign(2048, 0);
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return true;
  };
  std::vector<uint8_t> got;
  uint16_t from = 0;

  // A SIP frame arrives from the relay address behind the "Forz" header with the camera's port.
  const std::string invite = "INVITE sip:100@127.0.0.1 SIP/2.0\r\n\r\n";
  sendBytes(camGet, frame(TUNNEL_FRAME_SIP, sipPort, 5060, invite));
  ASSERT_TRUE(pump([&] { return recvFrom(sip.get(), got, &from); }));
  EXPECT_EQ(from, relayPort);
  TunnelRelayHeader rh;
  ASSERT_TRUE(tunnelReadRelayHeader(got.data(), got.size(), rh));
  EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "Forz");
  EXPECT_NE(rh.connId, 0u);
  // The relay header is 16 bytes: it begins with "Forz", carries the connection id, the tunnel
  // handle and the frame's source port, and ends in two zero bytes. The SIP text starts at byte 16
  // unchanged.
  EXPECT_EQ(rh.handle, h);
  EXPECT_EQ(rh.port, 5060);
  EXPECT_EQ(got[14] | got[15], 0);
  EXPECT_EQ(std::string(got.begin() + 16, got.end()), invite);

  // A header with a wrong check byte: everything pending is drained, the next frame is clean.
  LogRecorder rec;
  auto bad = frame(TUNNEL_FRAME_MEDIA, mediaPort, 6000, "garbage-garbage");
  // Inverting the check byte makes it disagree with the rest of the header for certain, whatever
  // its right value is.
  bad[1] ^= 0xFF;
  sendBytes(camGet, bad);
  // The test waits for the message that marks the end of the drain. A frame sent earlier could be
  // thrown away together with the bad one.
  ASSERT_TRUE(pump([&] { return rec.has(" Done \n"); }));
  EXPECT_TRUE(rec.has("WRN>TunnelServerTaskRx() Drop pkt due to invalid header..."));
  EXPECT_FALSE(recvFrom(media.get(), got, nullptr));
  sendBytes(camGet, frame(TUNNEL_FRAME_MEDIA, mediaPort, 6000, "rtp-packet"));
  ASSERT_TRUE(pump([&] { return recvFrom(media.get(), got, &from); }));
  EXPECT_EQ(std::string(got.begin(), got.end()), "rtp-packet") << "media goes on unchanged";
  EXPECT_EQ(from, mediaRelayPort);

  // An oversized frame is skipped whole; the frame after it arrives.
  std::vector<uint8_t> big(8 + 1585, 'x');
  // The header is well formed and only its length is over the limit, so the reader knows how far
  // to skip: 8 + 1585 = 1593 bytes.
  tunnelWriteFrameHeader(big.data(), TUNNEL_FRAME_MEDIA, mediaPort, 1585, 6000);
  auto next = frame(TUNNEL_FRAME_MEDIA, mediaPort, 6000, "after-big");
  // Both frames go out in one send, so the skip has to end exactly on the next header. One byte
  // more or less would lose "after-big".
  big.insert(big.end(), next.begin(), next.end());
  sendBytes(camGet, big);
  ASSERT_TRUE(pump([&] { return recvFrom(media.get(), got, nullptr); }));
  EXPECT_EQ(std::string(got.begin(), got.end()), "after-big");
  EXPECT_TRUE(rec.has("WRN>TunnelServerTaskRx: len > QD_BUFFER_SIZE!!!"));

  // The largest payload, split across writes.
  std::string largest(kTunnelMaxPayload, 'L');
  auto lf = frame(TUNNEL_FRAME_MEDIA, mediaPort, 6000, largest);
  // Five bytes end inside the length field: its high byte, at index 4, is in this write and its
  // low byte comes with the next. Nothing may be relayed in between.
  sendBytes(camGet, std::vector<uint8_t>(lf.begin(), lf.begin() + 5));
  EXPECT_FALSE(pump([&] { return recvFrom(media.get(), got, nullptr); }, 100));
  sendBytes(camGet, std::vector<uint8_t>(lf.begin() + 5, lf.end()));
  ASSERT_TRUE(pump([&] { return recvFrom(media.get(), got, nullptr); }));
  EXPECT_EQ(got.size(), kTunnelMaxPayload);
}

TEST_F(Tunnel, PushedFramesReachCamera) {
  FakeCamera cam;
  uint32_t h = tunnelConnect(nullptr, "127.0.0.1", cam.port);
  ASSERT_NE(h, 0u);
  int camPost = cam.lastPost(2)->fd.get();
  const std::string bye = "BYE sip:100@127.0.0.1 SIP/2.0\r\n\r\n";
  // The return value counts the payload and not the 8 header bytes that go out with it.
  EXPECT_EQ(tunnelPushSIP(h, 5060, 5062, bye.data(), static_cast<int>(bye.size())), static_cast<int>(bye.size()));
  std::vector<uint8_t> hdr;
  std::string payload;
  ASSERT_TRUE(readFrame(camPost, hdr, payload));
  EXPECT_EQ(hdr[0], TUNNEL_FRAME_SIP);
  EXPECT_EQ(hdr[1], tunnelCheckByte(hdr.data()));
  EXPECT_EQ(hdr[2] << 8 | hdr[3], 5060);
  EXPECT_EQ(hdr[6] << 8 | hdr[7], 5062);
  EXPECT_EQ(payload, bye);

  // The buffer has 8 bytes in front of the payload, the size of a frame header. The length passed,
  // 12, covers the payload alone, although the pointer is to the start of the buffer.
  uint8_t media[8 + 12] = {};
  std::memcpy(media + 8, "talkback-pkt", 12);
  EXPECT_EQ(tunnelPushMedia(h, 7000, 6752, media, 12), 12);
  ASSERT_TRUE(readFrame(camPost, hdr, payload));
  EXPECT_EQ(hdr[0], TUNNEL_FRAME_MEDIA);
  EXPECT_EQ(hdr[1], tunnelCheckByte(hdr.data()));
  EXPECT_EQ(hdr[2] << 8 | hdr[3], 7000);
  EXPECT_EQ(hdr[6] << 8 | hdr[7], 6752);
  EXPECT_EQ(payload, "talkback-pkt");

  // With a single tunnel open, the next number is no valid handle.
  EXPECT_EQ(tunnelPushMedia(h + 1, 7000, 6752, media, 12), -1);
  EXPECT_NE(tunnelPushSIP(h + 1, 5060, 5062, bye.data(), static_cast<int>(bye.size())), static_cast<int>(bye.size()));
  // One byte over the largest payload must be refused, not cut short.
  std::string tooLong(kTunnelMaxPayload + 1, 'x');
  EXPECT_NE(tunnelPushSIP(h, 5060, 5062, tooLong.data(), static_cast<int>(tooLong.size())),
            static_cast<int>(tooLong.size()));
}

TEST_F(Tunnel, RenewalOnCameraRequest) {
  FakeCamera cam;
  uint32_t h = tunnelConnect(nullptr, "127.0.0.1", cam.port);
  ASSERT_NE(h, 0u);
  std::string cookie = cam.cookies().at(0);
  FakeCamera::Conn* oldPost = cam.lastPost(2);
  // A renewal request has zero ports and one zero byte as payload, 9 bytes in all.
  sendBytes(cam.get()->fd.get(), frame(TUNNEL_FRAME_RENEW, 0, 0, std::string(1, '\0')));
  FakeCamera::Conn* newPost = nullptr;
  ASSERT_TRUE(pump([&] {
    // This waits inside the predicate, for up to 3 s, until the third connection is there.
    // Meanwhile the service's own thread can still read the request.
    newPost = cam.lastPost(3, cookie);
    return newPost != oldPost;
  }));
  // A renewal's POST is told from the first one by its query string, while the cookie stays the
  // same.
  EXPECT_EQ(newPost->path, "/stream.cgi?ch=2");
  EXPECT_NE(newPost->head.find("Content-Length: 9999999\r\n"), std::string::npos);
  // After the take-over delay the new connection carries the frames and the old one is closed.
  EXPECT_TRUE(peerClosed(oldPost->fd.get()));
  const std::string msg = "OPTIONS sip:x SIP/2.0\r\n\r\n";
  EXPECT_EQ(tunnelPushSIP(h, 5060, 5060, msg.data(), static_cast<int>(msg.size())), static_cast<int>(msg.size()));
  std::vector<uint8_t> hdr;
  std::string payload;
  ASSERT_TRUE(readFrame(newPost->fd.get(), hdr, payload));
  EXPECT_EQ(payload, msg);
}

// Every datagram waiting on fd, each with the port it came from.
std::vector<std::pair<std::string, uint16_t>> drain(int fd) {
  // Reads until the socket would block. A result of 0 is an empty datagram and not an end, so the
  // loop goes on for it.
  std::vector<std::pair<std::string, uint16_t>> out;
  char b[2048];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n;
  while ((n = ::recvfrom(fd, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl)) >= 0) {
    out.emplace_back(std::string(b, static_cast<size_t>(n)), ntohs(from.sin_port));
    // recvfrom overwrites the length with the size it stored, so it is set again for the next
    // call.
    fl = sizeof from;
  }
  return out;
}

// The camera at the far end of a tunnel chooses the destination port of every frame. A tunnel
// relays media only to the ports of its own calls, from a socket of its own (so a call's media
// sockets can tell its tunnel from another), and SIP only to the stack's port: one peer can feed
// neither another tunnel's view nor any other local port.
TEST_F(Tunnel, EachTunnelRelaysOnlyToItsOwnCallsPorts) {
  FakeCamera camA, camB;
  const uint32_t a = tunnelConnect(nullptr, "127.0.0.1", camA.port);
  const uint32_t b = tunnelConnect(nullptr, "127.0.0.1", camB.port);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  uint16_t sipPort = 0, videoA = 0, videoB = 0, bystanderPort = 0, relayPort = 0;
  auto sip = udpSocket("127.0.0.1", &sipPort);
  auto viewA = udpSocket("127.0.0.1", &videoA);
  auto viewB = udpSocket("127.0.0.1", &videoB);
  auto bystander = udpSocket("127.0.0.1", &bystanderPort);
  ASSERT_TRUE(tunnelRelayAddress(nullptr, &relayPort));
  tunnelSetSipPort(sipPort);
  const uint16_t relayA = tunnelAddMediaPorts(a, {videoA});
  const uint16_t relayB = tunnelAddMediaPorts(b, {videoB});
  ASSERT_NE(relayA, 0);
  ASSERT_NE(relayB, 0);
  EXPECT_NE(relayA, relayB);
  EXPECT_NE(relayA, relayPort);
  // An empty list registers nothing and returns the port of the socket the tunnel already has.
  EXPECT_EQ(tunnelAddMediaPorts(a, {}), relayA) << "one media socket per tunnel";
  // The value equals a only if b is 1, and b only if a is 1, so it stands for a handle that no
  // tunnel has.
  EXPECT_EQ(tunnelAddMediaPorts(a ^ b ^ 1u, {videoA}), 0) << "unknown handle";

  const int getA = camA.get()->fd.get();
  const int getB = camB.get()->fd.get();
  LogRecorder rec;
  // B's peer aims at A's view, at a bystander's port (as media and as SIP), then sends its own.
  sendBytes(getB, frame(TUNNEL_FRAME_MEDIA, videoA, 6000, "forged-for-a"));
  sendBytes(getB, frame(TUNNEL_FRAME_MEDIA, bystanderPort, 6000, "forged-media"));
  sendBytes(getB, frame(TUNNEL_FRAME_SIP, bystanderPort, 5060, "MESSAGE sip:x SIP/2.0\r\n\r\n"));
  // B's own frame goes last on the same connection. Once it has arrived, the three forged frames
  // ahead of it have been handled too, so the checks for absence are not merely early.
  sendBytes(getB, frame(TUNNEL_FRAME_MEDIA, videoB, 6000, "b-own"));
  sendBytes(getA, frame(TUNNEL_FRAME_MEDIA, videoA, 6000, "a-own"));
  std::vector<std::pair<std::string, uint16_t>> gotA, gotB;
  ASSERT_TRUE(pump([&] {
    for (auto& d : drain(viewA.get())) gotA.push_back(d);
    for (auto& d : drain(viewB.get())) gotB.push_back(d);
    return !gotA.empty() && !gotB.empty();
  }));
  using Got = std::vector<std::pair<std::string, uint16_t>>;
  // The whole list is compared: exactly one datagram, with the right text and from the right
  // tunnel's socket.
  EXPECT_EQ(gotA, (Got{{"a-own", relayA}}));
  EXPECT_EQ(gotB, (Got{{"b-own", relayB}}));
  EXPECT_TRUE(drain(bystander.get()).empty());
  EXPECT_TRUE(drain(sip.get()).empty());
  // Refused media frames are the one for A's view and the one for the bystander; the refused SIP
  // frame is counted separately.
  EXPECT_EQ(rec.count("media frame for port"), 2);
  EXPECT_EQ(rec.count("SIP frame for port"), 1);

  // A port given to another tunnel is no longer the first one's; a removed port is nobody's.
  EXPECT_EQ(tunnelAddMediaPorts(b, {videoA}), relayB);
  // Forgets the earlier refusals, so the next match must come from A's late frame.
  rec.clear();
  sendBytes(getA, frame(TUNNEL_FRAME_MEDIA, videoA, 6000, "a-late"));
  sendBytes(getB, frame(TUNNEL_FRAME_MEDIA, videoA, 6000, "b-moved"));
  gotA.clear();
  // Waits for the delivery and the refusal, because the two frames travel on different connections
  // and have no order between them.
  ASSERT_TRUE(pump([&] {
    for (auto& d : drain(viewA.get())) gotA.push_back(d);
    return !gotA.empty() && rec.has("media frame for port");
  }));
  EXPECT_EQ(gotA, (Got{{"b-moved", relayB}}));
  // Removal goes by port number alone, without a handle, and here takes back both ports that B
  // holds.
  tunnelRemoveMediaPorts({videoA, videoB});
  rec.clear();
  sendBytes(getB, frame(TUNNEL_FRAME_MEDIA, videoB, 6000, "b-removed"));
  ASSERT_TRUE(pump([&] { return rec.has("media frame for port"); }));
  EXPECT_TRUE(drain(viewB.get()).empty());
}

// Linux lists one entry per thread of the process in this directory.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A camera (or anyone on its path) that sends renewal frames in a burst gets one renewal at a
// time: 200 frames (1.8 KB) must not start 200 threads and 200 connections.
TEST_F(Tunnel, RenewalBurstKeepsOneRenewalInFlight) {
  // The delay is long enough for the whole burst to be read while the first renewal is still
  // waiting.
  tunnelSetRenewalDelay(200);
  FakeCamera cam;
  uint32_t h = tunnelConnect(nullptr, "127.0.0.1", cam.port);
  ASSERT_NE(h, 0u);
  const std::string cookie = cam.cookies().at(0);
  // Counted after the connect, so the camera's thread and the service's own are part of the
  // baseline.
  const size_t threadsBefore = threadCount();
  std::vector<uint8_t> burst;
  for (int i = 0; i < 200; ++i) {
    auto f = frame(TUNNEL_FRAME_RENEW, 0, 0, std::string(1, '\0'));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  sendBytes(cam.get()->fd.get(), burst);
  size_t peakThreads = 0;
  // Pump well past the burst and one renewal delay: every frame has been read by then.
  pump([&] {
    // The predicate stays false on purpose, so pump() runs its full 600 ms while the highest
    // thread count is recorded.
    peakThreads = std::max(peakThreads, threadCount());
    return false;
  }, 600);
  // One extra thread is allowed, for the single renewal in flight.
  EXPECT_LE(peakThreads, threadsBefore + 1);
  const size_t connections = cam.conns(0, cookie).size();  // GET, first POST and renewals
  EXPECT_GE(connections, 3u) << "the renewal was carried out";
  // GET and first POST make 2, and 600 ms has room for three delays of 200 ms, so up to 3 renewals
  // bring the limit to 5.
  EXPECT_LE(connections, 5u);
  // The tunnel still works over the renewed connection.
  const std::string msg = "OPTIONS sip:x SIP/2.0\r\n\r\n";
  EXPECT_EQ(tunnelPushSIP(h, 5060, 5060, msg.data(), static_cast<int>(msg.size())), static_cast<int>(msg.size()));
}

// The camera's MESSAGE comes through the real tunnel into the real stack, and the stack's 200
// goes back through the tunnel: the relay header's handle means the same on both sides.
int messageAnswer(SipHandle, SipHandle, void*, int type, void* payload) {
  // The answer is given by writing the status into the payload structure, from which the stack
  // builds its response.
  if (type == SIP_CBKMSG_SIP_MESSAGE) static_cast<SipTextInfo*>(payload)->responseCode = 200;
  return 0;
}

TEST_F(Tunnel, StackAnswersACameraRequestBackThroughTheTunnel) {
  FakeCamera cam;
  const uint32_t h = tunnelConnect(nullptr, "127.0.0.1", cam.port);
  ASSERT_NE(h, 0u);
  orv::logSetThreshold(ORVLOG_ERR);
  ASSERT_EQ(SipProtocolInit(), 0);
  ASSERT_EQ(SipProtocolStart(), 0);
  SipTunnelHooks hooks;
  // Joins the two sides: the stack hands a tunnel handle and both ports to the push hook, and the
  // frame goes out on that tunnel's POST.
  hooks.push = [](uint32_t t, uint16_t dst, uint16_t src, const char* text, size_t len) {
    return tunnelPushSIP(t, dst, src, text, static_cast<int>(len));
  };
  hooks.address = [](uint32_t t, std::string* ip) {
    *ip = tunnelAddressText(t);
    return !ip->empty();
  };
  SipTransSetTunnelHooks(hooks);
  // The values are those the listener received when the fixture started the service, so SetUp()
  // must have run first.
  SipProtocolSetTunnelRelay(g_listenerIp, g_listenerPort);
  SipHandle inst = 0;
  ASSERT_EQ(SipInstConstruct(&inst, nullptr, &messageAnswer), 0);
  uint16_t sipPort = 0;
  // The temporary socket is closed at the end of this statement, which leaves the port free for
  // the stack to bind.
  udpSocket("127.0.0.1", &sipPort);  // a free port, closed again
  // The tunnel's SIP port and the instance's local port must be the same number, as SIP frames for
  // another port are refused.
  tunnelSetSipPort(sipPort);
  SipInstanceSetLocalIP(inst, "127.0.0.1", 2);
  SipInstanceSetLocalPort(inst, sipPort);
  ASSERT_EQ(SipInstanceStart(inst), 0);

  const std::string body = "QD7210.Event.attention";
  const std::string message = "MESSAGE sip:1000@127.0.0.1 SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKtun1\r\n"
                              "From: <sip:cam@127.0.0.1>;tag=cam1\r\nTo: <sip:1000@127.0.0.1>\r\n"
                              "Call-ID: tunnel-message-1\r\nCSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int camPost = cam.lastPost(2)->fd.get();
  pollfd p{camPost, POLLIN, 0};
  // The instance starts on the worker: send until the answer comes.
  bool answered = false;
  // Up to ten rounds of 300 ms, about 3 s. The same text is sent again with the same branch and
  // CSeq, which SIP treats as a retransmission of one request.
  for (int i = 0; i < 10 && !answered; ++i) {
    sendBytes(cam.get()->fd.get(), frame(TUNNEL_FRAME_SIP, sipPort, 5060, message));
    answered = pump([&] { return ::poll(&p, 1, 0) > 0; }, 300);
  }
  ASSERT_TRUE(answered) << "no answer came back through the tunnel";
  std::vector<uint8_t> hdr;
  std::string payload;
  ASSERT_TRUE(readFrame(camPost, hdr, payload));
  EXPECT_EQ(hdr[0], TUNNEL_FRAME_SIP);
  EXPECT_EQ(hdr[2] << 8 | hdr[3], 5060) << "to the camera's SIP port";
  EXPECT_EQ(payload.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << payload;
  // The stack is ended and joined before its hooks are replaced, so none of its threads is still
  // using them.
  SipProtocolTerminate();
  SipProtocolJoin();
  SipTransSetTunnelHooks(SipTunnelHooks{});
  SipProtocolSetTunnelRelay(0, 0);
}

TEST_F(Tunnel, NearlySpentGetResponseAsksForRenewal) {
  FakeCamera cam;
  uint32_t h = tunnelConnect(nullptr, "127.0.0.1", cam.port);
  ASSERT_NE(h, 0u);
  int camGet = cam.get()->fd.get();
  int camPost = cam.lastPost(2)->fd.get();
  // 9999999 - 100000 bytes and a little more, in media frames to port 0 (not relayed).
  const std::string payload(1584, 'm');
  const auto f = frame(TUNNEL_FRAME_MEDIA, 0, 0, payload);
  // A frame is 8 + 1584 = 1592 bytes, and 9899999 / 1592 rounds down to 6218, so 6219 frames pass
  // the mark.
  const size_t frames = (9999999 - 100000) / f.size() + 1;
  timeval tv{5, 0};  // a stalled reader must not hang the writer
  ::setsockopt(camGet, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Writing needs its own thread: the data is far more than the socket buffers hold, so a send
  // here would block before pump() could read anything.
  std::thread writer([&] {
    std::vector<uint8_t> block;
    // Blocks of 64 frames round 6219 up to 6272, which is 9985024 bytes and still below 9999999.
    for (int i = 0; i < 64; ++i) block.insert(block.end(), f.begin(), f.end());
    for (size_t sent = 0; sent < frames; sent += 64)
      if (::send(camGet, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
  });
  pollfd p{camPost, POLLIN, 0};
  EXPECT_TRUE(pump([&] { return ::poll(&p, 1, 0) > 0; }, 20000));
  writer.join();
  std::vector<uint8_t> hdr;
  std::string body;
  ASSERT_TRUE(readFrame(camPost, hdr, body));
  // The request goes up the POST as a frame of the same type that the camera uses to ask for a
  // renewal.
  EXPECT_EQ(hdr[0], TUNNEL_FRAME_RENEW);
  EXPECT_EQ(hdr[1], tunnelCheckByte(hdr.data()));
  EXPECT_EQ(body.size(), 1u);
  EXPECT_EQ(hdr[2] | hdr[3] | hdr[6] | hdr[7], 0) << "zero ports";
}

TEST_F(Tunnel, TwentyFirstTunnelIsRefused) {
  // Each camera has a port of its own, so the connects make new nodes instead of sharing one. They
  // are held by pointer because a FakeCamera cannot be moved: its thread keeps this.
  std::vector<std::unique_ptr<FakeCamera>> cams;
  for (int i = 0; i < 21; ++i) cams.push_back(std::make_unique<FakeCamera>());
  for (int i = 0; i < 20; ++i) ASSERT_NE(tunnelConnect(nullptr, "127.0.0.1", cams[i]->port), 0u) << i;
  LogRecorder rec;
  EXPECT_EQ(tunnelConnect(nullptr, "127.0.0.1", cams[20]->port), 0u);
  EXPECT_TRUE(rec.has("ERR>tunnel:tunnelAllocNode() failed,count=20,MaxCount=20\n"));
  EXPECT_EQ(tunnelNodeCount(), 20);
  // Closes all tunnels at once, without a release for each user.
  tunnelCloseAll();
  EXPECT_EQ(tunnelNodeCount(), 0);
}

// The tunnel service's own receive thread relays what arrives without anyone running the pass,
// and sleeps in its wait while the connections are quiet: it does not wake on a clock.
TEST_F(Tunnel, ReceiveThreadWakesOnlyForTraffic) {
  FakeCamera cam;
  const uint32_t h = tunnelConnect(nullptr, "127.0.0.1", cam.port);
  ASSERT_NE(h, 0u);
  uint16_t sipPort = 0;
  auto sip = udpSocket("127.0.0.1", &sipPort);
  setRecvTimeout(sip.get(), 3000);
  tunnelSetSipPort(sipPort);
  const std::string message = "MESSAGE sip:1000@127.0.0.1 SIP/2.0\r\n\r\n";
  sendBytes(cam.get()->fd.get(), frame(TUNNEL_FRAME_SIP, sipPort, 5060, message));
  uint8_t got[2048];
  // The wait is up to 3 s on the local socket, and pump() is not called in this test.
  const ssize_t n = ::recv(sip.get(), got, sizeof got, 0);  // nobody but the thread reads the tunnel
  ASSERT_GT(n, 16);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got) + 16, static_cast<size_t>(n) - 16), message);

  // Read after the frame has come through, so the wakeup for it is already behind; an equal count
  // later means the thread slept all the time.
  const uint64_t before = tunnelReceiveWakeups();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the quiet interval observed
  EXPECT_EQ(tunnelReceiveWakeups(), before) << "the receive thread woke with nothing to do";

  // A release wakes it to wait on the new set of connections; then it is quiet again.
  tunnelRelease(h);
  EXPECT_TRUE(peerClosed(cam.get()->fd.get()));
  uint64_t afterRelease = before;
  // Polls for up to 2 s, because the release may return before the thread has woken.
  for (int i = 0; i < 1000 && afterRelease == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    afterRelease = tunnelReceiveWakeups();
  }
  EXPECT_GT(afterRelease, before);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(tunnelReceiveWakeups(), afterRelease);
}

// A renewal waits before its new connection takes over; stopping the service ends that wait
// instead of sitting it out.
TEST_F(Tunnel, StopEndsARenewalsTakeOverWait) {
  // Ten minutes is far beyond the 10 s allowed below, so a stop that waits for the delay cannot
  // pass by chance.
  tunnelSetRenewalDelay(10 * 60 * 1000);
  FakeCamera cam;
  const uint32_t h = tunnelConnect(nullptr, "127.0.0.1", cam.port);
  ASSERT_NE(h, 0u);
  const std::string cookie = cam.cookies().at(0);
  sendBytes(cam.get()->fd.get(), frame(TUNNEL_FRAME_RENEW, 0, 0, std::string(1, '\0')));
  ASSERT_EQ(cam.conns(3, cookie).size(), 3u) << "the renewal's POST came";  // now in its wait
  // Runs on another thread so that the time it takes can be limited here. The wait() below still
  // lets it finish, since the checks after it need the service stopped.
  auto stopped = std::async(std::launch::async, [] { tunnelStop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "tunnelStop sat out the ten-minute take-over wait";
  stopped.wait();
  EXPECT_EQ(tunnelNodeCount(), 0);
  ASSERT_EQ(tunnelStart("127.0.0.1"), 0);  // for TearDown
}

// Exactly three digits behind the version and a space are accepted, with or without a reason text.
// Two or four digits, a sign, a missing space or another protocol name give -1.
TEST(TunnelHttpStatus, StatusLineOfThreeDigitsOnly) {
  struct Case {
    const char* head;
    int code;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", 200},    {"HTTP/1.1 404 Not Found\r\n", 404}, {"HTTP/1.0 200\r\n", 200},
      {"HTTP/1.0 2000 OK\r\n", -1},         {"HTTP/1.0 99999999999 x\r\n", -1}, {"HTTP/1.0 20 OK\r\n", -1},
      {"HTTP/1.0200 OK\r\n", -1},           {"RTSP/1.0 200 OK\r\n", -1},        {"HTTP/1.0 ", -1},
      {"HTTP/1.0 -12 OK\r\n", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(tunnelHttpStatus(c.head, std::strlen(c.head)), c.code) << c.head;
  // Ten characters are "HTTP/1.0 2", so the remaining digits are in memory but outside the given
  // length and must not be used.
  EXPECT_EQ(tunnelHttpStatus("HTTP/1.0 200 OK", 10), -1) << "stops at the length given";
}

// Feeds the frame reader without sockets, to check that its events do not depend on how the bytes
// are cut up.
TEST(TunnelFrameReader, ChunksBadHeadersAndSkips) {
  TunnelFrameReader r;
  std::vector<uint8_t> stream;
  auto add = [&](const std::vector<uint8_t>& f) { stream.insert(stream.end(), f.begin(), f.end()); };
  add(frame(TUNNEL_FRAME_SIP, 5060, 5061, "abc"));
  // 2000 bytes is over the payload limit, while the header itself is valid; the reader must report
  // it once and find the next frame behind it.
  std::vector<uint8_t> big(8 + 2000, 'z');
  tunnelWriteFrameHeader(big.data(), TUNNEL_FRAME_MEDIA, 1, 2000, 2);
  add(big);
  add(frame(TUNNEL_FRAME_RENEW, 0, 0, std::string(1, '\0')));
  std::vector<TunnelFrameReader::Event> events;
  std::vector<std::string> payloads;
  size_t off = 0;
  while (off < stream.size()) {
    // A feed never exceeds want(), so a chunk cannot run across a frame boundary. In steps of 3 a
    // header arrives as 3, 3 and 2 bytes.
    size_t n = std::min<size_t>(r.want(), 3);  // tiny reads
    n = std::min(n, stream.size() - off);
    auto ev = r.feed(stream.data() + off, n);
    off += n;
    if (ev != TunnelFrameReader::kNone) events.push_back(ev);
    // The payload is copied at its own event, before the reader is fed the next frame.
    if (ev == TunnelFrameReader::kFrame)
      payloads.emplace_back(reinterpret_cast<const char*>(r.payload()), r.payloadLength());
  }
  EXPECT_EQ(events, (std::vector<TunnelFrameReader::Event>{TunnelFrameReader::kFrame, TunnelFrameReader::kTooLong,
                                                           TunnelFrameReader::kFrame}));
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], "abc");
  // The type of the last complete frame can still be read after the loop, as nothing has been fed
  // since.
  EXPECT_EQ(r.type(), TUNNEL_FRAME_RENEW);

  auto bad = frame(TUNNEL_FRAME_SIP, 1, 2, "x");
  bad[1] ^= 1;
  r.reset();
  // Eight bytes are enough for this verdict, as the check covers the header alone. Afterwards the
  // reader wants a full header of 8 again.
  EXPECT_EQ(r.feed(bad.data(), 8), TunnelFrameReader::kBadHeader);
  EXPECT_EQ(r.want(), 8u);
}

}  // namespace
