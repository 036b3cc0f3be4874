/*
 * Runs one camera's session: events from the SIP stack, the endpoint and the views become state
 * and status changes that observers hear about. The usual path is to lock, check that the event's
 * call is the held one, change fields and queue callbacks in a local vector, then unlock, release
 * any call handle and flush the queue. A call goes through callPlaced, callRinging and
 * callConnected to callEnded, which returns to Idle, stays Ended or arms a countdown that
 * reconnectDue runs down. Tunnel references are kept beside the call and have their own hold and
 * release calls.
 */
#include "client/camera/session/camera_session.h"

#include <algorithm>
#include <utility>

namespace orv::camera {

const char* sessionStateName(SessionState s) {
  switch (s) {
    case SessionState::Idle: return "idle";
    case SessionState::Connecting: return "connecting";
    case SessionState::Live: return "live";
    case SessionState::Silent: return "silent";
    case SessionState::Ended: return "ended";
    case SessionState::Reconnecting: return "reconnecting";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "?";
}

// InfoDialog and LoginCheck share one reply kind, so the kind alone cannot tell who asked;
// takeAnswer uses this mapping together with the stored purpose.
ReplyKind replyKindOf(Purpose purpose) {
  switch (purpose) {
    case Purpose::InfoDialog:
    case Purpose::LoginCheck: return ReplyKind::Info;
    case Purpose::CruiseDialog: return ReplyKind::PtzPreset;
    case Purpose::Plain: break;
  }
  return ReplyKind::None;
}

// Returns the current delay and stores the doubled one, capped. Successive calls give 1, 2, 4, 8,
// 16, 32, then 60 (64 is cut down) and stay at 60 until reset.
int ReconnectBackoff::next() {
  const int d = delay_;
  delay_ = std::min(delay_ * 2, kMaxSeconds);
  return d;
}

CameraSession::CameraSession(int index, SessionLink& link) : index_(index), link_(link) {}

// Returns a copy made under the lock, as the other getters do. It can be stale as soon as it is
// returned, and two getters called in a row may straddle a change, so a decision over several
// fields belongs in one locked block.
SessionState CameraSession::state() const {
  std::lock_guard<std::mutex> g(mu_);
  return state_;
}

int CameraSession::call() const {
  std::lock_guard<std::mutex> g(mu_);
  return call_.id();
}

std::string CameraSession::model() const {
  std::lock_guard<std::mutex> g(mu_);
  return model_;
}

bool CameraSession::talking() const {
  std::lock_guard<std::mutex> g(mu_);
  return talking_;
}

bool CameraSession::commandPending() const {
  std::lock_guard<std::mutex> g(mu_);
  return pending_;
}

bool CameraSession::autoReconnect() const {
  std::lock_guard<std::mutex> g(mu_);
  return autoReconnect_;
}

uint32_t CameraSession::subscription() const {
  std::lock_guard<std::mutex> g(mu_);
  return subscription_;
}

void CameraSession::setSubscription(uint32_t mapId) {
  std::lock_guard<std::mutex> g(mu_);
  subscription_ = mapId;
}

bool CameraSession::reachable() const {
  std::lock_guard<std::mutex> g(mu_);
  return reachable_;
}

void CameraSession::setReachable(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  reachable_ = on;
}

void CameraSession::holdCallTunnel(uint32_t tunnel) {
  uint32_t old = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    old = callTunnel_;
    callTunnel_ = tunnel;
  }
  // Released after unlocking because the link is a call out of the session. Holding the same
  // tunnel again releases nothing, so the reference in use is not dropped.
  if (old && old != tunnel) link_.releaseTunnel(old);
}

uint32_t CameraSession::callTunnel() const {
  std::lock_guard<std::mutex> g(mu_);
  return callTunnel_;
}

void CameraSession::dropCallTunnel() { releaseCallTunnel(); }

void CameraSession::releaseCallTunnel() {
  uint32_t tunnel = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Reading and zeroing happen in one locked step, so two threads arriving together cannot both
    // release the same reference.
    std::swap(tunnel, callTunnel_);
  }
  if (tunnel) link_.releaseTunnel(tunnel);
}

bool CameraSession::closeCallTunnel(int call) {
  std::lock_guard<std::mutex> g(mu_);
  if (callTunnel_ == 0) return false;
  // Filing the reference under its call empties callTunnel_, so the next call can hold a tunnel of
  // its own while this one still waits for its BYE.
  closingTunnels_.emplace_back(call, callTunnel_);
  callTunnel_ = 0;
  return true;
}

bool CameraSession::releaseClosingTunnel(int call) {
  uint32_t tunnel = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = std::find_if(closingTunnels_.begin(), closingTunnels_.end(),
                           [call](const auto& c) { return c.first == call; });
    if (it == closingTunnels_.end()) return false;
    tunnel = it->second;
    // Erased before the release, so a second report for the same call finds no entry, returns
    // false and releases nothing twice.
    closingTunnels_.erase(it);
  }
  link_.releaseTunnel(tunnel);
  return true;
}

// Makes no link calls: the references went with the tunnels, and a later release of these numbers
// must find nothing here.
void CameraSession::forgetTunnels() {
  std::lock_guard<std::mutex> g(mu_);
  callTunnel_ = 0;
  closingTunnels_.clear();
  groupTunnel_ = 0;
}

uint32_t CameraSession::groupTunnel() const {
  std::lock_guard<std::mutex> g(mu_);
  return groupTunnel_;
}

// A compare-and-set for callers that open a tunnel without the lock. If one read 0 and opened
// tunnel 7 while another stored 5, the first gets false, 5 stays, and 7 is still the caller's to
// release.
bool CameraSession::replaceGroupTunnel(uint32_t expected, uint32_t tunnel) {
  std::lock_guard<std::mutex> g(mu_);
  if (groupTunnel_ != expected) return false;
  groupTunnel_ = tunnel;
  return true;
}

uint32_t CameraSession::takeGroupTunnel() {
  std::lock_guard<std::mutex> g(mu_);
  return std::exchange(groupTunnel_, 0);
}

size_t CameraSession::tunnelsHeld() const {
  std::lock_guard<std::mutex> g(mu_);
  // The group tunnel is not counted: two closing calls and a standing one give 3, with or without
  // it.
  return closingTunnels_.size() + (callTunnel_ ? 1 : 0);
}

void CameraSession::addObserver(std::weak_ptr<SessionObserver> o) {
  std::lock_guard<std::mutex> g(mu_);
  // Expired entries are swept here, which keeps the list from growing as views come and go.
  // Duplicates are not looked for, so an observer added twice is called twice.
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(), [](auto& w) { return w.expired(); }),
                   observers_.end());
  observers_.push_back(std::move(o));
}

void CameraSession::notify(const Notify& fn) {
  // The strong references keep observers alive during the callbacks, which run after unlocking. An
  // observer may therefore call back into the session without deadlocking on mu_.
  std::vector<std::shared_ptr<SessionObserver>> live;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& w : observers_)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& o : live) fn(*o);
}

// Delivers callbacks in the order they were queued. Call it without mu_, since notify locks that
// non-recursive mutex for every entry.
void CameraSession::flush(std::vector<Notify>& out) {
  for (auto& fn : out) notify(fn);
  out.clear();
}

SessionStatus CameraSession::status() const {
  std::lock_guard<std::mutex> g(mu_);
  return status_;
}

// The caller holds mu_ and flushes out after unlocking. An equal status queues nothing, and the
// callback captures its own copy, so observers get the status of this change even if another has
// followed.
void CameraSession::setStatusLocked(SessionStatus st, std::vector<Notify>& out) {
  if (status_ == st) return;
  status_ = st;
  out.push_back([this, st](SessionObserver& o) { o.statusChanged(index_, st); });
}

namespace {

SessionStatus statusOf(StatusKind kind, int code = 0) {
  SessionStatus st;
  st.kind = kind;
  st.code = code;
  return st;
}

}  // namespace

void CameraSession::setStateLocked(SessionState s, std::vector<Notify>& out) {
  if (state_ == s) return;
  state_ = s;
  // The call number is fixed now, not at delivery. Where the handle was moved out beforehand, as
  // in callEnded, observers receive 0.
  const int call = call_.id();
  out.push_back([this, s, call](SessionObserver& o) { o.stateChanged(index_, s, call); });
}

CommandResult CameraSession::sendCommand(const std::string& text, Purpose purpose) {
  int call = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Checked before the claim, so a command without a call leaves pending_ untouched.
    if (call_.id() <= 0) return CommandResult::NoCall;
    if (!claimPending(pending_)) return CommandResult::RefusedPending;
    call = call_.id();
  }
  if (link_.sendCameraMessage(index_, call, text) == 0) {
    awaitAnswer(purpose);
    return CommandResult::Sent;
  }
  std::lock_guard<std::mutex> g(mu_);
  // The lock was open during the send, so another call may have taken over. If call 4 fails to
  // send after call 5 was placed, the pending mark now belongs to call 5 and must stay.
  if (call_.id() == call) pending_ = false;
  return CommandResult::NoCall;
}

void CameraSession::awaitAnswer(Purpose purpose) {
  // A plain command does not erase a purpose still awaited from an earlier command.
  if (purpose == Purpose::Plain) return;
  std::lock_guard<std::mutex> g(mu_);
  awaited_ = purpose;
}

Purpose CameraSession::takeAnswer(ReplyKind kind) {
  std::lock_guard<std::mutex> g(mu_);
  // A reply of another kind leaves the purpose waiting. With CruiseDialog awaited, an Info reply
  // gets Plain; the next PtzPreset reply takes CruiseDialog, and one after that gets Plain.
  if (awaited_ == Purpose::Plain || replyKindOf(awaited_) != kind) return Purpose::Plain;
  return std::exchange(awaited_, Purpose::Plain);
}

int CameraSession::reconnectSeconds(int64_t nowMs) const {
  std::lock_guard<std::mutex> g(mu_);
  if (state_ != SessionState::Reconnecting) return -1;
  const int64_t left = reconnectAt_ - nowMs;
  // Rounds up to whole seconds: 1 ms left gives 1, 1001 ms gives 2, and a time already passed
  // gives 0.
  return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

bool CameraSession::callPlaced(int call) {
  std::vector<Notify> out;
  CallHandle previous;  // a call this one replaces: hung up once the lock is left
  {
    std::lock_guard<std::mutex> g(mu_);
    // A repeated report must not reset the login or state of a running call. The test for a
    // positive number lets call 0 through when no call is held; otherwise it would match the empty
    // handle and be taken for a repeat.
    if (call > 0 && call_.id() == call) return false;
    // Moved out first because assigning to a CallHandle releases what it holds, and that would
    // call hangUp under mu_.
    previous = std::move(call_);
    call_ = CallHandle(call, link_);
    pending_ = false;
    awaited_ = Purpose::Plain;
    talking_ = false;
    ringing_ = false;
    login_ = Login::None;
    setStateLocked(SessionState::Connecting, out);
    setStatusLocked(statusOf(StatusKind::Calling), out);
  }
  // Hangs the old call up before observers hear of the new one.
  previous.reset();
  flush(out);
  return true;
}

void CameraSession::callRinging(int call) {
  std::vector<Notify> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    // An empty handle also has id 0, so 0 is excluded explicitly. The state test keeps a late
    // ringing report from overwriting Connected.
    if (call != call_.id() || call == 0 || state_ != SessionState::Connecting) return;
    ringing_ = true;
    setStatusLocked(statusOf(StatusKind::Ringing), out);
  }
  flush(out);
}

void CameraSession::callConnected(int call) {
  std::vector<Notify> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (call != call_.id() || call == 0) return;
    // The next automatic reconnect starts again at one second.
    backoff_.reset();
    setStateLocked(SessionState::Live, out);
    setStatusLocked(statusOf(StatusKind::Connected), out);
  }
  flush(out);
}

void CameraSession::callGone(int call) {
  std::lock_guard<std::mutex> g(mu_);
  // Only marks the handle. callEnded moves the mark out with it and then skips the hang-up; once
  // callEnded has run, the id is 0 and this has no effect.
  if (call > 0 && call_.id() == call) call_.markEnded();
}

// Settles the cause first, then builds the status, and only then clears the per-call fields that
// both depend on. Tunnel references are left alone; they go through releaseCallTunnel or
// releaseClosingTunnel.
bool CameraSession::callEnded(int call, EndCause cause, int64_t nowMs, int code) {
  std::vector<Notify> out;
  CallHandle released;  // let go once the lock is left (a hang-up calls out)
  {
    std::lock_guard<std::mutex> g(mu_);
    if (call != 0 && call != call_.id()) return false;  // an earlier call's late report
    // A call closed because its media fell silent did not end at the user's wish.
    if (cause == EndCause::User && state_ == SessionState::Silent) cause = EndCause::Silence;
    // A camera that hangs up on an unconfirmed login refused the password.
    if (cause == EndCause::Camera && login_ == Login::Unconfirmed) cause = EndCause::LoginFailed;
    // The stack's own timeout of the INVITE: the camera rang and nobody answered, or nothing
    // answered at all.
    if (cause == EndCause::Refused && code == kRequestTimeout)
      cause = ringing_ ? EndCause::NoAnswer : EndCause::Unreachable;
    // Stays at its default for User. As examples, Refused with code 486 keeps that code, while
    // Refused with 408 after ringing becomes NoAnswer with code 0.
    SessionStatus ended;
    switch (cause) {
      case EndCause::User: break;
      case EndCause::Camera: ended = statusOf(StatusKind::EndedByCamera); break;
      case EndCause::Refused: ended = statusOf(StatusKind::Refused, code); break;
      case EndCause::Silence: ended = statusOf(StatusKind::Silent); break;
      case EndCause::NoAnswer: ended = statusOf(StatusKind::NoAnswer); break;
      case EndCause::Unreachable: ended = statusOf(StatusKind::Unreachable); break;
      case EndCause::LoginFailed: ended = statusOf(StatusKind::LoginFailed); break;
    }
    // A camera that refused its login keeps saying so, whatever ends the call after it.
    if (cause != EndCause::User && login_ == Login::Refused) ended = statusOf(StatusKind::LoginFailed);
    ringing_ = false;
    login_ = Login::None;
    // Moved before the state change so observers see call 0, and released after unlocking.
    released = std::move(call_);
    pending_ = false;
    if (talking_) {
      talking_ = false;
      out.push_back([this](SessionObserver& o) { o.talkChanged(index_, false); });
    }
    // Tested before autoReconnect_, so a call the user ended is not redialled.
    if (cause == EndCause::User) {
      setStateLocked(SessionState::Idle, out);
      setStatusLocked(SessionStatus{}, out);
    } else if (autoReconnect_) {
      const int delay = backoff_.next();
      // On the third failure in a row the delay is 4, so nowMs 10000 gives 14000. Recording 4 as
      // announced stops reconnectDue from announcing it again.
      reconnectAt_ = nowMs + int64_t{delay} * 1000;
      lastAnnounced_ = delay;
      setStateLocked(SessionState::Reconnecting, out);
      SessionStatus waiting = ended;
      waiting.kind = StatusKind::Reconnecting;
      // Keeps the real cause beside the Reconnecting kind, so stopReconnect can bring it back. The
      // copy also carries the code along.
      waiting.reason = ended.kind;
      waiting.seconds = delay;
      setStatusLocked(waiting, out);
      out.push_back([this, delay](SessionObserver& o) { o.reconnectIn(index_, delay); });
    } else {
      setStateLocked(SessionState::Ended, out);
      setStatusLocked(ended, out);
    }
  }
  released.reset();
  flush(out);
  return true;
}

void CameraSession::commandAnswered(int call) {
  std::lock_guard<std::mutex> g(mu_);
  // An earlier call's late answer does not free the slot. The awaited purpose stays, since the
  // reply text is matched separately by takeAnswer.
  if (call == call_.id()) pending_ = false;
}

void CameraSession::loginSent(int call) {
  std::lock_guard<std::mutex> g(mu_);
  if (call == call_.id() && call != 0) login_ = Login::Unconfirmed;
}

void CameraSession::loginAccepted(int call) {
  std::vector<Notify> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (call != call_.id() || call == 0) return;
    // Read before it is overwritten. The status is then replaced only if it still says
    // LoginFailed, so a later message such as NoDecoder survives.
    const bool wasRefused = login_ == Login::Refused;
    login_ = Login::Accepted;
    // A later login by hand (the password dialog) put it right.
    if (wasRefused && status_.kind == StatusKind::LoginFailed && state_ == SessionState::Live)
      setStatusLocked(statusOf(StatusKind::Connected), out);
  }
  flush(out);
}

void CameraSession::loginRefused(int call) {
  std::vector<Notify> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (call != call_.id() || call == 0) return;
    // The state does not change here. Remembering the refusal makes callEnded report LoginFailed
    // for a later end by anything but the user.
    login_ = Login::Refused;
    setStatusLocked(statusOf(StatusKind::LoginFailed), out);
  }
  flush(out);
}

bool CameraSession::loginUnconfirmed(int call) const {
  std::lock_guard<std::mutex> g(mu_);
  return call == call_.id() && call != 0 && login_ == Login::Unconfirmed;
}

// Changes only the status; the call and its state go on.
void CameraSession::noDecoder(int call, const std::string& codec) {
  std::vector<Notify> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (call != call_.id() || call == 0) return;
    SessionStatus st = statusOf(StatusKind::NoDecoder);
    st.detail = codec;
    setStatusLocked(st, out);
  }
  flush(out);
}

CameraAddress CameraSession::address() const {
  std::lock_guard<std::mutex> g(mu_);
  return address_;
}

std::optional<CameraAddress> CameraSession::camera() const {
  std::lock_guard<std::mutex> g(mu_);
  return camera_;
}

void CameraSession::setCamera(std::optional<CameraAddress> camera) {
  std::lock_guard<std::mutex> g(mu_);
  camera_ = std::move(camera);
  // Forgotten without a release, so a tunnel that still needs releasing must be taken with
  // takeGroupTunnel beforehand.
  groupTunnel_ = 0;
}

void CameraSession::setAddress(CameraAddress address) {
  std::lock_guard<std::mutex> g(mu_);
  address_ = std::move(address);
}

void CameraSession::registrationRestored() {
  std::vector<Notify> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Clears only this kind, so the last call's outcome, such as NoAnswer, stays visible.
    if (status_.kind == StatusKind::RegistrationFailed) setStatusLocked(SessionStatus{}, out);
  }
  flush(out);
}

void CameraSession::registrationFailed(int code) {
  std::vector<Notify> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A call that stands does not depend on the registration any more.
    if (state_ == SessionState::Live || state_ == SessionState::Silent) return;
    setStatusLocked(statusOf(StatusKind::RegistrationFailed, code), out);
  }
  flush(out);
}

void CameraSession::textReceived(const std::string& text) {
  Reply r = readReply(text);
  if (r.kind == ReplyKind::None) return;
  std::vector<Notify> out;
  if (r.kind == ReplyKind::Info) {
    // An Info reply that cannot be parsed leaves the model alone but still reaches observers. When
    // the model changes, modelChanged is queued ahead of replyReceived.
    if (auto info = parseInfoReply(r)) {
      std::lock_guard<std::mutex> g(mu_);
      if (model_ != info->model) {
        model_ = info->model;
        out.push_back([this, m = info->model](SessionObserver& o) { o.modelChanged(index_, m); });
      }
    }
  }
  out.push_back([this, r](SessionObserver& o) { o.replyReceived(index_, r); });
  flush(out);
}

void CameraSession::mediaSilent(int call) {
  std::vector<Notify> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Only a Live call can fall silent, so repeats are ignored. The call is kept; whoever closes
    // it reports callEnded, which turns User into Silence in this state.
    if (call != call_.id() || call == 0 || state_ != SessionState::Live) return;
    setStateLocked(SessionState::Silent, out);
    setStatusLocked(statusOf(StatusKind::Silent), out);
  }
  flush(out);
}

bool CameraSession::noMediaThroughNats(int call, int waitedMs) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (call != call_.id() || call == 0 || state_ != SessionState::Live || blockedCall_ == call) return false;
    // Set in the same locked step as the test, so two threads cannot both report one call.
    blockedCall_ = call;
  }
  notify([this, call, waitedMs](SessionObserver& o) { o.noMediaThroughNats(index_, call, waitedMs); });
  return true;
}

void CameraSession::setTalking(bool active) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (talking_ == active) return;
    talking_ = active;
  }
  notify([this, active](SessionObserver& o) { o.talkChanged(index_, active); });
}

void CameraSession::setAutoReconnect(bool on) {
  {
    std::lock_guard<std::mutex> g(mu_);
    autoReconnect_ = on;
    if (on) return;
  }
  // Called outside the block because stopReconnect locks mu_ itself.
  stopReconnect();
}

void CameraSession::stopReconnect() {
  std::vector<Notify> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Done in any state, so the next series of attempts starts at one second.
    backoff_.reset();
    if (state_ == SessionState::Reconnecting) {
      setStateLocked(SessionState::Ended, out);
      // What ended the last call still stands.
      SessionStatus ended = status_;
      // Undoes what callEnded wrapped: Reconnecting with reason Refused, code 486 and 4 seconds
      // becomes Refused with code 486, no reason and 0 seconds.
      ended.kind = status_.reason;
      ended.reason = StatusKind::Idle;
      ended.seconds = 0;
      setStatusLocked(ended, out);
    }
  }
  flush(out);
}

void CameraSession::resetForNewCamera() {
  std::vector<Notify> out;
  CallHandle released;  // a call still held is hung up once the lock is left
  {
    std::lock_guard<std::mutex> g(mu_);
    // Emptied first so stateChanged carries call 0, with the hang-up left until after unlocking.
    // Call, closing and group tunnels are not touched here.
    released = std::move(call_);
    pending_ = false;
    awaited_ = Purpose::Plain;
    subscription_ = 0;
    reachable_ = false;
    address_ = CameraAddress{};
    ringing_ = false;
    login_ = Login::None;
    backoff_.reset();
    if (talking_) {
      talking_ = false;
      out.push_back([this](SessionObserver& o) { o.talkChanged(index_, false); });
    }
    // Observers hear of a cleared model only if there was one.
    if (!model_.empty()) {
      model_.clear();
      out.push_back([this](SessionObserver& o) { o.modelChanged(index_, std::string()); });
    }
    setStateLocked(SessionState::Idle, out);
    setStatusLocked(SessionStatus{}, out);
  }
  released.reset();
  flush(out);
}

int64_t CameraSession::nextReconnectWake() const {
  std::lock_guard<std::mutex> g(mu_);
  if (state_ != SessionState::Reconnecting) return -1;
  // The countdown shows whole seconds: it changes at reconnectAt_ - k * 1000.
  return reconnectAt_ - int64_t{lastAnnounced_ > 0 ? lastAnnounced_ - 1 : 0} * 1000;
}

// Polling early or often is harmless: observers are told only when the rounded-up second changes,
// and a late poll skips to the current count. Once it returns true the session waits in
// Connecting, so the caller must report callPlaced or callEnded.
bool CameraSession::reconnectDue(int64_t nowMs) {
  std::vector<Notify> out;
  bool due = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (state_ != SessionState::Reconnecting) return false;
    const int64_t ms = reconnectAt_ - nowMs;
    const int left = ms <= 0 ? 0 : static_cast<int>((ms + 999) / 1000);
    if (left != lastAnnounced_) {
      lastAnnounced_ = left;
      out.push_back([this, left](SessionObserver& o) { o.reconnectIn(index_, left); });
      // At 0 the countdown status is not updated, because Calling replaces it below.
      if (left > 0) {
        SessionStatus waiting = status_;
        waiting.seconds = left;
        setStatusLocked(waiting, out);
      }
    }
    if (left == 0) {
      // Taken by this caller: the state leaves Reconnecting so that no second call is placed.
      due = true;
      setStateLocked(SessionState::Connecting, out);
      setStatusLocked(statusOf(StatusKind::Calling), out);
    }
  }
  flush(out);
  return due;
}

void CameraSession::attentionCalled(int call, bool on) {
  if (call <= 0) return;
  // Nothing is stored and the call is not compared with the held one; observers get its number and
  // repeated reports are passed on.
  notify([this, call, on](SessionObserver& o) { o.attentionChanged(index_, call, on); });
}

}  // namespace orv::camera
