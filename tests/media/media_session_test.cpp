#include "media/media_session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <set>

#include "rtp_capture.h"

namespace orv::media {
namespace {

TEST(PortAllocator, SkipsPortsInUseAndGivesUpAfterFifty) {
  std::set<uint16_t> taken = {6750};
  PortAllocator ports([&](uint16_t p) { return taken.count(p) > 0; });
  EXPECT_EQ(6752, ports.next());  // audio
  EXPECT_EQ(6754, ports.next());  // video
  PortAllocator full([](uint16_t) { return true; });
  EXPECT_EQ(0, full.next());
}

TEST(PortAllocator, SystemTableShowsABoundPort) {
  int fd = test::bindLoopback(0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  EXPECT_TRUE(udpPortInUse(ntohs(sa.sin_port)));
  close(fd);
  EXPECT_FALSE(udpPortInUse(ntohs(sa.sin_port)));
}

TEST(PacketQueue, LimitsGrowthAndOrder) {
  PacketQueue q(kVideoQueueLimit);
  uint8_t d[kMaxDatagram + 1] = {};
  for (int i = 0; i < 360; ++i) {
    d[0] = uint8_t(i);
    ASSERT_TRUE(q.push(d, 10 + i % 5, uint32_t(i)));
  }
  EXPECT_FALSE(q.push(d, 10));
  EXPECT_EQ(360u, q.size());
  EXPECT_FALSE(PacketQueue(4).push(d, kMaxDatagram + 1));
  uint8_t out[kMaxDatagram];
  uint32_t interval = 0;
  for (int i = 0; i < 360; ++i) {
    ASSERT_EQ(size_t(10 + i % 5), q.pop(out, sizeof out, &interval));
    ASSERT_EQ(uint8_t(i), out[0]);
    ASSERT_EQ(uint32_t(i), interval);
    if (i % 3 == 0) {
      ASSERT_TRUE(q.push(d, 10));  // wrap the ring while it drains
    }
  }
  EXPECT_EQ(120u, q.size());
}

TEST(MediaSession, AudioPopWaitsForSixtyPackets) {
  MediaSession s;
  uint8_t d[20] = {0x80, 8};
  uint8_t out[kMaxDatagram];
  for (int i = 0; i < 59; ++i) {
    d[3] = uint8_t(i);
    s.audioQueue.push(d, sizeof d);
  }
  EXPECT_EQ(0u, s.pop(MediaKind::Audio, out, sizeof out));
  d[3] = 59;
  s.audioQueue.push(d, sizeof d);
  ASSERT_EQ(20u, s.pop(MediaKind::Audio, out, sizeof out));
  EXPECT_EQ(0, out[3]);
  EXPECT_EQ(8, talkBackPayloadFor(8));
  EXPECT_EQ(18, talkBackPayloadFor(18));
  EXPECT_EQ(0, talkBackPayloadFor(0));
  EXPECT_EQ(8, talkBackPayloadFor(97));
}

std::vector<uint8_t> senderReport(uint32_t second, uint32_t rtpTs, uint8_t type = 200) {
  std::vector<uint8_t> p = {0x80, type, 0, 6, 0, 0, 0, 1};
  for (uint32_t v : {second, 0u, rtpTs, 5u, 500u})
    for (int s = 24; s >= 0; s -= 8) p.push_back(uint8_t(v >> s));
  return p;
}

TEST(SenderReports, PairsOfOneSecondAndWhatIsIgnored) {
  SenderReportState st;
  auto feed = [&](uint32_t sec, uint32_t ts, bool video, uint8_t type = 200) {
    auto p = senderReport(sec, ts, type);
    readSenderReport(st, p.data(), p.size(), video, 1);
  };
  feed(100, 5000, true);
  EXPECT_FALSE(st.havePair);
  feed(100, 800, false);
  ASSERT_TRUE(st.havePair);
  EXPECT_EQ(100u, st.lastPair.ntpSecond);
  EXPECT_EQ(800u, st.lastPair.audioTimestamp);
  EXPECT_EQ(5000u, st.lastPair.videoTimestamp);
  feed(101, 6000, true);  // a newer second starts over without the other media
  EXPECT_EQ(0u, st.current.audioTimestamp);
  feed(99, 1, false);      // older second: ignored
  feed(101, 2, false, 201);  // receiver report: ignored
  EXPECT_EQ(0u, st.current.audioTimestamp);
  EXPECT_EQ(100u, st.lastPair.ntpSecond);
  feed(101, 900, false);
  EXPECT_EQ(101u, st.lastPair.ntpSecond);
}

struct ReceiverRig {
  MediaTable table;
  uint32_t now = 100000;
  std::vector<uintptr_t> silences;
  MediaReceiver receiver{table, [this] { return now; }};
  PortAllocator ports{udpPortInUse, 39750};
  ReceiverRig() {
    table.setSilenceHandler([this](uintptr_t c) { silences.push_back(c); });
  }
  MediaSession& add(int index, uintptr_t call) {
    std::lock_guard g(table.tableLock());
    MediaSession& s = table.use(index);
    s.callHandle = call;
    EXPECT_EQ(1, s.openSockets(now, ports));
    return s;
  }
};

TEST(MediaReceiver, SilenceWatchdogAndReceivingBit) {
  ReceiverRig rig;
  MediaSession& s = rig.add(0, 42);
  s.state = kStateVideoReceiving;
  rig.now += 11000;
  rig.receiver.pass();
  EXPECT_EQ(0, s.state & kStateVideoReceiving);
  EXPECT_TRUE(rig.silences.empty());
  rig.now += 19001;  // 30 s after the last video
  rig.receiver.pass();
  EXPECT_EQ(std::vector<uintptr_t>{42}, rig.silences);
  rig.now += 29000;
  rig.receiver.pass();
  EXPECT_EQ(1u, rig.silences.size());
  rig.now += 1001;
  rig.receiver.pass();
  EXPECT_EQ(2u, rig.silences.size());
}

// Datagrams on each socket of two calls land in their own queues and report states; the
// keep-alive goes to the camera's video address every 12 seconds.
TEST(MediaReceiver, ServesEveryCallAndSendsKeepAlives) {
  ReceiverRig rig;
  MediaSession& a = rig.add(0, 1);
  MediaSession& b = rig.add(1, 2);
  int cam = test::bindLoopback(0);
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  getsockname(cam, reinterpret_cast<sockaddr*>(&sa), &sl);
  // The camera's ports are not known yet: each socket takes the first port it hears from.
  b.setRemote(MediaKind::Video, "127.0.0.1", 0);
  a.mediaAddress = "127.0.0.1";

  UdpSocket tx;
  ASSERT_TRUE(tx.open());
  uint8_t video[100] = {0x80, 96}, audio[50] = {0x80, 8};
  tx.sendTo(video, sizeof video, "127.0.0.1", a.localVideoPort);
  tx.sendTo(audio, sizeof audio, "127.0.0.1", b.localAudioPort);
  auto sr = senderReport(7, 70);
  tx.sendTo(sr.data(), sr.size(), "127.0.0.1", uint16_t(b.localVideoPort + 1));
  sr = senderReport(7, 71);
  tx.sendTo(sr.data(), sr.size(), "127.0.0.1", uint16_t(b.localAudioPort + 1));
  for (int i = 0; i < 50; ++i) {
    rig.receiver.pass();
    std::lock_guard g(rig.table.tableLock());
    if (a.videoQueue.size() == 1 && b.audioQueue.size() == 1 && b.senderReports.havePair) break;
    usleep(10000);
  }
  {
    std::lock_guard g(rig.table.tableLock());
    EXPECT_EQ(1u, a.videoQueue.size());
    EXPECT_EQ(kStateVideoReceiving, a.state & kStateVideoReceiving);
    EXPECT_EQ(1u, b.audioQueue.size());
    EXPECT_EQ(kStateAudioHeard, b.state & kStateAudioHeard);
    EXPECT_EQ(0, a.state & kStateAudioHeard) << "video alone opens nothing for the audio socket";
    EXPECT_TRUE(b.senderReports.havePair);
    EXPECT_FALSE(a.senderReports.haveSecond);
  }
  {
    std::lock_guard g(rig.table.tableLock());
    b.remoteVideoPort = ntohs(sa.sin_port);
  }
  rig.now += 12001;
  rig.receiver.pass();
  pollfd p{cam, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 2000));
  char buf[16];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ASSERT_EQ(3, recvfrom(cam, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl));
  EXPECT_EQ(0, memcmp(buf, "kzr", 3));
  EXPECT_EQ(b.localVideoPort, ntohs(from.sin_port));
  close(cam);

  // A call without a call handle takes no media.
  {
    std::lock_guard g(rig.table.tableLock());
    a.callHandle = 0;
  }
  tx.sendTo(video, sizeof video, "127.0.0.1", a.localVideoPort);
  for (int i = 0; i < 20; ++i) {
    rig.receiver.pass();
    usleep(5000);
  }
  std::lock_guard g(rig.table.tableLock());
  EXPECT_EQ(1u, a.videoQueue.size());
}

// A UDP socket of the test bound to one address of its loopback range (port chosen by the system).
struct Peer {
  int fd = -1;
  uint16_t port = 0;
  explicit Peer(const char* address) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address, &sa.sin_addr);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa)) << address;
    socklen_t sl = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    port = ntohs(sa.sin_port);
  }
  ~Peer() { close(fd); }
  void send(const std::vector<uint8_t>& d, uint16_t to) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(ssize_t(d.size()), sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  }
};

std::vector<uint8_t> rtpPacket(uint8_t pt, uint8_t tag) {
  std::vector<uint8_t> d(40, tag);
  d[0] = 0x80;
  d[1] = pt;
  return d;
}

// Strangers (another address, or the camera's address from a port other than the one latched
// first) put nothing into the queues, no sender report into the state, and do not hold off the
// silence notice; the camera's own datagrams do all three.
TEST(MediaReceiver, TakesDatagramsOnlyFromTheCallsPeer) {
  ReceiverRig rig;
  MediaSession& s = rig.add(0, 42);
  Peer camera("127.0.3.1"), cameraOtherPort("127.0.3.1"), stranger("127.0.3.2");
  {
    std::lock_guard g(rig.table.tableLock());
    s.setRemote(MediaKind::Video, "127.0.3.1", 0);
  }
  // Runs passes until the queues hold what is expected (the camera's datagram is sent last on
  // each socket, so everything before it has been read by then).
  auto settle = [&](size_t video, size_t audio) {
    for (int i = 0; i < 200; ++i) {
      rig.receiver.pass(10);
      std::lock_guard g(rig.table.tableLock());
      if (s.videoQueue.size() >= video && s.audioQueue.size() >= audio) return;
    }
  };
  for (int i = 0; i < 3; ++i) {
    stranger.send(rtpPacket(96, 0xEE), s.localVideoPort);
    stranger.send(rtpPacket(8, 0xEE), s.localAudioPort);
    stranger.send(senderReport(9, 90), uint16_t(s.localVideoPort + 1));
  }
  camera.send(rtpPacket(96, 0x11), s.localVideoPort);
  camera.send(rtpPacket(8, 0x11), s.localAudioPort);
  settle(1, 1);
  cameraOtherPort.send(rtpPacket(96, 0xEE), s.localVideoPort);
  stranger.send(rtpPacket(96, 0xEE), s.localVideoPort);
  camera.send(rtpPacket(96, 0x12), s.localVideoPort);
  settle(2, 1);
  {
    std::lock_guard g(rig.table.tableLock());
    ASSERT_EQ(2u, s.videoQueue.size());
    ASSERT_EQ(1u, s.audioQueue.size());
    EXPECT_FALSE(s.senderReports.haveSecond);
    uint8_t out[kMaxDatagram];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(40u, s.videoQueue.pop(out, sizeof out));
      EXPECT_EQ(0x11 + i, out[20]);
    }
    ASSERT_EQ(40u, s.audioQueue.pop(out, sizeof out));
    EXPECT_EQ(0x11, out[20]);
  }
  // Only the stranger sends video after the camera's last datagram: 30 s after that one the
  // view gets its silence notice all the same.
  rig.now += 29000;
  stranger.send(rtpPacket(96, 0xEE), s.localVideoPort);
  rig.receiver.pass();
  EXPECT_TRUE(rig.silences.empty());
  rig.now += 1001;
  rig.receiver.pass();
  EXPECT_EQ(std::vector<uintptr_t>{42}, rig.silences);
  std::lock_guard g(rig.table.tableLock());
  EXPECT_EQ(0u, s.videoQueue.size());
}

// A call relayed by the local tunnel takes its datagrams from the relay's socket only, even
// those from the camera's own address.
TEST(MediaSession, RelayedCallAcceptsTheRelayOnly) {
  MediaSession s;
  s.mediaAddress = "127.0.3.1";
  auto from = [](const char* address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
  };
  EXPECT_FALSE(s.acceptsSource(MediaSocket::VideoRtp, from("127.0.3.9", 5000)));
  EXPECT_TRUE(s.acceptsSource(MediaSocket::VideoRtp, from("127.0.3.1", 5000)));
  EXPECT_FALSE(s.acceptsSource(MediaSocket::VideoRtp, from("127.0.3.1", 5002)));
  EXPECT_TRUE(s.acceptsSource(MediaSocket::AudioRtp, from("127.0.3.1", 5002)));  // each socket latches its own
  s.relayThrough("127.0.3.5", 4100);
  EXPECT_FALSE(s.acceptsSource(MediaSocket::VideoRtp, from("127.0.3.1", 5000)));
  EXPECT_FALSE(s.acceptsSource(MediaSocket::VideoRtp, from("127.0.3.5", 4101)));
  EXPECT_TRUE(s.acceptsSource(MediaSocket::VideoRtp, from("127.0.3.5", 4100)));
  // A new call's address latches afresh; without an address nothing is taken.
  s.relayThrough("", 0);
  s.mediaAddress = "127.0.3.1";
  EXPECT_TRUE(s.acceptsSource(MediaSocket::VideoRtp, from("127.0.3.1", 5004)));
  s.mediaAddress.clear();
  EXPECT_FALSE(s.acceptsSource(MediaSocket::VideoRtp, from("127.0.3.1", 5004)));
}

// No other socket can bind a call's ports beside it, even one that asks for address reuse: a
// local program could otherwise take the camera's stream or lock the accepted source.
TEST(MediaSession, NoOtherSocketCanBindTheCallsPorts) {
  PortAllocator ports(udpPortInUse, 39750);
  MediaSession s;
  ASSERT_EQ(1, s.openSockets(0, "127.0.3.1", ports));
  const uint16_t taken[] = {s.localVideoPort, s.localAudioPort, uint16_t(s.localVideoPort + 1),
                            uint16_t(s.localAudioPort + 1)};
  for (uint16_t port : taken) {
    UdpSocket thief;
    ASSERT_TRUE(thief.open());
    ASSERT_TRUE(thief.setOption(SOL_SOCKET, SO_REUSEADDR, 1));
    EXPECT_FALSE(thief.bindTo("127.0.3.1", port)) << port;
    UdpSocket anyThief;
    ASSERT_TRUE(anyThief.open());
    ASSERT_TRUE(anyThief.setOption(SOL_SOCKET, SO_REUSEADDR, 1));
    EXPECT_FALSE(anyThief.bindAny(port)) << port;
  }
}

// The camera's negotiated port is taken whatever came first from another port of its address;
// another port is latched only when the negotiated one stays silent, and sending follows the
// latched source (symmetric RTP).
TEST(MediaSession, PrefersTheNegotiatedPortAndLatchesAnotherOnlyAfterSilence) {
  auto from = [](const char* address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
  };
  MediaSession s;
  s.setRemote(MediaKind::Video, "127.0.3.1", 5000);
  s.setRemote(MediaKind::Audio, "127.0.3.1", 5010);
  // A stranger on the camera's address speaks first: it does not lock the stream.
  EXPECT_FALSE(s.acceptsSource(MediaSocket::VideoRtp, from("127.0.3.1", 6000), 100));
  EXPECT_TRUE(s.acceptsSource(MediaSocket::VideoRtp, from("127.0.3.1", 5000), 110));
  EXPECT_FALSE(s.acceptsSource(MediaSocket::VideoRtp, from("127.0.3.1", 6000), 5000));
  EXPECT_TRUE(s.acceptsSource(MediaSocket::VideoRtcp, from("127.0.3.1", 5001), 120));
  EXPECT_FALSE(s.acceptsSource(MediaSocket::VideoRtcp, from("127.0.3.1", 5000), 130));
  // The audio port stays silent: the NAT's port is taken once the grace time is over.
  const uint32_t grace = MediaSession::kNegotiatedPortGraceMs;
  EXPECT_FALSE(s.acceptsSource(MediaSocket::AudioRtp, from("127.0.3.1", 40000), 1000));
  EXPECT_FALSE(s.acceptsSource(MediaSocket::AudioRtp, from("127.0.3.1", 40000), 1000 + grace - 1));
  std::string address;
  uint16_t port = 0;
  ASSERT_TRUE(s.destination(MediaSocket::AudioRtp, &address, &port));
  EXPECT_EQ("127.0.3.1", address);
  EXPECT_EQ(5010, port);
  EXPECT_TRUE(s.acceptsSource(MediaSocket::AudioRtp, from("127.0.3.1", 40000), 1000 + grace));
  EXPECT_FALSE(s.acceptsSource(MediaSocket::AudioRtp, from("127.0.3.1", 5010), 1000 + grace + 1));
  ASSERT_TRUE(s.destination(MediaSocket::AudioRtp, &address, &port));
  EXPECT_EQ(40000, port);
  // A camera called at its NAT's address sends from there: talk-back follows it.
  MediaSession nat;
  nat.setRemote(MediaKind::Audio, "10.99.1.10", 7000);
  nat.setSignalAddress("127.0.3.7");
  EXPECT_TRUE(nat.acceptsSource(MediaSocket::AudioRtp, from("127.0.3.7", 7000), 10));
  ASSERT_TRUE(nat.destination(MediaSocket::AudioRtp, &address, &port));
  EXPECT_EQ("127.0.3.7", address);
  EXPECT_EQ(7000, port);
}

TEST(MediaSession, BindsToTheChosenInterface) {
  PortAllocator ports(udpPortInUse, 39850);
  MediaSession s;
  ASSERT_EQ(1, s.openSockets(0, "127.0.3.1", ports));
  for (const UdpSocket* sock : {&s.videoRtp, &s.audioRtp, &s.videoRtcp, &s.audioRtcp}) {
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    getsockname(sock->fd(), reinterpret_cast<sockaddr*>(&sa), &sl);
    EXPECT_EQ(htonl(0x7F000301), sa.sin_addr.s_addr);
  }
  MediaSession bad;
  EXPECT_EQ(0, bad.openSockets(0, "not-an-address", ports));
}

// The running receive thread sleeps without any call; a call opened afterwards is served at
// once, and its decode thread's signal is rung for the datagram.
TEST(MediaReceiver, ServesSocketsOpenedWhileItSleeps) {
  MediaTable table;
  MediaReceiver receiver(table);
  receiver.start();
  PortAllocator ports(udpPortInUse, 39950);
  Peer camera("127.0.3.1");
  const uint64_t seen = table.arrivals().count(2);
  uint16_t port;
  {
    std::lock_guard g(table.tableLock());
    MediaSession& s = table.use(2);
    s.callHandle = 5;
    s.mediaAddress = "127.0.3.1";
    ASSERT_EQ(1, s.openSockets(monotonicMs(), ports));
    port = s.localVideoPort;
  }
  camera.send(rtpPacket(96, 1), port);
  ASSERT_TRUE(table.arrivals().waitChange(2, seen, std::chrono::seconds(10)));
  std::lock_guard g(table.tableLock());
  EXPECT_EQ(1u, table.session(2)->videoQueue.size());
}

TEST(MediaSession, APortTakenAfterTheAllocatorLookedMovesTheCallToTheNextPair) {
  int blocker = test::bindLoopback(0);
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &sl);
  const uint16_t taken = ntohs(sa.sin_port);
  // The allocator believes every port is free (as when another program binds one between its
  // look and our bind): the first pair's audio RTCP port is the taken one.
  PortAllocator ports([](uint16_t) { return false; }, uint16_t(taken - 1));
  MediaSession s;
  ASSERT_EQ(1, s.openSockets(0, ports));
  EXPECT_GE(s.localAudioPort, uint16_t(taken + 3));
  EXPECT_TRUE(s.videoRtp.valid() && s.audioRtp.valid() && s.videoRtcp.valid() && s.audioRtcp.valid());
  for (uint16_t p : {s.localAudioPort, s.localVideoPort}) {
    EXPECT_NE(p, taken);
    EXPECT_NE(p + 1, int(taken));
  }
  s.stop();
  EXPECT_FALSE(s.videoRtp.valid());
  close(blocker);
}

TEST(MediaSession, OpenGivesUpWhenTheBindFailsForAnotherReason) {
  // An address that is not this machine's: no retry with other ports, and no socket left open.
  PortAllocator ports([](uint16_t) { return false; }, 41750);
  MediaSession s;
  EXPECT_EQ(0, s.openSockets(0, "192.0.2.1", ports));
  EXPECT_FALSE(s.videoRtp.valid() || s.audioRtp.valid() || s.videoRtcp.valid() || s.audioRtcp.valid());
  EXPECT_EQ(ports.next(), 41754);  // one pair taken from the allocator, not eight
}

}  // namespace
}  // namespace orv::media
