/*
 * Packs a schedule trigger into a fixed byte record and back, and sends messages to a local stream
 * socket. A restore message is its 8-byte tag alone; a trigger is its tag and the 168-byte record,
 * 176 bytes in all. Each message gets a new connection, closed without waiting for a reply.
 */
#include "client/shell/schedule_trigger.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace orv::client {
namespace {

// Needs a zero-filled dst, as it writes no terminator itself. Longer text is cut: 70 bytes of ip
// become 63.
void putText(uint8_t* dst, size_t cap, const std::string& s)
{
    const size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
    std::memcpy(dst, s.data(), n);
}

std::string getText(const uint8_t* src, size_t cap)
{
    size_t n = 0;
    while (n < cap - 1 && src[n] != 0) ++n;  // the last byte is always a terminator
    return std::string(reinterpret_cast<const char*>(src), n);
}

int sendMessage(const std::string& path, const char* data, size_t size)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must fit together with its terminator, so a length equal to the size of sun_path is
    // refused too.
    if (path.size() >= sizeof sa.sun_path) return -1;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        size_t done = 0;
        while (done < size) {
            // A stream socket may take only part of the data, hence the loop. MSG_NOSIGNAL makes a
            // closed peer an error instead of a SIGPIPE.
            const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done == size) rc = 0;
    }
    ::close(fd);
    return rc;
}

}  // namespace

std::array<uint8_t, kTriggerSize> encodeTrigger(const ScheduleTrigger& t)
{
    std::array<uint8_t, kTriggerSize> b{};
    putText(b.data(), 64, t.ip);
    putText(b.data() + 64, 64, t.phone);
    putText(b.data() + 128, 32, t.action);
    uint64_t v = static_cast<uint64_t>(t.endTime);
    // Shifting puts the low byte first on any host: 258 is stored as 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) b[160 + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

// No length is passed, so data must point to at least kTriggerSize bytes.
ScheduleTrigger decodeTrigger(const uint8_t* data)
{
    ScheduleTrigger t;
    t.ip = getText(data, 64);
    t.phone = getText(data + 64, 64);
    t.action = getText(data + 128, 32);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(data[160 + i]) << (8 * i);
    t.endTime = static_cast<int64_t>(v);
    return t;
}

int triggerAction(const std::string& action)
{
    std::string a;
    for (char c : action) a.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // Only a single letter counts: "C" gives 3, "ab" gives 0.
    if (a.size() == 1 && a[0] >= 'a' && a[0] <= 'e') return a[0] - 'a' + 1;
    return 0;
}

std::string instanceSocketPath()
{
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    std::string dir;
    if (rt && *rt) {
        dir = rt;
    } else {
        dir = "/tmp/" + std::to_string(::getuid());
        ::mkdir(dir.c_str(), 0700);
    }
    return dir + "/" + kInstanceName;
}

int sendRestore(const std::string& path) { return sendMessage(path, kMsgRestore, sizeof kMsgRestore); }

int sendTrigger(const std::string& path, const ScheduleTrigger& t)
{
    // The tag has no terminator, so its size must be given.
    std::string msg(kMsgTrigger, sizeof kMsgTrigger);
    const auto rec = encodeTrigger(t);
    msg.append(reinterpret_cast<const char*>(rec.data()), rec.size());
    return sendMessage(path, msg.data(), msg.size());
}

}  // namespace orv::client
