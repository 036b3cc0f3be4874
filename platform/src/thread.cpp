#include "platform/thread.h"

#include <sched.h>

namespace orv {

bool tryRoundRobin(pthread_t thread) {
  sched_param p{};
  p.sched_priority = sched_get_priority_min(SCHED_RR);
  return pthread_setschedparam(thread, SCHED_RR, &p) == 0;
}

}  // namespace orv
