#include "../client_shell/fake_services.h"
#include "../client_shell/shell_fixture.h"
#include "client/lanscan/auto_scan.h"
#include "client/shell/dlg_config.h"
#include "scan_responder.h"

#include <QComboBox>
#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace orv::client;

TEST(AutoScan, PanelScansWritesTheBookAndLoadsTheGroup)
{
    shelltest::app();
    shelltest::TempDir dir;
    const uint16_t udp = scantest::freePort(SOCK_DGRAM);
    const uint16_t tcp = scantest::freePort(SOCK_STREAM);
    std::vector<std::vector<uint8_t>> records;
    for (int i = 1; i <= 5; ++i) records.push_back(scantest::record("300" + std::to_string(i) + "x", "127.0.0." + std::to_string(10 + i)));
    scantest::Responder cams(udp, tcp, records);
    lanscan::ScanAddress a;
    a.requestHost = "127.0.0.1";
    a.requestPort = udp;
    a.sourceHost = "127.0.0.1";
    a.sourcePort = 0;
    a.listenHost = "127.0.0.1";
    a.listenPort = tcp;

    CameraBook book(dir.file("group_list"));
    CameraTable table;
    shelltest::FakeServices svc;
    LanAutoScanner scanner(a);
    DlgConfig panel(book, table, svc.all(), &scanner, nullptr);
    panel.switchToGroup("Auto Scan");
    EXPECT_TRUE(scanner.running());
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < DlgConfig::kAutoLoadMs + 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    EXPECT_EQ(cams.requests, 1);
    const auto lines = book.readGroup("Auto Scan");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "3001@127.0.0.11@3001@0@1@@0=stuff");
    // Four shown and loaded; the fifth is in the book only.
    EXPECT_EQ(panel.slotText(3), "3004");
    ASSERT_EQ(table.count(), 4);
    EXPECT_EQ(table.get(0)->book.ip, "127.0.0.11");
    EXPECT_TRUE(panel.findChild<QComboBox*>("1012")->isEnabled());

    panel.switchToGroup("");  // leaving the group stops the worker
    EXPECT_FALSE(scanner.running());
}
