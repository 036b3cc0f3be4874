// A camera's texts reach the Qt side through its session only: read once by the session, then
// posted to the GUI thread as SessionSignals::replyReceived.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <thread>

#include "client/camera/adapter/session_signals.h"
#include "client_shell/shell_fixture.h"

namespace {
struct NoLink : orv::camera::SessionLink {
  int sendCameraMessage(int, int, const std::string&) override { return 0; }
};
}  // namespace

TEST(SessionSignals, CameraRepliesArePostedOnceToTheGuiThread) {
  QCoreApplication& app = shelltest::app();
  NoLink link;
  auto session = std::make_shared<orv::camera::CameraSession>(0, link);
  orv::camera::SessionSignals adapter(session);
  std::vector<std::pair<orv::camera::ReplyKind, bool>> got;  // kind, on the GUI thread
  QObject::connect(&adapter, &orv::camera::SessionSignals::replyReceived, [&](const orv::camera::Reply& r) {
    got.emplace_back(r.kind, QThread::currentThread() == app.thread());
  });
  std::vector<QString> models;
  QObject::connect(&adapter, &orv::camera::SessionSignals::modelChanged,
                   [&](const QString& m) { models.push_back(m); });

  session->callPlaced(7);
  std::thread sipWorker([&] {
    session->textReceived("QD7210.Reply.Q.color(1,)");
    session->textReceived("QD7210.Reply.Query.INFO(1,x,2,0,HW_7250_B,cam-1,a,)");
    session->textReceived("QD7210.Reply.Unknown(1,)");  // no reply of ours: nothing
    session->textReceived("QD7210.MDEVENT");
  });
  sipWorker.join();
  EXPECT_TRUE(got.empty()) << "posted, not delivered on the worker";
  QCoreApplication::sendPostedEvents();
  using K = orv::camera::ReplyKind;
  EXPECT_EQ(got, (std::vector<std::pair<K, bool>>{{K::Color, true}, {K::Info, true}, {K::MotionEvent, true}}));
  EXPECT_EQ(models, std::vector<QString>{QStringLiteral("7250")});
}
