// Time from "Refresh" to the first picture drawn in each of four views, against the simulated
// cameras' key-frame interval. A view can show nothing before its decoder has a key frame, so
// the wait is the call set-up plus up to one key-frame interval.
//
//   bench_client_first_picture [rounds]     (default 8 rounds per interval)
//
// Behind NAT (run by bench/client/first_picture_nat.sh inside the network lab, as root): the
// client in the namespace of a NAT router's inside, with STUN and an account on the lab's SIP
// server, one camera (already registered there, behind another router) in the book in mode 2
// with its NAT flag set:
//   bench_client_first_picture nat <client ip> <SIP server> <file with the SIP password>
//                              <STUN server> <camera phone> <camera password> <key-frame interval>
//                              [rounds]
#include "bench_common.h"
#include "platform/log.h"

#include "client/shell/settings/general_config.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>

using namespace clientbench;

namespace {

struct Round {
    std::vector<double> ms;  // per view; negative: no picture within the limit
};

Round oneRefresh(LiveWindow& win, int views)
{
    Round r;
    std::vector<uint32_t> before(static_cast<size_t>(views));
    for (int i = 0; i < views; ++i) before[static_cast<size_t>(i)] = win.view(i)->picturesDrawn();
    r.ms.assign(static_cast<size_t>(views), -1);
    const auto t0 = std::chrono::steady_clock::now();
    win.main().panel()->refresh();
    pumpUntil(
        [&] {
            bool all = true;
            for (int i = 0; i < views; ++i) {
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

// Median and worst of one view's times as "median / worst".
std::string cell(const std::vector<double>& v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f / %.0f", median(v), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
    return text;
}

std::string readSecret(const char* path)
{
    std::string s = readAll(path);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The client in a NAT router's inside network reaching one camera behind another NAT through
// the SIP server (mode 2, the book entry's NAT flag set, STUN on): Refresh to its first picture.
int behindNat(int argc, char** argv)
{
    if (argc < 10) {
        std::fprintf(stderr,
                     "usage: bench_client_first_picture nat <client ip> <SIP server> <SIP password file> <STUN server>\n"
                     "       <camera phone> <camera password> <key-frame interval> [rounds]\n");
        return 2;
    }
    const std::string clientIp = argv[2], sipServer = argv[3], stunServer = argv[5], phone = argv[6],
                      cameraPassword = argv[7];
    const std::string sipPassword = readSecret(argv[4]);
    const int gop = std::max(1, std::atoi(argv[8]));
    const int rounds = argc > 9 ? std::max(1, std::atoi(argv[9])) : 8;
    constexpr int kStunPort = 3478;
    constexpr const char* kClientUser = "2590";
    app();
    orv::logSetThreshold(ORVLOG_ERR);

    const fs::path dir = workDir("bench-first-picture-nat");
    writeSipAccount(dir, sipServer, kClientUser, sipPassword);
    {
        orv::settings::GeneralConfig c((dir / "general_config.ini").string());
        using K = orv::settings::Key;
        c.setText(K::SipDomain, "lab.test");
        c.setInt(K::StunOn, 1);
        c.setText(K::StunIp, stunServer);
        c.setInt(K::StunPort, kStunPort);
    }
    // Through the SIP server (mode 2), with the NAT flag.
    const CamDef cam{sipServer, phone, cameraPassword, {}, true, "2"};
    LiveWindow win(dir, clientIp, {cam});
    auto o = win.options();
    o.startGroup.clear();
    if (!win.start(o)) return 1;
    if (!pumpUntil([&] { return win.live().startFinished(); }, 30000) || win.live().startResult() != 0) {
        std::fprintf(stderr, "endpoint did not start\n");
        return 1;
    }
    if (!pumpUntil([&] { return win.live().endpoint() && win.live().endpoint()->registered(); }, 20000)) {
        std::fprintf(stderr, "the client did not register with %s\n", sipServer.c_str());
        return 1;
    }
    // What the client's STUN detection found (the router is a port-restricted one).
    static constexpr const char* kNatNames[] = {"full cone", "restricted", "port-restricted", "symmetric",
                                                "open", "blocked", "undetermined", "symmetric firewall"};
    const int natType = win.live().endpoint()->stunState().natType;
    const char* detected = natType >= 0 && natType < int(std::size(kNatNames)) ? kNatNames[natType] : "unknown";
    win.main().panel()->switchToGroup("Live");
    pumpFor(orv::client::DlgConfig::kRefreshGuardMs + 300);

    std::vector<double> times;
    int missing = 0;
    for (int r = 0; r < rounds; ++r) {
        const Round got = oneRefresh(win, 1);
        if (got.ms[0] < 0)
            ++missing;
        else
            times.push_back(got.ms[0]);
        win.view(0)->closeSession();
        // Until the call is gone at the client, and past the Refresh guard; the camera's side of
        // the call ends with the BYE meanwhile.
        pumpUntil([&] { return win.view(0)->callHandle() <= 0; }, 10000);
        pumpFor(5000);
    }
    const double goalMs = gop * 100.0 + 500.0;
    const bool met = missing == 0 && !times.empty() && median(times) <= goalMs;
    char label[48];
    std::snprintf(label, sizeof label, "%d frames (%.1f s), NAT", gop, gop / 10.0);
    std::printf("Refresh to first picture behind NAT: the client behind a port-restricted router (detected: %s),\n"
                "the camera (MPEG-4 CIF, 10 fps, streaming all the time) behind a full-cone router, the call\n"
                "through the SIP server (mode 2, NAT flag); %d rounds; median / worst (ms);\n"
                "goal: median within the key-frame interval + 500 ms\n",
                detected, rounds);
    std::printf("%-26s %13s %8s %5s\n", "key-frame interval", "view 1", "goal", "met");
    std::printf("%-26s %13s %8.0f %5s", label, cell(times).c_str(), goalMs, met ? "yes" : "no");
    if (missing) std::printf("   (%d rounds without a picture in 20 s)", missing);
    std::printf("\n");
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "nat") == 0) return behindNat(argc, argv);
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
            const Round got = oneRefresh(win, 4);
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
            std::printf(" %13s", cell(v).c_str());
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
