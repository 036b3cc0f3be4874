// Process-wide stack state, protocol-level API and the worker thread SipProcess.
//
// Threads: API functions run on application threads and only touch the settings below before
// the start, and the queue. The worker thread owns everything else and holds g_sip.lock for the
// whole of each tick.
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "main/sipclock.h"
#include "main/sipstack_p.h"
#include "main/sipworker.h"
#include "misc/log/log.h"
#include "misc/queue/message.h"

SipStackState g_sip;

namespace {
constexpr int kMod = SIPLOG_MOD_API;
constexpr const char* kQueueName = "/mqSip";
constexpr long kQueueMsgs = 50;

void resetState() {
  g_sip.state = 0;
  g_sip.t1 = 500;
  g_sip.t2 = 4000;
  g_sip.maxForwards = 70;
  g_sip.ipTos = 4;
  g_sip.userAgent.clear();
  g_sip.rfc2833Payload = 101;
  g_sip.prackEnabled = 0;
  g_sip.rportEnabled = 0;
  g_sip.retransmitStep = 0;
  g_sip.inviteExpires = 0;
  g_sip.sessionExpires = 0;
  g_sip.config = SipProtocolConfig{};
  std::memcpy(g_sip.retrans, kSipDefaultRetransmissions, sizeof g_sip.retrans);
  g_sip.instances.clear();
  g_sip.rxQueue = g_sip.txQueue = -1;
  g_sip.rawHandler = nullptr;
  g_sip.interposer = nullptr;
  g_sip.manual = false;
}

int openQueues() {
  SipMqAttr attr{};
  attr.mq_maxmsg = kQueueMsgs;
  attr.mq_msgsize = sizeof(SipQueueMessage);
  int tx = SipMqOpen(kQueueName, SIPMQ_O_CREAT | SIPMQ_O_WRONLY | SIPMQ_O_NONBLOCK, 0777, &attr);
  if (tx < 0) {
    SipLog(kMod, SIPLOG_ERR, "SipProtocolStart() - mq_open err %d.\n", errno);
    return -8;
  }
  SipLog(kMod, SIPLOG_INFO, "SipProtocolStart() - Sip Message Queue %lx created (size %ld)\n",
         static_cast<unsigned long>(tx), kQueueMsgs * static_cast<long>(sizeof(SipQueueMessage)));
  int rx = SipMqOpen(kQueueName, SIPMQ_O_RDWR | SIPMQ_O_NONBLOCK, 0, nullptr);
  if (rx < 0) {
    SipLog(kMod, SIPLOG_ERR, "SipProtocolStart() - mq_open err.\n");
    SipMqClose(tx);
    SipMqUnlink(kQueueName);
    return -3;
  }
  SipMqUnlink(kQueueName);
  g_sip.txQueue = tx;
  g_sip.rxQueue = rx;
  return 0;
}

void freeQueuedPayloads() {
  SipQueueMessage m;
  unsigned prio = 0;
  while (g_sip.rxQueue >= 0 &&
         SipMqReceive(g_sip.rxQueue, reinterpret_cast<char*>(&m), sizeof m, &prio) >= 0) {
    delete SipWorkerPayload(m);
  }
}

void workerLoop() {
  SipLog(kMod, SIPLOG_INFO, "SipProcess() - starting the msg processing thread.\n");
  // Round-robin at priority 3 where the system allows it; otherwise default scheduling.
  sched_param sp{};
  sp.sched_priority = 3;
  pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!SipProcessTick()) break;
  }
  SipProcessFinish();
}
}  // namespace

SipStackState::Worker::~Worker() {
  if (!thread.joinable()) return;
  SipProtocolTerminate();
  thread.join();
}

SipCmdPayload* SipWorkerPayload(const SipQueueMessage& m) {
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
  if (SipMqSend(g_sip.txQueue, reinterpret_cast<const char*>(&m), sizeof m, priority) != 0) {
    delete payload;
    return -6;
  }
  return 0;
}

int SipProtocolInit() {
  if (g_sip.state != 0) return -11;
  resetState();
  g_sip.state = 1;
  return 0;
}

int SipProtocolSetConfig(const SipProtocolConfig& cfg) {
  g_sip.config = cfg;
  if (g_sip.config.family == 0) g_sip.config.family = 2;
  if (g_sip.config.maxAuthRetries == 0) g_sip.config.maxAuthRetries = 3;
  return 0;
}

int SipProtocolSetUserAgent(const char* ua) {
  SipLog(kMod, SIPLOG_INFO, "SipProtocolSetUserAgent(): %s \n", ua ? ua : "");
  g_sip.userAgent = ua ? ua : "";
  return 0;
}

int SipProtocolSetRFC2833Payload(int pt) {
  SipLog(kMod, SIPLOG_INFO, "SipProtocolSetRFC2833Payload: %d \n", pt);
  g_sip.rfc2833Payload = static_cast<uint8_t>(pt);
  return 0;
}

int SipProtocolSetPrack(int enabled) {
  g_sip.prackEnabled = enabled;
  return 0;
}

int SipProtocolSetRport(int enabled, int retransmitStepSeconds) {
  g_sip.rportEnabled = enabled;
  g_sip.retransmitStep = retransmitStepSeconds > 0 ? uint32_t(retransmitStepSeconds) * 1000u : 0;
  return 0;
}

int SipProtocolSetInviteExpires(uint16_t seconds) {
  g_sip.inviteExpires = seconds;
  return 0;
}

int SipProtocolSetSessionExpires(uint16_t seconds) {
  g_sip.sessionExpires = seconds;
  return 0;
}

int SipProtocolSetRawHandler(SipRawHandlerFn fn) {
  g_sip.rawHandler = fn;
  return 0;
}

int SipProtocolSetMethodRetrans(const char* method, int count) {
  if (!method) return -18;
  uint8_t m = SipMethodFromName(method, std::strlen(method));
  if (m >= SIP_METHOD_COUNT || m == SIP_QUEST) return -18;
  if (count < 0 || count > 31) return -7;
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  g_sip.retrans[m] = static_cast<uint8_t>(count);
  return 0;
}

int SipProtocolSetTunnelRelay(uint32_t ipv4, uint16_t port) {
  SipTransSetTunnelRelay(ipv4, port);
  return 0;
}

int SipProtocolSetCallbackInterposer(SipCallbackFn interposer) {
  g_sip.interposer = interposer;
  return 0;
}

static int startCommon() {
  if (g_sip.state != 1) return -11;
  SipLog(kMod, SIPLOG_INFO, "SipProtocolStart() - SIP protocol starts\n");
  g_sip.state = 2;
  return openQueues();
}

int SipProtocolStart() {
  if (g_sip.worker.thread.joinable()) g_sip.worker.thread.join();  // the previous worker has ended
  int rc = startCommon();
  if (rc != 0) return rc;
  SipLog(kMod, SIPLOG_DEBUG, "SipProtocolStart() - init thread attr.\n");
  try {
    g_sip.worker.thread = std::thread(workerLoop);
  } catch (...) {
    SipLog(kMod, SIPLOG_ERR, "SipProtocolStart() - creating the thread.\n");
    return -8;
  }
  SipLog(kMod, SIPLOG_INFO, "SipProtocolStart() - create thread %ld\n",
         static_cast<long>(g_sip.worker.thread.native_handle()));
  return 0;
}

int SipProtocolStartManual() {
  int rc = startCommon();
  if (rc == 0) g_sip.manual = true;
  return rc;
}

int SipProtocolTerminate() {
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  if (g_sip.state != 2) return -11;
  g_sip.state = 3;
  return 0;
}

void SipProtocolJoin() {
  if (g_sip.worker.thread.joinable() && g_sip.worker.thread.get_id() != std::this_thread::get_id())
    g_sip.worker.thread.join();
}

bool SipProcessTick() {
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  SipQueueMessage m{};
  unsigned prio = 0;
  if (g_sip.rxQueue >= 0) {
    ssize_t n = SipMqReceive(g_sip.rxQueue, reinterpret_cast<char*>(&m), sizeof m, &prio);
    if (n < 0 && errno != EAGAIN) {
      SipLog(kMod, SIPLOG_ERR, "SipProcess() - mq_receive err.\n");
      return false;
    }
    if (n >= 0) SipWorkerDispatch(m);
  }
  if (g_sip.state == 3) {
    // Commands the application handed over before the termination still run: the BYEs and
    // un-SUBSCRIBEs of a shutdown go out before the instances end their calls.
    while (g_sip.rxQueue >= 0 &&
           SipMqReceive(g_sip.rxQueue, reinterpret_cast<char*>(&m), sizeof m, &prio) >= 0)
      SipWorkerDispatch(m);
    for (SipInstance* inst : g_sip.instances)
      if (inst->state < 2) inst->state = 2;
    g_sip.state = 4;
  }
  for (size_t i = 0; i < g_sip.instances.size();) {
    SipInstance* inst = g_sip.instances[i];
    if (SipInstTask(inst)) {
      g_sip.instances.erase(g_sip.instances.begin() + static_cast<long>(i));
      SipInstDestruct(inst);
      SipLog(kMod, SIPLOG_INFO, "SipProcess() -- Instance is destroyed\n");
    } else {
      ++i;
    }
  }
  return g_sip.state == 2 || !g_sip.instances.empty();
}

void SipProcessFinish() {
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  freeQueuedPayloads();
  if (g_sip.txQueue >= 0) SipMqClose(g_sip.txQueue);
  if (g_sip.rxQueue >= 0 && SipMqClose(g_sip.rxQueue) != 0)
    SipLog(kMod, SIPLOG_ERR, "SipProtocolTerminate() - mq_close error.\n");
  for (SipInstance* inst : g_sip.instances) SipInstDestruct(inst);
  resetState();
  SipLog(kMod, SIPLOG_INFO, "SipProtocolTerminate() - Done.\n");
  SipLog(kMod, SIPLOG_INFO, "SipProcess() - thread is terminated.\n");
}
