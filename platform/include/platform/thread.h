// Thread attributes shared by the stack worker, the timer thread and the tunnel.
#pragma once
#include <pthread.h>

namespace orv {

// Asks for round-robin real-time scheduling at the lowest priority. Needs privileges: when it is
// refused the thread keeps the default scheduling, silently. Returns true when it took effect.
bool tryRoundRobin(pthread_t thread);

// Names the calling thread (at most 15 characters are kept) so that tools that list a process's
// threads (top -H, /proc/<pid>/task/*/comm, the idle benchmark) tell them apart.
void nameThisThread(const char* name);

}  // namespace orv
