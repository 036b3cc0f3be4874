/*
 * Checks the millisecond tick against the system clock and the debug output against captured
 * stderr.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/debug.h"
#include "platform/tick.h"

TEST(Tick, FollowsTheMonotonicClockInMilliseconds) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint32_t expect = static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
  const uint32_t a = orv::tickMs();
  // The unsigned difference stays right when the 32-bit tick wraps, after about 49.7 days: 3 -
  // 4294967294 gives 5.
  EXPECT_LE(uint32_t(a - expect), 5u);
  usleep(30000);
  const uint32_t b = orv::tickMs();
  EXPECT_GE(uint32_t(b - a), 30u);
  EXPECT_LT(uint32_t(b - a), 2000u);
}

TEST(DebugOut, WritesToStderrUnlessSwitchedOff) {
  testing::internal::CaptureStderr();
  orv::debugOut("value=%d %s\n", 42, "ok");
  orv::setDebugOutput(false);
  orv::debugOut("hidden\n");
  orv::setDebugOutput(true);
  std::string big(5000, 'x');
  orv::debugOut("%s\n", big.c_str());
  const std::string got = testing::internal::GetCapturedStderr();
  // All 5000 characters must arrive, so debugOut may not cut long text.
  EXPECT_EQ(got, "value=42 ok\n" + big + "\n");
}
