/*
 * Follows one ThreadAffinity through its life: bound by the first check, refused to another
 * thread, released and bound anew.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/thread_check.h"

TEST(ThreadAffinity, BindsToTheFirstCheckerAndAbortsOnAnotherThreadInDebugBuilds) {
  orv::ThreadAffinity affinity;
  EXPECT_TRUE(affinity.isCurrent());
  affinity.check("Owner::run");
  EXPECT_TRUE(affinity.isCurrent());
  bool otherSeesItself = true;
  std::thread([&] { otherSeesItself = affinity.isCurrent(); }).join();
  EXPECT_FALSE(otherSeesItself);
#ifndef NDEBUG
  // The death test runs its statement in a child process, so the abort leaves this process and its
  // binding untouched.
  EXPECT_DEATH(std::thread([&] { affinity.check("Owner::poke"); }).join(),
               "Owner::poke called on a thread it does not run on");
#endif
  // A released affinity binds to the next thread that checks.
  affinity.release();
  std::thread([&] {
    affinity.check("Owner::run");
    otherSeesItself = affinity.isCurrent();
  }).join();
  EXPECT_TRUE(otherSeesItself);
  EXPECT_FALSE(affinity.isCurrent());
}
