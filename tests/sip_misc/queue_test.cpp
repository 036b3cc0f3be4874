/*
 * Tests the SipMq message queues, whose calls return -1 and set errno on failure. The tests cover
 * delivery order, error numbers, the descriptor limit, and blocking between two threads. A queue
 * outlives the code that opened it, so each test uses its own name and unlinks it at the end.
 */
#include "misc/queue/message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

SipMqAttr attr(long maxMsg, long size) {
  SipMqAttr a;
  a.mq_maxmsg = maxMsg;
  a.mq_msgsize = size;
  return a;
}

// The buffer has 64 bytes, so the queue's message size must not exceed that, or receiving fails
// with EMSGSIZE. An error comes back as text and shows up in the comparison.
std::string recvText(SipMqd d, unsigned* prio = nullptr) {
  char buf[64];
  ssize_t n = SipMqReceive(d, buf, sizeof buf, prio);
  return n < 0 ? "<err " + std::to_string(errno) + ">" : std::string(buf, size_t(n));
}

TEST(SipMq, PriorityOrderThenSendingOrder) {
  const SipMqAttr a = attr(8, 64);
  SipMqd d = SipMqOpen("/order", SIPMQ_O_CREAT | SIPMQ_O_RDWR | SIPMQ_O_NONBLOCK, 0600, &a);
  ASSERT_GE(d, 0);
  ASSERT_EQ(SipMqSend(d, "a1", 2, 1), 0);
  ASSERT_EQ(SipMqSend(d, "b0", 2, 0), 0);
  ASSERT_EQ(SipMqSend(d, "a2", 2, 1), 0);
  ASSERT_EQ(SipMqSend(d, "c31", 3, 31), 0);
  // An empty message is valid and takes its place behind a2, as the last one of priority 1.
  ASSERT_EQ(SipMqSend(d, "", 0, 1), 0);
  unsigned prio = 99;
  EXPECT_EQ(recvText(d, &prio), "c31");
  EXPECT_EQ(prio, 31u);
  EXPECT_EQ(recvText(d), "a1");
  EXPECT_EQ(recvText(d), "a2");
  EXPECT_EQ(recvText(d), "");
  EXPECT_EQ(recvText(d, &prio), "b0");
  EXPECT_EQ(prio, 0u);
  EXPECT_EQ(SipMqClose(d), 0);
  EXPECT_EQ(SipMqUnlink("/order"), 0);
}

struct ErrCase {
  const char* what;
  int (*run)(SipMqd d);
  int err;
};

TEST(SipMq, ErrorNumbers) {
  const SipMqAttr a = attr(2, 16);
  SipMqd d = SipMqOpen("/errs", SIPMQ_O_CREAT | SIPMQ_O_EXCL | SIPMQ_O_NONBLOCK, 0600, &a);
  ASSERT_GE(d, 0);
  // The 15-byte buffer gives EMSGSIZE although the queue is empty, so the size is checked before
  // the wait. No row may leave a message behind, since the steps below fill the queue to exactly
  // 2.
  const ErrCase cases[] = {
      {"priority 32", [](SipMqd q) { return SipMqSend(q, "x", 1, 32); }, EINVAL},
      {"too long", [](SipMqd q) { return SipMqSend(q, "0123456789abcdefg", 17, 0); }, EMSGSIZE},
      {"empty non-blocking", [](SipMqd q) { char b[16]; return int(SipMqReceive(q, b, sizeof b, nullptr)); }, EAGAIN},
      {"small buffer", [](SipMqd q) { char b[15]; return int(SipMqReceive(q, b, sizeof b, nullptr)); }, EMSGSIZE},
      {"exclusive on existing",
       [](SipMqd) { return SipMqOpen("/errs", SIPMQ_O_CREAT | SIPMQ_O_EXCL); }, EEXIST},
      {"unknown name", [](SipMqd) { return SipMqOpen("/nosuch", SIPMQ_O_RDWR); }, ENOENT},
      {"bad descriptor", [](SipMqd) { return SipMqSend(4242, "x", 1, 0); }, EBADF},
      {"unlink unknown", [](SipMqd) { return SipMqUnlink("/nosuch"); }, ENOENT},
      {"bad attributes",
       [](SipMqd) { SipMqAttr z = attr(0, 16); return SipMqOpen("/zero", SIPMQ_O_CREAT, 0600, &z); }, EINVAL},
  };
  for (const auto& c : cases) {
    // Cleared so that a value left by the previous row can't pass for this one.
    errno = 0;
    EXPECT_EQ(c.run(d), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
  // Full queue on a non-blocking descriptor.
  ASSERT_EQ(SipMqSend(d, "1", 1, 0), 0);
  ASSERT_EQ(SipMqSend(d, "2", 1, 0), 0);
  errno = 0;
  EXPECT_EQ(SipMqSend(d, "3", 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  SipMqAttr got;
  ASSERT_EQ(SipMqGetAttr(d, &got), 0);
  EXPECT_EQ(got.mq_curmsgs, 2);
  EXPECT_EQ(got.mq_msgsize, 16);

  // Opening the same name without the exclusive flag shares the queue.
  SipMqd d2 = SipMqOpen("/errs", SIPMQ_O_CREAT | SIPMQ_O_NONBLOCK);
  ASSERT_GE(d2, 0);
  char b[16];
  // Takes "1", which was sent through d; "2" remains for the receive after the unlink.
  EXPECT_EQ(SipMqReceive(d2, b, sizeof b, nullptr), 1);
  // Unlinked but still open: the name is refused until the last descriptor closes.
  ASSERT_EQ(SipMqUnlink("/errs"), 0);
  errno = 0;
  EXPECT_EQ(SipMqOpen("/errs", SIPMQ_O_CREAT), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(SipMqReceive(d, b, sizeof b, nullptr), 1);  // still usable
  EXPECT_EQ(SipMqClose(d), 0);
  EXPECT_EQ(SipMqClose(d2), 0);
  errno = 0;
  EXPECT_EQ(SipMqClose(d2), -1);
  EXPECT_EQ(errno, EBADF);
  // Destroyed: the name is free again and the new queue is empty.
  SipMqd d3 = SipMqOpen("/errs", SIPMQ_O_CREAT | SIPMQ_O_EXCL | SIPMQ_O_NONBLOCK, 0600, &a);
  ASSERT_GE(d3, 0);
  EXPECT_EQ(SipMqReceive(d3, b, sizeof b, nullptr), -1);
  EXPECT_EQ(SipMqClose(d3), 0);
  EXPECT_EQ(SipMqUnlink("/errs"), 0);
}

TEST(SipMq, RegistryFullGivesEnfile) {
  std::vector<SipMqd> ds;
  SipMqd d;
  while ((d = SipMqOpen("/many", SIPMQ_O_CREAT)) >= 0) ds.push_back(d);
  EXPECT_EQ(errno, ENFILE);
  // All these descriptors refer to one queue, so the limit counts open descriptors and not names.
  EXPECT_EQ(ds.size(), size_t(SIPMQ_MAX_DESCRIPTORS));
  for (SipMqd x : ds) SipMqClose(x);
  SipMqUnlink("/many");
  d = SipMqOpen("/many", SIPMQ_O_CREAT);
  EXPECT_GE(d, 0);
  SipMqClose(d);
  SipMqUnlink("/many");
}

TEST(SipMq, BlockingSendAndReceiveWaitForEachOther) {
  // With room for one message, the producer has to wait whenever the receiver falls behind.
  const SipMqAttr a = attr(1, 8);
  SipMqd d = SipMqOpen("/block", SIPMQ_O_CREAT | SIPMQ_O_RDWR, 0600, &a);
  ASSERT_GE(d, 0);
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) {
      const std::string m = std::to_string(i);
      ASSERT_EQ(SipMqSend(d, m.data(), m.size(), 0), 0);
      sent++;
    }
  });
  for (int i = 0; i < 50; ++i) EXPECT_EQ(recvText(d), std::to_string(i));
  producer.join();
  EXPECT_EQ(sent.load(), 50);
  char b[8];
  errno = 0;
  // The queue is empty and the descriptor blocks, so only the timeout ends this call.
  EXPECT_EQ(SipMqTimedReceive(d, b, sizeof b, nullptr, 20), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  SipMqClose(d);
  SipMqUnlink("/block");
}

}  // namespace
