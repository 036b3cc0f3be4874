// Process-wide stack state, protocol-level API and the worker thread SipProcess.
//
// Threads: API functions run on application threads and only touch the settings below before
// the start, the queue and the wake-up descriptor. The worker thread owns everything else. It
// sleeps in poll() on the wake-up descriptor and every transport socket, without the lock, and
// holds g_sip.lock for each pass over the work that woke it: every deferred and queued command,
// every ready socket, and, when the earliest timer of a transport, call or instance is due, the
// timer work of all of them. It sleeps without a time-out when no timer is due at all.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <unordered_map>

#include "misc/clock/sipclock.h"
#include "core/stack_state.h"
#include "main/sipworker.h"
#include "platform/log.h"
#include "platform/thread_check.h"
#include "misc/queue/message.h"

namespace {
constexpr int kMod = ORVLOG_MOD_API;
constexpr const char* kQueueName = "/mqSip";
constexpr long kQueueMsgs = 50;
// Wake-ups of the worker thread (passes it ran); read by tests over a quiet time.
std::atomic<uint64_t> g_workerPasses{0};
// Set by the timer work: its round of due times is the one to sleep on.
bool g_timerRoundRan = false;
// The thread that runs the passes: the worker thread, or the thread that drives a manual stack.
orv::ThreadAffinity g_passThread;
// Commands one wake takes at most before the sockets get their turn.
constexpr int kMaxCommandsPerWake = 2 * kQueueMsgs;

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
  g_sip.manual = false;
}

int openQueues() {
  SipMqAttr attr{};
  attr.mq_maxmsg = kQueueMsgs;
  attr.mq_msgsize = sizeof(SipQueueMessage);
  int tx = SipMqOpen(kQueueName, SIPMQ_O_CREAT | SIPMQ_O_WRONLY | SIPMQ_O_NONBLOCK, 0777, &attr);
  if (tx < 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SipProtocolStart() - mq_open err %d.\n", errno);
    return -8;
  }
  orv::logPrintf(kMod, ORVLOG_INFO, "SipProtocolStart() - Sip Message Queue %lx created (size %ld)\n",
         static_cast<unsigned long>(tx), kQueueMsgs * static_cast<long>(sizeof(SipQueueMessage)));
  int rx = SipMqOpen(kQueueName, SIPMQ_O_RDWR | SIPMQ_O_NONBLOCK, 0, nullptr);
  if (rx < 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SipProtocolStart() - mq_open err.\n");
    SipMqClose(tx);
    SipMqUnlink(kQueueName);
    return -3;
  }
  SipMqUnlink(kQueueName);
  const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SipProtocolStart() - eventfd err %d.\n", errno);
    SipMqClose(tx);
    SipMqClose(rx);
    return -8;
  }
  g_sip.wakeFd = efd;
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
  for (const SipQueueMessage& d : g_sip.deferred) delete SipWorkerPayload(d);
  g_sip.deferred.clear();
}

void closeWakeFd() {
  const int fd = g_sip.wakeFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool waitsBehindDeferred(const SipQueueMessage& m) {
  if (m.word[2] == 0) return false;
  for (const SipQueueMessage& d : g_sip.deferred)
    if (d.word[1] == m.word[1] && d.word[2] == m.word[2]) return true;
  return false;
}

// Deferred commands, in order; a call's later commands stay behind one that still waits.
void runDeferred() {
  if (g_sip.deferred.empty()) return;
  std::deque<SipQueueMessage> pending;
  pending.swap(g_sip.deferred);
  for (const SipQueueMessage& m : pending) {
    if (waitsBehindDeferred(m)) {
      g_sip.deferred.push_back(m);
      continue;
    }
    SipWorkerDispatch(m);
  }
}

// Every queued command. Commands that callbacks post meanwhile are taken too, up to a bound, so
// that a callback posting for ever cannot keep the sockets and timers waiting.
bool runQueue() {
  if (g_sip.rxQueue < 0) return true;
  for (int i = 0; i < kMaxCommandsPerWake; ++i) {
    SipQueueMessage m{};
    unsigned prio = 0;
    ssize_t n = SipMqReceive(g_sip.rxQueue, reinterpret_cast<char*>(&m), sizeof m, &prio);
    if (n < 0) {
      if (errno == EAGAIN) return true;
      orv::logPrintf(kMod, ORVLOG_ERR, "SipProcess() - mq_receive err.\n");
      return false;
    }
    if (waitsBehindDeferred(m)) {
      g_sip.deferred.push_back(m);
      continue;
    }
    SipWorkerDispatch(m);
  }
  SipWakeWorker();  // more is waiting: come back after the sockets have had their turn
  return true;
}

// The timer work: termination request, then every instance's transports, calls and winding
// down; finished instances are destroyed. Each timer still to come names its due time.
void runTimers() {
  SipTimerRoundStart(SipNowMs());
  g_timerRoundRan = true;
  if (g_sip.state == 3) {
    // Commands the application handed over before the termination still run: the BYEs and
    // un-SUBSCRIBEs of a shutdown go out before the instances end their calls.
    SipQueueMessage m{};
    unsigned prio = 0;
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
      orv::logPrintf(kMod, ORVLOG_INFO, "SipProcess() -- Instance is destroyed\n");
    } else {
      ++i;
    }
  }
}

// One pass of the worker over what woke it; `ready` names the sockets poll() found ready (all
// of them when empty), `timers` says that the timer work is due. Returns false once the worker
// ends.
bool runPass(const std::function<bool(int)>& ready, bool timers) {
  g_passThread.check("SipProcess pass");
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  runDeferred();
  if (!runQueue()) return false;
  for (size_t i = 0; i < g_sip.instances.size(); ++i) SipInstDrainTransports(g_sip.instances[i], ready);
  runDeferred();  // a response just received may have released a waiting command
  if (timers || g_sip.state == 3) runTimers();
  return g_sip.state == 2 || !g_sip.instances.empty();
}

void workerLoop() {
  g_passThread.bindToCurrent();
  orv::logPrintf(kMod, ORVLOG_INFO, "SipProcess() - starting the msg processing thread.\n");
  // Round-robin at priority 3 where the system allows it; otherwise default scheduling.
  sched_param sp{};
  sp.sched_priority = 3;
  pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
  // The timer work is due at `due` (SipNowMs time) when `haveDue`; without it the worker sleeps
  // until a command, a datagram or the termination wakes it. The first look is one step after
  // the start; then the timer round names the next time.
  bool haveDue = true;
  uint32_t due = SipNowMs() + kSipTimerStepMs;
  std::vector<pollfd> fds;
  std::unordered_map<int, short> readyFds;
  for (;;) {
    fds.clear();
    fds.push_back(pollfd{g_sip.wakeFd.load(), POLLIN, 0});
    {
      std::lock_guard<std::recursive_mutex> g(g_sip.lock);
      for (SipInstance* inst : g_sip.instances)
        for (const auto& t : inst->transports)
          if (t->sock >= 0) fds.push_back(pollfd{t->sock, TransportPollEvents(*t), 0});
    }
    int timeoutMs = -1;
    if (haveDue) {
      const int32_t left = static_cast<int32_t>(due - SipNowMs());
      timeoutMs = left > 0 ? left : 0;
    }
    int rc = ::poll(fds.data(), fds.size(), timeoutMs);
    if (rc < 0 && errno != EINTR) {
      orv::logPrintf(kMod, ORVLOG_ERR, "SipProcess() - poll err %d.\n", errno);
      rc = 0;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t n = 0;
      (void)!::read(fds[0].fd, &n, sizeof n);
    }
    readyFds.clear();
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents) readyFds[fds[i].fd] = fds[i].revents;
    const uint32_t now = SipNowMs();
    const bool timers = haveDue && static_cast<int32_t>(now - due) >= 0;
    g_timerRoundRan = false;
    g_workerPasses.fetch_add(1, std::memory_order_relaxed);
    const bool more = runPass([&](int fd) { return readyFds.count(fd) != 0; }, timers);
    if (!more) break;
    if (g_timerRoundRan) haveDue = SipTimerRoundNext(&due);
    if (rc > 0) {
      // A command or a datagram may have started timed work: the timer work looks within a step.
      const uint32_t soon = now + kSipTimerStepMs;
      if (!haveDue || static_cast<int32_t>(soon - due) < 0) due = soon;
      haveDue = true;
    }
  }
  SipProcessFinish();
}
}  // namespace

SipStackState::Worker::~Worker() {
  if (!thread.joinable()) return;
  SipProtocolTerminate();
  thread.join();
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
  orv::logPrintf(kMod, ORVLOG_INFO, "SipProtocolSetUserAgent(): %s \n", ua ? ua : "");
  g_sip.userAgent = ua ? ua : "";
  return 0;
}

int SipProtocolSetRFC2833Payload(int pt) {
  orv::logPrintf(kMod, ORVLOG_INFO, "SipProtocolSetRFC2833Payload: %d \n", pt);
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

static int startCommon() {
  if (g_sip.state != 1) return -11;
  g_passThread.release();
  orv::logPrintf(kMod, ORVLOG_INFO, "SipProtocolStart() - SIP protocol starts\n");
  g_sip.state = 2;
  return openQueues();
}

int SipProtocolStart() {
  if (g_sip.worker.thread.joinable()) g_sip.worker.thread.join();  // the previous worker has ended
  int rc = startCommon();
  if (rc != 0) return rc;
  orv::logPrintf(kMod, ORVLOG_DEBUG, "SipProtocolStart() - init thread attr.\n");
  try {
    g_sip.worker.thread = std::thread(workerLoop);
  } catch (...) {
    orv::logPrintf(kMod, ORVLOG_ERR, "SipProtocolStart() - creating the thread.\n");
    return -8;
  }
  orv::logPrintf(kMod, ORVLOG_INFO, "SipProtocolStart() - create thread %ld\n",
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
  SipWakeWorker();
  return 0;
}

void SipProtocolJoin() {
  if (g_sip.worker.thread.joinable() && g_sip.worker.thread.get_id() != std::this_thread::get_id())
    g_sip.worker.thread.join();
}

bool SipProcessTick() { return runPass(nullptr, true); }

uint64_t SipWorkerPassCount() { return g_workerPasses.load(std::memory_order_relaxed); }

void SipProcessFinish() {
  std::lock_guard<std::recursive_mutex> g(g_sip.lock);
  freeQueuedPayloads();
  if (g_sip.txQueue >= 0) SipMqClose(g_sip.txQueue);
  if (g_sip.rxQueue >= 0 && SipMqClose(g_sip.rxQueue) != 0)
    orv::logPrintf(kMod, ORVLOG_ERR, "SipProtocolTerminate() - mq_close error.\n");
  for (SipInstance* inst : g_sip.instances) SipInstDestruct(inst);
  closeWakeFd();
  resetState();
  orv::logPrintf(kMod, ORVLOG_INFO, "SipProtocolTerminate() - Done.\n");
  orv::logPrintf(kMod, ORVLOG_INFO, "SipProcess() - thread is terminated.\n");
}
