// The camera endpoint: the client's side of its SIP stack. It configures and starts the stack,
// places and ends the call of each camera of the loaded group (the camera's session holds the
// call as a CallHandle; a call is found by its session, SessionList::byCall), carries camera commands as MESSAGE requests inside that call, logs in to a
// camera by DTMF, switches talk-back (its TalkSwitch) and answers the stack's callbacks by
// updating the camera sessions and telling the application (EndpointSink).
//
// Each camera of the group has its CameraSession (sessions()), the only place its call, pending
// command, lamps and subscription id are kept: the endpoint routes the stack's callbacks to the
// session of the call or subscription (call state, command responses, replies, subscription
// events), and the views and the window ask the session. The endpoint's GroupSubscriptions keeps
// each slot's subscription holder, handles its reports and opens, renews and releases the loaded
// camera's group tunnel (mode 0), which the camera's session keeps. A camera's book entry is read into its session once, when the
// table loads it (the table's entry hook, see CameraSession::camera); when a call ends the
// endpoint stops the entry (table.stop), which closes the slot's media sockets.
//
// Threads: start, placing and ending calls, commands and talk-back run on the application side
// (start does blocking DNS/STUN work and belongs on a worker thread). The stack callback runs on
// the SIP worker; it reaches the application only through the sessions and the sink, which must
// not block (the Qt sink posts events). The endpoint's own worker (TaskRunner) runs the DTMF
// login, delayed tunnel releases, tunnel renewals, subscription events and the reconnect clock;
// stop() joins it.
//
// Locks, in the only order they are taken: camera table -> media directory ->
// nat_'s lock / subs_'s lock / session list and session locks (leaves). The stack is never called
// and the network never waited on with the table's lock held by the endpoint; subscription
// events arrive under the subscription lock and are handed (by subs_) to the worker, which takes
// the table's lock without it.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/camera/endpoint/group_subscriptions.h"
#include "client/camera/endpoint/nat_keepalive.h"
#include "client/camera/endpoint/talk_switch.h"
#include "client/camera/eps/subs_eps.h"
#include "client/camera/media_glue/stack_media.h"
#include "client/camera/session/session_list.h"
#include "client/camera/session/task_runner.h"
#include "client/camera/core/camera_table.h"
#include "client/camera/core/services.h"
#include "sip/stack_api.h"
#include "media/media_session.h"
#include "media/rtp_send.h"
#include "platform/timers.h"

namespace orv::camera {

// The fixed SIP domain used while no SIP server is configured.
inline constexpr const char* kDefaultSipDomain = "orvane.invalid";

struct EndpointConfig {
  int transport = 0;
  bool sipServer = false;
  long registerExpiry = 3600;
  std::string proxyIp;
  uint16_t proxyPort = 5060;
  std::string domain = kDefaultSipDomain;
  std::string proxyHost = kDefaultSipDomain;
  std::string userName = "dvr7210";
  std::string displayName = "dvr7210";
  std::string authUser = "dvr7210";
  std::string authPassword;  // never logged
  uint16_t localPort = 5060;
  bool stun = false;
  std::string stunHost;
  uint16_t stunPort = 3478;
  bool keepAlive = false;
  int keepAliveSeconds = 20;
  bool natDetect = true;
  int rfc2833Payload = 98;
  std::string localIp;
  // DNS resolver (server and search domain); empty: none.
  std::string dnsServer, dnsDomain;
};

// Defaults of the table, then the settings.
EndpointConfig endpointConfigFrom(const client::EndpointSettings& s);

// A book entry's camera address, read once: the phone number is the called user as it stands
// (up to 64 characters), the IP field the host (up to 79), where a ":port" after it names the
// SIP port in place of the entry's port.
CameraAddress cameraAddressOf(const client::CameraBookFields& book);

// What the endpoint tells the application. Every function runs on the SIP worker (or the
// caller's thread) and must return quickly.
class EndpointSink {
 public:
  virtual ~EndpointSink() = default;
  virtual void sessionConnected(int /*index*/, int /*call*/) {}
  virtual void sessionEnded(int /*index*/, int /*call*/, int /*code*/) {}
  virtual void lampsChanged() {}
  // The camera calls for attention: bring the main window up, ring, mark the view of call
  // (0: the camera has no session yet).
  virtual void attention(int /*index*/, int /*call*/) {}
  virtual void attentionOver(int /*call*/) {}
  virtual void talkState(int /*index*/, int /*call*/, bool /*active*/) {}
  // A camera without a session called for attention: prepare its media and place its call as
  // Refresh does.
  virtual void connectForAttention(int /*index*/) {}
  // Automatic reconnect: the camera's next call is due; prepare its media and place its call as
  // Refresh does (its session is in state Connecting meanwhile).
  virtual void reconnectDue(int /*index*/) {}
};

class Endpoint : public SubsEventSink, public SessionLink {
 public:
  Endpoint(client::CameraTable& table, media::MediaDirectory& media, EndpointSink& sink);
  ~Endpoint() override;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Configures and starts the stack (blocking: DNS and STUN). 0, or the stack's error.
  int start(const EndpointConfig& cfg);
  // Ends every call, stops timers and the stack instance.
  void stop();
  bool started() const { return inst_ != 0; }
  SipHandle instance() const { return inst_; }

  // Places the call of table entry index (EndpointAddTxCall) to the camera its session holds.
  // Gives the call to the slot's session and media session. Returns the call handle, or the
  // stack's error (negative; SIP_ERR_BAD_ARG when the slot holds no camera).
  int placeCall(int index);
  // placeCall without waiting: the placement runs on one of the placement workers (slot index
  // on worker index % kPlacementWorkers), so the cameras of a group are called at the same time
  // and a tunnel connect blocks no other camera and not the caller. done(handle or error) runs
  // once on that worker, or on the thread of stop() (SIP_ERR_STATE) for a placement it dropped.
  // False (done not called) when the endpoint is not started.
  bool placeCallAsync(int index, std::function<void(int)> done);
  static constexpr int kPlacementWorkers = 4;
  // Opens the group's tunnel of a mode-0 camera (entry index) on its placement worker, with no
  // lock held while it connects; the slot's session keeps it only if the slot still holds that
  // camera (releaseGroup meanwhile drops the tunnel). done(true when the session got the tunnel)
  // runs on that worker; the caller subscribes then. False (done not called) when the endpoint
  // is not started.
  bool openGroupTunnelAsync(int index, std::function<void(bool)> done = {}) {
    return subs_.openTunnelAsync(index, std::move(done));
  }
  // Ends the call of entry index: -1 when it has none, else 1. The session ends (no automatic
  // reconnect) and the entry is stopped (its media sockets close).
  int endCall(int index);
  // Sends a command to the camera of entry index under the pending rule: 0 sent, 1 dropped
  // (one is pending), negative on error.
  int sendCommand(int index, const std::string& text);
  // Sends the text as DTMF digits on the call (in the background). 0, or -1 without the call.
  int sendDtmf(int call, const std::string& text);

  // The sessions of the loaded group (slot i = table entry i).
  SessionList& sessions() { return sessions_; }
  // The client::kStatus* bits of slot index's session (its lamps).
  uint32_t sessionStatus(int index) const;
  // "Reconnect automatically": a camera whose call ends without the user asking is called again
  // after 1, 2, 4 ... 60 s. clock: milliseconds of the reconnect clock (tests pass their own).
  void setAutoReconnect(bool on) { sessions_.setAutoReconnect(on); }
  void setReconnectClock(std::function<int64_t()> clock);
  // Where the option is read when a call ends without the user asking (the settings file, read
  // each time; nothing caches it). Without one, setAutoReconnect decides.
  void setReconnectOption(std::function<bool()> option);
  // The window could not start the call that reconnectDue asked for (media sockets, a camera
  // that went away): the session waits for its next attempt.
  void reconnectFailed(int index);
  // The receive thread found the call's media silent.
  void mediaSilent(int call);
  // One look at every session's reconnect countdown at the reconnect clock's time: the calls
  // due are asked for (EndpointSink::reconnectDue). The worker does it for a session when its
  // countdown next changes (each whole second while it waits); tests that hold the clock still
  // call it after moving the clock.
  void reconnectTick();
  // A placed call with no final answer after this long is cancelled: no answer when the camera
  // rang, unreachable when nothing answered at all.
  static constexpr int kAnswerWaitMs = 30000;
  void setAnswerWaitMs(int ms) { answerWaitMs_ = ms; }
  // The MPEG-4 decoder the views open (libavcodec's name, "mpeg4" when empty); a call whose
  // video is MPEG-4 tells its session when libavcodec has none of that name. Tests name one that
  // does not exist.
  void setMpeg4Library(std::string library);
  // A closing call's tunnel reference is dropped at the call's end, at the latest after this.
  static constexpr int kClosingTunnelMs = 3000;
  // The wait before each DTMF character.
  static constexpr int kDtmfGapMs = 100;
  // After the login digits the endpoint asks the camera for its INFO: a camera that refuses
  // the command (403) refused the password; one that hangs up before answering did too.
  static constexpr int kLoginCheckGapMs = 300;
  // A group change: slot index holds another camera from now on.
  void resetSession(int index);

  // SessionLink: a command's MESSAGE inside the camera's call.
  int sendCameraMessage(int index, int call, const std::string& text) override;
  // SessionLink: a session drops its call's tunnel reference.
  void releaseTunnel(uint32_t tunnel) override;
  // SessionLink: a session let go of its call (its CallHandle): the stack hangs it up.
  void hangUp(int call) override;
  // Talk-back toggle for entry index; 0 done, -1 refused (codec or pending command). The
  // endpoint's TalkSwitch (talk_switch.h) does the switching.
  int toggleTalk(int index) { return talk_.toggle(index); }
  void setTalkBack(media::TalkBack* talk, media::AudioCapture* capture) { talk_.setDevices(talk, capture); }

  // Event subscription of the loaded group (GUI thread): the endpoint's GroupSubscriptions
  // (group_subscriptions.h). subscribed: slot index has its subscription (asked for, perhaps not
  // yet granted) until releaseGroup.
  int subscribe(int index) { return subs_.subscribe(index); }
  bool subscribed(int index) const { return subs_.subscribed(index); }
  void releaseGroup() { subs_.release(); }
  // The sessions drop their group tunnels without releasing them (the program leaves, and
  // stop closes every tunnel at once).
  void forgetGroupTunnels();

  bool registered() const { return registered_; }
  void setDisabled(bool d) { disabled_ = d; }
  const EndpointConfig& config() const { return cfg_; }

  // The stack callback (userData = the endpoint).
  static int StackCallback(SipHandle inst, SipHandle call, void* userData, int msgType, void* payload);
  int onStack(SipHandle call, int msgType, void* payload);

  // SubsEventSink
  void cameraSubscriptionEvent(uint32_t mapId, int code) override;
  void talkOwnerEvent(uint32_t mapId, const std::string& owner) override;

  // STUN state and keep-alive: the endpoint's NatKeepAlive (nat_keepalive.h), which these call.
  using StunState = NatKeepAlive::State;
  StunState stunState() { return nat_.state(); }
  // Uses the STUN server at ip:port (host order); detection follows with applyNatType.
  void setStunServer(uint32_t ip, uint16_t port) { nat_.setServer(ip, port); }
  // Applies a detected NAT type to the STUN state (and logs it).
  void applyNatType(int natType, uint32_t mappedIp, uint16_t mappedPort) {
    nat_.applyNatType(natType, mappedIp, mappedPort);
  }
  // A datagram on the SIP socket that is not SIP (SIP worker): a STUN response from the server
  // may carry a new mapping, which makes the client register again.
  void onRawDatagram(const uint8_t* data, size_t len, uint32_t ip, uint16_t port) {
    nat_.onRawDatagram(data, len, ip, port);
  }
  // One keep-alive while the stack runs (timer thread): a binding request to the STUN server,
  // "alive" to the SIP server.
  void keepAliveTick();

  // Public mappings of the media sockets (cameras with the NAT flag while STUN is on): the first
  // round of binding requests waits this long for answers, each further round twice as long.
  static constexpr int kMappingFirstWaitMs = 100;
  static constexpr int kMappingRounds = 5;
  // The STUN refresh of a call's media mappings.
  static constexpr int kMappingRefreshMs = 20000;
  // A call through NATs (the camera's NAT flag, modes 1 and 2) logs in once the camera's media
  // arrives, looking every kLoginPollMs, at the latest kLoginWaitMs after the call connected;
  // when nothing came by then, the session tells its views (noMediaThroughNats).
  static constexpr int kLoginPollMs = 100;
  static constexpr int kLoginWaitMs = 4000;
  // The answers to question 43 (tests and diagnostics).
  StackMedia& stackMedia() { return stackMedia_; }

  // Counters (tests and diagnostics).
  uint32_t dtmfPacketsSent() const { return dtmfSent_; }
  uint32_t textsIgnored() const { return textsIgnored_; }
  // Calls a session let go of and the stack was asked to hang up.
  uint32_t callsHungUp() const { return callsHungUp_; }
  // Outcome of the SIP server's name lookup at the last start: 0 (found, or no server named),
  // SIP_ERR_NAME_UNKNOWN or SIP_ERR_NAME_TIMEOUT (the endpoint then runs without the server).
  int serverLookup() const { return serverLookup_; }
  uint32_t stunAnswersIgnored() const { return nat_.answersIgnored(); }
  uint32_t tunnelRenewals() const { return subs_.tunnelRenewals(); }
  // Tasks the endpoint's worker still has queued (0 once everything ran).
  size_t workerQueued() const { return worker_.queued(); }

 private:
  // The slot whose session holds the call (SessionList::byCall), or -1.
  int indexOfCall(SipHandle call);
  // Gives a placed call to the slot's session (which holds it from then on) and media session;
  // false when the session holds it already, or when the SIP worker adopted it already. Run by the
  // placing thread, or by the SIP worker (inside the stack's lock) through adoptPlacingCall when the
  // stack asks about the call while building its INVITE (adopting): a call adopted so is never given
  // again, even after it ended (a camera that refuses at once).
  bool registerPlacedCall(SipHandle call, int index, bool adopting = false);
  int adoptPlacingCall(SipHandle call);
  // Gives the NAT keep-alive this start's settings; with STUN on it finds the server and detects
  // the NAT type (blocking, no lock held).
  void setupStun();
  // How the NAT keep-alive sends on the SIP socket and registers again: through the stack.
  NatKeepAlive::Link natLink();
  // Before a call is placed (placing thread, no lock held while it waits): for a camera with
  // the NAT flag while STUN is on, asks the STUN server for the public mapping of each of the
  // slot's media sockets from the sockets themselves and waits for the answers (which the media
  // receive thread hands over through the session's side channel); otherwise forgets them.
  void prepareMediaMappings(int index, bool natFlag);
  // Sends a binding request from each media socket of the slot (all, or those without a mapping).
  void sendMappingRequests(int index, bool all);
  // Keeps a call's mappings open and current, every kMappingRefreshMs while the call stands.
  void refreshMediaMappings(int index, int call);
  // The DTMF login of a call through NATs (endpoint worker): sent once the camera's media
  // arrived on the slot, or at the deadline (milliseconds of the steady clock).
  void loginWhenHeard(int index, int call, std::string text, int64_t deadline);
  void callConnected(SipHandle call);
  void callEnded(SipHandle call, int code);
  // Ends a placed call the camera has not answered within kAnswerWaitMs (endpoint worker).
  void answerWaitOver(int index, int call);
  // The call's video, from the camera's SDP answer, has a decoder here; else its session hears.
  void checkDecoder(int index, SipHandle call);
  // The session's reconnect countdown: one wake per slot at its next change (endpoint worker).
  void scheduleReconnect(int index);
  void reconnectStep(int index, uint64_t generation);
  // The login check after the digits (endpoint worker).
  void checkLogin(int index, int call);
  void onMessage(SipHandle call, SipTextInfo& info);
  // The loaded camera a text outside any dialog comes from (address, SIP port and phone number),
  // or -1; a camera with a call up sends its texts in the call, so none matches then.
  int outOfDialogSender(SipHandle call);
  // login: the text is the camera's password; its end starts the login check.
  void dtmfStep(int call, std::string text, size_t next, bool login = false);
  int64_t now() const;

  client::CameraTable& table_;
  media::MediaDirectory& media_;
  EndpointSink& sink_;
  EndpointConfig cfg_;
  SipHandle inst_ = 0;
  std::atomic<bool> registered_{false};
  std::atomic<bool> disabled_{false};

  std::atomic<int> placingIndex_{-1};
  // The call of the running placement that the SIP worker registered while building its INVITE
  // (adoptPlacingCall), under adoptLock_ (a leaf); reset by the placing thread under placeLock_
  // before it calls the stack.
  std::mutex adoptLock_;
  SipHandle adoptedCall_ = 0;
  StackMedia stackMedia_;  // answers the stack's media callbacks (SIP worker)

  NatKeepAlive nat_{natLink()};
  orv::TimerId keepAliveTimer_ = 0;

  SessionList sessions_{*this};
  // Held while the endpoint lives: the camera table's entry hook (set by the constructor, run
  // on the thread that changes the table, the GUI thread) does nothing once it has expired.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
  TaskRunner worker_;
  std::array<TaskRunner, kPlacementWorkers> placers_;
  std::mutex placingMu_;  // leaf: guards placingDone_, nextPlacing_
  std::map<uint64_t, std::function<void(int)>> placingDone_;  // placements not yet started
  // How the group's subscriptions reach the stack, the workers and the application.
  GroupSubscriptions::Link subsLink();
  GroupSubscriptions subs_{table_, sessions_, subsLink()};
  uint64_t nextPlacing_ = 1;
  mutable std::mutex clockLock_;
  std::function<int64_t()> clock_;  // under clockLock_; empty: the steady clock
  std::function<bool()> reconnectOption_;  // under clockLock_
  void readReconnectOption();
  std::atomic<bool> stopping_{false};
  std::mutex placeLock_;  // one placement at a time registers its call (placingIndex_)
  std::mutex dtmfLock_;
  uint32_t dtmfTimestamp_ = 0;
  media::RtpSendQueue dtmfQueue_;
  std::atomic<uint32_t> dtmfSent_{0};
  std::atomic<uint32_t> textsIgnored_{0};
  std::atomic<uint32_t> callsHungUp_{0};
  std::atomic<int> serverLookup_{0};
  std::atomic<int> answerWaitMs_{kAnswerWaitMs};
  std::mutex decoderLock_;  // leaf: guards mpeg4Library_, mpeg4Known_, mpeg4Present_
  std::string mpeg4Library_;
  bool mpeg4Known_ = false, mpeg4Present_ = false;
  std::array<std::atomic<uint64_t>, SessionList::kSlots> reconnectGeneration_{};

  // How the talk-back switch sends its commands and reaches the application and the tunnels.
  TalkSwitch::Link talkLink();
  TalkSwitch talk_{table_, media_, sessions_, talkLink()};

  // HTTP tunnel (mode 0 calls): the tunnel service (relay socket, its own receive thread).
  uint32_t tunnelOfCall(uintptr_t call);
  void startTunnel();
  void stopTunnel();
  // Tears down a call whose tunnel failed under talk-back (on a worker, never the sender).
  void tunnelFailed(uintptr_t call);
  // Drops the reference of an ended call whose BYE went through the tunnel (its session keeps it).
  void releaseClosingTunnel(SipHandle call);
  bool tunnelStarted_ = false;
};

}  // namespace orv::camera
