// The stack's millisecond clock. Every timer of the stack (retransmissions, time-outs,
// registration and subscription refresh, TCP close delay) reads SipNowMs(); tests replace the
// source with a virtual clock and drive the worker tick by tick.
//
// The timer round: the worker wakes for its timer work at the earliest time a timer of the
// stack is due, not on a fixed beat. Its timer pass starts a round (SipTimerRoundStart); every
// check of a timer that is still to come names the time it is due (SipTimerDueAt), and work
// that must be looked at again without a time of its own (an instance winding down, address
// probes read from sockets the worker does not poll) asks for the next step
// (SipTimerDueSoon). SipTimerRoundNext then gives the earliest time named. Worker thread only
// (a pass holds g_sip.lock).
#pragma once
#include <cstdint>

using SipClockFn = uint32_t (*)();

// Wrapping unsigned milliseconds; compare by unsigned subtraction.
uint32_t SipNowMs();
// nullptr restores the system tick (orv::tickMs).
void SipSetClock(SipClockFn fn);

// True when at least `ms` milliseconds passed since `since` (wrap-safe).
inline bool SipElapsed(uint32_t now, uint32_t since, uint32_t ms) { return now - since >= ms; }

// Period of the timer work that has no time of its own, and the shortest wait for a timer
// named at or before the time of the round (it was looked at in this very round).
inline constexpr uint32_t kSipTimerStepMs = 100;
// Starts a round at `now`: no time named yet.
void SipTimerRoundStart(uint32_t now);
// A timer is due at `atMs` (SipNowMs time); one at or before the round's time counts as due one
// step later.
void SipTimerDueAt(uint32_t atMs);
// Look again one step later.
void SipTimerDueSoon();
// The earliest time named in the round; false when none was.
bool SipTimerRoundNext(uint32_t* atMs);
