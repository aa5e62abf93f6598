#include "storage/alliance_trend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/storage_fixtures.h"
#include "support/storage_test_util.h"

namespace ostvald::storage {
namespace {

using testsupport::kCtx;
using testsupport::MakeSighting;
using testsupport::OpenOrDie;
using testsupport::RawDb;
using testsupport::TempDir;
using testsupport::kDay;
using testsupport::kDayStart;
using testsupport::Saw;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(AllianceTrend, SquadsNowAndAWeekAgoAndTheDailyTotal) {
  TempDir dir;
  Store s = OpenOrDie(dir / "obs.db");
  const base::Time now = base::Time::FromUnix(kDayStart + 8 * kDay + 3600);  // game day 8, 03:00 UTC
  EXPECT_THAT(ReadAllianceTrend(s, kCtx, now).value().days, IsEmpty()) << "no sightings, no days";

  Saw(s, "1001", 1, 5000000, kDayStart + 60);
  Saw(s, "1001", 3, 7000000, kDayStart + 120);
  Saw(s, "2002", 1, 9000000, kDayStart + kDay + 60);
  Saw(s, "1001", 1, 5200000, kDayStart + 2 * kDay + 60);  // squad 1 grew: the total follows, once
  Saw(s, "2002", 1, 9500000, kDayStart + 8 * kDay + 60);
  Saw(s, "1001", 0, 6000000, kDayStart + 180);  // no squad slot: not a squad

  const AllianceTrend t = ReadAllianceTrend(s, kCtx, now).value();
  ASSERT_EQ(t.squads.size(), 3u);
  // Strongest first; a week ago is the newest sighting at or before now minus seven days.
  EXPECT_EQ(t.squads[0], (SquadTrend{"2002", "Player 2002", 1, 9500000, "2026-12-24T02:01:00Z", 9000000}));
  EXPECT_EQ(t.squads[1], (SquadTrend{"1001", "Player 1001", 3, 7000000, "2026-12-16T02:02:00Z", 7000000}));
  EXPECT_EQ(t.squads[2], (SquadTrend{"1001", "Player 1001", 1, 5200000, "2026-12-18T02:01:00Z", 5000000}));

  // One total per game day up to today; a day without a sighting carries the day before.
  std::vector<AllianceDayTotal> want = {{"2026-12-16", 12000000, 2}, {"2026-12-17", 21000000, 3}};
  for (int d = 18; d <= 23; ++d) want.push_back({"2026-12-" + std::to_string(d), 21200000, 3});
  want.push_back({"2026-12-24", 21700000, 3});
  EXPECT_EQ(t.days, want);

  base::JsonWriter w;
  WriteJson(w, AllianceTrend{{t.squads[0]}, {t.days[0]}});
  EXPECT_EQ(w.Take(), R"({"squads":[{"uid":"2002","name":"Player 2002","slot":1,"power":9500000,)"
                      R"("at":"2026-12-24T02:01:00Z","weekAgoPower":9000000}],)"
                      R"("days":[{"day":"2026-12-16","power":12000000,"squads":2}]})");

  // A season marked on day 2 starts the trend there; a squad first seen since has no week-ago power.
  RawDb(dir / "obs.db").Exec("INSERT INTO capture_meta (key, value) VALUES ('season_started_at', '2026-12-18T02:00:00Z')");
  const AllianceTrend season = ReadAllianceTrend(s, kCtx, now).value();
  EXPECT_EQ(season.days.front(), (AllianceDayTotal{"2026-12-18", 5200000, 1}));
  EXPECT_EQ(season.days.back(), (AllianceDayTotal{"2026-12-24", 14700000, 2}));
  ASSERT_EQ(season.squads.size(), 2u);
  EXPECT_EQ(season.squads[1].week_ago_power, 0);
}

}  // namespace
}  // namespace ostvald::storage
