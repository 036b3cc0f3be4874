// The camera session: the one-command rule with the call it belongs to, replies turned into
// records and the model, the state seen by the view, the notice of a call through NATs that gets
// no media, and automatic reconnect on a virtual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/camera/session/session_list.h"
#include "client/camera/session/task_runner.h"

using namespace orv::camera;

namespace {

struct RecordingLink : SessionLink {
  std::vector<std::pair<int, std::string>> sent;
  int result = 0;
  std::vector<uint32_t> released;
  int sendCameraMessage(int, int call, const std::string& text) override {
    sent.emplace_back(call, text);
    return result;
  }
  void releaseTunnel(uint32_t tunnel) override { released.push_back(tunnel); }
  // Calls hung up, with the call the session held at that moment (asking it takes the session's
  // lock: a hang-up under that lock would never return).
  std::vector<std::pair<int, int>> hungUp;
  const CameraSession* asked = nullptr;
  void hangUp(int call) override { hungUp.emplace_back(call, asked ? asked->call() : -1); }
};

struct RecordingObserver : SessionObserver {
  std::vector<SessionState> states;
  std::vector<Reply> replies;
  std::vector<std::string> models;
  std::vector<int> countdown;
  std::vector<bool> talk;
  std::vector<std::pair<int, int>> blocked;  // call, waited ms
  void stateChanged(int, SessionState s, int) override { states.push_back(s); }
  void replyReceived(int, const Reply& r) override { replies.push_back(r); }
  void modelChanged(int, const std::string& m) override { models.push_back(m); }
  void reconnectIn(int, int s) override { countdown.push_back(s); }
  void talkChanged(int, bool a) override { talk.push_back(a); }
  void noMediaThroughNats(int, int call, int waitedMs) override { blocked.emplace_back(call, waitedMs); }
  std::vector<SessionStatus> statuses;
  void statusChanged(int, const SessionStatus& st) override { statuses.push_back(st); }
};

struct SessionTest : ::testing::Test {
  RecordingLink link;
  CameraSession session{2, link};
  std::shared_ptr<RecordingObserver> seen = std::make_shared<RecordingObserver>();
  void SetUp() override { session.addObserver(seen); }
};

}  // namespace

TEST_F(SessionTest, OneCommandPerCallUntilItsResponse) {
  EXPECT_EQ(session.sendCommand("QD7210.Query.INFO"), CommandResult::NoCall);
  session.callPlaced(11);
  EXPECT_EQ(session.sendCommand("QD7210.Set.DO"), CommandResult::Sent);
  EXPECT_EQ(session.sendCommand("QD7210.Set.DO"), CommandResult::RefusedPending) << "the second press waits";
  session.commandAnswered(10);  // a response in an earlier call
  EXPECT_EQ(session.sendCommand("QD7210.Query.color"), CommandResult::RefusedPending);
  session.commandAnswered(11);
  EXPECT_EQ(session.sendCommand("QD7210.Query.color"), CommandResult::Sent);
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.sent[0], (std::pair<int, std::string>{11, "QD7210.Set.DO"}));
  EXPECT_EQ(link.sent[1].second, "QD7210.Query.color");

  // A camera that never answered: its next call takes commands again.
  session.callPlaced(12);
  EXPECT_FALSE(session.commandPending());
  // The stack refuses the request: nothing stays pending.
  link.result = -7;
  EXPECT_EQ(session.sendCommand("QD7210.Query.net"), CommandResult::NoCall);
  EXPECT_FALSE(session.commandPending());
}

// The session holds its call as a handle: letting it go hangs the call up once, outside the
// session's lock; a call the stack ended is not hung up again.
TEST_F(SessionTest, LettingGoOfTheCallHangsItUpOnceUnlessItEnded) {
  link.asked = &session;
  using Hung = std::vector<std::pair<int, int>>;
  ASSERT_TRUE(session.callPlaced(21));
  EXPECT_TRUE(session.callEnded(21, EndCause::User, 0));
  EXPECT_FALSE(session.callEnded(21, EndCause::User, 0));
  EXPECT_EQ(link.hungUp, (Hung{{21, 0}})) << "hung up once, after the session let go of it";

  ASSERT_TRUE(session.callPlaced(22));
  session.callGone(21);  // an earlier call's report changes nothing
  session.callGone(22);
  EXPECT_TRUE(session.callEnded(22, EndCause::Camera, 0));
  EXPECT_EQ(link.hungUp.size(), 1u) << "the camera's BYE ended it: nothing to hang up";

  ASSERT_TRUE(session.callPlaced(23));
  EXPECT_FALSE(session.callPlaced(23)) << "the same call registered twice is held once";
  ASSERT_TRUE(session.callPlaced(24));
  session.resetForNewCamera();
  EXPECT_EQ(link.hungUp, (Hung{{21, 0}, {23, 24}, {24, 0}})) << "a replaced call and a call left on reset end";

  ASSERT_TRUE(session.callPlaced(25));
  session.callGone(25);
  EXPECT_EQ(session.call(), 25) << "the call stays the session's until its end is reported";
  EXPECT_TRUE(session.callEnded(25, EndCause::Refused, 0, 486));
  EXPECT_EQ(link.hungUp.size(), 3u);

  // The handle itself: moving it passes the call on; only its last holder ends it.
  {
    CallHandle first(31, link);
    CallHandle second = std::move(first);
    first.reset();
    EXPECT_EQ(link.hungUp.size(), 3u);
    EXPECT_EQ(second.id(), 31);
  }
  EXPECT_EQ(link.hungUp.back(), (std::pair<int, int>{31, 0}));
  EXPECT_EQ(link.hungUp.size(), 4u);
}

TEST_F(SessionTest, RepliesReachObserversParsedAndInfoSetsTheModel) {
  session.callPlaced(5);
  session.textReceived("QD7210.Reply.Query.INFO(1,x,2,0,HW_7250_B,cam-1,a,)");
  session.textReceived("QD7210.Reply.Query.INFO(1,x,2,0,HW_7250_B,cam-1,a,)");
  session.textReceived("qd7210.reply.q.color(1,2,3,4,0,1,2,0,1,)");
  session.textReceived("QD7210.Reply.Unknown(1,)");
  session.textReceived("qd7210.mdevent");
  session.textReceived("QD7210.MDEVENT");
  EXPECT_EQ(session.model(), "7250");
  EXPECT_EQ(seen->models, std::vector<std::string>{"7250"}) << "the model is announced when it changes";
  ASSERT_EQ(seen->replies.size(), 4u) << "unknown names and the lower-case event are not replies";
  EXPECT_EQ(seen->replies[0].kind, ReplyKind::Info);
  EXPECT_EQ(seen->replies[2].kind, ReplyKind::Color);
  EXPECT_EQ(seen->replies[2].number(4), 4);
  EXPECT_EQ(seen->replies[3].kind, ReplyKind::MotionEvent);

  session.resetForNewCamera();
  EXPECT_EQ(session.model(), "");
  EXPECT_EQ(seen->models.back(), "");
}

TEST_F(SessionTest, StatesFollowTheCallAndIgnoreEarlierCalls) {
  session.callPlaced(7);
  session.callConnected(6);  // late report of an earlier call
  EXPECT_EQ(session.state(), SessionState::Connecting);
  session.callConnected(7);
  session.mediaSilent(7);
  session.setTalking(true);
  EXPECT_FALSE(session.callEnded(6, EndCause::Camera, 0));
  EXPECT_EQ(session.state(), SessionState::Silent);
  EXPECT_TRUE(session.callEnded(7, EndCause::Camera, 0));
  // The user's hang-up of the same call, racing the camera's BYE: the call ended once.
  EXPECT_FALSE(session.callEnded(7, EndCause::User, 0));
  EXPECT_EQ(seen->states, (std::vector<SessionState>{SessionState::Connecting, SessionState::Live,
                                                     SessionState::Silent, SessionState::Ended}));
  EXPECT_EQ(seen->talk, (std::vector<bool>{true, false})) << "talk-back ends with the call";
  EXPECT_EQ(session.call(), 0);
  EXPECT_TRUE(seen->countdown.empty()) << "no reconnect while the option is off";
}

TEST_F(SessionTest, NoMediaThroughNatsIsToldOncePerLiveCall) {
  session.callPlaced(8);
  EXPECT_FALSE(session.noMediaThroughNats(8, 4000)) << "not answered yet";
  session.callConnected(8);
  EXPECT_FALSE(session.noMediaThroughNats(7, 4000)) << "an earlier call";
  EXPECT_TRUE(session.noMediaThroughNats(8, 4000));
  EXPECT_FALSE(session.noMediaThroughNats(8, 4000)) << "told twice";
  // The next call of the camera is told again.
  EXPECT_TRUE(session.callEnded(8, EndCause::User, 0));
  EXPECT_FALSE(session.noMediaThroughNats(8, 4000)) << "an ended call";
  session.callPlaced(9);
  session.callConnected(9);
  EXPECT_TRUE(session.noMediaThroughNats(9, 4000));
  EXPECT_EQ(seen->blocked, (std::vector<std::pair<int, int>>{{8, 4000}, {9, 4000}}));
}

TEST_F(SessionTest, ReconnectBacksOffOnTheVirtualClockAndStopsWhenAsked) {
  session.setAutoReconnect(true);
  int64_t now = 0;
  session.callPlaced(1);
  session.callConnected(1);
  session.callEnded(1, EndCause::Camera, now);
  ASSERT_EQ(session.state(), SessionState::Reconnecting);
  // Each failed attempt doubles the wait, up to a minute.
  std::vector<int> waits;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int wait = session.reconnectSeconds(now);
    waits.push_back(wait);
    EXPECT_FALSE(session.reconnectDue(now + wait * 1000 - 1));
    now += wait * 1000;
    ASSERT_TRUE(session.reconnectDue(now));
    EXPECT_FALSE(session.reconnectDue(now)) << "one call per attempt";
    EXPECT_EQ(session.state(), SessionState::Connecting);
    session.callEnded(0, EndCause::Refused, now);  // placing failed
  }
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 60, 60}));
  EXPECT_EQ(seen->countdown.front(), 1);

  // A live call starts the back-off over.
  ASSERT_TRUE(session.reconnectDue(now + 60000));
  session.callPlaced(2);
  session.callConnected(2);
  session.callEnded(2, EndCause::Silence, now);
  EXPECT_EQ(session.reconnectSeconds(now), 1);

  // Closing the view stops it; so does the user's own hang-up.
  session.stopReconnect();
  EXPECT_EQ(session.state(), SessionState::Ended);
  EXPECT_FALSE(session.reconnectDue(now + 100000));
  session.callPlaced(3);
  session.callEnded(3, EndCause::User, now);
  EXPECT_EQ(session.state(), SessionState::Idle);
  EXPECT_FALSE(session.reconnectDue(now + 100000));
}

TEST(SessionList, RoutesByCallAndSubscriptionAndAppliesTheOption) {
  RecordingLink link;
  SessionList list(link);
  list.at(1)->callPlaced(40);
  list.at(3)->setSubscription(9);
  EXPECT_EQ(list.byCall(40)->index(), 1);
  EXPECT_EQ(list.byCall(0), nullptr);
  EXPECT_EQ(list.bySubscription(9)->index(), 3);
  EXPECT_EQ(list.bySubscription(8), nullptr);
  EXPECT_EQ(list.at(SessionList::kSlots), nullptr);

  list.setAutoReconnect(true);
  list.at(1)->callEnded(40, EndCause::Camera, 0);
  EXPECT_TRUE(list.dueForReconnect(500).empty());
  EXPECT_EQ(list.dueForReconnect(1000), std::vector<int>{1});
  list.at(1)->setReachable(true);
  list.reset(1);
  EXPECT_EQ(list.at(1)->state(), SessionState::Idle);
  EXPECT_FALSE(list.at(1)->reachable()) << "the next camera of the slot has its own lamp";
  EXPECT_TRUE(list.at(1)->autoReconnect()) << "the option outlives a group change";
}

TEST(SessionList, TheSessionOwnsItsCallsTunnelReferenceUntilTheCallIsOver) {
  RecordingLink link;
  SessionList list(link);
  auto s = list.at(2);
  // A placement that fails gives its reference back at once.
  s->holdCallTunnel(0xA1);
  EXPECT_EQ(s->callTunnel(), 0xA1u);
  s->dropCallTunnel();
  EXPECT_EQ(link.released, std::vector<uint32_t>{0xA1});
  EXPECT_EQ(s->callTunnel(), 0u);

  // Ended by the user: kept for the BYE until that call's end is reported, whichever session
  // the report reaches the list through; a report for another call releases nothing.
  s->holdCallTunnel(0xB2);
  ASSERT_TRUE(s->closeCallTunnel(70));
  EXPECT_EQ(s->callTunnel(), 0u) << "the next call of the camera starts without it";
  s->holdCallTunnel(0xC3);  // the camera's next call, while the BYE of call 70 goes out
  list.releaseClosingTunnel(71);
  EXPECT_EQ(link.released.size(), 1u);
  list.releaseClosingTunnel(70);
  list.releaseClosingTunnel(70);  // the grace time runs out after the report: once only
  EXPECT_EQ(link.released, (std::vector<uint32_t>{0xA1, 0xB2}));
  EXPECT_EQ(s->tunnelsHeld(), 1u);

  // Ended by the camera: the standing call's reference goes.
  s->releaseCallTunnel();
  EXPECT_EQ(link.released.back(), 0xC3u);
  EXPECT_FALSE(s->closeCallTunnel(72)) << "a call without a tunnel keeps nothing";

  // The tunnel service closed every tunnel: nothing is released twice.
  s->holdCallTunnel(0xD4);
  s->closeCallTunnel(73);
  s->holdCallTunnel(0xE5);
  list.forgetTunnels();
  list.releaseClosingTunnel(73);
  EXPECT_EQ(s->tunnelsHeld(), 0u);
  EXPECT_EQ(link.released, (std::vector<uint32_t>{0xA1, 0xB2, 0xC3}));
}

// The loaded camera's group tunnel is the session's: given only over the one expected, taken
// once, and gone with the camera (another camera in the slot, or every tunnel closed at once).
TEST(SessionList, TheSessionKeepsItsCamerasGroupTunnel) {
  RecordingLink link;
  SessionList list(link);
  auto s = list.at(1);
  CameraAddress camera;
  camera.host = "192.0.2.7";
  s->setCamera(camera);
  EXPECT_TRUE(s->replaceGroupTunnel(0, 0x11));
  EXPECT_FALSE(s->replaceGroupTunnel(0, 0x12)) << "an opening that lost the race keeps its own";
  EXPECT_TRUE(s->replaceGroupTunnel(0x11, 0x13)) << "a renewal";
  list.reset(1);
  EXPECT_EQ(s->groupTunnel(), 0x13u) << "a group change's reset leaves the loaded camera's tunnel";
  EXPECT_EQ(s->takeGroupTunnel(), 0x13u);
  EXPECT_EQ(s->takeGroupTunnel(), 0u);

  ASSERT_TRUE(s->replaceGroupTunnel(0, 0x21));
  s->setCamera(std::nullopt);
  EXPECT_EQ(s->groupTunnel(), 0u) << "the camera's tunnel leaves with it";
  ASSERT_TRUE(s->replaceGroupTunnel(0, 0x22));
  list.forgetTunnels();
  EXPECT_EQ(s->groupTunnel(), 0u);
  EXPECT_TRUE(link.released.empty()) << "the session releases nothing of the group's itself";
}

TEST(TaskRunner, RunsInDueOrderAndStopLeavesNothingBehind) {
  TaskRunner runner;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> g(mu);
      order.push_back(n);
      cv.notify_all();
    };
  };
  EXPECT_FALSE(runner.post(record(0))) << "not started";
  runner.start();
  runner.post(record(3), 60);
  runner.post(record(1));
  runner.post(record(2), 30);
  runner.post([] { throw std::runtime_error("bad task"); });
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return order.size() == 3; }));
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3})) << "a throwing task does not end the worker";
  runner.post(record(4), 60000);
  runner.stop();
  EXPECT_EQ(runner.queued(), 0u);
  EXPECT_FALSE(runner.post(record(5)));
}

// Each way a call can go, as the user is told it: the session's status at the end of the steps.
TEST(SessionStatusTable, EachOutcomeReadsAsTheUserIsTold) {
  struct Row {
    const char* name;
    std::function<void(CameraSession&)> steps;
    StatusKind kind;
    int code = 0;
  };
  constexpr int c = 21;
  const Row rows[] = {
      {"placed", [](CameraSession& s) { s.callPlaced(c); }, StatusKind::Calling},
      {"ringing", [](CameraSession& s) { s.callPlaced(c); s.callRinging(c); }, StatusKind::Ringing},
      {"an earlier call's ringing", [](CameraSession& s) { s.callPlaced(c); s.callRinging(c - 1); },
       StatusKind::Calling},
      {"answered", [](CameraSession& s) { s.callPlaced(c); s.callConnected(c); }, StatusKind::Connected},
      {"refused with a code", [](CameraSession& s) { s.callPlaced(c); s.callEnded(c, EndCause::Refused, 0, 486); },
       StatusKind::Refused, 486},
      {"timed out after ringing",
       [](CameraSession& s) { s.callPlaced(c); s.callRinging(c); s.callEnded(c, EndCause::Refused, 0, kRequestTimeout); },
       StatusKind::NoAnswer},
      {"timed out without a word",
       [](CameraSession& s) { s.callPlaced(c); s.callEnded(c, EndCause::Refused, 0, kRequestTimeout); },
       StatusKind::Unreachable},
      {"no address", [](CameraSession& s) { s.callEnded(0, EndCause::Unreachable, 0); }, StatusKind::Unreachable},
      {"the camera hangs up",
       [](CameraSession& s) { s.callPlaced(c); s.callConnected(c); s.callEnded(c, EndCause::Camera, 0); },
       StatusKind::EndedByCamera},
      {"the camera hangs up on the login",
       [](CameraSession& s) { s.callPlaced(c); s.callConnected(c); s.loginSent(c); s.callEnded(c, EndCause::Camera, 0); },
       StatusKind::LoginFailed},
      {"a hang-up after the login passed",
       [](CameraSession& s) {
         s.callPlaced(c); s.callConnected(c); s.loginSent(c); s.loginAccepted(c); s.callEnded(c, EndCause::Camera, 0);
       },
       StatusKind::EndedByCamera},
      {"a command refused after the login",
       [](CameraSession& s) { s.callPlaced(c); s.callConnected(c); s.loginSent(c); s.loginRefused(c); },
       StatusKind::LoginFailed},
      {"a refused login stays told when the call ends",
       [](CameraSession& s) {
         s.callPlaced(c); s.callConnected(c); s.loginSent(c); s.loginRefused(c); s.callEnded(c, EndCause::Camera, 0);
       },
       StatusKind::LoginFailed},
      {"the password put right by hand",
       [](CameraSession& s) {
         s.callPlaced(c); s.callConnected(c); s.loginSent(c); s.loginRefused(c); s.loginAccepted(c);
       },
       StatusKind::Connected},
      {"silent, then closed by the window",
       [](CameraSession& s) { s.callPlaced(c); s.callConnected(c); s.mediaSilent(c); s.callEnded(c, EndCause::User, 0); },
       StatusKind::Silent},
      {"closed by the user", [](CameraSession& s) { s.callPlaced(c); s.callConnected(c); s.callEnded(c, EndCause::User, 0); },
       StatusKind::Idle},
      {"no decoder", [](CameraSession& s) { s.callPlaced(c); s.callConnected(c); s.noDecoder(c, "MPEG-4"); },
       StatusKind::NoDecoder},
      {"registration refused while idle", [](CameraSession& s) { s.registrationFailed(0); },
       StatusKind::RegistrationFailed},
      {"registration passed again", [](CameraSession& s) { s.registrationFailed(0); s.registrationRestored(); },
       StatusKind::Idle},
      {"a passing registration leaves other news",
       [](CameraSession& s) { s.callPlaced(c); s.callEnded(c, EndCause::Refused, 0, 486); s.registrationRestored(); },
       StatusKind::Refused, 486},
      {"registration refused under a live call",
       [](CameraSession& s) { s.callPlaced(c); s.callConnected(c); s.registrationFailed(0); }, StatusKind::Connected},
      {"a new camera in the slot",
       [](CameraSession& s) { s.callPlaced(c); s.callEnded(c, EndCause::Refused, 0, 486); s.resetForNewCamera(); },
       StatusKind::Idle},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingLink link;
    CameraSession session(0, link);
    auto seen = std::make_shared<RecordingObserver>();
    session.addObserver(seen);
    row.steps(session);
    const SessionStatus st = session.status();
    EXPECT_EQ(st.kind, row.kind) << statusKindName(st.kind);
    EXPECT_EQ(st.code, row.code);
    // Observers were told every change, the last one being the status now.
    if (st != SessionStatus{}) {
      ASSERT_FALSE(seen->statuses.empty());
      EXPECT_EQ(seen->statuses.back(), st);
    }
  }
}

TEST_F(SessionTest, ReconnectStatusCountsDownAndWakesOnlyWhenItChanges) {
  session.setAutoReconnect(true);
  EXPECT_EQ(session.nextReconnectWake(), -1) << "nothing to wake for";
  session.callPlaced(5);
  session.callEnded(5, EndCause::Refused, 0, 486);
  SessionStatus st = session.status();
  EXPECT_EQ(st.kind, StatusKind::Reconnecting);
  EXPECT_EQ(st.reason, StatusKind::Refused);
  EXPECT_EQ(st.code, 486);
  EXPECT_EQ(st.seconds, 1);
  EXPECT_EQ(session.nextReconnectWake(), 1000) << "the call's time";
  ASSERT_TRUE(session.reconnectDue(1000));
  EXPECT_EQ(session.status().kind, StatusKind::Calling);

  // The second failure waits 2 s: one wake when the countdown shows 1, one at the call's time.
  session.callEnded(0, EndCause::Unreachable, 1000);
  EXPECT_EQ(session.status().seconds, 2);
  EXPECT_EQ(session.status().reason, StatusKind::Unreachable);
  EXPECT_EQ(session.nextReconnectWake(), 2000);
  EXPECT_FALSE(session.reconnectDue(2000));
  EXPECT_EQ(session.status().seconds, 1);
  EXPECT_EQ(session.nextReconnectWake(), 3000);

  // The user's close ends the wait; the reason stays told.
  session.stopReconnect();
  EXPECT_EQ(session.status().kind, StatusKind::Unreachable);
  EXPECT_EQ(session.nextReconnectWake(), -1);
}

TEST_F(SessionTest, ARepliesPurposeIsTheCommandsItAnswersTakenOnce) {
  session.callPlaced(3);
  ASSERT_EQ(session.sendCommand("QD7210.Query.INFO", Purpose::InfoDialog), CommandResult::Sent);
  session.commandAnswered(3);
  EXPECT_EQ(session.takeAnswer(ReplyKind::PtzPreset), Purpose::Plain) << "another kind of reply";
  ASSERT_EQ(session.sendCommand("QD7210.Query.color"), CommandResult::Sent);
  session.commandAnswered(3);
  EXPECT_EQ(session.takeAnswer(ReplyKind::Info), Purpose::InfoDialog) << "a plain command in between keeps it";
  EXPECT_EQ(session.takeAnswer(ReplyKind::Info), Purpose::Plain) << "taken once";

  // The endpoint's login check: its INFO reply opens nothing, and a later "Camera Info.." wins.
  session.awaitAnswer(Purpose::LoginCheck);
  session.awaitAnswer(Purpose::CruiseDialog);
  EXPECT_EQ(session.takeAnswer(ReplyKind::Info), Purpose::Plain);
  EXPECT_EQ(session.takeAnswer(ReplyKind::PtzPreset), Purpose::CruiseDialog);

  // A command the stack refused awaits nothing; a new call forgets what the last one awaited.
  link.result = -1;
  EXPECT_EQ(session.sendCommand("QD7210.Query.INFO", Purpose::InfoDialog), CommandResult::NoCall);
  EXPECT_EQ(session.takeAnswer(ReplyKind::Info), Purpose::Plain);
  session.awaitAnswer(Purpose::InfoDialog);
  session.callPlaced(4);
  EXPECT_EQ(session.takeAnswer(ReplyKind::Info), Purpose::Plain);
}
