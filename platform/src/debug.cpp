/*
 * Sends a text to the program's log file and to standard error. The formatting calls end in
 * debugWrite, which hands the finished text to the file first and then to the console half. The
 * on/off switch silences the console half alone, so an open log file still receives the text.
 */
#include "platform/debug.h"

#include "platform/log.h"
#include "debug_console.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace orv {
namespace {
std::atomic<bool> g_on{true};
std::mutex g_outLock;  // keeps texts of different threads from interleaving
}  // namespace

void setDebugOutput(bool on) { g_on.store(on); }
bool debugOutputEnabled() { return g_on.load(); }

void debugWriteConsole(const char* text) {
  if (!g_on.load() || text == nullptr) return;
  std::lock_guard<std::mutex> lk(g_outLock);
  std::fwrite(text, 1, std::strlen(text), stderr);
  std::fflush(stderr);
}

void debugWrite(const char* text) {
  if (text == nullptr) return;
  logWriteTextFile(text);
  debugWriteConsole(text);
}

void debugOutV(const char* fmt, va_list ap) {
  if (fmt == nullptr || (!g_on.load() && logTextFilePath().empty())) return;
  char small[1024];
  va_list copy;
  // The first vsnprintf uses up its list, so it gets a copy; ap stays fresh for the second pass,
  // needed from 1024 characters on.
  va_copy(copy, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    debugWrite(small);
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  debugWrite(big.c_str());
}

void debugOut(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  debugOutV(fmt, ap);
  va_end(ap);
}

}  // namespace orv
