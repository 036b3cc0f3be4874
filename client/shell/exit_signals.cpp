/*
 * Turns exit signals and the loss of the X display into one orderly exit on the GUI thread. A
 * signal handler writes its number into a pipe; a socket notifier wakes onSignal(), which drains
 * the pipe and calls the callback it was given. The display guard instead hooks Qt's message
 * handler and atexit(), sharing its callback and armed flag through globals because neither hook
 * takes a context argument. Both classes set up their data before the hooks that use it, and take
 * the hooks away before freeing it.
 */
#include "client/shell/exit_signals.h"

#include "platform/debug.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace orv::client {
namespace {

constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the self-pipe, read by the handler (async-signal-safe: one write()).
std::atomic<int> g_signalPipe{-1};

// write() may change errno, and the signal can land between a failed call and its errno check in
// the interrupted code, so the value is put back.
extern "C" void onExitSignal(int sig)
{
    const int saved = errno;
    const int fd = g_signalPipe.load();
    if (fd >= 0) {
        const unsigned char b = static_cast<unsigned char>(sig);
        [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    }
    errno = saved;
}

// The lost-display guard's state: touched on the GUI thread, and by exit() wherever it is called.
std::function<void()>* g_orderlyExit = nullptr;
QtMessageHandler g_previousHandler = nullptr;
std::atomic<bool> g_guardArmed{false};
std::atomic<bool> g_atexitRegistered{false};
std::atomic<bool> g_endingForLostDisplay{false};

// The message is passed on first, so it is logged even when the process ends below. _Exit() skips
// atexit handlers, so onExitWhileArmed() does not run after this path, and it does not flush
// stdio, hence the explicit fflush().
void onQtMessage(QtMsgType type, const QMessageLogContext& ctx, const QString& msg)
{
    if (g_previousHandler)
        g_previousHandler(type, ctx, msg);
    else
        std::fprintf(stderr, "%s\n", msg.toLocal8Bit().constData());
    if (!g_guardArmed.load() || !msg.startsWith(QLatin1String(LostDisplayGuard::kDisplayLostMessage))) return;
    if (g_endingForLostDisplay.exchange(true)) return;  // reported again while we end
    orv::debugOut("orvane: the display went away; ending as File > Exit does\n");
    if (g_orderlyExit && *g_orderlyExit) (*g_orderlyExit)();
    std::fflush(nullptr);
    std::_Exit(LostDisplayGuard::kLostDisplayStatus);
}

extern "C" void onExitWhileArmed()
{
    if (!g_guardArmed.load()) return;  // main returned: the normal end
    orv::debugOut("orvane: ended from inside a library while running; calls were not ended\n");
    std::fflush(nullptr);
    std::_Exit(LostDisplayGuard::kLostDisplayStatus);
}

}  // namespace

ExitSignals::ExitSignals(std::function<void()> orderlyExit, QObject* parent)
    : QObject(parent), orderlyExit_(std::move(orderlyExit))
{
    int fds[2];
    // The read end must not block, or the draining loop in onSignal() would hang the GUI thread
    // once the pipe is empty. The write end must not block either, as the handler may interrupt
    // any code.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        orv::debugOut("orvane: no pipe for the exit signals; they keep their default action\n");
        return;
    }
    g_signalPipe = fds[1];
    notifier_ = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &ExitSignals::onSignal);
    struct sigaction sa {};
    sa.sa_handler = onExitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : kExitSignals) ::sigaction(s, &sa, nullptr);
    installed_ = true;
}

ExitSignals::~ExitSignals()
{
    if (!installed_) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    // The default actions return before the pipe is closed, so a signal arriving later does not
    // write to a closed or reused descriptor.
    for (int s : kExitSignals) ::sigaction(s, &sa, nullptr);
    const int w = g_signalPipe.exchange(-1);
    // The notifier is the only holder of the read descriptor, so it is fetched before the notifier
    // is deleted.
    const int r = static_cast<int>(notifier_->socket());
    delete notifier_;
    notifier_ = nullptr;
    ::close(w);
    ::close(r);
}

void ExitSignals::onSignal()
{
    unsigned char b = 0;
    int sig = 0;
    while (::read(static_cast<int>(notifier_->socket()), &b, 1) == 1) sig = b;
    // When several signals are queued the last one read counts: bytes 15 then 2 leave sig at 2.
    // Once received_ is set, later wake-ups do nothing.
    if (sig == 0 || received_ != 0) return;
    received_ = sig;
    // A second request while the calls are being ended is an impatient user: let it end us.
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s : kExitSignals) ::sigaction(s, &sa, nullptr);
    orv::debugOut("orvane: signal %d, ending as File > Exit does\n", sig);
    if (orderlyExit_) orderlyExit_();
}

LostDisplayGuard::LostDisplayGuard(std::function<void()> orderlyExit)
{
    g_orderlyExit = new std::function<void()>(std::move(orderlyExit));
    g_previousHandler = qInstallMessageHandler(onQtMessage);
    // An atexit() registration cannot be withdrawn, so it is made once per process and
    // g_guardArmed decides whether it acts.
    if (!g_atexitRegistered.exchange(true)) std::atexit(onExitWhileArmed);
    g_guardArmed = true;
}

LostDisplayGuard::~LostDisplayGuard()
{
    // Disarming comes first, so a message arriving during the teardown cannot reach the callback
    // that is about to be deleted.
    g_guardArmed = false;
    qInstallMessageHandler(g_previousHandler);
    g_previousHandler = nullptr;
    delete g_orderlyExit;
    g_orderlyExit = nullptr;
}

}  // namespace orv::client
