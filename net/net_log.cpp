/*
 * Formats a printf-style message into a fixed buffer, cutting longer text, and hands it to the
 * registered observer, then to SipLog when its header exists, else to stderr up to kLogInfo.
 */
#include "net/net_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#if __has_include("misc/log/log.h")
#include "misc/log/log.h"
#define ORV_NET_HAVE_SIPLOG 1
#endif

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
    // The observer runs with g_obsMutex held, so it must not call log() or setLogObserver()
    // itself: the mutex is not recursive.
    std::lock_guard lk(g_obsMutex);
    if (g_observer) g_observer(module, severity, buf);
  }
#ifdef ORV_NET_HAVE_SIPLOG
  SipLog(module, severity, "%s", buf);
#else
  if (severity <= kLogInfo) std::fputs(buf, stderr);
#endif
}

}  // namespace orv::net
