/*
 * Runs an unattended scan from the panel down to the camera table. Choosing the group starts the
 * scanner, a responder on loopback answers with camera records, and the accepted ones go into the
 * book in one write. The panel then loads the first four into its slots and the table. Scanner and
 * book are given the same file path, since the panel can only load what the scanner wrote there.
 */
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
    // More cameras than the group may hold, and one that answers twice.
    for (int i = 1; i <= 18; ++i)
        records.push_back(scantest::record(std::to_string(3000 + i) + "x", "127.0.0." + std::to_string(10 + i)));
    // Repeats 3002, so nineteen replies name eighteen cameras. Sixteen fit, 3017 and 3018 count as
    // dropped, and the repeat adds to neither number.
    records.push_back(records[1]);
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
    scanner.setBookPath(dir.file("group_list"));
    DlgConfig panel(book, table, svc.all(), &scanner, nullptr);
    panel.switchToGroup("Auto Scan");
    EXPECT_TRUE(scanner.running());
    QElapsedTimer t;
    // Qt timers fire only while events are processed, so the wait spins the event loop until
    // kAutoLoadMs has passed, with 500 ms to spare.
    t.start();
    while (t.elapsed() < DlgConfig::kAutoLoadMs + 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    EXPECT_EQ(cams.requests, 1);
    const auto lines = book.readGroup("Auto Scan");
    ASSERT_EQ(lines.size(), 1u + LanAutoScanner::kMaxFound) << "the group is bounded by the table's slots";
    EXPECT_EQ(lines[1], "3001@127.0.0.11@3001@0@1@@0=stuff");
    EXPECT_EQ(lines.back(), "3016@127.0.0.26@3016@0@1@@0=stuff");
    EXPECT_EQ(scanner.droppedCount(), 2u);
    EXPECT_EQ(scanner.bookWrites(), 1) << "one write for the whole scan, not one per reply";
    // Four shown and loaded; the others are in the book only.
    EXPECT_EQ(panel.slotText(3), "3004");
    ASSERT_EQ(table.count(), 4);
    EXPECT_EQ(table.get(0)->book.ip, "127.0.0.11");
    EXPECT_TRUE(panel.findChild<QComboBox*>("GroupList")->isEnabled());

    panel.switchToGroup("");  // leaving the group stops the worker
    EXPECT_FALSE(scanner.running());
}
