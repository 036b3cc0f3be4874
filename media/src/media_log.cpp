/*
 * Formats log lines and passes them to the installed sink, or to the platform's debug output when
 * there is no sink and debugging is on.
 */
#include "media/media_log.h"

#include "platform/debug.h"
#include "platform/tick.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace orv::media {
namespace {
std::mutex g_sinkLock;
LogSink g_sink;

bool debugFromEnvironment() {
  const char* v = std::getenv("ORV_DEBUG");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}
std::atomic<bool> g_debug{debugFromEnvironment()};
}  // namespace

void setMediaDebug(bool on) { g_debug = on; }
bool mediaDebug() { return g_debug; }

void setLogSink(LogSink sink) {
  std::lock_guard lock(g_sinkLock);
  g_sink = std::move(sink);
}

// The first check saves the formatting when nobody listens. The sink is tested again later because
// the lock is released in between.
void mediaLog(const char* fmt, ...) {
  {
    std::lock_guard lock(g_sinkLock);
    if (!g_sink && !g_debug) return;
  }
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the untruncated length, so a longer line is cut to 1023 characters.
  std::string_view text(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  std::lock_guard lock(g_sinkLock);
  if (g_sink) {
    // Runs under g_sinkLock, so a sink must not call mediaLog() or setLogSink() itself.
    g_sink(text);
  } else if (g_debug) {
    orv::debugWrite(buf);
  }
}

uint32_t monotonicMs() { return orv::tickMs(); }

}  // namespace orv::media
