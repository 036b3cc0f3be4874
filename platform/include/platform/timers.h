// Timers for the programs' periodic work (the STUN keep-alive, refreshes), with periods in
// seconds.
//
// One timer thread sleeps on a condition variable until the earliest due time among the armed
// timers, or until a timer is added, cancelled or re-armed, or the service stops; it never wakes
// on a fixed beat, so with no timer due it does not run at all. When it wakes it runs the
// expiry callback of every timer that is due, earliest due time first (timers due at the same
// time in the order they were armed), with (tick, period, argument); tick is the service's time
// in whole seconds. A return of 0 ends the timer; any other value is the new period in seconds
// and the timer is due again that many seconds after the time of this run.
//
// The release callback (may be null) runs exactly once per timer: when its expiry returned 0,
// when the thread frees it after a cancel, or at timersStop.
//
// Threads and locks: timerAdd, timerCancel, timerRearm and timersTick may be called from any
// thread, callbacks included. The service's one mutex guards the records; it is never held
// while a callback runs, so callbacks may add, cancel and re-arm timers. Expiry and release
// callbacks run on the timer thread (checked in debug builds with orv::ThreadAffinity), or, in
// manual mode, on the thread that calls timersStep; timersStop runs the release callbacks of the
// timers left on its own thread.
#pragma once
#include <cstdint>

namespace orv {

using TimerExpiry = int (*)(uint32_t tick, int period, void* arg);
using TimerRelease = void (*)(void* arg);
// Timer handle; 0 is never a valid handle. A stale handle is harmless (cancel returns -1).
using TimerId = uint64_t;

// Creates the timer thread (tries round-robin scheduling like the stack worker). Returns 0, also
// when it already runs; -1 when the thread cannot be created.
int timersStart();
// Stops the thread and frees every timer, calling its release callback. Must not be called from
// a timer callback (returns -1 there).
int timersStop();
// The first expiry is one period from now. Returns 0 for a period below 1 or a null callback.
TimerId timerAdd(int periodSec, TimerExpiry expiry, void* arg, TimerRelease release);
// Cancels the timer: its expiry is not called again. Called from another thread while the
// expiry runs, it waits for that call to return, so that the caller may free what the timer
// uses. The timer thread frees the record (and runs its release) at once. Returns 0, or -1 for
// an unknown or already cancelled handle.
int timerCancel(TimerId id);
// Arms the timer anew: due one (new) period from now. Returns 0, or -1 for an unknown or
// cancelled handle or a period below 1. From the timer's own expiry, a non-zero return then
// keeps this new schedule.
int timerRearm(TimerId id, int periodSec);

// Without a thread: timersStartManual prepares the service on a virtual clock, and each
// timersStep runs what the timer thread would run at the current virtual time, then advances
// it by one second, without sleeping. For tests and tools.
int timersStartManual();
void timersStep();
// The service's time in whole seconds.
uint32_t timersTick();
// How many times the timer thread has woken and run its timers (a thread that waits for
// nothing does not count up). For tests of the service and of its users.
uint64_t timersPassCount();

}  // namespace orv
