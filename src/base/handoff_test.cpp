#include "base/handoff.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

// Chunks given back are dropped on the producer's thread while it runs; after it is done,
// on the consumer's.
TEST(Handoff, RecycledChunksAreDroppedByTheProducer) {
  struct Dropped {
    std::mutex mu;
    std::vector<std::thread::id> threads;
  } dropped;
  struct Item {
    Dropped* to = nullptr;
    explicit Item(Dropped* d) : to(d) {}
    Item(Item&& o) noexcept : to(std::exchange(o.to, nullptr)) {}
    Item& operator=(Item&&) = delete;
    ~Item() {
      if (to == nullptr) return;
      std::lock_guard lock(to->mu);
      to->threads.push_back(std::this_thread::get_id());
    }
  };
  std::thread::id producer;
  int received = 0;
  {
    Handoff<Item> items([&](auto& sink) {
      producer = std::this_thread::get_id();
      for (int i = 0; i < 100; ++i)
        if (!sink.Push(Item(&dropped))) return;
    }, 10, 1);
    for (std::vector<Item> chunk = items.Next(); !chunk.empty(); chunk = items.Next()) {
      received += int(chunk.size());
      items.Recycle(std::move(chunk));
    }
  }
  EXPECT_EQ(received, 100);
  std::lock_guard lock(dropped.mu);
  ASSERT_EQ(dropped.threads.size(), 100u);
  const auto by_producer = std::count(dropped.threads.begin(), dropped.threads.end(), producer);
  // Every chunk but the last two, given back after the producer's last hand-over.
  EXPECT_GE(by_producer, 80);
}

}  // namespace
}  // namespace ostvald::base
