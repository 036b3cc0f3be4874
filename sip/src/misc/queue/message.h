// Process-local message queues with the interface of POSIX message queues. Application threads
// hand commands to the stack's worker through the queue "/mqSip".
//
// Every call returns -1 and sets errno on failure:
//   open:    EEXIST (create+exclusive on an existing name), ENOENT (unknown name without create),
//            EACCES (the name was unlinked but the queue is still open), ENFILE (256 descriptors
//            open), EINVAL (bad name or attributes)
//   send:    EBADF, EINVAL (priority >= 32), EMSGSIZE (longer than the message size),
//            EAGAIN (full queue, non-blocking descriptor)
//   receive: EBADF, EMSGSIZE (buffer smaller than the message size), EAGAIN (empty queue,
//            non-blocking descriptor), ETIMEDOUT (timed receive)
//   close:   EBADF;  unlink: ENOENT
// Messages are received by priority, higher first, and in sending order among equal priorities.
// A queue is destroyed when it has been unlinked and its last descriptor is closed.
#pragma once
#include <sys/types.h>

#include <cstddef>

// Open flags. The access mode bits are accepted for familiarity but not enforced: every
// descriptor may send and receive.
enum : int {
  SIPMQ_O_RDONLY = 0x0,
  SIPMQ_O_WRONLY = 0x1,
  SIPMQ_O_RDWR = 0x2,
  SIPMQ_O_NONBLOCK = 0x10,
  SIPMQ_O_CREAT = 0x100,
  SIPMQ_O_EXCL = 0x400,
};

inline constexpr unsigned SIPMQ_PRIO_MAX = 32;   // priorities are 0 .. 31
inline constexpr int SIPMQ_MAX_DESCRIPTORS = 256;

struct SipMqAttr {
  long mq_flags = 0;      // SIPMQ_O_NONBLOCK or 0 (get only)
  long mq_maxmsg = 10;    // maximum number of messages
  long mq_msgsize = 8192; // maximum message size
  long mq_curmsgs = 0;    // messages now queued (get only)
};

using SipMqd = int;

// attr may be null (10 messages of 8192 bytes); it is used only when the queue is created.
SipMqd SipMqOpen(const char* name, int flags, int mode = 0600, const SipMqAttr* attr = nullptr);
int SipMqSend(SipMqd d, const char* msg, size_t len, unsigned prio);
// Returns the message length.
ssize_t SipMqReceive(SipMqd d, char* buf, size_t cap, unsigned* prio);
// Waits at most timeoutMs for a message (a non-blocking descriptor does not wait).
ssize_t SipMqTimedReceive(SipMqd d, char* buf, size_t cap, unsigned* prio, int timeoutMs);
int SipMqGetAttr(SipMqd d, SipMqAttr* attr);
int SipMqClose(SipMqd d);
int SipMqUnlink(const char* name);
