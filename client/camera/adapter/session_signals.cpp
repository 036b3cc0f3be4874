/*
 * Carries a session's notices over to the thread of its SessionSignals. The constructor adds a
 * Bridge as observer; each override there copies its arguments into a lambda, and post queues that
 * lambda to the target, where the signal is emitted. The Bridge can outlive its SessionSignals,
 * because both reach target_ only under the mutex.
 */
#include "client/camera/adapter/session_signals.h"

#include <QMetaObject>

namespace orv::camera {

// The session's observer: posts each notice to the SessionSignals, which emits it on its own
// thread. The target is cleared (under the bridge's lock) when SessionSignals goes, so a notice
// that races with its destruction is dropped.
class SessionSignals::Bridge final : public SessionObserver {
 public:
  explicit Bridge(SessionSignals* target) : target_(target) {}
  void detach() {
    std::lock_guard<std::mutex> g(mu_);
    target_ = nullptr;
  }
  void stateChanged(int, SessionState s, int call) override {
    post([s, call](SessionSignals* t) { emit t->stateChanged(s, call); });
  }
  void replyReceived(int, const Reply& r) override {
    // Captured by value: the signal is emitted later, when the reference may no longer be valid.
    post([r](SessionSignals* t) { emit t->replyReceived(r); });
  }
  void modelChanged(int, const std::string& m) override {
    post([m = QString::fromStdString(m)](SessionSignals* t) { emit t->modelChanged(m); });
  }
  void talkChanged(int, bool a) override {
    post([a](SessionSignals* t) { emit t->talkChanged(a); });
  }
  void reconnectIn(int, int s) override {
    post([s](SessionSignals* t) { emit t->reconnectIn(s); });
  }
  void noMediaThroughNats(int, int call, int waitedMs) override {
    post([call, waitedMs](SessionSignals* t) { emit t->noMediaThroughNats(call, waitedMs); });
  }
  void statusChanged(int, const SessionStatus& s) override {
    post([s](SessionSignals* t) { emit t->statusChanged(s); });
  }
  void attentionChanged(int, int call, bool on) override {
    post([call, on](SessionSignals* t) { emit t->attentionChanged(call, on); });
  }

 private:
  template <class F>
  void post(F fn) {
    // Held until the call is queued, so detach(), and with it the destructor, waits while the
    // target is in use here.
    std::lock_guard<std::mutex> g(mu_);
    if (!target_) return;
    SessionSignals* t = target_;
    // Queued even when the caller is already on the target's thread, so no slot runs inside the
    // session's call or under mu_.
    QMetaObject::invokeMethod(t, [t, fn] { fn(t); }, Qt::QueuedConnection);
  }
  std::mutex mu_;
  SessionSignals* target_;
};

SessionSignals::SessionSignals(std::shared_ptr<CameraSession> session, QObject* parent)
    : QObject(parent), session_(std::move(session)), bridge_(std::make_shared<Bridge>(this)) {
  static const int registered = [] {
    qRegisterMetaType<orv::camera::Reply>();
    qRegisterMetaType<orv::camera::SessionState>();
    qRegisterMetaType<orv::camera::SessionStatus>();
    return 0;
  }();
  (void)registered;
  session_->addObserver(bridge_);
}

// Calls queued before the detach are removed by the QObject destructor.
SessionSignals::~SessionSignals() { bridge_->detach(); }

}  // namespace orv::camera
