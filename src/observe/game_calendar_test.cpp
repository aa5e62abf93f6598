/*
 * Checks the calendar functions with UTC instants placed right beside the moments where their
 * answer flips: 02:00 UTC for game days and midnight in New York for battle days. Each table row
 * carries a name that is printed when its check fails. The battle day cases go through the shared
 * zone of DesertEastern, so they need a working zone lookup, while the fallback is tested on a
 * separately loaded zone.
 */
#include "observe/game_calendar.h"

#include <gtest/gtest.h>

namespace ostvald::observe {
namespace {

base::Time At(int64_t y, unsigned mo, unsigned d, int h, int mi) { return base::Time::FromCivil({y, mo, d}, h, mi); }

TEST(GameCalendar, WeekBoundaries) {
  // 2026-12-14 is a Monday.
  struct Case {
    const char* name;
    base::Time t;
    int weekday;
    const char* monday;
  } cases[] = {
      {"tuesday before 02:00 is still monday", At(2026, 12, 15, 1, 59), 1, "2026-12-14"},
      {"tuesday at 02:00", At(2026, 12, 15, 2, 0), 2, "2026-12-14"},
      {"monday 01:00 belongs to the previous week", At(2026, 12, 14, 1, 0), 7, "2026-12-07"},
      {"monday 01:59 is still sunday", At(2026, 12, 14, 1, 59), 7, "2026-12-07"},
      {"monday 02:00 opens the week", At(2026, 12, 14, 2, 0), 1, "2026-12-14"},
      {"sunday 23:00", At(2026, 12, 13, 23, 0), 7, "2026-12-07"},
      {"across a year end", At(2027, 1, 1, 0, 30), 4, "2026-12-28"},
  };
  // The year-end row shows the shift: 2027-01-01 00:30 UTC less two hours is 2026-12-31 22:30, a
  // Thursday (4), so its Monday is 2026-12-28.
  for (const auto& c : cases) {
    EXPECT_EQ(GameWeekday(c.t), c.weekday) << c.name;
    const base::Time monday = GameMondayOf(c.t);
    EXPECT_EQ(MondayKey(monday), c.monday) << c.name;
    EXPECT_EQ(monday.SecondOfDay(), 12 * 3600) << c.name;
    // Noon lies past the 02:00 day start, so feeding the Monday back in must still give weekday 1.
    EXPECT_EQ(GameWeekday(monday), 1) << c.name;
  }
}

// The name table has indexes 0 to 7, so 8 is the first value that would read past its end.
TEST(GameCalendar, WeekdayNames) {
  EXPECT_EQ(WeekdayName(1), "Mon");
  EXPECT_EQ(WeekdayName(7), "Sun");
  EXPECT_EQ(WeekdayName(0), "");
  EXPECT_EQ(WeekdayName(8), "");
}

TEST(GameCalendar, BattleDayInEasternTime) {
  struct Case {
    const char* name;
    base::Time t;
    const char* day;
  } cases[] = {
      {"summer, before midnight EDT", At(2024, 6, 2, 3, 30), "2024-06-01"},
      {"summer, after midnight EDT", At(2024, 6, 2, 5, 30), "2024-06-02"},
      {"winter, before midnight EST", At(2024, 1, 15, 4, 30), "2024-01-14"},
      {"winter, after midnight EST", At(2024, 1, 15, 5, 30), "2024-01-15"},
      // The days the clocks change: midnight is 05:00 UTC before the change, 04:00 after.
      {"spring forward, last EST minute", At(2024, 3, 10, 4, 59), "2024-03-09"},
      {"spring forward, first EST day", At(2024, 3, 10, 5, 0), "2024-03-10"},
      {"spring forward, next midnight in EDT", At(2024, 3, 11, 3, 59), "2024-03-10"},
      {"spring forward, day after", At(2024, 3, 11, 4, 0), "2024-03-11"},
      {"fall back, last EDT midnight", At(2024, 11, 3, 3, 59), "2024-11-02"},
      {"fall back, the long day", At(2024, 11, 4, 4, 30), "2024-11-03"},
      {"fall back, next midnight in EST", At(2024, 11, 4, 5, 0), "2024-11-04"},
      {"a later year's switch", At(2031, 3, 9, 4, 30), "2031-03-08"},
  };
  // An assertion rather than an expectation, because at the fixed UTC−4 the winter rows would fail
  // too: 2024-01-15 04:30 UTC would come out as 2024-01-15, not 2024-01-14.
  ASSERT_EQ(DesertEastern().Name(), "America/New_York") << "the system zone database is missing";
  for (const auto& c : cases) EXPECT_EQ(BattleDay(c.t), c.day) << c.name;
  EXPECT_EQ(BattleDay(base::Time()), "");
  // Seconds and milliseconds from the server name the same instant.
  EXPECT_EQ(BattleDay(base::Time::FromUnix(1717300000)), BattleDay(base::Time::FromUnixMilli(1717300000000)));
}

TEST(GameCalendar, FixedZoneWhenTheZoneCannotBeLoaded) {
  const EasternZone zone = EasternZone::Load("No/Such_Zone");
  EXPECT_EQ(zone.Name(), "ET");
  // In June the fixed offset equals daylight time, so 03:30 UTC is 23:30 of the day before.
  EXPECT_EQ(zone.Date(At(2024, 6, 2, 3, 30)), "2024-06-01");
  // UTC−4 all year: in winter 04:30 UTC is already the next day.
  EXPECT_EQ(zone.Date(At(2024, 1, 15, 4, 30)), "2024-01-15");
}

}  // namespace
}  // namespace ostvald::observe
