// Two-stage work on two cores: a producer runs on its own thread and hands its items, in
// order, to the thread that consumes them. Items travel in chunks through a bounded queue, so
// the producer runs at most a few chunks ahead and memory stays small.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ostvald::base {

template <typename T>
class Handoff {
 public:
  // What the producer writes to. Push and Flush return false once the consumer has gone
  // away; the producer should then return.
  class Sink {
   public:
    bool Push(T item) {
      chunk_.push_back(std::move(item));
      return chunk_.size() < owner_.chunk_items_ || Flush();
    }
    // Hands over what is pending now, e.g. before the producer may wait for its input.
    bool Flush() {
      if (chunk_.empty()) return !owner_.abandoned();
      return owner_.Hand(chunk_);
    }

   private:
    friend class Handoff;
    explicit Sink(Handoff& owner) : owner_(owner) {}
    Handoff& owner_;
    std::vector<T> chunk_;
  };

  // Starts `produce(sink)` on its own thread; whatever it pushed is handed over when it
  // returns, then the consumer sees the end.
  explicit Handoff(std::function<void(Sink&)> produce, size_t chunk_items = 128, size_t queued_chunks = 8)
      : chunk_items_(chunk_items), queued_chunks_(queued_chunks), produce_(std::move(produce)),
        thread_([this] { Run(); }) {}
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;
  // Tells the producer to stop at its next Push or Flush, and waits for it.
  ~Handoff() {
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Whether Next() would return without waiting for the producer.
  bool Ready() {
    std::lock_guard lock(mu_);
    return !queue_.empty() || done_;
  }

  // Gives a chunk back once its items are used, so that they are destroyed on the producer's
  // thread: their memory is freed by the thread that allocated it, and the consumer, usually
  // the slower of the two, spends no time on it. The producer drops what it was given at its
  // next hand-over; once it is done, the chunk is dropped here.
  void Recycle(std::vector<T> chunk) {
    {
      std::lock_guard lock(mu_);
      if (!done_ && !abandoned_) {
        spent_.push_back(std::move(chunk));
        return;
      }
    }
    // Dropped here, outside the lock.
  }

  // The next chunk, in the producer's order; empty once the producer is done.
  std::vector<T> Next() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !queue_.empty() || done_; });
    if (queue_.empty()) return {};
    std::vector<T> chunk = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return chunk;
  }

 private:
  bool abandoned() {
    std::lock_guard lock(mu_);
    return abandoned_;
  }

  bool Hand(std::vector<T>& chunk) {
    std::vector<std::vector<T>> spent;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return queue_.size() < queued_chunks_ || abandoned_; });
      spent.swap(spent_);
      if (abandoned_) return false;
      queue_.push_back(std::exchange(chunk, {}));
      changed_.notify_all();
    }
    return true;  // the spent chunks go here, outside the lock
  }

  void Run() {
    Sink sink(*this);
    produce_(sink);
    sink.Flush();
    std::lock_guard lock(mu_);
    done_ = true;
    changed_.notify_all();
  }

  const size_t chunk_items_;
  const size_t queued_chunks_;
  std::function<void(Sink&)> produce_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<T>> queue_;
  std::vector<std::vector<T>> spent_;  // given back by the consumer, to drop on this thread
  bool done_ = false;
  bool abandoned_ = false;
  std::thread thread_;  // last: it starts once everything it uses exists
};

}  // namespace ostvald::base
