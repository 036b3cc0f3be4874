#pragma once
// Four simulated cameras and the client's main window with its real services, for the client
// benchmarks. Cameras on 127.0.0.131 to .134, the client on 127.0.0.130.
#include "live_window.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace clientbench {

using namespace livewin;

inline const char* kClientIp = "127.0.0.130";

// Four cameras with the same picture settings (extra camsim options).
inline std::vector<CamDef> fourCameras(const std::vector<std::string>& extra)
{
    std::vector<CamDef> c;
    for (int i = 1; i <= 4; ++i)
        c.push_back({"127.0.0.13" + std::to_string(i), "113" + std::to_string(i), std::to_string(i) + "111", extra});
    return c;
}

struct Cameras {
    std::vector<std::unique_ptr<Camera>> procs;
    bool start(const std::vector<CamDef>& defs, const fs::path& dir)
    {
        for (const auto& d : defs) procs.push_back(std::make_unique<Camera>(d.ip, d.phone, d.password, d.extra, dir));
        for (auto& p : procs)
            if (!p->ready(180000)) return false;
        return true;
    }
};

inline fs::path workDir(const char* name)
{
    const fs::path d = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

inline double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace clientbench
