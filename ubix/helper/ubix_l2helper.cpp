// ubix-l2helper: the only part of the discovery suite that holds a privilege. It owns one raw
// Ethernet socket for the cameras' EtherType on one adapter and relays frames between it and
// libubix over its standard input and output. No Qt, no plugins, no configuration: installed
// with the single file capability cap_net_raw (see docs/lanseek.md).
//
//   ubix-l2helper IFNAME     relay frames of EtherType 0x7210 on the Ethernet adapter IFNAME
//   ubix-l2helper --check    exit 0 when a raw socket may be opened, else kExitNotPermitted
//
// What it does with the privilege, and nothing else:
//  - the socket is bound to IFNAME and to EtherType 0x7210: the kernel hands it no other frame;
//    the adapter is not put in promiscuous mode;
//  - once the socket is bound, every capability is dropped (and no new one can be gained);
//  - a frame from libubix is sent only when it is exactly one discovery frame (336 bytes) of
//    EtherType 0x7210 whose source is the adapter's own address; anything else is dropped;
//  - frames the adapter receives go to libubix only when they are addressed to this machine (or
//    broadcast) and carry the EtherType in bytes 12-13.
//
// Messages on both pipes: a 2-byte big-endian length, then that many bytes. The first message
// to libubix is the adapter's 6-byte hardware address (the helper is ready); then one message
// per received frame. The helper ends when its input closes.
#include <errno.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "ubix/frame.h"

namespace {

enum Exit { kExitOk = 0, kExitUsage = 2, kExitNotPermitted = 3, kExitNoAdapter = 4, kExitIo = 5 };

constexpr size_t kMaxMessage = 2048;
constexpr size_t kLengthBytes = 2;

// An interface name as the kernel takes it: 1 to IFNAMSIZ-1 characters of letters, digits and
// "._-:", not starting with '-' (never an option), no "/" and not "." or "..".
bool validInterfaceName(const char* s)
{
    const size_t n = std::strlen(s);
    if (n == 0 || n >= IFNAMSIZ || s[0] == '-' || !std::strcmp(s, ".") || !std::strcmp(s, "..")) return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-' || c == ':';
        if (!ok) return false;
    }
    return true;
}

bool dropAllCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, data) != 0) return false;
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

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

bool writeMessage(const uint8_t* data, size_t len)
{
    uint8_t buf[kLengthBytes + kMaxMessage];
    if (len > kMaxMessage) return true;    // never happens: receive buffers are this size
    buf[0] = uint8_t(len >> 8);
    buf[1] = uint8_t(len);
    std::memcpy(buf + kLengthBytes, data, len);
    const uint8_t* p = buf;
    size_t left = kLengthBytes + len;
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= size_t(n);
    }
    return true;
}

int openSocket() { return ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ubix::kEtherType)); }

}  // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);    // a closed pipe ends the relay through EPIPE
    if (argc != 2) {
        std::fprintf(stderr, "usage: ubix-l2helper IFNAME | --check\n");
        return kExitUsage;
    }
    if (!std::strcmp(argv[1], "--check")) {
        const int fd = openSocket();
        if (fd < 0) return kExitNotPermitted;
        ::close(fd);
        return kExitOk;
    }
    const char* ifname = argv[1];
    if (!validInterfaceName(ifname)) {
        std::fprintf(stderr, "ubix-l2helper: not an interface name\n");
        return kExitUsage;
    }
    const unsigned index = ::if_nametoindex(ifname);
    if (index == 0) {
        std::fprintf(stderr, "ubix-l2helper: no interface %s\n", ifname);
        return kExitNoAdapter;
    }
    const int fd = openSocket();
    if (fd < 0) {
        std::fprintf(stderr, "ubix-l2helper: raw socket: %s\n", std::strerror(errno));
        dropAllCapabilities();
        return kExitNotPermitted;
    }
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, ifname, std::strlen(ifname));
    if (::ioctl(fd, SIOCGIFHWADDR, &ifr) != 0 || ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
        std::fprintf(stderr, "ubix-l2helper: %s is not an Ethernet adapter\n", ifname);
        dropAllCapabilities();
        return kExitNoAdapter;
    }
    ubix::Mac own;
    std::memcpy(own.data(), ifr.ifr_hwaddr.sa_data, own.size());
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ubix::kEtherType);
    at.sll_ifindex = int(index);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    // From here on the socket is all the privilege there is.
    if (!dropAllCapabilities()) {
        std::fprintf(stderr, "ubix-l2helper: cannot drop capabilities\n");
        return kExitNotPermitted;
    }
    if (!bound) {
        std::fprintf(stderr, "ubix-l2helper: bind to %s: %s\n", ifname, std::strerror(errno));
        return kExitNoAdapter;
    }
    if (!writeMessage(own.data(), own.size())) return kExitIo;

    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return kExitIo;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t len[kLengthBytes];
            if (!readFull(STDIN_FILENO, len, sizeof len)) return kExitOk;    // libubix has closed
            const size_t n = size_t(len[0]) << 8 | len[1];
            if (n > kMaxMessage) return kExitIo;                              // not our peer
            uint8_t frame[kMaxMessage];
            if (!readFull(STDIN_FILENO, frame, n)) return kExitOk;
            const bool ours = n == ubix::kFrameLen && frame[ubix::off::kType] == (ubix::kEtherType >> 8) &&
                              frame[ubix::off::kType + 1] == (ubix::kEtherType & 0xff) &&
                              std::memcmp(frame + ubix::off::kSrc, own.data(), own.size()) == 0;
            if (ours) ::send(fd, frame, n, 0);    // a failed send leaves the result open upstairs
        }
        if (fds[1].revents & POLLIN) {
            uint8_t frame[kMaxMessage];
            sockaddr_ll from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = ::recvfrom(fd, frame, sizeof frame, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return kExitIo;
            }
            // our own address or broadcast; never our own outgoing frames
            const bool toUs = from.sll_pkttype == PACKET_HOST || from.sll_pkttype == PACKET_BROADCAST;
            const bool sized = size_t(n) <= sizeof frame && size_t(n) > ubix::off::kType + 1;
            if (toUs && sized && frame[ubix::off::kType] == (ubix::kEtherType >> 8) &&
                frame[ubix::off::kType + 1] == (ubix::kEtherType & 0xff) && !writeMessage(frame, size_t(n)))
                return kExitOk;    // libubix has gone
        }
    }
}
