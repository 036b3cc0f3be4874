#include "platform/timers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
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

class TimersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(orv::timersStartManual(), 0); }
  void TearDown() override { orv::timersStop(); }
  static void steps(int n) {
    for (int i = 0; i < n; ++i) orv::timersStep();
  }
};

TEST_F(TimersTest, RearmsWithTheReturnedPeriodAndReleasesOnZero) {
  Probe p;
  p.returns = {5, 2};
  const uint32_t t0 = orv::timersTick();
  ASSERT_NE(orv::timerAdd(1, onExpiry, &p, onRelease), 0u);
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

TEST_F(TimersTest, CancelStopsCallsAndReleasesOnce) {
  Probe p;
  p.returns = std::vector<int>(100, 1);
  const orv::TimerId id = orv::timerAdd(1, onExpiry, &p, onRelease);
  steps(3);
  EXPECT_EQ(p.ticks.size(), 2u);
  EXPECT_EQ(orv::timerCancel(id), 0);
  EXPECT_EQ(orv::timerCancel(id), -1);
  steps(3);
  EXPECT_EQ(p.ticks.size(), 2u);
  EXPECT_EQ(p.released, 1);
  EXPECT_EQ(orv::timerCancel(id), -1);  // stale handle is harmless
  EXPECT_EQ(orv::timerAdd(0, onExpiry, &p, onRelease), 0u);
}

TEST_F(TimersTest, StopReleasesEveryRecord) {
  Probe a, b;
  a.returns = b.returns = std::vector<int>(100, 1);
  orv::timerAdd(1, onExpiry, &a, onRelease);
  orv::timerAdd(30, onExpiry, &b, onRelease);
  steps(2);
  ASSERT_EQ(orv::timersStop(), 0);
  EXPECT_EQ(a.released, 1);
  EXPECT_EQ(b.released, 1);
  EXPECT_TRUE(b.ticks.empty());
}

// A callback that adds a timer: timers due at the same time run in the order they were armed
// (added, or re-armed by their return value).
struct Adder {
  Probe* child;
  std::string* order;
};
int addChild(uint32_t, int, void* arg) {
  auto* a = static_cast<Adder*>(arg);
  *a->order += 'A';
  orv::timerAdd(1, onExpiry, a->child, onRelease);
  return 0;
}

TEST_F(TimersTest, TimerAddedFromCallbackRunsBehindItsParent) {
  std::string order;
  Probe child, tail;
  child.order = tail.order = &order;
  child.name = 'C';
  tail.name = 'T';
  child.returns = tail.returns = std::vector<int>(10, 1);
  Adder adder{&child, &order};
  orv::timerAdd(1, addChild, &adder, nullptr);
  orv::timerAdd(1, onExpiry, &tail, onRelease);
  steps(3);
  // Second 1: A runs and adds C, then T runs and is armed again after C; at second 2 C runs
  // before T.
  EXPECT_EQ(order, "ATCT");
  ASSERT_EQ(orv::timersStop(), 0);  // before the probes go out of scope
  EXPECT_EQ(child.released + tail.released, 2);
}

// What the timer thread ran, seen from the test thread.
struct Fired {
  std::mutex mu;
  std::condition_variable cv;
  std::string order;
  std::vector<std::chrono::steady_clock::time_point> at;
  int released = 0;
};
struct Shot {
  Fired* fired;
  char name;
};
int onShot(uint32_t, int, void* arg) {
  auto* s = static_cast<Shot*>(arg);
  std::lock_guard<std::mutex> lk(s->fired->mu);
  s->fired->order += s->name;
  s->fired->at.push_back(std::chrono::steady_clock::now());
  return 0;
}
void onShotRelease(void* arg) {
  auto* s = static_cast<Shot*>(arg);
  std::lock_guard<std::mutex> lk(s->fired->mu);
  s->fired->released++;
  s->fired->cv.notify_all();
}

class TimersThread : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(orv::timersStart(), 0); }
  void TearDown() override { orv::timersStop(); }
  // Waits until n timers were released (at most `limit`).
  bool waitReleased(Fired& f, int n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(f.mu);
    return f.cv.wait_for(lk, limit, [&] { return f.released >= n; });
  }
  // Passes of the timer thread over a quiet second.
  static uint64_t passesOverAQuietSecond() {
    const uint64_t before = orv::timersPassCount();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return orv::timersPassCount() - before;
  }
};

TEST_F(TimersThread, FireInDeadlineOrderCloseToTheirDueTime) {
  using namespace std::chrono;
  Fired f;
  Shot a{&f, 'A'}, b{&f, 'B'}, c{&f, 'C'};
  const auto start = steady_clock::now();
  ASSERT_NE(orv::timerAdd(3, onShot, &a, onShotRelease), 0u);
  ASSERT_NE(orv::timerAdd(1, onShot, &b, onShotRelease), 0u);
  ASSERT_NE(orv::timerAdd(2, onShot, &c, onShotRelease), 0u);
  ASSERT_TRUE(waitReleased(f, 3));
  std::lock_guard<std::mutex> lk(f.mu);
  EXPECT_EQ(f.order, "BCA");
  ASSERT_EQ(f.at.size(), 3u);
  // Each runs at its due time, not on a one-second beat: no earlier, and well within a beat
  // after it (the bound leaves room for a loaded machine).
  for (int i = 0; i < 3; ++i) {
    const auto late = duration_cast<milliseconds>(f.at[i] - start) - seconds(i + 1);
    EXPECT_GE(late.count(), 0) << f.order[i];
    EXPECT_LT(late.count(), 400) << f.order[i];
  }
}

TEST_F(TimersThread, AnIdleThreadDoesNotWakeAndChangesFromAnotherThreadWakeIt) {
  Fired f;
  Shot later{&f, 'L'}, soon{&f, 'S'};
  // Nothing armed: the thread sleeps.
  EXPECT_EQ(passesOverAQuietSecond(), 0u);
  // A timer due in a minute: the thread sleeps until then.
  const orv::TimerId idLater = orv::timerAdd(60, onShot, &later, onShotRelease);
  ASSERT_NE(idLater, 0u);
  EXPECT_EQ(passesOverAQuietSecond(), 0u);
  // Re-armed from this thread to one second: it runs then, once.
  const orv::TimerId idSoon = orv::timerAdd(60, onShot, &soon, onShotRelease);
  ASSERT_EQ(orv::timerRearm(idSoon, 1), 0);
  ASSERT_TRUE(waitReleased(f, 1));
  // Cancelled from this thread: the timer thread frees it at once, and never runs it.
  ASSERT_EQ(orv::timerCancel(idLater), 0);
  ASSERT_TRUE(waitReleased(f, 2));
  EXPECT_EQ(orv::timerRearm(idLater, 1), -1);
  EXPECT_EQ(passesOverAQuietSecond(), 0u);
  std::lock_guard<std::mutex> lk(f.mu);
  EXPECT_EQ(f.order, "S");
}

}  // namespace
