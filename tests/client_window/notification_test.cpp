// A camera's call for attention reaches the desktop as a notification while the user works in
// another window: the main window with its real services against a simulated camera, and the
// test as the desktop's notification service on a session bus of its own.
#include "live_window.h"

#include "../client_shell/notification_bus.h"

#include <gtest/gtest.h>

using namespace livewin;

TEST(AttentionNotice, ACameraCallingReachesTheDesktopWhileTheUserIsElsewhere)
{
    app();
    LoopbackBlock addresses;  // the client, then the camera
    ASSERT_TRUE(addresses.claimed()) << "no free loopback addresses";
    const fs::path dir = fs::temp_directory_path() / ("client-notice-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::vector<CamDef> cams = {{addresses.at(1), "1301", "1111", {"--model", "7210"}}};
    auto camera = std::make_unique<Camera>(cams[0].ip, cams[0].phone, cams[0].password, cams[0].extra, dir);
    ASSERT_TRUE(camera->ready()) << "camera did not come up";
    shelltest::NotificationBus bus;
    ASSERT_TRUE(bus.ready) << "dbus-daemon did not start or the service could not register";

    auto win = std::make_unique<LiveWindow>(dir, addresses.at(0), cams);
    orv::client::MainOptions o = win->options();
    o.notificationBus = bus.address.toStdString();
    ASSERT_TRUE(win->start(o));
    ASSERT_TRUE(pumpUntil(
        [&] { return camera->control(R"({"cmd": "subscriptions"})")["subscriptions"].toArray().size() == 1; },
        15000))
        << "no eps subscription from the window";

    // The user works in another window; the camera's call button is pressed.
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
    ASSERT_FALSE(win->main().isActiveWindow());
    ASSERT_TRUE(camera->control(R"({"cmd": "event", "kind": "attention_on"})")["ok"].toBool());
    ASSERT_TRUE(pumpUntil([&] { return !bus.service.seen.empty(); }, 15000)) << "no notification";
    const shelltest::Notice& n = bus.service.seen.front();
    EXPECT_EQ(n.app, "Orvane");
    EXPECT_EQ(n.summary, "Cam 1 is calling");
    EXPECT_EQ(n.body, QString::fromStdString("1301  " + cams[0].ip));

    win.reset();
    camera.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
