// Time from "Refresh" to the first picture drawn in each of four views, against the simulated
// cameras' key-frame interval. A view can show nothing before its decoder has a key frame, so
// the wait is the call set-up plus up to one key-frame interval.
//
//   bench_client_first_picture [rounds]     (default 8 rounds per interval)
#include "bench_common.h"
#include "platform/log.h"

#include <chrono>
#include <cstdlib>

using namespace clientbench;

namespace {

struct Round {
    std::vector<double> ms;  // per view; negative: no picture within the limit
};

Round oneRefresh(LiveWindow& win)
{
    Round r;
    std::vector<uint32_t> before(4);
    for (int i = 0; i < 4; ++i) before[static_cast<size_t>(i)] = win.view(i)->picturesDrawn();
    r.ms.assign(4, -1);
    const auto t0 = std::chrono::steady_clock::now();
    win.main().panel()->refresh();
    pumpUntil(
        [&] {
            bool all = true;
            for (int i = 0; i < 4; ++i) {
                auto& m = r.ms[static_cast<size_t>(i)];
                if (m < 0 && win.view(i)->picturesDrawn() > before[static_cast<size_t>(i)])
                    m = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                all = all && m >= 0;
            }
            return all;
        },
        20000);
    return r;
}

void closeAll(LiveWindow& win, Cameras& cams)
{
    for (int i = 0; i < 4; ++i) win.view(i)->closeSession();
    // Until every camera has ended its call, and past the Refresh guard.
    pumpUntil(
        [&] {
            for (auto& c : cams.procs)
                for (const auto& v : c->control(R"({"cmd": "calls"})")["calls"].toArray())
                    if (v.toObject()["state"].toString() == "confirmed") return false;
            return true;
        },
        10000);
    // The stack finishes the ended calls and answers the NOTIFYs of the ended calls before the
    // next Refresh, so each round starts from an idle client.
    pumpFor(5000);
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    app();
    orv::logSetThreshold(ORVLOG_ERR);
    std::printf("Refresh to first picture, four MPEG-4 CIF views at 10 fps; the cameras stream all the time, so a\n"
                "call joins between key frames. %d rounds per interval; per view: median / worst (ms);\n"
                "goal: every view's median within the key-frame interval + 300 ms\n",
                rounds);
    std::printf("%-22s %13s %13s %13s %13s %8s %5s\n", "key-frame interval", "view 1", "view 2", "view 3", "view 4",
                "goal", "met");
    for (int gop : {10, 20, 40}) {
        const fs::path dir = workDir("bench-first-picture");
        Cameras cams;
        if (!cams.start(fourCameras({"--gop", std::to_string(gop), "--fps", "10", "--live-stream", "on"}), dir)) {
            std::fprintf(stderr, "cameras did not come up\n");
            return 1;
        }
        LiveWindow win(dir, kClientIp, fourCameras({}));
        auto o = win.options();
        o.startGroup.clear();
        if (!win.start(o)) return 1;
        if (!pumpUntil([&] { return win.live().startFinished(); }, 30000) || win.live().startResult() != 0) {
            std::fprintf(stderr, "endpoint did not start\n");
            return 1;
        }
        win.main().panel()->switchToGroup("Live");
        pumpFor(orv::client::DlgConfig::kRefreshGuardMs + 300);
        std::vector<std::vector<double>> perView(4);
        int missing = 0;
        for (int r = 0; r < rounds; ++r) {
            const Round got = oneRefresh(win);
            for (size_t i = 0; i < 4; ++i) {
                if (got.ms[i] < 0) {
                    ++missing;
                    continue;
                }
                perView[i].push_back(got.ms[i]);
            }
            closeAll(win, cams);
        }
        char label[40];
        std::snprintf(label, sizeof label, "%d frames (%.1f s)", gop, gop / 10.0);
        const double goalMs = gop * 100.0 + 300.0;
        bool met = missing == 0;
        std::printf("%-22s", label);
        for (const auto& v : perView) {
            char cell[32];
            std::snprintf(cell, sizeof cell, "%.0f / %.0f", median(v), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
            std::printf(" %13s", cell);
            met = met && !v.empty() && median(v) <= goalMs;
        }
        std::printf(" %8.0f %5s", goalMs, met ? "yes" : "no");
        if (missing) std::printf("   (%d views without a picture in 20 s)", missing);
        std::printf("\n");
        std::fflush(stdout);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return 0;
}
