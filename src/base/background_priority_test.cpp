/*
 * Checks that the work runs at a higher nice value than its caller, whose own value must not move.
 * On Windows it checks only that the work runs.
 */
#include "base/background_priority.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace ostvald::base {
namespace {

#ifndef _WIN32
int ThreadNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

TEST(BackgroundPriority, TheWorkRunsBelowTheCallerWhoKeepsItsOwn) {
  const int before = ThreadNice();
  // 19 is the highest nice value, so no further drop could be seen.
  if (before >= 19) GTEST_SKIP() << "already at the lowest priority";
  // Starting from the caller's value makes the test fail if the work never ran.
  int inside = before;
  RunBelowNormalPriority([&] { inside = ThreadNice(); });
  EXPECT_GT(inside, before);
  EXPECT_EQ(ThreadNice(), before) << "the caller's own priority is left alone";
}
#else
TEST(BackgroundPriority, TheWorkRuns) {
  bool ran = false;
  RunBelowNormalPriority([&] { ran = true; });
  EXPECT_TRUE(ran);
}
#endif

}  // namespace
}  // namespace ostvald::base
