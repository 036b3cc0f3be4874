#include "platform/thread.h"

#include <cstring>
#include <sched.h>

namespace orv {

bool tryRoundRobin(pthread_t thread) {
  sched_param p{};
  p.sched_priority = sched_get_priority_min(SCHED_RR);
  return pthread_setschedparam(thread, SCHED_RR, &p) == 0;
}

void nameThisThread(const char* name) {
  if (name == nullptr) return;
  char shortName[16] = {};  // the kernel keeps 15 characters and the terminating zero
  std::strncpy(shortName, name, sizeof shortName - 1);
  pthread_setname_np(pthread_self(), shortName);
}

}  // namespace orv
