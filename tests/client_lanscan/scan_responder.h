/*
 * Answers scan requests from a thread of its own. A Responder binds a loopback UDP socket, polls
 * it until destruction, notes what each datagram held in its public fields and then sends the
 * records through sendRecord, one TCP connection apiece. The TCP listener has to be up before the
 * request goes out, since a failed connect is not retried.
 */
#pragma once
// A camera's side of the LAN scan on loopback: waits for the request datagram, then connects back
// to the client's listener and sends its record(s).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace scantest {

// Binding with port 0 lets the kernel choose; getsockname reads the choice back. The port is not
// held after return.
inline uint16_t freePort(int type)
{
    int s = ::socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(s);
    return ntohs(sa.sin_port);
}

// Two zero-padded text fields, at bytes 0 and 32. The limits of 31 and 15 keep bytes 31 and 47
// zero, so longer input is cut but still terminated.
inline std::vector<uint8_t> record(const std::string& phoneWithTrail, const std::string& ip)
{
    std::vector<uint8_t> b(48, 0);
    std::memcpy(b.data(), phoneWithTrail.data(), std::min<size_t>(phoneWithTrail.size(), 31));
    std::memcpy(b.data() + 32, ip.data(), std::min<size_t>(ip.size(), 15));
    return b;
}

inline bool sendRecord(uint16_t tcpPort, const std::vector<uint8_t>& rec)
{
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(tcpPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
              ::send(c, rec.data(), rec.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(rec.size());
    ::close(c);
    return ok;
}

class Responder {
public:
    // Listens for the request on 127.0.0.1:udpPort; on it, sends each record to tcpPort.
    Responder(uint16_t udpPort, uint16_t tcpPort, std::vector<std::vector<uint8_t>> records)
        : tcpPort_(tcpPort), records_(std::move(records))
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(udpPort);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        th_ = std::thread([this] { run(); });
    }
    // Joining before the close keeps run() from polling a closed descriptor.
    ~Responder()
    {
        stop_ = true;
        th_.join();
        ::close(fd_);
    }
    std::atomic<int> requests{0};
    std::atomic<int> lastSize{-1};
    std::atomic<int> lastSourcePort{-1};
    // Not atomic: read it after requests has risen and while no further datagram is due.
    std::string lastPayload;

private:
    void run()
    {
        while (!stop_) {
            pollfd pf{fd_, POLLIN, 0};
            // The 50 ms timeout bounds how long a set stop_ goes unnoticed.
            if (::poll(&pf, 1, 50) <= 0) continue;
            char buf[64];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            lastPayload.assign(buf, static_cast<size_t>(n));
            lastSize = static_cast<int>(n);
            lastSourcePort = ntohs(from.sin_port);
            // Raised after the fields above are set, but before the records are sent.
            ++requests;
            for (const auto& r : records_) sendRecord(tcpPort_, r);
        }
    }
    int fd_ = -1;
    uint16_t tcpPort_;
    std::vector<std::vector<uint8_t>> records_;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

}  // namespace scantest
