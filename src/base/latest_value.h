// A one-slot mailbox between threads: a newer value replaces one that was not taken yet, so
// the reader only ever sees the latest (the capture's filter text is the one user).
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace ostvald::base {

template <typename T>
class LatestValue {
 public:
  // Replaces any value not taken yet.
  void Put(T value) {
    std::lock_guard lock(mu_);
    slot_ = std::move(value);
  }
  // The latest value put since the last take, or nothing.
  std::optional<T> Take() {
    std::lock_guard lock(mu_);
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::optional<T> slot_;
};

}  // namespace ostvald::base
