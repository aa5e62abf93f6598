// A clock that tests set and advance by hand; installed with base::ScopedClock.
#pragma once

#include <chrono>

#include "base/time.h"

namespace ostvald::testsupport {

class FakeClock : public base::Clock {
 public:
  explicit FakeClock(base::Time t) : now_(t) {}
  base::Time Now() const override { return now_; }
  void Set(base::Time t) { now_ = t; }
  void Advance(std::chrono::nanoseconds d) { now_ = now_.Add(d); }

 private:
  base::Time now_;
};

}  // namespace ostvald::testsupport
