/*
 * Lists the Ethernet adapters that can be used, moves layer-2 frames through a helper process, and
 * tests an IPv4 address with ICMP echo. Adapter::open spawns the helper for one interface and
 * waits for its first message, the hardware address; after that each side sends messages with a
 * length in front, out over a socket and in over a pipe. One thread sits in loop and hands each
 * incoming message to its callback, while send and breakLoop may be called from other threads.
 * Closing the helper's input is what ends it, so the destructor closes that first and then
 * collects the child. The echo test uses its own socket and shares no state with the adapters.
 */
#include "adapter.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <pcap/pcap.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ubix {
namespace {

constexpr char kHelperName[] = "ubix-l2helper";
constexpr char kHelperCheck[] = "--check";
constexpr char kHelperEnv[] = "ORV_UBIX_HELPER";
constexpr int kHelperStartMs = 10000;      // a sanitized build starts slowly
constexpr int kHelperEndMs = 2000;
// Each message starts with its length, high byte first: a 336-byte frame goes as 01 50 followed by
// the 336 bytes.
constexpr size_t kLengthBytes = 2;
// Limits messages in both directions. It must stay below 65536 to fit the two length bytes, and it
// sizes the stack buffers in send and reap.
constexpr size_t kMaxMessage = 2048;

// Owns one descriptor and closes it on every return path; a negative value means none. Copying is
// deleted because two owners would close the same number twice.
class Fd {
 public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { int f = fd_; fd_ = -1; return f; }
 private:
    int fd_;
};

// The hardware address of an interface: from the capture library's link-layer address, else
// SIOCGIFHWADDR.
Mac hardwareAddress(const pcap_if_t* d)
{
    Mac m{};
    // Takes the first link-layer address of exactly six bytes; the ioctl below is the fallback.
    // When both fail the result stays all zeros, so a caller cannot tell failure from a zero
    // address.
    for (const pcap_addr_t* a = d->addresses; a; a = a->next) {
        if (a->addr && a->addr->sa_family == AF_PACKET) {
            auto* ll = reinterpret_cast<const sockaddr_ll*>(a->addr);
            if (ll->sll_halen == 6) {
                std::memcpy(m.data(), ll->sll_addr, 6);
                return m;
            }
        }
    }
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    // A name as long as the field or longer would be cut and might then match another interface,
    // so it is turned down here.
    if (s.get() < 0 || std::strlen(d->name) >= sizeof ifr.ifr_name) return m;
    std::strncpy(ifr.ifr_name, d->name, sizeof ifr.ifr_name - 1);
    if (::ioctl(s.get(), SIOCGIFHWADDR, &ifr) == 0) std::memcpy(m.data(), ifr.ifr_hwaddr.sa_data, 6);
    return m;
}

// The link type from the interface itself (sysfs shows the namespace it was mounted in, not ours).
bool isEthernet(const std::string& name)
{
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    // The name must leave room for a terminating NUL, which the zeroed ifreq supplies because
    // memcpy copies none.
    if (s.get() < 0 || name.empty() || name.size() >= sizeof ifr.ifr_name) return false;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    return ::ioctl(s.get(), SIOCGIFHWADDR, &ifr) == 0 && ifr.ifr_hwaddr.sa_family == ARPHRD_ETHER;
}

// Starts the helper with the given argument; its standard input (a socket, so that writing to a
// helper that has gone fails with EPIPE instead of raising SIGPIPE) and output (a pipe) are ours
// when the pointers are given, else /dev/null. -1 when it cannot be started.
pid_t spawnHelper(const char* arg, int* toChild, int* fromChild)
{
    // Every descriptor made here is close-on-exec, so the helper keeps just the copies dup2 puts
    // on 0 and 1. If it inherited our end of the socket, closing ours would never give it end of
    // file. The caller must wait for the returned pid.
    const std::string path = frameHelperPath();
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (toChild && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return -1;
    if (fromChild && ::pipe2(out, O_CLOEXEC) != 0) {
        if (toChild) { ::close(in[0]); ::close(in[1]); }
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (toChild) posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    else posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (fromChild) posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    else posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string a0 = path, a1 = arg;
    char* argv[] = {a0.data(), a1.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, and pid is not reliable after
    // a failure, so it is set back to -1 for the tests below.
    if (::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends are closed here whether or not the spawn worked. Holding on to the pipe's
    // write end would keep reap and readMessage from ever seeing end of file. The output pointers
    // are written only on success, so after -1 the caller has nothing to close.
    if (toChild) {
        ::close(in[0]);
        if (pid > 0) *toChild = in[1];
        else ::close(in[1]);
    }
    if (fromChild) {
        ::close(out[1]);
        if (pid > 0) *fromChild = out[0];
        else ::close(out[0]);
    }
    return pid;
}

// A stream may deliver a message in pieces, so this reads until n bytes are there. End of file
// part way through counts as failure, and n = 0 succeeds without reading.
bool readFull(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

// One message from the helper (waits for it); false at its end.
bool readMessage(int fd, std::vector<uint8_t>& out)
{
    uint8_t len[kLengthBytes];
    if (!readFull(fd, len, sizeof len)) return false;
    const size_t n = size_t(len[0]) << 8 | len[1];
    // After an oversized length the stream is no longer at a message boundary, so the caller has
    // to stop reading from this helper.
    if (n > kMaxMessage) return false;
    out.resize(n);
    return readFull(fd, out.data(), n);
}

// Also true when the other end has hung up, since poll reports that as an event; the read that
// follows then finds the end of file.
bool readable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// Call it after closing the helper's input. It reads and discards remaining output, because a
// helper blocked on a full pipe could not get as far as exiting, and then waits for the pid so no
// zombie is left.
void reap(pid_t pid, int fromChild)
{
    // The helper ends when its input closes: its output reaches end of file.
    if (fromChild >= 0) {
        // One deadline covers the whole drain, so a helper that keeps writing cannot extend it;
        // once it has passed the child is killed.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHelperEndMs);
        uint8_t sink[kMaxMessage];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !readable(fromChild, int(left))) {
                ::kill(pid, SIGKILL);    // our own child, stuck
                break;
            }
            const ssize_t n = ::read(fromChild, sink, sizeof sink);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
    }
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::string frameHelperPath()
{
    if (const char* p = std::getenv(kHelperEnv); p && *p) return p;
    Dl_info info{};
    // Looks up the loaded module that contains this very function, so the helper is found beside
    // the library wherever it is installed: /opt/a/libubix.so gives /opt/a/ubix-l2helper.
    if (::dladdr(reinterpret_cast<void*>(&frameHelperPath), &info) && info.dli_fname) {
        std::string lib = info.dli_fname;
        auto slash = lib.rfind('/');
        if (slash != std::string::npos) return lib.substr(0, slash + 1) + kHelperName;
    }
    return kHelperName;
}

bool frameHelperPermitted()
{
    const pid_t pid = spawnHelper(kHelperCheck, nullptr, nullptr);
    if (pid <= 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // A helper ended by a signal counts as not permitted, as does any exit status other than 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<AdapterInfo> usableAdapters()
{
    std::vector<AdapterInfo> out;
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_if_t* all = nullptr;
    if (pcap_findalldevs(&all, err) != 0) return out;
    for (pcap_if_t* d = all; d; d = d->next) {
        if (d->flags & PCAP_IF_LOOPBACK) continue;
        AdapterInfo info;
        bool v4 = false;
        // Stops at the first IPv4 address, so further addresses of the interface are ignored. The
        // netmask stays 0 when the library reports none for it.
        for (pcap_addr_t* a = d->addresses; a && !v4; a = a->next) {
            if (a->addr && a->addr->sa_family == AF_INET) {
                info.ip = reinterpret_cast<sockaddr_in*>(a->addr)->sin_addr.s_addr;
                if (a->netmask && a->netmask->sa_family == AF_INET)
                    info.netmask = reinterpret_cast<sockaddr_in*>(a->netmask)->sin_addr.s_addr;
                v4 = true;
            }
        }
        if (!v4 || !isEthernet(d->name)) continue;
        info.name = d->name;
        info.description = d->description && *d->description ? d->description : d->name;
        info.mac = hardwareAddress(d);
        out.push_back(std::move(info));
    }
    // The names and descriptions were copied into strings above, so nothing in the result points
    // into the freed list.
    pcap_freealldevs(all);
    // Without the helper's permission no adapter can be opened, so none is usable.
    if (!out.empty() && !frameHelperPermitted()) out.clear();
    return out;
}

std::unique_ptr<Adapter> Adapter::open(const AdapterInfo& info)
{
    int toHelper = -1, fromHelper = -1;
    const pid_t pid = spawnHelper(info.name.c_str(), &toHelper, &fromHelper);
    if (pid <= 0) return nullptr;
    std::vector<uint8_t> ready;
    // The time limit applies to the arrival of the first bytes. A helper that exits early makes
    // the pipe readable at end of file, so readMessage fails at once instead of using up the
    // limit. A message of any size other than six bytes is also a failed start.
    if (!readable(fromHelper, kHelperStartMs) || !readMessage(fromHelper, ready) || ready.size() != sizeof(Mac)) {
        ::close(toHelper);
        reap(pid, fromHelper);
        ::close(fromHelper);
        return nullptr;
    }
    AdapterInfo opened = info;
    std::memcpy(opened.mac.data(), ready.data(), ready.size());    // the address the helper sends from
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // From here the Adapter owns the child and all three descriptors, and its destructor releases
    // them.
    return std::unique_ptr<Adapter>(new Adapter(std::move(opened), pid, toHelper, fromHelper, wake));
}

Adapter::Adapter(AdapterInfo info, pid_t pid, int toHelper, int fromHelper, int wake)
    : info_(std::move(info)), pid_(pid), toHelper_(toHelper), fromHelper_(fromHelper), wake_(wake)
{
}

// No thread may still be in loop or send, as both use the descriptors closed here. The input is
// closed before reap because that is the helper's signal to end; in the other order reap would
// wait out its limit and kill it.
Adapter::~Adapter()
{
    ::close(toHelper_);
    reap(pid_, fromHelper_);
    ::close(fromHelper_);
    if (wake_ >= 0) ::close(wake_);
}

// Blocks the calling thread and runs onFrame on it. The buffer is reused for the next message, so
// the callback must copy whatever it wants to keep. Returns Broken after breakLoop and Gone when
// the helper's output ends or is malformed.
Adapter::LoopEnd Adapter::loop(const std::function<void(const uint8_t*, size_t)>& onFrame)
{
    std::vector<uint8_t> frame;
    for (;;) {
        pollfd p[2] = {{wake_, POLLIN, 0}, {fromHelper_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return LoopEnd::Gone;
        }
        // Tested before the pipe so that a steady flow of frames cannot delay a stop. Reading the
        // eventfd resets its counter; otherwise the next call of loop would end immediately.
        if (p[0].revents & POLLIN) {
            uint64_t n;
            [[maybe_unused]] auto r = ::read(wake_, &n, sizeof n);
            return LoopEnd::Broken;
        }
        // A hang-up also leads to a read, so messages still in the pipe are delivered before end
        // of file gives Gone.
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!readMessage(fromHelper_, frame)) return LoopEnd::Gone;
            onFrame(frame.data(), frame.size());
        }
    }
}

// The wake-up is stored in the eventfd counter, so a call made before loop has started still ends
// it.
void Adapter::breakLoop()
{
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

bool Adapter::send(const uint8_t* data, size_t len)
{
    if (len > kMaxMessage) return false;
    uint8_t buf[kLengthBytes + kMaxMessage];
    buf[0] = uint8_t(len >> 8);
    buf[1] = uint8_t(len);
    std::memcpy(buf + kLengthBytes, data, len);
    // The lock spans the whole message, since the socket may accept it in parts and a second
    // sender's bytes in between would destroy the framing.
    std::lock_guard lock(sendMutex_);
    const uint8_t* p = buf;
    size_t left = kLengthBytes + len;
    while (left > 0) {
        const ssize_t n = ::send(toHelper_, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= size_t(n);
    }
    return true;
}

// ---- ICMP echo

namespace {

constexpr int kEchoTries = 3;
constexpr int kEchoTimeoutMs = 1000;
constexpr int kEchoTtl = 255;

// The Internet checksum: the one's complement sum of big-endian 16-bit words, with carries folded
// back in and the result inverted. An echo request with id 1234 and sequence 1 (hex) sums 0800 +
// 0000 + 1234 + 0001 = 1A35 and gives E5CA.
uint16_t checksum(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

enum class Echo { Success, Failure, NoReply };

// One request; waits for its reply (or an ICMP error for it) up to the timeout.
Echo echoOnce(int fd, bool raw, uint32_t addr, uint16_t id, uint16_t seq)
{
    uint8_t req[8] = {ICMP_ECHO, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
    uint16_t ck = checksum(req, sizeof req);
    req[2] = uint8_t(ck >> 8);
    req[3] = uint8_t(ck);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    if (::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return Echo::Failure;
    // The deadline is fixed once, so unrelated packets that are skipped below do not lengthen the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEchoTimeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return Echo::NoReply;
        pollfd pfd{fd, POLLIN, 0};
        int n = ::poll(&pfd, 1, int(left));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return Echo::NoReply;
        }
        uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Echo::Failure;     // an ICMP error reported for our request
        }
        const uint8_t* icmp = buf;
        size_t len = size_t(got);
        if (raw) {                     // raw sockets hand over the IP header too
            if (len < 20) continue;
            // The low four bits of the first byte count 32-bit words: 5 means a 20-byte header,
            // more means options that must be skipped too.
            size_t ihl = size_t(buf[0] & 0x0f) * 4;
            if (len < ihl + 8) continue;
            icmp += ihl;
            len -= ihl;
        }
        if (len < 8) continue;
        uint16_t rseq = uint16_t(icmp[6] << 8 | icmp[7]);
        uint16_t rid = uint16_t(icmp[4] << 8 | icmp[5]);
        // The id is compared on raw sockets alone: a datagram ICMP socket has its id set by the
        // kernel, which also delivers just the replies that belong to it.
        if (icmp[0] == ICMP_ECHOREPLY && from.sin_addr.s_addr == addr && rseq == seq && (!raw || rid == id))
            return Echo::Success;
        // The smallest useful error is 36 bytes: its own 8-byte header, a quoted 20-byte IP header
        // and the first 8 bytes of our request, which hold the id. With quoted IP options the id
        // lies further in, so the length is tested again below.
        if (raw && icmp[0] != ICMP_ECHOREPLY && icmp[0] != ICMP_ECHO && len >= 8 + 20 + 8) {
            // an error message quoting our request
            const uint8_t* inner = icmp + 8;
            size_t ihl = size_t(inner[0] & 0x0f) * 4;
            if (len >= 8 + ihl + 8 && inner[ihl] == ICMP_ECHO && uint16_t(inner[ihl + 4] << 8 | inner[ihl + 5]) == id)
                return Echo::Failure;
        }
    }
}

}  // namespace

bool icmpEchoTest(uint32_t addr)
{
    bool raw = false;
    // The datagram socket is tried first because it needs no privilege where the system allows it
    // to the user's group; the raw one needs cap_net_raw or root.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        raw = true;
    }
    if (fd < 0) return false;
    Fd guard(fd);
    int ttl = kEchoTtl;
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    uint16_t id = uint16_t(::getpid() ^ reinterpret_cast<uintptr_t>(&id));
    bool last = false;
    for (int i = 0; i < kEchoTries; ++i) {
        Echo e = echoOnce(fd, raw, addr, id, uint16_t(i + 1));
        // Silence ends the test after one timeout, and only a reported failure leads to another
        // try. An address that does not answer therefore costs about one second, not three.
        if (e == Echo::NoReply) break;
        last = e == Echo::Success;
        if (last) break;
    }
    return last;
}

}  // namespace ubix
