#pragma once
// Loopback addresses a test owns while it runs, so that tests started at the same time (ctest -j)
// never meet on an address, whatever ports their programs bind there. Framework-free: shared by
// the window suites and the client benchmarks.
//
// The addresses 127.0.6.64 to 127.0.7.255 are cut into blocks of kSize. A block is owned by
// whoever holds a UDP socket bound to its first address on kClaimPort, a port nothing else on
// these addresses uses: a second claimant's bind fails and it moves on to the next block. The
// socket is deliberately inherited by the programs the test starts (simulated cameras, Kamailio,
// stund), so a block stays owned until the last of them has gone, even if the test itself died.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace livewin {

class LoopbackBlock {
public:
    static constexpr int kSize = 8;
    static constexpr uint16_t kClaimPort = 29999;  // below the ephemeral range, unused by our programs
    static constexpr uint32_t kFirst = 0x7F000640;  // 127.0.6.64
    static constexpr uint32_t kLast = 0x7F0007FF;   // 127.0.7.255
    static constexpr int kBlocks = static_cast<int>((kLast - kFirst + 1) / kSize);

    LoopbackBlock()
    {
        // Start where this process's id points, so that parallel tests rarely try the same block.
        const int start = static_cast<int>(::getpid() % kBlocks);
        for (int i = 0; i < kBlocks && fd_ < 0; ++i) {
            const uint32_t base = kFirst + static_cast<uint32_t>((start + i) % kBlocks) * kSize;
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);  // no CLOEXEC: see above
            if (fd < 0) return;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kClaimPort);
            a.sin_addr.s_addr = htonl(base);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                fd_ = fd;
                base_ = base;
            } else {
                ::close(fd);
            }
        }
    }
    ~LoopbackBlock()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackBlock(const LoopbackBlock&) = delete;
    LoopbackBlock& operator=(const LoopbackBlock&) = delete;

    // False when every block is taken.
    bool claimed() const { return fd_ >= 0; }
    // The i-th address of the block (0 <= i < kSize), dotted.
    std::string at(int i) const
    {
        in_addr a{};
        a.s_addr = htonl(base_ + static_cast<uint32_t>(i % kSize));
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        return text;
    }

private:
    int fd_ = -1;
    uint32_t base_ = 0;
};

// A port free for both UDP and TCP on address (a SIP program listens on both), or 0. Meant for
// an address the caller owns, where nothing else can take the port before it is used.
inline uint16_t freeSipPort(const std::string& address)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return 0;
        const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t len = sizeof a;
        uint16_t port = 0;
        if (u >= 0 && ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (t >= 0 && ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = ntohs(a.sin_port);
            if (t >= 0) ::close(t);
        }
        if (u >= 0) ::close(u);
        if (port != 0) return port;
    }
    return 0;
}

}  // namespace livewin
