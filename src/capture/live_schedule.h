// The live session's clocks: when it decodes the whole raw file again, when a store pass
// also does the boards' bookkeeping, and which VS board it saved last. Plain state with no
// locks of its own: the session's lock covers them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/time.h"

namespace ostvald::capture {

inline constexpr int kStuckTicksForCatchUp = 5;
inline constexpr auto kStuckCatchUpMinGap = std::chrono::seconds(5);
inline constexpr auto kCatchUpInterval = std::chrono::seconds(20);
inline constexpr auto kBookkeepingInterval = std::chrono::seconds(12);
inline constexpr int64_t kBookkeepingEveryNthPass = 5;

class CatchUpSchedule {
 public:
  // With true (the default) the periodic catch-up runs only after the live pass lost
  // something it cannot get back by itself; the first catch-up and that of a stuck stream
  // run either way.
  void SetOnlyAfterLoss(bool on) { only_after_loss_ = on; }
  // Server bytes given up, frames that did not decode, lines whose import failed.
  void NoteLoss() { loss_ = true; }
  // A tick's decode: no frame while input waits counts towards a stuck stream; a frame ends it.
  void NoteDecode(int64_t frames, bool input_waiting);

  // The first catch-up, the periodic one, or that of a stream stuck for five ticks (at most
  // one every five seconds).
  bool Due(base::Time now) const { return PeriodicDue(now) || StuckDue(now); }
  // The first or the periodic catch-up only: what an idle tick, with nothing new, runs.
  bool PeriodicDue(base::Time now) const;

  // The identity in force changed: the next tick runs a first catch-up again.
  void Restart() { last_ = base::Time(); }
  // A catch-up ran, whatever came of it.
  void Tried(base::Time now) { last_ = now; }
  // A catch-up decoded and stored the whole file: what was lost up to now was in it.
  void Recovered() { loss_ = false; }
  void Unstuck() { stuck_ticks_ = 0; }
  // The frames of a whole-file decode beyond those the last one counted.
  int64_t NewFrames(int64_t whole_file_frames);

  base::Time last() const { return last_; }

 private:
  bool StuckDue(base::Time now) const;

  base::Time last_;
  int stuck_ticks_ = 0;
  int64_t frames_ = 0;
  bool loss_ = false;
  bool only_after_loss_ = true;
};

class BoardCadence {
 public:
  // Counts a store pass; true when its boards' bookkeeping is due: the first pass, twelve
  // seconds after the last, or every fifth pass.
  bool Pass(base::Time now);
  void Booked(base::Time now) { last_ = now; }

  // Whether a VS board with this signature differs from the one saved last.
  bool VsChanged(const std::string& signature) const { return !signature.empty() && signature != vs_signature_; }
  void VsSaved(std::string signature) { vs_signature_ = std::move(signature); }

 private:
  int64_t passes_ = 0;
  base::Time last_;
  std::string vs_signature_;
};

}  // namespace ostvald::capture
