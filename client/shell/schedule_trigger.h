#pragma once
// The schedule trigger record and the local socket that stands for the single-instance mutex
// "KZRMUTEX". The first copy of the client listens on the socket; a second copy asks it to restore
// its window and ends; a scheduler sends "trigger" records through it. This header is Qt-free so
// that the command-line sender can use it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orv::client {

inline constexpr size_t kTriggerSize = 168;
inline constexpr char kInstanceName[] = "KZRMUTEX";
inline constexpr char kMsgRestore[8] = {'r', 'e', 's', 't', 'o', 'r', 'e', '\n'};
inline constexpr char kMsgTrigger[8] = {'t', 'r', 'i', 'g', 'g', 'e', 'r', '\n'};

struct ScheduleTrigger {
    std::string ip;      // up to 63 characters
    std::string phone;   // up to 63
    std::string action;  // "none", "a" .. "e", up to 31
    int64_t endTime = 0; // seconds since 1970-01-01 UTC
};

// The fixed 168-byte layout: 64 ip, 64 phone, 32 action (each zero-terminated), 8 end time
// (little-endian signed 64-bit).
std::array<uint8_t, kTriggerSize> encodeTrigger(const ScheduleTrigger& t);
ScheduleTrigger decodeTrigger(const uint8_t* data);

// "none" 0, "a" 1 .. "e" 5 without regard to case; anything else 0.
int triggerAction(const std::string& action);

// $XDG_RUNTIME_DIR/KZRMUTEX, or /tmp/<uid>/KZRMUTEX (the folder made with mode 0700).
std::string instanceSocketPath();

// Client side: connect and send one message. Return 0 on success, -1 when no copy listens or the
// write failed.
int sendRestore(const std::string& path);
int sendTrigger(const std::string& path, const ScheduleTrigger& t);

}  // namespace orv::client
