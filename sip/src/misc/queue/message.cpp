/*
 * Implements named in-memory queues behind small integer descriptors. SipMqOpen binds a table slot
 * to a queue found or created by name; sending and receiving copy that slot with lookup() and then
 * work under the queue's own lock, sleeping on one condition for messages and on another for room.
 * The registry lock guards names, slots, open counts and unlink marks, and is not held while a
 * call sleeps.
 */
#include "misc/queue/message.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Message {
  unsigned prio;
  std::vector<char> bytes;
};

struct Queue {
  std::string name;
  long maxMsg;
  long msgSize;
  std::mutex lock;
  std::condition_variable arrived;
  std::condition_variable room;
  std::deque<Message> msgs;  // highest priority first, sending order within a priority
  bool unlinked = false;     // guarded by the registry lock
  int openCount = 0;         // guarded by the registry lock
};

struct Descriptor {
  std::shared_ptr<Queue> q;
  int flags = 0;
};

// The registry of names and descriptors. Lock order: registry, then a queue's own lock.
std::mutex g_regLock;
std::map<std::string, std::shared_ptr<Queue>> g_names;
Descriptor g_desc[SIPMQ_MAX_DESCRIPTORS];

int fail(int e) {
  errno = e;
  return -1;
}

// Hands out a copy, whose shared pointer keeps the queue alive through the rest of the call even
// if another thread closes the descriptor meanwhile.
bool lookup(SipMqd d, Descriptor* out) {
  std::lock_guard<std::mutex> lk(g_regLock);
  if (d < 0 || d >= SIPMQ_MAX_DESCRIPTORS || !g_desc[d].q) return false;
  *out = g_desc[d];
  return true;
}

ssize_t receive(SipMqd d, char* buf, size_t cap, unsigned* prio, int timeoutMs) {
  Descriptor de;
  if (!lookup(d, &de)) return fail(EBADF);
  Queue& q = *de.q;
  // Checked against the queue's limit and not the waiting message, so the later copy always fits
  // and a refused call removes nothing.
  if (cap < size_t(q.msgSize) || buf == nullptr) return fail(EMSGSIZE);
  std::unique_lock<std::mutex> lk(q.lock);
  if (q.msgs.empty()) {
    if (de.flags & SIPMQ_O_NONBLOCK) return fail(EAGAIN);
    if (timeoutMs < 0) {
      q.arrived.wait(lk, [&] { return !q.msgs.empty(); });
    } else if (!q.arrived.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return !q.msgs.empty(); })) {
      return fail(ETIMEDOUT);
    }
  }
  Message m = std::move(q.msgs.front());
  q.msgs.pop_front();
  lk.unlock();
  q.room.notify_one();
  // The message is already out of the queue, so the copy needs no lock and does not delay other
  // threads.
  if (!m.bytes.empty()) std::memcpy(buf, m.bytes.data(), m.bytes.size());
  if (prio) *prio = m.prio;
  return ssize_t(m.bytes.size());
}

}  // namespace

SipMqd SipMqOpen(const char* name, int flags, int /*mode*/, const SipMqAttr* attr) {
  if (name == nullptr || name[0] == '\0') return fail(EINVAL);
  std::lock_guard<std::mutex> lk(g_regLock);
  int slot = -1;
  for (int i = 0; i < SIPMQ_MAX_DESCRIPTORS; ++i)
    if (!g_desc[i].q) {
      slot = i;
      break;
    }
  std::shared_ptr<Queue> q;
  auto it = g_names.find(name);
  if (it != g_names.end()) {
    // An unlinked queue keeps its name until the last close, which blocks reuse of the name until
    // then.
    if (it->second->unlinked) return fail(EACCES);
    if ((flags & SIPMQ_O_CREAT) && (flags & SIPMQ_O_EXCL)) return fail(EEXIST);
    q = it->second;
  } else {
    if (!(flags & SIPMQ_O_CREAT)) return fail(ENOENT);
    SipMqAttr a;
    if (attr) a = *attr;
    if (a.mq_maxmsg <= 0 || a.mq_msgsize <= 0) return fail(EINVAL);
    q = std::make_shared<Queue>();
    q->name = name;
    q->maxMsg = a.mq_maxmsg;
    q->msgSize = a.mq_msgsize;
  }
  // Tested after the name errors but before the queue is registered, so a full table leaves no new
  // name behind.
  if (slot < 0) return fail(ENFILE);
  g_names[name] = q;
  q->openCount++;
  g_desc[slot].q = q;
  g_desc[slot].flags = flags & (3 | SIPMQ_O_NONBLOCK);
  return slot;
}

int SipMqSend(SipMqd d, const char* msg, size_t len, unsigned prio) {
  Descriptor de;
  if (!lookup(d, &de)) return fail(EBADF);
  Queue& q = *de.q;
  if (prio >= SIPMQ_PRIO_MAX) return fail(EINVAL);
  if (len > size_t(q.msgSize)) return fail(EMSGSIZE);
  if (len > 0 && msg == nullptr) return fail(EINVAL);
  Message m{prio, std::vector<char>(msg, msg + len)};
  std::unique_lock<std::mutex> lk(q.lock);
  if (long(q.msgs.size()) >= q.maxMsg) {
    if (de.flags & SIPMQ_O_NONBLOCK) return fail(EAGAIN);
    q.room.wait(lk, [&] { return long(q.msgs.size()) < q.maxMsg; });
  }
  // Goes behind every message of equal or higher priority: with 5, 3, 3, 1 waiting, a new 3 lands
  // just before the 1.
  auto pos = q.msgs.begin();
  while (pos != q.msgs.end() && pos->prio >= prio) ++pos;
  q.msgs.insert(pos, std::move(m));
  lk.unlock();
  q.arrived.notify_one();
  return 0;
}

ssize_t SipMqReceive(SipMqd d, char* buf, size_t cap, unsigned* prio) { return receive(d, buf, cap, prio, -1); }

ssize_t SipMqTimedReceive(SipMqd d, char* buf, size_t cap, unsigned* prio, int timeoutMs) {
  // receive() takes a negative time-out as waiting without limit, so it is raised to 0 here.
  return receive(d, buf, cap, prio, timeoutMs < 0 ? 0 : timeoutMs);
}

int SipMqGetAttr(SipMqd d, SipMqAttr* attr) {
  Descriptor de;
  if (!lookup(d, &de)) return fail(EBADF);
  if (attr == nullptr) return fail(EINVAL);
  std::lock_guard<std::mutex> lk(de.q->lock);
  attr->mq_flags = de.flags & SIPMQ_O_NONBLOCK;
  attr->mq_maxmsg = de.q->maxMsg;
  attr->mq_msgsize = de.q->msgSize;
  attr->mq_curmsgs = long(de.q->msgs.size());
  return 0;
}

int SipMqClose(SipMqd d) {
  std::lock_guard<std::mutex> lk(g_regLock);
  if (d < 0 || d >= SIPMQ_MAX_DESCRIPTORS || !g_desc[d].q) return fail(EBADF);
  std::shared_ptr<Queue> q = std::move(g_desc[d].q);
  g_desc[d].flags = 0;
  // Without an unlink the queue outlives its last descriptor, and messages still in it can be
  // received after the name is opened again.
  if (--q->openCount == 0 && q->unlinked) g_names.erase(q->name);
  return 0;
}

int SipMqUnlink(const char* name) {
  if (name == nullptr) return fail(EINVAL);
  std::lock_guard<std::mutex> lk(g_regLock);
  auto it = g_names.find(name);
  if (it == g_names.end() || it->second->unlinked) return fail(ENOENT);
  it->second->unlinked = true;
  // With nobody holding it open, no later close would remove the name, so it goes now.
  if (it->second->openCount == 0) g_names.erase(it);
  return 0;
}
