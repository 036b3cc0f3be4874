/*
 * Runs callbacks on a counter of seconds, either from its own thread or by hand through
 * GTimerStep. GTimerAdd and GTimerCancel only edit the record list; pass() calls what is due and
 * erases ended records, and freeAll() empties the list on stop. One recursive lock guards the
 * records and stays held during callbacks, so a callback may add or cancel timers while other
 * threads wait.
 */
#include "misc/common/GTimer.h"

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>

#include "platform/thread.h"

namespace {

struct Record {
  GTimerId self;  // 0 once cancelled
  GTimerId id;
  uint32_t due;
  int period;
  GTimerExpiry expiry;
  GTimerRelease release;
  void* arg;
};

struct Service {
  std::recursive_mutex lock;  // the records; held during a pass and its callbacks
  std::list<Record> records;
  uint32_t tick = 0;
  GTimerId nextId = 1;
  bool inPass = false;
  std::list<Record>::iterator current;  // record being processed, valid while inPass
  std::thread thread;
  std::thread::id threadId;
  bool running = false;

  std::mutex stopLock;  // the stop flag and the one-second wait
  std::condition_variable stopCv;
  bool stopping = false;
};

Service g;

// Signed difference, so a wrapped counter still compares correctly: due 5 at now 0xFFFFFFFF gives
// -6, not yet due.
bool isDue(uint32_t due, uint32_t now) { return static_cast<int32_t>(now - due) >= 0; }

void pass() {
  std::lock_guard<std::recursive_mutex> lk(g.lock);
  const uint32_t now = g.tick;
  g.inPass = true;
  for (auto it = g.records.begin(); it != g.records.end();) {
    if (it->self != 0 && isDue(it->due, now)) {
      g.current = it;
      // The result is the next period in seconds, and 0 ends the timer. self is tested again
      // because the callback may have cancelled its own record.
      const int r = it->expiry(now, it->period, it->arg);
      if (r != 0 && it->self != 0) {
        it->period = r;
        it->due = now + static_cast<uint32_t>(r);
      } else {
        it->self = 0;  // ended or cancelled from its own callback: freed below
      }
    }
    if (it->self == 0) {
      // Copied first, because erase destroys the node that holds release and arg.
      Record rec = *it;
      it = g.records.erase(it);
      if (rec.release) rec.release(rec.arg);
    } else {
      ++it;
    }
  }
  g.inPass = false;
}

void freeAll() {
  std::lock_guard<std::recursive_mutex> lk(g.lock);
  while (!g.records.empty()) {
    Record rec = g.records.front();
    g.records.pop_front();
    if (rec.release) rec.release(rec.arg);
  }
}

void threadMain() {
  for (;;) {
    pass();
    std::unique_lock<std::mutex> lk(g.stopLock);
    if (g.stopCv.wait_for(lk, std::chrono::seconds(1), [] { return g.stopping; })) return;
    lk.unlock();
    std::lock_guard<std::recursive_mutex> rl(g.lock);
    ++g.tick;
  }
}

}  // namespace

int GTimerStart() {
  std::lock_guard<std::recursive_mutex> lk(g.lock);
  if (g.running) return 0;
  {
    std::lock_guard<std::mutex> sl(g.stopLock);
    g.stopping = false;
  }
  // The new thread's first pass blocks on g.lock, so threadId and running are set before any
  // callback can run.
  try {
    g.thread = std::thread(threadMain);
  } catch (...) {
    return -1;
  }
  orv::tryRoundRobin(g.thread.native_handle());
  g.threadId = g.thread.get_id();
  g.running = true;
  return 0;
}

int GTimerStartManual() {
  std::lock_guard<std::recursive_mutex> lk(g.lock);
  if (g.running) return g.thread.joinable() ? -1 : 0;
  g.running = true;
  return 0;
}

void GTimerStep() {
  pass();
  std::lock_guard<std::recursive_mutex> lk(g.lock);
  ++g.tick;
}

uint32_t GTimerTick() {
  std::lock_guard<std::recursive_mutex> lk(g.lock);
  return g.tick;
}

int GTimerStop() {
  std::thread t;
  {
    std::lock_guard<std::recursive_mutex> lk(g.lock);
    if (g.inPass || std::this_thread::get_id() == g.threadId) return -1;  // from a timer callback
    t = std::move(g.thread);
    g.running = false;
  }
  // Joined without g.lock: the thread needs that lock to finish its pass and would otherwise never
  // reach the stop flag.
  if (t.joinable()) {
    {
      std::lock_guard<std::mutex> sl(g.stopLock);
      g.stopping = true;
    }
    g.stopCv.notify_all();
    t.join();
  }
  {
    std::lock_guard<std::recursive_mutex> lk(g.lock);
    g.threadId = std::thread::id();
  }
  freeAll();
  return 0;
}

GTimerId GTimerAdd(int periodSec, GTimerExpiry expiry, void* arg, GTimerRelease release) {
  if (periodSec < 1 || expiry == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lk(g.lock);
  const GTimerId id = g.nextId++;
  Record rec{id, id, g.tick + static_cast<uint32_t>(periodSec), periodSec, expiry, release, arg};
  // The running pass still walks over the new record but does not fire it: added at tick 7 with
  // period 1, it is due at 8.
  if (g.inPass)
    g.current = g.records.insert(std::next(g.current), rec);  // later adds keep their order
  else
    g.records.push_back(rec);
  return id;
}

int GTimerCancel(GTimerId id) {
  if (id == 0) return -1;
  std::lock_guard<std::recursive_mutex> lk(g.lock);
  for (auto& r : g.records)
    if (r.id == id) {
      if (r.self == 0) return -1;
      // Only marks the record; the next pass, or freeAll(), erases it and calls release.
      r.self = 0;
      return 0;
    }
  return -1;
}
