// Memory of the client with four live D1 views (720x576 MPEG-4 at 25 fps from four simulated
// cameras): resident set before the window, once all four views draw, its steady level over the
// following seconds, and the peak (VmHWM).
//
//   bench_client_memory [seconds]     (default 20 s of steady sampling)
#include "bench_common.h"
#include "platform/log.h"

#include <cstring>
#include <fstream>

using namespace clientbench;

namespace {

// A "VmRSS" / "VmHWM" figure of /proc/self/status in MiB.
double statusMiB(const char* key)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key) + 1)) / 1024.0;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    app();
    orv::logSetThreshold(ORVLOG_ERR);
    const fs::path dir = workDir("bench-client-memory");
    Cameras cams;
    if (!cams.start(fourCameras({"--width", "720", "--height", "576", "--fps", "25", "--gop", "25"}), dir)) {
        std::fprintf(stderr, "cameras did not come up\n");
        return 1;
    }
    const double idle = statusMiB("VmRSS:");
    LiveWindow win(dir, kClientIp, fourCameras({}));
    if (!win.start()) return 1;
    if (!pumpUntil([&] { return win.allDrawing(4, 5); }, 60000)) {
        std::fprintf(stderr, "not every view draws\n");
        return 1;
    }
    const double live = statusMiB("VmRSS:");
    std::vector<double> samples;
    std::vector<uint32_t> drawnBefore(4);
    for (int i = 0; i < 4; ++i) drawnBefore[static_cast<size_t>(i)] = win.view(i)->picturesDrawn();
    for (int s = 0; s < seconds * 2; ++s) {
        pumpFor(500);
        samples.push_back(statusMiB("VmRSS:"));
    }
    double drawnPerSecond = 0;
    for (int i = 0; i < 4; ++i) drawnPerSecond += win.view(i)->picturesDrawn() - drawnBefore[static_cast<size_t>(i)];
    drawnPerSecond /= seconds;
    const double last = samples.back();
    const double low = *std::min_element(samples.begin(), samples.end());
    const double high = *std::max_element(samples.begin(), samples.end());
    const double peak = statusMiB("VmHWM:");
    std::printf("Client memory, four live D1 views (720x576 MPEG-4, 25 fps each), %d s steady sampling\n", seconds);
    std::printf("%-34s %10s\n", "", "MiB");
    std::printf("%-34s %10.1f\n", "RSS before the window", idle);
    std::printf("%-34s %10.1f\n", "RSS when all four views draw", live);
    std::printf("%-34s %10.1f\n", "steady RSS (median)", median(samples));
    std::printf("%-34s %6.1f..%.1f\n", "steady RSS (range)", low, high);
    std::printf("%-34s %10.1f\n", "steady RSS (last sample)", last);
    std::printf("%-34s %10.1f\n", "peak RSS (VmHWM)", peak);
    std::printf("%-34s %10.1f\n", "pictures drawn per second (4 views)", drawnPerSecond);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
