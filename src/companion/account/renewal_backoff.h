// When the access token may be renewed. A failed renewal makes the next one wait, 5 s after
// the first failure and twice as long after each further one, up to 5 minutes; a success
// ends the wait. The waits are on the injectable clock, so no number of status polls or
// protected requests can renew faster. Not locked: the account state that holds it is.
#pragma once

#include <chrono>
#include <string>

#include "base/time.h"

namespace ostvald::companion {

class RenewalBackoff {
 public:
  static constexpr std::chrono::seconds kFirstWait{5};
  static constexpr std::chrono::seconds kLongestWait{300};

  // Whether a renewal may start at `now`: none has failed since the last success, or the
  // wait after the last failure is over.
  bool Due(base::Time now) const { return failures_ == 0 || !(now < retry_at_); }
  void Failed(base::Time now);
  void Succeeded() { *this = RenewalBackoff(); }

  int failures() const { return failures_; }
  // The first failure since the last success; zero when there is none.
  base::Time since() const { return since_; }
  base::Time retry_at() const { return retry_at_; }
  // "QUORVAN unreachable since 14:05:09, retrying at 14:05:14" in local time; empty while
  // renewals succeed.
  std::string OutageText() const;

 private:
  int failures_ = 0;
  base::Time since_;
  base::Time retry_at_;
};

}  // namespace ostvald::companion
