// Private: the console half of the debugger output (standard error only), for the log, which
// writes its own lines to the log file.
#pragma once

namespace orv {
void debugWriteConsole(const char* text);
}  // namespace orv
