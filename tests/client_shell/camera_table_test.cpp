#include "client/shell/camera_table.h"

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

TEST(CameraTable, StopOnlyForTheStartedSession)
{
    CameraTable t;
    std::vector<int> closed;
    t.setStopHook([&](int index, CameraEntry&) { closed.push_back(index); });
    t.add(cam("1000"));
    t.add(cam("1001"));
    t.get(0)->inUse = 7;
    t.get(0)->callHandle = 7;
    int idx = -1;
    EXPECT_EQ(t.findByCall(7, &idx), t.get(0));
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(t.findByCall(0), nullptr);  // entries without a session have handle 0

    t.stop(0, 8);  // another session's handle
    EXPECT_EQ(t.get(0)->inUse, 7);
    t.stop(1, 0);  // never started
    EXPECT_TRUE(closed.empty());
    t.stop(0, 7);
    EXPECT_EQ(t.get(0)->inUse, 0);
    EXPECT_EQ(closed, std::vector<int>{0});
}
