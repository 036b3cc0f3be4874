#include "client/camera/endpoint/ep_ipcam.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sip/sdp_records.h"
#include "client/camera/command/camera_command.h"
#include "client/camera/command/camera_settings.h"
#include "sip/media_callbacks.h"
#include "media/video_decoder.h"
#include "platform/log.h"
#include "net/dns.h"
#include "net/tunnel.h"
#include "platform/netif.h"
#include "sip/transport_hooks.h"

namespace orv::camera {
namespace {

constexpr int kMod = ORVLOG_MOD_APP;

std::atomic<Endpoint*> g_rawTarget{nullptr};

void rawHandler(void*, const uint8_t* data, size_t len, uint32_t ip, uint16_t port) {
  if (Endpoint* ep = g_rawTarget.load()) ep->onRawDatagram(data, len, ip, port);
}

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int keepAliveExpiry(uint32_t, int period, void* arg) {
  static_cast<Endpoint*>(arg)->keepAliveTick();
  return period;
}


}  // namespace

EndpointConfig endpointConfigFrom(const client::EndpointSettings& s) {
  EndpointConfig c;
  if (s.sipOn) {
    c.sipServer = true;
    c.registerExpiry = 3600;
    c.proxyIp = s.sipProxyIp;
    c.proxyPort = static_cast<uint16_t>(s.sipPort > 0 && s.sipPort < 65536 ? s.sipPort : 5060);
    c.domain = s.sipDomain.empty() ? s.sipProxyIp : s.sipDomain;
    c.proxyHost = c.domain;
    c.authUser = s.sipUserName;
    c.authPassword = s.sipPassword;
  }
  c.userName = s.phone;
  c.displayName = s.sipUserName;
  c.localPort = static_cast<uint16_t>(s.localPort > 0 && s.localPort < 65536 ? s.localPort : 5060);
  if (s.stunOn) {
    c.stun = true;
    c.stunHost = s.stunIp;
    c.stunPort = static_cast<uint16_t>(s.stunPort > 0 && s.stunPort < 65536 ? s.stunPort : 3478);
    c.keepAlive = true;
    c.keepAliveSeconds = 25;
  }
  c.localIp = s.localIp;
  return c;
}

Endpoint::Endpoint(client::CameraTable& table, media::MediaDirectory& media, EndpointSink& sink)
    : table_(table), media_(media), sink_(sink), stackMedia_(media) {
  // A camera's book entry is read into its session once, when the table loads it. The table
  // may outlive the endpoint or end before it (the window owns it): the hook does nothing once
  // the endpoint is gone, and the endpoint never touches the table on its way out.
  table_.setEntryHook([this, alive = std::weak_ptr<const bool>(alive_)](int index, const client::CameraEntry* entry) {
    if (alive.expired()) return;
    if (auto session = sessions_.at(index))
      session->setCamera(entry ? std::optional<CameraAddress>(cameraAddressOf(entry->book)) : std::nullopt);
  });
}

Endpoint::~Endpoint() { stop(); }

// ---- start and stop ----

int Endpoint::start(const EndpointConfig& cfg) {
  if (inst_ != 0) return SIP_ERR_STATE;
  cfg_ = cfg;
  stackMedia_.setLocalIp(cfg_.localIp);
  stopping_ = false;
  disabled_ = false;
  worker_.start();
  for (auto& p : placers_) p.start();
  if (!cfg_.dnsServer.empty()) {
    const char* servers[] = {cfg_.dnsServer.c_str()};
    if (DnsInit(1, servers, cfg_.dnsDomain.c_str()) != 0) orv::logPrintf(kMod, ORVLOG_DEBUG, "DnsInit() return error\n");
  }
  serverLookup_ = 0;
  if (cfg_.sipServer && !cfg_.proxyIp.empty()) {
    // The SIP server may be given by name: looked up once, here (the start-up thread), so that
    // the stack, its worker and the keep-alive only ever see its address. Without an address
    // the endpoint still runs for the cameras reached directly; the window says why the server
    // is not used.
    std::string address;
    serverLookup_ = SipLookupName(cfg_.proxyIp.c_str(), 2, &address, kSipNameLookupMs);
    if (serverLookup_ == 0) {
      cfg_.proxyIp = address;
    } else {
      orv::logPrintf(kMod, ORVLOG_ERR, "SIP server %s: no address (%d)\n", cfg_.proxyIp.c_str(), serverLookup_.load());
      cfg_.sipServer = false;
    }
  }
  int rc = SipProtocolInit();
  if (rc != 0) return rc;
  SipProtocolSetUserAgent("Orvane");
  setupStun();
  rc = SipProtocolStart();
  if (rc != 0) return rc;
  SipHandle inst = 0;
  rc = SipInstConstruct(&inst, this, &Endpoint::StackCallback);
  if (rc != 0) {
    SipProtocolTerminate();
    SipProtocolJoin();
    return rc;
  }
  SipProtocolSetRFC2833Payload(101);
  SipInstanceSetNATFlag(inst, cfg_.natDetect ? 1 : 0, 0);
  SipInstanceSetLocalIP(inst, cfg_.localIp.c_str(), 2);
  SipInstanceSetLocalPort(inst, cfg_.localPort);
  if (cfg_.sipServer) {
    SipInstanceSetRemoteIP(inst, cfg_.proxyIp.c_str());
    SipInstanceSetRemotePort(inst, cfg_.proxyPort);
  }
  SipInstanceSetUserName(inst, cfg_.userName.c_str());
  SipInstanceSetAuthentication(inst, cfg_.authUser.c_str(), cfg_.authPassword.c_str());
  SipInstanceSetDisplayName(inst, cfg_.displayName.c_str());
  SipInstanceSetDomainName(inst, cfg_.domain.c_str());
  SipInstanceSetProxyHostName(inst, cfg_.proxyHost.c_str());
  SipInstanceSetTransProt(inst, cfg_.transport);
  rc = SipInstanceStart(inst);
  if (rc != 0) {
    SipProtocolTerminate();
    SipProtocolJoin();
    return rc;
  }
  inst_ = inst;
  startTunnel();
  g_rawTarget = this;
  SipProtocolSetRawHandler(&rawHandler);
  SipProtocolSetMethodRetrans("CANCEL", 3);
  SipProtocolSetMethodRetrans("MESSAGE", 1);
  SipProtocolSetMethodRetrans("BYE", 3);
  SipProtocolSetMethodRetrans("INVITE", 6);
  SipProtocolSetMethodRetrans("SUBSCRIBE", 4);
  SubsServiceStart(inst_, this);
  if (cfg_.sipServer && !cfg_.proxyIp.empty())
    SipInstanceSetRegister(inst_, cfg_.proxyIp.c_str(), cfg_.proxyPort, cfg_.registerExpiry);
  if (const StunState s = nat_.state(); s.enabled && s.keepAlive) {
    orv::timersStart();
    keepAliveTimer_ = orv::timerAdd(s.interval, &keepAliveExpiry, this, nullptr);
  }
  return 0;
}

void Endpoint::setReconnectClock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> g(clockLock_);
  clock_ = std::move(clock);
}

void Endpoint::setReconnectOption(std::function<bool()> option) {
  std::lock_guard<std::mutex> g(clockLock_);
  reconnectOption_ = std::move(option);
}

void Endpoint::readReconnectOption() {
  std::function<bool()> option;
  {
    std::lock_guard<std::mutex> g(clockLock_);
    option = reconnectOption_;
  }
  if (option) sessions_.setAutoReconnect(option());
}

void Endpoint::reconnectFailed(int index) {
  auto session = sessions_.at(index);
  if (!session || session->state() != SessionState::Connecting || session->call() != 0) return;
  readReconnectOption();
  session->callEnded(0, EndCause::Unreachable, now());
  scheduleReconnect(index);
}

void Endpoint::mediaSilent(int call) {
  if (auto session = sessions_.byCall(call)) session->mediaSilent(call);
}

int64_t Endpoint::now() const {
  {
    std::lock_guard<std::mutex> g(clockLock_);
    if (clock_) return clock_();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Endpoint::reconnectTick() {
  if (stopping_) return;
  for (int index = 0; index < SessionList::kSlots; ++index)
    reconnectStep(index, reconnectGeneration_[static_cast<size_t>(index)]);
}

void Endpoint::scheduleReconnect(int index) {
  const auto session = sessions_.at(index);
  if (!session || stopping_) return;
  const int64_t wake = session->nextReconnectWake();
  if (wake < 0) return;
  // Only the newest wake of a slot counts: an older one still queued finds its generation gone.
  const uint64_t generation = ++reconnectGeneration_[static_cast<size_t>(index)];
  const int64_t delay = std::clamp<int64_t>(wake - now(), 0, int64_t{ReconnectBackoff::kMaxSeconds} * 1000);
  worker_.post([this, index, generation] { reconnectStep(index, generation); }, static_cast<int>(delay));
}

void Endpoint::reconnectStep(int index, uint64_t generation) {
  if (stopping_ || generation != reconnectGeneration_[static_cast<size_t>(index)]) return;
  const auto session = sessions_.at(index);
  if (!session) return;
  if (session->reconnectDue(now())) {
    orv::logPrintf(kMod, ORVLOG_INFO, "camera %d: reconnecting\n", index + 1);
    sink_.reconnectDue(index);
    return;
  }
  scheduleReconnect(index);
}

void Endpoint::setMpeg4Library(std::string library) {
  std::lock_guard<std::mutex> g(decoderLock_);
  mpeg4Library_ = std::move(library);
  mpeg4Known_ = false;
}

void Endpoint::checkDecoder(int index, SipHandle call) {
  SdpSession sdp;
  if (SipCallGetRemoteSdp(call, &sdp) != 0) return;
  bool mpeg4 = false;
  for (const auto& md : sdp.media)
    if (md.mediaType == SDP_MEDIA_VIDEO && md.port != 0 && !md.payloads.empty())
      mpeg4 = strcasecmp(md.payloads.front().encodingName.c_str(), "MP4V-ES") == 0;
  if (!mpeg4) return;
  bool present = false;
  {
    // Looked up once to see whether it is there (the views open their own).
    std::lock_guard<std::mutex> g(decoderLock_);
    if (!mpeg4Known_) {
      mpeg4Present_ = media::VideoDecoder::available(mpeg4Library_.empty() ? media::VideoDecoder::kMpeg4 : mpeg4Library_);
      mpeg4Known_ = true;
    }
    present = mpeg4Present_;
  }
  if (present) return;
  orv::logPrintf(kMod, ORVLOG_ERR, "camera %d: its video is MPEG-4 and no MPEG-4 decoder could be loaded\n", index + 1);
  if (const auto session = sessions_.at(index)) session->noDecoder(static_cast<int>(call), "MPEG-4");
  sink_.lampsChanged();
}

void Endpoint::stop() {
  stopping_ = true;
  // No call is placed once the calls are being ended; a placement that never ran is answered.
  for (auto& p : placers_) p.stop();
  std::map<uint64_t, std::function<void(int)>> dropped;
  {
    std::lock_guard<std::mutex> g(placingMu_);
    dropped.swap(placingDone_);
  }
  for (auto& [id, done] : dropped) done(SIP_ERR_STATE);
  if (keepAliveTimer_) {
    orv::timerCancel(keepAliveTimer_);
    keepAliveTimer_ = 0;
    orv::timersStop();  // the timer thread was started for the keep-alive; it must not outlive us
  }
  if (inst_ != 0) {
    for (int i = 0; i < client::CameraTable::kMaxCameras; ++i) endCall(i);
    releaseGroup();
  }
  talk_.stopAny();
  worker_.stop();
  {
    // The sessions outlive the endpoint: nothing of ours may be called from them afterwards.
    std::lock_guard<std::recursive_mutex> m(media_.tableLock());
    media_.forEachSession([](int, media::MediaSession& s) { s.sideChannel = nullptr; });
  }
  if (inst_ != 0) {
    disabled_ = true;
    if (g_rawTarget.load() == this) g_rawTarget = nullptr;
    SipProtocolTerminate();
    SipProtocolJoin();
    inst_ = 0;
  }
  // After the stack: its last requests may still go through a tunnel.
  stopTunnel();
  sessions_.forgetTunnels();  // tunnelStop closed every node
}

// ---- STUN ----

namespace {

// What the NAT keep-alive needs of the endpoint's settings.
NatSettings natSettingsFrom(const EndpointConfig& cfg) {
  NatSettings n;
  // The SRV lookup is made only for a configured SIP domain, never for the built-in one.
  if (cfg.sipServer && !cfg.domain.empty() && cfg.domain != kDefaultSipDomain) n.srvDomain = cfg.domain;
  n.stunHost = cfg.stunHost;
  n.stunPort = cfg.stunPort;
  n.keepAlive = cfg.keepAlive;
  n.keepAliveSeconds = cfg.keepAliveSeconds;
  n.localIp = cfg.localIp;
  n.localPort = cfg.localPort;
  n.sipServer = cfg.sipServer;
  n.proxyIp = cfg.proxyIp;
  n.proxyPort = cfg.proxyPort;
  return n;
}

}  // namespace

void Endpoint::setupStun() {
  nat_.configure(natSettingsFrom(cfg_));
  if (cfg_.stun) nat_.setup();
}

NatKeepAlive::Link Endpoint::natLink() {
  NatKeepAlive::Link link;
  link.send = [this](const void* data, size_t len, const char* host, uint16_t port) {
    SipInstanceSendUdp(inst_, data, len, host, port);
  };
  link.registerAgain = [this] {
    if (inst_ == 0) return;
    SipInstanceSetUnregister(inst_);
    SipInstanceSetRegister(inst_, cfg_.proxyIp.c_str(), cfg_.proxyPort, cfg_.registerExpiry);
  };
  return link;
}

void Endpoint::keepAliveTick() {
  if (inst_ != 0) nat_.keepAliveTick();
}

int Endpoint::indexOfCall(SipHandle call) {
  if (call == 0) return -1;
  const auto session = sessions_.byCall(static_cast<int>(call));
  return session ? session->index() : -1;
}

// ---- placing and ending calls ----

CameraAddress cameraAddressOf(const client::CameraBookFields& book) {
  constexpr size_t kMaxUser = 64, kMaxHost = 79;
  CameraAddress a;
  a.phone = book.phone.substr(0, kMaxUser);
  a.port = static_cast<uint16_t>(book.port ? book.port : CameraAddress::kDefaultSipPort);
  a.host = book.ip;
  if (size_t colon = a.host.find(':'); colon != std::string::npos) {
    const long p = std::strtol(a.host.c_str() + colon + 1, nullptr, 10);
    if (p > 0 && p < 65536) a.port = static_cast<uint16_t>(p);
    a.host.resize(colon);
  }
  if (a.host.size() > kMaxHost) a.host.resize(kMaxHost);
  a.httpPort = static_cast<uint16_t>(book.httpPort);
  a.mode = book.mode;
  a.stun = book.stun != 0;
  return a;
}

int Endpoint::placeCall(int index) {
  if (inst_ == 0) return SIP_ERR_STATE;
  auto session = sessions_.at(index);
  const std::optional<CameraAddress> camera = session ? session->camera() : std::nullopt;
  if (!camera) return SIP_ERR_BAD_ARG;
  if (const int standing = session->call(); standing > 0) return standing;
  CameraAddress target = *camera;
  const std::string& user = target.phone;
  std::string& host = target.host;
  const uint16_t port = target.port;
  const bool haveHost = target.hasHost();
  if (haveHost && target.mode != client::kModeSipServer) {
    // A book entry may name its camera: looked up here, on a placement worker, once per call;
    // the stack takes addresses only.
    std::string address;
    if (const int looked = SipLookupName(host.c_str(), 2, &address, kSipNameLookupMs); looked != 0) {
      orv::logPrintf(kMod, ORVLOG_ERR, "camera %d: no address for %s (%d)\n", index + 1, host.c_str(), looked);
      readReconnectOption();
      session->callEnded(0, EndCause::Unreachable, now());
      scheduleReconnect(index);
      sink_.lampsChanged();
      return looked;
    }
    host = address;
  }
  session->setAddress(target);

  // The tunnel is opened before any lock is taken: it waits on the network for seconds.
  uint32_t tunnel = 0;
  if (target.mode == client::kModeHttpTunnel && haveHost) {
    if (tunnelConnect(&tunnel, host.c_str(), target.httpPort) == 0 || tunnel == 0) {
      orv::logPrintf(kMod, ORVLOG_DEBUG, "log>Failed to execute command : tunnelclient connect\n");
      tunnel = 0;
    }
  }
  if (target.mode == client::kModePeerToPeer) {
    // A camera behind a NAT sends its media from the address it is called at.
    std::lock_guard<std::recursive_mutex> m(media_.tableLock());
    if (media::MediaSession* s = media_.session(index)) s->setSignalAddress(haveHost ? host : std::string());
  }
  // The public mappings of the media sockets, learnt here off the SIP worker: the stack asks for
  // them (question 43) under its lock while it builds the offer.
  if (target.mode != client::kModeHttpTunnel) prepareMediaMappings(index, target.stun);
  if (tunnel) {
    // The tunnel relays the camera's media to this call's ports only, from a local socket of
    // that tunnel alone: the call's media sockets take datagrams from there and nowhere else.
    uint32_t relayIp = 0;
    if (tunnelRelayAddress(&relayIp, nullptr)) {
      in_addr a{};
      a.s_addr = htonl(relayIp);
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &a, text, sizeof text);
      std::lock_guard<std::recursive_mutex> m(media_.tableLock());
      if (media::MediaSession* s = media_.session(index)) {
        const uint16_t audio = s->localAudioPort, video = s->localVideoPort;
        const uint16_t mediaRelay = tunnelAddMediaPorts(
            tunnel, {audio, static_cast<uint16_t>(audio + 1), video, static_cast<uint16_t>(video + 1)});
        s->relayThrough(text, mediaRelay);
      }
    }
  }

  SipHandle call = 0;
  int rc = SIP_ERR_BAD_ARG;
  {
    // The stack asks for the call's NAT mapping and media ports while it builds the INVITE,
    // possibly before the handle is returned here: placingIndex_ answers for it meanwhile.
    std::lock_guard<std::mutex> place(placeLock_);
    if (tunnel) session->holdCallTunnel(tunnel);
    {
      std::lock_guard<std::mutex> a(adoptLock_);
      adoptedCall_ = 0;
    }
    placingIndex_ = index;
    switch (target.mode) {
      case client::kModePeerToPeer:
        if (haveHost) rc = SipCallPlaceSIPUrl(inst_, &call, user.c_str(), host.c_str(), port);
        break;
      case client::kModeHttpTunnel:
        if (tunnel) rc = SipCallPlaceSIPUrl(inst_, &call, user.c_str(), host.c_str(), port);
        break;
      case client::kModeSipServer:
        rc = SipCallPlace(inst_, &call, user.c_str());
        break;
      default:
        break;
    }
    if (rc == 0 && call != 0) {
      orv::logPrintf(kMod, ORVLOG_DEBUG, "DBG>EndpointAddTxCall() - User:%s DisplayNmae:%s\n", user.c_str(),
             haveHost ? host.c_str() : "");
      // Usually done already by the SIP worker when it built the INVITE (adoptPlacingCall). The
      // camera may have refused that INVITE since, before this thread ran again: the worker then
      // ended the call and its session, and the call is not given to the session again.
      registerPlacedCall(call, index);
    }
    placingIndex_ = -1;
  }
  if (rc != 0 || call == 0) {
    if (tunnel) session->dropCallTunnel();
    readReconnectOption();
    // No address to call, no tunnel to the camera, or the stack could not send: the camera was
    // never reached.
    session->callEnded(0, EndCause::Unreachable, now());
    scheduleReconnect(index);
    sink_.lampsChanged();
    return rc != 0 ? rc : SIP_ERR_BAD_ARG;
  }
  const int placed = static_cast<int>(call);
  worker_.post([this, index, placed] { answerWaitOver(index, placed); }, answerWaitMs_.load());
  return placed;
}

bool Endpoint::registerPlacedCall(SipHandle call, int index, bool adopting) {
  {
    std::lock_guard<std::mutex> a(adoptLock_);
    // Adopted by the SIP worker: given then, and possibly ended since (refused at once).
    if (adoptedCall_ == call) return false;
    if (adopting) adoptedCall_ = call;
  }
  // The window hears of the outcome later (it may have ended the session meanwhile, and then
  // ends this call).
  const auto session = sessions_.at(index);
  if (!session || !session->callPlaced(static_cast<int>(call))) return false;
  std::lock_guard<std::recursive_mutex> m(media_.tableLock());
  if (media::MediaSession* s = media_.session(index)) s->callHandle = call;
  return true;
}

int Endpoint::adoptPlacingCall(SipHandle call) {
  // Only one placement runs at a time (placeLock_), and a call it places is unknown until it is
  // registered: an unknown call asking while placingIndex_ is set is that placement's call. It is
  // registered here, before its INVITE leaves, so that a camera answering before the placing
  // thread runs again finds its entry carrying the call.
  const int index = placingIndex_;
  if (index < 0 || call == 0) return index;
  registerPlacedCall(call, index, /*adopting=*/true);
  return index;
}

bool Endpoint::placeCallAsync(int index, std::function<void(int)> done) {
  if (inst_ == 0 || stopping_ || index < 0) return false;
  uint64_t id;
  {
    std::lock_guard<std::mutex> g(placingMu_);
    id = nextPlacing_++;
    placingDone_[id] = std::move(done);
  }
  auto task = [this, index, id] {
    std::function<void(int)> fn;
    {
      std::lock_guard<std::mutex> g(placingMu_);
      auto it = placingDone_.find(id);
      if (it == placingDone_.end()) return;
      fn = std::move(it->second);
      placingDone_.erase(it);
    }
    fn(placeCall(index));
  };
  if (placers_[static_cast<size_t>(index) % placers_.size()].post(std::move(task))) return true;
  std::lock_guard<std::mutex> g(placingMu_);
  placingDone_.erase(id);
  return false;
}

void Endpoint::resetSession(int index) {
  subs_.slotChanged(index);
  sessions_.reset(index);
}

void Endpoint::answerWaitOver(int index, int call) {
  if (stopping_) return;
  const auto session = sessions_.at(index);
  if (!session || session->call() != call || session->state() != SessionState::Connecting) return;
  orv::logPrintf(kMod, ORVLOG_WARNING, "camera %d: no answer to call %d within %d ms\n", index + 1, call, answerWaitMs_.load());
  readReconnectOption();
  // As the stack's own timeout of the INVITE: no answer after ringing, else unreachable.
  // The session lets the call go: its hang-up cancels the INVITE.
  if (!session->callEnded(call, EndCause::Refused, now(), kRequestTimeout)) return;
  talk_.stopFor(index);
  table_.stop(index);  // its media sockets close
  const SipHandle handle = static_cast<SipHandle>(call);
  if (session->closeCallTunnel(call) && !worker_.post([this, handle] { releaseClosingTunnel(handle); }, kClosingTunnelMs))
    releaseClosingTunnel(handle);
  scheduleReconnect(index);
  sink_.sessionEnded(index, call, kRequestTimeout);
  sink_.lampsChanged();
}

int Endpoint::endCall(int index) {
  talk_.stopFor(index);
  auto session = sessions_.at(index);
  if (!session) return -1;
  const int standing = session->call();
  if (standing <= 0 || !table_.get(index)) {
    session->stopReconnect();
    return -1;
  }
  const SipHandle call = static_cast<SipHandle>(standing);
  readReconnectOption();
  // The session lets its call go, which hangs it up. The camera's end of the call, reported
  // meanwhile, did the rest.
  if (!session->callEnded(standing, EndCause::User, now())) return -1;
  scheduleReconnect(index);  // a call closed on silence is called again
  table_.stop(index);  // its media sockets close
  // The call's own reference to the tunnel (the group keeps the entry's until it is released).
  // The BYE still has to go through it: the session keeps the reference until the stack reports
  // the call's end, or for kClosingTunnelMs.
  if (session->closeCallTunnel(static_cast<int>(call)) &&
      !worker_.post([this, call] { releaseClosingTunnel(call); }, kClosingTunnelMs))
    releaseClosingTunnel(call);
  return 1;
}

uint32_t Endpoint::sessionStatus(int index) const {
  const auto session = sessions_.at(index);
  if (!session) return 0;
  const SessionState state = session->state();
  uint32_t status = session->reachable() ? client::kStatusReachable : 0;
  // A call whose media fell silent stands until it is closed.
  if (state == SessionState::Live || state == SessionState::Silent) status |= client::kStatusConnected;
  return status;
}

// ---- commands ----

int Endpoint::sendCommand(int index, const std::string& text) {
  auto session = sessions_.at(index);
  if (!session || inst_ == 0) return -1;
  switch (session->sendCommand(text)) {
    case CommandResult::Sent: return 0;
    case CommandResult::RefusedPending: return 1;  // one command at a time: this one is dropped
    case CommandResult::NoCall: break;
  }
  return -1;
}

int Endpoint::sendCameraMessage(int index, int call, const std::string& text) {
  if (inst_ == 0 || call <= 0) return -1;
  const auto session = sessions_.at(index);
  std::optional<client::CameraEntry> e = table_.snapshot(index);
  if (!e || !session || session->call() != call) return -1;
  std::string host = e->book.ip;
  uint16_t port = 5060;
  if (e->book.mode == client::kModeSipServer) {
    port = 0;
    if (cfg_.sipServer) host = cfg_.proxyIp;
  }
  SipHandle h = static_cast<SipHandle>(call);
  return SipCallPlaceIM(inst_, &h, e->book.phone.c_str(), host.c_str(), port, text.c_str(), "text/plain");
}

// ---- DTMF login ----

int Endpoint::sendDtmf(int call, const std::string& text) {
  if (call <= 0 || stopping_) return -1;
  return worker_.post([this, call, text] { dtmfStep(call, text, 0); }, kDtmfGapMs) ? 0 : -1;
}

// One character of a DTMF text; the next follows kDtmfGapMs later on the worker, so logins of
// several cameras interleave and no thread waits.
void Endpoint::dtmfStep(int call, std::string text, size_t next, bool login) {
  if (stopping_ || next >= text.size()) return;
  const char c = text[next];
  if (media::dtmfEvent(c) >= 0) {
    std::lock_guard<std::mutex> g(dtmfLock_);
    media::pushDtmfDigit(dtmfQueue_, c, dtmfTimestamp_);
    dtmfTimestamp_ += 160;
    std::vector<uint8_t> pkt;
    int index = indexOfCall(static_cast<SipHandle>(call));
    const uint32_t tunnel = tunnelOfCall(static_cast<uintptr_t>(call));
    std::lock_guard<std::recursive_mutex> m(media_.tableLock());
    media::MediaSession* s = index >= 0 ? media_.session(index) : nullptr;
    std::vector<uint8_t> frame;
    while (dtmfQueue_.size() > 0 && dtmfQueue_.pop(pkt)) {
      if (!s || s->callHandle != static_cast<uintptr_t>(call) || s->remoteAudioPort == 0) continue;
      if (tunnel) {
        // Through the tunnel: 8 free bytes for its header, from the local audio RTP port.
        frame.assign(kTunnelFrameHeader, 0);
        frame.insert(frame.end(), pkt.begin(), pkt.end());
        if (tunnelPushMedia(tunnel, s->remoteAudioPort, s->localAudioPort, frame.data(),
                            static_cast<int>(pkt.size())) == static_cast<int>(pkt.size()))
          ++dtmfSent_;
      } else {
        // To where the camera's sound comes from (symmetric RTP through a NAT).
        std::string to;
        uint16_t port = 0;
        if (s->destination(media::MediaSocket::AudioRtp, &to, &port) &&
            s->audioRtp.sendTo(pkt.data(), pkt.size(), to, port))
          ++dtmfSent_;
      }
    }
  }
  if (next + 1 < text.size()) {
    worker_.post([this, call, text = std::move(text), next, login] { dtmfStep(call, text, next + 1, login); },
                 kDtmfGapMs);
    return;
  }
  if (login) {
    const int index = indexOfCall(static_cast<SipHandle>(call));
    if (index >= 0) worker_.post([this, index, call] { checkLogin(index, call); }, kLoginCheckGapMs);
  }
}

// ---- talk-back ----

TalkSwitch::Link Endpoint::talkLink() {
  TalkSwitch::Link link;
  link.sendCommand = [this](int index, const char* text) { return sendCommand(index, text) == 0; };
  link.talkState = [this](int index, int call, bool active) { sink_.talkState(index, call, active); };
  link.attentionOver = [this](int call) { sink_.attentionOver(call); };
  link.tunnelOf = [this](uintptr_t call) { return tunnelOfCall(call); };
  link.tunnelFailed = [this](uintptr_t call) { tunnelFailed(call); };
  link.userName = [this] { return cfg_.userName; };
  return link;
}

// ---- subscriptions of the loaded group ----

GroupSubscriptions::Link Endpoint::subsLink() {
  GroupSubscriptions::Link link;
  link.instance = [this] { return inst_; };
  link.stopping = [this] { return stopping_.load(); };
  link.sipServer = [this]() -> std::optional<std::string> {
    if (!cfg_.sipServer) return std::nullopt;
    return cfg_.proxyIp;
  };
  link.post = [this](std::function<void()> task) { return worker_.post(std::move(task)); };
  link.postPlacement = [this](int index, std::function<void()> task) {
    return placers_[static_cast<size_t>(index) % placers_.size()].post(std::move(task));
  };
  link.attention = [this](int index, int call) { sink_.attention(index, call); };
  link.attentionOver = [this](int call) { sink_.attentionOver(call); };
  link.connectForAttention = [this](int index) { sink_.connectForAttention(index); };
  link.lampsChanged = [this] { sink_.lampsChanged(); };
  link.talkOwner = [this](int index, const std::string& owner) { talk_.ownerChanged(index, owner); };
  return link;
}

// Called by the subscription service under its lock on the SIP worker.
void Endpoint::cameraSubscriptionEvent(uint32_t mapId, int code) { subs_.cameraEvent(mapId, code); }

void Endpoint::talkOwnerEvent(uint32_t mapId, const std::string& owner) { subs_.talkOwnerEvent(mapId, owner); }

// ---- the stack callback ----

int Endpoint::StackCallback(SipHandle, SipHandle call, void* userData, int msgType, void* payload) {
  auto* ep = static_cast<Endpoint*>(userData);
  return ep ? ep->onStack(call, msgType, payload) : 0;
}

int Endpoint::onStack(SipHandle call, int msgType, void* payload) {
  if (disabled_) return 1;
  if (isMediaCallback(msgType)) {
    int index = indexOfCall(call);
    if (index < 0) {
      // The INVITE of a call still being placed: the questions asked while its offer is built
      // register it; an unknown call tearing its media down is never taken for the placed one.
      const bool buildsOffer = msgType == SIP_CBKMSG_MEDIA_CREATE || msgType == SIP_CBKMSG_MEDIA_QUERY_CAP ||
                               msgType == SIP_CBKMSG_MEDIA_GET_CAP || msgType == SIP_CBKMSG_MEDIA_GET_CAP2;
      index = buildsOffer ? adoptPlacingCall(call) : placingIndex_.load();
    }
    stackMedia_.answer(index, msgType, payload);
  }
  const long c = static_cast<long>(call);
  switch (msgType) {
    case SIP_CBKMSG_INCOMING:
    case SIP_CBKMSG_INCOMING_REPLACES: {  // a transfer target's INVITE is a new incoming call too
      auto* in = static_cast<SipIncomingInfo*>(payload);
      orv::logPrintf(kMod, ORVLOG_DEBUG, ">>>Cbk msg = SIP_CBKMSG_INCOMING call 0x%lx from <%s>%s@%s to %s\n", c,
             in ? in->displayName.c_str() : "", in ? in->user.c_str() : "", in ? in->host.c_str() : "",
             in ? in->calledUri.c_str() : "");
      return -12;  // the client takes no calls
    }
    case SIP_CBKMSG_INCOMING_AFTER:
      orv::logPrintf(kMod, ORVLOG_DEBUG, ">>> Cbk msg = SIP_CBKMSG_INCOMING_After \n");
      break;
    case SIP_CBKMSG_TRANSFERRED_AFTER:
      orv::logPrintf(kMod, ORVLOG_DEBUG, ">>> Cbk msg = SIP_CBKMSG_TRANSFERRED_AFTER \n");
      break;
    case SIP_CBKMSG_RINGING:
      orv::logPrintf(kMod, ORVLOG_DEBUG, ">>> Cbk msg=SIP_CBKMSG_RINGING. Ringing at far end - call %ld\n", c);
      if (auto session = sessions_.byCall(static_cast<int>(call))) session->callRinging(static_cast<int>(call));
      break;
    case SIP_CBKMSG_CONNECTED:
      orv::logPrintf(kMod, ORVLOG_DEBUG, ">>> Cbk msg=SIP_CBKMSG_CONNECTED. Far end connected - call %ld\n", c);
      callConnected(call);
      break;
    case SIP_CBKMSG_DISCONNECTED:
      orv::logPrintf(kMod, ORVLOG_DEBUG, ">>> Cbk msg=SIP_CBKMSG_DISCONNECTED. Far end disconnected - call %ld\n", c);
      callEnded(call, 0);
      break;
    case SIP_CBKMSG_REJECT: {
      auto* r = static_cast<SipRejectInfo*>(payload);
      orv::logPrintf(kMod, ORVLOG_DEBUG, ">>> Cbk msg=SIP_CBKMSG_REJECT. Reject - call %ld Reason:%s,Code:%u\n", c,
             r ? r->reason.c_str() : "", r ? r->code : 0u);
      callEnded(call, r ? r->code : 0);
      break;
    }
    case SIP_CBKMSG_NAT_INFO: {
      orv::logPrintf(kMod, ORVLOG_DEBUG, ">>> Cbk msg = SIP_CBKMSG_NAT_INFO - call %ld\n", c);
      // A mode-0 call's requests go through its tunnel: asked while the INVITE is built, before
      // it is sent (the stack's lock is held here).
      if (const uint32_t tunnel = tunnelOfCall(static_cast<uintptr_t>(call))) {
        SipCallSetTunnel(call, tunnel);
        if (auto* nat = static_cast<SipNatInfo*>(payload)) {
          nat->ip = cfg_.localIp;
          nat->port = cfg_.localPort;
        }
        break;
      }
      StunState s = stunState();
      if (!s.enabled) return SIP_ERR_STATE;
      auto* nat = static_cast<SipNatInfo*>(payload);
      int index = indexOfCall(call);
      int stunFlag = -99;
      if (index >= 0) {
        std::lock_guard<std::recursive_mutex> g(table_.lock());
        if (client::CameraEntry* e = table_.get(index)) stunFlag = static_cast<int>(e->book.stun);
      }
      if (!nat) break;
      if (stunFlag > 0 && s.mappedIp) {
        nat->ip = ipv4Text(s.mappedIp);
        nat->port = s.mappedPort;
      } else {
        nat->ip = cfg_.localIp;
        nat->port = cfg_.localPort;
      }
      break;
    }
    case SIP_CBKMSG_SIP_INFO: {
      auto* t = static_cast<SipTextInfo*>(payload);
      orv::logPrintf(kMod, ORVLOG_DEBUG, ">>> Cbk msg=SIP_CBKMSG_SIP_INFO. call %ld SIP INFO: %s\n", c,
             t ? t->body.substr(0, 200).c_str() : "");
      break;
    }
    case SIP_CBKMSG_SIP_MESSAGE:
      if (payload) onMessage(call, *static_cast<SipTextInfo*>(payload));
      break;
    case SIP_CBKMSG_IM_RSP: {
      auto* r = static_cast<SipReqRspInfo*>(payload);
      orv::logPrintf(kMod, ORVLOG_DEBUG, ">>> Cbk msg=SIP_CBKMSG_IM_RSP. - call %ld,-RspCode %d\n", c, r ? r->code : 0);
      if (auto session = sessions_.byCall(static_cast<int>(call))) {
        session->commandAnswered(static_cast<int>(call));
        // The camera's answer to a command tells whether the call's login passed.
        const int code = r ? r->code : 0;
        if (code == kForbidden) {
          orv::logPrintf(kMod, ORVLOG_ERR, "camera %d refused a command (403): its login did not pass\n", session->index() + 1);
          session->loginRefused(static_cast<int>(call));
          sink_.lampsChanged();
        } else if (code / 100 == 2) {
          session->loginAccepted(static_cast<int>(call));
        }
      }
      break;
    }
    case SIP_CBKMSG_MEDIA_CREATE: {
      auto* m = static_cast<SipMediaCbk*>(payload);
      orv::logPrintf(kMod, ORVLOG_DEBUG, ">>> Create Media - call %ld, hMediaStream %lx\n", c,
             static_cast<unsigned long>(m ? m->stream : 0));
      break;
    }
    case SIP_CBKMSG_MEDIA_DESTROY: {
      auto* m = static_cast<SipMediaCbk*>(payload);
      orv::logPrintf(kMod, ORVLOG_DEBUG, ">>> Destroy Media - call %ld, hMediaStream %lx\n", c,
             static_cast<unsigned long>(m ? m->stream : 0));
      break;
    }
    case SIP_CBKMSG_MEDIA_UPDATE_COMPLETED:
      orv::logPrintf(kMod, ORVLOG_DEBUG, ">>> SDP update completed - call %ld\n", c);
      break;
    case SIP_CBKMSG_MEDIA_SET_TEL_EVENT: {
      auto* m = static_cast<SipMediaCbk*>(payload);
      orv::logPrintf(kMod, ORVLOG_DEBUG, ">>> The remote support telephone-event - call %ld, Media Id %lx\n", c,
             static_cast<unsigned long>(m ? m->stream : 0));
      break;
    }
    case SIP_CBKMSG_REGISTER_SUCCESS:
      orv::logPrintf(kMod, ORVLOG_DEBUG, ">>> Register Success - call %ld\n", c);
      registered_ = true;
      for (int i = 0; i < SessionList::kSlots; ++i)
        if (auto session = sessions_.at(i)) session->registrationRestored();
      break;
    case SIP_CBKMSG_REGISTER_FAILED:
      orv::logPrintf(kMod, ORVLOG_ERR, "Register Failed: the SIP server %s refused or did not answer our registration\n",
             cfg_.proxyIp.c_str());
      registered_ = false;
      // The cameras called through the server cannot be reached now: their sessions say why.
      for (int i = 0; i < client::CameraTable::kMaxCameras; ++i) {
        const auto session = sessions_.at(i);
        const std::optional<CameraAddress> camera = session ? session->camera() : std::nullopt;
        if (camera && camera->mode == client::kModeSipServer) session->registrationFailed(0);
      }
      sink_.lampsChanged();
      break;
    case SIP_CBKMSG_SUBSCRIPTION:
      if (payload) return SubsReport(*static_cast<SipSubsEventInfo*>(payload), this);
      break;
    default:
      break;
  }
  return 0;
}

void Endpoint::prepareMediaMappings(int index, bool natFlag) {
  stackMedia_.clearMappings(index);
  const StunState st = nat_.state();
  const bool wanted = natFlag && st.enabled && st.serverIp != 0;
  {
    std::lock_guard<std::recursive_mutex> m(media_.tableLock());
    media::MediaSession* s = media_.session(index);
    if (!s) return;
    s->sideChannel = nullptr;
    if (wanted)
      s->sideChannel = [this, index](media::MediaSocket which, const uint8_t* data, size_t len,
                                     const sockaddr_in& from) {
        return stackMedia_.mappingAnswer(index, which, data, len, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
      };
  }
  if (!wanted) return;
  stackMedia_.setStunServer(st.serverIp, st.serverPort);
  int wait = kMappingFirstWaitMs;
  for (int round = 0; round < kMappingRounds && !stackMedia_.mappingsKnown(index) && !stopping_; ++round) {
    uint64_t seen = media_.arrivals().count(index);
    sendMappingRequests(index, false);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    while (!stackMedia_.mappingsKnown(index)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !media_.arrivals().waitChange(index, seen, left)) break;
      seen = media_.arrivals().count(index);
    }
    wait *= 2;
  }
  const MappedAddress a = stackMedia_.mapping(index, media::MediaSocket::AudioRtp);
  const MappedAddress v = stackMedia_.mapping(index, media::MediaSocket::VideoRtp);
  if (stackMedia_.mappingsKnown(index))
    orv::logPrintf(kMod, ORVLOG_INFO, "camera %d: media mapped to %s:%u (audio) and %s:%u (video)\n", index + 1,
           ipv4Text(a.ip).c_str(), static_cast<unsigned>(a.port), ipv4Text(v.ip).c_str(), static_cast<unsigned>(v.port));
  else
    orv::logPrintf(kMod, ORVLOG_WARNING, "camera %d: no STUN answer for its media sockets; the call offers local addresses\n",
           index + 1);
}

void Endpoint::sendMappingRequests(int index, bool all) {
  const StunState st = nat_.state();
  if (!st.enabled || st.serverIp == 0) return;
  const std::string server = ipv4Text(st.serverIp);
  std::lock_guard<std::recursive_mutex> m(media_.tableLock());
  media::MediaSession* s = media_.session(index);
  if (!s) return;
  const std::pair<const media::UdpSocket*, media::MediaSocket> socks[] = {
      {&s->audioRtp, media::MediaSocket::AudioRtp},
      {&s->audioRtcp, media::MediaSocket::AudioRtcp},
      {&s->videoRtp, media::MediaSocket::VideoRtp},
      {&s->videoRtcp, media::MediaSocket::VideoRtcp}};
  for (const auto& [sock, which] : socks) {
    if (!sock->valid() || (!all && stackMedia_.mapping(index, which).known())) continue;
    const std::vector<uint8_t> request = stackMedia_.mappingRequest(index, which);
    if (!request.empty()) sock->sendTo(request.data(), request.size(), server, st.serverPort);
  }
}

void Endpoint::refreshMediaMappings(int index, int call) {
  if (stopping_) return;
  const auto session = sessions_.at(index);
  if (!session || session->call() != call) return;
  sendMappingRequests(index, true);
  worker_.post([this, index, call] { refreshMediaMappings(index, call); }, kMappingRefreshMs);
}

void Endpoint::callConnected(SipHandle call) {
  const int index = indexOfCall(call);
  if (index < 0) return;
  const auto session = sessions_.at(index);
  std::string password;
  bool throughNat = false;
  {
    std::lock_guard<std::recursive_mutex> g(table_.lock());
    client::CameraEntry* e = table_.get(index);
    if (!e || !session || session->call() != static_cast<int>(call)) return;
    password = e->book.password;
    throughNat = e->book.stun != 0 && e->book.mode != client::kModeHttpTunnel;
    std::lock_guard<std::recursive_mutex> m(media_.tableLock());
    if (media::MediaSession* s = media_.session(index)) {
      s->callHandle = call;
      if (SdpSession sdp; SipCallGetRemoteSdp(call, &sdp) == 0) {
        std::string addr = sdp.connection.address;
        for (const auto& md : sdp.media)
          if (!md.address.empty()) addr = md.address;
        if (!addr.empty()) s->mediaAddress = addr;
      }
    }
  }
  session->callConnected(static_cast<int>(call));
  checkDecoder(index, call);
  if (stackMedia_.mappingsKnown(index))
    worker_.post([this, index, c = static_cast<int>(call)] { refreshMediaMappings(index, c); }, kMappingRefreshMs);
  sink_.sessionConnected(index, static_cast<int>(call));
  sink_.lampsChanged();
  if (throughNat) {
    // Through NATs (the camera's NAT flag) the login would meet the camera's NAT before the
    // camera's own datagrams opened it: it goes once the camera's media arrives (at the latest
    // kLoginWaitMs later), whether or not our own side learnt a mapping.
    // The steady clock, not the reconnect clock (tests may hold that one still).
    const int64_t deadline = steadyMs() + kLoginWaitMs;
    session->loginSent(static_cast<int>(call));
    worker_.post([this, index, c = static_cast<int>(call), text = password + "#", deadline] {
      loginWhenHeard(index, c, text, deadline);
    });
    return;
  }
  session->loginSent(static_cast<int>(call));
  const int c = static_cast<int>(call);
  worker_.post([this, c, text = password + "#"] { dtmfStep(c, text, 0, true); }, kDtmfGapMs);
}

void Endpoint::checkLogin(int index, int call) {
  if (stopping_) return;
  const auto session = sessions_.at(index);
  if (!session || !session->loginUnconfirmed(call)) return;
  // The first answer to any command of the call settles it (a view's command may be first).
  session->sendCommand(kQueryInfo, Purpose::LoginCheck);
}

void Endpoint::loginWhenHeard(int index, int call, std::string text, int64_t deadline) {
  if (stopping_) return;
  const auto session = sessions_.at(index);
  if (!session || session->call() != call) return;
  bool heard = false;
  {
    std::lock_guard<std::recursive_mutex> m(media_.tableLock());
    // The digits go on the audio socket: only the camera's sound on that socket has opened its
    // NAT for them (its video may come first). A call without sound waits for the video.
    if (media::MediaSession* s = media_.session(index))
      heard = (s->state & media::kStateAudioHeard) != 0 ||
              (s->remoteAudioPort == 0 && (s->state & media::kStateVideoReceiving) != 0);
  }
  if (heard || steadyMs() >= deadline) {
    if (!heard)
      orv::logPrintf(kMod, ORVLOG_WARNING,
             "camera %d: no media through the NATs yet; logging in all the same (the view closes if none comes)\n",
             index + 1);
    dtmfStep(call, text, 0, true);
    // The user hears it now, not only when the silence watchdog closes the view.
    if (!heard) session->noMediaThroughNats(call, kLoginWaitMs);
    return;
  }
  worker_.post([this, index, call, text = std::move(text), deadline] { loginWhenHeard(index, call, text, deadline); },
               kLoginPollMs);
}

void Endpoint::callEnded(SipHandle call, int code) {
  releaseClosingTunnel(call);
  const int index = indexOfCall(call);
  if (index < 0) return;
  talk_.stopFor(index);
  const auto session = sessions_.at(index);
  if (!session || session->call() != static_cast<int>(call)) return;
  // The stack ended it: the session has nothing to hang up when it lets the call go.
  session->callGone(static_cast<int>(call));
  readReconnectOption();
  // Not the session's call any more (the user ended it meanwhile): nothing more to do.
  if (!session->callEnded(static_cast<int>(call), code == 0 ? EndCause::Camera : EndCause::Refused, now(), code))
    return;
  scheduleReconnect(index);
  table_.stop(index);  // its media sockets close
  // Ended by the camera: the call's tunnel reference goes with it.
  session->releaseCallTunnel();
  sink_.sessionEnded(index, static_cast<int>(call), code);
  sink_.lampsChanged();
}

void Endpoint::onMessage(SipHandle call, SipTextInfo& info) {
  // A camera's text counts when it comes in the call of a loaded camera: the stack matched it
  // to that dialog by its Call-ID and both tags, which only the camera and we know. A camera
  // with no call up sends its texts (motion events) outside any dialog from its SIP port, with
  // its phone number as the From user: such a text counts only for a loaded camera that has no
  // call, and only when the datagram came from that camera's address and SIP port and names its
  // phone number. A text outside the dialog of a camera that has a call is a forgery (the camera
  // would have sent it in the call). Anything else is answered and dropped.
  info.responseCode = 200;
  int index = indexOfCall(call);
  if (index < 0) index = outOfDialogSender(call);
  const auto session = sessions_.at(index);
  if (index < 0 || !session) {
    ++textsIgnored_;
    orv::logPrintf(kMod, ORVLOG_DEBUG, "MESSAGE on call %ld from no loaded camera ignored\n", static_cast<long>(call));
    return;
  }
  // The session reads the text once and tells its observers (the views) what it was.
  session->textReceived(info.body);
}

int Endpoint::outOfDialogSender(SipHandle call) {
  std::string ip, user;
  uint16_t port = 0;
  if (SipCallGetSender(call, &ip, &port) != 0 || SipCallGetRemoteUser(call, &user) != 0 || ip.empty() ||
      user.empty())
    return -1;
  // The sessions hold their cameras' addresses: no table lock on the SIP worker.
  for (int i = 0; i < client::CameraTable::kMaxCameras; ++i) {
    const auto session = sessions_.at(i);
    const std::optional<CameraAddress> camera = session ? session->camera() : std::nullopt;
    if (!camera || camera->host != ip || camera->phone != user || camera->port != port) continue;
    if (session->call() > 0) continue;  // its texts come in its call
    return i;
  }
  return -1;
}

// ---- HTTP tunnel ----

namespace {
int tunnelPushHook(uint32_t tunnel, uint16_t destPort, uint16_t localPort, const char* text, size_t len) {
  if (len > kTunnelMaxPayload) return -1;
  return tunnelPushSIP(tunnel, destPort, localPort, text, static_cast<int>(len));
}
bool tunnelAddressHook(uint32_t tunnel, std::string* ip) {
  std::string host = tunnelAddressText(tunnel);
  if (host.empty()) return false;
  if (ip) *ip = host;
  return true;
}
void tunnelRelayHook(uint32_t ip, uint16_t port) { SipProtocolSetTunnelRelay(ip, port); }
}  // namespace

void Endpoint::startTunnel() {
  SipTunnelHooks hooks;
  hooks.push = &tunnelPushHook;
  hooks.address = &tunnelAddressHook;
  SipTransSetTunnelHooks(hooks);
  tunnelSetRelayListener(&tunnelRelayHook);
  const int rc = tunnelStart(cfg_.localIp.c_str());
  if (rc != 0 && rc != -1) {
    orv::logPrintf(kMod, ORVLOG_DEBUG, "tunnel relay not started (%d)\n", rc);
    return;
  }
  if (rc == -1) {
    // Started by someone else: tell the stack where its relay is.
    uint32_t ip = 0;
    uint16_t port = 0;
    if (tunnelRelayAddress(&ip, &port)) SipProtocolSetTunnelRelay(ip, port);
  }
  tunnelSetSipPort(cfg_.localPort);  // the only port the cameras' SIP frames are relayed to
  tunnelStarted_ = rc == 0;  // the tunnel service runs its own receive thread
}

void Endpoint::stopTunnel() {
  if (tunnelStarted_) {
    tunnelStop();
    tunnelStarted_ = false;
  }
  SipTransSetTunnelHooks(SipTunnelHooks{});
}

uint32_t Endpoint::tunnelOfCall(uintptr_t call) {
  int index = indexOfCall(static_cast<SipHandle>(call));
  // Asked while the INVITE is built. Not registered from here: the stack asks this for every
  // request it sends, a REGISTER too, and only a call with an offer is the one being placed.
  if (index < 0) index = placingIndex_;
  if (index < 0) return 0;
  auto session = sessions_.at(index);
  return session ? session->callTunnel() : 0;
}

void Endpoint::forgetGroupTunnels() {
  for (int i = 0; i < SessionList::kSlots; ++i)
    if (auto session = sessions_.at(i)) session->takeGroupTunnel();
}

void Endpoint::releaseClosingTunnel(SipHandle call) { sessions_.releaseClosingTunnel(static_cast<int>(call)); }

void Endpoint::releaseTunnel(uint32_t tunnel) { tunnelRelease(tunnel); }

void Endpoint::hangUp(int call) {
  if (inst_ == 0 || call <= 0) return;
  SipCallHangup(inst_, static_cast<SipHandle>(call));
  ++callsHungUp_;
}

void Endpoint::tunnelFailed(uintptr_t call) {
  const int index = indexOfCall(static_cast<SipHandle>(call));
  if (index < 0 || stopping_) return;
  worker_.post([this, index] { endCall(index); });
}

}  // namespace orv::camera
