// Diagnostic output of the media code (the "debugger output" of the client).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orv::media {

using LogSink = std::function<void(std::string_view)>;

// Replaces the sink of every diagnostic line; an empty function restores the default, the
// debugger output of the platform (orv::debugWrite).
void setLogSink(LogSink sink);
// The lines are developers' diagnostics (one per sequence gap, say): the default output shows
// them only with the debug switch on, which starts as the environment says (ORV_DEBUG set and
// not "0"). A sink sees every line either way.
void setMediaDebug(bool on);
bool mediaDebug();
void mediaLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Millisecond tick as a wrapping 32-bit value (CLOCK_MONOTONIC). Compare by unsigned subtraction.
uint32_t monotonicMs();
using TickSource = std::function<uint32_t()>;

}  // namespace orv::media
