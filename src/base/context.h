// Cancellation context: a cancel flag shared by copies, an optional deadline, and a parent
// whose cancellation reaches its children. Long work checks Done()/Err() and sleeps with
// WaitFor() so that it wakes at once when cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace ostvald::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();
  // A child that is cancelled with its parent or by its own Cancel().
  static Context WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or at the parent's, if that is earlier).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  // Cancels this context and its children; the first cause sticks.
  void Cancel() const;
  bool Done() const { return Err().has_value(); }
  // "context canceled" (kind kCancelled) or "context deadline exceeded" (kDeadlineExceeded).
  std::optional<Error> Err() const;
  // Ok while the context is live, Err() once it has ended: the first line of a unit of work.
  Status Check() const;
  std::optional<Clock::time_point> Deadline() const;
  // Sleeps up to `d`; returns true when the context ended meanwhile (or had already).
  bool WaitFor(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static Context Child(const Context& parent, std::optional<Clock::time_point> deadline);
  std::shared_ptr<State> s_;
};

}  // namespace ostvald::base
