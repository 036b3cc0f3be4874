// The stack's core records: the process-wide state, the handle registries, the worker's queue
// and wake-up, the instance callback and the numeric address helper.
#include "core/stack_state.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

#include "misc/clock/sipclock.h"
#include "platform/log.h"
#include "misc/queue/message.h"

// Owns the stack's instance and call records and carries commands to its worker. Two maps under
// one mutex hold the records by handle, while raw pointers to them go to callers and into each
// instance's own lists. A call is constructed first, then added to its instance, indexed once it
// has a Call-ID, and finally forgotten, which frees it. A command travels as a queue message with
// its payload's pointer split over two words, and a successful post then wakes the worker.
SipStackState g_sip;

namespace {
// Indexed by SipCallState, so the order must follow the enum; states 6, 14 and 15 yield an empty
// string.
const char* const kStateNames[] = {
    "SIP_IDLE",          "SIP_INCOMING",       "SIP_INVITING",       "SIP_CONNECTED",
    "SIP_DISCONNECTING", "SIP_REINVITING",     "",                   "SIP_REGISTER",
    "SIP_REGISTERING",   "SIP_REGISTERED",     "SIP_UNREGISTERING",  "SIP_FORWARD_QUERY",
    "SIP_FORWARD_ADD",   "SIP_FORWARD_REMOVE", "",                   "",
    "SIP_TRANSFERING",   "SIP_TRANSFERED",     "SIP_BEING_XFERED",   "SIP_SRV_REGISTERED",
    "SIP_SRV_FORWARDING", "SIP_TERMINATING"};

const char* const kSubsNames[] = {"SUBS_IDLE",        "SUBS_NOTIFYING",   "SUBS_SUBSCRIBING",
                                  "SUBS_RESUBSCRIBING", "SUBS_SUBSCRIBED", "SUBS_UNSUBSCRIBING",
                                  "SUBS_TERMINATING"};

// Guards both maps and both counters. It is not recursive, so code holding it must not call the
// SipFind functions.
std::mutex g_regMutex;
std::map<SipHandle, std::unique_ptr<SipInstance>> g_instances;
std::map<SipHandle, std::unique_ptr<SipCall>> g_calls;
SipHandle g_nextHandle = 1;
// Counted apart from the other handles, so a subscription may carry the same number as a call or
// instance.
SipHandle g_nextSubs = 1;

// The caller must hold g_regMutex. Instances and calls share this counter, which skips 0 when it
// wraps, leaving 0 free to mean "no record".
SipHandle newHandle() {
  SipHandle h = g_nextHandle++;
  if (g_nextHandle == 0) g_nextHandle = 1;
  return h;
}
}  // namespace

const char* SipCallStateName(int state) {
  return (state >= 0 && state <= SIP_TERMINATING) ? kStateNames[state] : "";
}

const char* SipSubsStateName(int state) {
  return (state >= 0 && state <= SUBS_TERMINATING) ? kSubsNames[state] : "";
}

SipInstance* SipFindInstance(SipHandle h) {
  std::lock_guard<std::mutex> g(g_regMutex);
  auto it = g_instances.find(h);
  return it == g_instances.end() ? nullptr : it->second.get();
}

// The mutex covers only the lookup; the registry keeps ownership, and the pointer dangles once
// SipCallForget or SipInstForget frees the record.
SipCall* SipFindCall(SipHandle h) {
  std::lock_guard<std::mutex> g(g_regMutex);
  auto it = g_calls.find(h);
  return it == g_calls.end() ? nullptr : it->second.get();
}

SipHandle SipNewSubscriptionHandle() {
  std::lock_guard<std::mutex> g(g_regMutex);
  SipHandle h = g_nextSubs++;
  if (g_nextSubs == 0) g_nextSubs = 1;
  return h;
}

// The registry owns the new record from here on, but the instance does not list it until
// SipInstAddCall.
SipCall* SipCallConstruct(SipInstance* inst) {
  auto call = std::make_unique<SipCall>();
  SipCall* c = call.get();
  c->inst = inst;
  c->family = g_sip.config.family == 23 ? 23 : 2;
  c->stateTick = SipNowMs();
  {
    std::lock_guard<std::mutex> g(g_regMutex);
    c->handle = newHandle();
    g_calls[c->handle] = std::move(call);
  }
  orv::logPrintf(ORVLOG_MOD_CALL, ORVLOG_DEBUG, "SipCallConstruct() - call constructed\n");
  return c;
}

void SipInstAddCall(SipInstance* inst, SipCall* c) {
  inst->calls.push_back(c);
  SipInstIndexCall(c);
}

// While a call is indexed its callId must stay the same, because SipInstUnindexCall searches under
// the current value.
void SipInstIndexCall(SipCall* c) {
  if (!c || c->indexed || c->callId.empty() || !c->inst) return;
  c->inst->callsById.emplace(c->callId, c);
  c->indexed = true;
}

void SipInstUnindexCall(SipCall* c) {
  if (!c->indexed || !c->inst) return;
  auto range = c->inst->callsById.equal_range(c->callId);
  for (auto it = range.first; it != range.second; ++it) {
    // Several calls can share a Call-ID, so the pointer decides which entry goes.
    if (it->second == c) {
      c->inst->callsById.erase(it);
      break;
    }
  }
  c->indexed = false;
}

SipHandle SipInstRegister(std::unique_ptr<SipInstance> inst) {
  std::lock_guard<std::mutex> g(g_regMutex);
  inst->handle = newHandle();
  const SipHandle h = inst->handle;
  g_instances[h] = std::move(inst);
  return h;
}

void SipCallForget(SipCall* call) {
  if (!call) return;
  SipInstUnindexCall(call);
  // Declared outside the locked block so that the record is destroyed after the mutex is released.
  // The instance's calls vector is not touched here.
  std::unique_ptr<SipCall> owned;
  {
    std::lock_guard<std::mutex> g(g_regMutex);
    auto it = g_calls.find(call->handle);
    if (it != g_calls.end()) {
      owned = std::move(it->second);
      g_calls.erase(it);
    }
  }
}

void SipInstForget(SipInstance* inst) {
  if (!inst) return;
  std::unique_ptr<SipInstance> owned;
  // Declared after owned, hence destroyed before it: the calls go while their instance still
  // exists.
  std::vector<std::unique_ptr<SipCall>> orphans;
  {
    std::lock_guard<std::mutex> g(g_regMutex);
    // Call records the application constructed but never got placed.
    for (auto it = g_calls.begin(); it != g_calls.end();) {
      if (it->second->inst == inst) {
        orphans.push_back(std::move(it->second));
        it = g_calls.erase(it);
      } else {
        ++it;
      }
    }
    auto it = g_instances.find(inst->handle);
    if (it != g_instances.end()) {
      owned = std::move(it->second);
      g_instances.erase(it);
    }
  }
}

// The first address getaddrinfo gives for host, as text; numericOnly never asks a name server.
bool SipAddressOf(const std::string& host, int family, bool numericOnly, std::string* out) {
  addrinfo hints{};
  hints.ai_family = family == 23 ? AF_INET6 : AF_INET;
  if (numericOnly) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  // On failure *out keeps its old value.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  char buf[INET6_ADDRSTRLEN] = {0};
  if (res->ai_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf, sizeof buf);
  ::freeaddrinfo(res);
  *out = buf;
  return true;
}

int SipResolveHost(const std::string& host, int family, std::string* out) {
  if (host.empty()) return -1;
  return SipAddressOf(host, family, true, out) ? 0 : -1;
}

int SipInstCallback(SipInstance* inst, SipCall* call, int type, void* payload) {
  if (!inst || !inst->callback) return 0;
  // Handle 0 tells the application that the event concerns no particular call.
  return inst->callback(inst->handle, call ? call->handle : 0, inst->userData, type, payload);
}

void SipWakeWorker() {
  const int fd = g_sip.wakeFd.load();
  if (fd < 0) return;
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);  // a full counter still wakes the worker
}

SipCmdPayload* SipWorkerPayload(const SipQueueMessage& m) {
  // Rebuilds the pointer SipPost split: word[4] = 0x7F12 and word[3] = 0x34567890 give
  // 0x7F1234567890. The cast must precede the shift, since shifting a 32-bit value by 32 is
  // undefined.
  uint64_t p = (static_cast<uint64_t>(m.word[4]) << 32) | m.word[3];
  return reinterpret_cast<SipCmdPayload*>(static_cast<uintptr_t>(p));
}

int SipPost(uint32_t id, SipHandle inst, SipHandle call, SipCmdPayload* payload,
            unsigned priority) {
  SipQueueMessage m{};
  m.word[0] = id;
  m.word[1] = inst;
  m.word[2] = call;
  auto p = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(payload));
  m.word[3] = static_cast<uint32_t>(p);
  m.word[4] = static_cast<uint32_t>(p >> 32);
  if (g_sip.txQueue < 0) {
    delete payload;
    return -3;
  }
  // Only the pointer is queued, so after a successful send the payload belongs to the receiver and
  // must not be touched here.
  if (SipMqSend(g_sip.txQueue, reinterpret_cast<const char*>(&m), sizeof m, priority) != 0) {
    delete payload;
    return -6;
  }
  SipWakeWorker();
  return 0;
}

// The copied message still points to the same payload, so the handler must not delete it;
// appending keeps deferred commands in order.
void SipWorkerDefer(const SipQueueMessage& m) { g_sip.deferred.push_back(m); }

