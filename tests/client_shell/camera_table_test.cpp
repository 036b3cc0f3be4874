/*
 * Checks the table that holds the cameras of the current group. add() hands out indexes from 0 and
 * gives -1 once four are held, and get() gives null outside the filled range. The stop hook is
 * called for an entry only while its media is open, whether through stop() or clear().
 */
#include "client/camera/core/camera_table.h"

#include <gtest/gtest.h>

using namespace orv::client;

namespace {
CameraBookFields cam(const std::string& phone)
{
    CameraBookFields f;
    f.phone = phone;
    f.ip = "127.0.0.2";
    return f;
}
}  // namespace

TEST(CameraTable, HoldsAtMostFourInOrder)
{
    CameraTable t;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t.add(cam(std::to_string(1000 + i))).index, i);
    EXPECT_EQ(t.add(cam("1004")).index, -1);
    EXPECT_EQ(t.count(), 4);
    EXPECT_EQ(t.get(3)->book.phone, "1003");
    EXPECT_EQ(t.get(4), nullptr);
    EXPECT_EQ(t.get(-1), nullptr);
    t.clear();
    EXPECT_EQ(t.count(), 0);
    EXPECT_EQ(t.get(0), nullptr);
}

TEST(CameraTable, StopClosesOnlyOpenMediaAndOnce)
{
    CameraTable t;
    std::vector<int> closed;
    t.setStopHook([&](int index, CameraEntry&) { closed.push_back(index); });
    t.add(cam("1000"));
    t.add(cam("1001"));
    t.get(0)->mediaOpen = true;
    t.stop(1);  // never started
    t.stop(4);  // outside the table
    EXPECT_TRUE(closed.empty());
    t.stop(0);
    t.stop(0);  // stopped already: closed once
    EXPECT_FALSE(t.get(0)->mediaOpen);
    EXPECT_EQ(closed, std::vector<int>{0});

    // Entry 0 was closed by stop(), so clear() adds just index 1 to the list.
    t.get(1)->mediaOpen = true;
    t.clear();  // the group goes: what is still open closes
    EXPECT_EQ(closed, (std::vector<int>{0, 1}));
    EXPECT_FALSE(t.add(cam("1002")).overwroteSession);
}
