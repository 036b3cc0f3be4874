#include "net_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/log.h"

namespace orv::net {
namespace {
std::mutex g_obsMutex;
LogObserver g_observer;
}  // namespace

void setLogObserver(LogObserver observer) {
  std::lock_guard lk(g_obsMutex);
  g_observer = std::move(observer);
}

void log(unsigned module, int severity, const char* fmt, ...) {
  char buf[3600];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  {
    std::lock_guard lk(g_obsMutex);
    if (g_observer) g_observer(module, severity, buf);
  }
  // Counted on the console by the caller's own format, so one flooding line does not hide others.
  va_start(ap, fmt);
  orv::logVPrintf(fmt, static_cast<int>(module), severity, fmt, ap);
  va_end(ap);
}

}  // namespace orv::net
