#include "client/lanscan/lan_scan.h"

#include "platform/debug.h"
#include "platform/tick.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace lanscan {
namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

bool makeAddr(const std::string& host, uint16_t port, sockaddr_in& sa)
{
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    return inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1;
}

// Text of at most `limit` bytes up to the first NUL, kept to the characters a camera book field
// may hold.
std::string cleanText(const uint8_t* p, size_t limit)
{
    std::string out;
    for (size_t i = 0; i < limit && p[i] != 0; ++i) {
        const unsigned char c = p[i];
        if (c < 0x21 || c > 0x7E) continue;
        if (c == '@' || c == '=' || c == '[' || c == ']') continue;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

size_t textLength(const uint8_t* p, size_t limit)
{
    size_t n = 0;
    while (n < limit && p[n] != 0) ++n;
    return n;
}

}  // namespace

ScanReply parseReply(const uint8_t* data, size_t size)
{
    ScanReply r;
    if (!data) return r;
    const size_t phoneLimit = size < 32 ? size : 32;
    size_t len = textLength(data, phoneLimit);
    if (len > 0) --len;  // the camera sends one trailing character after its number
    r.phone = cleanText(data, len);
    if (size > 32) r.ip = cleanText(data + 32, size - 32);
    return r;
}

bool sendScanRequest(const ScanAddress& addr)
{
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.ok()) {
        orv::debugOut("sendSoc: socket()\n");
        return false;
    }
    int on = 1;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        orv::debugOut("sendSoc: setsockopt(SO_BROADCAST)\n");
    if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        orv::debugOut("sendSoc: setsockopt(SO_REUSEADDR)\n");
    sockaddr_in src{};
    if (!makeAddr(addr.sourceHost, addr.sourcePort, src) ||
        ::bind(s.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
        orv::debugOut("sendSoc: bind()\n");
    sockaddr_in dst{};
    if (!makeAddr(addr.requestHost, addr.requestPort, dst) ||
        ::sendto(s.get(), kScanPayload, sizeof kScanPayload, 0, reinterpret_cast<sockaddr*>(&dst),
                 sizeof dst) != static_cast<ssize_t>(sizeof kScanPayload)) {
        orv::debugOut("sendSoc: sendTo()\n");
        return false;
    }
    return true;
}

ScanListener::~ScanListener() { stop(); }

bool ScanListener::start(const ScanAddress& addr, uint32_t windowMs, uint32_t pauseMs,
                         ReplyFn onReply, DoneFn onDone)
{
    if (running_.load()) return false;
    if (worker_.joinable()) worker_.join();
    if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    uint64_t drain;
    while (wakeFd_ >= 0 && ::read(wakeFd_, &drain, sizeof drain) > 0) {
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        listening_ = false;
    }
    stopFlag_ = false;
    running_ = true;
    worker_ = std::thread(&ScanListener::run, this, addr, windowMs, pauseMs, std::move(onReply),
                          std::move(onDone));
    return true;
}

void ScanListener::stop()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopFlag_ = true;
    }
    cv_.notify_all();
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }
    if (worker_.joinable()) worker_.join();
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

bool ScanListener::waitListening(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return listening_; });
}

bool ScanListener::sleepFor(uint32_t ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stopFlag_.load(); });
}

void ScanListener::run(ScanAddress addr, uint32_t windowMs, uint32_t pauseMs, ReplyFn onReply,
                       DoneFn onDone)
{
    Fd lsn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool usable = lsn.ok();
    if (!usable) orv::debugOut("recvSoc: socket()\n");
    if (usable) {
        int on = 1;
        ::setsockopt(lsn.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        if (!makeAddr(addr.listenHost, addr.listenPort, sa) ||
            ::bind(lsn.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            orv::debugOut("recvSoc: bind()\n");
            usable = false;
        } else if (::listen(lsn.get(), 100) != 0) {
            orv::debugOut("recvSoc: listen();\n");
            usable = false;
        }
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        listening_ = true;
    }
    cv_.notify_all();

    const uint32_t started = orv::tickMs();
    while (!stopFlag_.load()) {
        if (orv::tickMs() - started > windowMs) break;
        int ready = 0;
        if (usable) {
            pollfd pf[2] = {{lsn.get(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            ready = ::poll(pf, 2, static_cast<int>(kAcceptWaitMs));
            if (stopFlag_.load()) break;
            if (ready > 0 && !(pf[0].revents & POLLIN)) ready = 0;
        }
        if (ready <= 0) {
            if (!sleepFor(pauseMs)) break;
            continue;
        }
        Fd conn(::accept4(lsn.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.ok()) continue;
        // A camera that connects and never writes must not hold the scan.
        timeval tv{2, 0};
        ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t buf[kMaxReply];
        const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n > 0 && onReply) onReply(parseReply(buf, static_cast<size_t>(n)));
    }
    lsn.reset();
    running_ = false;
    if (onDone) onDone();
}

}  // namespace lanscan
