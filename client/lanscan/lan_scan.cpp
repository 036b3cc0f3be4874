/*
 * Finds cameras in two halves: one UDP datagram asks them to report, and a worker thread accepts
 * the TCP connections they open in return and parses one record from each. The listener has to be
 * up before the request leaves, so the order is start(), waitListening(), then sendScanRequest().
 * Replies reach the caller through a callback on the worker thread. FoundCameras is the
 * mutex-guarded store that passes them to another thread, and scanAddressFor() supplies the
 * addresses that tie both halves to one interface.
 */
#include "client/lanscan/lan_scan.h"

#include "platform/debug.h"
#include "platform/tick.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <vector>

namespace lanscan {
namespace {

// Sole owner of a descriptor. It can be neither copied nor moved, so ownership changes hands only
// through release() and reset().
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
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Accepts dotted IPv4 text only; a host name or an empty string gives false, with no name lookup.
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
        // Unwanted bytes are skipped and reading goes on behind them, so "cam 1=[a]" becomes
        // "cam1a". The space is dropped too.
        if (c < 0x21 || c > 0x7E) continue;
        if (c == '@' || c == '=' || c == '[' || c == ']') continue;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// Counts raw bytes, before any cleaning, and returns `limit` when there is no NUL.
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
    // The trailing character is cut from the raw text, before cleaning; otherwise a last byte that
    // cleaning removes would cost a real digit. "1001#" has length 5, so 4 bytes are kept and the
    // phone is "1001". A single character leaves an empty phone.
    if (len > 0) --len;  // the camera sends one trailing character after its number
    r.phone = cleanText(data, len);
    // A record of 32 bytes or fewer has no IP part and leaves `ip` empty; one of 40 bytes gives at
    // most 8 characters.
    if (size > 32) r.ip = cleanText(data + 32, size - 32);
    return r;
}

std::optional<ScanAddress> scanAddressFor(const std::string& interfaceName)
{
    ifaddrs* list = nullptr;
    if (interfaceName.empty() || ::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<ScanAddress> out;
    // The first IPv4 address of the interface wins; further ones are not looked at.
    for (ifaddrs* a = list; a && !out; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || interfaceName != a->ifa_name) continue;
        const in_addr ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        in_addr bcast{};
        if ((a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr) {
            bcast = reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr)->sin_addr;
        } else {
            // Without a netmask all bits count as network, so the broadcast address below equals
            // the interface's own address.
            const uint32_t mask = a->ifa_netmask
                                      ? reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr
                                      : 0xFFFFFFFFu;
            bcast.s_addr = ip.s_addr | ~mask;
        }
        char ipText[INET_ADDRSTRLEN], bcText[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &ip, ipText, sizeof ipText);
        ::inet_ntop(AF_INET, &bcast, bcText, sizeof bcText);
        ScanAddress s;
        s.requestHost = bcText;
        s.sourceHost = ipText;
        s.listenHost = ipText;
        s.device = interfaceName;
        out = s;
    }
    ::freeifaddrs(list);
    return out;
}

// Duplicates are looked for before the limit is tested, so a listed camera that answers again
// while the list is full does not raise the dropped count. That count is of answers: a camera left
// out adds to it each time it replies.
bool FoundCameras::add(const ScanReply& r)
{
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& c : found_)
        if (c.phone == r.phone && c.ip == r.ip) return false;  // answered again
    if (found_.size() >= limit_) {
        ++dropped_;
        return false;
    }
    found_.push_back(r);
    return true;
}

// Entries stay in found_ after being handed out, because add() still compares against them. With
// three found and two taken, this returns the third and moves taken_ to 3.
std::vector<ScanReply> FoundCameras::takeNew()
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<ScanReply> out(found_.begin() + static_cast<long>(taken_), found_.end());
    taken_ = found_.size();
    return out;
}

void FoundCameras::markEnded()
{
    std::lock_guard<std::mutex> g(mu_);
    ended_ = true;
}

bool FoundCameras::takeEnded()
{
    std::lock_guard<std::mutex> g(mu_);
    // Reading and clearing happen under one lock, so one end of a scan is reported once.
    const bool was = ended_;
    ended_ = false;
    return was;
}

void FoundCameras::clear()
{
    std::lock_guard<std::mutex> g(mu_);
    found_.clear();
    // Must go back to zero together with found_, or takeNew() would start beyond the end of the
    // emptied vector.
    taken_ = 0;
    ended_ = false;
    dropped_ = 0;
}

size_t FoundCameras::size() const
{
    std::lock_guard<std::mutex> g(mu_);
    return found_.size();
}

size_t FoundCameras::dropped() const
{
    std::lock_guard<std::mutex> g(mu_);
    return dropped_;
}

bool sendScanRequest(const ScanAddress& addr)
{
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.ok()) {
        orv::debugOut("sendSoc: socket()\n");
        return false;
    }
    int on = 1;
    // Linux refuses to send to a broadcast address without this option. Failures of the setup
    // steps are only logged; the send at the end decides the result.
    if (::setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        orv::debugOut("sendSoc: setsockopt(SO_BROADCAST)\n");
    if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        orv::debugOut("sendSoc: setsockopt(SO_REUSEADDR)\n");
    if (!addr.device.empty() &&
        ::setsockopt(s.get(), SOL_SOCKET, SO_BINDTODEVICE, addr.device.c_str(),
                     static_cast<socklen_t>(addr.device.size())) != 0)
        orv::debugOut("sendSoc: setsockopt(SO_BINDTODEVICE) %s: %s; the source address picks the interface\n",
                      addr.device.c_str(), std::strerror(errno));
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
    // A worker that ended by itself is still joinable, and assigning a new thread over a joinable
    // one would terminate the program.
    if (worker_.joinable()) worker_.join();
    if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    uint64_t drain;
    // The worker polls this eventfd but does not read it, so a leftover count would make each
    // poll() return at once. Being non-blocking, the read ends the loop as soon as the counter is
    // empty.
    while (wakeFd_ >= 0 && ::read(wakeFd_, &drain, sizeof drain) > 0) {
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        listening_ = false;
    }
    stopFlag_ = false;
    // Set here and not in the worker, so running() is already true when start() returns and a
    // second start() is refused.
    running_ = true;
    worker_ = std::thread(&ScanListener::run, this, addr, windowMs, pauseMs, std::move(onReply),
                          std::move(onDone));
    return true;
}

// The worker can be waiting in two places: sleepFor() is woken by the condition variable, poll()
// by the eventfd. As this joins the worker, it must not be called from onReply or onDone, and
// whatever those callbacks use has to live until it returns.
void ScanListener::stop()
{
    {
        // Setting the flag under the mutex keeps the notify from falling between sleepFor()'s test
        // of the flag and its wait.
        std::lock_guard<std::mutex> lk(mu_);
        stopFlag_ = true;
    }
    cv_.notify_all();
    if (wakeFd_ >= 0) {
        const uint64_t increment = 1;  // the eventfd's counter
        [[maybe_unused]] auto n = ::write(wakeFd_, &increment, sizeof increment);
    }
    // The join comes before the close, since the worker may still be polling wakeFd_.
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

// True when the whole pause has passed, false when a stop was requested.
bool ScanListener::sleepFor(uint32_t ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stopFlag_.load(); });
}

void ScanListener::run(ScanAddress addr, uint32_t windowMs, uint32_t pauseMs, ReplyFn onReply,
                       DoneFn onDone)
{
    Fd lsn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    bool usable = lsn.ok();
    if (!usable) orv::debugOut("recvSoc: socket()\n");
    if (usable) {
        int on = 1;
        ::setsockopt(lsn.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (!addr.device.empty() &&
            ::setsockopt(lsn.get(), SOL_SOCKET, SO_BINDTODEVICE, addr.device.c_str(),
                         static_cast<socklen_t>(addr.device.size())) != 0)
            orv::debugOut("recvSoc: setsockopt(SO_BINDTODEVICE) %s: %s; the listening address picks the interface\n",
                          addr.device.c_str(), std::strerror(errno));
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
        // Set after a failed setup as well, so waitListening() does not sit out its timeout.
        std::lock_guard<std::mutex> lk(mu_);
        listening_ = true;
    }
    cv_.notify_all();

    // Cameras that have connected and not yet sent their record, each with its own deadline.
    struct Pending {
        Fd fd;
        uint32_t since = 0;
    };
    // A list, because Pending holds an Fd that cannot be moved, and erasing one entry leaves
    // iterators to the others valid.
    std::list<Pending> open;
    // One recv() is taken as the whole record. A peer that closes without sending gives 0 and is
    // finished too; only "nothing there yet" keeps the connection open.
    auto readOne = [&](Pending& p) {
        uint8_t buf[kMaxReply];
        const ssize_t n = ::recv(p.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 && onReply) onReply(parseReply(buf, static_cast<size_t>(n)));
        return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);  // true: done with it
    };

    const uint32_t started = orv::tickMs();
    while (!stopFlag_.load()) {
        const uint32_t now = orv::tickMs();
        // Unsigned subtraction stays right when the tick counter wraps. The window is tested only
        // between waits: with the dialog's values, a turn begun just before 8000 ms can add a 2000
        // ms wait and a 2000 ms pause.
        if (now - started > windowMs) break;
        for (auto it = open.begin(); it != open.end();)  // silent too long: dropped
            it = (now - it->since >= kReplyWaitMs) ? open.erase(it) : std::next(it);
        // Without a listener the worker still sits out the window in pauses, so onDone comes at
        // about the usual time.
        if (!usable) {
            if (!sleepFor(pauseMs)) break;
            continue;
        }
        std::vector<pollfd> pf;
        pf.push_back({wakeFd_, POLLIN, 0});
        // At the connection limit the listener is polled for nothing, otherwise waiting
        // connections would make poll() return immediately again and again.
        pf.push_back({lsn.get(), static_cast<short>(open.size() < kMaxOpenReplies ? POLLIN : 0), 0});
        uint32_t wait = kAcceptWaitMs;
        for (const auto& p : open) {
            pf.push_back({p.fd.get(), POLLIN, 0});
            // Cannot underflow, as expired entries were erased above using the same `now`. A
            // connection 1500 ms old leaves 500, which shortens the wait from 2000 to 500.
            const uint32_t left = kReplyWaitMs - (now - p.since);
            if (left < wait) wait = left;
        }
        const int ready = ::poll(pf.data(), pf.size(), static_cast<int>(wait));
        if (stopFlag_.load()) break;
        if (ready < 0 && errno != EINTR) {
            if (!sleepFor(pauseMs)) break;
            continue;
        }
        if (ready == 0 && open.empty()) {
            // A whole wait without a camera: pause as the scan always has.
            if (!sleepFor(pauseMs)) break;
            continue;
        }
        // Slots 0 and 1 are the wake-up and the listener, so connections start at 2 in list order.
        // The index advances even when an entry is erased, which keeps both in step.
        size_t i = 2;
        for (auto it = open.begin(); it != open.end(); ++i) {
            if ((pf[i].revents & (POLLIN | POLLHUP | POLLERR)) && readOne(*it))
                it = open.erase(it);
            else
                ++it;
        }
        // Accepting comes after reading because new connections have no slot in `pf` yet.
        if (pf[1].revents & POLLIN) {
            while (open.size() < kMaxOpenReplies) {
                Fd conn(::accept4(lsn.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!conn.ok()) break;
                Pending& p = open.emplace_back();
                p.fd.reset(conn.release());
                p.since = orv::tickMs();
            }
        }
    }
    // The window is over: what has already arrived is still read, nothing more is awaited.
    for (auto& p : open) readOne(p);
    open.clear();
    lsn.reset();
    // Cleared after the sockets are closed, so the port is free for the next start(), and before
    // onDone, which therefore sees running() as false. onDone itself must not call start(), which
    // would join its own thread.
    running_ = false;
    if (onDone) onDone();
}

}  // namespace lanscan
