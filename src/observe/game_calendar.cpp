#include "observe/game_calendar.h"

#include <chrono>
#include <exception>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace ostvald::observe {
namespace {

constexpr int64_t kGameDayOffsetSeconds = 2 * 3600;
constexpr int64_t kFixedEasternOffsetSeconds = -4 * 3600;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Monday = 1 … Sunday = 7 for a count of days since 1970-01-01 (a Thursday).
int WeekdayOfDays(int64_t days) { return int(((days + 3) % 7 + 7) % 7) + 1; }

int64_t GameDays(base::Time t) { return FloorDiv(t.UnixSeconds() - kGameDayOffsetSeconds, 86400); }

std::string FormatDate(base::CivilDate d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

}  // namespace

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
    z.zone_ = date::locate_zone(name);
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
  if (zone_ != nullptr) {
    try {
      const date::sys_seconds sys{std::chrono::seconds(t.UnixSeconds())};
      local_seconds = zone_->to_local(sys).time_since_epoch().count();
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
