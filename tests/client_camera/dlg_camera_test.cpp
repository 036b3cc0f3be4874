#include "client/camera/view/dlg_camera.h"
#include "client_shell/fake_services.h"
#include "client_shell/shell_fixture.h"

#include <QAction>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace orv::client;
using shelltest::FakeServices;

namespace {

class DlgCameraTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        shelltest::app();
        parent = std::make_unique<QWidget>();
        for (int i = 0; i < 2; ++i) {
            CameraBookFields f;
            f.phone = "100" + std::to_string(i + 1);
            f.ip = "127.0.0." + std::to_string(i + 2);
            f.name = i == 0 ? "Door" : "";
            table.add(f);
            table.get(i)->mediaOpen = true;
            svc.calls[static_cast<size_t>(i)] = 100 + i;
            svc.status[static_cast<size_t>(i)] = kStatusConnected;
        }
        for (int i = 0; i < 3; ++i) {
            views[i] = new DlgCamera(i, table, svc.all(), dir.path() + "/", parent.get());
            views[i]->resize(320, 240);
        }
        views[0]->assignSession(100, 0);
        views[1]->assignSession(101, 1);
        CameraView::clearSelection();
    }
    void click(QWidget* w, Qt::MouseButton b = Qt::LeftButton)
    {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(50, 50), w->mapToGlobal(QPointF(50, 50)), b, b,
                          Qt::NoModifier);
        QApplication::sendEvent(w, &press);
    }
    QAction* item(DlgCamera* v, const char* name) { return v->cameraMenu()->findChild<QAction*>(QString::fromLatin1(name)); }

    shelltest::TempDir dir;
    CameraTable table;
    FakeServices svc;
    std::unique_ptr<QWidget> parent;
    DlgCamera* views[3] = {};
};

// The sessions of these tests send nothing: the view's commands go through the fake endpoint.
struct ModelLink : orv::camera::SessionLink {
    int sendCameraMessage(int, int, const std::string&) override { return 0; }
};

}  // namespace

TEST_F(DlgCameraTest, SelectingAsksAnUnknownModelOnce)
{
    std::vector<QString> models;
    QObject::connect(views[1], &DlgCamera::modelSelected, [&](const QString& m) { models.push_back(m); });
    click(views[0]);
    EXPECT_EQ(CameraView::selectedView(), 0);
    EXPECT_EQ(CameraView::selectedCall(), 100);
    EXPECT_EQ(svc.commands, std::vector<std::string>{"0 QD7210.Query.INFO"});
    click(views[0]);  // already selected: nothing is sent
    EXPECT_EQ(svc.commands.size(), 1u);

    // The model comes from the camera's session (its INFO reply).
    ModelLink link;
    auto session = std::make_shared<orv::camera::CameraSession>(1, link);
    views[1]->attachSession(session);
    session->textReceived("QD7210.Reply.Query.INFO(1,x,2,0,QD_7300_V2,CAM1,)");
    QCoreApplication::processEvents();
    EXPECT_EQ(views[1]->model(), "7300");
    click(views[1]);  // model known: the panel adapts, nothing is sent
    EXPECT_EQ(svc.commands.size(), 1u);
    EXPECT_EQ(models, std::vector<QString>{"7300"});
    click(views[2]);  // no camera
    EXPECT_EQ(CameraView::selectedCall(), -1);
    EXPECT_EQ(svc.commands.size(), 1u);
}

TEST_F(DlgCameraTest, OneCommandAtATime)
{
    item(views[0], "ImageItem")->trigger();
    EXPECT_EQ(svc.commands, std::vector<std::string>{"0 QD7210.Query.color"});
    EXPECT_TRUE(svc.pending[0]);
    item(views[0], "DeviceItem")->trigger();  // dropped while the reply is pending
    EXPECT_EQ(svc.commands.size(), 1u);
    EXPECT_FALSE(views[0]->sendCommand("QD7210.Query.INFO")) << "a refused command is not reported as sent";
    svc.answer(0);  // the reply arrived
    item(views[0], "TriggerDoItem")->trigger();
    EXPECT_EQ(svc.commands.back(), "0 QD7210.Set.DO");
    item(views[2], "ImageItem")->trigger();  // a view without a camera sends nothing
    EXPECT_EQ(svc.commands.size(), 2u);
}

TEST_F(DlgCameraTest, MenuFollowsTheModel)
{
    ModelLink link;
    auto session = std::make_shared<orv::camera::CameraSession>(0, link);
    views[0]->attachSession(session);
    for (const auto& [model, ptz] : {std::pair{"7250", false}, {"7210", false}, {"7251", false}, {"7300", true}, {"", true}}) {
        // The session tells the model: from an INFO reply, or none once another camera is loaded.
        if (*model)
            session->textReceived(std::string("QD7210.Reply.Query.INFO(1,x,2,0,QD_") + model + "_V2,CAM1,)");
        else
            session->resetForNewCamera();
        QCoreApplication::processEvents();
        EXPECT_EQ(views[0]->model(), QString::fromLatin1(model));
        EXPECT_EQ(item(views[0], "PresetItem")->isEnabled(), ptz) << model;
        EXPECT_EQ(item(views[0], "CruiseItem")->isEnabled(), ptz) << model;
        for (const char* grey : {"NatItem", "TunnelItem", "SchedulerItem"}) EXPECT_FALSE(item(views[0], grey)->isEnabled());
    }
}

namespace {
struct SilentLink : orv::camera::SessionLink {
    int sendCameraMessage(int, int, const std::string&) override { return 0; }
};
}  // namespace

TEST_F(DlgCameraTest, SessionNoticesReachOnlyTheirCall)
{
    // The view learns of silence and of the camera's replies from its session, and only for the
    // call it shows; each reply reaches it once.
    static SilentLink link;  // outlives the views, which hold the session until the fixture ends
    auto session = std::make_shared<orv::camera::CameraSession>(0, link);
    views[0]->attachSession(session);
    std::vector<orv::camera::ReplyKind> replies;
    QObject::connect(views[0], &DlgCamera::replyReceived,
                     [&](const orv::camera::Reply& r) { replies.push_back(r.kind); });
    session->callPlaced(101);  // not answered yet: the view still shows call 100
    session->textReceived("QD7210.Reply.Q.color(1)");
    session->mediaSilent(101);
    session->attentionCalled(101, true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(views[0]->callHandle(), 100);
    EXPECT_FALSE(views[0]->alarmed()) << "a call for attention marks only the view of its call";

    session->callPlaced(100);
    session->textReceived("QD7210.Reply.Q.color(1)");
    QCoreApplication::processEvents();
    EXPECT_EQ(replies, std::vector<orv::camera::ReplyKind>{orv::camera::ReplyKind::Color});

    click(views[0]);
    session->callConnected(100);
    session->mediaSilent(100);
    QCoreApplication::processEvents();
    EXPECT_TRUE(svc.has("session.end 0"));
    EXPECT_FALSE(table.get(0)->mediaOpen);
    EXPECT_EQ(svc.callOf(0), 0);
    EXPECT_EQ(views[0]->callHandle(), 0);
    EXPECT_EQ(CameraView::selectedView(), -1);
    EXPECT_FALSE(svc.has("session.end 1"));
}

TEST_F(DlgCameraTest, TheSessionsCallIsShownMarkedAndClosedThroughItsSignals)
{
    // Everything the live services tell a view comes through its session: the answered call is
    // shown, a call for attention in it is drawn, and its end by the camera closes the view (an
    // automatic reconnect goes on: the close is not the user's).
    static SilentLink link;  // outlives the views, which hold the session until the fixture ends
    auto session = std::make_shared<orv::camera::CameraSession>(2, link);
    session->setAutoReconnect(true);
    views[2]->attachSession(session);
    int lost = 0;
    QObject::connect(views[2], &DlgCamera::cameraLost, [&] { ++lost; });
    session->callPlaced(300);
    QCoreApplication::processEvents();
    EXPECT_EQ(views[2]->callHandle(), 0) << "a call is shown once the camera answers";
    session->callConnected(300);
    QCoreApplication::processEvents();
    EXPECT_EQ(views[2]->callHandle(), 300);
    EXPECT_EQ(views[2]->tableIndex(), 2);

    session->attentionCalled(300, true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(views[2]->alarmed());
    session->attentionCalled(300, false);
    QCoreApplication::processEvents();
    EXPECT_FALSE(views[2]->alarmed());

    session->attentionCalled(300, true);
    session->callEnded(300, orv::camera::EndCause::Camera, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(views[2]->callHandle(), 0);
    EXPECT_FALSE(views[2]->alarmed());
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(session->state(), orv::camera::SessionState::Reconnecting) << "closed by the camera, not the user";
    EXPECT_EQ(views[0]->callHandle(), 100) << "other views keep their calls";
}

TEST_F(DlgCameraTest, ReconnectRunsOnceWithinItsGuard)
{
    // The view ends its session and asks the window to start it again, as Refresh does; it never
    // places the call itself.
    std::vector<int> asked;
    QObject::connect(views[1], &CameraView::reconnectRequested, [&](int tableIndex) { asked.push_back(tableIndex); });
    views[1]->findChild<QPushButton*>("ReconnectButton")->click();
    views[1]->findChild<QPushButton*>("ReconnectButton")->click();
    EXPECT_EQ(svc.count("session.end 1"), 1);
    EXPECT_EQ(asked, std::vector<int>{1});
    EXPECT_EQ(svc.count("session.start"), 0);
    EXPECT_FALSE(table.get(1)->mediaOpen) << "the window prepares the media when it starts the call";
    EXPECT_TRUE(views[1]->reconnecting());
}

TEST_F(DlgCameraTest, SnapshotAndRecordingFolders)
{
    views[0]->findChild<QPushButton*>("SnapshotButton")->click();
    EXPECT_TRUE(svc.has("snapshot 0 " + dir.path() + "/OrvaneRec/1001_127.0.0.2/Snapshot/ snap"));
    views[0]->findChild<QPushButton*>("RecordButton")->click();
    EXPECT_TRUE(views[0]->isRecording());
    EXPECT_EQ(svc.recordings, std::vector<std::string>{"0 " + dir.path() + "/OrvaneRec/1001_127.0.0.2/Recording/ file"});
    views[0]->findChild<QPushButton*>("RecordButton")->click();
    EXPECT_FALSE(views[0]->isRecording());
    EXPECT_TRUE(svc.has("rec.stop 0"));
    views[2]->findChild<QPushButton*>("SnapshotButton")->click();  // no camera: nothing saved
    EXPECT_EQ(svc.count("snapshot"), 1);
}

TEST_F(DlgCameraTest, TitleOfAnAssignedView)
{
    EXPECT_EQ(views[0]->title(), "1. Door  127.0.0.2  ");
    EXPECT_EQ(views[1]->title(), "2. 1002  127.0.0.3  ");
    EXPECT_EQ(views[2]->title(), "3.     ");
}

namespace {
struct NoLink : orv::camera::SessionLink {
    int sendCameraMessage(int, int, const std::string&) override { return 0; }
};
}  // namespace

TEST_F(DlgCameraTest, TitleStripSaysWhatHappensToTheSession)
{
    using orv::camera::EndCause;
    NoLink link;
    auto session = std::make_shared<orv::camera::CameraSession>(0, link);
    views[0]->attachSession(session);
    auto titleAfterEvents = [&] {
        QCoreApplication::processEvents();
        return views[0]->title();
    };
    session->callPlaced(7);
    EXPECT_EQ(titleAfterEvents(), QStringLiteral("1. Door  127.0.0.2  \u2014 Calling"));
    session->callRinging(7);
    EXPECT_EQ(titleAfterEvents(), QStringLiteral("1. Door  127.0.0.2  \u2014 Ringing"));
    session->callConnected(7);
    EXPECT_EQ(titleAfterEvents(), "1. Door  127.0.0.2  ") << "a live call shows its caption only";
    session->loginSent(7);
    session->callEnded(7, EndCause::Camera, 0);
    EXPECT_EQ(titleAfterEvents(), QStringLiteral("1. Door  127.0.0.2  \u2014 Login failed: wrong password"));
    session->callPlaced(8);
    session->callEnded(8, EndCause::Refused, 0, 603);
    EXPECT_EQ(titleAfterEvents(), QStringLiteral("1. Door  127.0.0.2  \u2014 Refused by the camera (SIP 603)"));
    // Even with every caption part off the failure shows.
    views[0]->setCaptionFlags(CaptionFlags{false, false, false, false});
    EXPECT_EQ(views[0]->title(), QStringLiteral("1.  \u2014 Refused by the camera (SIP 603)"));
    session->callPlaced(9);
    session->callEnded(9, EndCause::User, 0);
    EXPECT_EQ(titleAfterEvents(), "1.     ") << "the user's close leaves nothing to tell";
}

namespace {

// A recorder that refuses, and passes on the notices a test sends.
class ScriptedRecorder final : public RecorderService {
public:
    bool isRecording(int) const override { return recording; }
    int startUntil(int, const std::string&, const std::string&, int64_t) override { return kErrCreate; }
    int startRecording(int, const std::string&, const std::string&) override { return kErrCreate; }
    void stopRecording(int) override { recording = false; }
    int snapshot(int, const std::string&, const std::string&) override { return kErrState; }
    void setNotify(int, std::function<void(const RecorderNotice&)> n) override { notify = std::move(n); }
    std::string lastError(int) const override { return "the disk is full"; }
    bool recording = false;
    std::function<void(const RecorderNotice&)> notify;
};

}  // namespace

TEST_F(DlgCameraTest, RecorderFailuresAndNoticesReachTheUser)
{
    ScriptedRecorder rec;
    ClientServices s = svc.all();
    s.recorder = &rec;
    auto* v = new DlgCamera(2, table, s, dir.path() + "/", parent.get());
    v->resize(320, 240);
    v->assignSession(100, 0);
    shelltest::MessageRecorder msgs;
    auto* recButton = v->findChild<QPushButton*>("RecordButton");
    recButton->click();
    EXPECT_FALSE(v->isRecording());
    EXPECT_FALSE(recButton->isChecked());
    EXPECT_EQ(msgs.texts(), std::vector<QString>{"Recording did not start: the disk is full"});
    v->findChild<QPushButton*>("SnapshotButton")->click();
    EXPECT_EQ(v->statusText(), "No snapshot: the disk is full");

    // A recording the recorder started itself (motion, schedule) and its end.
    ASSERT_TRUE(rec.notify);
    rec.recording = true;
    rec.notify({RecorderNotice::Started, "/r/filer_2020-1-1_0-0-0.avi", ""});
    EXPECT_TRUE(v->isRecording());
    EXPECT_TRUE(recButton->isChecked());
    rec.recording = false;
    rec.notify({RecorderNotice::Stopped, "/r/filer_2020-1-1_0-0-0.avi", ""});
    EXPECT_FALSE(recButton->isChecked());
    rec.notify({RecorderNotice::SnapshotSaved, "/s/snapr11-000.bmp", ""});
    EXPECT_EQ(v->statusText(), "Snapshot saved to /s/snapr11-000.bmp");
    rec.notify({RecorderNotice::Failed, "", "append rec file fail"});
    EXPECT_EQ(msgs.texts().back(), "append rec file fail");

    // The disk: a deletion to make room goes to the status line; a failed write ends the
    // recording with REC off and its reason; a start the recorder refused later puts REC back.
    rec.notify({RecorderNotice::Deleted, "/r/filer_2019-1-1_0-0-0.avi", "deleted for disk space"});
    EXPECT_EQ(v->statusText(), "Deleted /r/filer_2019-1-1_0-0-0.avi to make room on the disk");
    rec.recording = true;
    rec.notify({RecorderNotice::Started, "/r/filer_2020-1-1_0-0-1.avi", ""});
    rec.recording = false;
    rec.notify({RecorderNotice::Stopped, "/r/filer_2020-1-1_0-0-1.avi",
                "writing failed (No space left on device), the recording was stopped"});
    EXPECT_FALSE(recButton->isChecked());
    EXPECT_EQ(msgs.texts().back(),
              "/r/filer_2020-1-1_0-0-1.avi: writing failed (No space left on device), the recording was stopped");
    rec.notify({RecorderNotice::Started, "/r/filer_2020-1-1_0-0-2.avi", ""});
    EXPECT_TRUE(recButton->isChecked());
    rec.notify({RecorderNotice::Failed, "", "Recording did not start: already recording"});
    EXPECT_FALSE(recButton->isChecked());
    delete v;
    EXPECT_FALSE(rec.notify) << "a closed view takes no more notices";
}

TEST_F(DlgCameraTest, TitleButtonsTakeFocusAndNoticesReachTheWindow)
{
    // Each title button is reached by Tab and says what it does.
    for (const char* name : {"CloseButton", "SnapshotButton", "RecordButton", "MenuButton", "TalkButton", "ReconnectButton"}) {
        auto* b = views[0]->findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_NE(b, nullptr) << name;
        EXPECT_EQ(b->focusPolicy(), Qt::StrongFocus) << name;
        EXPECT_FALSE(b->accessibleName().isEmpty()) << name;
        EXPECT_EQ(b->accessibleName(), b->toolTip()) << name;
    }
    EXPECT_EQ(views[0]->accessibleName(), "Camera view 1: Door");

    // Motion and the recorder's failures become notices for the window; REC shows as a badge.
    ScriptedRecorder rec;
    ClientServices s = svc.all();
    s.recorder = &rec;
    auto* v = new DlgCamera(2, table, s, dir.path() + "/", parent.get());
    v->assignSession(100, 0);
    std::vector<std::pair<NoticeKind, QString>> notices;
    QObject::connect(v, &CameraView::cameraNotice, [&](NoticeKind k, const QString& d) { notices.emplace_back(k, d); });
    shelltest::MessageRecorder msgs;
    v->handleMotionEvent();
    rec.recording = true;
    rec.notify({RecorderNotice::Started, "/r/a.avi", ""});
    EXPECT_TRUE(v->recordingBadge());
    rec.recording = false;
    rec.notify({RecorderNotice::Stopped, "/r/a.avi", "writing failed"});
    EXPECT_FALSE(v->recordingBadge());
    rec.notify({RecorderNotice::Stopped, "/r/b.avi", ""});  // an ordinary end: no notice
    rec.notify({RecorderNotice::Failed, "", "the disk is full"});
    using N = std::pair<NoticeKind, QString>;
    EXPECT_EQ(notices, (std::vector<N>{{NoticeKind::Motion, QString()},
                                       {NoticeKind::RecordingFailed, "writing failed"},
                                       {NoticeKind::RecordingFailed, "the disk is full"}}));
    delete v;
}
