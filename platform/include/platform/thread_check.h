// Debug-build checks that a class runs on the thread it says it runs on.
//
// A class that is driven by one thread keeps a ThreadAffinity and calls check() at the top of the
// methods that belong to that thread. The affinity binds to the first thread that checks (or to
// the thread that calls bindToCurrent(), e.g. a worker at the start of its loop); release() lets
// the next check bind again (a worker that is stopped and started anew). In a build with NDEBUG
// the checks cost nothing and never fail; in a debug build a check from another thread prints
// what was called and aborts, so the test suites catch a call from the wrong thread at once.
//
// Thread safety: every member may be called from any thread (the owner is an atomic).
#pragma once
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace orv {

class ThreadAffinity {
 public:
  void bindToCurrent() { owner_.store(std::this_thread::get_id(), std::memory_order_release); }
  void release() { owner_.store(std::thread::id(), std::memory_order_release); }
  // True when the affinity is bound to the calling thread (or not bound yet).
  bool isCurrent() const {
    std::thread::id owner = owner_.load(std::memory_order_acquire);
    return owner == std::thread::id() || owner == std::this_thread::get_id();
  }
  // what: the class and method, for the message ("Endpoint::onCallEvent").
  void check([[maybe_unused]] const char* what) {
#ifndef NDEBUG
    std::thread::id none;
    std::thread::id self = std::this_thread::get_id();
    if (owner_.compare_exchange_strong(none, self, std::memory_order_acq_rel)) return;
    if (none == self) return;
    std::fprintf(stderr, "%s called on a thread it does not run on\n", what);
    std::abort();
#endif
  }

 private:
  std::atomic<std::thread::id> owner_{};
};

}  // namespace orv
