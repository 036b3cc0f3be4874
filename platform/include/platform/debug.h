// Debugger output: diagnostic texts of the application and media code. Written to standard
// error; can be switched off (for instance by tests or a quiet run).
#pragma once
#include <cstdarg>

namespace orv {

// printf-style; the text is written as given (callers end their lines with "\n").
void debugOut(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debugOutV(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
// Writes a finished text without formatting.
void debugWrite(const char* text);
// On by default.
void setDebugOutput(bool on);
bool debugOutputEnabled();

}  // namespace orv
