// A camera session's life against the camera simulator's misbehaviours, one row each: the
// camera refuses, never answers, answers and goes silent, refuses the password, is not there,
// hangs up, cannot be decoded, or the SIP server refuses our registration. Each row ends in the
// status the user is shown. The reconnect countdown and the media receive thread's watchdog run
// on a virtual clock the test moves; only the answer wait is shortened.
#include "camsim_fixture.h"
#include "tests/client_window/loopback_block.h"

using namespace orv;
using camera::SessionStatus;
using camera::StatusKind;
using eptest::waitFor;

namespace {

// Addresses of the row's own loopback block.
constexpr int kClientAt = 0, kCameraAt = 1, kNobodyAt = 2;  // no camera answers at kNobodyAt
constexpr int kAnswerWaitMs = 2000;

struct Row {
  const char* name;
  std::vector<std::string> cameraArgs;  // camsim start options
  const char* behave;                   // camsim behaviour before the call ("" none)
  // What happens after the call was placed (the fixture is passed).
  std::function<void(class SessionLife&)> act;
  StatusKind want;
  int wantCode = 0;
  const char* wantDetail = "";
  bool viaServer = false;  // mode 2: the call goes through a SIP server (the camera stands in)
  bool noCamera = false;   // the book's address has no camera
  // What is set up before the call is placed.
  std::function<void(class SessionLife&)> before = {};
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class SessionLife : public ::testing::TestWithParam<Row> {
 public:
  livewin::LoopbackBlock block;
  client::CameraTable table;
  media::MediaTable mediaTable;
  eptest::RecordingSink sink;
  std::unique_ptr<camera::Endpoint> ep;
  std::unique_ptr<eptest::Camera> cam;
  std::atomic<int64_t> clockMs{1000000};  // the reconnect clock and the receive thread's tick
  std::unique_ptr<media::MediaReceiver> receiver;
  int index = -1;
  int call = 0;

  std::shared_ptr<camera::CameraSession> session() { return ep->sessions().at(index); }
  StatusKind kind() { return session()->status().kind; }
  bool reaches(StatusKind k, int ms = 15000) {
    return waitFor([&] { return kind() == k; }, ms);
  }
  // The receive thread's tick: the virtual clock.
  uint32_t tick() const { return static_cast<uint32_t>(clockMs.load()); }

  void SetUp() override {
    const Row& row = GetParam();
    ASSERT_TRUE(block.claimed());
    eptest::quietLogUnlessDebug();
    if (!row.noCamera) {
      cam = std::make_unique<eptest::Camera>(block.at(kCameraAt), "1081", "1234", "7250", row.cameraArgs);
      ASSERT_TRUE(cam->ready());
      if (*row.behave) {
        ASSERT_TRUE(cam->control(row.behave)["ok"].toBool()) << row.behave;
      }
    }
    table.setStopHook([this](int i, client::CameraEntry&) {
      std::lock_guard<std::recursive_mutex> g(mediaTable.tableLock());
      if (media::MediaSession* s = mediaTable.session(i)) s->stop();
    });
    client::CameraBookFields f;
    f.name = "life";
    f.phone = "1081";
    f.ip = block.at(row.noCamera ? kNobodyAt : kCameraAt);
    f.password = "1234";
    f.port = 5060;
    f.mode = row.viaServer ? client::kModeSipServer : client::kModePeerToPeer;
    index = table.add(f).index;
    {
      std::lock_guard g(mediaTable.tableLock());
      ASSERT_EQ(mediaTable.use(index).openSockets(tick()), 1);
    }
    ep = std::make_unique<camera::Endpoint>(table, mediaTable, sink);
    ep->setReconnectClock([this] { return clockMs.load(); });
    ep->setAnswerWaitMs(kAnswerWaitMs);
    mediaTable.setSilenceHandler([this](uintptr_t c) { ep->mediaSilent(static_cast<int>(c)); });
    camera::EndpointConfig cfg;
    cfg.localIp = block.at(kClientAt);
    cfg.localPort = eptest::freeUdpPort(cfg.localIp.c_str());
    cfg.userName = "9000";
    if (row.viaServer) {
      cfg.sipServer = true;
      cfg.proxyIp = block.at(kCameraAt);  // answers REGISTER with 405
      cfg.proxyPort = 5060;
    }
    ASSERT_EQ(ep->start(cfg), 0);
    receiver = std::make_unique<media::MediaReceiver>(mediaTable, [this] { return tick(); });
    receiver->start();
  }

  void TearDown() override {
    if (ep) ep->stop();
    if (receiver) receiver->stop();
  }
};

TEST_P(SessionLife, EndsInTheStatusTheUserSees) {
  const Row& row = GetParam();
  if (row.before) row.before(*this);
  if (!row.viaServer) {
    call = ep->placeCall(index);
    ASSERT_GT(call, 0);
  }
  if (row.act) row.act(*this);
  ASSERT_TRUE(reaches(row.want)) << "status " << camera::statusKindName(kind()) << ", wanted "
                                 << camera::statusKindName(row.want);
  const SessionStatus st = session()->status();
  EXPECT_EQ(st.code, row.wantCode);
  EXPECT_EQ(st.detail, row.wantDetail);
}

void connects(SessionLife& t) { ASSERT_TRUE(t.reaches(StatusKind::Connected)); }

const Row kRows[] = {
    {"RefusedWithItsCode", {}, R"({"cmd": "behave", "refuse_call": 486})", {}, StatusKind::Refused, 486},
    {"RingsAndNeverAnswers", {}, R"({"cmd": "behave", "ring_delay": 60})",
     [](SessionLife& t) { ASSERT_TRUE(t.reaches(StatusKind::Ringing)); }, StatusKind::NoAnswer},
    {"NothingAnswersAtItsAddress", {}, "", {}, StatusKind::Unreachable, 0, "", false, true},
    {"AnswersAndGoesSilent", {}, "",
     [](SessionLife& t) {
       connects(t);
       t.cam->control(R"({"cmd": "video", "on": false})");
       t.cam->control(R"({"cmd": "audio", "on": false})");
       // The last datagrams on their way are in (none for half a second), then the clock moves
       // past the watchdog's time on the receive thread's clock; its next pass closes the call.
       for (uint64_t seen = t.mediaTable.arrivals().count(t.index);
            t.mediaTable.arrivals().waitChange(t.index, seen, std::chrono::milliseconds(500));)
         seen = t.mediaTable.arrivals().count(t.index);
       t.clockMs += media::MediaReceiver::kSilenceMs + 1000;
       ASSERT_TRUE(t.reaches(StatusKind::Silent, 20000));
       // The window closes the view of a silent call: the status keeps saying why.
       EXPECT_EQ(t.ep->endCall(t.index), 1);
     },
     StatusKind::Silent},
    {"HangsUpOnAWrongPassword", {"--password", "9999", "--bad-login", "hangup"}, "", {}, StatusKind::LoginFailed},
    {"RefusesCommandsAfterAWrongPassword", {"--password", "9999", "--require-login", "on"}, "",
     [](SessionLife& t) { connects(t); }, StatusKind::LoginFailed},
    {"HangsUp", {}, "",
     [](SessionLife& t) {
       connects(t);
       // Once the login was confirmed: a BYE then is the camera's own end of the call.
       ASSERT_TRUE(waitFor([&] { return !t.session()->loginUnconfirmed(t.call); }, 10000));
       t.cam->control(R"({"cmd": "hangup"})");
     },
     StatusKind::EndedByCamera},
    {"VideoWithoutADecoder", {}, "", {}, StatusKind::NoDecoder, 0, "MPEG-4", false, false,
     [](SessionLife& t) { t.ep->setMpeg4Library("liborvane-no-such-decoder.so"); }},
    {"ServerRefusesOurRegistration", {}, "", {}, StatusKind::RegistrationFailed, 0, "", true},
    {"RefusedThenReconnectsOnTheClock", {}, R"({"cmd": "behave", "refuse_call": 503})",
     [](SessionLife& t) {
       ASSERT_TRUE(t.reaches(StatusKind::Reconnecting));
       SessionStatus st = t.session()->status();
       EXPECT_EQ(st.reason, StatusKind::Refused);
       EXPECT_EQ(st.code, 503);
       EXPECT_EQ(st.seconds, 1);
       EXPECT_EQ(t.sink.count(t.sink.ended), 1u);
       // Nothing is due before its time; at its time the window is asked to call again.
       t.ep->reconnectTick();
       EXPECT_EQ(t.session()->state(), camera::SessionState::Reconnecting);
       t.clockMs += 1000;
       t.ep->reconnectTick();
       EXPECT_EQ(t.session()->state(), camera::SessionState::Connecting);
       EXPECT_EQ(t.kind(), StatusKind::Calling);
       // As the window does on reconnectDue: the call goes out and is refused again, and the
       // back-off doubles.
       ASSERT_GT(t.ep->placeCall(t.index), 0);
       ASSERT_TRUE(waitFor([&] { return t.session()->status().seconds == 2; }, 15000));
     },
     StatusKind::Reconnecting, 503, "", false, false, [](SessionLife& t) { t.ep->setAutoReconnect(true); }},
};

INSTANTIATE_TEST_SUITE_P(Rows, SessionLife, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
