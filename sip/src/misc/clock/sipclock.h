// The stack's millisecond clock. Every timer of the stack (retransmissions, time-outs,
// registration and subscription refresh, TCP close delay) reads SipNowMs(); tests replace the
// source with a virtual clock and drive the worker tick by tick.
#pragma once
#include <cstdint>

using SipClockFn = uint32_t (*)();

// Wrapping unsigned milliseconds; compare by unsigned subtraction.
uint32_t SipNowMs();
// nullptr restores the system tick (orv::tickMs).
void SipSetClock(SipClockFn fn);

// True when at least `ms` milliseconds passed since `since` (wrap-safe).
inline bool SipElapsed(uint32_t now, uint32_t since, uint32_t ms) { return now - since >= ms; }
