// Stack instances: the instance API, name lookups, the worker's dispatch of instance messages,
// instance start, task and destruction, and the receive entry of the transports. The records
// and their registries are the core's (core/stack_state.h).
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstring>

#include "call/sipcall.h"
#include "misc/clock/sipclock.h"
#include "core/stack_state.h"
#include "main/sipworker.h"
#include "platform/log.h"

namespace {
// Carries a SIP instance from construction through configuration, start and receiving to its
// winding down. Functions on the application side either set fields directly or post a queue
// message, which SipWorkerDispatch turns into work on the worker. A start has two halves:
// SipInstanceStart creates the UDP transport and parks it in preboundUdp, then
// SipInstanceStartWorker adopts it and puts the instance on g_sip.instances. From then on
// SipInstTask drains the sockets, runs the calls and steps a stopping instance through states 2 to
// 5. Received bytes arrive in onTransportData, which cuts them into messages for SipInstRxPkt.
constexpr int kMod = ORVLOG_MOD_API;


// Instance setters work only before the start.
SipInstance* unstarted(SipHandle h) {
  SipInstance* inst = SipFindInstance(h);
  // An unknown handle and a started instance both give null, so callers report one error for the
  // two cases.
  return (inst && inst->state == 0) ? inst : nullptr;
}
}  // namespace


namespace {
// One name lookup handed to its own thread; whichever of the waiter and the thread finishes last
// frees it, so a waiter that gave up leaves nothing behind for the late thread to touch.
struct NameLookup {
  // Guards finished, rc and address; the thread fills all three under it before it signals done.
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  int rc = -1;
  std::string address;
};
}  // namespace

// Tries SipResolveHost on the calling thread first and starts a thread only when that fails. The
// caller then blocks for at most about timeoutMs, and the return code tells a timeout from a name
// that was not found.
int SipLookupName(const char* host, int family, std::string* out, int timeoutMs) {
  if (!host || !*host || !out) return SIP_ERR_BAD_ARG;
  if (SipResolveHost(host, family, out) == 0) return SIP_OK;
  auto lookup = std::make_shared<NameLookup>();
  // The thread may outlive this call, so it captures its own copy of the name instead of the
  // caller's pointer.
  const std::string name = host;
  try {
    std::thread([lookup, name, family] {
      // The lookup runs without the mutex, which is taken only to publish the result. A waiter
      // must get the mutex back before wait_for can return, so holding it during the lookup would
      // defeat the timeout.
      std::string text;
      const int rc = SipAddressOf(name, family, false, &text) ? 0 : -1;
      std::lock_guard<std::mutex> g(lookup->mu);
      lookup->rc = rc;
      lookup->address = std::move(text);
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return SIP_ERR_CREATE;
  }
  std::unique_lock<std::mutex> g(lookup->mu);
  // The predicate covers a thread that finished before the wait began, as well as spurious
  // wake-ups. A negative timeout is taken as 0, which only checks whether the answer is already
  // there.
  if (!lookup->done.wait_for(g, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                             [&] { return lookup->finished; })) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SipLookupName() - no answer for %s within %d ms\n", host, timeoutMs);
    return SIP_ERR_NAME_TIMEOUT;
  }
  if (lookup->rc != 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SipLookupName() - %s not found\n", host);
    return SIP_ERR_NAME_UNKNOWN;
  }
  *out = lookup->address;
  return SIP_OK;
}

// Folds every lookup failure, timeout included, into -1, and bounds the wait with
// kSipNameLookupMs.
int GetHostAddr(int family, std::string* out, const char* host) {
  if (!host || !out || SipLookupName(host, family, out, kSipNameLookupMs) != 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "GetHostAddr() - can't gethostbyname(%s)\n", host ? host : "");
    return -1;
  }
  return 0;
}

int GetLocalHost(std::string* out) {
  // The zeroed buffer and the size less one leave a terminating zero even when the host name fills
  // the space.
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "GetLocalHost() - error gethostname()");
    return -1;
  }
  if (GetHostAddr(2, out, name) != 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "GetLocalHost() - error in GetHostAddr");
    return -1;
  }
  return 0;
}

// ---- instance API ----

int SipInstConstruct(SipHandle* out, void* userData, SipCallbackFn callback) {
  if (!out) return -7;
  auto inst = std::make_unique<SipInstance>();
  inst->userData = userData;
  inst->callback = callback;
  orv::logPrintf(kMod, ORVLOG_INFO, "SipInstConstruct()\n");
  *out = SipInstRegister(std::move(inst));
  return 0;
}

int SipInstanceSetNATFlag(SipHandle h, int media, int ice) {
  SipInstance* inst = SipFindInstance(h);
  if (!inst) return -11;
  orv::logPrintf(kMod, ORVLOG_INFO, "SipInstanceSetNATFlag() - media:%d, ICE:%d\n", media, ice);
  inst->natMediaFlag = media;
  inst->iceFlag = ice;
  return 0;
}

int SipInstanceSetLocalIP(SipHandle h, const char* host, int family) {
  SipInstance* inst = unstarted(h);
  if (!inst) return -11;
  if (!host || !*host) {
    orv::logPrintf(kMod, ORVLOG_WARNING,
           "SipInstanceSetLocalIP() - no local IP provided, stack will search for local IP\n");
    return -11;
  }
  orv::logPrintf(kMod, ORVLOG_INFO, "SipInstanceSetLocalIP() - %s\n", host);
  // Family 23 is the IPv6 case here: the text is stored as given, with no lookup. Every other
  // value takes the IPv4 path below.
  if (family == 23) {
    inst->localIp6 = host;
    return 0;
  }
  inst->localHost = host;
  std::string ip;
  // A failed lookup still returns 0. If localIp is empty at the start, lookUpLocalIp tries
  // localHost again.
  if (GetHostAddr(2, &ip, host) == 0) inst->localIp = ip;
  return 0;
}

int SipInstanceSetLocalPort(SipHandle h, uint16_t port) {
  SipInstance* inst = unstarted(h);
  if (!inst) return -11;
  orv::logPrintf(kMod, ORVLOG_INFO, "SipInstanceSetLocalPort() - Local Port #:%d\n", port);
  inst->localPort = port;
  return 0;
}

int SipInstanceSetRemotePort(SipHandle h, uint16_t port) {
  SipInstance* inst = unstarted(h);
  if (!inst) return -11;
  orv::logPrintf(kMod, ORVLOG_INFO, "SipInstanceSetRemotePort() - Remote Port:%d\n", port);
  inst->remotePort = port;
  return 0;
}

int SipInstanceSetRemoteIP(SipHandle h, const char* host) {
  SipInstance* inst = unstarted(h);
  if (!inst) return -11;
  if (!host || !*host) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "SipInstanceSetRemoteIP() - parameters must be valid\n");
    return -7;
  }
  orv::logPrintf(kMod, ORVLOG_INFO, "SipInstanceSetRemoteIP() - %s\n", host);
  inst->remoteHost = host;
  std::string ip;
  // When the host does not resolve, its own text is kept as the address.
  inst->remoteIp = SipResolveHost(host, 2, &ip) == 0 ? ip : std::string(host);
  return 0;
}

int SipInstanceSetTransProt(SipHandle h, int prot) {
  SipInstance* inst = SipFindInstance(h);
  if (!inst) return -11;
  if (prot != 0 && prot != 1) return -7;
  if (inst->state != 0) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "SipInstanceSetTransProt - Instance already started\n");
    return -11;
  }
  orv::logPrintf(kMod, ORVLOG_INFO, "SipInstanceSetTransProt - inst uses %s as default\n",
         prot ? "TCP" : "UDP");
  inst->useTcp = prot;
  return 0;
}

int SipInstanceSetDomainName(SipHandle h, const char* name) {
  SipInstance* inst = unstarted(h);
  if (!inst) return -11;
  orv::logPrintf(kMod, ORVLOG_INFO, "SipInstanceSetDomainName() - %s\n", name ? name : "");
  inst->domainName = name ? name : "";
  return 0;
}

int SipInstanceSetProxyHostName(SipHandle h, const char* name) {
  SipInstance* inst = unstarted(h);
  if (!inst) return -11;
  orv::logPrintf(kMod, ORVLOG_INFO, "SipInstanceSetProxyHostName() - %s\n", name ? name : "");
  inst->proxyHostName = name ? name : "";
  return 0;
}

int SipInstanceSetUserName(SipHandle h, const char* user) {
  SipInstance* inst = SipFindInstance(h);
  if (!inst) return -11;
  inst->userName = user ? user : "";
  return 0;
}

int SipInstanceSetDisplayName(SipHandle h, const char* display) {
  SipInstance* inst = SipFindInstance(h);
  if (!inst) return -11;
  inst->displayName = display ? display : "";
  return 0;
}

int SipInstanceSetAuthentication(SipHandle h, const char* user, const char* password) {
  SipInstance* inst = unstarted(h);
  if (!inst) return -11;
  // Both parts must be non-empty; a refused call leaves credentials set earlier as they were.
  if (!user || !*user || !password || !*password) return -7;
  inst->authUser = user;
  inst->authPassword = password;
  // The password itself is never logged.
  orv::logPrintf(kMod, ORVLOG_INFO, "SipInstanceSetAuthentication() - user %s\n", user);
  return 0;
}

int SipInstanceSetRelay(SipHandle h, uint32_t addr, uint32_t port) {
  SipInstance* inst = SipFindInstance(h);
  if (!inst) return -11;
  inst->relayAddr = addr;
  inst->relayPort = port;
  return 0;
}

// Adds a package or updates the one of the same name: the enabled flag is overwritten, while type
// pairs accumulate. Two calls for one new package, each with an event type, leave one entry with
// two pairs.
int SipInstanceAddEventPackage(SipHandle h, const char* package, int enabled,
                               const char* eventType, const char* acceptType) {
  SipInstance* inst = unstarted(h);
  if (!inst || !package || !*package) return -11;
  auto it = std::find_if(inst->packages.begin(), inst->packages.end(),
                         [&](const SipEventPackage& p) { return p.name == package; });
  if (it == inst->packages.end()) {
    // The limit applies to new names only; with 16 packages listed, an existing one can still be
    // updated.
    if (inst->packages.size() >= 16) return -18;
    inst->packages.push_back({package, enabled != 0, {}});
    // push_back may have moved the elements, so the iterator is taken afresh from the end.
    it = inst->packages.end() - 1;
  }
  it->enabled = enabled != 0;
  if (eventType || acceptType)
    it->types.emplace_back(eventType ? eventType : "", acceptType ? acceptType : "");
  return 0;
}

namespace {
// Local address of an instance from its host (or the machine's name); worker or, before the
// start, the application thread.
void lookUpLocalIp(SipInstance* inst) {
  // Makes a second call harmless: the worker's lookup does nothing when the application thread
  // already found the address.
  if (!inst->localIp.empty()) return;
  std::string ip;
  int rc = inst->localHost.empty() ? GetLocalHost(&ip) : GetHostAddr(2, &ip, inst->localHost.c_str());
  if (rc == 0) inst->localIp = ip;
  orv::logPrintf(kMod, ORVLOG_INFO, "SipInstanceStart() - look up local IP: %s %s\n", inst->localHost.c_str(),
         inst->localIp.c_str());
}

// Tells whether a listed instance has the same port together with the same IPv4 address or, with
// family 23 configured, the same non-empty IPv6 address. Ports 5060 and 5062 do not clash even on
// one address. Two empty IPv4 addresses compare equal, so instances on one port clash when neither
// address is known.
bool addressTakenByOurs(const SipInstance* inst) {
  // This runs on the application thread while the worker may be changing the list.
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  for (const SipInstance* other : g_sip.instances) {
    if (other == inst || other->localPort != inst->localPort) continue;
    if (other->localIp == inst->localIp ||
        (g_sip.config.family == 23 && !inst->localIp6.empty() && other->localIp6 == inst->localIp6))
      return true;
  }
  return false;
}
}  // namespace

// Creates the UDP transport on the caller's thread, so that a port in use is reported at once; the
// worker's half has no way to return it. A result of 0 means that the start is queued, not that it
// has happened: the state stays 0 until the worker handles the message.
int SipInstanceStart(SipHandle h) {
  SipInstance* inst = SipFindInstance(h);
  if (!inst) return -11;
  if (inst->state != 0 || inst->preboundUdp) return -11;  // started, or its start is queued
  lookUpLocalIp(inst);
  if (addressTakenByOurs(inst)) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SipInstanceStart() - New instance must use different IP:port\n");
    return -7;
  }
  std::unique_ptr<Transport> udp;
  const int trc = TransportCreate(&udp, TRANS_UDP, inst, inst->localIp.c_str(), inst->localPort, 2);
  if (trc == kTransAddrInUse) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SipInstanceStart() - UDP port %d is in use\n", inst->localPort);
    return SIP_ERR_PORT_IN_USE;
  }
  if (trc == 0) inst->preboundUdp = std::move(udp);  // else the worker logs the failed transport
  const int rc = SipPost(SIP_QMSG_INST_START, h, 0, nullptr);
  // A filled preboundUdp also marks a queued start, so clearing it drops the transport and lets a
  // later attempt past the check at the top.
  if (rc != 0) inst->preboundUdp.reset();
  return rc;
}

int SipInstanceSetRegister(SipHandle h, const char* registrar, uint16_t port, long expires) {
  if (!SipFindInstance(h)) return -11;
  // An expiry of 4 is refused and 5 passes. Zero is refused too, so ending a registration goes
  // through SipInstanceSetUnregister.
  if (expires < 5) {
    orv::logPrintf(kMod, ORVLOG_WARNING, "SipInstanceSetRegister() - at least %d seconds\n", 5);
    return -7;
  }
  // The address only proves that the name resolves now; the message carries the registrar as it
  // was given, not this result.
  std::string ip;
  if (!registrar || SipResolveHost(registrar, 2, &ip) != 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SipInstanceSetRegister() - IP %s error\n", registrar ? registrar : "");
    return -7;
  }
  orv::logPrintf(kMod, ORVLOG_INFO, "SipInstanceSetRegister %s:%d expire %ld\n", registrar, port, expires);
  // A raw pointer, because it travels inside the queue message; SipWorkerDispatch puts it back
  // into a unique_ptr.
  auto* p = new SipCmdPayload;
  p->host = registrar;
  p->port = port;
  p->expires = expires;
  int rc = SipPost(SIP_QMSG_INST_REGISTER, h, 0, p);
  if (rc != 0) orv::logPrintf(kMod, ORVLOG_ERR, "SipInstanceSetRegister() - mq_send err %ld\n", long(rc));
  return rc;
}

int SipInstanceSetUnregister(SipHandle h) {
  if (!SipFindInstance(h)) return -11;
  return SipPost(SIP_QMSG_INST_UNREGISTER, h, 0, nullptr);
}

int SipInstanceReregister(SipHandle h) {
  if (!SipFindInstance(h)) return -11;
  return SipPost(SIP_QMSG_INST_REREGISTER, h, 0, nullptr);
}

// Returns once the message is queued. The worker then sets state 2, and SipInstTask does the
// winding down.
int SipInstanceStop(SipHandle h) {
  if (!SipFindInstance(h)) return -11;
  return SipPost(SIP_QMSG_INST_STOP, h, 0, nullptr);
}

int SipInstanceSendUdp(SipHandle h, const void* data, size_t len, const char* host, uint16_t port) {
  if (!SipFindInstance(h) || !data || !host) return -11;
  auto* p = new SipCmdPayload;
  // The string serves as a byte buffer with an explicit length, so zero bytes in the data survive.
  p->text.assign(static_cast<const char*>(data), len);
  p->host = host;
  p->port = port;
  return SipPost(SIP_QMSG_INST_SEND_UDP, h, 0, p);
}

int SipInstanceIsRegistered(SipHandle h) {
  SipInstance* inst = SipFindInstance(h);
  // This error is non-zero as well, so a caller has to tell it apart from a registered result.
  if (!inst) return -11;
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  return inst->registered;
}

// ---- worker side ----

void SipInstDestruct(SipInstance* inst) {
  if (!inst) return;
  // Calls go before the transports because their transactions hold raw transport pointers.
  for (SipCall* c : inst->calls) SipCallDestruct(c);
  inst->calls.clear();
  inst->callsById.clear();
  inst->currentCall = nullptr;
  inst->transports.clear();
  orv::logPrintf(kMod, ORVLOG_INFO, "SipInstDestruct()\n");
  // Last, since every step above still uses the record. The instance is not taken off
  // g_sip.instances here: runTimers erases it before the call, and the destroy-all command clears
  // the list afterwards.
  SipInstForget(inst);
}

// The worker's half of the start, run while runPass holds g_sip.lock, which is why the instance
// list is walked without locking here.
int SipInstanceStartWorker(SipInstance* inst) {
  // Taken out first, so that each early return below drops the transport and preboundUdp no longer
  // marks a queued start.
  std::unique_ptr<Transport> prebound = std::move(inst->preboundUdp);
  if (inst->state != 0) return -11;
  lookUpLocalIp(inst);
  if (inst->remoteIp.empty() && !inst->remoteHost.empty()) {
    std::string ip;
    if (GetHostAddr(2, &ip, inst->remoteHost.c_str()) == 0) inst->remoteIp = ip;
    orv::logPrintf(kMod, ORVLOG_INFO, "SipInstanceStart() - look up Remote IP: %s %s\n",
           inst->remoteHost.c_str(), inst->remoteIp.c_str());
  }
  inst->state = 1;
  // Repeats the check of SipInstanceStart, since another instance may have joined the list while
  // this message was queued.
  for (SipInstance* other : g_sip.instances) {
    if (other == inst || other->localPort != inst->localPort) continue;
    if (other->localIp == inst->localIp ||
        (g_sip.config.family == 23 && !inst->localIp6.empty() && other->localIp6 == inst->localIp6)) {
      orv::logPrintf(kMod, ORVLOG_ERR, "SipInstanceStart() - New instance must use different IP:port\n");
      // Back to 0, so that the setters and a new start are accepted again.
      inst->state = 0;
      return -7;
    }
  }
  std::unique_ptr<Transport> t;
  // A transport that cannot be created is only logged, here and below; the start goes on with the
  // others.
  if (TransportCreate(&t, TRANS_LISTENER, inst, inst->localIp.c_str(), inst->localPort, 2) != 0)
    orv::logPrintf(kMod, ORVLOG_ERR, "TransportCreate() Fail -- TCP IPv4\n");
  else
    inst->transports.push_back(std::move(t));
  if (prebound) {
    t = std::move(prebound);
    // The plain pointer is taken before the move empties t; the transports list owns the object,
    // and udpTransport merely refers to it.
    inst->udpTransport = t.get();
    inst->transports.push_back(std::move(t));
  } else if (TransportCreate(&t, TRANS_UDP, inst, inst->localIp.c_str(), inst->localPort, 2) != 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "TransportCreate() Fail -- UDP IPv4\n");
  } else {
    inst->udpTransport = t.get();
    inst->transports.push_back(std::move(t));
  }
  if (!inst->localIp6.empty()) {
    if (TransportCreate(&t, TRANS_UDP, inst, inst->localIp6.c_str(), inst->localPort, 23) != 0) {
      orv::logPrintf(kMod, ORVLOG_ERR, "TransportCreate() Fail -- UDP IPv6\n");
    } else {
      inst->udp6Transport = t.get();
      inst->transports.push_back(std::move(t));
    }
  }
  // From here the worker polls the sockets and the dispatch treats the instance as known. This is
  // reached even if some or all transports failed.
  g_sip.instances.push_back(inst);
  return 0;
}

// Clears each raw pointer to the transport before its owner lets go of it: those in the calls'
// current, pending and sent transactions, then the instance's UDP shortcuts. A transaction field
// that is added later and keeps a transport pointer must be cleared here too.
void SipInstRemoveTransport(SipInstance* inst, Transport* t) {
  for (SipCall* c : inst->calls) {
    if (c->reqTrans.transport == t) c->reqTrans.transport = nullptr;
    if (c->rxTrans.transport == t) c->rxTrans.transport = nullptr;
    if (c->inviteTrans.transport == t) c->inviteTrans.transport = nullptr;
    for (auto& p : c->pendingRequests)
      if (p.trans.transport == t) p.trans.transport = nullptr;
    for (auto& r : c->sentResponses)
      if (r.trans.transport == t) r.trans.transport = nullptr;
  }
  if (inst->udpTransport == t) inst->udpTransport = nullptr;
  if (inst->udp6Transport == t) inst->udp6Transport = nullptr;
  auto it = std::find_if(inst->transports.begin(), inst->transports.end(),
                         [&](const std::unique_ptr<Transport>& p) { return p.get() == t; });
  // Erasing the unique_ptr destroys the transport, so t must not be used after this.
  if (it != inst->transports.end()) inst->transports.erase(it);
}

void SipInstance::onNewConnection(std::unique_ptr<Transport> t) {
  transports.push_back(std::move(t));
}

// Returns how many bytes are used up. If 1000 bytes hold a whole message of 600 and the first 400
// of another, TCP gets 600 back and the tail has to be offered again with more data. UDP gets
// 1000, as a datagram has no continuation.
size_t SipInstance::onTransportData(Transport& t, const TransInfo& from, const char* data,
                                    size_t len) {
  auto* bytes = reinterpret_cast<const uint8_t*>(data);
  if (len > 0 && (bytes[0] == 0 || bytes[0] == 1)) {
    // Not SIP (STUN messages start so): the application's raw handler takes it whole.
    if (g_sip.rawHandler) {
      // Starts at zero, so a source that is not IPv4 text reaches the handler as address 0. The
      // handler gets the address in host byte order.
      in_addr a{};
      inet_pton(AF_INET, from.destIp.c_str(), &a);
      g_sip.rawHandler(userData, bytes, len, ntohl(a.s_addr), from.destPort);
    }
    return len;
  }
  size_t total = 0;
  while (total < len) {
    // Skip the empty lines that separate messages on a stream (keep-alives).
    while (total < len && (data[total] == '\r' || data[total] == '\n')) ++total;
    // Blank lines at the end count as used, so a lone keep-alive leaves nothing behind.
    if (total >= len) break;
    SipMessage msg;
    size_t used = 0;
    int rc = SipParsePacket(data + total, len - total, msg, used);
    if (rc == SIP_PARSE_OK || rc == SIP_PARSE_OK_OTHER_BODY) {
      // One buffer may hold several messages; the next turn starts right after this one.
      total += used;
      SipInstRxPkt(this, from, msg);
      continue;
    }
    if (rc == SIP_PARSE_HEADERS_INCOMPLETE || rc == SIP_PARSE_SDP_INCOMPLETE ||
        rc == SIP_PARSE_SDP_SHORT) {
      if (t.kind == TRANS_TCP) return total;  // wait for the rest
      return len;                             // UDP: an incomplete message is dropped
    }
    // Only data that is unreadable from its very first byte goes to the raw handler. After a good
    // message or a skipped blank line, total is above 0 and the rules below apply.
    if (rc == SIP_PARSE_BAD_START_LINE && total == 0 && g_sip.rawHandler) {
      in_addr a{};
      inet_pton(AF_INET, from.destIp.c_str(), &a);
      g_sip.rawHandler(userData, bytes, len, ntohl(a.s_addr), from.destPort);
      return len;
    }
    if (t.kind != TRANS_TCP) return len;  // a bad datagram is dropped whole
    // On a stream, parsing resumes further on. At least one byte is skipped, or a parser that used
    // none would keep this loop on the same spot for ever.
    total += used > 0 ? used : 1;
  }
  return total;
}

void SipInstDrainTransports(SipInstance* inst, const std::function<bool(int)>& ready) {
  // An index stays valid if onNewConnection appends to the list meanwhile. Removing an entry moves
  // the next one into slot i, so i advances only when the transport is kept.
  for (size_t i = 0; i < inst->transports.size();) {
    Transport* t = inst->transports[i].get();
    if ((!ready || ready(t->sock)) && TransportDrain(*t, kSipDrainBudget)) {
      SipInstRemoveTransport(inst, t);
    } else {
      ++i;
    }
  }
}

// One step of an instance's work. It returns 1 only when state 5 is reached, which tells runTimers
// to take the instance off the list and destruct it.
int SipInstTask(SipInstance* inst) {
  SipInstDrainTransports(inst, nullptr);
  bool stopping = inst->state >= 2;
  for (size_t i = 0; i < inst->calls.size();) {
    SipCall* c = inst->calls[i];
    // A true result means that the call is finished. It leaves the list, and currentCall is
    // cleared, before it is destructed, so neither is left pointing at it.
    if (SipCallTask(c, stopping)) {
      inst->calls.erase(inst->calls.begin() + static_cast<long>(i));
      if (inst->currentCall == c) inst->currentCall = nullptr;
      SipCallDestruct(c);
    } else {
      ++i;
    }
  }
  // Winding down moves at most one state per step. With no calls left it takes three: 2 to 3, 3 to
  // 4, then 4 to 5 with a return of 1. With calls, state 3 holds until the loop above has emptied
  // the list.
  switch (inst->state) {
    case 2: {
      orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_INFO, "SipInstTask()-- Terminating: existing calls %ld\n",
             static_cast<long>(inst->calls.size()));
      for (SipCall* c : inst->calls)
        if (c != inst->currentCall) SipCallDestroy(c);
      // The current call is ended after all the others.
      if (inst->currentCall) SipCallDestroy(inst->currentCall);
      inst->state = 3;
      break;
    }
    case 3:
      if (inst->calls.empty()) {
        orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_INFO,
               "SipInstTask()-- Terminating: existing connection %ld\n",
               static_cast<long>(inst->transports.size()));
        // The transports outlive the last call, because calls refer to them by plain pointer; the
        // instance's own two pointers are cleared along with them.
        inst->transports.clear();
        inst->udpTransport = inst->udp6Transport = nullptr;
        inst->state = 4;
      }
      break;
    case 4:
      if (inst->transports.empty()) {
        inst->state = 5;
        return 1;
      }
      break;
    default:
      break;
  }
  if (inst->state >= 2) SipTimerDueSoon();  // winding down: look again at the next step
  return 0;
}

void SipWorkerDispatch(const SipQueueMessage& m) {
  // Owns the payload from here, so each return below frees it without further code.
  std::unique_ptr<SipCmdPayload> payload(SipWorkerPayload(m));
  SipInstance* inst = SipFindInstance(m.word[1]);
  // The handle may name an instance that was constructed but never started. Such a one is found
  // but not known, and only the start command accepts it; the other instance commands drop it
  // silently.
  bool known = inst && std::find(g_sip.instances.begin(), g_sip.instances.end(), inst) !=
                           g_sip.instances.end();
  switch (m.word[0]) {
    case SIP_QMSG_INST_START:
      orv::logPrintf(kMod, ORVLOG_DEBUG, "rcv SIP_QMSG_INST_START\n");
      if (inst) SipInstanceStartWorker(inst);
      return;
    case SIP_QMSG_INST_REGISTER:
      orv::logPrintf(kMod, ORVLOG_DEBUG, "rcv SIP_QMSG_INST_REGISTER\n");
      if (known && payload) SipMsgRegister(inst, payload->host, payload->port, payload->expires);
      return;
    case SIP_QMSG_INST_UNREGISTER:
      orv::logPrintf(kMod, ORVLOG_DEBUG, "rcv SIP_QMSG_INST_UNREGISTER\n");
      if (known) SipMsgUnregister(inst);
      return;
    case SIP_QMSG_INST_REREGISTER:
      if (known) SipMsgReregister(inst);
      return;
    case SIP_QMSG_INST_STOP:
      if (known) inst->state = 2;
      return;
    case SIP_QMSG_INST_DESTROY_ALL:
      for (SipInstance* i : g_sip.instances) {
        orv::logPrintf(kMod, ORVLOG_INFO, "!! Instance is destroyed\n");
        SipInstDestruct(i);
      }
      g_sip.instances.clear();
      return;
    case SIP_QMSG_INST_FORWARD:
      orv::logPrintf(kMod, ORVLOG_DEBUG, "rcv SIP_QMSG_INST_FORWARD\n");
      if (known && payload) inst->forwardTarget = payload->text;
      return;
    case SIP_QMSG_INST_SEND_UDP: {
      // Without an IPv4 UDP transport the data is dropped, and the sender is not told.
      if (!known || !payload || !inst->udpTransport) return;
      std::string ip;
      sockaddr_storage sa{};
      socklen_t salen = 0;
      if (TransResolve(payload->host, payload->port, 2, SOCK_DGRAM, &sa, &salen, &ip) != 0) {
        orv::logPrintf(kMod, ORVLOG_ERR, "Cannot resolve IP address in SipProcess()\n");
        return;
      }
      ::sendto(inst->udpTransport->sock, payload->text.data(), payload->text.size(), 0,
               reinterpret_cast<sockaddr*>(&sa), salen);
      orv::logPrintf(kMod, ORVLOG_DEBUG, "Inst SendUDP %ld bytes %s\n",
             static_cast<long>(payload->text.size()), ip.c_str());
      return;
    }
    default:
      orv::logPrintf(kMod, ORVLOG_DEBUG, "SipProcess() - mq_received: %d.\n", static_cast<int>(m.word[0]));
      break;
  }
  // Messages that are not for an instance end up here. The handler only borrows the payload,
  // except when it returns 1: the re-posted message then refers to it, and releasing it keeps it
  // from being freed twice. Results -9 and -11 are not logged.
  int rc = SipProcessMsgs(m, payload.get());
  if (rc == 1) {
    payload.release();  // re-posted with its payload
  } else if (rc < 0 && rc != -9 && rc != -11) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SipProcessMsg() - processing error, %ld", static_cast<long>(rc));
  }
}

int SipCallGetState(SipHandle h) {
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  SipCall* c = SipFindCall(h);
  // An unknown handle gives -11 in place of a state.
  return c ? c->state : -11;
}
