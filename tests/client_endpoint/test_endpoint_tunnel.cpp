// A camera reached only through its HTTP tunnel (mode 0): the call's SIP, the DTMF login, the
// video and the talk-back sound all travel through the two "/stream.cgi" connections.
#include <QJsonArray>
#include <set>

#include "camsim_fixture.h"
#include "media/audio_device.h"
#include "media/picture_handoff.h"
#include "media/talkback.h"
#include "media/video_channel.h"
#include "net/tunnel.h"

using namespace orv;
using eptest::waitFor;

namespace {

// Each test starts a camera simulator, opens a tunnel to it over loopback, then checks the same
// event from two sides: the endpoint's own state and counters, and what the simulator reports
// through its JSON control commands. Two tests place a real call and feed sound through a capture
// device, one ending the call normally and one cutting the tunnel under it. The third places no
// call and feeds subscription events straight to the endpoint. Because work finishes on other
// threads, nearly every step is polled with a time limit before the next one relies on it.
constexpr const char* kClientIp = "127.0.0.90";
constexpr const char* kCameraIp = "127.0.0.91";
constexpr uint16_t kWebPort = 8091;

class EndpointTunnel : public eptest::EndpointFixture {
 protected:
  EndpointTunnel() : EndpointFixture(kClientIp) {}

  // Always uses kCameraIp and kWebPort, so the simulator must have been started with that address
  // and --http-port. For the login to succeed, the password must also be the one given to the
  // simulator.
  int addTunnelCamera(const std::string& phone, const std::string& password) {
    client::CameraBookFields f;
    f.name = "cam" + phone;
    f.phone = phone;
    f.ip = kCameraIp;
    f.password = password;
    f.port = 5060;
    f.httpPort = kWebPort;
    f.mode = client::kModeHttpTunnel;
    return addEntry(f);
  }
};

// Every use asks the simulator again, so two reads may show different moments. With no call listed
// the result is an empty object, whose fields read as 0 or an empty string, which lets polling
// loops use it at any time.
QJsonObject firstCall(const eptest::Camera& cam) {
  QJsonArray calls = cam.control(R"({"cmd": "calls"})")["calls"].toArray();
  return calls.isEmpty() ? QJsonObject() : calls[0].toObject();
}

// Media frames (type 0x80) the camera has taken from the client's POST connections.
int mediaFramesIn(const eptest::Camera& cam) {
  int n = 0;
  // The counters are keyed by the frame type in decimal text, so 0x80 is looked up as "128". A
  // tunnel without such frames adds 0.
  for (const auto& t : cam.control(R"({"cmd": "tunnels"})")["tunnels"].toArray())
    n += t.toObject()["frames_in"].toObject()["128"].toInt();
  return n;
}

TEST_F(EndpointTunnel, CallLoginVideoAndTalkBackThroughTheTunnel) {
  eptest::Camera cam(kCameraIp, "1091", "4711", "7250",
                     {"--audio", "pcma", "--http-port", std::to_string(kWebPort)});
  ASSERT_TRUE(cam.ready());
  auto device = std::make_unique<media::NullCaptureDevice>();
  // The pointer is taken before the device moves into the capture, which then owns it, so mic is
  // usable only while capture lives.
  media::NullCaptureDevice* mic = device.get();
  media::AudioCapture capture(std::move(device));
  media::TalkBack talk;
  capture.setConsumer([&](media::CaptureChunk&& c) { talk.pushChunk(std::move(c)); });
  capture.startThread();
  ep->setTalkBack(&talk, &capture);

  const int index = addTunnelCamera("1091", "4711");
  ASSERT_GT(ep->placeCall(index), 0);
  ASSERT_TRUE(waitFor([&] { return connected(index); }, 20000));
  EXPECT_EQ(firstCall(cam)["path"].toString().toStdString(), "tunnel") << "the INVITE came through the tunnel";

  // The DTMF login: 8 event packets for each of 4, 7, 1, 1 and #, all as tunnel media frames.
  ASSERT_TRUE(waitFor([&] { return cam.state()["login"].toObject()["result"].toString() != "none"; }, 10000));
  EXPECT_EQ(cam.state()["login"].toObject()["result"].toString().toStdString(), "ok");
  EXPECT_EQ(ep->dtmfPacketsSent(), 5u * 8u);
  // At least 40, not exactly 40, because this counter takes in every media frame from the client,
  // not just the login's.
  EXPECT_GE(mediaFramesIn(cam), 5 * 8);

  // Video comes back through the GET connection and the relay, and decodes.
  ASSERT_NO_FATAL_FAILURE(expectVideoDecodes(index, media::PictureSize{352, 288}));

  // Talk-back: the captured sound is pushed through the tunnel into the camera's WAV file.
  ASSERT_TRUE(waitFor([&] { return !ep->sessions().at(index)->commandPending(); }, 5000));
  // The same call switches talk-back on here and off further down, so each use first waits until
  // no command is pending.
  ASSERT_EQ(ep->toggleTalk(index), 0);
  ASSERT_TRUE(waitFor([&] { return cam.state()["talkback_owner"].toString().startsWith("9000@"); }, 10000));
  // Read after the login, so its 40 or more frames do not count as talk-back in the difference
  // below.
  const int framesBefore = mediaFramesIn(cam);
  std::vector<uint8_t> pcm(960);
  // Only the high byte of each little-endian sample is set: samples 0 to 7 are 0x2000 (8192),
  // samples 8 to 15 are 0xE000 (-8192), then the pattern repeats.
  for (size_t i = 0; i < pcm.size(); i += 2) pcm[i + 1] = (i / 2) % 16 < 8 ? 0x20 : 0xE0;  // a square wave
  // Stops at ten packets or after 100 rounds, about 6 seconds of sleeping. Running out of rounds
  // is not an error here; the expectation after the loop catches it.
  for (int i = 0; i < 100 && firstCall(cam)["stats"].toObject()["talkback_packets"].toInt() < 10; ++i) {
    mic->feed(pcm.data(), pcm.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  EXPECT_GE(firstCall(cam)["stats"].toObject()["talkback_packets"].toInt(), 10);
  EXPECT_GE(mediaFramesIn(cam) - framesBefore, 10) << "talk-back went through the tunnel";
  // The path is fetched while the call is still up, since the simulator may drop the call from its
  // list once it ends.
  const std::string wav = firstCall(cam)["talkback_wav"].toString().toStdString();
  ASSERT_TRUE(waitFor([&] { return !ep->sessions().at(index)->commandPending(); }, 5000));
  ASSERT_EQ(ep->toggleTalk(index), 0);
  EXPECT_FALSE(talk.talking());

  ASSERT_EQ(ep->endCall(index), 1);
  // An ended call may vanish from the list or stay there in another state; both count as ended.
  EXPECT_TRUE(waitFor([&] { return firstCall(cam).isEmpty() || firstCall(cam)["state"].toString() != "confirmed"; },
                      10000))
      << "the BYE went through the tunnel too";
  ASSERT_FALSE(wav.empty());
  // A plain PCM WAV header takes 44 bytes, so this asks for more than 8000 bytes of sound after
  // it.
  EXPECT_TRUE(waitFor([&] { return std::filesystem::file_size(wav) > 44 + 8000; }, 10000))
      << "the camera's WAV file holds the talk-back sound";
  // The consumer refers to talk, which is destroyed before capture, so the thread has to stop
  // first. The endpoint belongs to the fixture and outlives both locals, hence the cleared
  // pointers.
  capture.stopThread();
  ep->setTalkBack(nullptr, nullptr);
}

// A tunnel that goes away under talk-back ends the call: the failed push stops the sender, and
// the entry loses its call and its talk-back.
TEST_F(EndpointTunnel, LostTunnelUnderTalkBackEndsTheCall) {
  eptest::Camera cam("127.0.0.92", "1092", "1234", "7250", {"--audio", "pcma", "--http-port", "8092"});
  ASSERT_TRUE(cam.ready());
  auto device = std::make_unique<media::NullCaptureDevice>();
  media::NullCaptureDevice* mic = device.get();
  media::AudioCapture capture(std::move(device));
  media::TalkBack talk;
  capture.setConsumer([&](media::CaptureChunk&& c) { talk.pushChunk(std::move(c)); });
  capture.startThread();
  ep->setTalkBack(&talk, &capture);

  // Filled in by hand because addTunnelCamera is tied to the other address and port.
  client::CameraBookFields f;
  f.name = "cam1092";
  f.phone = "1092";
  f.ip = "127.0.0.92";
  f.password = "1234";
  f.port = 5060;
  f.httpPort = 8092;
  f.mode = client::kModeHttpTunnel;
  const int index = table.add(f).index;
  ASSERT_EQ(mediaTable.use(index).openSockets(media::monotonicMs()), 1);
  ASSERT_GT(ep->placeCall(index), 0);
  ASSERT_TRUE(waitFor([&] { return connected(index); }, 20000));
  ASSERT_TRUE(waitFor([&] { return !ep->sessions().at(index)->commandPending(); }, 10000));
  ASSERT_EQ(ep->toggleTalk(index), 0);
  ASSERT_TRUE(waitFor([&] { return cam.state()["talkback_owner"].toString().startsWith("9000@"); }, 10000));
  ASSERT_TRUE(talk.talking());

  tunnelCloseAll();
  std::vector<uint8_t> pcm(960, 0x11);
  // The test never ends the call itself. Feeding sound is what makes a push fail on the closed
  // tunnel, so it continues until the call number falls to 0, for at most 50 rounds of 60 ms.
  for (int i = 0; i < 50 && ep->sessions().at(index)->call() != 0; ++i) {
    mic->feed(pcm.data(), pcm.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  EXPECT_EQ(ep->sessions().at(index)->call(), 0) << "the call was torn down";
  EXPECT_EQ(ep->sessionStatus(index) & client::kStatusConnected, 0u);
  EXPECT_TRUE(waitFor([&] { return !talk.talking(); }, 5000)) << "talk-back stopped with it";
  capture.stopThread();
  ep->setTalkBack(nullptr, nullptr);
}

}  // namespace

// Events 5 (send failure) and 7 (time-out) of a tunnel camera's subscription open its tunnel
// afresh; other end codes leave it.
TEST_F(EndpointTunnel, LostSubscriptionRenewsTheTunnel) {
  eptest::Camera cam(kCameraIp, "1092", "4711", "7250", {"--http-port", std::to_string(kWebPort)});
  ASSERT_TRUE(cam.ready());
  const int index = addTunnelCamera("1092", "4711");
  uint32_t first = 0;
  ASSERT_NE(tunnelConnect(&first, kCameraIp, kWebPort), 0u);
  // The session holds this tunnel from here on, so the test does not release first itself.
  ASSERT_TRUE(ep->sessions().at(index)->replaceGroupTunnel(0, first));
  auto cookies = [&] {
    std::set<QString> out;
    for (const auto& t : cam.control(R"({"cmd": "tunnels"})")["tunnels"].toArray())
      out.insert(t.toObject()["cookie"].toString());
    return out;
  };
  ASSERT_TRUE(waitFor([&] { return cookies().size() == 1; }, 5000));
  const std::set<QString> before = cookies();
  // No real subscription is made; the number only has to match the one passed with the events
  // below.
  ep->sessions().at(index)->setSubscription(4242);

  ep->cameraSubscriptionEvent(4242, camera::kSubsRefused);
  ep->cameraSubscriptionEvent(4242, camera::kSubsTimedOut);
  // The refused event goes in first, so a count of 1 could come from either event. Only after the
  // worker's queue has drained does a count still at 1 show that just the time-out renewed the
  // tunnel.
  ASSERT_TRUE(waitFor([&] { return ep->tunnelRenewals() == 1; }, 15000));
  ASSERT_TRUE(waitFor([&] { return ep->workerQueued() <= 1; }, 5000));  // the reconnect clock stays queued
  EXPECT_EQ(ep->tunnelRenewals(), 1u) << "a refused subscription does not renew the tunnel";
  EXPECT_TRUE(waitFor([&] {
    // Looks for a cookie not seen before instead of counting them, so it does not matter whether
    // the old session is still listed.
    for (const auto& c : cookies())
      if (!before.count(c)) return true;
    return false;
  }, 10000)) << "the camera saw a new tunnel session";
  const uint32_t renewed = ep->sessions().at(index)->groupTunnel();
  EXPECT_NE(renewed, 0u);

  ep->cameraSubscriptionEvent(4242, camera::kSubsSendFailed);
  EXPECT_TRUE(waitFor([&] { return ep->tunnelRenewals() == 2; }, 15000));
  // The test takes the last tunnel from the session and therefore releases it itself.
  const uint32_t again = ep->sessions().at(index)->takeGroupTunnel();
  EXPECT_NE(again, 0u);
  tunnelRelease(again);
}
