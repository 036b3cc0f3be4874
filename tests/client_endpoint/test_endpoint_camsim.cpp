// The endpoint against simulated cameras on loopback: call, DTMF login, video decoded in the
// view's channel, commands and replies, event subscription, and texts from strangers.
#include <QJsonArray>
#include <atomic>
#include <cstdio>

#include "camsim_fixture.h"
#include "client/camera/command/camera_command.h"
#include "client/camera/media_glue/stack_media.h"
#include "media/audio_device.h"
#include "media/picture_handoff.h"
#include "media/talkback.h"
#include "media/video_channel.h"
#include "recording/avi_format.h"
#include "recording/avi_writer.h"
#include "tests/sip/peers/slow_dns.h"

using namespace orv;
using eptest::waitFor;

namespace {

constexpr const char* kClientIp = "127.0.0.60";

class EndpointCamsim : public eptest::EndpointFixture {
 protected:
  EndpointCamsim() : EndpointFixture(kClientIp) {}

  // Adds a camera reached directly (peer-to-peer mode); returns its index.
  int addCamera(const eptest::Camera& cam, const std::string& phone, const std::string& password) {
    client::CameraBookFields f;
    f.name = "cam" + phone;
    f.phone = phone;
    f.ip = cam.ip();
    f.password = password;
    f.port = 5060;
    f.mode = client::kModePeerToPeer;
    return addEntry(f);
  }

  // Sends a command once the previous one got its response.
  void send(int index, const std::string& text) {
    ASSERT_TRUE(waitFor([&] { return !ep->sessions().at(index)->commandPending(); }, 10000));
    ASSERT_EQ(ep->sendCommand(index, text), 0) << text;
  }
};

TEST_F(EndpointCamsim, CallLoginVideoAndCommands) {
  eptest::Camera cam("127.0.0.61", "1061", "1234", "7250");
  ASSERT_TRUE(cam.ready());
  const int index = addCamera(cam, "1061", "12ab34");  // lower-case letters send nothing

  const int call = ep->placeCall(index);
  ASSERT_GT(call, 0);
  ASSERT_TRUE(waitFor([&] { return connected(index); }, 15000));
  // The application hears of it on the SIP worker just after the session turned live.
  ASSERT_TRUE(waitFor([&] { return sink.count(sink.connected) != 0; }, 10000));
  EXPECT_EQ(sink.count(sink.connected), 1u);

  // The book's "12ab34" goes out as "1234#": the camera reports a successful login.
  ASSERT_TRUE(waitFor([&] { return cam.state()["login"].toObject()["result"].toString() != "none"; }, 10000));
  EXPECT_EQ(cam.state()["login"].toObject()["result"].toString().toStdString(), "ok");
  EXPECT_GE(ep->dtmfPacketsSent(), 5u * 8u) << "eight packets for each of 1, 2, 3, 4 and #";

  // Video reaches the session and the view's channel decodes pictures.
  ASSERT_NO_FATAL_FAILURE(expectVideoDecodes(index, media::PictureSize{352, 288}));

  // A query gets its reply, parsed by the reply reader.
  send(index, "QD7210.Query.INFO");
  ASSERT_TRUE(waitFor([&] { return replies->first(camera::ReplyKind::Info).has_value(); }, 10000));
  auto info = camera::parseInfoReply(*replies->first(camera::ReplyKind::Info));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->model, "7250");

  // A Set changes the camera's state file.
  send(index, camera::cmdSetColor(11, 22, 33, 44, 1, 2, 1, 1));
  ASSERT_TRUE(waitFor([&] { return cam.state()["color"].toObject()["brightness"].toInt() == 11; }, 10000));
  EXPECT_EQ(cam.state()["color"].toObject()["hue"].toInt(), 44);

  // One command at a time: a second one while the first awaits its response is dropped.
  ASSERT_TRUE(waitFor([&] { return !ep->sessions().at(index)->commandPending(); }, 10000));
  cam.control(R"({"cmd": "behave", "command_response": "never"})");
  EXPECT_EQ(ep->sendCommand(index, "QD7210.Set.DO"), 0);
  EXPECT_EQ(ep->sendCommand(index, "QD7210.Set.DO"), 1);

  EXPECT_EQ(ep->endCall(index), 1);
  EXPECT_FALSE(ep->sessions().at(index)->commandPending()) << "ending the call clears the pending flag";
  EXPECT_EQ(ep->sessions().at(index)->call(), 0);
  EXPECT_EQ(ep->endCall(index), -1);
}

// The session holds its call: ending it hangs it up once (the camera hears one BYE); a call the
// camera ended is not hung up again.
TEST_F(EndpointCamsim, TheSessionHangsUpItsCallOnceAndNotACallTheCameraEnded) {
  eptest::Camera cam("127.0.0.78", "1078", "1234", "7250");
  ASSERT_TRUE(cam.ready());
  const int index = addCamera(cam, "1078", "1234");
  auto byesFromClient = [&] {
    int n = 0;
    for (const auto& e : cam.control(R"({"cmd": "events"})")["events"].toArray())
      if (e.toObject()["kind"].toString() == "call" && e.toObject()["why"].toString() == "BYE from the client") ++n;
    return n;
  };

  ASSERT_GT(ep->placeCall(index), 0);
  ASSERT_TRUE(waitFor([&] { return connected(index) && cam.state()["users_connected"].toInt() == 1; }, 15000));
  EXPECT_EQ(ep->endCall(index), 1);
  ASSERT_TRUE(waitFor([&] { return cam.state()["users_connected"].toInt() == 0; }, 10000));
  EXPECT_EQ(byesFromClient(), 1);
  EXPECT_EQ(ep->endCall(index), -1);
  EXPECT_EQ(ep->callsHungUp(), 1u);

  {
    std::lock_guard g(mediaTable.tableLock());
    ASSERT_EQ(mediaTable.use(index).openSockets(media::monotonicMs()), 1);
  }
  const int second = ep->placeCall(index);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(waitFor([&] { return connected(index) && cam.state()["users_connected"].toInt() == 1; }, 15000));
  cam.control(R"({"cmd": "hangup"})");
  ASSERT_TRUE(waitFor([&] { return ep->sessions().at(index)->call() == 0; }, 10000));
  EXPECT_EQ(ep->endCall(index), -1);
  EXPECT_EQ(ep->callsHungUp(), 1u) << "the camera's BYE ended it";
  EXPECT_EQ(byesFromClient(), 1);
}

TEST_F(EndpointCamsim, SubscriptionReportsAttentionAndTalkOwner) {
  eptest::Camera cam("127.0.0.62", "1062", "1234", "7230");
  ASSERT_TRUE(cam.ready());
  const int index = addCamera(cam, "1062", "1234");
  ASSERT_EQ(ep->subscribe(index), 0);
  ASSERT_TRUE(waitFor([&] { return (ep->sessionStatus(index) & client::kStatusReachable) != 0; }, 10000));
  ASSERT_EQ(cam.control(R"({"cmd": "subscriptions"})")["subscriptions"].toArray().size(), 1);

  cam.control(R"({"cmd": "event", "kind": "attention_on"})");
  ASSERT_TRUE(waitFor([&] { return sink.count(sink.attentions) == 1; }, 10000));
  EXPECT_EQ(sink.attentions[0], index);
  ASSERT_EQ(sink.count(sink.connectRequests), 1u) << "a camera without a session gets its call placed";
  EXPECT_EQ(sink.connectRequests[0], index);

  // The subscription is renewed before its 20 s run out, and stands on both sides after that.
  auto renewals = [&] {
    const auto subs = cam.control(R"({"cmd": "subscriptions"})")["subscriptions"].toArray();
    return subs.size() == 1 ? subs[0].toObject()["renewals"].toInt() : -1;
  };
  ASSERT_TRUE(waitFor([&] { return renewals() != 0; }, 25000));
  EXPECT_EQ(renewals(), 1) << "the camera still holds the subscription, renewed once";
  EXPECT_NE(ep->sessionStatus(index) & client::kStatusReachable, 0u);

  ep->releaseGroup();
  EXPECT_EQ(ep->sessionStatus(index) & client::kStatusReachable, 0u);
  EXPECT_TRUE(waitFor([&] { return cam.control(R"({"cmd": "subscriptions"})")["subscriptions"].toArray().empty(); },
                      10000))
      << "leaving the group unsubscribes";
}

namespace {
// A MESSAGE outside any dialog from fromIp:fromPort (0: an ephemeral port) with `user` as its From
// user, to the client's SIP port; returns the status line of the answer ("" when none came back
// to this socket: a port shared with the camera simulator may hand the answer to the simulator).
std::string sendStrayMessage(const std::string& fromIp, uint16_t fromPort, const std::string& user,
                             uint16_t clientPort, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // the simulator's port too
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(fromPort);
  inet_pton(AF_INET, fromIp.c_str(), &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  const std::string port = std::to_string(ntohs(a.sin_port));
  std::string m = "MESSAGE sip:9000@" + std::string(kClientIp) + " SIP/2.0\r\n";
  m += "Via: SIP/2.0/UDP " + fromIp + ":" + port + ";branch=z9hG4bKstray" + port + user + "\r\n";
  m += "From: <sip:" + user + "@" + fromIp + ">;tag=s1\r\nTo: <sip:9000@" + std::string(kClientIp) + ">\r\n";
  m += "Call-ID: stray" + port + user + "@" + fromIp + "\r\nCSeq: 1 MESSAGE\r\nMax-Forwards: 70\r\n";
  m += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(clientPort);
  inet_pton(AF_INET, kClientIp, &to.sin_addr);
  // Retransmitted like any UDP request (every 500 ms for up to 5 s): another test on the machine
  // may make the stack's start slow, so it may not be bound yet.
  timeval tv{0, 500000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  ssize_t n = -1;
  for (int i = 0; i < 10 && n <= 0; ++i) {
    ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    n = ::recv(fd, buf, sizeof buf, 0);
  }
  ::close(fd);
  std::string r = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  return r.substr(0, r.find("\r\n"));
}
}  // namespace

// A camera's texts come in its call (matched by Call-ID and tags) or, while it has no call, from
// its own SIP port with its phone number as the From user. A text that only comes from the
// camera's address is somebody else's.
TEST_F(EndpointCamsim, TextsCountOnlyInTheCameraDialogOrFromItsSipPort) {
  client::CameraBookFields f;
  f.phone = "1063";
  f.ip = "127.0.0.63";
  f.port = 5060;
  table.add(f);
  // The stack binds its port on its first tick.
  ASSERT_TRUE(waitFor([&] { return eptest::udpBound(kClientIp, sipPort); }, 5000));

  struct Stray {
    const char* what;
    const char* ip;
    uint16_t port;
    const char* user;
  };
  const Stray ignored[] = {
      {"another address", "127.0.0.64", 5060, "1063"},
      {"the camera's address, another port", "127.0.0.63", 0, "1063"},
      {"the camera's SIP port, another user", "127.0.0.63", 5060, "stranger"},
  };
  uint32_t expectIgnored = 0;
  for (const Stray& s : ignored) {
    EXPECT_EQ(sendStrayMessage(s.ip, s.port, s.user, sipPort, "QD7210.MDEVENT"), "SIP/2.0 200 OK") << s.what;
    EXPECT_EQ(ep->textsIgnored(), ++expectIgnored) << s.what;
  }
  EXPECT_EQ(replies->count(), 0u);

  // The camera itself, with no call up: its motion event reaches its session.
  EXPECT_EQ(sendStrayMessage("127.0.0.63", 5060, "1063", sipPort, "QD7210.MDEVENT"), "SIP/2.0 200 OK");
  ASSERT_TRUE(waitFor([&] { return replies->first(camera::ReplyKind::MotionEvent).has_value(); }, 2000));
  EXPECT_EQ(ep->textsIgnored(), expectIgnored);

  // A camera in a call: its texts in the call count; the same text outside the call, even from
  // its SIP port with its phone number, does not.
  eptest::Camera cam("127.0.0.65", "1065", "1234", "7230");
  ASSERT_TRUE(cam.ready());
  const int index = addCamera(cam, "1065", "1234");
  ASSERT_GT(ep->placeCall(index), 0);
  ASSERT_TRUE(waitFor([&] { return connected(index); }, 15000));
  EXPECT_EQ(ep->sessions().at(index)->address().host, "127.0.0.65") << "the session keeps where it called";
  EXPECT_EQ(ep->sessions().at(index)->address().phone, "1065");
  const size_t before = replies->count();
  sendStrayMessage("127.0.0.65", 5060, "1065", sipPort, "QD7210.Reply.Q.color(1,2,3,4,5,6,7,8,9)");
  EXPECT_TRUE(waitFor([&] { return ep->textsIgnored() == expectIgnored + 1; }, 6000)) << "a forged reply is dropped";
  EXPECT_EQ(replies->count(), before);
  cam.control(R"({"cmd": "event", "kind": "md"})");
  EXPECT_TRUE(waitFor([&] { return replies->count() == before + 1; }, 5000)) << "the camera's own text counts";
  EXPECT_EQ(ep->textsIgnored(), expectIgnored + 1);
  std::lock_guard<std::mutex> g(replies->mu);
  EXPECT_EQ(replies->replies.back().first, index);
  EXPECT_EQ(replies->replies.back().second.kind, camera::ReplyKind::MotionEvent);
}

// A book entry that names its camera: the window subscribes to it holding the table's lock and
// asks for its call, and neither waits for the name server; the table's lock stays free for the
// SIP worker's callbacks while the name is looked up (off the window, outside the lock), and the
// call fails once the lookup runs out. Runs in a namespace whose name server never answers.
TEST_F(EndpointCamsim, ANamedCameraIsLookedUpOffTheWindowAndOutsideTheTableLock) {
  if (!slowdns::inside()) {
    slowdns::runInside("EndpointCamsim.ANamedCameraIsLookedUpOffTheWindowAndOutsideTheTableLock");
    return;
  }
  slowdns::SilentNameServer dns;
  ASSERT_TRUE(dns.ok());
  client::CameraBookFields f;
  f.phone = "1066";
  f.ip = slowdns::kSlowName;
  f.port = 5060;
  f.mode = client::kModePeerToPeer;
  const int index = addEntry(f);
  auto ms = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  };

  auto t0 = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::recursive_mutex> g(table.lock());  // as the window does when a group loads
    EXPECT_EQ(ep->subscribe(index), 0);
  }
  EXPECT_LT(ms(t0), 500) << "subscribing waited for the name server";
  std::atomic<int> placed{1};
  std::atomic<bool> answered{false};
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ep->placeCallAsync(index, [&](int rc) {
    placed = rc;
    answered = true;
  }));
  EXPECT_LT(ms(t0), 500) << "placing the call waited for the name server";

  // Meanwhile another thread takes the table's lock again and again, never waiting long.
  long longestWait = 0;
  std::thread other([&] {
    for (int i = 0; i < 40 && !answered; ++i) {
      const auto t = std::chrono::steady_clock::now();
      { std::lock_guard<std::recursive_mutex> g(table.lock()); }
      longestWait = std::max(longestWait, static_cast<long>(ms(t)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pace of the probe
    }
  });
  other.join();
  EXPECT_LT(longestWait, 200) << "the table's lock was held while a name was looked up";
  ASSERT_TRUE(waitFor([&] { return answered.load(); }, 20000));
  EXPECT_LT(placed.load(), 0) << "a camera whose name does not resolve is not called";
}

TEST_F(EndpointCamsim, FourCamerasAtOnce) {
  std::vector<std::unique_ptr<eptest::Camera>> cams;
  for (int i = 0; i < 4; ++i)
    cams.push_back(std::make_unique<eptest::Camera>("127.0.0.7" + std::to_string(i), "107" + std::to_string(i),
                                                    std::to_string(1111 * (i + 1)), "7210"));
  std::vector<int> index;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(cams[i]->ready());
    index.push_back(addCamera(*cams[i], "107" + std::to_string(i), std::to_string(1111 * (i + 1))));
  }
  for (int i : index) ASSERT_GT(ep->placeCall(i), 0);
  std::vector<std::unique_ptr<media::PictureHandoff>> handoffs;
  std::vector<std::unique_ptr<media::VideoChannel>> channels;
  for (int i : index) {
    ASSERT_TRUE(waitFor([&] { return connected(i); }, 15000)) << i;
    handoffs.push_back(std::make_unique<media::PictureHandoff>());
    channels.push_back(std::make_unique<media::VideoChannel>(mediaTable, i, *handoffs.back()));
    channels.back()->initialise();
    channels.back()->start();
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(waitFor([&] { return cams[i]->state()["login"].toObject()["result"].toString() == "ok"; }, 10000))
        << i;
    EXPECT_TRUE(waitFor([&] { return channels[i]->picturesCompleted() >= 5; }, 15000)) << i;
  }
  for (auto& c : channels) c->stop();
}

}  // namespace

namespace {
// Collects the syslog lines the process writes to a loopback UDP port.
struct LogCollector {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  LogCollector() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    orv::LogConfig c;
    c.threshold = ORVLOG_DEBUG;
    c.syslogAddress = "127.0.0.1";
    c.syslogPort = port;
    orv::logConfigure(c);
  }
  ~LogCollector() {
    orv::logConfigure(orv::LogConfig{});
    orv::logSetThreshold(ORVLOG_ERR);
    ::close(fd);
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    char buf[2048];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }
};
}  // namespace

// Starts the endpoint with a SIP account, calls the camera (DTMF login) and sends two commands
// that carry passwords; returns every log line written meanwhile at debug level.
std::vector<std::string> logRun(camera::Endpoint& ep, client::CameraTable& table, uint16_t sipPort,
                                              const std::function<int()>& addCam, const eptest::Camera& cam) {
  LogCollector logs;
  ep.stop();
  client::EndpointSettings s;
  s.sipOn = true;
  s.sipProxyIp = "127.0.0.66";  // nobody answers: the registration simply fails
  s.sipPassword = "SipSecret77";
  s.sipUserName = "9000";
  s.phone = "9000";
  s.localIp = kClientIp;
  s.localPort = sipPort;
  EXPECT_EQ(ep.start(camera::endpointConfigFrom(s)), 0);
  const int index = addCam();
  EXPECT_GT(ep.placeCall(index), 0);
  EXPECT_TRUE(waitFor([&] { return (ep.sessionStatus(index) & client::kStatusConnected) != 0; }, 15000));
  EXPECT_TRUE(waitFor([&] { return cam.state()["login"].toObject()["result"].toString() == "ok"; }, 10000));
  for (const char* cmd : {"QD7210.Set.ftp(ftp.example,user,FtpSecret55)",
                          "QD7210.Set.net(2,127.0.0.65,255.0.0.0,127.0.0.1,127.0.0.1,127.0.0.1,pppuser,PppSecret33)"}) {
    EXPECT_TRUE(waitFor([&] { return !ep.sessions().at(index)->commandPending(); }, 10000));
    EXPECT_EQ(ep.sendCommand(index, cmd), 0);
  }
  EXPECT_TRUE(waitFor([&] { return !ep.sessions().at(index)->commandPending(); }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return logs.drain();
}

// The camera password is long: random Call-IDs, tags and branches in the log are hexadecimal and
// would now and then contain a short run of digits.
TEST_F(EndpointCamsim, NoAccountOrCameraPasswordInAnyLogLine) {
  eptest::Camera cam("127.0.0.65", "1065", "8642097531", "7250");
  ASSERT_TRUE(cam.ready());
  auto lines = logRun(*ep, table, sipPort, [&] { return addCamera(cam, "1065", "8642097531"); }, cam);
  ASSERT_GT(lines.size(), 20u) << "the collector sees the debug log";
  for (const std::string& l : lines)
    for (const char* secret : {"SipSecret77", "8642097531"})
      EXPECT_EQ(l.find(secret), std::string::npos) << secret << " in: " << l;
}

// Camera commands carry FTP and PPPoE passwords in MESSAGE bodies: the stack's message dumps
// must leave bodies out.
TEST_F(EndpointCamsim, NoCommandPasswordInAnyLogLine) {
  eptest::Camera cam("127.0.0.65", "1065", "8642097531", "7250");
  ASSERT_TRUE(cam.ready());
  auto lines = logRun(*ep, table, sipPort, [&] { return addCamera(cam, "1065", "8642097531"); }, cam);
  for (const std::string& l : lines)
    for (const char* secret : {"FtpSecret55", "PppSecret33"})
      EXPECT_EQ(l.find(secret), std::string::npos) << secret << " in: " << l;
}

TEST_F(EndpointCamsim, TalkBackReachesTheCameraAndSwitchesOff) {
  eptest::Camera cam("127.0.0.67", "1067", "1234", "7250", {"--audio", "pcma"});
  ASSERT_TRUE(cam.ready());
  auto device = std::make_unique<media::NullCaptureDevice>();
  media::NullCaptureDevice* mic = device.get();
  media::AudioCapture capture(std::move(device));
  media::TalkBack talk;
  capture.setConsumer([&](media::CaptureChunk&& c) { talk.pushChunk(std::move(c)); });
  capture.startThread();
  ep->setTalkBack(&talk, &capture);

  const int index = addCamera(cam, "1067", "1234");
  ASSERT_GT(ep->placeCall(index), 0);
  ASSERT_TRUE(waitFor([&] { return connected(index); }, 15000));
  ASSERT_TRUE(waitFor([&] { return !ep->sessions().at(index)->commandPending(); }, 5000));

  ASSERT_EQ(ep->toggleTalk(index), 0);
  ASSERT_TRUE(waitFor([&] { return cam.state()["talkback_owner"].toString().startsWith("9000@"); }, 10000));
  EXPECT_TRUE(talk.talking());
  std::vector<uint8_t> pcm(960);
  for (size_t i = 0; i < pcm.size(); i += 2) pcm[i + 1] = (i / 2) % 16 < 8 ? 0x20 : 0xE0;  // a square wave
  auto call = [&] {
    QJsonArray calls = cam.control(R"({"cmd": "calls"})")["calls"].toArray();
    return calls.isEmpty() ? QJsonObject() : calls[0].toObject();
  };
  for (int i = 0; i < 100 && call()["stats"].toObject()["talkback_packets"].toInt() < 10; ++i) {
    mic->feed(pcm.data(), pcm.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  EXPECT_GE(call()["stats"].toObject()["talkback_packets"].toInt(), 10) << "talk-back packets reached the camera";
  const std::string wav = call()["talkback_wav"].toString().toStdString();

  ASSERT_TRUE(waitFor([&] { return !ep->sessions().at(index)->commandPending(); }, 5000));
  ASSERT_EQ(ep->toggleTalk(index), 0);
  EXPECT_FALSE(talk.talking());
  EXPECT_TRUE(waitFor([&] { return cam.state()["talkback_owner"].toString().isEmpty(); }, 10000));
  ASSERT_EQ(ep->endCall(index), 1);
  ASSERT_FALSE(wav.empty());
  EXPECT_TRUE(waitFor([&] { return std::filesystem::file_size(wav) > 44 + 8000; }, 10000))
      << "the camera's WAV file holds the talk-back sound";
  capture.stopThread();
  ep->setTalkBack(nullptr, nullptr);
}

TEST_F(EndpointCamsim, TalkBackSwitchesBetweenCamerasAndNeedsAUsableCodec) {
  eptest::Camera a("127.0.0.68", "1068", "1234", "7250", {"--audio", "pcma"});
  eptest::Camera b("127.0.0.69", "1069", "1234", "7250", {"--audio", "g729"});
  eptest::Camera mu("127.0.0.74", "1074", "1234", "7250", {"--audio", "pcmu"});
  ASSERT_TRUE(a.ready() && b.ready() && mu.ready());
  media::AudioCapture capture(std::make_unique<media::NullCaptureDevice>());
  media::TalkBack talk;
  ep->setTalkBack(&talk, &capture);
  const int ia = addCamera(a, "1068", "1234"), ib = addCamera(b, "1069", "1234"), im = addCamera(mu, "1074", "1234");
  for (int i : {ia, ib, im}) ASSERT_GT(ep->placeCall(i), 0);
  for (int i : {ia, ib, im}) ASSERT_TRUE(waitFor([&] { return connected(i); }, 15000)) << i;

  EXPECT_EQ(ep->toggleTalk(im), -1) << "a camera on PCMU (payload type 0) takes no talk-back";
  EXPECT_FALSE(ep->sessions().at(im)->commandPending()) << "nothing was sent";

  ASSERT_EQ(ep->toggleTalk(ia), 0);
  ASSERT_TRUE(waitFor([&] { return a.state()["talkback_owner"].toString().startsWith("9000@"); }, 10000));
  ASSERT_TRUE(waitFor([&] { return !ep->sessions().at(ia)->commandPending() && !ep->sessions().at(ib)->commandPending(); }, 5000));

  ASSERT_EQ(ep->toggleTalk(ib), 0);
  EXPECT_TRUE(waitFor([&] { return a.state()["talkback_owner"].toString().isEmpty(); }, 10000))
      << "QD7210.EndAud went to the first camera";
  EXPECT_TRUE(waitFor([&] { return b.state()["talkback_owner"].toString().startsWith("9000@"); }, 10000))
      << "QD7210.StartAud went to the second";
  EXPECT_TRUE(talk.talking());
  for (int i : {ia, ib, im}) ep->endCall(i);
  EXPECT_FALSE(talk.talking()) << "ending the talking camera's call stops talk-back";
  ep->setTalkBack(nullptr, nullptr);
}

// A camera that sends H.264 (RFC 6184): it answers the offer's H.264 with its parameter sets
// and takes key frame requests,
// the view's channel shows its pictures, and the pictures it hands the recorder make an AVI
// ("H264", key frames indexed) that ffprobe decodes to the end without an error.
TEST_F(EndpointCamsim, H264CameraIsShownAndItsRecordingReadsBack) {
  eptest::Camera cam("127.0.0.77", "1077", "1234", "7250", {"--codec", "h264"});
  ASSERT_TRUE(cam.ready());
  const int index = addCamera(cam, "1077", "1234");
  ASSERT_GT(ep->placeCall(index), 0);
  ASSERT_TRUE(waitFor([&] { return connected(index); }, 15000));
  {
    std::lock_guard<std::recursive_mutex> g(mediaTable.tableLock());
    const media::MediaSession* s = mediaTable.session(index);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->h264PayloadType, camera::StackMedia::kH264PayloadType);
    EXPECT_GT(s->h264ParameterSets.size(), 8u) << "the answer's sprop-parameter-sets";
    EXPECT_TRUE(s->keyFrameFeedback) << "the answer's a=rtcp-fb nack pli";
  }

  // What the recorder's writer does with the pictures, straight into an AVI.
  struct AviSink : media::RecordingSink {
    recording::AviWriter avi;
    std::atomic<int> pictures{0}, keys{0};
    bool started = false;
    // The view's picture size when the first picture reaches the recorder (it sizes the file).
    const media::VideoChannel* channel = nullptr;
    media::PictureSize firstSize;
    void allowStart() override {}
    void videoPicture(const uint8_t* data, size_t len, bool keyFrame, uint8_t payloadType, uint32_t) override {
      if (!started && !keyFrame) return;
      if (!started) {
        avi.setHandler(recording::handlerForPicture(payloadType, data, len));
        firstSize = channel->size();
      }
      started = true;
      if (!avi.writeVideo(data, len, false, keyFrame)) return;
      keys += keyFrame ? 1 : 0;
      ++pictures;
    }
  } sink;
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("ep-h264-" + std::to_string(::getpid()) + ".avi")).string();
  std::filesystem::remove(path);
  ASSERT_TRUE(sink.avi.open(path, 352, 288, recording::avi::kHandlerXvid));

  media::PictureHandoff handoff;
  media::VideoChannel channel(mediaTable, index, handoff);
  ASSERT_EQ(channel.initialise(), 0);
  sink.channel = &channel;
  channel.setRecorder(&sink);
  channel.start();
  // The camera sends a key frame every 10 pictures (10 a second): two of them, and pictures shown.
  EXPECT_TRUE(waitFor([&] { return sink.keys >= 2 && channel.picturesShown() >= 30; }, 30000))
      << channel.picturesShown() << " shown, " << sink.keys << " key frames";
  EXPECT_EQ(channel.size(), (media::PictureSize{352, 288}));
  channel.stop();
  EXPECT_EQ(sink.firstSize, (media::PictureSize{352, 288})) << "the recorder learns the size with the first picture";
  EXPECT_EQ(ep->endCall(index), 1);
  ASSERT_TRUE(sink.avi.close());

  const std::string probe = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                            "stream=codec_name,nb_read_frames -of csv=p=0 " + path + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(probe.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  std::filesystem::remove(path);
  // Only the stream line, no error line: "h264,<pictures>".
  EXPECT_EQ(out, "h264," + std::to_string(sink.pictures.load()) + "\n");
}
