#include "adapter.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace ubix {
namespace {

constexpr int kSnapLen = 65536;
constexpr int kReadTimeoutMs = 1000;
constexpr char kFilter[] = "ether proto 0x7210";

class Fd {
 public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
 private:
    int fd_;
};

// The hardware address of an interface: from the capture library's link-layer address, else
// SIOCGIFHWADDR.
Mac hardwareAddress(const pcap_if_t* d)
{
    Mac m{};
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
    if (s.get() < 0 || std::strlen(d->name) >= sizeof ifr.ifr_name) return m;
    std::strncpy(ifr.ifr_name, d->name, sizeof ifr.ifr_name - 1);
    if (::ioctl(s.get(), SIOCGIFHWADDR, &ifr) == 0) std::memcpy(m.data(), ifr.ifr_hwaddr.sa_data, 6);
    return m;
}

pcap_t* activate(const std::string& name)
{
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_create(name.c_str(), err);
    if (!p) return nullptr;
    pcap_set_snaplen(p, kSnapLen);
    pcap_set_promisc(p, 1);
    pcap_set_timeout(p, kReadTimeoutMs);
    pcap_set_immediate_mode(p, 1);
    if (pcap_activate(p) < 0 || pcap_datalink(p) != DLT_EN10MB) {
        pcap_close(p);
        return nullptr;
    }
    return p;
}

}  // namespace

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
        for (pcap_addr_t* a = d->addresses; a && !v4; a = a->next) {
            if (a->addr && a->addr->sa_family == AF_INET) {
                info.ip = reinterpret_cast<sockaddr_in*>(a->addr)->sin_addr.s_addr;
                if (a->netmask && a->netmask->sa_family == AF_INET)
                    info.netmask = reinterpret_cast<sockaddr_in*>(a->netmask)->sin_addr.s_addr;
                v4 = true;
            }
        }
        if (!v4) continue;
        info.name = d->name;
        info.description = d->description && *d->description ? d->description : d->name;
        info.mac = hardwareAddress(d);
        pcap_t* test = activate(info.name);
        if (!test) continue;
        pcap_close(test);
        out.push_back(std::move(info));
    }
    pcap_freealldevs(all);
    return out;
}

std::unique_ptr<Adapter> Adapter::open(const AdapterInfo& info, bool withFilter)
{
    pcap_t* p = activate(info.name);
    if (!p) return nullptr;
    if (withFilter) {
        bpf_program prog{};
        if (pcap_compile(p, &prog, kFilter, 1, info.netmask) != 0) {
            pcap_close(p);
            return nullptr;
        }
        int rc = pcap_setfilter(p, &prog);
        pcap_freecode(&prog);
        if (rc != 0) {
            pcap_close(p);
            return nullptr;
        }
    }
    return std::unique_ptr<Adapter>(new Adapter(p, info));
}

Adapter::~Adapter() { pcap_close(pcap_); }

int Adapter::loop(const std::function<void(const uint8_t*, size_t)>& onFrame)
{
    auto cb = [](u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
        (*reinterpret_cast<const std::function<void(const uint8_t*, size_t)>*>(user))(bytes, h->caplen);
    };
    return pcap_loop(pcap_, -1, cb, reinterpret_cast<u_char*>(const_cast<std::function<void(const uint8_t*, size_t)>*>(&onFrame)));
}

void Adapter::breakLoop() { pcap_breakloop(pcap_); }

bool Adapter::send(const uint8_t* data, size_t len) { return pcap_sendpacket(pcap_, data, int(len)) == 0; }

// ---- ICMP echo

namespace {

constexpr int kEchoTries = 3;
constexpr int kEchoTimeoutMs = 1000;
constexpr int kEchoTtl = 255;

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
            size_t ihl = size_t(buf[0] & 0x0f) * 4;
            if (len < ihl + 8) continue;
            icmp += ihl;
            len -= ihl;
        }
        if (len < 8) continue;
        uint16_t rseq = uint16_t(icmp[6] << 8 | icmp[7]);
        uint16_t rid = uint16_t(icmp[4] << 8 | icmp[5]);
        if (icmp[0] == ICMP_ECHOREPLY && from.sin_addr.s_addr == addr && rseq == seq && (!raw || rid == id))
            return Echo::Success;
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
        if (e == Echo::NoReply) break;
        last = e == Echo::Success;
        if (last) break;
    }
    return last;
}

}  // namespace ubix
