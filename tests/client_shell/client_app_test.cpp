// The client's run as a whole: what it returns when it cannot start.
#include "client/shell/client_app.h"
#include "client/shell/command_line.h"
#include "fake_services.h"
#include "shell_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace orv::client;

TEST(ClientApp, NoUsableInterfaceEndsWithItsExitCodeNotSuccess)
{
    shelltest::app();
    shelltest::TempDir dir;
    shelltest::FakeServices svc;
    ClientApp::Options opts;
    opts.instancePath = dir.file("instance");
    opts.main.configPath = dir.file("general_config.ini");
    opts.main.bookPath = dir.file("group_list");
    opts.main.langPath = dir.file("orvane_lang.BIN");
    opts.main.trayIcon = false;
    // An empty list makes the start fail in the same way on every machine, whatever network it
    // has.
    opts.main.interfaces = [](bool) { return std::vector<orv::NetInterface>{}; };
    EXPECT_EQ(ClientApp::run(std::move(opts), svc.all(), nullptr, {}), kExitNoInterface);
    // The exit code alone would not show how far the start got. The call count proves that the run
    // ended before the endpoint was started.
    EXPECT_EQ(svc.count("endpoint.start"), 0);
}

}  // namespace
