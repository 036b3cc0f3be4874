// The stack frame and the transports: API rules, queue limits, raw data, probes, tunnel
// datagrams and TCP framing.
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/log.h"
#include "sip_fixture.h"
#include "trans/transport_p.h"

using namespace siptest;

using FrameTest = StackTest;

TEST_F(FrameTest, SettersRefuseAStartedInstanceAndRegisterNeedsFiveSeconds) {
  EXPECT_EQ(SipInstanceSetLocalPort(inst, 5099), -11);
  EXPECT_EQ(SipInstanceSetTransProt(inst, 1), -11);
  EXPECT_EQ(SipInstanceSetRegister(inst, "127.0.0.1", 5060, 4), -7);
  EXPECT_EQ(SipInstanceSetRegister(inst, "127.0.0.1", 5060, 5), 0);
  EXPECT_EQ(SipInstanceSetLocalPort(0xFFFF, 5099), -11);  // unknown handle
  SipHandle other = 0;
  ASSERT_EQ(SipInstConstruct(&other, nullptr, &callback), 0);
  EXPECT_EQ(SipInstanceSetTransProt(other, 2), -7);
}

TEST_F(FrameTest, SecondInstanceOnTheSameAddressDoesNotStart) {
  SipHandle second = 0;
  ASSERT_EQ(SipInstConstruct(&second, nullptr, &callback), 0);
  SipInstanceSetLocalIP(second, "127.0.0.1", 2);
  SipInstanceSetLocalPort(second, sipPort);
  SipInstanceStart(second);
  tick();
  // It stayed unstarted (its setters still work) and the first still answers.
  EXPECT_EQ(SipInstanceSetLocalPort(second, freePort()), 0);
  auto out = exchange(request("OPTIONS", "opt1", 1));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 200 OK");
}

TEST_F(FrameTest, FullQueueRefusesTheFiftyFirstCommand) {
  int ok = 0, refused = 0;
  for (int i = 0; i < 51; ++i) {
    int rc = SipInstanceSetUnregister(inst);
    ok += rc == 0;
    refused += rc == -6;
  }
  EXPECT_EQ(ok, 50);
  EXPECT_EQ(refused, 1);
  // One command per tick.
  ticks(50);
  EXPECT_EQ(SipInstanceSetUnregister(inst), 0);
}

TEST_F(FrameTest, DatagramsStartingWithZeroOrOneGoToTheRawHandler) {
  std::string stun("\x00\x01\x00\x00rest", 8);
  auto out = exchange(stun);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(rawSeen.size(), 1u);
  EXPECT_EQ(rawSeen[0], stun);
  exchange(std::string("\x01garbage", 8));
  EXPECT_EQ(rawSeen.size(), 2u);
}

// Anyone can send malformed requests, as many as they like: the console shows a few of the
// warnings they cause, not one line each.
TEST_F(FrameTest, BurstOfMalformedRequestsShowsAFewConsoleLines) {
  orv::LogConfig cfg;  // the client's console: warnings and errors
  cfg.consoleDebug = false;
  ASSERT_EQ(orv::logConfigure(cfg), 0);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 200; ++i)
    peer.sendTo(sipPort, "OPTIONS sip:1000@127.0.0.1 SIP/2.0\r\nCall-ID: bad" + std::to_string(i) + "\r\n\r\n");
  size_t answered = 0;
  for (int i = 0; i < 100 && answered < 200; ++i) {
    tick();
    answered += peer.drain(5).size();
  }
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answered, 200u) << "each one answered";
  orv::logConfigure(orv::LogConfig{});
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_GE(lines, 1u) << "the fault is still told";
  EXPECT_LE(lines, 2 * cfg.consoleBurst) << out;
}

TEST_F(FrameTest, ProbeIsAnsweredWithTwelveBytesAndFiveBytesAreNot) {
  auto out = exchange(std::string("\xEF\xCD\xDC\xFE", 4));
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 12u);
  std::string ip;
  uint16_t port = 0;
  ASSERT_TRUE(TransParseProbeReply(reinterpret_cast<const uint8_t*>(out[0].data()), 12, &ip, &port));
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, peer.port);
  // Word 1 is the address bytes in network order read as a little-endian word, xor the marker.
  const auto* b = reinterpret_cast<const uint8_t*>(out[0].data());
  EXPECT_EQ(b[4] ^ 0xEF, 127);
  EXPECT_EQ(b[7] ^ 0xFE, 1);
  EXPECT_TRUE(exchange(std::string("\xEF\xCD\xDC\xFE\x00", 5)).empty());
  EXPECT_TRUE(rawSeen.empty());
}

TEST_F(FrameTest, TunnelRelayedDatagramIsUnwrappedAndZeroConnectionIsNot) {
  static std::string pushed;
  SipTunnelHooks hooks;
  hooks.address = [](uint32_t tunnel, std::string* ip) {
    *ip = tunnel == 7 ? "127.0.0.1" : "";
    return tunnel == 7;
  };
  hooks.push = [](uint32_t tunnel, uint16_t, uint16_t, const char* t, size_t n) {
    if (tunnel == 7) pushed.assign(t, n);
    return static_cast<int>(n);
  };
  SipTransSetTunnelHooks(hooks);
  SipProtocolSetTunnelRelay(0x7F000001, peer.port);
  auto wrap = [&](uint32_t conn, const std::string& sip) {
    std::string d("Forz", 4);
    uint32_t handle = htonl(7);  // the header's fields are in network byte order
    uint16_t camPort = htons(5060);
    d.append(reinterpret_cast<const char*>(&conn), 4);
    d.append(reinterpret_cast<const char*>(&handle), 4);
    d.append(reinterpret_cast<const char*>(&camPort), 2);
    d.append(2, '\0');
    return d + sip;
  };
  auto out = exchange(wrap(1, request("OPTIONS", "tun1", 1)));
  EXPECT_TRUE(out.empty());  // the answer went back through the tunnel
  EXPECT_EQ(startLine(pushed), "SIP/2.0 200 OK");
  pushed.clear();
  // A zero connection id is an ordinary datagram: not SIP at its start, so the parser drops it.
  out = exchange(wrap(0, request("OPTIONS", "tun2", 1)));
  EXPECT_TRUE(pushed.empty());
  SipTransSetTunnelHooks(SipTunnelHooks{});
  SipProtocolSetTunnelRelay(0, 0);
}

TEST_F(FrameTest, TcpFramingDeliversBothMessagesAndBuffersAHalfOne) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(sipPort);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  tick();  // accept
  auto tcpify = [](std::string m) {
    size_t p = m.find("SIP/2.0/UDP");
    m.replace(p, 11, "SIP/2.0/TCP");
    return m;
  };
  std::string m1 = tcpify(request("MESSAGE", "tcp1", 1, "", "one"));
  std::string m2 = tcpify(request("MESSAGE", "tcp2", 1, "", "two"));
  std::string m3 = tcpify(request("MESSAGE", "tcp3", 1, "", "three"));
  std::string both = m1 + m2 + m3.substr(0, 40);
  ASSERT_EQ(::send(s, both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
  usleep(5000);
  tick();
  ASSERT_EQ(count(SIP_CBKMSG_SIP_MESSAGE), 2);
  std::string rest = m3.substr(40);
  ::send(s, rest.data(), rest.size(), 0);
  usleep(5000);
  tick();
  ASSERT_EQ(count(SIP_CBKMSG_SIP_MESSAGE), 3);
  EXPECT_EQ(events.back().text, "three");
  // The answers come back on the same connection.
  char buf[8192];
  usleep(5000);
  ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  std::string got(buf, static_cast<size_t>(n));
  EXPECT_EQ(got.find("SIP/2.0 200 OK"), 0u);
  ::close(s);
}

TEST(TransportTest, GracefulCloseStillDeliversForThirtyTwoSeconds) {
  struct Sink : TransportSink {
    std::string got;
    std::unique_ptr<Transport> conn;
    size_t onTransportData(Transport&, const TransInfo&, const char* d, size_t n) override {
      got.append(d, n);
      return n;
    }
    void onNewConnection(std::unique_ptr<Transport> t) override { conn = std::move(t); }
  } sink;
  g_now = 5000;
  SipSetClock(&virtualNow);
  std::unique_ptr<Transport> listener;
  uint16_t port = freePort();
  ASSERT_EQ(TransportCreate(&listener, TRANS_LISTENER, &sink, "127.0.0.1", port, 2), 0);
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  usleep(2000);
  TransportTask(*listener);
  ASSERT_TRUE(sink.conn);
  ASSERT_EQ(TransportTcpClose(*sink.conn), 0);
  EXPECT_EQ(TransportTcpClose(*listener), -7);
  g_now += 31000;
  ::send(s, "late", 4, 0);
  usleep(2000);
  EXPECT_EQ(TransportTask(*sink.conn), 0);
  EXPECT_EQ(sink.got, "late");
  g_now += 1100;
  EXPECT_EQ(TransportTask(*sink.conn), 1);  // closed after 32 s
  ::close(s);
  SipSetClock(nullptr);
}

// The worker sleeps until its earliest timer: a stack with nothing to time does not wake at all,
// and a MESSAGE to a silent peer leaves again 0.5 s and 1.5 s after the first time, never early,
// without the worker waking on a beat in between.
TEST(WorkerTest, WakesAtTheEarliestTimerAndNeverWhenIdle) {
  using namespace std::chrono;
  ASSERT_EQ(SipProtocolInit(), 0);
  ASSERT_EQ(SipProtocolStart(), 0);
  struct Stop {
    ~Stop() {
      SipProtocolTerminate();
      SipProtocolJoin();
    }
  } stop;
  const uint64_t atStart = SipWorkerPassCount();
  SipHandle inst = 0;
  ASSERT_EQ(SipInstConstruct(&inst, nullptr, [](SipHandle, SipHandle, void*, int, void*) { return 0; }), 0);
  const uint16_t port = freePort();
  SipInstanceSetLocalIP(inst, "127.0.0.1", 2);
  SipInstanceSetLocalPort(inst, port);
  ASSERT_EQ(SipInstanceStart(inst), 0);
  // The start command's pass and a look at the timers a step (100 ms) later: settled once the
  // count stands for three steps.
  const auto settle = steady_clock::now() + seconds(5);
  uint64_t idle = SipWorkerPassCount();
  for (;;) {
    std::this_thread::sleep_for(milliseconds(300));
    const uint64_t now = SipWorkerPassCount();
    if ((now == idle && now >= atStart + 2) || steady_clock::now() > settle) break;
    idle = now;
  }
  ASSERT_GE(idle, atStart + 2);
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(SipWorkerPassCount(), idle) << "an idle worker woke";

  UdpPeer peer;
  const uint64_t beforeSend = SipWorkerPassCount();
  SipHandle call = 0;
  ASSERT_EQ(SipCallPlaceIM(inst, &call, "1000", "127.0.0.1", peer.port, "hello", "text/plain"), 0);
  // Arrival times as the kernel stamped them, so that a late test thread does not count.
  std::vector<int64_t> arrivalsUs;
  const auto end = steady_clock::now() + milliseconds(2000);
  while (arrivalsUs.size() < 3 && steady_clock::now() < end) {
    pollfd p{peer.fd, POLLIN, 0};
    const int left = static_cast<int>(duration_cast<milliseconds>(end - steady_clock::now()).count());
    if (::poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
    char buf[65536];
    timeval stamp{};
    if (::recv(peer.fd, buf, sizeof buf, 0) > 0 && ::ioctl(peer.fd, SIOCGSTAMP, &stamp) == 0)
      arrivalsUs.push_back(int64_t(stamp.tv_sec) * 1000000 + stamp.tv_usec);
  }
  const uint64_t passes = SipWorkerPassCount() - beforeSend;
  ASSERT_EQ(arrivalsUs.size(), 3u);
  const auto after = [&](size_t i) { return (arrivalsUs[i] - arrivalsUs[0]) / 1000; };
  // The resends are due 0.5 s and 1.5 s after the request was made, which is a little before
  // the first send (the first message a process encodes takes longer): between them a second,
  // never less, and late by no more than a loaded machine's scheduling delay.
  EXPECT_GE(after(1), 500 - 100);
  EXPECT_LT(after(1), 500 + 250);
  EXPECT_GE(after(2) - after(1), 1000 - 2);
  EXPECT_LT(after(2) - after(1), 1000 + 250);
  // The command, a look a step later, the two resends: a 100 ms beat would have made 15 or more.
  EXPECT_LE(passes, 6u);
}

TEST(WorkerTest, TheWorkerThreadServesAndEndsOnTermination) {
  ASSERT_EQ(SipProtocolInit(), 0);
  EXPECT_EQ(SipProtocolInit(), -11);
  ASSERT_EQ(SipProtocolStart(), 0);
  SipHandle inst = 0;
  ASSERT_EQ(SipInstConstruct(&inst, nullptr, [](SipHandle, SipHandle, void*, int, void*) { return 0; }), 0);
  uint16_t port = freePort();
  SipInstanceSetLocalIP(inst, "127.0.0.1", 2);
  SipInstanceSetLocalPort(inst, port);
  SipInstanceStart(inst);
  UdpPeer peer;
  std::string opt = "OPTIONS sip:1000@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port) +
                    ";branch=z9hG4bKw1\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:1000@127.0.0.1>\r\n"
                    "Call-ID: w1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::string> out;
  for (int i = 0; i < 20 && out.empty(); ++i) {  // the instance starts on one of the next ticks
    peer.sendTo(port, opt);
    out = peer.drain(150);
  }
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(startLine(out[0]), "SIP/2.0 200 OK");
  // Requests handed over just before the termination still leave (a shutdown's BYEs and
  // un-SUBSCRIBEs), although the worker takes one command a tick while it runs.
  for (const char* text : {"one", "two", "three"}) {
    SipHandle call = 0;
    ASSERT_EQ(SipCallPlaceIM(inst, &call, "1000", "127.0.0.1", peer.port, text, "text/plain"), 0);
  }
  ASSERT_EQ(SipProtocolTerminate(), 0);
  SipProtocolJoin();
  std::vector<std::string> sent;
  for (const auto& m : peer.drain(300))
    if (startLine(m).rfind("MESSAGE ", 0) == 0) sent.push_back(m.substr(m.find("\r\n\r\n") + 4));
  EXPECT_EQ(sent, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(SipInstanceStart(inst), -11);  // the instance is gone
  EXPECT_EQ(SipProtocolInit(), 0);         // and the stack can start again
  SipProtocolStart();
  SipProtocolTerminate();
  SipProtocolJoin();
}
