#pragma once
// Ending the client from outside the window as File > Exit ends it.
//
// ExitSignals: SIGTERM, SIGINT and SIGHUP reach the GUI thread through a self-pipe (the handler
// only writes the signal number) and run the orderly exit there once. A second signal of these
// kinds while the exit runs ends the process at once (the default action is put back).
//
// LostDisplayGuard: while it lives, the Qt platform plugin's report that its X display went away
// ("The X11 connection broke", after which the plugin calls exit(1)) runs the orderly exit on
// the GUI thread first and then ends the process with _Exit(kLostDisplayStatus), before any
// static destructor runs under the threads that are still working. Any other exit() while it
// lives (one that is not the end of main) ends with _Exit(kLostDisplayStatus) as well: too late
// for an orderly exit (function-local statics are already gone), early enough not to crash.
// The orderly exit must not run the event loop.
//
// Both live on the GUI thread, one of each per process.
#include <QObject>

#include <functional>

class QSocketNotifier;

namespace orv::client {

class ExitSignals : public QObject {
    Q_OBJECT
public:
    explicit ExitSignals(std::function<void()> orderlyExit, QObject* parent = nullptr);
    ~ExitSignals() override;
    ExitSignals(const ExitSignals&) = delete;
    ExitSignals& operator=(const ExitSignals&) = delete;

    // The signal that asked for the exit, 0 while none came.
    int received() const { return received_; }
    // False when the pipe or the handlers could not be set up (the defaults stay in place).
    bool installed() const { return installed_; }

private:
    void onSignal();

    std::function<void()> orderlyExit_;
    QSocketNotifier* notifier_ = nullptr;
    int received_ = 0;
    bool installed_ = false;
};

class LostDisplayGuard {
public:
    static constexpr int kLostDisplayStatus = 1;

    explicit LostDisplayGuard(std::function<void()> orderlyExit);
    ~LostDisplayGuard();  // disarms: a later exit() is the normal end
    LostDisplayGuard(const LostDisplayGuard&) = delete;
    LostDisplayGuard& operator=(const LostDisplayGuard&) = delete;

    // The start of the platform plugin's message before it ends the process.
    static constexpr const char* kDisplayLostMessage = "The X11 connection broke";
};

}  // namespace orv::client
