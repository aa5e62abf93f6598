// A value that is costly to find out and changes slowly (a process listing, the capture
// devices): found at most once per lifetime and shared by every caller meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace ostvald::base {

template <typename T>
class ExpiringValue {
 public:
  using Clock = std::chrono::steady_clock;

  ExpiringValue(std::function<T()> find, Clock::duration lifetime,
                std::function<Clock::time_point()> now = Clock::now)
      : find_(std::move(find)), lifetime_(lifetime), now_(std::move(now)) {}

  // The value found within the lifetime, or a new one. The finding runs under the mutex, so
  // callers that arrive meanwhile wait for that one finding instead of starting their own.
  T Get() {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    if (!found_at_ || now - *found_at_ >= lifetime_) {
      value_ = find_();
      found_at_ = now;
    }
    return *value_;
  }

  // The next Get finds the value again (after a change this process made itself).
  void Invalidate() {
    std::lock_guard lock(mu_);
    found_at_.reset();
  }

 private:
  std::function<T()> find_;
  Clock::duration lifetime_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::optional<Clock::time_point> found_at_;
  std::optional<T> value_;
};

}  // namespace ostvald::base
