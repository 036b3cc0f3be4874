/*
 * Supplies the current time from a replaceable function or the system tick, and folds the due
 * times named since the last SipTimerRoundStart into the single earliest one.
 */
#include "misc/clock/sipclock.h"

#include <atomic>

#include "platform/tick.h"

namespace {
std::atomic<SipClockFn> g_clock{nullptr};

// The timer round (worker thread only).
struct TimerRound {
  uint32_t now = 0;
  uint32_t next = 0;
  bool named = false;
} g_round;
}

uint32_t SipNowMs() {
  SipClockFn fn = g_clock.load(std::memory_order_acquire);
  return fn ? fn() : orv::tickMs();
}

void SipSetClock(SipClockFn fn) { g_clock.store(fn, std::memory_order_release); }

void SipTimerRoundStart(uint32_t now) {
  g_round.now = now;
  g_round.named = false;
}

void SipTimerDueAt(uint32_t atMs) {
  if (static_cast<int32_t>(atMs - g_round.now) <= 0) atMs = g_round.now + kSipTimerStepMs;
  // The signed difference survives the wrap: 5 ranks after 0xFFFFFFF0, because 5 - 0xFFFFFFF0 is
  // 21.
  if (!g_round.named || static_cast<int32_t>(atMs - g_round.next) < 0) g_round.next = atMs;
  g_round.named = true;
}

void SipTimerDueSoon() { SipTimerDueAt(g_round.now + kSipTimerStepMs); }

bool SipTimerRoundNext(uint32_t* atMs) {
  if (g_round.named) *atMs = g_round.next;
  return g_round.named;
}
