#include "media/media_log.h"

#include "platform/debug.h"
#include "platform/tick.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace orv::media {
namespace {
std::mutex g_sinkLock;
LogSink g_sink;
}  // namespace

void setLogSink(LogSink sink) {
  std::lock_guard lock(g_sinkLock);
  g_sink = std::move(sink);
}

void mediaLog(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::string_view text(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  std::lock_guard lock(g_sinkLock);
  if (g_sink) {
    g_sink(text);
  } else {
    orv::debugWrite(buf);
  }
}

uint32_t monotonicMs() { return orv::tickMs(); }

}  // namespace orv::media
