// The camera control of a view: every reply acts (model, dialogs, the cruise mark), dialogs send
// through the view.
#include "client/camera/ptz/dlg_ptz_config.h"
#include "client/camera/settings/camera_control.h"
#include "client/camera/settings/dlg_config_image.h"
#include "client/camera/settings/dlg_info.h"
#include "client/camera/view/dlg_camera.h"
#include "client_shell/fake_services.h"
#include "client_shell/shell_fixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QSlider>

#include <gtest/gtest.h>

using namespace orv::client;
using shelltest::FakeServices;

namespace {

// The view's commands go through the fake endpoint; the session only keeps what they were for.
struct UnusedLink : orv::camera::SessionLink {
    int sendCameraMessage(int, int, const std::string&) override { return -1; }
};

class CameraControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        shelltest::app();
        CameraBookFields f;
        f.phone = "1001";
        f.ip = "127.0.5.2";
        table.add(f);
        table.get(0)->mediaOpen = true;
        svc.calls[0] = 100;
        view = std::make_unique<DlgCamera>(0, table, svc.all(), dir.path() + "/");
        view->assignSession(100, 0);
        view->attachSession(session);
        session->callPlaced(100);
        ControlContext ctx;
        ctx.configPath = ini();
        control = new CameraControl(*view, ctx);
    }
    void TearDown() override
    {
        view.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    std::string ini() const { return dir.path() + "/general_config.ini"; }
    // A text from the camera in the session's call as the endpoint hands it to the session; a
    // call other than the session's places that call first (the view still shows 100).
    void fromCamera(int call, const std::string& text)
    {
        if (session->call() != call) session->callPlaced(call);
        session->textReceived(text);
        QCoreApplication::sendPostedEvents();
    }
    void menu(const char* name) { view->cameraMenu()->findChild<QAction*>(QString::fromLatin1(name))->trigger(); }
    void answered() { svc.answer(0); }  // the camera's response to the MESSAGE

    shelltest::TempDir dir;
    CameraTable table;
    FakeServices svc;
    UnusedLink link;
    std::shared_ptr<orv::camera::CameraSession> session = std::make_shared<orv::camera::CameraSession>(0, link);
    std::unique_ptr<DlgCamera> view;
    CameraControl* control = nullptr;
};

}  // namespace

TEST_F(CameraControlTest, InfoSetsTheModelAndOpensInformationWhenAsked)
{
    std::vector<QString> models;
    QObject::connect(control, &CameraControl::modelChanged, [&](const QString& m) { models.push_back(m); });
    fromCamera(100, "QD7210.Reply.Query.INFO(1,x,2,0,QD_7250_V2,CAM1,)");
    EXPECT_EQ(view->model(), QStringLiteral("7250"));
    EXPECT_EQ(models, std::vector<QString>{"7250"});
    EXPECT_EQ(control->infoDialog(), nullptr) << "not asked for: no window";
    EXPECT_FALSE(view->cameraMenu()->findChild<QAction*>(QStringLiteral("PresetItem"))->isEnabled());

    menu("InfoItem");
    answered();
    fromCamera(100, "QD7210.Reply.Query.INFO(0,x,1,0,QD_7230_V2,CAM1,)");
    EXPECT_EQ(view->model(), QStringLiteral("7230"));
    ASSERT_NE(control->infoDialog(), nullptr);
    EXPECT_NE(qobject_cast<DlgServerInfo*>(control->infoDialog()), nullptr);

    // A reply in a call other than the one the view shows is not acted on; the model is the
    // camera's, told by its session whatever call it came in.
    fromCamera(101, "QD7210.Reply.Query.INFO(0,x,1,0,QD_7210_V2,CAM9,)");
    EXPECT_EQ(models, (std::vector<QString>{"7250", "7230"}));
    EXPECT_EQ(view->model(), QStringLiteral("7210"));
}

TEST_F(CameraControlTest, RepliesOpenTheirDialogsWhichSendThroughTheView)
{
    fromCamera(100, "QD7210.Reply.Query.INFO(0,x,1,0,QD_7230_V2,CAM1,)");  // the camera's model
    fromCamera(100, "QD7210.Reply.Q.color(50,50,50,50,0,1,0,0,0,)");
    auto* image = qobject_cast<DlgConfigImage*>(control->openDialog());
    ASSERT_NE(image, nullptr);
    image->findChild<QSlider*>(QStringLiteral("Hue"))->setValue(10);
    image->findChild<QAbstractButton*>(QStringLiteral("Apply"))->click();
    EXPECT_EQ(svc.commands, std::vector<std::string>{"0 QD7210.Set.color(50,50,50,10,0,1,0,0,0)"});

    // Preset.. opens the preset dialog, Cruise.. the cruise dialog, from the same reply.
    const std::string names = "QD7210.Reply.Query.PTZ.Preset(0,A,B,,,,,,,,,,,,,,,)";
    answered();
    menu("PresetItem");
    answered();
    fromCamera(100, names);
    EXPECT_NE(qobject_cast<DlgConfigPreset*>(control->openDialog()), nullptr);
    menu("CruiseItem");
    answered();
    fromCamera(100, names);
    auto* cruise = qobject_cast<DlgConfigCruise*>(control->openDialog());
    ASSERT_NE(cruise, nullptr);
    EXPECT_EQ(svc.commands.back(), "0 QD7210.Query.PTZ.Cruise(1,1)");
    answered();
    fromCamera(100, "QD7210.Reply.Query.PTZ.Cruise(1,1,5,1,2,,,,,,,,,,,,,,,,)");
    EXPECT_EQ(cruise->steps()[0], "2");
    EXPECT_EQ(cruise->stepName(0), QStringLiteral("B"));

    // The session ends: the open dialog closes and sends nothing.
    QPointer<QDialog> open(control->openDialog());
    const size_t sent = svc.commands.size();
    view->closeSession();
    EXPECT_TRUE(!open || !open->isVisible());
    EXPECT_EQ(svc.commands.size(), sent);
}
