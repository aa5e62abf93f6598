#include "companion/account/renewal_backoff.h"

#include <algorithm>

#include "companion/local_time.h"

namespace ostvald::companion {

void RenewalBackoff::Failed(base::Time now) {
  if (failures_ == 0) since_ = now;
  ++failures_;
  // 5 s << 6 is already past the longest wait; the shift stays small however long the outage.
  const int doublings = std::min(failures_ - 1, 8);
  const auto wait = std::min<std::chrono::seconds>(kFirstWait * (1 << doublings), kLongestWait);
  retry_at_ = now.Add(wait);
}

std::string RenewalBackoff::OutageText() const {
  if (failures_ == 0) return {};
  return "QUORVAN unreachable since " + FormatLocalClock(since_) + ", retrying at " + FormatLocalClock(retry_at_);
}

}  // namespace ostvald::companion
