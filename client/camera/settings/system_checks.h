#pragma once
// The PC checks of "System Check..": what this machine has against what the client needs.
// Linux facts come from /proc and /sys; the screen from the caller (the GUI knows it).
#include <cstdint>
#include <string>
#include <vector>

namespace orv::client {

struct SystemFacts {
    std::string os;             // kernel name and release, "Linux 6.1.0-13-amd64"
    int kernelMajor = 0, kernelMinor = 0;
    uint64_t memoryBytes = 0;   // 0: unknown
    int cpuMhz = 0;             // 0: unknown
    int colourDepth = 0;        // bits per pixel of the screen
    int screenWidth = 0, screenHeight = 0;
};

struct SystemCheck {
    int entry;                  // language entry of the row's name
    std::string requirement;
    std::string thisPc;
    bool pass;
};

// Reads the kernel, memory and processor facts (procRoot: "/proc" except in tests;
// sysRoot: "/sys").
SystemFacts readSystemFacts(const std::string& procRoot = "/proc", const std::string& sysRoot = "/sys");
std::vector<SystemCheck> systemChecks(const SystemFacts& f);

}  // namespace orv::client
