/*
 * Decides, from the times and counts the session passes in, when a whole-file catch-up or the
 * boards' bookkeeping is due; asking about a catch-up changes nothing.
 */
#include "capture/live_schedule.h"

namespace ostvald::capture {

void CatchUpSchedule::NoteDecode(int64_t frames, bool input_waiting) {
  if (frames > 0) {
    stuck_ticks_ = 0;
  } else if (input_waiting) {
    ++stuck_ticks_;
  }
}

bool CatchUpSchedule::PeriodicDue(base::Time now) const {
  if (last_.IsZero()) return true;
  return now.Sub(last_) >= kCatchUpInterval && (loss_ || !only_after_loss_);
}

bool CatchUpSchedule::StuckDue(base::Time now) const {
  return stuck_ticks_ >= kStuckTicksForCatchUp && now.Sub(last_) >= kStuckCatchUpMinGap;
}

int64_t CatchUpSchedule::NewFrames(int64_t whole_file_frames) {
  // After a count of 10, a count of 12 returns 2; an equal or smaller one returns 0 and keeps the
  // mark.
  if (whole_file_frames <= frames_) return 0;
  const int64_t fresh = whole_file_frames - frames_;
  frames_ = whole_file_frames;
  return fresh;
}

bool BoardCadence::Pass(base::Time now) {
  ++passes_;
  return last_.IsZero() || now.Sub(last_) >= kBookkeepingInterval || passes_ % kBookkeepingEveryNthPass == 0;
}

}  // namespace ostvald::capture
