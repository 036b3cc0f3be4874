// Refresh places the calls of the group's cameras side by side, off the GUI thread: a tunnel
// camera whose web port accepts but never answers (127.0.1.130) holds up neither the window nor
// the simulated camera beside it (127.0.1.131); the client is 127.0.1.129.
#include "live_window.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <poll.h>

#include "client/shell/dlg_config.h"

using namespace livewin;

namespace {

// A TCP listener that takes connections (the kernel completes them) and never answers.
class SilentWebPort {
public:
    explicit SilentWebPort(const std::string& ip)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~SilentWebPort()
    {
        dropAll();
        if (fd_ >= 0) ::close(fd_);
    }
    SilentWebPort(const SilentWebPort&) = delete;
    SilentWebPort& operator=(const SilentWebPort&) = delete;

    uint16_t port() const { return port_; }
    // Takes every connection waiting in the backlog.
    void acceptWaiting()
    {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) return;
            conns_.push_back(c);
        }
    }
    // Connections the client still holds open (it has not given up on them).
    int openByClient()
    {
        acceptWaiting();
        int open = 0;
        for (int c : conns_) {
            pollfd p{c, POLLRDHUP, 0};
            if (::poll(&p, 1, 0) == 0) ++open;
        }
        return open;
    }
    void dropAll()
    {
        acceptWaiting();
        for (int c : conns_) ::close(c);
        conns_.clear();
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> conns_;
};

TEST(Refresh, SilentTunnelCameraBlocksNeitherTheWindowNorTheCameraBesideIt)
{
    app();
    const fs::path dir = fs::temp_directory_path() / ("client-refresh-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    SilentWebPort web("127.0.1.130");
    ASSERT_NE(web.port(), 0);
    Camera cam("127.0.1.131", "1131", "1111", {"--model", "7210"}, dir);
    ASSERT_TRUE(cam.ready()) << "camera did not come up";
    const std::vector<CamDef> defs = {
        {"127.0.1.130", "1130", "1111", {}},
        {"127.0.1.131", "1131", "1111", {}},
    };
    {
        LiveWindow win(dir, "127.0.1.129", defs);
        {
            // The first camera is a tunnel camera (mode 0) whose web port is the silent listener.
            orv::client::CameraBook book((dir / "group_list").string());
            const auto cams = book.cameras("Live");
            ASSERT_EQ(cams.size(), 2u);
            orv::client::BookRecord tunnelCam = cams[0];
            tunnelCam[orv::client::BookRecord::Mode] = "0";
            tunnelCam[orv::client::BookRecord::HttpPort] = std::to_string(web.port());
            // Written again in the same order: the tunnel camera stays slot 0.
            ASSERT_TRUE(book.deleteCamera("Live", cams[0]) && book.deleteCamera("Live", cams[1]));
            ASSERT_TRUE(book.addCamera("Live", tunnelCam) && book.addCamera("Live", cams[1]));
            ASSERT_EQ(book.cameras("Live").front()[orv::client::BookRecord::Mode], "0");
        }
        ASSERT_TRUE(win.start());
        ASSERT_TRUE(pumpUntil([&] { return win.drawing(1, 2); }, 60000)) << "no pictures from the camera";
        // Let the start-up Refresh's attempt at the silent camera end, then start over.
        auto& table = win.main().table();
        ASSERT_TRUE(pumpUntil([&] {
            const auto e = table.snapshot(0);
            return e && !e->mediaOpen;
        }, 30000)) << "the silent camera's start never ended";
        win.main().panel()->endAllSessions();
        web.dropAll();
        pumpFor(orv::client::DlgConfig::kRefreshGuardMs + 100);
        const uint32_t before = win.view(1)->picturesDrawn();

        // A GUI heartbeat: the longest gap between two turns of the event loop.
        QTimer beat;
        auto last = std::chrono::steady_clock::now();
        double worstGapMs = 0;
        QObject::connect(&beat, &QTimer::timeout, [&] {
            const auto now = std::chrono::steady_clock::now();
            worstGapMs = std::max(worstGapMs, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
        });
        beat.start(20);
        last = std::chrono::steady_clock::now();
        const auto t0 = std::chrono::steady_clock::now();
        win.main().panel()->refresh();
        const double refreshMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(refreshMs, 500) << "Refresh waited on the network";

        ASSERT_TRUE(pumpUntil([&] { return win.view(1)->picturesDrawn() > before + 1; }, 20000))
            << "the camera beside the silent one shows nothing";
        EXPECT_GE(web.openByClient(), 1) << "the silent camera's connect should still be under way";
        beat.stop();
        EXPECT_LT(worstGapMs, 1000) << "the window froze";
        // The silent camera's start fails and leaves its entry free for a later Refresh.
        web.dropAll();
        EXPECT_TRUE(pumpUntil([&] {
            const auto e = table.snapshot(0);
            return e && !e->mediaOpen && win.live().callOf(0) == 0;
        }, 30000));
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
