#include "base/context.h"

#include <atomic>
#include <memory>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

namespace ostvald::base {
namespace {

using namespace std::chrono_literals;

// A stop_callback whose callback another thread's stop request is running waits for it on
// a binary semaphore, without a time limit; a lost wake-up there hangs the waiting thread
// for ever. Two threads hand a token back and forth through two of them, waiting as
// stop_callback does (a C++ library whose atomic waits lose wake-ups stopped here in four
// of five runs under Wine). A stopped handoff fails the test instead of hanging it.
TEST(Context, SemaphoreHandoffNeverLosesAWakeup) {
  constexpr int kRounds = 100000;
  struct Shared {
    std::binary_semaphore ping{0}, pong{0};
    std::atomic<int> rounds = 0;
  };
  auto shared = std::make_shared<Shared>();  // outlives threads left hanging by a failure
  std::thread first([shared] {
    for (int i = 0; i < kRounds; ++i) {
      shared->ping.release();
      shared->pong.acquire();
      ++shared->rounds;
    }
  });
  std::thread second([shared] {
    for (int i = 0; i < kRounds; ++i) {
      shared->ping.acquire();
      shared->pong.release();
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (shared->rounds < kRounds && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (shared->rounds < kRounds) {
    first.detach();
    second.detach();
    FAIL() << "the handoff stopped after " << shared->rounds << " of " << kRounds << " rounds: a wake-up was lost";
  }
  first.join();
  second.join();
}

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
