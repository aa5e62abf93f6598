/*
 * Keeps cancellation as a tree of states. A child takes over its parent's deadline and any cause
 * already set, and the parent holds a weak link through which a later finish reaches it. No timer
 * runs: a passed deadline becomes an error, and spreads to the children, only when a state is
 * asked.
 */
#include "base/context.h"

#include <algorithm>

namespace ostvald::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;

  // The first cause wins and later calls return at once. The children are taken out under the lock
  // but finished after its release, so no two states are locked together.
  void Finish(const Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids)
      if (auto child = weak.lock()) child->Finish(e);
  }

  // Err() without the lock held by the caller; a passed deadline becomes the cause.
  std::optional<Error> Check() {
    std::unique_lock lock(mu);
    if (err) return err;
    if (deadline && Clock::now() >= *deadline) {
      // Finish locks the same mutex, which is not recursive. If a cancel slips in while it is
      // free, that cause is kept and returned.
      lock.unlock();
      Finish(Error("context deadline exceeded", ErrorKind::kDeadlineExceeded));
      lock.lock();
    }
    return err;
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::Child(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  std::optional<Clock::time_point> parent_deadline;
  std::optional<Error> parent_err;
  {
    // Reading the cause and joining the children share one lock; otherwise a finish in between
    // would miss the new child.
    std::lock_guard lock(parent.s_->mu);
    parent_deadline = parent.s_->deadline;
    parent_err = parent.s_->err;
    if (!parent_err) {
      // Drop children that are gone so a long-lived parent does not grow without bound.
      auto& kids = parent.s_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }), kids.end());
      kids.push_back(s);
    }
  }
  // The earlier deadline wins: under a parent with 5 seconds left, a child asking for 10 gets 5.
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  s->deadline = deadline;
  if (parent_err) s->err = parent_err;
  return Context(std::move(s));
}

Context Context::WithCancel(const Context& parent) { return Child(parent, std::nullopt); }

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Child(parent, deadline);
}

void Context::Cancel() const { s_->Finish(Error("context canceled", ErrorKind::kCancelled)); }

std::optional<Error> Context::Err() const { return s_->Check(); }

Status Context::Check() const {
  if (auto err = Err()) return std::unexpected(std::move(*err));
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  {
    std::unique_lock lock(s_->mu);
    if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
    // The predicate sees through spurious wakes and returns at once if a cause is already set.
    s_->cv.wait_until(lock, until, [&] { return s_->err.has_value(); });
  }
  return Done();
}

}  // namespace ostvald::base
