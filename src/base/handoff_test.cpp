#include "base/handoff.h"

#include <atomic>

#include <gtest/gtest.h>

namespace ostvald::base {
namespace {

TEST(Handoff, ItemsArriveInOrderAndAnAbandonedProducerStops) {
  {
    Handoff<int> numbers([](auto& sink) {
      for (int i = 0; i < 1000; ++i)
        if (!sink.Push(i)) return;
    }, 7, 2);
    int want = 0;
    for (std::vector<int> chunk = numbers.Next(); !chunk.empty(); chunk = numbers.Next())
      for (int got : chunk) EXPECT_EQ(got, want++);
    EXPECT_EQ(want, 1000);
    EXPECT_TRUE(numbers.Ready());
  }
  // A consumer that leaves after the first chunk: the producer is told at its next hand-over
  // instead of blocking on the full queue for ever.
  std::atomic<bool> told{false};
  {
    Handoff<int> endless([&](auto& sink) {
      for (int i = 0;; ++i)
        if (!sink.Push(i)) break;
      told = true;
    }, 4, 1);
    EXPECT_EQ(endless.Next().size(), 4u);
  }
  EXPECT_TRUE(told);
}

}  // namespace
}  // namespace ostvald::base
