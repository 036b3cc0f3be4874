/*
 * Lets one copy of the program per socket path own a lock and listen, while a later copy asks it
 * to restore its window. claim() checks the folder, takes the lock and then binds the socket; the
 * order matters because only the lock holder may remove a leftover socket file. Each accepted
 * connection gets a Conn keyed by its descriptor, which onReadable() fills until a message is
 * complete and drop() tears down. Complete messages leave as signals, after their connection is
 * gone.
 */
#include "client/shell/instance_server.h"

#include "platform/debug.h"

#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv::client {

// The descriptor is not stored here: it is the key in conns_, and drop() closes it after erasing
// the entry.
struct InstanceServer::Conn {
    std::string buf;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> deadline;
};

InstanceServer::InstanceServer(QObject* parent) : QObject(parent) {}

InstanceServer::~InstanceServer()
{
    conns_.clear();
    delete acceptNotifier_;
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
    }
    // The lock goes last. Released before the unlink above, it would let a new copy bind its
    // socket and then lose that file to this destructor.
    if (lockFd_ >= 0) ::close(lockFd_);
}

InstanceServer::Claim InstanceServer::claim(const std::string& path)
{
    path_ = path;
    // The folder must be ours alone: a socket in a folder another user controls could be swapped.
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    struct stat st {};
    // lstat() does not follow a symbolic link, so a linked folder fails the directory test. Mask
    // 0022 refuses write access for group or others: mode 0755 passes, 0775 does not.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 0022) != 0) {
        orv::debugOut("instance: folder %s is not private\n", dir.c_str());
        return Claim::Failed;
    }
    const std::string lockPath = path + ".lock";
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) return Claim::Failed;
    // The kernel drops a flock when its last descriptor closes, even after a crash, so a lock file
    // left on disk does not block the next start.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd_);
        lockFd_ = -1;
        if (errno != EWOULDBLOCK) return Claim::Failed;
        sendRestore(path);
        return Claim::Secondary;
    }
    // We hold the lock: any socket file left is stale.
    ::unlink(path.c_str());
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so a length equal to the size of sun_path is
    // already too long.
    if (path.size() >= sizeof sa.sun_path) return Claim::Failed;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return Claim::Failed;
    // bind() creates the socket file with 0777 less the umask, here 0600, so it is at no moment
    // open to others. The umask belongs to the whole process and is restored at once.
    const mode_t old = ::umask(0177);
    const int rc = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::umask(old);
    if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(listenFd_, 8) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        return Claim::Failed;
    }
    acceptNotifier_ = new QSocketNotifier(listenFd_, QSocketNotifier::Read, this);
    connect(acceptNotifier_, &QSocketNotifier::activated, this, [this] { onAccept(); });
    return Claim::Primary;
}

void InstanceServer::onAccept()
{
    // One activation can stand for several waiting connections, so accepting goes on until
    // accept4() fails.
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            orv::debugOut("instance: refused a peer of another user\n");
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Conn>();
        c->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(c->notifier.get(), &QSocketNotifier::activated, this, [this, fd] { onReadable(fd); });
        c->deadline = std::make_unique<QTimer>();
        c->deadline->setSingleShot(true);
        connect(c->deadline.get(), &QTimer::timeout, this, [this, fd] { drop(fd); });
        // A peer that sends no complete message within 2 seconds is dropped, so idle connections
        // do not pile up.
        c->deadline->start(2000);
        conns_[fd] = std::move(c);
    }
}

void InstanceServer::drop(int fd)
{
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    it->second->notifier->setEnabled(false);
    // Deleting the notifier or timer from inside its own signal is unsafe: defer.
    it->second->notifier.release()->deleteLater();
    it->second->deadline->stop();
    it->second->deadline.release()->deleteLater();
    conns_.erase(it);
    ::close(fd);
}

void InstanceServer::onReadable(int fd)
{
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    std::string& buf = it->second->buf;
    // The size of the longest message. Reading stops there, so a peer cannot make the buffer grow
    // beyond it.
    const size_t want = sizeof kMsgTrigger + kTriggerSize;
    bool closed = false;
    for (;;) {
        char tmp[256];
        const size_t room = want - buf.size();
        if (room == 0) break;
        const ssize_t n = ::recv(fd, tmp, room < sizeof tmp ? room : sizeof tmp, 0);
        if (n > 0) {
            buf.append(tmp, static_cast<size_t>(n));
            continue;
        }
        // The close is only noted here, since a complete message may have arrived together with
        // it. An incomplete one is left for the next activation or the deadline.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
        break;
    }
    if (buf.size() >= sizeof kMsgRestore && std::memcmp(buf.data(), kMsgRestore, sizeof kMsgRestore) == 0) {
        drop(fd);
        emit restoreRequested();
        return;
    }
    if (buf.size() >= sizeof kMsgTrigger && std::memcmp(buf.data(), kMsgTrigger, sizeof kMsgTrigger) != 0) {
        drop(fd);  // neither message: ignore the peer
        return;
    }
    if (buf.size() == want) {
        // Decoding comes before drop(), which destroys the buffer that buf refers to.
        const ScheduleTrigger t =
            decodeTrigger(reinterpret_cast<const uint8_t*>(buf.data()) + sizeof kMsgTrigger);
        drop(fd);
        emit triggerReceived(t);
        return;
    }
    if (closed) drop(fd);
}

}  // namespace orv::client
