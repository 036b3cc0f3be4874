// Logging shared by the network services (STUN, DNS, tunnel).
// Every text goes through the stack's leveled log; an optional observer sees each formatted
// line as well (used by the tests and by diagnostics that need the exact texts).
#pragma once

#include <functional>
#include <string>

namespace orv::net {

enum : unsigned {
  kLogModStun = 0x240000,
  kLogModDns = 0x110000,
  kLogModTunnel = 0x260000,
};

enum : int { kLogErr = 3, kLogWarn = 4, kLogInfo = 6, kLogDebug = 7 };

using LogObserver = std::function<void(unsigned module, int severity, const std::string& text)>;

// Installs (or with an empty function removes) the observer. Thread-safe.
void setLogObserver(LogObserver observer);

void log(unsigned module, int severity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace orv::net
