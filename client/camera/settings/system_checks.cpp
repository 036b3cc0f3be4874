/*
 * Collects facts about the machine and compares them with fixed minimums. readSystemFacts fills
 * the kernel, memory and processor fields from text files and leaves the screen fields for the
 * caller to set before systemChecks makes the table rows. A number that could not be read stays 0,
 * and since 0 lies below the minimums, an unknown fact fails its check.
 */
#include "client/camera/settings/system_checks.h"

#include "client/shell/text_ids.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orv::client {
namespace {

constexpr int kMinKernelMajor = 4;                   // any kernel of a supported distribution
constexpr uint64_t kMinMemory = 100ull * 1024 * 1024;
constexpr int kMinCpuMhz = 1500;
constexpr int kMinDepth = 24;                        // true colour (X11 reports 24 for 32-bit pixels)
constexpr int kMinWidth = 1024, kMinHeight = 768;

// A file that cannot be opened gives an empty string, which the callers treat as a missing fact.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

SystemFacts readSystemFacts(const std::string& procRoot, const std::string& sysRoot)
{
    SystemFacts f;
    std::string release = slurp(procRoot + "/sys/kernel/osrelease");
    if (!release.empty() && release.back() == '\n') release.pop_back();
    // With no release file the running kernel is asked directly, even if procRoot points
    // elsewhere.
    if (release.empty()) {
        utsname u{};
        if (::uname(&u) == 0) release = u.release;
    }
    f.os = "Linux " + release;
    // Reads the two leading numbers: "6.1.0-13-amd64" gives 6 and 1. Text without them leaves both
    // at 0.
    std::sscanf(release.c_str(), "%d.%d", &f.kernelMajor, &f.kernelMinor);

    std::istringstream mem(slurp(procRoot + "/meminfo"));
    for (std::string line; std::getline(mem, line);) {
        unsigned long long kb = 0;
        // The value is in units of 1024 bytes: 16384000 kB becomes 16777216000 bytes, shown later
        // as 16000 MB.
        if (std::sscanf(line.c_str(), "MemTotal: %llu kB", &kb) == 1) f.memoryBytes = kb * 1024;
    }
    std::istringstream cpu(slurp(procRoot + "/cpuinfo"));
    for (std::string line; std::getline(cpu, line);) {
        double mhz = 0;
        // The first processor's line decides. The number after the colon is rounded, so 2399.998
        // gives 2400.
        if (line.rfind("cpu MHz", 0) == 0 && std::sscanf(line.c_str() + line.find(':') + 1, "%lf", &mhz) == 1) {
            f.cpuMhz = static_cast<int>(mhz + 0.5);
            break;
        }
    }
    if (f.cpuMhz == 0) {  // no "cpu MHz" line (virtual machines, ARM): the scaling driver's maximum
        const std::string khz = slurp(sysRoot + "/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
        // This file holds kHz: 3600000 becomes 3600 MHz.
        if (!khz.empty()) f.cpuMhz = static_cast<int>(std::strtoll(khz.c_str(), nullptr, 10) / 1000);
    }
    return f;
}

std::vector<SystemCheck> systemChecks(const SystemFacts& f)
{
    std::vector<SystemCheck> out;
    auto unknownOr = [](bool known, std::string s) { return known ? s : std::string("unknown"); };
    out.push_back({tx::OperatingSystem, "Linux " + std::to_string(kMinKernelMajor) + ".0 or later", f.os,
                   f.kernelMajor >= kMinKernelMajor});
    // The requirement's text is written out here, so it must be changed together with kMinMemory.
    out.push_back({tx::Memory, "100 MB", unknownOr(f.memoryBytes, std::to_string(f.memoryBytes / (1024 * 1024)) + " MB"),
                   f.memoryBytes >= kMinMemory});
    out.push_back({tx::Processor, std::to_string(kMinCpuMhz) + " MHz", unknownOr(f.cpuMhz, std::to_string(f.cpuMhz) + " MHz"),
                   f.cpuMhz >= kMinCpuMhz});
    out.push_back({tx::ColorDepth, std::to_string(kMinDepth) + " bit", unknownOr(f.colourDepth, std::to_string(f.colourDepth) + " bit"),
                   f.colourDepth >= kMinDepth});
    // Width and height are compared separately, so a 768 x 1024 portrait screen fails although its
    // area is the same.
    out.push_back({tx::Resolution, std::to_string(kMinWidth) + " x " + std::to_string(kMinHeight),
                   unknownOr(f.screenWidth, std::to_string(f.screenWidth) + " x " + std::to_string(f.screenHeight)),
                   f.screenWidth >= kMinWidth && f.screenHeight >= kMinHeight});
    return out;
}

}  // namespace orv::client
