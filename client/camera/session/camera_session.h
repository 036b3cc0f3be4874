// One camera of the loaded group as the client runs it: where it is called (its book entry, read
// once when the camera is loaded), the call (a CallHandle: the session's end of it hangs it up), the event subscription, the
// call's tunnel reference (released through SessionLink when the call ends), the one-command rule with its parsed replies, the camera model, the talk-back
// state and the session state seen by the view. No Qt here: the view reaches a session through
// the queued signals of SessionSignals (session_signals.h).
//
// Threads: every member may be called from any thread. The session's own lock is a leaf: it is
// never held while the session calls out (SessionLink, observers), so the SIP worker, the
// endpoint worker, the receive thread and the GUI meet here without an order to keep.
// Observers are called on the thread that caused the change and must only post.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/camera/command/camera_command.h"
#include "client/camera/session/session_status.h"

namespace orv::camera {

enum class SessionState {
  Idle,          // no call
  Connecting,    // the call is placed, the camera has not answered yet
  Live,          // the camera answered; media flows
  Silent,        // the call stands but the camera's media fell silent
  Ended,         // the call ended without the user asking (camera's BYE, a refusal, silence)
  Reconnecting,  // ended, and the next call is due after the back-off (automatic reconnect)
};
const char* sessionStateName(SessionState s);

// Final responses the session reads.
inline constexpr int kForbidden = 403;       // a command refused: the call's login did not pass
inline constexpr int kRequestTimeout = 408;  // the stack gave up waiting for the INVITE's answer

enum class CommandResult {
  Sent,            // handed to the stack; the reply comes to the observers
  RefusedPending,  // another command of this camera awaits its response: this one is dropped
  NoCall,          // the camera has no call (or the stack refused the request)
};

// What a command was sent for, when its reply must be told from the same reply to another
// command (the reply itself does not say who asked): the session keeps the purpose of the
// command it awaits a reply for, and the reader of that reply takes it (takeAnswer).
enum class Purpose {
  Plain,         // nothing beyond what every reply of its kind does
  InfoDialog,    // "Camera Info..": the INFO reply opens the information window
  CruiseDialog,  // "Cruise..": the preset names open the cruise dialog, not the preset dialog
  LoginCheck,    // the endpoint's check of the DTMF login: the INFO reply opens nothing
};
// The reply kind that answers a command sent for a purpose (None for Plain).
ReplyKind replyKindOf(Purpose purpose);

// Why a call ended.
enum class EndCause {
  User,         // the user closed the view, switched group or left the program
  Camera,       // the camera's BYE
  Refused,      // the call failed with a final error response (its code) or could not be placed
  Silence,      // the receive thread's silence watchdog
  NoAnswer,     // it rang, and no answer came within the answer wait
  Unreachable,  // no address for the camera, no tunnel to it, or no response at all
  LoginFailed,  // the camera refused the DTMF login
};

// Where a session calls its camera, read once from its book entry (the endpoint reads it, see
// cameraAddressOf): never joined into one text and split again.
struct CameraAddress {
  static constexpr uint16_t kDefaultSipPort = 5060;
  std::string phone;                // the called user (the camera's phone number)
  std::string host;                 // name or IPv4 address; after placing, the address it resolved to
  uint16_t port = kDefaultSipPort;  // the camera's SIP port
  uint16_t httpPort = 0;            // its web port (the HTTP tunnel's)
  uint32_t mode = 0;                // the book's connection mode
  bool stun = false;                // calls to it advertise the STUN mapping
  // The entry names a host to call (not empty, not "0.0.0.0").
  bool hasHost() const { return !host.empty() && host != "0.0.0.0"; }
  bool operator==(const CameraAddress&) const = default;
};

// How a session reaches its camera (the endpoint implements it on the SIP stack).
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  // Sends text as one MESSAGE in the call; 0 when handed to the stack.
  virtual int sendCameraMessage(int index, int call, const std::string& text) = 0;
  // Drops one reference to an HTTP tunnel the session held (mode-0 calls).
  virtual void releaseTunnel(uint32_t /*tunnel*/) {}
  // Ends a call the session held and let go of (the stack's hang-up: a BYE, or a CANCEL while
  // it has no answer). Called by a CallHandle, never under the session's lock.
  virtual void hangUp(int /*call*/) {}
};

// A call as its session holds it: move-only, one owner. Releasing it (reset, or destroying it)
// ends the call through the link's hangUp, unless the stack said the call already ended
// (markEnded). The owner's lock must not be held while it is released: a session moves the
// handle out under its lock and lets it go after unlocking.
class CallHandle {
 public:
  CallHandle() = default;
  CallHandle(int call, SessionLink& link) : call_(call > 0 ? call : 0), link_(&link) {}
  CallHandle(CallHandle&& other) noexcept
      : call_(std::exchange(other.call_, 0)), link_(other.link_), ended_(std::exchange(other.ended_, false)) {}
  CallHandle& operator=(CallHandle&& other) noexcept {
    if (this != &other) {
      reset();
      call_ = std::exchange(other.call_, 0);
      link_ = other.link_;
      ended_ = std::exchange(other.ended_, false);
    }
    return *this;
  }
  CallHandle(const CallHandle&) = delete;
  CallHandle& operator=(const CallHandle&) = delete;
  ~CallHandle() { reset(); }

  // The stack's handle of the call (0: none).
  int id() const { return call_; }
  // The call ended on its own (the camera's BYE, a final refusal): nothing is left to hang up.
  void markEnded() { ended_ = true; }
  // Lets the call go: hangs it up unless it already ended. Holds nothing afterwards.
  void reset() {
    const int call = std::exchange(call_, 0);
    const bool ended = std::exchange(ended_, false);
    if (call > 0 && !ended && link_) link_->hangUp(call);
  }

 private:
  int call_ = 0;
  SessionLink* link_ = nullptr;
  bool ended_ = false;
};

// What a session tells its views. Called without any session lock; must only post.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  virtual void stateChanged(int /*index*/, SessionState /*state*/, int /*call*/) {}
  // A reply (or the motion event) of the camera, parsed. Unknown names are not delivered.
  virtual void replyReceived(int /*index*/, const Reply& /*reply*/) {}
  virtual void modelChanged(int /*index*/, const std::string& /*model*/) {}
  virtual void talkChanged(int /*index*/, bool /*active*/) {}
  // Automatic reconnect: the next call is placed in this many seconds (0: being placed now).
  virtual void reconnectIn(int /*index*/, int /*seconds*/) {}
  // The call stands, through NATs on both sides, but none of the camera's media arrived within
  // waitedMs of the answer: the two routers keep it out (once per call).
  virtual void noMediaThroughNats(int /*index*/, int /*call*/, int /*waitedMs*/) {}
  // What the user is told about the session changed.
  virtual void statusChanged(int /*index*/, const SessionStatus& /*status*/) {}
  // The camera's call for attention in this call began (on) or is over: its view is marked.
  virtual void attentionChanged(int /*index*/, int /*call*/, bool /*on*/) {}
};

// The back-off of automatic reconnect: 1, 2, 4 ... 60 seconds, reset once a call is live.
class ReconnectBackoff {
 public:
  static constexpr int kFirstSeconds = 1;
  static constexpr int kMaxSeconds = 60;
  // The delay before the next attempt, and doubles the one after it.
  int next();
  void reset() { delay_ = kFirstSeconds; }

 private:
  int delay_ = kFirstSeconds;
};

class CameraSession {
 public:
  CameraSession(int index, SessionLink& link);
  CameraSession(const CameraSession&) = delete;
  CameraSession& operator=(const CameraSession&) = delete;

  int index() const { return index_; }

  // ---- what views use ----
  SessionState state() const;
  int call() const;
  std::string model() const;
  bool talking() const;
  bool commandPending() const;
  // Sends one command under the one-command rule; a purpose other than Plain is awaited (see
  // awaitAnswer) once the command is sent.
  CommandResult sendCommand(const std::string& text, Purpose purpose = Purpose::Plain);
  // The command just sent (through the window's endpoint service) was for this purpose: its
  // reply is told apart from others of its kind. A later command for another purpose takes its
  // place; a new call forgets it.
  void awaitAnswer(Purpose purpose);
  // A reply of this kind came: the purpose of the command it answers, taken once (Plain when
  // no command of this session awaits a reply of this kind).
  Purpose takeAnswer(ReplyKind kind);
  // Observers are held weakly: an observer that is gone is skipped.
  void addObserver(std::weak_ptr<SessionObserver> o);
  // Seconds until the next automatic call while reconnecting, else -1.
  int reconnectSeconds(int64_t nowMs) const;
  // What the user is told: the state with its reason.
  SessionStatus status() const;
  // Where the last call was placed: the book's address with its host resolved (empty until a
  // call is placed; kept after it ends).
  CameraAddress address() const;

  // The camera loaded into this slot: its book entry read once, when it was loaded, into where
  // it is called (host and port apart, not yet resolved); nullopt while the slot has none. A
  // camera loaded or removed takes the group tunnel of the one before with it.
  std::optional<CameraAddress> camera() const;
  // The camera table loaded a camera into the slot (or emptied it): set by the endpoint's
  // entry hook, under the table's lock.
  void setCamera(std::optional<CameraAddress> camera);

  // ---- what the endpoint reports (SIP worker, endpoint worker, receive thread) ----
  // The address a call is being placed to (its host resolved).
  void setAddress(CameraAddress address);
  // A call was placed (state Connecting): the session holds it from now on (its CallHandle). A
  // command still pending on an earlier call is forgotten: its response cannot come in this
  // call. False when the session holds this call already (nothing changes then).
  bool callPlaced(int call);
  // The camera said it rings (a provisional response to the call's INVITE).
  void callRinging(int call);
  void callConnected(int call);
  // The call ended; with automatic reconnect on and a cause other than User, the session
  // goes to Reconnecting with the next back-off delay from nowMs. A call ended while Silent
  // counts as ended by silence; the camera's BYE while its login is unconfirmed counts as a
  // refused login; a request timeout (code 408) counts as no answer when the camera rang, else
  // as unreachable. code: the final response of a refused call. False when call is not the
  // session's call (an earlier call's late report, or a call already ended); call 0 ends a
  // placement that has no call yet. The session lets its call go: hung up, unless callGone said
  // the stack ended it.
  bool callEnded(int call, EndCause cause, int64_t nowMs, int code = 0);
  // The stack reports the call over by itself (the camera's BYE, a final refusal): when the
  // session lets it go, there is nothing to hang up. Call it before callEnded.
  void callGone(int call);
  // The DTMF login of the call: its digits are on their way (the login is unconfirmed until the
  // camera accepts a command), accepted (the camera answered a command with success), refused
  // (the camera answered a command with 403 Forbidden: the status says so; the call stands).
  void loginSent(int call);
  void loginAccepted(int call);
  void loginRefused(int call);
  // True while the call's login is sent and not yet confirmed either way.
  bool loginUnconfirmed(int call) const;
  // The call's video needs a decoder this machine lacks (codec: its name for the user).
  void noDecoder(int call, const std::string& codec);
  // The SIP server refused our registration (code): shown while this camera has no call up.
  void registrationFailed(int code);
  // The registration passed again: a status that said it failed is cleared.
  void registrationRestored();
  // The camera answered a command's MESSAGE (any final response): the next may go.
  void commandAnswered(int call);
  // A text from the camera in this session's call: the reply reader turns it into a Reply;
  // an INFO reply sets the model.
  void textReceived(const std::string& text);
  void mediaSilent(int call);
  // The call through NATs got none of the camera's media within waitedMs of the answer: the
  // observers hear it once per call. False for a call that is not the session's live call, or
  // when it was told already.
  bool noMediaThroughNats(int call, int waitedMs);
  void setTalking(bool active);
  // Automatic reconnect for this camera (off by default). Turning it off ends a reconnect.
  void setAutoReconnect(bool on);
  bool autoReconnect() const;
  // The view was closed or the group left: no further automatic call.
  void stopReconnect();
  // Reconnect clock: true when the call is due at nowMs (the caller places it and reports
  // callPlaced, or callEnded(Refused) when placing failed). Observers hear the seconds left.
  bool reconnectDue(int64_t nowMs);
  // When reconnectDue next has something to do (the next whole second of the countdown, or
  // the call's time), or -1 when the session is not reconnecting.
  int64_t nextReconnectWake() const;

  // Another camera takes this slot: back to Idle without call (a call still held is hung up), model, subscription (nor its
  // reachable mark) or reconnect; observers, the reconnect option and the loaded camera (which
  // the table's entry hook sets) stay.
  void resetForNewCamera();

  // Subscription and tunnel of this camera (kept here so callbacks find the session).
  void setSubscription(uint32_t mapId);
  uint32_t subscription() const;
  // The camera's event subscription is active (the side panel's lamp): set by its reports.
  void setReachable(bool on);
  bool reachable() const;

  // ---- the call's reference to the camera's HTTP tunnel (mode 0) ----
  // The session takes the reference that placing the call opened; 0 releases nothing.
  void holdCallTunnel(uint32_t tunnel);
  // The tunnel of the call being placed or standing (0: none).
  uint32_t callTunnel() const;
  // The call could not be placed: its reference goes now.
  void dropCallTunnel();
  // The user ended the call: the stack still sends its BYE through the tunnel, so the reference
  // is kept for that call until releaseClosingTunnel(call).
  // False when the call had no tunnel.
  bool closeCallTunnel(int call);
  // The call's end was reported (or its grace time is over): its kept reference goes. False
  // when the session keeps none for that call.
  bool releaseClosingTunnel(int call);
  // The camera ended the call: the reference of the standing call goes now.
  void releaseCallTunnel();
  // Every tunnel was closed at once (the tunnel service stopped): the references (the group
  // tunnel's too) are forgotten without being released.
  void forgetTunnels();

  // ---- the loaded camera's group tunnel (mode 0) ----
  // Opened when the group is loaded and released with the group: it carries the camera's event
  // subscription and stands before any call and between calls (a call takes a reference of its
  // own, above). The group's subscriptions (GroupSubscriptions) open, renew and release it; the
  // session keeps it, and forgets it when another camera is loaded into the slot.
  uint32_t groupTunnel() const;
  // Keeps tunnel as the group tunnel when the session's is still expected (0: none); false, and
  // nothing changes, otherwise (the caller still holds tunnel).
  bool replaceGroupTunnel(uint32_t expected, uint32_t tunnel);
  // The group tunnel leaves the session: returned for the caller to release (0: none).
  uint32_t takeGroupTunnel();
  // Tunnel references the session holds (standing and closing calls).
  size_t tunnelsHeld() const;

  // ---- the camera's call for attention ----
  // The camera called for attention in call (on), or that call for attention is over: the
  // observers hear it (with the call, so only the view showing that call is marked).
  void attentionCalled(int call, bool on);

 private:
  using Notify = std::function<void(SessionObserver&)>;
  void notify(const Notify& fn);
  void setStateLocked(SessionState s, std::vector<Notify>& out);
  void setStatusLocked(SessionStatus st, std::vector<Notify>& out);
  void flush(std::vector<Notify>& out);

  const int index_;
  SessionLink& link_;
  mutable std::mutex mu_;
  SessionState state_ = SessionState::Idle;
  CallHandle call_;  // released outside mu_
  bool pending_ = false;
  std::string model_;
  bool talking_ = false;
  bool autoReconnect_ = false;
  ReconnectBackoff backoff_;
  int64_t reconnectAt_ = 0;
  int lastAnnounced_ = -1;
  int blockedCall_ = 0;  // the call last reported with no media through the NATs
  SessionStatus status_;
  bool ringing_ = false;  // the standing call's camera rang
  enum class Login { None, Unconfirmed, Accepted, Refused };
  Login login_ = Login::None;  // of the standing call
  Purpose awaited_ = Purpose::Plain;  // the purpose of the command whose reply is awaited
  CameraAddress address_;
  std::optional<CameraAddress> camera_;
  uint32_t subscription_ = 0;
  bool reachable_ = false;
  uint32_t callTunnel_ = 0;
  uint32_t groupTunnel_ = 0;
  std::vector<std::pair<int, uint32_t>> closingTunnels_;  // call, tunnel
  std::vector<std::weak_ptr<SessionObserver>> observers_;
};

}  // namespace orv::camera
