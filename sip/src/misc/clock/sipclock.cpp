#include "misc/clock/sipclock.h"

#include <atomic>

#include "platform/tick.h"

namespace {
std::atomic<SipClockFn> g_clock{nullptr};
}

uint32_t SipNowMs() {
  SipClockFn fn = g_clock.load(std::memory_order_acquire);
  return fn ? fn() : orv::tickMs();
}

void SipSetClock(SipClockFn fn) { g_clock.store(fn, std::memory_order_release); }
