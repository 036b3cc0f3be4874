/*
 * Formats log text for an installable sink, or for stderr when none is set and ORV_MEDIA_DEBUG
 * exists, and supplies a millisecond clock.
 */
#include "media/media_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
  // vsnprintf returns the untruncated length, so a 2000-character message is cut to the 1023 that
  // buf holds.
  std::string_view text(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  std::lock_guard lock(g_sinkLock);
  // The sink runs under g_sinkLock, so it must not log or replace itself.
  if (g_sink) {
    g_sink(text);
  } else if (std::getenv("ORV_MEDIA_DEBUG")) {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

uint32_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

}  // namespace orv::media
