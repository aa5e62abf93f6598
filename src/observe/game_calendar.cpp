#include "observe/game_calendar.h"

#include <chrono>
#include <exception>

#ifndef _WIN32
#include <date/date.h>
#include <date/tz.h>
#endif
#include <fmt/format.h>

#include "base/floor_div.h"

namespace ostvald::observe {
namespace {

using base::FloorDiv;

constexpr int64_t kGameDayOffsetSeconds = 2 * 3600;
constexpr int64_t kFixedEasternOffsetSeconds = -4 * 3600;

// Monday = 1 … Sunday = 7 for a count of days since 1970-01-01 (a Thursday).
int WeekdayOfDays(int64_t days) { return int(((days + 3) % 7 + 7) % 7) + 1; }

std::string FormatDate(base::CivilDate d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

#ifdef _WIN32
// Days since 1970-01-01 of the n-th Sunday of a month.
int64_t NthSunday(int64_t year, unsigned month, int n) {
  const int64_t first = base::DaysFromCivil({year, month, 1});
  return first + (7 - WeekdayOfDays(first)) % 7 + 7 * int64_t(n - 1);
}

// US Eastern local seconds under the rules in force since 2007: EST (UTC−5), and EDT
// (UTC−4) from the second Sunday of March 02:00 EST to the first Sunday of November
// 02:00 EDT.
int64_t EasternLocalSeconds(int64_t unix_seconds) {
  constexpr int64_t kHour = 3600;
  const int64_t year = base::CivilFromDays(FloorDiv(unix_seconds - 5 * kHour, 86400)).year;
  const int64_t summer_from = NthSunday(year, 3, 2) * 86400 + 7 * kHour;
  const int64_t summer_until = NthSunday(year, 11, 1) * 86400 + 6 * kHour;
  const bool summer = unix_seconds >= summer_from && unix_seconds < summer_until;
  return unix_seconds - (summer ? 4 : 5) * kHour;
}

// Windows keeps no IANA zone database at a known place, so the one zone the battle days
// need is built in.
std::function<int64_t(int64_t)> LocateZone(std::string_view name) {
  if (name != "America/New_York") return {};
  return EasternLocalSeconds;
}
#else
// Throws when there is no zone database or no such zone.
std::function<int64_t(int64_t)> LocateZone(std::string_view name) {
  const date::time_zone* zone = date::locate_zone(name);  // owned by the database, lives forever
  return [zone](int64_t unix_seconds) {
    return zone->to_local(date::sys_seconds{std::chrono::seconds(unix_seconds)}).time_since_epoch().count();
  };
}
#endif

}  // namespace

int64_t GameDays(base::Time t) { return FloorDiv(t.UnixSeconds() - kGameDayOffsetSeconds, 86400); }

int GameWeekday(base::Time t) { return WeekdayOfDays(GameDays(t)); }

base::Time GameMondayOf(base::Time t) {
  const int64_t days = GameDays(t);
  const int64_t monday = days - (WeekdayOfDays(days) - 1);
  return base::Time::FromCivil(base::CivilFromDays(monday), 12);
}

std::string MondayKey(base::Time monday) { return FormatDate(monday.Date()); }

std::string WeekdayName(int n) {
  static constexpr const char* kNames[] = {"", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  return n >= 1 && n <= 7 ? kNames[n] : "";
}

EasternZone EasternZone::Load(std::string_view name) {
  try {
    EasternZone z;
    z.to_local_ = LocateZone(name);
    if (!z.to_local_) return Fixed();
    z.name_ = std::string(name);
    return z;
  } catch (const std::exception&) {
    // No zone database or no such zone: the fixed zone keeps battle days usable.
    return Fixed();
  }
}

EasternZone EasternZone::Fixed() {
  EasternZone z;
  z.name_ = "ET";
  return z;
}

std::string EasternZone::Date(base::Time t) const {
  int64_t local_seconds = t.UnixSeconds() + kFixedEasternOffsetSeconds;
  if (to_local_) {
    try {
      local_seconds = to_local_(t.UnixSeconds());
    } catch (const std::exception&) {
      // Outside the zone's rules: keep the fixed offset.
    }
  }
  return FormatDate(base::CivilFromDays(FloorDiv(local_seconds, 86400)));
}

const EasternZone& DesertEastern() {
  static const EasternZone kZone = EasternZone::Load("America/New_York");
  return kZone;
}

std::string BattleDay(base::Time start) {
  if (start.IsZero()) return {};
  return DesertEastern().Date(start);
}

}  // namespace ostvald::observe
