// One-second timers for the application's periodic work (STUN keep-alive, subscription refresh).
//
// One timer thread ticks once a second: under its recursive mutex it walks the records, frees the
// cancelled ones and calls the expiry callback of each record that is due with (tick, period,
// argument). A return of 0 ends the timer; any other value is the new period in seconds and the
// timer is due again that many ticks later. Callbacks run on the timer thread with the mutex held,
// so they may add and cancel timers; a timer added from a callback is placed behind the record
// being processed.
//
// The release callback (may be null) runs exactly once per record: when its expiry returned 0,
// when the cancelled record is freed, or at GTimerStop.
#pragma once
#include <cstdint>

using GTimerExpiry = int (*)(uint32_t tick, int period, void* arg);
using GTimerRelease = void (*)(void* arg);
// Timer handle; 0 is never a valid handle. A stale handle is harmless (cancel returns -1).
using GTimerId = uint64_t;

// Creates the timer thread (tries round-robin scheduling like the stack worker). Returns 0, also
// when it already runs; -1 when the thread cannot be created.
int GTimerStart();
// Stops the thread and frees every record, calling its release callback. Must not be called from
// a timer callback (returns -1 there).
int GTimerStop();
// The first expiry is one period from now. Returns 0 for a period below 1 or a null callback.
GTimerId GTimerAdd(int periodSec, GTimerExpiry expiry, void* arg, GTimerRelease release);
// Marks the timer cancelled (it is not called again); the timer thread frees it on its next pass.
// Returns 0, or -1 for an unknown or already cancelled handle.
int GTimerCancel(GTimerId id);

// Without a thread: GTimerStartManual prepares the service, and each GTimerStep runs one pass of
// the timer thread and advances the tick by one second, without sleeping. For tests and tools.
int GTimerStartManual();
void GTimerStep();
uint32_t GTimerTick();
