// Camera texts reach the views only as posted events that own their copy of the text.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "client/camera/endpoint/qt_endpoint_sink.h"
#include "client/shell/camera_view.h"

namespace {
struct Receiver : QObject {
  std::vector<std::pair<int, std::string>> got;
  bool event(QEvent* e) override {
    if (e->type() != orv::client::kEventCameraText) return QObject::event(e);
    auto* t = static_cast<orv::client::CameraTextEvent*>(e);
    got.emplace_back(t->call, t->text);
    return true;
  }
};
}  // namespace

TEST(QtEndpointSink, PostsToTheViewOfTheCallElseTheSelectedOne) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  Receiver viewOf7, selected;
  orv::camera::QtEndpointSink sink;
  sink.viewForCall = [&](int call) -> QObject* { return call == 7 ? &viewOf7 : nullptr; };
  sink.selectedView = [&]() -> QObject* { return &selected; };

  {
    std::string text = "QD7210.Reply.Q.color(1,)";
    sink.cameraText(7, text);
    text.assign("overwritten");  // the event holds its own copy
  }
  sink.cameraText(9, "QD7210.MDEVENT");
  EXPECT_TRUE(viewOf7.got.empty()) << "posted, not delivered on the calling thread";
  QCoreApplication::sendPostedEvents();
  ASSERT_EQ(viewOf7.got.size(), 1u);
  EXPECT_EQ(viewOf7.got[0], (std::pair<int, std::string>{7, "QD7210.Reply.Q.color(1,)"}));
  ASSERT_EQ(selected.got.size(), 1u);
  EXPECT_EQ(selected.got[0].first, 9);

  sink.selectedView = [] { return static_cast<QObject*>(nullptr); };
  sink.cameraText(9, "QD7210.MDEVENT");  // no view at all: dropped without harm
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(selected.got.size(), 1u);
}
