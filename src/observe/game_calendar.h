// The game's calendar: a game day begins at 02:00 UTC, game weekdays run from 1 (Monday)
// to 7 (Sunday), and a game week is keyed by the date of its Monday. Canyon and desert
// battle days are calendar dates in US Eastern time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace ostvald::observe {

// The game day of t, counted from the one that began on 1970-01-01 at 02:00 UTC.
int64_t GameDays(base::Time t);
// Game weekday of t: 1 (Monday) to 7 (Sunday), with days starting at 02:00 UTC.
int GameWeekday(base::Time t);
// The Monday of t's game week at 12:00:00 UTC.
base::Time GameMondayOf(base::Time t);
// "YYYY-MM-DD" of the time's UTC date.
std::string MondayKey(base::Time monday);
// "Mon" … "Sun" for 1 … 7, else empty.
std::string WeekdayName(int n);

// US Eastern time for battle days: the system zone database's zone (on Windows, rules built
// into the program), or a fixed zone "ET" at UTC−4 when that zone cannot be loaded.
class EasternZone {
 public:
  // Loads the named zone from the system zone database; falls back to the fixed zone.
  static EasternZone Load(std::string_view name);
  static EasternZone Fixed();

  // "America/New_York", or "ET" for the fixed zone.
  const std::string& Name() const { return name_; }
  // The calendar date of t in this zone as YYYY-MM-DD.
  std::string Date(base::Time t) const;

 private:
  // Local seconds of a UTC instant in seconds; empty for the fixed zone.
  std::function<int64_t(int64_t)> to_local_;
  std::string name_;
};

// The Eastern zone, loaded once on first use ("America/New_York").
const EasternZone& DesertEastern();
// The battle day of a task force's start: its date in Eastern time; empty for the zero time.
std::string BattleDay(base::Time start);

}  // namespace ostvald::observe
