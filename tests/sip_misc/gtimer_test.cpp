#include "misc/common/GTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// What a test timer saw: the ticks it ran at and whether it was released.
struct Probe {
  std::vector<uint32_t> ticks;
  std::vector<int> periods;
  std::vector<int> returns;  // what to return on each call; 0 after the list ends
  int released = 0;
  std::string* order = nullptr;
  char name = '?';
};

int onExpiry(uint32_t tick, int period, void* arg) {
  auto* p = static_cast<Probe*>(arg);
  p->ticks.push_back(tick);
  p->periods.push_back(period);
  if (p->order) *p->order += p->name;
  const size_t n = p->ticks.size();
  return n <= p->returns.size() ? p->returns[n - 1] : 0;
}
void onRelease(void* arg) { static_cast<Probe*>(arg)->released++; }

class GTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(GTimerStartManual(), 0); }
  void TearDown() override { GTimerStop(); }
  static void steps(int n) {
    for (int i = 0; i < n; ++i) GTimerStep();
  }
};

TEST_F(GTimerTest, RearmsWithTheReturnedPeriodAndReleasesOnZero) {
  Probe p;
  p.returns = {5, 2};
  const uint32_t t0 = GTimerTick();
  ASSERT_NE(GTimerAdd(1, onExpiry, &p, onRelease), 0u);
  steps(12);
  ASSERT_EQ(p.ticks.size(), 3u);
  EXPECT_EQ(p.ticks[0], t0 + 1);      // one period from now
  EXPECT_EQ(p.ticks[1], t0 + 1 + 5);  // returned 5: five seconds later
  EXPECT_EQ(p.ticks[2], t0 + 6 + 2);
  EXPECT_EQ(p.periods, (std::vector<int>{1, 5, 2}));
  EXPECT_EQ(p.released, 1);  // returned 0 at the third call
  steps(10);
  EXPECT_EQ(p.ticks.size(), 3u);
  EXPECT_EQ(p.released, 1);
}

TEST_F(GTimerTest, CancelStopsCallsAndReleasesOnce) {
  Probe p;
  p.returns = std::vector<int>(100, 1);
  const GTimerId id = GTimerAdd(1, onExpiry, &p, onRelease);
  steps(3);
  EXPECT_EQ(p.ticks.size(), 2u);
  EXPECT_EQ(GTimerCancel(id), 0);
  EXPECT_EQ(GTimerCancel(id), -1);
  steps(3);
  EXPECT_EQ(p.ticks.size(), 2u);
  EXPECT_EQ(p.released, 1);
  EXPECT_EQ(GTimerCancel(id), -1);  // stale handle is harmless
  EXPECT_EQ(GTimerAdd(0, onExpiry, &p, onRelease), 0u);
}

TEST_F(GTimerTest, StopReleasesEveryRecord) {
  Probe a, b;
  a.returns = b.returns = std::vector<int>(100, 1);
  GTimerAdd(1, onExpiry, &a, onRelease);
  GTimerAdd(30, onExpiry, &b, onRelease);
  steps(2);
  ASSERT_EQ(GTimerStop(), 0);
  EXPECT_EQ(a.released, 1);
  EXPECT_EQ(b.released, 1);
  EXPECT_TRUE(b.ticks.empty());
}

// A callback that adds a timer: the new record goes right behind the one being processed.
struct Adder {
  Probe* child;
  std::string* order;
};
int addChild(uint32_t, int, void* arg) {
  auto* a = static_cast<Adder*>(arg);
  *a->order += 'A';
  GTimerAdd(1, onExpiry, a->child, onRelease);
  return 0;
}

TEST_F(GTimerTest, TimerAddedFromCallbackRunsBehindItsParent) {
  std::string order;
  Probe child, tail;
  child.order = tail.order = &order;
  child.name = 'C';
  tail.name = 'T';
  child.returns = tail.returns = std::vector<int>(10, 1);
  Adder adder{&child, &order};
  GTimerAdd(1, addChild, &adder, nullptr);
  GTimerAdd(1, onExpiry, &tail, onRelease);
  steps(3);
  // Tick 1: A runs and adds C behind itself; C is due one tick later, then runs before T.
  EXPECT_EQ(order, "ATCT");
  ASSERT_EQ(GTimerStop(), 0);  // before the probes go out of scope
  EXPECT_EQ(child.released + tail.released, 2);
}

TEST(GTimerThread, TicksOncePerSecond) {
  Probe p;
  p.returns = {1, 1, 1};
  ASSERT_EQ(GTimerStart(), 0);
  GTimerAdd(1, onExpiry, &p, onRelease);
  const auto start = std::chrono::steady_clock::now();
  while (p.released == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(8))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(GTimerStop(), 0);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(p.ticks.size(), 4u);
  EXPECT_EQ(p.released, 1);
  EXPECT_GE(secs, 3.0);
}

}  // namespace
