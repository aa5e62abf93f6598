#include "base/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace ostvald::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndWakesWaiters) {
  Context root = Context::Background();
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Done());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    child.Cancel();
  });
  EXPECT_TRUE(grandchild.WaitFor(1h));
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(grandchild.Err()->Is(ErrorKind::kCancelled));
  EXPECT_EQ(grandchild.Err()->text(), "context canceled");
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlineEndsContext) {
  Context ctx = Context::WithTimeout(Context::Background(), 10ms);
  EXPECT_TRUE(ctx.WaitFor(1h));
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::kDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  Context child = Context::WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
}

}  // namespace
}  // namespace ostvald::base
