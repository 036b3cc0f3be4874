#include "platform/timers.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "platform/thread_check.h"

namespace orv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMsPerSecond = 1000;

struct Record {
  uint64_t dueMs = 0;
  uint64_t armOrder = 0;  // among equal due times, the timer armed first runs first
  int period = 0;
  TimerExpiry expiry = nullptr;
  TimerRelease release = nullptr;
  void* arg = nullptr;
  bool cancelled = false;
  bool rearmed = false;  // re-armed while its expiry ran
};

struct Service {
  std::mutex lock;  // everything below
  // The timer thread's wait: a change of the timers (added, cancelled, re-armed) or the stop.
  std::condition_variable changed;
  // An expiry has returned (a cancel from another thread waits for the one it cancels).
  std::condition_variable expiryDone;
  std::map<TimerId, Record> records;
  TimerId nextId = 1;
  uint64_t nextArmOrder = 1;
  TimerId runningId = 0;  // the timer whose expiry runs now, 0 for none
  bool inPass = false;
  bool changedFlag = false;
  bool stopping = false;
  bool started = false;  // by timersStart or timersStartManual
  bool manual = false;
  uint64_t manualNowMs = 0;
  uint64_t passes = 0;
  std::thread thread;
  std::thread::id threadId;  // the timer thread, or the stepping thread in manual mode
  ThreadAffinity affinity;   // the thread that runs the passes
  const Clock::time_point origin = Clock::now();
};

Service g;

uint64_t nowMs() {
  if (g.manual) return g.manualNowMs;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g.origin).count());
}

// The time a timer is armed at, rounded up to the next whole millisecond, so that it never runs
// before a full period has passed.
uint64_t armTimeMs() {
  if (g.manual) return g.manualNowMs;
  return static_cast<uint64_t>(
      std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - g.origin).count());
}

void markChanged() {
  g.changedFlag = true;
  g.changed.notify_all();
}

// The due timer that runs first, or records.end().
std::map<TimerId, Record>::iterator nextDue(uint64_t now) {
  auto best = g.records.end();
  for (auto it = g.records.begin(); it != g.records.end(); ++it) {
    const Record& r = it->second;
    if (r.cancelled || r.dueMs > now) continue;
    if (best == g.records.end() || r.dueMs < best->second.dueMs ||
        (r.dueMs == best->second.dueMs && r.armOrder < best->second.armOrder))
      best = it;
  }
  return best;
}

// The earliest due time of the armed timers; false when there is none.
bool earliestDue(uint64_t* due) {
  bool any = false;
  for (const auto& [id, r] : g.records) {
    if (r.cancelled) continue;
    if (!any || r.dueMs < *due) *due = r.dueMs;
    any = true;
  }
  return any;
}

// Frees the cancelled records (their release callbacks run without the lock).
void freeCancelled(std::unique_lock<std::mutex>& lk) {
  std::vector<Record> freed;
  for (auto it = g.records.begin(); it != g.records.end();) {
    if (it->second.cancelled) {
      freed.push_back(it->second);
      it = g.records.erase(it);
    } else {
      ++it;
    }
  }
  if (freed.empty()) return;
  lk.unlock();
  for (const Record& r : freed)
    if (r.release) r.release(r.arg);
  lk.lock();
}

// Runs every timer due at the time the pass starts, each expiry without the lock.
void pass(std::unique_lock<std::mutex>& lk) {
  g.affinity.check("orv::timers pass");
  ++g.passes;
  g.inPass = true;
  const uint64_t now = nowMs();
  for (auto it = nextDue(now); it != g.records.end(); it = nextDue(now)) {
    const TimerId id = it->first;
    Record rec = it->second;
    it->second.rearmed = false;
    g.runningId = id;
    lk.unlock();
    const int ret = rec.expiry(static_cast<uint32_t>(now / kMsPerSecond), rec.period, rec.arg);
    lk.lock();
    g.runningId = 0;
    g.expiryDone.notify_all();
    auto cur = g.records.find(id);
    if (cur == g.records.end()) continue;
    Record& r = cur->second;
    if (ret != 0 && !r.cancelled) {
      if (!r.rearmed) {
        r.period = ret;
        r.dueMs = now + static_cast<uint64_t>(ret) * kMsPerSecond;
        r.armOrder = g.nextArmOrder++;
      }
      continue;
    }
    r.cancelled = true;  // ended: freed below with the cancelled ones
  }
  freeCancelled(lk);
  g.inPass = false;
}

// Something for a pass to do: a timer due now, or a cancelled one to free.
bool workDue() {
  if (nextDue(nowMs()) != g.records.end()) return true;
  for (const auto& [id, r] : g.records)
    if (r.cancelled) return true;
  return false;
}

void threadMain() {
  std::unique_lock<std::mutex> lk(g.lock);
  g.affinity.bindToCurrent();
  const auto woken = [] { return g.stopping || g.changedFlag; };
  while (!g.stopping) {
    uint64_t due = 0;
    if (earliestDue(&due))
      g.changed.wait_until(lk, g.origin + std::chrono::milliseconds(due), woken);
    else
      g.changed.wait(lk, woken);
    g.changedFlag = false;
    // A change that leaves nothing due (a timer added for later) only sets the next wait.
    if (!g.stopping && workDue()) pass(lk);
  }
}

bool onTimerThread() { return g.threadId == std::this_thread::get_id(); }

}  // namespace

int timersStart() {
  std::lock_guard<std::mutex> lk(g.lock);
  if (g.started) return g.manual ? -1 : 0;
  g.stopping = false;
  g.changedFlag = false;
  g.manual = false;
  g.affinity.release();
  try {
    g.thread = std::thread(threadMain);
  } catch (...) {
    return -1;
  }
  tryRoundRobin(g.thread.native_handle());
  g.threadId = g.thread.get_id();
  g.started = true;
  return 0;
}

int timersStartManual() {
  std::lock_guard<std::mutex> lk(g.lock);
  if (g.started) return g.manual ? 0 : -1;
  g.manual = true;
  g.manualNowMs = 0;
  g.affinity.release();
  g.threadId = std::thread::id();
  g.started = true;
  return 0;
}

void timersStep() {
  std::unique_lock<std::mutex> lk(g.lock);
  if (!g.manual) return;
  g.threadId = std::this_thread::get_id();
  pass(lk);
  g.manualNowMs += kMsPerSecond;
}

uint32_t timersTick() {
  std::lock_guard<std::mutex> lk(g.lock);
  return static_cast<uint32_t>(nowMs() / kMsPerSecond);
}

uint64_t timersPassCount() {
  std::lock_guard<std::mutex> lk(g.lock);
  return g.passes;
}

int timersStop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(g.lock);
    // From a callback: the timer thread itself, or the stepping thread inside a step.
    if (g.threadId != std::thread::id() && onTimerThread() && (!g.manual || g.inPass)) return -1;
    t = std::move(g.thread);
    g.stopping = true;
    g.changed.notify_all();
  }
  if (t.joinable()) t.join();
  std::map<TimerId, Record> left;
  {
    std::lock_guard<std::mutex> lk(g.lock);
    left.swap(g.records);
    g.threadId = std::thread::id();
    g.affinity.release();
    g.started = false;
    g.manual = false;
    g.stopping = false;
  }
  for (const auto& [id, r] : left)
    if (r.release) r.release(r.arg);
  return 0;
}

TimerId timerAdd(int periodSec, TimerExpiry expiry, void* arg, TimerRelease release) {
  if (periodSec < 1 || expiry == nullptr) return 0;
  std::lock_guard<std::mutex> lk(g.lock);
  const TimerId id = g.nextId++;
  Record rec;
  rec.dueMs = armTimeMs() + static_cast<uint64_t>(periodSec) * kMsPerSecond;
  rec.armOrder = g.nextArmOrder++;
  rec.period = periodSec;
  rec.expiry = expiry;
  rec.release = release;
  rec.arg = arg;
  g.records.emplace(id, rec);
  markChanged();
  return id;
}

int timerCancel(TimerId id) {
  if (id == 0) return -1;
  std::unique_lock<std::mutex> lk(g.lock);
  auto it = g.records.find(id);
  if (it == g.records.end() || it->second.cancelled) return -1;
  it->second.cancelled = true;
  markChanged();
  // Another thread waits until a running expiry of this timer has returned.
  if (!g.manual && !onTimerThread())
    g.expiryDone.wait(lk, [id] { return g.runningId != id; });
  return 0;
}

int timerRearm(TimerId id, int periodSec) {
  if (periodSec < 1) return -1;
  std::lock_guard<std::mutex> lk(g.lock);
  auto it = g.records.find(id);
  if (it == g.records.end() || it->second.cancelled) return -1;
  Record& r = it->second;
  r.period = periodSec;
  r.dueMs = armTimeMs() + static_cast<uint64_t>(periodSec) * kMsPerSecond;
  r.armOrder = g.nextArmOrder++;
  if (g.runningId == id) r.rearmed = true;
  markChanged();
  return 0;
}

}  // namespace orv
